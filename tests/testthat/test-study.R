# hsmm_study(): series simulated from a fit and refitted, with the bias,
# spread and coverage of the refits.

test_that("a study refits simulated series, counts coverage, and is reproducible under its seed", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(3)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(8, 4)))
  fit <- hsmm_fit(rnorm(300, c(0, 3)[states]), 2, starts = 1, verbose = FALSE)
  set.seed(10)
  before <- .Random.seed
  study <- hsmm_study(fit, nsim = 8, seed = 1)
  # `seed` leaves the caller's random state as it was, as simulate() does
  expect_identical(.Random.seed, before)
  expect_s3_class(study, "hsmm_study")
  expect_identical(hsmm_study(fit, nsim = 8, seed = 1)$estimates, study$estimates)
  expect_identical(dim(study$estimates), c(8L, length(fit$natural_coef)))
  expect_identical(colnames(study$estimates), names(fit$natural_coef))
  # coverage is the share of intervals around the truth
  means <- c("mean[1]", "mean[2]")
  expect_equal(study$coverage[means], colMeans(study$covered[, means]))
  expect_true(all(study$coverage[means] >= 0 & study$coverage[means] <= 1))
  # the refits scatter around the truth, by about their standard errors
  table <- summary(study)$table
  expect_true(all(abs(table[means, "bias"]) < 3 * table[means, "mean_se"]))
  expect_true(all(table[means, "sd"] < 3 * table[means, "mean_se"]))
  expect_output(print(study), "Simulation study of a fit: 8 data sets, refitted from the truth")
  expect_output(print(summary(study)), "coverage")
  expect_error(hsmm_study(1:3), class = "quendal_argument_error")
  expect_error(hsmm_study(fit, nsim = 0), class = "quendal_argument_error")
  expect_error(hsmm_study(fit, level = 2), class = "quendal_argument_error")
})

test_that("a study of a truth given as numbers recovers it within standard errors", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  # two placeholder series: only their lengths and missing points count
  placeholder <- list(numeric(250), c(numeric(99), NA, numeric(100)))
  model <- hsmm_model(placeholder, 2, sojourn = "negbin")
  truth <- list(emission = cbind(mean = c(0, 3), sd = c(1, 0.5)),
                sojourn = cbind(size = c(3, 5), mu = c(7, 3)), init_dist = c(0.3, 0.7))
  study <- hsmm_study(model, nsim = 30, truth = truth, seed = 2)
  expect_s3_class(study, "hsmm_study")
  expect_equal(study$truth, c(`mean[1]` = 0, `mean[2]` = 3, `sd[1]` = 1, `sd[2]` = 0.5,
                              `dur_size[1]` = 3, `dur_size[2]` = 5, `dur_mu[1]` = 7,
                              `dur_mu[2]` = 3, `init[1]` = 0.3, `init[2]` = 0.7))
  expect_identical(hsmm_study(model, nsim = 30, truth = truth, seed = 2)$estimates,
                   study$estimates)
  # the coverage is the share of the converged refits' intervals around the truth
  kept <- study$converged
  expect_gt(sum(kept), 25)
  around <- study$lower <= rep(study$truth, each = 30) & rep(study$truth, each = 30) <= study$upper
  expect_identical(study$covered, around)
  expect_equal(study$coverage, colMeans(around[kept, ], na.rm = TRUE))
  expect_true(all(study$lower <= study$estimates & study$estimates <= study$upper, na.rm = TRUE))
  # the mean estimate is within a few standard errors of its own of the
  # truth, and the standard errors match the spread of the estimates
  table <- summary(study)$table
  emission <- c("mean[1]", "mean[2]", "sd[1]", "sd[2]")
  expect_true(all(abs(table[emission, "bias"]) < 4 * table[emission, "sd"] / sqrt(sum(kept))))
  expect_true(abs(table["dur_mu[1]", "bias"]) < 4 * table["dur_mu[1]", "sd"] / sqrt(sum(kept)))
  ratio <- table[emission, "sd"] / table[emission, "mean_se"]
  expect_true(all(ratio > 0.5 & ratio < 2))
  expect_true(all(table[emission, "coverage"] >= 0.7))
  expect_identical(table$refits[1:4], rep(sum(kept), 4L))
  expect_output(print(study), "Simulation study of a model: 30 data sets")
  expect_output(print(summary(study)), "dur_size\\[2\\]")
  # the simulated series keep the placeholders' lengths and missing points
  first <- hsmm_study(model, nsim = 1, truth = truth, seed = 2)
  expect_identical(dim(first$estimates), c(1L, 10L))

  # a fit with `truth`: its own model at other parameters
  set.seed(3)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(8, 4)))
  fit <- hsmm_fit(rnorm(300, c(0, 3)[states]), 2, starts = 1, verbose = FALSE)
  other <- hsmm_study(fit, nsim = 3, truth = list(emission = cbind(mean = c(1, 2), sd = 1),
                                                  sojourn = cbind(mean = c(5, 5))), seed = 1)
  expect_equal(other$truth[c("mean[1]", "mean[2]", "dur_mean[1]")],
               c(`mean[1]` = 1, `mean[2]` = 2, `dur_mean[1]` = 5))
})

