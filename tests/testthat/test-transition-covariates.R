# Covariates on the transitions: a multinomial logit per row of the
# transition matrix, read at the last time point of the sojourn that ends.

# A model with covariates on the transitions, three states, from state 1
# to 3 against 2 and from 2 to 3 against 1 driven by `x`; state 3 always
# moves on to 1 (a single move, no parameter).
three_moves <- matrix(c(0, 1, 1,
                        1, 0, 1,
                        1, 0, 0), 3, byrow = TRUE)

# The transition arrays of a series with covariate `x` and the given
# coefficients, as the model defines them, one time point at a time.
logit_transitions <- function(x, b1, b2) {
  out <- array(0, c(3, 3, length(x)))
  for (t in seq_along(x)) {
    odds1 <- exp(b1[1] + b1[2] * x[t])
    odds2 <- exp(b2[1] + b2[2] * x[t])
    out[1, , t] <- c(0, 1, odds1) / (1 + odds1)
    out[2, , t] <- c(1, 0, odds2) / (1 + odds2)
    out[3, , t] <- c(1, 0, 0)
  }
  out
}

# The working parameters of a fit at natural values: emission means and
# sds, Poisson sojourn means, the coefficients (row 1, then row 2) and the
# first state.
covariate_par <- function(model, means, sds, sojourn_means, coefficients, init) {
  stats::setNames(c(means, log(sds), log(sojourn_means), coefficients,
                    log(init[-1] / init[1])), model$names)
}

skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

test_that("the transition matrices follow the multinomial logit, and their chain rule is exact", {
  set.seed(301)
  n <- 40
  frame <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                      exposure = runif(n))
  four <- matrix(c(0, 1, 1, 1,
                   1, 0, 0, 0,
                   0, 1, 0, 1,
                   1, 1, 0, 0), 4, byrow = TRUE)
  moves <- check_transitions(four, 4, NULL)
  design <- transition_design(~ x + g + offset(log(exposure)), frame, moves, n, NULL)
  x <- design_rows(design, 1)$x
  offset <- design_rows(design, 1)$offset
  expect_identical(colnames(x), c("(Intercept)", "x", "gb", "gc"))
  expect_equal(offset, log(frame$exposure))
  # row 1 has three moves (two free), row 3 two, rows 2 and 4: one and two
  expect_identical(trans_coefficient_names(moves, colnames(x))[c(1, 5, 9, 13)],
                   c("trans[1,3]:(Intercept)", "trans[1,4]:(Intercept)",
                     "trans[3,4]:(Intercept)", "trans[4,2]:(Intercept)"))
  beta <- rnorm(4 * 4)
  coefficients <- trans_coefficients(beta, moves, 4)
  trans <- transition_array(coefficients, moves, x, offset)
  for (t in c(1, 17, n)) {
    for (l in c(1, 3, 4)) {
      to <- moves[[l]]
      eta <- c(0, x[t, ] %*% coefficients[[l]] + offset[t])
      expect_equal(trans[l, to, t], exp(eta) / sum(exp(eta)), info = sprintf("row %d", l))
    }
  }
  expect_identical(trans[2, , ], matrix(c(1, 0, 0, 0), 4, n))
  expect_true(all(trans[array(moves_matrix(moves), dim(trans)) == 0] == 0))
  expect_equal(apply(trans, c(1, 3), sum), matrix(1, 4, n))

  # d/dbeta of a function of the array through the chain rule, against
  # central differences: a linear function reads off the rule exactly
  weights <- array(rnorm(length(trans)), dim(trans))
  value <- function(beta) sum(weights * transition_array(trans_coefficients(beta, moves, 4),
                                                         moves, x, offset))
  numeric_gradient <- vapply(seq_along(beta), function(j) {
    h <- 1e-6
    (value(replace(beta, j, beta[j] + h)) - value(replace(beta, j, beta[j] - h))) / (2 * h)
  }, numeric(1))
  expect_equal(transition_array_gradient(weights, trans, moves, x), numeric_gradient,
               tolerance = 1e-7)

  # new covariates are read with the fit's factor levels and poly() basis
  built <- transition_design(~ poly(x, 2) + g, frame, moves, n, NULL)
  again <- design_for(built, frame[c(5, 9, 30), ], 3, NULL)$x[[1]]
  expect_equal(unname(again), unname(built$x[[1]][c(5, 9, 30), ]))
  one_level <- design_for(built, data.frame(x = 0, g = factor("c")), 1, NULL)$x[[1]]
  expect_identical(unname(one_level[, c("gb", "gc")]), c(0, 1))
  # and the fit's centre, where the transitions are reported
  expect_identical(design_for(built, frame[1:3, ], 3, NULL)$centre, built$centre)
})

