# Helpers of the tests of fits.

alternate <- matrix(c(0, 1, 1, 0), 2)

# A series of `n` points from a model with the given durations and
# emission means (and sds, for normal observations).
simulate_series <- function(n, durations, emit, trans = alternate) {
  k <- nrow(trans)
  states <- hsmm_simulate(n, rep(1 / k, k), trans, durations)
  list(states = states, y = emit(states))
}

# Relative agreement (absolute below 1), entry by entry.
expect_agree <- function(object, expected, tolerance, info = NULL) {
  rel <- max(abs(object - expected) / pmax(1, abs(expected)))
  expect(isTRUE(rel <= tolerance),
         sprintf("%s: largest relative difference %g, tolerance %g", info, rel, tolerance))
}

# Estimates within `z` standard errors of the truth, by name.
expect_recovered <- function(fit, truth, z = 4, info = NULL) {
  est <- fit$natural_coef[names(truth)]
  se <- fit$natural_se[names(truth)]
  expect_false(anyNA(se), info = info)
  off <- abs(est - truth) / se
  expect(all(off < z), sprintf("%s: %s off by %s standard errors", info,
                              paste(names(truth), collapse = ", "),
                              paste(format(off, digits = 2), collapse = ", ")))
}
