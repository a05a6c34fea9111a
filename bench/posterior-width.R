# The posterior at T = 10,000, K = 3, Poisson sojourn means (8, 12, 6), as
# bench/long.R times it, and the log-likelihood at T = 100,000, K = 3,
# means (5, 10, 20), with the posterior's ratio to it, for the library
# given (or the one R finds):
#   Rscript bench/posterior-width.R [LIB]
# bench/widths.sh runs it for a build with the AVX-512 paths and one
# without them.
args <- commandArgs(TRUE)
suppressMessages(library(Quendal, lib.loc = if (length(args)) args[[1]] else NULL))
here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

simulate_series <- function(n_times, means, seed) {
  set.seed(seed)
  K <- length(means)
  lengths <- 1 + rpois(n_times, means)
  state <- rep(rep_len(seq_len(K), length(lengths)), lengths)[seq_len(n_times)]
  y <- rnorm(n_times, 2 * (state - 1))
  trans <- matrix(1 / max(K - 1, 1), K, K)
  diag(trans) <- 0
  list(init_dist = rep(1 / K, K), trans = trans, durations = duration_poisson(means),
       emis = sapply(seq_len(K), function(m) dnorm(y, 2 * (m - 1))))
}
run <- function(f, a) timed(function() f(a$init_dist, a$trans, a$durations, a$emis))
a <- simulate_series(10000, c(8, 12, 6), 1)
long <- simulate_series(100000, c(5, 10, 20), 2)
posterior <- run(hsmm_posterior, a)
loglik <- run(hsmm_loglik, long)
posterior_long <- run(hsmm_posterior, long)
gradient_long <- run(hsmm_gradient, long)
cat(sprintf("  posterior, T = 10,000:  %6.1f ms   (goal <= 20 ms)\n", 1000 * posterior))
cat(sprintf("  T = 100,000: loglik %6.1f ms, posterior %.2fx it, gradient %.2fx it\n",
            1000 * loglik, posterior_long / loglik, gradient_long / loglik))
