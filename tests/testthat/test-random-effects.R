# Random intercepts across individuals: the terms of the formulas, the
# grouping, the marginal likelihood against integrate() over each
# individual's effect, its gradient against central differences, and the
# fit.

# R code over native code that other files check.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

# Individuals owning `per_id` series of `n` points each, K states, and a
# data frame per series with the individual and a covariate.
individuals <- function(n_id = 4, per_id = 1, n = 120, K = 2, emission = "normal", shift = 0,
                        seed = 5, on = "sojourn") {
  set.seed(seed)
  ids <- rep(sprintf("i%d", seq_len(n_id)), each = per_id)
  b <- stats::setNames(rnorm(n_id, 0, shift), unique(ids))
  trans <- if (K == 2) matrix(c(0, 1, 1, 0), 2) else (1 - diag(K)) / (K - 1)
  y <- lapply(ids, function(i) {
    means <- c(6, 4, 5)[1:K] * if (on == "sojourn") exp(b[[i]]) else 1
    path <- hsmm_simulate(n, rep(1 / K, K), trans, duration_poisson(means))
    level <- if (on == "emission") b[[i]] else 0
    if (emission == "poisson") rpois(n, exp(level) * c(2, 6, 10)[path])
    else rnorm(n, level + c(0, 3, 6)[path])
  })
  list(y = y, b = b, data = lapply(ids, function(i) data.frame(id = rep(i, n), x = rnorm(n))))
}

# The marginal log-likelihood by integrate() over each individual's effect,
# with hsmm_loglik() of its series at the working parameters shifted by it.
integrated_loglik <- function(model, par) {
  p <- length(model$names)
  theta <- par[seq_len(p)]
  sigma <- exp(par[[p + 1L]])
  d <- model$random$direction
  sum(vapply(model$random$members, function(series) {
    own <- model_subset(model, series)
    ll <- function(b) vapply(b, function(bb) {
      inputs <- likelihood_inputs(own, theta + bb * d)
      sum(vapply(seq_along(series), function(i) {
        hsmm_loglik(inputs$init_dist, model_trans(inputs, i), inputs$durations[[i]],
                    inputs$emis[[i]])
      }, numeric(1)))
    }, numeric(1))
    top <- optimize(function(b) ll(b) + dnorm(b, 0, sigma, log = TRUE), c(-5, 5) * sigma,
                    maximum = TRUE)
    log_f <- function(b) ll(b) + dnorm(b, 0, sigma, log = TRUE) - top$objective
    f <- function(b) exp(log_f(b))
    # over 12 standard deviations of the effect's posterior either side
    h <- 1e-3 * sigma
    spread <- 1 / sqrt(-(log_f(top$maximum + h) + log_f(top$maximum - h)) / h^2)
    top$objective + log(integrate(f, top$maximum - 12 * spread, top$maximum + 12 * spread,
                                  rel.tol = 1e-11, subdivisions = 500L)$value)
  }, numeric(1)))
}

test_that("bars leave the formulas as lme4's nobars() would, and what is left out is refused", {
  cases <- list(
    list(~ (1 | id), NULL, "id"),
    list(~ x + (1 | id), ~ x, "id"),
    list(~ (1 | g) + x + z, ~ x + z, "g"),
    list(~ 0 + x + (1 | id), ~ 0 + x, "id"),
    list(~ 1 + (1 | id), NULL, "id"))
  for (case in cases) {
    split <- split_bars(case[[1]], "sojourn_formula", NULL)
    info <- deparse1(case[[1]])
    if (is.null(case[[2]])) expect_null(split$fixed, info = info)
    else expect_equal(deparse1(split$fixed), deparse1(case[[2]]), info = info)
    expect_identical(split$bars[[1]]$group, case[[3]], info = info)
    expect_identical(split$bars[[1]]$term, "(Intercept)", info = info)
  }
  expect_identical(split_bars(~ x, "sojourn_formula", NULL)$fixed, ~ x)
  expect_length(split_bars(~ x, "sojourn_formula", NULL)$bars, 0L)
  refused <- list(~ (0 + state | id), ~ (x | id), ~ (1 | a:b), ~ (1 | id) + (1 | site),
                  ~ (1 | id) + (1 | id))
  s <- individuals()
  for (f in refused) {
    expect_error(hsmm_model(s$y, 2, sojourn_formula = f, data = s$data),
                 class = "quendal_random_effect_error", info = deparse1(f))
  }
  expect_error(hsmm_model(s$y, 2, sojourn_formula = ~ x * (1 | id), data = s$data),
               "random intercept such as", class = "quendal_argument_error")
  # effects in two formulas must share their grouping
  s$data <- lapply(s$data, function(d) transform(d, site = "a"))
  expect_error(hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id), emission_formula = ~ (1 | site),
                          data = s$data), "share their grouping variable",
               class = "quendal_random_effect_error")
})

