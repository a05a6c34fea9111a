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

# The objective's analytic gradient at `par` against central differences.
expect_gradient <- function(objective, par, tolerance = 1e-6, info = NULL, h = 1e-5) {
  differences <- vapply(seq_along(par), function(j) {
    up <- down <- par
    up[j] <- par[j] + h
    down[j] <- par[j] - h
    (objective$fn(up) - objective$fn(down)) / (2 * h)
  }, numeric(1))
  expect_agree(objective$gr(par), differences, tolerance, info = info)
}

# Each case, a quoted call and a fragment of its message, is an argument
# error that shows the call as the user wrote it.
expect_argument_errors <- function(cases, env = parent.frame()) {
  for (case in cases) {
    err <- tryCatch(eval(case[[1]], env), error = identity)
    info <- deparse1(case[[1]])
    expect_s3_class(err, "quendal_argument_error")
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE), info = info)
    expect_identical(conditionCall(err), case[[1]], info = info)
  }
}

# A user family with a logit link and no derivatives (central differences):
# binomial counts out of 10.
binomial_10 <- hsmm_family(
  "binomial", "prob",
  density = function(y, theta) dbinom(y, 10, theta[["prob"]]),
  cdf = function(y, theta) pbinom(y, 10, theta[["prob"]]),
  random = function(n, theta) rbinom(n, 10, theta[["prob"]]),
  link = "logit",
  start = function(y, n_states) cbind(prob = seq(0.2, 0.8, length.out = n_states)),
  discrete = TRUE)