test_that("the log-likelihood with transitions that change with time matches the references", {
  set.seed(302)
  # a tiny series: every labelled segmentation
  x <- c(-1, 0.5, 2, 0, 1)
  trans <- logit_transitions(x, c(0.3, 1.2), c(-0.5, -0.8))
  emis <- matrix(runif(15, 0.1, 1), 5, 3)
  init <- c(0.5, 0.2, 0.3)
  for (durations in list(duration_poisson(c(1.5, 0.7, 2)),
                         duration_table(matrix(c(0.5, 0.3, 0.1, 0.1, 0.2, 0.2, 0.3, 0.3,
                                                 0.7, 0.1, 0.1, 0.1), 4)),
                         duration_geometric(c(0.6, 0.3, 0.5)))) {
    info <- class(durations)[1]
    loglik <- hsmm_loglik(init, trans, durations, emis)
    if (!inherits(durations, "duration_geometric")) {
      expect_equal(loglik, brute_force_hsmm_loglik(init, trans, durations, emis),
                   tolerance = 1e-12, info = info)
      expect_equal(loglik, ref_hsmm_loglik(init, trans, durations, emis), tolerance = 1e-12,
                   info = info)
    } else {
      # geometric lengths: the same model as a table of their probabilities
      p <- 1 - durations$stay
      table <- duration_table(outer(0:4, p, function(d, q) stats::dgeom(d, q)))
      expect_equal(loglik, brute_force_hsmm_loglik(init, trans, table, emis),
                   tolerance = 1e-12, info = info)
    }
  }

  # the objective of a fit, series by series, at given parameters
  n <- 80
  x <- rnorm(n)
  y <- rnorm(n, rep(c(0, 3, 6, 3), length.out = n)[ceiling(seq_len(n) / 6)])
  model <- hsmm_model(y, 3, transition_formula = ~ x, data = data.frame(x = x),
                      transitions = three_moves)
  par <- covariate_par(model, c(0, 3, 6), c(1, 1.2, 0.8), c(4, 6, 5),
                       c(0.3, 1.2, -0.5, -0.8), c(0.5, 0.3, 0.2))
  emis <- sapply(1:3, function(m) dnorm(y, c(0, 3, 6)[m], c(1, 1.2, 0.8)[m]))
  reference <- ref_hsmm_loglik(c(0.5, 0.3, 0.2), logit_transitions(x, c(0.3, 1.2), c(-0.5, -0.8)),
                               duration_poisson(c(4, 6, 5)), emis)
  expect_equal(series_values(par, model)[[1]], reference, tolerance = 1e-10)
})

test_that("the objective's gradient in the transition coefficients is exact", {
  set.seed(303)
  y <- list(c(rnorm(12), rnorm(9, 3), rnorm(10, 6), rnorm(8)), c(rnorm(14, 3), rnorm(11, 6)))
  frames <- list(data.frame(x = rnorm(39), g = factor(sample(c("u", "v"), 39, TRUE),
                                                      levels = c("u", "v")),
                            w = runif(39, 0.5, 2)),
                 data.frame(x = rnorm(25), g = factor(sample(c("u", "v"), 25, TRUE),
                                                      levels = c("u", "v")),
                            w = runif(25, 0.5, 2)))
  cases <- list(
    list(info = "every move, Poisson sojourns", moves = NULL, sojourn = "poisson",
         formula = ~ x + g),
    list(info = "restricted moves, an offset", moves = three_moves,
         sojourn = "poisson", formula = ~ x + offset(log(w))),
    list(info = "geometric sojourns", moves = NULL, sojourn = "geometric",
         formula = ~ x),
    list(info = "negative binomial sojourns", moves = NULL, sojourn = "negbin",
         formula = ~ g))
  for (case in cases) {
    model <- hsmm_model(y, 3, sojourn = case$sojourn, transition_formula = case$formula,
                        data = frames, transitions = case$moves)
    objective <- model_objective(model)
    par <- random_start(model, runif(3, 3, 6))
    par[model$index$trans] <- rnorm(length(model$index$trans))
    expect_gradient(objective, par, info = case$info)
  }
})

