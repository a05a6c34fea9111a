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