test_that("a study's arguments are checked, the messages naming the argument", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  model <- hsmm_model(numeric(100), 2)
  good <- list(emission = cbind(mean = c(0, 3), sd = 1), sojourn = cbind(mean = c(7, 3)))
  cases <- list(
    list(quote(hsmm_study(1:3, truth = good)), "`fit_or_truth` must be a fit"),
    list(quote(hsmm_study(model, 5)), "`truth` must give the parameters"),
    list(quote(hsmm_study(model, 5, truth = good[1])), "`truth` must be a list .* `sojourn`"),
    list(quote(hsmm_study(model, 5, truth = c(1, 2))), "`truth` must be a list"),
    list(quote(hsmm_study(model, 5, truth = list(emission = cbind(mean = 1:2),
                                                 sojourn = good$sojourn))),
         "`truth\\$emission` must be a 2 x 2 matrix"),
    list(quote(hsmm_study(model, 5, truth = list(emission = cbind(mean = 1:2, sd = -1),
                                                 sojourn = good$sojourn))),
         "`truth` has parameters outside their range: log\\(sd\\[1\\]\\)"),
    list(quote(hsmm_study(model, 5, truth = c(good, list(trans = diag(2))))),
         "`truth\\$trans` must be a 2 x 2 matrix"),
    list(quote(hsmm_study(model, 0, truth = good)), "`nsim`"),
    list(quote(hsmm_study(model, 5, truth = good, level = 1)), "`level`"),
    list(quote(hsmm_study(model, 5, truth = good, search = NA)), "`search`"))
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], class = "quendal_argument_error",
                 info = deparse1(case[[1L]]))
  }
  expect_no_warning(try(hsmm_study(model, 5, truth = list(emission = cbind(mean = 1:2, sd = -1),
                                                          sojourn = good$sojourn)), silent = TRUE))
})

test_that("a truth with covariates on the transitions gives its coefficients", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(5)
  frame <- data.frame(x = rnorm(300))
  model <- hsmm_model(rnorm(300), 3, transition_formula = ~ x, data = frame,
                      transitions = rbind(c(0, 1, 1), c(1, 0, 0), c(1, 0, 0)))
  regression <- list(`state 1` = matrix(c(0.3, 1.2), 2,
                                        dimnames = list(c("(Intercept)", "x"), "state 3")))
  truth <- list(emission = cbind(mean = c(0, 2.5, 5), sd = 1), sojourn = cbind(mean = c(3, 2, 4)),
                trans_regression = regression)
  study <- hsmm_study(model, nsim = 2, truth = truth, seed = 1)
  expect_equal(study$truth[c("trans[1,3]:(Intercept)", "trans[1,3]:x")],
               c(`trans[1,3]:(Intercept)` = 0.3, `trans[1,3]:x` = 1.2))
  # the start of hsmm_fit() reads them alike: `trans_regression` is not taken for `trans`
  started <- Quendal:::user_start(truth, model, NULL)
  expect_equal(started[c("trans[1,3]:(Intercept)", "trans[1,3]:x")],
               c(`trans[1,3]:(Intercept)` = 0.3, `trans[1,3]:x` = 1.2))
})