test_that("the grouping variable comes from data, constant within each series", {
  s <- individuals(n_id = 3, per_id = 2)
  model <- hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data)
  expect_identical(lengths(model$random$members), c(i1 = 2L, i2 = 2L, i3 = 2L))
  expect_identical(model$names[model$random$direction == 1],
                   c("log(dur_mean[1])", "log(dur_mean[2])"))
  expect_null(model$designs$sojourn)
  expect_match(paste(capture.output(print(model)), collapse = "\n"),
               "random intercept: (1 | id) on the sojourns, 3 individuals", fixed = TRUE)
  changing <- s$data
  changing[[2]]$id[5] <- "i9"
  missing_id <- lapply(s$data, function(d) d["x"])
  with_na <- s$data
  with_na[[1]]$id[1] <- NA
  bad <- list(list(changing, "must be one value.*series 2 has 2 values"),
              list(missing_id, "`data` has no variable `id`"),
              list(with_na, "series 1 has missing values"),
              list(NULL, "`data` must give the grouping variable `id`"))
  for (case in bad) {
    expect_error(hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id), data = case[[1]]),
                 case[[2]], class = "quendal_argument_error")
  }
  one <- lapply(s$data, function(d) transform(d, id = "a"))
  expect_error(hsmm_model(s$y, 2, emission_formula = ~ (1 | id), data = one),
               "at least 2 individuals", class = "quendal_argument_error")
  two <- lapply(seq_along(s$data), function(i) transform(s$data[[i]], id = i %% 2))
  expect_warning(hsmm_model(s$y, 2, emission_formula = ~ (1 | id), data = two),
                 class = "quendal_few_groups_warning")
  # parts that have no intercept per state to shift
  expect_error(hsmm_model(s$y, 2, sojourn = "geometric", sojourn_formula = ~ (1 | id),
                          data = s$data), class = "quendal_random_effect_error")
  expect_error(hsmm_model(s$y, 2, transition_formula = ~ (1 | id), data = s$data),
               class = "quendal_random_effect_error")
  expect_error(hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data,
                        control = list(nodes = 0)), "control\\$nodes")
})

test_that("the marginal log-likelihood is that of integrate() over each effect", {
  s <- individuals()
  s3 <- individuals(K = 3, emission = "poisson")
  cases <- list(
    sojourn = list(hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data),
                   c(0, 3, 0, 0, log(6), log(4), 0, log(0.5))),
    sojourn_covariate = list(hsmm_model(s$y, 2, sojourn_formula = ~ x + (1 | id),
                                        data = s$data),
                             c(0, 3, 0, 0, log(6), 0.1, log(4), -0.1, 0, log(0.3))),
    emission = list(hsmm_model(s$y, 2, emission_formula = ~ (1 | id), data = s$data),
                    c(0, 3, 0, 0, log(6), log(4), 0, log(0.5))),
    transition = list(hsmm_model(s3$y, 3, emission = "poisson",
                                 transition_formula = ~ (1 | id), data = s3$data),
                      c(log(c(2, 6, 10)), log(c(6, 4, 5)), 0.2, -0.1, 0.3, 0, 0, log(0.8))))
  expected <- list()
  for (part in names(cases)) {
    model <- cases[[part]][[1]]
    par <- cases[[part]][[2]]
    expected[[part]] <- integrated_loglik(model, par)
    marginal <- marginal_objective(model)
    expect_equal(-marginal$fn(par), expected[[part]], tolerance = 1e-8, info = part)
    close(marginal)
  }
  # fewer nodes are rougher, and one is Laplace's approximation
  model <- cases$sojourn[[1]]
  par <- cases$sojourn[[2]]
  expected <- expected$sojourn
  errors <- vapply(c(1L, 3L, 9L), function(n) {
    marginal <- marginal_objective(model, n)
    on.exit(close(marginal))
    abs(-marginal$fn(par) - expected)
  }, numeric(1))
  expect_true(all(diff(errors) < 0))
  expect_lt(errors[3], 1e-5)
  expect_gt(errors[1], 1e-3)
})

