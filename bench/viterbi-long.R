# Viterbi decoding of long series with Poisson sojourns, whose probabilities
# end (as doubles) a few hundred points after their means: the time of
# hsmm_viterbi() and of hsmm_loglik() on the same inputs, in one R process.
# Goals: about 10 ms at T = 10,000 and K = 3; Viterbi within 2x the
# log-likelihood at T = 100,000.
#
#   Rscript bench/viterbi-long.R      (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

# A series simulated from the model: K states visited in turn (no staying),
# Poisson sojourns of the given means, normal emissions 3 apart, sd 1.
long_case <- function(n_times, means, seed) {
  set.seed(seed)
  n_states <- length(means)
  trans <- matrix(1 / (n_states - 1), n_states, n_states)
  diag(trans) <- 0
  states <- integer(0)
  m <- 1L
  while (length(states) < n_times) {
    states <- c(states, rep(m, 1 + rpois(1, means[m])))
    m <- sample(setdiff(seq_len(n_states), m), 1)
  }
  states <- states[seq_len(n_times)]
  centres <- 3 * (seq_len(n_states) - 1)
  y <- rnorm(n_times, centres[states])
  list(init_dist = rep(1 / n_states, n_states), trans = trans,
       durations = duration_poisson(means), emis = sapply(centres, function(mu) dnorm(y, mu)))
}

cases <- list("T = 10,000, K = 3, means (8, 12, 6)" = long_case(1e4, c(8, 12, 6), 1),
              "T = 100,000, K = 3, means (5, 10, 20)" = long_case(1e5, c(5, 10, 20), 2))

# Medians of five runs of at least 0.2 s for Viterbi; three single calls for
# the log-likelihood, which may take seconds.
cat(sprintf("%-40s %12s %12s %8s\n", "case", "Viterbi (ms)", "loglik (ms)", "ratio"))
for (label in names(cases)) {
  a <- cases[[label]]
  call <- function(f) function() f(a$init_dist, a$trans, a$durations, a$emis)
  viterbi <- timed(call(hsmm_viterbi), min_seconds = 0.2, runs = 5)
  loglik <- timed(call(hsmm_loglik), min_seconds = 0, runs = 3)
  cat(sprintf("%-40s %12.2f %12.2f %7.2fx\n", label, 1000 * viterbi, 1000 * loglik, viterbi / loglik))
}
