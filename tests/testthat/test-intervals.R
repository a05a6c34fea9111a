# Standard errors and intervals that do not mislead: what the data do not
# determine has none and says so, a move at a boundary holds only itself
# fixed, and the bootstrap gives no interval at a corner by construction.

skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; R-only work")

# Yearly counts of British coal-mining disasters, 1851 to 1962, 191 in all
# (Jarrett 1979; the dates are boot::coal).  Two Poisson states: many
# disasters a year until the 1890s, few after, to the end of the series.
coal <- c(4, 5, 4, 1, 0, 4, 3, 4, 0, 6, 3, 3, 4, 0, 2, 6, 3, 3, 5, 4, 5, 3, 1, 4, 4, 1, 5, 5,
          3, 4, 2, 5, 2, 2, 3, 4, 2, 1, 3, 2, 2, 1, 1, 1, 1, 3, 0, 0, 1, 0, 1, 1, 0, 0, 3, 1,
          0, 3, 2, 2, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 2, 1, 0, 0, 0, 1, 1, 0, 2, 3, 3, 1, 1,
          2, 1, 1, 1, 1, 2, 3, 3, 0, 0, 0, 1, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1)

# `expr` and the warnings it gave, muffled.
with_warnings <- function(expr) {
  said <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    said[[length(said) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

coal_fit <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      set.seed(1)
      made <<- with_warnings(hsmm_fit(coal, 2, emission = "poisson", starts = 2))
    }
    made
  }
})

test_that("a state seen only in a sojourn cut by the end of the series has no sojourn SEs", {
  made <- coal_fit()
  fit <- made$value
  expect_identical(sum(coal), 191)
  # the second state lasts from the 1890s to the end of the series
  runs <- rle(as.integer(hsmm_viterbi(fit)))
  expect_identical(runs$values, c(2L, 1L))
  expect_identical(censored_states(likelihood_inputs(fit$model, fit$par), fit$model), 1L)
  # the log-likelihood does not bound its mean above: a million years is as
  # good as the estimate, within the chi-squared limit of a 95% interval
  objective <- model_objective(fit$model)
  far <- replace(fit$par, "log(dur_mean[1])", log(1e6))
  expect_lt(fit$loglik - (-objective$fn(far)), qchisq(0.95, 1) / 2)

  expect_true(is.na(fit$natural_se[["dur_mean[1]"]]))
  expect_true(all(is.na(vcov(fit)["log(dur_mean[1])", ])))
  expect_identical(fit$undetermined, "dur_mean[1]")
  # the others keep theirs, near those of Poisson counts of the years in
  # each state
  years <- tabulate(hsmm_viterbi(fit), 2)
  expect_equal(unname(fit$natural_se[c("lambda[1]", "lambda[2]")]),
               unname(sqrt(fit$natural$emission[, "lambda"] / years)), tolerance = 0.1)
  expect_false(is.na(fit$natural_se[["dur_mean[2]"]]))

  # one warning of its own class, naming the parameter
  classes <- lapply(made$warnings, class)
  expect_true(all(vapply(made$warnings, inherits, logical(1), "quendal_warning")))
  undetermined <- Filter(function(w) inherits(w, "quendal_undetermined_warning"), made$warnings)
  expect_length(undetermined, 1L)
  expect_identical(undetermined[[1]]$parameters, "dur_mean[1]")
  expect_match(conditionMessage(undetermined[[1]]), "the data do not determine dur_mean[1]",
               fixed = TRUE)
  # and summary() says why
  notes <- summary(fit)$notes
  said <- "do not determine dur_mean[1]: state 1 is seen only in a sojourn cut by the end"
  expect_true(any(grepl(said, notes, fixed = TRUE)))
  expect_output(print(summary(fit)), "bounds its length from below only")
})

