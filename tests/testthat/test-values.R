# The values of the low-level functions' arguments: probabilities in [0, 1]
# that sum to 1, emissions and Poisson means not negative, NaN passing; and
# the one meaning of the geometric parameter, the probability of going on.

values_fixture <- local({
  set.seed(351)
  emis <- matrix(runif(20, 0.1, 1), 10)
  list(init = c(0.5, 0.5), trans = matrix(c(0, 1, 1, 0), 2), emis = emis,
       negative_emis = replace(emis, cbind(3, 2), -0.1),
       poisson = duration_poisson(c(3, 4)), geometric = duration_geometric(c(0.8, 0.7)),
       table = duration_table(cbind(dpois(0:8, 3), dpois(0:8, 4))),
       by_time = array(c(0, 1, 1, 0), c(2, 2, 10)))
})

# Each case: the call, a piece of its message, and the class of the error
# before "quendal_argument_error" (by default "quendal_value_error").
expect_value_errors <- function(cases, env = parent.frame()) {
  for (case in cases) {
    label <- deparse1(case[[1]])
    err <- tryCatch(eval(case[[1]], env), error = identity)
    first <- if (length(case) > 2) case[[3]] else "quendal_value_error"
    expect_identical(class(err), c(first, "quendal_argument_error", "error", "condition"),
                     label = label)
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE),
                info = paste(label, "gave:", conditionMessage(err)))
    expect_identical(conditionCall(err), case[[1]], label = label)
  }
}

test_that("values that are not probabilities, or negative emissions, are refused by name", {
  v <- values_fixture
  a <- v$by_time
  a[2, 2, 3] <- 0.5
  b <- v$by_time
  b[1, 2, 4] <- -0.5
  b[1, 1, 4] <- 1.5
  short <- v$trans
  short[2, ] <- c(0.5, 0.3)
  expect_value_errors(list(
    # rows of `trans` summing to 2 gave -6.92 against -8.23, negative ones -6.29
    list(quote(hsmm_loglik(v$init, matrix(1, 2, 2), v$poisson, v$emis)),
         "row 1 of `trans` sums to 2: each row of `trans` must sum to 1"),
    list(quote(hsmm_loglik(v$init, matrix(c(-0.5, 0, 1.5, 1), 2), v$poisson, v$emis)),
         "`trans` must hold probabilities in [0, 1], got -0.5 in `trans[1, 1]`"),
    list(quote(hsmm_scale(v$init, short, v$table, v$emis)), "row 2 of `trans` sums to 0.8"),
    list(quote(hsmm_loglik(c(1, 1), v$trans, v$poisson, v$emis)),
         "`init_dist` must sum to 1, got a sum of 2"),
    list(quote(hsmm_posterior(c(-0.5, 1.5), v$trans, v$poisson, v$emis)),
         "`init_dist` must hold probabilities in [0, 1], got -0.5 in entry 1"),
    list(quote(hsmm_viterbi(c(Inf, 0), v$trans, v$poisson, v$emis)), "got Inf in entry 1"),
    # negative emissions gave NaN, or a Viterbi path
    list(quote(hsmm_loglik(v$init, v$trans, v$poisson, v$negative_emis)),
         paste("`emis` must hold densities or probabilities, 0 or more (Inf allowed),",
               "got -0.1 in row 3 (state 2)")),
    list(quote(hsmm_scale(v$init, v$trans, v$table, v$negative_emis, log = TRUE)),
         "got -0.1 in row 3 (state 2)"),
    list(quote(hsmm_posterior(v$init, v$trans, v$geometric, v$negative_emis)),
         "got -0.1 in row 3 (state 2)"),
    list(quote(hsmm_viterbi(v$init, v$trans, v$poisson, v$negative_emis)),
         "got -0.1 in row 3 (state 2)"),
    list(quote(hsmm_gradient(v$init, v$trans, v$table, v$negative_emis)),
         "got -0.1 in row 3 (state 2)"),
    list(quote(hsmm_loglik(v$init, v$trans, v$poisson, list(v$emis, v$negative_emis))),
         "series 2 of `emis`: `emis` must hold densities or probabilities"),
    list(quote(hsmm_viterbi(v$init, v$trans, v$poisson, replace(v$emis, 4, -Inf))),
         "got -Inf in row 4 (state 1)"),
    # a matrix per time point: the first wrong one, its name and time
    list(quote(hsmm_loglik(v$init, a, v$poisson, v$emis)), "row 2 of `trans[, , 3]` sums to 1.5"),
    list(quote(hsmm_gradient(v$init, b, v$poisson, v$emis)),
         "`trans` must hold probabilities in [0, 1], got 1.5 in `trans[1, 1, 4]`"),
    list(quote(hsmm_loglik(v$init, list(v$trans, matrix(1, 2, 2)), v$poisson,
                           list(v$emis, v$emis))),
         "row 1 of `trans[[2]]` sums to 2"),
    # the duration constructors
    list(quote(duration_poisson(c(-3, 4))),
         "`mean` must hold Poisson means, 0 or more (Inf allowed), got -3 for state 1"),
    # a power of two, whose decimal form R reads exactly under valgrind too
    list(quote(duration_poisson(cbind(c(1, 2, -2^-996), 4))),
         sprintf("got %s in row 3 (state 1)", format(-2^-996, digits = 15))),
    list(quote(duration_geometric(1.5)),
         paste("`stay` must hold probabilities in [0, 1], of lasting one more time point,",
               "got 1.5 for state 1")),
    list(quote(duration_geometric(c(0.5, -0.1))), "got -0.1 for state 2"),
    list(quote(duration_table(cbind(c(0.5, 1.5), 0.5))),
         paste("`pmf` must hold probabilities in [0, 1], of each sojourn length,",
               "got 1.5 in row 2 (state 1)")),
    list(quote(duration_table(cbind(c(0.5, 0.5)), cbind(c(1, -0.5, 0)))),
         paste("`surv` must hold probabilities in [0, 1], of lasting at least each length,",
               "got -0.5 in row 2 (state 1)"))
  ))
})