test_that("the marginal gradient is that of central differences, for quadrature and Laplace", {
  s <- individuals()
  s3 <- individuals(K = 3, emission = "poisson")
  models <- list(sojourn = hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data),
                 emission = hsmm_model(s$y, 2, emission_formula = ~ (1 | id), data = s$data),
                 transition = hsmm_model(s3$y, 3, emission = "poisson",
                                         transition_formula = ~ (1 | id), data = s3$data))
  points <- list(sojourn = c(0, 3, 0, 0, log(6), log(4), 0, log(0.5)),
                 emission = c(0, 3, 0, 0, log(6), log(4), 0, log(0.5)),
                 transition = c(log(c(2, 6, 10)), log(c(6, 4, 5)), 0.2, -0.1, 0.3, 0, 0,
                                log(0.8)))
  for (part in names(models)) {
    par <- points[[part]]
    for (nodes in c(1L, 9L)) {
      marginal <- marginal_objective(models[[part]], nodes)
      expect_gradient(marginal, par, if (nodes == 1L) 1e-5 else 1e-7, info = paste(part, nodes))
      close(marginal)
    }
  }
})

test_that("a fit recovers the standard deviation and each individual's effect", {
  s <- individuals(n_id = 12, n = 250, shift = 0.5, seed = 11)
  fit <- hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data, starts = 1,
                  verbose = FALSE)
  random <- fit$natural$random
  expect_identical(names(random), c("part", "group", "term", "sd"))
  expect_identical(random$part, "sojourn")
  expect_identical(random$group, "id")
  se <- fit$natural_se[["sd[sojourn | id]"]]
  expect_lt(abs(random$sd - sd(s$b)), 3 * se)
  modes <- ranef(fit)
  expect_identical(modes$group, names(s$b))
  expect_gt(cor(modes$mode, s$b), 0.8)
  expect_true(all(modes$se > 0 & modes$se < random$sd))
  # the effect counts among the parameters; the likelihood is the marginal's
  expect_identical(fit$df, 8L)
  expect_length(coef(fit), 8L)
  expect_identical(names(coef(fit))[8], "log(sd[sojourn | id])")
  expect_equal(attr(logLik(fit), "df"), 8L)
  expect_equal(AIC(fit), -2 * fit$loglik + 16)
  expect_identical(nobs(fit), 12L * 250L)
  expect_gt(fit$loglik, fit$random$loglik_without)
  expect_equal(dim(vcov(fit)), c(8L, 8L))
  marginal <- marginal_objective(fit$model)
  expect_equal(-marginal$fn(coef(fit)), fit$loglik)
  expect_lt(max(abs(marginal$gr(coef(fit)) * marginal$scale)), 1e-2)
  close(marginal)
  expect_true(any(grepl("^Random effects:", capture.output(print(fit)))))
  for (scale in c("natural", "working")) {
    tidied <- tidy(fit, scale = scale)
    expect_identical(tail(tidied$component, 1), "random", info = scale)
    expect_identical(nrow(tidied), if (scale == "natural") 9L else 8L, info = scale)
  }
  printed <- capture.output(summary(fit))
  expect_true(any(grepl("^Random effects:", printed)))
  expect_true(any(grepl("^ id +sojourn +\\(Intercept\\) +0\\.", printed)))
  expect_error(ranef(hsmm_fit(s$y[1:2], 2, starts = 1, verbose = FALSE)),
               "no random effect", class = "quendal_argument_error")
})