test_that("confint(): no Wald or bootstrap interval the data do not support; the profile's", {
  fit <- coal_fit()$value
  warned <- expect_warning(wald <- confint(fit), "no Wald interval for dur_mean\\[1\\]",
                           class = "quendal_undetermined_warning")
  expect_identical(warned$parameters, "dur_mean[1]")
  expect_true(all(is.na(wald["dur_mean[1]", ])))
  # no interval spans orders of magnitude
  positive <- c("lambda[1]", "lambda[2]", "dur_mean[2]")
  expect_true(all(wald[positive, 2] / wald[positive, 1] < 10))
  expect_true(all(wald[positive, 1] < fit$natural_coef[positive] &
                    fit$natural_coef[positive] < wald[positive, 2]))
  # a single parameter asked for: the same
  expect_warning(confint(fit, "dur_mean[1]"), class = "quendal_undetermined_warning")
  expect_silent(confint(fit, "lambda[1]"))

  # the profile follows the log-likelihood: bounded below, not above
  expect_silent(profile <- confint(fit, c("dur_mean[1]", "dur_mean[2]"), method = "profile"))
  expect_true(profile["dur_mean[1]", 1] > 20 &&
                profile["dur_mean[1]", 1] < fit$natural_coef[["dur_mean[1]"]])
  expect_true(is.na(profile["dur_mean[1]", 2]))
  expect_false(anyNA(profile["dur_mean[2]", ]))

  # the bootstrap's refits start at the estimate, where the log-likelihood
  # is flat in the mean: their quantiles would say nothing of it
  set.seed(2)
  expect_warning(boot <- confint(fit, method = "bootstrap", nsim = 8),
                 "no bootstrap interval for dur_mean\\[1\\]",
                 class = "quendal_undetermined_warning")
  expect_true(all(is.na(boot["dur_mean[1]", ])))
  # with a single series the first state is at a corner by construction
  expect_true(all(is.na(boot[c("init[1]", "init[2]"), ])))
  expect_false(anyNA(boot[positive, ]))
})

# Four states, well apart, with geometric sojourns (so that the fit is
# quick) and two moves that never happen: 1 -> 3, and 2 -> 1, the reference
# of its row (its first move).
boundary_moves <- function() {
  set.seed(21)
  trans <- rbind(c(0, 0.5, 0, 0.5),
                 c(0, 0, 0.6, 0.4),
                 c(0.3, 0.3, 0, 0.4),
                 c(0.4, 0.3, 0.3, 0))
  states <- hsmm_simulate(800, rep(0.25, 4), trans, duration_geometric(rep(0.6, 4)))
  y <- rnorm(800, c(0, 3, 6, 9)[states], 0.7)
  start <- list(emission = cbind(mean = c(0, 3, 6, 9), sd = 0.7),
                trans = replace(trans, trans == 0 & row(trans) != col(trans), 0.01))
  list(y = y, trans = trans, start = start)
}

test_that("a move at a boundary loses its standard error alone, the others held to it", {
  case <- boundary_moves()
  made <- with_warnings(hsmm_fit(case$y, 4, sojourn = "geometric", start = case$start))
  fit <- made$value
  expect_true(fit$converged)
  at_zero <- c("trans[1,3]", "trans[2,1]")
  expect_true(all(fit$natural_coef[at_zero] < 1e-6))
  expect_true(all(is.na(fit$natural_se[at_zero])))
  warned <- Filter(function(w) inherits(w, "quendal_standard_error_warning"), made$warnings)
  expect_length(warned, 1L)
  expect_identical(warned[[1]]$parameters, at_zero)

  # the same model without those moves, where nothing is at a boundary,
  # has the same estimates and standard errors: held fixed at 0, the moves
  # change nothing else
  without <- hsmm_fit(case$y, 4, sojourn = "geometric", start = case$start,
                      transitions = (case$trans > 0) * 1)
  others <- c("trans[1,2]", "trans[1,4]", "trans[2,3]", "trans[2,4]", "trans[3,1]",
              "trans[4,3]", "mean[2]", "dur_stay[1]")
  expect_equal(fit$natural_coef[others], without$natural_coef[others], tolerance = 1e-6)
  expect_equal(fit$natural_se[others], without$natural_se[others], tolerance = 1e-3)
  # and those are the binomial standard errors of the moves on the decoded
  # path, which the states, far apart, leave in little doubt
  runs <- rle(as.integer(hsmm_viterbi(fit)))$values
  from <- tabulate(head(runs, -1L), 4)
  p <- fit$natural_coef[c("trans[1,2]", "trans[2,3]")]
  expect_equal(unname(fit$natural_se[c("trans[1,2]", "trans[2,3]")]),
               unname(sqrt(p * (1 - p) / from[1:2])), tolerance = 0.05)

  bounds <- confint(fit)
  expect_true(all(is.na(bounds[at_zero, ])))
  expect_false(anyNA(bounds[others, ]))
  expect_true(all(bounds[others, 1] < fit$natural_coef[others] &
                    fit$natural_coef[others] < bounds[others, 2]))
  # on the working scale a log ratio with a move at 0 is infinite: no
  # standard error there, whichever move it is
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.na(se[c("log(trans[1,3]/trans[1,2])", "log(trans[2,3]/trans[2,1])",
                             "log(trans[2,4]/trans[2,1])")])))
  expect_false(is.na(se[["log(trans[1,4]/trans[1,2])"]]))
})

