# Long series: the sweeps stop where the sojourn probabilities end, so a
# call costs time linear in the series.  Prints, in one R process, the
# figures the package aims at on a two-core machine (goals in brackets):
#   - T = 10,000, K = 3, Poisson sojourn means (8, 12, 6): hsmm_posterior()
#     [<= 20 ms] and hsmm_viterbi() [<= 10 ms];
#   - T = 100,000, K = 3, Poisson means (5, 10, 20), normal emissions:
#     hsmm_loglik() [<= 0.2 s], hsmm_posterior() and hsmm_gradient() [<= 3x
#     that], hsmm_viterbi() [<= 2x], each at most 12x its time at T = 10,000;
#   - hsmm_fit() on T = 100,000, K = 2, Poisson sojourns (means near 10 and
#     30) [<= 3 minutes] and, at T = 10,000, with a covariate on the
#     sojourn means against the same fit without it [<= 3x].
# Geometric sojourns (the ordinary hidden Markov model) have their own
# script, bench/geometric.R.
#
#   Rscript bench/long.R [quick]   (from the repository root, package installed;
#                                   "quick" leaves out the fits)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))
quick <- identical(commandArgs(TRUE), "quick")

# A simulated series: states that alternate in turn, 1 + Poisson(mean)
# sojourns, normal observations with means 0, 2, 4, ... and sd 1.
simulate_series <- function(n_times, means, seed) {
  set.seed(seed)
  K <- length(means)
  lengths <- 1 + rpois(n_times, means)  # more sojourns than needed, states in turn
  state <- rep(rep_len(seq_len(K), length(lengths)), lengths)[seq_len(n_times)]
  y <- rnorm(n_times, 2 * (state - 1))
  trans <- matrix(1 / max(K - 1, 1), K, K)
  diag(trans) <- 0
  list(y = y, init_dist = rep(1 / K, K), trans = trans, durations = duration_poisson(means),
       emis = sapply(seq_len(K), function(m) dnorm(y, 2 * (m - 1))))
}

cat("Decoding with Poisson sojourn means (8, 12, 6), T = 10,000, K = 3\n")
a <- simulate_series(10000, c(8, 12, 6), 1)
run <- function(f, a) timed(function() f(a$init_dist, a$trans, a$durations, a$emis))
cat(sprintf("  hsmm_posterior() %8.1f ms   (goal <= 20 ms)\n", 1000 * run(hsmm_posterior, a)))
cat(sprintf("  hsmm_viterbi()   %8.1f ms   (goal <= 10 ms)\n", 1000 * run(hsmm_viterbi, a)))

cat("\nPoisson sojourn means (5, 10, 20), K = 3\n")
cat(sprintf("  %-16s %12s %12s %12s %14s\n", "", "T = 10,000", "T = 100,000", "growth",
            "x loglik"))
long <- simulate_series(100000, c(5, 10, 20), 2)
# the first 10,000 points of the same series, so that the growth is that of
# the length alone
short <- long
short$y <- long$y[1:10000]
short$emis <- long$emis[1:10000, ]
base <- NULL
for (f in c("hsmm_loglik", "hsmm_posterior", "hsmm_gradient", "hsmm_viterbi")) {
  t_short <- run(get(f), short)
  t_long <- run(get(f), long)
  if (is.null(base)) base <- t_long
  cat(sprintf("  %-16s %10.4f s %10.4f s %11.1fx %13.2fx\n", f, t_short, t_long,
              t_long / t_short, t_long / base))
}
cat("  (goals: loglik <= 0.2 s at T = 100,000; posterior and gradient <= 3x it,",
    "Viterbi <= 2x; growth <= 12x)\n")

if (!quick) {
  cpu <- function(expr) {
    started <- proc.time()[["user.self"]]
    force(expr)
    proc.time()[["user.self"]] - started
  }
  cat("\nhsmm_fit(), normal emissions, Poisson sojourns, default arguments\n")
  b <- simulate_series(100000, c(10, 30), 3)
  cat(sprintf("  T = 100,000, K = 2:                 %7.1f s   (goal <= 180 s)\n",
              cpu(hsmm_fit(b$y, 2))))
  c10 <- simulate_series(10000, c(10, 30), 4)
  x <- rnorm(10000)
  plain <- cpu(hsmm_fit(c10$y, 2))
  covariate <- cpu(hsmm_fit(c10$y, 2, sojourn_formula = ~ x, data = data.frame(x = x)))
  cat(sprintf("  T = 10,000, K = 2: %7.1f s; with sojourn_formula = ~ x: %7.1f s, %.1fx   (goal <= 3x)\n",
              plain, covariate, covariate / plain))
}
