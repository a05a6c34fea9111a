# Times each hsmm_fit() call of the getting-started vignette (the Old
# Faithful eruptions, 272 points), with the vignette's seeds and
# arguments: CPU and elapsed seconds, median of `reps` runs, and the
# log-likelihood reached, which should not change from run to run.  With
# `default`, the same fits with the default `starts`, each under the
# seeds 1 to `reps` (the median of the times; the log-likelihoods of all).
#
#   Rscript bench/vignette-fits.R [reps] [default]      (package installed)
#
# `R_LIBS` chooses which installation is timed.  The machine's load
# (uptime) is printed first: elapsed times run high on a busy machine.
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L
by_default <- identical(args[2], "default")
# the vignette's two starts, or the default (an older installation may
# not take starts = NULL)
fit_call <- function(...) if (by_default) hsmm_fit(...) else hsmm_fit(..., starts = 2)

eruptions <- faithful$eruptions
waiting <- faithful$waiting
covariates <- data.frame(wait = (c(mean(waiting), head(waiting, -1)) - mean(waiting)) / 10)

cases <- list(
  "poisson, 2 states" = list(seed = 1, fit = function() fit_call(eruptions, 2)),
  "geometric, 2 states" = list(seed = 2, fit = function() {
    fit_call(eruptions, 2, sojourn = "geometric")
  }),
  "negbin, 2 states" = list(seed = 2, fit = function() {
    fit_call(eruptions, 2, sojourn = "negbin")
  }),
  "poisson ~ wait, 2 states" = list(seed = 2, fit = function() {
    fit_call(eruptions, 2, sojourn_formula = ~ wait, data = covariates)
  }),
  "nonparametric, 2 states" = list(seed = 4, fit = function() {
    fit_call(eruptions, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 6))
  }),
  "geometric, 3 states" = list(seed = 3, fit = function() {
    fit_call(eruptions, 3, sojourn = "geometric")
  }),
  "poisson, 3 states" = list(seed = 3, fit = function() {
    fit_call(eruptions, 3, sojourn = "poisson")
  }),
  "negbin, 3 states" = list(seed = 3, fit = function() {
    fit_call(eruptions, 3, sojourn = "negbin")
  }))

cat("load:", system("uptime", intern = TRUE), "\n")
cat(sprintf("%-26s %8s %8s %12s\n", "fit", "cpu s", "elapsed", "log-lik"))
for (label in names(cases)) {
  runs <- tryCatch(vapply(seq_len(reps), function(r) {
    set.seed(if (by_default) r else cases[[label]]$seed)
    t <- system.time(fit <- suppressWarnings(cases[[label]]$fit()))
    c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]], loglik = fit$loglik)
  }, numeric(3)), error = function(e) NULL)
  # an older installation may lack a kind of sojourn
  if (is.null(runs)) {
    cat(sprintf("%-26s not available\n", label))
    next
  }
  logliks <- if (by_default) paste(sprintf("%.4f", runs["loglik", ]), collapse = " ")
             else sprintf("%.4f", median(runs["loglik", ]))
  cat(sprintf("%-26s %8.2f %8.2f %12s\n", label, median(runs["cpu", ]),
              median(runs["elapsed", ]), logliks))
}