test_that("the first state of several series: a state never first loses its standard error alone", {
  # six series, three starting in state 2 and three in state 3, none in
  # state 1, the reference of the first state's log ratios
  set.seed(22)
  trans <- rbind(c(0, 0.5, 0.5), c(0.5, 0, 0.5), c(0.5, 0.5, 0))
  series <- lapply(rep(2:3, 3), function(first) {
    states <- hsmm_simulate(60, replace(numeric(3), first, 1), trans,
                            duration_geometric(rep(0.7, 3)))
    rnorm(60, c(0, 4, 8)[states], 0.7)
  })
  start <- list(emission = cbind(mean = c(0, 4, 8), sd = 0.7), trans = trans,
                init_dist = c(0.01, 0.495, 0.495))
  warned <- expect_warning(fit <- hsmm_fit(series, 3, sojourn = "geometric", start = start),
                           class = "quendal_standard_error_warning")
  expect_identical(warned$parameters, "init[1]")
  expect_lt(fit$natural_coef[["init[1]"]], 1e-6)
  expect_true(is.na(fit$natural_se[["init[1]"]]))
  # the others: a proportion of 6 series
  expect_equal(unname(fit$natural_coef[c("init[2]", "init[3]")]), c(0.5, 0.5), tolerance = 1e-4)
  expect_equal(unname(fit$natural_se[c("init[2]", "init[3]")]), rep(sqrt(0.25 / 6), 2),
               tolerance = 0.02)
  expect_match(fit$notes, "init[1] is at a boundary", fixed = TRUE, all = FALSE)
})

test_that("reference_change() writes a group's log ratios about its largest probability", {
  set.seed(23)
  n <- 9
  # groups of 3 and 4 members, in working parameters 2:3 and 5:7, with
  # references first and last
  p1 <- c(0.1, 0.7, 0.2)
  p2 <- c(0.3, 0.1, 0.2, 0.4)
  groups <- list(list(p = p1, index = c(NA, 2L, 3L)), list(p = p2, index = c(5L, 6L, 7L, NA)))
  change <- reference_change(groups, n)
  a <- change$matrix
  expect_equal(a %*% a, diag(n))
  old <- rnorm(n)
  old[2:3] <- log(p1[-1] / p1[1])
  old[5:7] <- log(p2[-4] / p2[4])
  new <- old
  new[change$groups[[1]]$index[-2]] <- log(p1[-2] / p1[2])
  new[5:7] <- log(p2[-4] / p2[4])
  expect_identical(change$groups[[1]]$index, c(2L, NA, 3L))
  expect_identical(change$groups[[2]]$index, c(5L, 6L, 7L, NA))  # already the largest
  expect_equal(drop(a %*% new), old)
  # a NaN in the Hessian reaches the columns that use it, not the others
  h <- diag(n)
  h[9, 9] <- NaN
  h[3, 3] <- NaN
  expect_identical(unname(which(is.na(mix_columns(h, a)), arr.ind = TRUE)),
                   cbind(c(3L, 3L, 9L), c(2L, 3L, 9L)))
})