test_that("the methods take each series at its individual's mode, a new one at the population", {
  s <- individuals(n_id = 6, n = 200, shift = 0.6, seed = 12, on = "emission")
  fit <- hsmm_fit(s$y, 2, emission_formula = ~ (1 | id), data = s$data, starts = 1,
                  verbose = FALSE)
  base <- hsmm_fit(s$y, 2, starts = 1, verbose = FALSE)
  modes <- ranef(fit)
  expect_gt(cor(modes$mode, s$b), 0.9)
  # series 3 at its mode is the fit without the effect with its means shifted
  par <- coef(fit)[seq_along(fit$model$names)]
  shifted <- par + modes$mode[3] * fit$model$random$direction
  inputs <- likelihood_inputs(model_subset(fit$model, 3L), shifted)
  expected <- hsmm_posterior(inputs$init_dist, inputs$trans, inputs$durations[[1]],
                             inputs$emis[[1]])
  expect_equal(hsmm_posterior(fit)[[3]], expected)
  expect_equal(hsmm_posterior(fit, newdata = s$y[[3]], data = s$data[[3]]), expected)
  population <- likelihood_inputs(model_subset(fit$model, 3L), par)
  expect_equal(hsmm_posterior(fit, newdata = s$y[[3]]),
               hsmm_posterior(population$init_dist, population$trans,
                              population$durations[[1]], population$emis[[1]]))
  unseen <- transform(s$data[[3]], id = "new")
  expect_equal(hsmm_posterior(fit, newdata = s$y[[3]], data = unseen),
               hsmm_posterior(fit, newdata = s$y[[3]]))
  # the fitted means follow each individual's level
  means <- vapply(fitted(fit), mean, numeric(1))
  expect_gt(cor(means, s$b), 0.9)
  expect_lt(abs(sd(unlist(residuals(fit, type = "midpoint"))) - 1), 0.1)
  expect_length(hsmm_viterbi(fit), 6L)
  forecast <- predict(fit, n.ahead = 2, series = 3, newdata = data.frame(id = c("i3", "i3")))
  expect_s3_class(forecast, "hsmm_forecast")
  # simulate() draws each individual's level afresh: the levels of a
  # series across simulations add the effect's variance to the spread
  # that the states alone give (the fit with the standard deviation 0)
  spread <- function(f) var(colMeans(simulate(f, nsim = 300, seed = 2)[[1]]))
  flat <- fit
  flat$natural$random$sd <- 0
  sd_hat <- fit$natural$random$sd
  expect_equal(spread(fit) - spread(flat), sd_hat^2, tolerance = 0.3)

  # anova: the boundary's mixture; confint: Wald and profile of the sd
  table <- anova(base, fit)
  expect_equal(table[["Pr(>Chi)"]][2],
               pchisq(table$Chisq[2], 1, lower.tail = FALSE) / 2)
  expect_match(paste(attr(table, "heading"), collapse = " "), "50:50 mixture")
  wald <- confint(fit, "sd[emission | id]")
  profile <- confint(fit, "sd[emission | id]", method = "profile")
  sd_hat <- fit$natural$random$sd
  for (interval in list(wald, profile)) {
    expect_lt(interval[1], sd_hat)
    expect_gt(interval[2], sd_hat)
    expect_gt(interval[1], 0)
  }
  # the profile at its ends has dropped by half the chi-squared quantile
  marginal <- marginal_objective(fit$model)
  p <- length(fit$model$names)
  at <- function(sd) {
    -optim(par, function(t) marginal$fn(c(t, log(sd))),
           function(t) marginal$gr(c(t, log(sd)))[seq_len(p)], method = "BFGS",
           control = list(reltol = 1e-12))$value
  }
  expect_equal(fit$loglik - at(profile[2]), qchisq(0.95, 1) / 2, tolerance = 1e-2)
  close(marginal)
  expect_error(confint(fit, method = "bootstrap"), "not available",
               class = "quendal_argument_error")
  expect_error(hsmm_study(fit, 2), "random effect", class = "quendal_argument_error")
})