test_that("a covariate that drives the next state is recovered", {
  set.seed(304)
  n <- 2500
  x <- rnorm(n)
  truth <- c(`trans[1,3]:(Intercept)` = -0.5, `trans[1,3]:x` = 1.5,
             `trans[2,3]:(Intercept)` = 0.5, `trans[2,3]:x` = -1)
  trans <- logit_transitions(x, truth[1:2], truth[3:4])
  durations <- duration_poisson(c(4, 3, 5))
  states <- hsmm_simulate(n, c(1, 0, 0), trans, durations)
  y <- rnorm(n, c(0, 2.5, 5)[states], 0.8)
  fit <- hsmm_fit(y, 3, transition_formula = ~ x, data = data.frame(x = x),
                  transitions = three_moves, starts = 2)
  expect_true(fit$converged)
  expect_recovered(fit, truth, z = 3, info = "transition coefficients")
  expect_recovered(fit, c(`dur_mean[1]` = 4, `dur_mean[3]` = 5, `mean[2]` = 2.5), z = 3,
                   info = "the rest")
  # the fit is never below the one with fixed transitions, whose optimum
  # starts it, and the likelihood ratio finds the covariate
  fixed <- hsmm_fit(y, 3, transitions = three_moves, starts = 2)
  expect_gt(fit$loglik, fixed$loglik + 10)
  expect_true("fixed-transitions fit" %in% fit$starts$start)
  expect_identical(formula(fit, "transition"), ~ x)
  expect_null(formula(fit))
  expect_null(formula(fit, "emission"))
  table <- anova(fixed, fit)
  expect_equal(table$Df[2], 2)
  expect_lt(table$`Pr(>Chi)`[2], 1e-6)
  # the log-likelihood at the estimate, by the log-space reference
  inputs <- likelihood_inputs(fit$model, fit$par)
  expect_equal(fit$loglik, ref_hsmm_loglik(inputs$init_dist, inputs$trans[[1]],
                                           inputs$durations[[1]], inputs$emis[[1]]),
               tolerance = 1e-8)
})

test_that("transition_formula is checked", {
  set.seed(305)
  y <- rnorm(30)
  frame <- data.frame(x = rnorm(30), x2 = 0)
  frame$x2 <- 2 * frame$x
  cycle3 <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)
  with_gap <- frame
  with_gap$x[4] <- NA
  expect_argument_errors(list(
    list(quote(hsmm_fit(y, 2, transition_formula = ~ x, data = frame)),
         "needs a state that may move to two or more others, got `n_states = 2`"),
    list(quote(hsmm_fit(y, 1, transition_formula = ~ x, data = frame)),
         "got `n_states = 1`"),
    list(quote(hsmm_fit(y, 3, transition_formula = ~ x, data = frame, transitions = cycle3)),
         "got `transitions` with a single move from each state"),
    list(quote(hsmm_fit(y, 3, transition_formula = y ~ x, data = frame)),
         "`transition_formula` must be a one-sided formula such as ~ x, got y ~ x"),
    list(quote(hsmm_fit(y, 3, transition_formula = "x", data = frame)),
         "`transition_formula` must be a one-sided formula"),
    list(quote(hsmm_fit(y, 3, transition_formula = ~ z, data = frame)),
         "`transition_formula` cannot be evaluated in `data`"),
    list(quote(hsmm_fit(y, 3, transition_formula = ~ x, data = frame[1:20, ])),
         "one row per time point of each series: it has 20 rows, for a series of 30"),
    list(quote(hsmm_fit(y, 3, transition_formula = ~ x, data = with_gap)),
         "the covariates of `transition_formula` are missing at time 4"),
    list(quote(hsmm_fit(y, 3, transition_formula = ~ x + x2, data = frame)),
         "the model matrix of `transition_formula` is rank deficient"),
    list(quote(hsmm_fit(list(y, y), 3, transition_formula = ~ x)),
         "a list of data frames, one per series, for a `transition_formula`"),
    list(quote(hsmm_fit(list(y, y), 3, transition_formula = ~ x, data = frame)),
         "a list of 2 data frames")))
})

