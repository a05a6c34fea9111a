# Model fitting: recovery of known parameters, the chain rule behind the
# analytic gradient, the methods of a fit, errors, missing data, boundaries
# and fits spread over a cluster.

test_that("fits recover the parameters of simulated series", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; too slow under valgrind")
  set.seed(101)
  normal_poisson <- simulate_series(500, duration_poisson(c(9, 4)),
                                    function(s) rnorm(length(s), c(0, 3)[s], c(1, 0.7)[s]))
  trans3 <- matrix(c(0, 0.6, 0.4, 0.5, 0, 0.5, 0.3, 0.7, 0), 3, byrow = TRUE)
  negbin_pmf <- sapply(1:3, function(m) dnbinom(0:998, c(3, 5, 2)[m], mu = c(10, 5, 8)[m]))
  normal_negbin <- simulate_series(1000, duration_table(negbin_pmf),
                                   function(s) rnorm(length(s), c(-2, 0, 2.5)[s], 0.8), trans3)
  counts_geometric <- simulate_series(600, duration_table(sapply(c(0.1, 0.25), dgeom, x = 0:598)),
                                      function(s) rpois(length(s), c(2, 9)[s]))
  x <- sin(seq_len(300) / 12)
  by_start <- exp(cbind(log(6) + 0.8 * x, log(3) - 0.6 * x))
  covariate <- simulate_series(300, duration_poisson(by_start),
                               function(s) rnorm(length(s), c(0, 2.5)[s]))
  cases <- list(
    list(info = "2 normal states, Poisson sojourns",
         fit = hsmm_fit(normal_poisson$y, 2, starts = 2),
         truth = c(`mean[1]` = 0, `mean[2]` = 3, `sd[1]` = 1, `sd[2]` = 0.7,
                   `dur_mean[1]` = 9, `dur_mean[2]` = 4)),
    list(info = "3 normal states, negative binomial sojourns",
         fit = hsmm_fit(normal_negbin$y, 3, sojourn = "negbin", starts = 2),
         truth = c(`mean[1]` = -2, `mean[2]` = 0, `mean[3]` = 2.5, `sd[3]` = 0.8,
                   `dur_size[1]` = 3, `dur_size[3]` = 2, `dur_mu[1]` = 10, `dur_mu[2]` = 5,
                   `dur_mu[3]` = 8, `trans[1,2]` = 0.6, `trans[2,3]` = 0.5,
                   `trans[3,1]` = 0.3)),
    list(info = "Poisson counts, geometric sojourns",
         fit = hsmm_fit(counts_geometric$y, 2, emission = "poisson", sojourn = "geom",
                        starts = 2),
         truth = c(`lambda[1]` = 2, `lambda[2]` = 9, `dur_stay[1]` = 0.9,
                   `dur_stay[2]` = 0.75)),
    list(info = "Poisson sojourns with a covariate",
         fit = hsmm_fit(covariate$y, 2, sojourn_formula = ~ x, data = data.frame(x = x),
                        starts = 1),
         truth = c(`log(dur_mean[1]):(Intercept)` = log(6), `log(dur_mean[1]):x` = 0.8,
                   `log(dur_mean[2]):(Intercept)` = log(3), `log(dur_mean[2]):x` = -0.6,
                   `mean[2]` = 2.5)))
  for (case in cases) {
    expect_true(case$fit$converged, info = case$info)
    expect_recovered(case$fit, case$truth, info = case$info)
  }
  # the decoded states of the first agree with the simulated ones
  expect_gt(mean(hsmm_viterbi(cases[[1]]$fit) == normal_poisson$states), 0.95)
})

# A user family without derivatives (central differences); binomial_10,
# one with a logit link, is in helper-fit.R.
normal_by_differences <- local({
  family <- hsmm_normal()
  family$gradient <- NULL
  family
})