test_that("a wrong number of states in init_dist names init_dist and what trans implies", {
  v <- values_fixture
  expect_argument_errors(list(
    list(quote(hsmm_loglik(rep(1 / 3, 3), v$trans, v$poisson, v$emis)),
         paste("`init_dist` must have one entry per state, 2 as `trans` (2 x 2) implies,",
               "got a double vector of length 3")),
    list(quote(hsmm_posterior(1, v$by_time, v$poisson, v$emis)),
         "2 as `trans` (2 x 2 x 10) implies, got a double vector of length 1"),
    list(quote(hsmm_loglik(1, list(v$trans, v$trans), v$poisson, list(v$emis, v$emis))),
         "2 as `trans[[1]]` (2 x 2) implies"),
    list(quote(hsmm_simulate(10, c(0.2, 0.3, 0.5), v$trans, v$poisson)),
         "2 as `trans` (2 x 2) implies"),
    # a matrix that is not square is what is wrong
    list(quote(hsmm_loglik(v$init, v$trans[, 1, drop = FALSE], v$poisson, v$emis)),
         "`trans` must be a 2 x 2 matrix")))
})

test_that("sums within 1e-8 of 1 pass, NaN and Inf pass where they are values", {
  v <- values_fixture
  reference <- hsmm_loglik(v$init, v$trans, v$poisson, v$emis)
  # rounding (and printing to 8 places) is not a mistake
  nearly <- v$init + c(4e-9, 0)
  expect_equal(hsmm_loglik(nearly, v$trans, v$poisson, v$emis), reference, tolerance = 1e-8)
  three <- matrix(runif(9), 3)
  expect_silent(hsmm_loglik(rep(1 / 3, 3), three / rowSums(three), duration_poisson(1:3),
                            matrix(1, 5, 3)))
  expect_error(hsmm_loglik(v$init + c(2e-8, 0), v$trans, v$poisson, v$emis),
               "got a sum of 1.00000002", class = "quendal_value_error")
  # a probability that rounding put just above 1, as a survivor table
  # summed in double precision may start, is 1
  over <- survivor_table(dpois(0:30, 4))
  over[1L, 1L] <- 1 + 2 * .Machine$double.eps
  expect_silent(duration_table(matrix(dpois(0:30, 4)), over))
  expect_silent(duration_geometric(1 + 1e-9))
  expect_error(duration_geometric(1 + 1e-7), "must hold probabilities in [0, 1]", fixed = TRUE,
               class = "quendal_value_error")
  # NaN is an optimiser's failed probe: it comes back in the result
  nan_cases <- list(
    init = quote(hsmm_loglik(c(NaN, 0.5), v$trans, v$poisson, v$emis)),
    trans = quote(hsmm_loglik(v$init, matrix(c(0, NaN, 1, 0), 2), v$poisson, v$emis)),
    emis = quote(hsmm_loglik(v$init, v$trans, v$poisson, replace(v$emis, 5, NaN))),
    mean = quote(hsmm_loglik(v$init, v$trans, duration_poisson(c(NaN, 4)), v$emis)),
    stay = quote(hsmm_loglik(v$init, v$trans, duration_geometric(c(0.5, NaN)), v$emis)),
    pmf = quote(hsmm_loglik(v$init, v$trans,
                            duration_table(v$table$pmf, replace(v$table$surv, 2, NaN)), v$emis)),
    array = quote(hsmm_loglik(v$init, replace(v$by_time, 7, NaN), v$poisson, v$emis)))
  for (name in names(nan_cases)) {
    expect_identical(eval(nan_cases[[name]]), NaN, info = name)
  }
  expect_true(all(is.nan(hsmm_posterior(v$init, matrix(c(0, NaN, 1, 0), 2), v$poisson, v$emis))))
  # Inf: an emission density without bound, a mean without bound
  expect_true(is.double(hsmm_loglik(v$init, v$trans, v$poisson, replace(v$emis, 3, Inf))))
  expect_true(is.double(hsmm_scale(v$init, v$trans, v$table, replace(v$emis, 3, Inf))))
  expect_true(is.numeric(hsmm_loglik(v$init, v$trans, duration_poisson(c(Inf, 4)), v$emis)))
  # NA in emis is missing data, with its own error
  expect_error(hsmm_loglik(v$init, v$trans, v$poisson, replace(v$emis, 3, NA)),
               "set its whole row of `emis` to 1", class = "quendal_missing_data")
  # the last matrix of an array is never used, and not judged
  unused <- v$by_time
  unused[, , 10] <- c(7, -1, NA, 0)
  expect_identical(hsmm_loglik(v$init, unused, v$poisson, v$emis),
                   hsmm_loglik(v$init, v$by_time, v$poisson, v$emis))
})