test_that("the methods of a fit with covariates on the transitions work", {
  set.seed(306)
  n <- 600
  x <- rnorm(n)
  g <- factor(sample(c("lo", "hi"), n, TRUE), levels = c("lo", "hi"))
  trans <- logit_transitions(x, c(-0.5, 1.5), c(0.5, -1))
  states <- hsmm_simulate(n, c(1, 0, 0), trans, duration_poisson(c(4, 3, 5)))
  y <- rnorm(n, c(0, 2.5, 5)[states], 0.8)
  frame <- data.frame(x = x, g = g)
  fit <- hsmm_fit(y, 3, transition_formula = ~ x + g, data = frame, transitions = three_moves,
                  starts = 1)
  names <- c("trans[1,3]:(Intercept)", "trans[1,3]:x", "trans[1,3]:ghi",
             "trans[2,3]:(Intercept)", "trans[2,3]:x", "trans[2,3]:ghi")
  expect_identical(names(coef(fit))[10:15], names)
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_identical(fit$df, 17L)
  expect_identical(names(fit$natural_coef)[10:15], names)
  expect_equal(unname(fit$natural_se[names]), unname(sqrt(diag(vcov(fit)))[names]))
  # the matrix at the mean covariates: the share of "hi" for its column
  centre <- c(1, mean(x), mean(g == "hi"))
  odds <- exp(sum(centre * coef(fit)[names[1:3]]))
  expect_equal(unname(fit$natural$trans[1, ]), c(0, 1, odds) / (1 + odds))
  expect_identical(dimnames(fit$natural$trans_regression$`state 2`),
                   list(c("(Intercept)", "x", "ghi"), "state 3"))
  expect_output(print(fit),
                "Transition regression from state 1, ~x \\+ g, log odds against state 2")
  expect_output(print(fit), "Transition probabilities at the mean covariates")
  expect_output(print(summary(fit)),
                "Transition regression from state 2, log odds against state 1:")
  summary_table <- summary(fit)$transition_regressions[[1]]
  expect_identical(rownames(summary_table), names[1:3])
  # Wald intervals of coefficients are not probabilities
  intervals <- confint(fit, names)
  expect_equal(unname(rowMeans(intervals)), unname(coef(fit)[names]))
  tidied <- tidy(fit)
  expect_identical(tidied$component[tidied$term %in% names], rep("transition", 6))
  expect_identical(glance(fit)$df, 17L)
  expect_identical(nrow(augment(fit)), as.integer(n))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  # a fit starts another at its coefficients
  again <- hsmm_fit(y, 3, transition_formula = ~ x + g, data = frame, transitions = three_moves,
                    start = fit, control = list(maxit = 0))
  expect_equal(again$loglik, fit$loglik, tolerance = 1e-10)
  fixed <- update(fit, transition_formula = NULL)
  expect_identical(fixed$df, 13L)
  expect_output(print(anova(fixed, fit)), "transitions ~ x \\+ g")
  expect_identical(rownames(hsmm_compare(fixed = fixed, logit = fit, sort = "none")),
                   c("fixed", "logit"))

  # the fit's own series as new data decodes the same; others need `data`
  expect_equal(hsmm_posterior(fit, newdata = y, data = frame), hsmm_posterior(fit))
  expect_identical(hsmm_viterbi(fit, newdata = y, data = frame), hsmm_viterbi(fit))
  expect_equal(as.numeric(logLik(fit, newdata = y, data = frame)), fit$loglik)
  set.seed(1)
  own <- residuals(fit)
  set.seed(1)
  expect_identical(residuals(fit, newdata = y, data = frame), own)
  half <- hsmm_viterbi(fit, newdata = y[1:300], data = frame[1:300, ])
  expect_gt(mean(half == states[1:300]), 0.9)
  expect_error(hsmm_viterbi(fit, newdata = y), "`data` must give the covariates of the transition",
               class = "quendal_argument_error")

  # simulation: the fit's covariates, or new ones that send state 1 to 3
  sims <- simulate(fit, nsim = 2, seed = 4)
  expect_identical(simulate(fit, nsim = 2, seed = 4), sims)
  expect_identical(dim(attr(sims, "states")), c(as.integer(n), 2L))
  pushed <- simulate(fit, seed = 4, newdata = data.frame(x = rep(3, n), g = factor("lo")))
  after_one <- function(path) {
    r <- rle(path)$values
    r[-1][r[-length(r)] == 1]
  }
  expect_gt(mean(after_one(attr(pushed, "states")[, 1]) == 3), 0.9)
  expect_error(simulate(fit, newdata = frame[1:10, ]), "one row per time point",
               class = "quendal_argument_error")

  # forecasts take the transitions of the forecast period from `newdata`
  ahead <- data.frame(x = c(0, 3, -3), g = factor(c("lo", "hi", "lo")))
  forecast <- predict(fit, n.ahead = 3, newdata = ahead)
  expect_equal(unname(rowSums(forecast$state)), rep(1, 3))
  extended <- fit$model$designs$transition
  extended$x[[1]] <- rbind(extended$x[[1]], cbind(1, ahead$x, ahead$g == "hi"))
  inputs <- likelihood_inputs(model_for_data(fit$model, list(c(y, NA, NA, NA)),
                                             list(transition = extended)), fit$par)
  by_hand <- hsmm_posterior(inputs$init_dist, inputs$trans[[1]], inputs$durations[[1]],
                            inputs$emis[[1]])[n + 1:3, ]
  expect_equal(unname(unclass(forecast$state)), unname(by_hand))
  expect_error(predict(fit, n.ahead = 3), "`newdata` must give the covariates of the transition",
               class = "quendal_argument_error")
})