test_that("the analytic gradient of the objective agrees with its differences", {
  set.seed(202)
  base <- list(c(rnorm(35), NA, rnorm(25, 2)), rnorm(20, 1))
  data_of <- list(
    normal = base, differences = base,
    poisson = lapply(base, function(s) ifelse(is.na(s), NA, rpois(length(s), 3))),
    gamma = lapply(base, function(s) ifelse(is.na(s), NA, rgamma(length(s), 2, 1))),
    binomial = lapply(base, function(s) ifelse(is.na(s), NA, rbinom(length(s), 10, 0.4))))
  family_of <- list(normal = hsmm_normal(), differences = normal_by_differences,
                    poisson = hsmm_poisson(), gamma = hsmm_gamma(), binomial = binomial_10)
  covariates <- lapply(base, function(s) {
    data.frame(x = rnorm(length(s)), f = factor(sample(c("a", "b", "c"), length(s), TRUE)))
  })
  cases <- data.frame(
    family = c("normal", "poisson", "gamma", "binomial", "differences", "normal", "poisson",
               "gamma", "normal", "binomial", "gamma", "normal"),
    sojourn = c("poisson", "poisson", "poisson", "negbin", "geometric", "negbin", "geometric",
                "negbin", "geometric", "poisson", "poisson", "poisson"),
    n_states = c(2, 3, 2, 3, 2, 2, 3, 3, 4, 2, 3, 2),
    covariates = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE,
                   FALSE),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    y <- data_of[[cs$family]]
    model <- hsmm_model(y, cs$n_states, family_of[[cs$family]], cs$sojourn,
                        sojourn_formula = if (cs$covariates) ~ x + f,
                        data = if (cs$covariates) covariates)
    objective <- model_objective(model)
    par <- random_start(model, runif(cs$n_states, 2, 6))
    info <- paste(cs$family, cs$sojourn, cs$n_states, if (cs$covariates) "covariates")
    expect_gradient(objective, par, info = info)
  }
})

test_that("negative binomial tables and their derivatives are exact in the far tail", {
  model <- list(n_states = 2L, n_max = 200L)
  tables <- negbin_sojourn(1L)$shared(log(c(0.7, 40, 3, 12)), model, derivatives = TRUE)
  surv <- tables$durations$surv
  expect_equal(surv[150, 1], pnbinom(148, 0.7, mu = 3, lower.tail = FALSE), tolerance = 1e-14)
  # derivative of the survivor with respect to log size against differences
  # of pnbinom(), relative to the (tiny) tail itself
  h <- 1e-5
  d <- (pnbinom(0:198, 0.7 * exp(h), mu = 3, lower.tail = FALSE) -
          pnbinom(0:198, 0.7 * exp(-h), mu = 3, lower.tail = FALSE)) / (2 * h)
  expect_identical(vapply(tables$d, `[[`, numeric(1), "state"), c(1, 2, 1, 2))
  expect_equal(tables$d[[1]]$surv[-1], d, tolerance = 1e-7)
})

# One fit with missing observations, shared by the tests of the methods.
set.seed(303)
fitted_series <- simulate_series(300, duration_poisson(c(8, 4)),
                                 function(s) rnorm(length(s), c(0, 3)[s]))
fitted_y <- replace(fitted_series$y, c(3, 50:54, 300), NA)
fitted <- hsmm_fit(fitted_y, 2, starts = 2)

test_that("coef, vcov, logLik, AIC, BIC and nobs follow stats", {
  expect_s3_class(fitted, "hsmm_fit")
  expect_identical(names(coef(fitted)), rownames(vcov(fitted)))
  expect_identical(names(coef(fitted)), colnames(vcov(fitted)))
  expect_identical(names(coef(fitted)), c("mean[1]", "mean[2]", "log(sd[1])", "log(sd[2])",
                                          "log(dur_mean[1])", "log(dur_mean[2])",
                                          "log(init[2]/init[1])"))
  ll <- logLik(fitted)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 7L)
  expect_identical(attr(ll, "nobs"), 293L)
  expect_identical(nobs(fitted), 293L)
  expect_equal(AIC(fitted), -2 * as.numeric(ll) + 2 * 7)
  expect_equal(BIC(fitted), -2 * as.numeric(ll) + log(293) * 7)
  # the log-likelihood is that of the model with missing rows as ones
  inputs <- likelihood_inputs(fitted$model, fitted$par)
  expect_identical(inputs$emis[[1]][c(3, 50, 300), ], matrix(1, 3, 2))
  expect_equal(as.numeric(ll), hsmm_loglik(inputs$init_dist, inputs$trans, inputs$durations[[1]],
                                           inputs$emis[[1]]))
  expect_equal(unname(fitted$natural$emission[, "mean"]), c(0, 3), tolerance = 0.2)
})

