# The multivariate normal on the daily log returns of the four stock
# indices of EuStockMarkets: the several-variables vignette's fit (in
# percent, two states, geometric sojourns, one start), CPU and elapsed
# seconds, median of `reps` runs; then the default fit with one to three
# states on the returns as they are and in percent, under seed 1, with the
# log-likelihood of each on the scale of the raw returns (the two agree
# when the fit does not depend on the units) and whether it converged.
#
#   Rscript bench/mvnormal.R [reps]          (package installed)
#
# `R_LIBS` chooses which installation is timed.
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L
raw <- diff(log(EuStockMarkets))

cat("load:", system("uptime", intern = TRUE), "\n")
runs <- vapply(seq_len(reps), function(r) {
  set.seed(1)
  t <- system.time(fit <- hsmm_fit(100 * raw, 2, emission = "mvnormal", sojourn = "geometric",
                                   starts = 1))
  c(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]], loglik = fit$loglik)
}, numeric(3))
cat(sprintf("vignette fit: %.2f cpu s, %.2f elapsed, log-lik %.4f\n", median(runs["cpu", ]),
            median(runs["elapsed", ]), median(runs["loglik", ])))

cat(sprintf("%-8s %-8s %8s %14s %10s\n", "states", "scale", "cpu s", "raw log-lik", "converged"))
for (K in 1:3) {
  for (scale in c(1, 100)) {
    set.seed(1)
    t <- system.time(fit <- tryCatch(suppressWarnings(hsmm_fit(scale * raw, K,
                                                               emission = "mvnormal")),
                                     error = function(e) e))
    if (inherits(fit, "error")) {
      cat(sprintf("%-8d %-8g error: %s\n", K, scale, conditionMessage(fit)))
      next
    }
    cat(sprintf("%-8d %-8g %8.2f %14.4f %10s\n", K, scale, t[["user.self"]] + t[["sys.self"]],
                fit$loglik + length(raw) * log(scale), fit$converged))
  }
}