test_that("hsmm_simulate() takes n from 0 to the largest integer and checks values alike", {
  v <- values_fixture
  expect_argument_errors(list(
    list(quote(hsmm_simulate(3e9, v$init, v$trans, v$poisson)),
         "`n` must be a whole number from 0 to .Machine$integer.max (2147483647), got 3e+09"),
    list(quote(hsmm_simulate(NA, v$init, v$trans, v$poisson)), "got NA"),
    list(quote(hsmm_simulate(NaN, v$init, v$trans, v$poisson)), "got NaN"),
    list(quote(hsmm_simulate(-1, v$init, v$trans, v$poisson)), "got -1"),
    list(quote(hsmm_simulate(2.5, v$init, v$trans, v$poisson)), "got 2.5"),
    list(quote(hsmm_simulate(c(5, 6), v$init, v$trans, v$poisson)),
         "got a double vector of length 2")))
  # no time points: no draw, but the model is still judged
  expect_identical(hsmm_simulate(0, v$init, v$trans, v$poisson), integer(0))
  expect_error(hsmm_simulate(0, c(1, 1), v$trans, v$poisson), class = "quendal_value_error")
  unused <- v$by_time
  unused[, , 10] <- 0
  # too few matrices is a shape, said before the values of those there are
  expect_argument_errors(list(
    list(quote(hsmm_simulate(12, v$init, unused, v$poisson)),
         "`trans` must have a matrix for each of the first `n - 1` time points (11), got 10")))
  expect_value_errors(list(
    list(quote(hsmm_simulate(10, c(1, 1), v$trans, v$poisson)),
         "`init_dist` must sum to 1, got a sum of 2"),
    list(quote(hsmm_simulate(10, v$init, matrix(c(0, 2, 1, 0), 2), v$poisson)),
         "`trans` must hold probabilities in [0, 1], got 2 in `trans[2, 1]`"),
    list(quote(hsmm_simulate(11, v$init, unused, v$poisson)),
         "row 1 of `trans[, , 10]` sums to 0"),
    list(quote(hsmm_simulate(10, c(NaN, 0.5), v$trans, v$poisson)),
         "`init_dist` must hold probabilities to simulate from, got NA or NaN entries"),
    list(quote(hsmm_simulate(10, v$init, v$trans, duration_poisson(c(Inf, 3)))),
         "`mean` must be finite and not negative to simulate from")))
  # a matrix a sojourn cannot end at is not used, and not judged
  set.seed(1)
  expect_length(hsmm_simulate(10, v$init, unused, v$poisson), 10)
  expect_identical(hsmm_simulate(1, c(0, 1), v$trans, v$poisson), 2L)
})

