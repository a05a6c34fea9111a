# Poisson sojourn probabilities from recurrences, the values a fit's
# objective uses when the means change with the start time (durations with
# the attribute "values_by_recurrence").  They are the same probabilities as
# R's dpois() and ppois() to a few units in the last place, so every result
# agrees with the exact one to rounding; means they cannot serve, and sums
# that leave the plain doubles, fall back to R's values.

by_recurrence <- function(durations) structure(durations, values_by_recurrence = TRUE)

# Relative agreement of two results, measured against the largest entry of
# each component, so that entries near 0 do not dominate.
expect_close_to_largest <- function(got, want, tolerance, info) {
  for (part in names(want)) {
    scale <- max(abs(want[[part]]), 1e-300)
    expect_lte(max(abs(got[[part]] - want[[part]])) / scale, tolerance,
               label = sprintf("%s: %s", info, part))
  }
}

test_that("results from recurrences agree with R's values to rounding", {
  set.seed(31)
  emis_of <- function(n, k) matrix(runif(n * k, 0.05, 1), n, k)
  cases <- list(
    list(info = "means 2 to 60 that follow a covariate",
         mean = exp(cbind(log(8) + 0.6 * sin(1:900 / 20), log(25) - 0.4 * sin(1:900 / 20))),
         trans = matrix(c(0, 1, 1, 0), 2)),
    list(info = "three states, means below 1 to 12",
         mean = cbind(runif(500, 1e-3, 0.5), runif(500, 2, 12), rep(4.5, 500)),
         trans = matrix(c(0.2, 0.5, 0.3, 0.4, 0.1, 0.5, 0.6, 0.4, 0), 3, byrow = TRUE)),
    # supports cut at the series' length, whose upper tails go on beyond it
    list(info = "a short series, means 10 to 40",
         mean = cbind(runif(25, 10, 40), runif(25, 2, 8)),
         trans = matrix(c(0, 1, 1, 0), 2)),
    # supports near 1500 points: blocks of a few hundred end times, so that
    # each start's values are computed for several blocks
    list(info = "means 600 to 900, several blocks",
         mean = cbind(runif(2500, 600, 900), runif(2500, 5, 40)),
         trans = matrix(c(0, 1, 1, 0), 2)))
  for (case in cases) {
    n <- nrow(case$mean)
    k <- ncol(case$mean)
    emis <- emis_of(n, k)
    init <- rep(1 / k, k)
    exact <- duration_poisson(case$mean)
    fast <- by_recurrence(exact)
    want <- list(log_scale = hsmm_scale(init, case$trans, exact, emis, log = TRUE),
                 posterior = hsmm_posterior(init, case$trans, exact, emis))
    got <- list(log_scale = hsmm_scale(init, case$trans, fast, emis, log = TRUE),
                posterior = hsmm_posterior(init, case$trans, fast, emis))
    expect_close_to_largest(got, want, 1e-12, case$info)
    expect_equal(hsmm_loglik(init, case$trans, fast, emis),
                 hsmm_loglik(init, case$trans, exact, emis), tolerance = 1e-13, info = case$info)
    g_want <- hsmm_gradient(init, case$trans, exact, emis)
    g_got <- hsmm_gradient(init, case$trans, fast, emis)
    expect_close_to_largest(g_got[c("init_dist", "trans", "emis", "mean")],
                 g_want[c("init_dist", "trans", "emis", "mean")], 1e-10, case$info)
  }
})

test_that("recurrences give way to R's values where they cannot serve", {
  set.seed(32)
  n <- 400
  emis <- matrix(runif(2 * n, 0.1, 1), n, 2)
  trans <- matrix(c(0, 1, 1, 0), 2)
  # a mean of 0 (sojourns of one point) has R's values
  zero <- duration_poisson(cbind(c(0, runif(n - 1, 2, 6)), runif(n, 3, 9)))
  got <- hsmm_scale(c(0.5, 0.5), trans, by_recurrence(zero), emis, log = TRUE)
  want <- hsmm_scale(c(0.5, 0.5), trans, zero, emis, log = TRUE)
  expect_lte(max(abs(got - want)), 1e-13)
  # densities near 1e-200 leave the plain doubles: the sweeps that carry
  # exponents take over, and agree with the exact factors
  tiny <- emis * 1e-200
  means <- duration_poisson(cbind(runif(n, 2, 6), runif(n, 3, 9)))
  want <- hsmm_scale(c(0.5, 0.5), trans, means, tiny, log = TRUE)
  got <- hsmm_scale(c(0.5, 0.5), trans, by_recurrence(means), tiny, log = TRUE)
  expect_lte(max(abs(got - want) / abs(want)), 1e-12)
})

test_that("a fit with a sojourn covariate reports the exact log-likelihood", {
  set.seed(33)
  x <- sin(seq_len(240) / 10)
  states <- hsmm_simulate(240, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(exp(cbind(log(7) + 0.5 * x, log(4) - 0.5 * x))))
  y <- rnorm(240, c(0, 2.5)[states])
  fit <- hsmm_fit(y, 2, sojourn_formula = ~ x, data = data.frame(x = x), starts = 1)
  natural <- fit$natural
  means <- exp(cbind(1, x) %*% natural$sojourn)
  emis <- sapply(1:2, function(m) dnorm(y, natural$emission[m, "mean"], natural$emission[m, "sd"]))
  expect_identical(logLik(fit)[[1]],
                   hsmm_loglik(natural$init_dist, natural$trans, duration_poisson(means), emis))
})
