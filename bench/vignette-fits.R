# Times each hsmm_fit() call of the getting-started vignette (the Old
# Faithful eruptions, 272 points), with the vignette's seeds and
# arguments: CPU and elapsed seconds, median of `reps` runs, and the
# log-likelihood reached, which should not change from run to run.
#
#   Rscript bench/vignette-fits.R [reps]      (package installed)
#
# `R_LIBS` chooses which installation is timed.  The machine's load
# (uptime) is printed first: elapsed times run high on a busy machine.
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

eruptions <- faithful$eruptions
waiting <- faithful$waiting
covariates <- data.frame(wait = (c(mean(waiting), head(waiting, -1)) - mean(waiting)) / 10)

cases <- list(
  "poisson, 2 states" = list(seed = 1, fit = function() hsmm_fit(eruptions, 2, starts = 2)),
  "geometric, 2 states" = list(seed = 2, fit = function() {
    hsmm_fit(eruptions, 2, sojourn = "geometric", starts = 2)
  }),
  "negbin, 2 states" = list(seed = 2, fit = function() {
    hsmm_fit(eruptions, 2, sojourn = "negbin", starts = 2)
  }),
  "poisson ~ wait, 2 states" = list(seed = 2, fit = function() {
    hsmm_fit(eruptions, 2, sojourn_formula = ~ wait, data = covariates, starts = 2)
  }),
  "nonparametric, 2 states" = list(seed = 4, fit = function() {
    hsmm_fit(eruptions, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 6), starts = 2)
  }),
  "geometric, 3 states" = list(seed = 3, fit = function() {
    hsmm_fit(eruptions, 3, sojourn = "geometric", starts = 2)
  }),
  "poisson, 3 states" = list(seed = 3, fit = function() {
    hsmm_fit(eruptions, 3, sojourn = "poisson", starts = 2)
  }),
  "negbin, 3 states" = list(seed = 3, fit = function() {
    hsmm_fit(eruptions, 3, sojourn = "negbin", starts = 2)
  }))

cat("load:", system("uptime", intern = TRUE), "\n")
cat(sprintf("%-26s %8s %8s %12s\n", "fit", "cpu s", "elapsed", "log-lik"))
for (label in names(cases)) {
  runs <- tryCatch(vapply(seq_len(reps), function(r) {
    set.seed(cases[[label]]$seed)
    t <- system.time(fit <- suppressWarnings(cases[[label]]$fit()))
    c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]], loglik = fit$loglik)
  }, numeric(3)), error = function(e) NULL)
  # an older installation may lack a kind of sojourn
  if (is.null(runs)) {
    cat(sprintf("%-26s not available\n", label))
    next
  }
  cat(sprintf("%-26s %8.2f %8.2f %12.4f\n", label, median(runs["cpu", ]),
              median(runs["elapsed", ]), median(runs["loglik", ])))
}
