# Posterior probabilities, gradient and Viterbi decoding against the
# log-likelihood on the same inputs, in one R process: the ratio of each to
# hsmm_loglik().  Goals: posterior and gradient at most 3x, Viterbi at most 2x.
#
#   Rscript bench/decoding.R          (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

cases <- list()
m <- random_model(2000, 4, 1, zero_diagonal = TRUE)
pmf <- sapply(1:4, function(k) dpois(0:1999, 5 + 3 * k))
cases[["tables, T = 2000, K = 4"]] <- c(m, list(durations = duration_table(pmf)))
m <- random_model(2000, 16, 4, zero_diagonal = TRUE)
pmf <- sapply(1:16, function(k) dpois(0:1999, 5 + 3 * k))
cases[["tables, T = 2000, K = 16"]] <- c(m, list(durations = duration_table(pmf)))
m <- random_model(2000, 2, 2, zero_diagonal = TRUE)
cases[["Poisson means by start time, T = 2000, K = 2"]] <-
  c(m, list(durations = duration_poisson(matrix(runif(4000, 1, 10), 2000, 2))))
m <- random_model(2000, 2, 3, zero_diagonal = TRUE)
cases[["Poisson means per state, T = 2000, K = 2"]] <- c(m, list(durations = duration_poisson(c(3, 7))))

cat(sprintf("%-46s %10s %10s %10s %10s\n", "case", "loglik (s)", "posterior", "gradient", "Viterbi"))
for (label in names(cases)) {
  a <- cases[[label]]
  run <- function(f) timed(function() f(a$init_dist, a$trans, a$durations, a$emis))
  base <- run(hsmm_loglik)
  cat(sprintf("%-46s %10.4f %9.1fx %9.1fx %9.1fx\n", label, base, run(hsmm_posterior) / base,
              run(hsmm_gradient) / base, run(hsmm_viterbi) / base))
}