test_that("formula() and update() work as for glm", {
  expect_null(formula(fitted))
  geometric <- update(fitted, sojourn = "geometric", starts = 1)
  expect_s3_class(geometric, "hsmm_fit")
  expect_identical(geometric$sojourn$kind, "geometric")
  expect_identical(geometric$y, fitted$y)
  expect_identical(names(coef(geometric))[5:6], c("logit(dur_stay[1])", "logit(dur_stay[2])"))
})

test_that("print and summary show the estimates", {
  expect_output(print(fitted), "Log-likelihood")
  s <- summary(fitted)
  expect_s3_class(s, "summary.hsmm_fit")
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error"))
  expect_output(print(s), "Std. Error")
  expect_output(print(s), "AIC")
  expect_output(print(hsmm_normal()), "mean \\(identity link\\), sd \\(log link\\)")
})

test_that("decoding works on a fit, one series or several", {
  posterior <- hsmm_posterior(fitted)
  expect_identical(dim(posterior), c(300L, 2L))
  expect_equal(rowSums(posterior), rep(1, 300))
  expect_gt(mean(hsmm_viterbi(fitted) == fitted_series$states), 0.9)
  two <- hsmm_fit(list(fitted_y[1:150], fitted_y[151:300]), 2, starts = 1)
  expect_identical(lengths(hsmm_viterbi(two)), c(150L, 150L))
  expect_error(hsmm_posterior(fitted, 1), class = "quendal_argument_error")
})

test_that("simulate honours its seed and restores the random state", {
  set.seed(1)
  before <- .Random.seed
  a <- simulate(fitted, nsim = 2, seed = 42)
  expect_identical(.Random.seed, before)
  b <- simulate(fitted, nsim = 2, seed = 42)
  expect_identical(a, b)
  expect_false(identical(simulate(fitted, nsim = 2)$sim_1, a$sim_1))
  expect_identical(names(a), c("sim_1", "sim_2"))
  expect_identical(dim(attr(a, "states")), c(300L, 2L))
  expect_identical(which(is.na(a$sim_1)), which(is.na(fitted_y)))
  expect_identical(attr(a, "seed")[1], 42)
})

test_that("residuals are standard normal when the model is right", {
  r <- residuals(fitted)
  expect_identical(which(is.na(r)), which(is.na(fitted_y)))
  expect_gt(ks.test(r[!is.na(r)], "pnorm")$p.value, 0.01)
  expect_lt(abs(mean(r, na.rm = TRUE)), 0.2)
  expect_lt(abs(sd(r, na.rm = TRUE) - 1), 0.15)
  # discrete observations: the mid-point at the first time point, where
  # the predictive state probabilities are the first state's distribution
  set.seed(5)
  counts <- rpois(80, rep(c(1, 6), each = 20))
  fit <- hsmm_fit(counts, 2, emission = "poisson", starts = 1)
  lambda <- fit$natural$emission[, "lambda"]
  init <- fit$natural$init_dist
  upper <- sum(init * ppois(counts[1], lambda))
  lower <- sum(init * ppois(counts[1] - 1, lambda))
  expect_equal(residuals(fit, type = "midpoint")[1], qnorm((lower + upper) / 2))
  # randomised: a uniform point between the two, from R's generator
  set.seed(9)
  r <- residuals(fit)
  set.seed(9)
  expect_equal(r[1], qnorm(lower + runif(1) * (upper - lower)))
  expect_error(residuals(fit, type = "mid-range"), "`type` must be one of")
})