# ---------------------------------------------------------------------------
# The geometric parameter: the probability that a sojourn goes on
# ---------------------------------------------------------------------------

test_that("a geometric fit's stay, given to duration_geometric(), gives the fit's log-likelihood", {
  set.seed(352)
  states <- hsmm_simulate(400, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_geometric(c(0.9, 0.75)))
  y <- rnorm(400, c(0, 3)[states])
  fit <- hsmm_fit(y, 2, sojourn = "geometric", starts = 1)
  n <- fit$natural
  expect_identical(colnames(n$sojourn), c("stay", "length"))
  expect_equal(unname(n$sojourn[, "length"]), unname(1 / (1 - n$sojourn[, "stay"])))
  emis <- sapply(1:2, function(m) dnorm(y, n$emission[m, "mean"], n$emission[m, "sd"]))
  expect_equal(hsmm_loglik(n$init_dist, n$trans, duration_geometric(n$sojourn[, "stay"]), emis),
               fit$loglik, tolerance = 1e-10)
  # the other meaning is another model (-4176 against -3182 in the report)
  expect_lt(hsmm_loglik(n$init_dist, n$trans, duration_geometric(1 - n$sojourn[, "stay"]), emis),
            fit$loglik - 10)
  # one name everywhere: coef(), summary(), confint(), tidy(), print()
  order <- order(n$emission[, "mean"])
  expect_true(all(abs(n$sojourn[order, "stay"] - c(0.9, 0.75)) <
                    4 * fit$natural_se[sprintf("dur_stay[%d]", order)]))
  expect_identical(grep("dur_", names(coef(fit)), value = TRUE),
                   c("logit(dur_stay[1])", "logit(dur_stay[2])"))
  expect_equal(unname(plogis(coef(fit)[c("logit(dur_stay[1])", "logit(dur_stay[2])")])),
               unname(n$sojourn[, "stay"]))
  expect_true(all(c("dur_stay[1]", "dur_stay[2]") %in% rownames(confint(fit))))
  expect_true(all(c("dur_stay[1]", "dur_stay[2]") %in% generics::tidy(fit)$term))
  expect_output(print(summary(fit)), "dur_stay\\[2\\]")
  expect_output(print(fit), "1 \\+ geometric\\(stay\\)")
  expect_output(print(hsmm_sojourn("geometric")), "1 \\+ geometric\\(stay\\)")
  # the fit's natural parameters, stay among them, start the same fit
  again <- hsmm_fit(y, 2, sojourn = "geometric",
                    start = list(emission = n$emission, sojourn = n$sojourn[, "stay", drop = FALSE],
                                 init_dist = n$init_dist))
  expect_gte(again$loglik, fit$loglik - 1e-8)
  expect_equal(again$natural$sojourn[, "stay"], n$sojourn[, "stay"], tolerance = 1e-3)
  # the former column, the probability of an end, is refused with the way out
  expect_argument_errors(list(
    list(quote(hsmm_fit(y, 2, sojourn = "geometric",
                        start = list(sojourn = cbind(prob = c(0.1, 0.25))))),
         "give the probability that a sojourn goes on, `stay = 1 - prob`")))
})

