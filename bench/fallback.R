# The exponent-carrying recursion that hsmm_loglik() falls back on when the
# exact one overflows or underflows, against the exact one on the same
# inputs, in one R process.  Prints seconds per call and the ratio.
#
#   Rscript bench/fallback.R          (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

# the routines as the R functions call them, with the kind of the
# durations and the sweep options
routine <- function(name) {
  function(init_dist, trans, durations, emis) {
    .Call(name, init_dist, trans, durations, emis, Quendal:::duration_kind(durations),
          Quendal:::sweep_options(durations), PACKAGE = "Quendal")
  }
}
exact <- routine("_Quendal_scale")
fallback <- routine("_Quendal_log_scale")

eruptions <- datasets::faithful$eruptions
zero_diagonal <- function(k) {
  trans <- matrix(1 / (k - 1), k, k)
  diag(trans) <- 0
  trans
}

cases <- list()
add_case <- function(label, init_dist, trans, durations, emis) {
  cases[[label]] <<- list(init_dist = init_dist, trans = trans, durations = durations, emis = emis)
}
three <- cbind(dnorm(eruptions, 2, 0.4), dnorm(eruptions, 3.5, 0.4), dnorm(eruptions, 4.5, 0.4))
add_case("faithful, K = 3, Poisson(50) tables", rep(1 / 3, 3), zero_diagonal(3),
         duration_table(matrix(dpois(0:271, 50), 272, 3)), three)
add_case("faithful, K = 2, duration_poisson(c(100, 2.5))", c(0.5, 0.5), zero_diagonal(2),
         duration_poisson(c(100, 2.5)),
         cbind(dnorm(eruptions, 2, 0.3), dnorm(eruptions, 4.3, 0.4)))
set.seed(4)
y <- rnorm(5000, sample(c(0, 2, 4), 5000, replace = TRUE))
add_case("T = 5000, K = 3, duration_poisson(c(30, 50, 80))", rep(1 / 3, 3), zero_diagonal(3),
         duration_poisson(c(30, 50, 80)), outer(y, c(0, 2, 4), dnorm))
for (k in c(2, 4, 16)) {
  n_times <- if (k == 16) 1000 else 2000
  m <- random_model(n_times, k, k)
  pmf <- sapply(seq_len(k), function(j) dpois(0:(n_times - 1), 5 + 3 * j))
  add_case(sprintf("tables, T = %d, K = %d", n_times, k), m$init_dist, m$trans,
           duration_table(pmf), m$emis)
}
m <- random_model(600, 2, 9)
add_case("Poisson means by start time, T = 600, K = 2", m$init_dist, m$trans,
         duration_poisson(matrix(runif(1200, 1, 10), 600, 2)), m$emis)

cat(sprintf("%-52s %12s %12s %8s  %s\n", "case", "exact (s)", "fallback (s)", "ratio", "exact result"))
ratios <- numeric(0)
for (label in names(cases)) {
  a <- cases[[label]]
  fast <- exact(a$init_dist, a$trans, a$durations, a$emis)
  ok <- all(is.finite(fast) & fast > 0)
  t_exact <- timed(function() exact(a$init_dist, a$trans, a$durations, a$emis))
  t_fallback <- timed(function() fallback(a$init_dist, a$trans, a$durations, a$emis))
  ratios[label] <- t_fallback / t_exact
  cat(sprintf("%-52s %12.5f %12.5f %7.1fx  %s\n", label, t_exact, t_fallback, ratios[label],
              if (ok) "finite" else "fails (the fallback is used)"))
}
cat(sprintf("\nlargest ratio: %.1fx\n", max(ratios)))