test_that("randomised residuals of counts are standard normal at the true model", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "a statistical check; no native code of its own")
  # the mid-point residuals of counts are too narrow (sd about 0.99), which
  # a normality test of a long series sees; the randomised ones are not
  set.seed(21)
  n <- 20000
  states <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  counts <- rpois(n, c(1.5, 4)[states])
  truth <- list(emission = cbind(lambda = c(1.5, 4)), sojourn = cbind(mean = c(6, 3)),
                init_dist = c(0.5, 0.5))
  fit <- suppressWarnings(hsmm_fit(counts, 2, emission = "poisson", start = truth,
                                   control = list(maxit = 0)))
  randomised <- residuals(fit)
  midpoint <- residuals(fit, type = "midpoint")
  expect_gt(ks.test(randomised, "pnorm")$p.value, 0.01)
  expect_lt(abs(sd(randomised) - 1), 0.015)
  expect_lt(sd(midpoint), 0.985)
})

test_that("plot draws its panels and restores par()", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::par(mar = c(3, 3, 1, 1))
  before <- graphics::par(c("mfrow", "mar"))
  expect_identical(plot(fitted), fitted)
  expect_identical(graphics::par(c("mfrow", "mar")), before)
  plot(fitted, which = 3)
  expect_error(plot(fitted, which = 4), class = "quendal_argument_error")
})

test_that("bad arguments are errors naming them, with the user's call", {
  y <- rnorm(30)
  cases <- list(
    list(quote(hsmm_fit("a", 2)), "`y`"),
    list(quote(hsmm_fit(list(), 2)), "`y`"),
    list(quote(hsmm_fit(c(1, Inf, 2), 2)), "`y`"),
    list(quote(hsmm_fit(c(NA, NA), 2)), "`y`"),
    list(quote(hsmm_fit(c(1, NA, NA, NA), 2)), "`y`"),
    list(quote(hsmm_fit(c(1, -1, 2), 2, emission = "poisson")), "`y`"),
    list(quote(hsmm_fit(c(1, 0, 2), 2, emission = "gamma")), "`y`"),
    list(quote(hsmm_fit(y, 0)), "`n_states`"),
    list(quote(hsmm_fit(y, 2.5)), "`n_states`"),
    list(quote(hsmm_fit(y, 2, emission = "binomial")), "`emission`"),
    list(quote(hsmm_fit(y, 2, sojourn = "weibull")), "`sojourn`"),
    list(quote(hsmm_fit(y, 2, sojourn = "negbin", sojourn_formula = ~ x)), "`sojourn_formula`"),
    list(quote(hsmm_fit(y, 2, sojourn_formula = y ~ x)), "`sojourn_formula`"),
    list(quote(hsmm_fit(y, 2, sojourn_formula = ~ x, data = data.frame(x = 1:10))), "`data`"),
    list(quote(hsmm_fit(y, 2, sojourn_formula = ~ x, data = data.frame(x = c(NA, 1:29)))),
         "`sojourn_formula`"),
    list(quote(hsmm_fit(y, 2, cluster = 3)), "`cluster`"),
    list(quote(hsmm_fit(y, 2, starts = 0)), "`starts`"),
    list(quote(hsmm_fit(y, 2, control = 1)), "`control`"),
    list(quote(hsmm_family("f", "p", dnorm, pnorm, rnorm, "probit", identity)), "link"),
    list(quote(simulate(fitted, nsim = 0)), "`nsim`"),
    list(quote(plot(fitted, series = 2)), "`series`"))
  expect_argument_errors(cases)
})

test_that("a parameter at a boundary has no standard error and a warning", {
  # every sojourn lasts one point: both Poisson means go to zero
  set.seed(7)
  y <- rep(c(0, 5), 60) + rnorm(120, sd = 0.3)
  warned <- expect_warning(fit <- hsmm_fit(y, 2, starts = 1),
                           "no standard errors for dur_mean\\[1\\] and dur_mean\\[2\\]",
                           class = "quendal_standard_error_warning")
  expect_identical(warned$parameters, c("dur_mean[1]", "dur_mean[2]"))
  expect_true(all(is.na(diag(vcov(fit))[c("log(dur_mean[1])", "log(dur_mean[2])")])))
  expect_false(anyNA(diag(vcov(fit))[c("mean[1]", "mean[2]")]))
  expect_true(any(grepl("boundary", fit$notes)))
  expect_true(is.na(fit$natural_se[["dur_mean[1]"]]))
})