test_that("the profile of a standard deviation near 0 starts at the boundary", {
  s <- individuals(n_id = 4, n = 150, shift = 0, seed = 3)
  fit <- hsmm_fit(s$y, 2, emission_formula = ~ (1 | id), data = s$data, starts = 1,
                  verbose = FALSE)
  expect_lt(fit$loglik - fit$random$loglik_without, qchisq(0.95, 1) / 2)
  interval <- confint(fit, "sd[emission | id]", method = "profile")
  expect_identical(interval[1, 1], 0)
  expect_gt(interval[1, 2], fit$natural$random$sd)
})

test_that("effects in two formulas: the product grid against integrate() over both", {
  s <- individuals(n_id = 2, n = 60)
  expect_warning(model <- hsmm_model(s$y, 2, sojourn_formula = ~ (1 | id),
                                     emission_formula = ~ (1 | id), data = s$data),
                 class = "quendal_few_groups_warning")
  expect_identical(dim(model$random$directions), c(7L, 2L))
  par <- c(0, 3, 0, 0, log(6), log(4), 0, log(0.4), log(0.3))
  sigma <- exp(par[8:9])
  expected <- sum(vapply(model$random$members, function(series) {
    own <- model_subset(model, series)
    ll <- function(b1, b2) {
      inputs <- likelihood_inputs(own, par[1:7] + model$random$directions %*% c(b1, b2))
      hsmm_loglik(inputs$init_dist, inputs$trans, inputs$durations[[1]], inputs$emis[[1]])
    }
    top <- ll(0, 0)
    inner <- function(b2) vapply(b2, function(v) {
      integrate(function(b1) vapply(b1, function(u) exp(ll(u, v) - top), numeric(1)) *
                  dnorm(b1, 0, sigma[1]), -6 * sigma[1], 6 * sigma[1], rel.tol = 1e-9)$value
    }, numeric(1))
    top + log(integrate(function(b2) inner(b2) * dnorm(b2, 0, sigma[2]), -6 * sigma[2],
                        6 * sigma[2], rel.tol = 1e-9)$value)
  }, numeric(1)))
  marginal <- marginal_objective(model)
  expect_equal(-marginal$fn(par), expected, tolerance = 1e-7)
  # the nodes held fixed: as close as the quadrature, on two short series
  expect_gradient(marginal, par, 2e-4, info = "two effects")
  close(marginal)
  # Laplace: its gradient by differences agrees with its value
  laplace <- marginal_objective(model, 1L)
  expect_lt(abs(-laplace$fn(par) - expected), 0.1)
  close(laplace)
})

test_that("a fit with effects on the sojourns and the emissions of the same individuals", {
  s <- individuals(n_id = 6, n = 150, shift = 0.4, seed = 21)
  fit <- hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), emission_formula = ~ (1 | id),
                  data = s$data, starts = 1, verbose = FALSE)
  expect_identical(fit$natural$random$part, c("sojourn", "emission"))
  expect_identical(fit$df, 9L)
  expect_identical(tail(names(coef(fit)), 2), c("log(sd[sojourn | id])", "log(sd[emission | id])"))
  modes <- ranef(fit)
  expect_identical(nrow(modes), 12L)
  expect_identical(unique(modes$part), c("sojourn", "emission"))
  expect_gt(cor(modes$mode[modes$part == "sojourn"], s$b), 0.7)
  expect_length(hsmm_viterbi(fit), 6L)
  expect_identical(rownames(confint(fit))[9:10], c("sd[sojourn | id]", "sd[emission | id]"))
  expect_true(all(confint(fit)[9:10, ] > 0))
  expect_true(any(grepl("^ id +emission", capture.output(print(fit)))))
})