test_that("geometric stay means what the nested and nesting kinds take it to mean", {
  model <- list(n_states = 2L, n_max = 300L)
  stay <- c(0.6, 0.93)
  geometric <- hsmm_sojourn("geometric")
  w <- qlogis(stay)
  durations <- geometric$shared(w, model)$durations
  expect_s3_class(durations, "duration_geometric")
  expect_identical(durations$stay, stay)
  expect_equal(geometric$lengths(w, model), 1 / (1 - stay))
  expect_equal(unname(geometric$natural(w, model)), stay)
  d <- 1:299
  lengths <- sapply(stay, function(s) dgeom(d - 1, 1 - s))
  # the non-parametric and negative binomial kinds at the geometric fit's
  # optimum: the same lengths, and the non-parametric tail's own stay
  M <- 5
  nonparametric <- hsmm_sojourn("nonparametric", max_length = M)
  nest <- nonparametric$nests(model)[[1]]
  expect_identical(nest$sojourn$kind, "geometric")
  w_np <- nest$to_working(w)
  expect_equal(nonparametric$shared(w_np, model)$durations$pmf, lengths, tolerance = 1e-12)
  expect_equal(unname(nonparametric$table(w_np, model)[, "stay"]), stay)
  negbin <- hsmm_sojourn("negbin")
  nest <- Filter(function(n) n$sojourn$kind == "geometric", negbin$nests(model))[[1]]
  expect_equal(negbin$shared(nest$to_working(w), model)$durations$pmf, lengths,
               tolerance = 1e-12)
  # the gradient with respect to the working parameter logit(stay)
  set.seed(353)
  emis <- matrix(runif(60, 0.1, 1), 30)
  trans <- matrix(c(0, 1, 1, 0), 2)
  loglik <- function(w) hsmm_loglik(c(0.5, 0.5), trans, duration_geometric(plogis(w)), emis)
  g <- hsmm_gradient(c(0.5, 0.5), trans, geometric$shared(w, model)$durations, emis)
  shared <- geometric$shared(w, model)
  expect_equal(geometric$gradient(g, shared, model, 1, shared$durations),
               central_diff_gradient(loglik, w), tolerance = 1e-7)
})

test_that("prob = still works, with a deprecation warning", {
  expect_warning(old <- duration_geometric(prob = c(0.7, 0.9)), "now called `stay`",
                 class = "quendal_deprecated_warning")
  expect_identical(old, duration_geometric(c(0.7, 0.9)))
  expect_warning(duration_geometric(prob = 0.5), class = "quendal_warning")
  expect_error(duration_geometric(stay = 0.5, prob = 0.5), "give `stay` alone",
               class = "quendal_argument_error")
  expect_error(suppressWarnings(duration_geometric(prob = 2)), "got 2 for state 1",
               class = "quendal_value_error")
  expect_named(hsmm_gradient(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                             duration_geometric(c(0.7, 0.9)), matrix(1, 4, 2)),
               c("loglik", "init_dist", "trans", "emis", "stay"))
})