test_that("a singular Hessian leaves out the parameters it does not determine", {
  set.seed(8)
  # each state in several whole sojourns, so that only the Hessian decides
  model <- hsmm_model(list(rnorm(20, rep(c(0, 3, 0, 3), each = 5)),
                          rnorm(20, rep(c(3, 0, 3, 0), each = 5))), 2)
  par <- data_start(model)
  hessian <- diag(c(4, 9, 1, 1, 2, 2, 5))
  hessian[1, 2] <- hessian[2, 1] <- 6           # mean[1] and mean[2] move together
  out <- invert_hessian(hessian, par, model)
  expect_identical(sum(is.na(diag(out$vcov))), 1L)
  expect_true(anyNA(diag(out$vcov)[1:2]))
  expect_equal(diag(out$vcov)[3:7], 1 / c(1, 1, 2, 2, 5), ignore_attr = TRUE)
  expect_length(out$unusual, 1L)
  hessian <- diag(7)
  hessian[4, ] <- hessian[, 4] <- NaN
  out <- invert_hessian(hessian, par, model)
  expect_identical(which(is.na(diag(out$vcov))), c(`log(sd[2])` = 4L))
})

test_that("fits are reproducible and identical with a cluster", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "no worker processes under instrumentation")
  skip_on_cran()
  set.seed(9)
  series <- lapply(c(120, 90, 60), function(n) {
    simulate_series(n, duration_poisson(c(6, 3)), function(s) rnorm(length(s), c(0, 2)[s]))$y
  })
  series[[2]][10] <- NA
  set.seed(10)
  sequential <- hsmm_fit(series, 2, starts = 2)
  set.seed(10)
  expect_identical(hsmm_fit(series, 2, starts = 2), sequential)
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  set.seed(10)
  spread <- hsmm_fit(series, 2, starts = 2, cluster = cluster)
  spread$call <- sequential$call
  expect_identical(spread, sequential)
  # the workers kept nothing once the fit was done
  left <- parallel::clusterCall(cluster, function() ls(Quendal:::worker_store))
  expect_identical(left, list(character(0), character(0)))
})

test_that("a lost cluster worker gives an error that says so, and stops the cluster", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "no worker processes under instrumentation")
  skip_on_cran()
  series <- list(c(rnorm(40), rnorm(40, 3)), c(rnorm(30, 3), rnorm(30)))
  # dead before the fit
  cluster <- parallel::makeCluster(2)
  pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
  tools::pskill(pids[2])
  Sys.sleep(0.5)
  expect_error(hsmm_fit(series, 2, starts = 1, cluster = cluster),
               "a worker of `cluster` was lost .*makeCluster", class = "quendal_cluster_error")
  expect_error(parallel::clusterCall(cluster, function() 1))
  # lost during the fit: a worker quits after a few evaluations of the
  # emission densities
  cluster <- parallel::makeCluster(2)
  on.exit(try(parallel::stopCluster(cluster), silent = TRUE))
  normal <- hsmm_normal()
  master <- Sys.getpid()
  fragile <- hsmm_family("fragile", c("mean", "sd"), function(y, theta) {
    if (Sys.getpid() != master) {
      calls <- getOption("quendal.test.calls", 0) + 1
      options(quendal.test.calls = calls)
      if (calls > 40) quit(save = "no")
    }
    stats::dnorm(y, theta[["mean"]], theta[["sd"]])
  }, normal$cdf, normal$random, c("identity", "log"), normal$start)
  expect_error(hsmm_fit(series, 2, emission = fragile, starts = 1, cluster = cluster),
               "a worker of `cluster` was lost", class = "quendal_cluster_error")
})
