# Answers that hold in any units of the data: the same fit, standard errors
# and intervals, scaled, whatever `y` is multiplied by; standard errors
# against their closed forms where the log-likelihood is curved on a far
# smaller scale than the parameters' own; data whose squares overflow.

quiet_fit <- function(...) suppressWarnings(hsmm_fit(...))

# The series of the report: two well separated normal states.
set.seed(4)
reported_y <- rnorm(200, rep(c(0, 3), each = 20, length.out = 200))

# A fit at scale `s` against one at scale 1: log-likelihoods less the
# Jacobian of the units, the estimates in units of the data divided by
# `s`, the others as they are, and standard errors (ratios) within 2%.
expect_same_in_units <- function(fit, unit_fit, s, in_units, label) {
  n <- sum(lengths(unit_fit$model$observed_at))
  expect_equal(fit$loglik + n * log(s), unit_fit$loglik, tolerance = 1e-8, label = label)
  expect_true(fit$converged, label = label)
  names <- names(unit_fit$natural_coef)
  divide <- ifelse(names %in% in_units, s, ifelse(grepl("^rate\\[", names), 1 / s, 1))
  expect_equal(fit$natural_coef / divide, unit_fit$natural_coef, tolerance = 1e-6,
               label = label)
  known <- !is.na(unit_fit$natural_se)
  expect_identical(is.na(fit$natural_se), !known, label = label)
  ratio <- (fit$natural_se / divide)[known] / unit_fit$natural_se[known]
  expect_true(all(abs(ratio - 1) < 0.02), label = paste(label, "standard errors"))
}

test_that("fits and standard errors are the same in any units, normal and gamma", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(5)
  path <- rep(rep(1:2, each = 20), length.out = 200)
  # the whole default search for the reported series, two starts for gamma
  series <- list(
    normal = list(y = reported_y, emission = "normal", starts = NULL,
                  in_units = c("mean[1]", "mean[2]", "sd[1]", "sd[2]")),
    gamma = list(y = rgamma(200, c(2, 8)[path], c(1, 2)[path]), emission = "gamma",
                 starts = 2, in_units = character(0)))
  for (family in names(series)) {
    cs <- series[[family]]
    set.seed(1)
    unit_fit <- quiet_fit(cs$y, 2, emission = cs$emission, starts = cs$starts)
    expect_false(anyNA(unit_fit$natural_se[1:4]), label = family)
    for (s in c(1e-6, 1e-4, 1e4, 1e11)) {
      set.seed(1)
      fit <- quiet_fit(cs$y * s, 2, emission = cs$emission, starts = cs$starts)
      expect_same_in_units(fit, unit_fit, s, cs$in_units, sprintf("%s, y * %g", family, s))
    }
  }
  # the Nile, whose means' intervals were NA at both ends
  nile <- as.vector(datasets::Nile)
  unit_fit <- quiet_fit(nile, 2, starts = 2)
  for (s in c(1e-6, 1e11)) {
    fit <- quiet_fit(nile * s, 2, starts = 2)
    expect_same_in_units(fit, unit_fit, s, c("mean[1]", "mean[2]", "sd[1]", "sd[2]"),
                         sprintf("Nile * %g", s))
    # the Nile's first state lasts one sojourn cut by the end of the series:
    # its sojourn mean has no Wald interval, and the warning says so
    bounds <- suppressWarnings(confint(fit), classes = "quendal_undetermined_warning")
    expect_false(anyNA(bounds[1:4, ]), label = sprintf("Nile * %g", s))
  }
})

test_that("standard errors at scale 1e-5 are those at scale 1, over simulated series", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  ratios <- NULL
  for (seed in 1:3) {
    set.seed(seed)
    states <- hsmm_simulate(250, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                            duration_poisson(c(8, 4)))
    y <- rnorm(250, c(10, 13)[states], c(1, 0.6)[states])
    unit_fit <- quiet_fit(y, 2, starts = 2)
    fit <- quiet_fit(y * 1e-5, 2, starts = 2)
    divide <- c(rep(1e-5, 4), rep(1, length(fit$natural_se) - 4))
    ratios <- rbind(ratios, (fit$natural_se / divide / unit_fit$natural_se)[1:6])
  }
  expect_false(anyNA(ratios))
  expect_lt(max(abs(ratios - 1)), 0.02)
})

test_that("standard errors meet their closed forms where the curvature is sharp", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  # one state: the mean's standard error is sd / sqrt(n), the sd's
  # sd / sqrt(2 n), a Poisson rate's sqrt(rate / n), in any units
  set.seed(6)
  z <- rnorm(20000)
  for (s in c(1e-6, 1, 1e11)) {
    fit <- hsmm_fit(z * s + 3 * s, 1)
    sd_ml <- sqrt(mean((z * s - mean(z * s))^2))
    expect_equal(unname(fit$natural_se), sd_ml / sqrt(c(20000, 40000)), tolerance = 1e-4,
                 label = sprintf("normal, scale %g", s))
  }
  for (rate in c(1, 1e4, 1e9)) {
    counts <- rpois(150, rate)
    fit <- hsmm_fit(counts, 1, emission = "poisson")
    expect_equal(fit$natural_se[["lambda[1]"]], sqrt(mean(counts) / 150), tolerance = 1e-4,
                 label = sprintf("Poisson, rate %g", rate))
  }
  # two states of counts near 1, 1e4 and 1e9: the large-sample standard
  # error of each rate, from the observations each state explains
  for (magnitude in c(1, 1e4, 1e9)) {
    set.seed(7)
    states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                            duration_poisson(c(20, 20)))
    counts <- rpois(300, c(1, 12)[states] * magnitude)
    fit <- quiet_fit(counts, 2, emission = "poisson", starts = 2)
    rates <- fit$natural_coef[c("lambda[1]", "lambda[2]")]
    explained <- colSums(hsmm_posterior(fit))
    expect_equal(unname(fit$natural_se[c("lambda[1]", "lambda[2]")]),
                 unname(sqrt(rates / explained)), tolerance = 0.03,
                 label = sprintf("Poisson, magnitude %g", magnitude))
  }
  # the report's counts near 1e9 and 2e9: lambda[2] about 3650, not NA
  set.seed(8)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(c(30, 30)))
  fit <- quiet_fit(rpois(300, c(1e9, 2e9)[states]), 2, emission = "poisson", starts = 2)
  high <- which.max(fit$natural_coef[c("lambda[1]", "lambda[2]")])
  se <- fit$natural_se[[sprintf("lambda[%d]", high)]]
  expect_equal(se, sqrt(2e9 / sum(states == 2)), tolerance = 0.05)
})

test_that("tiny and huge units give the fit of unit scale, never one below its own starts", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(1)
  unit_fit <- quiet_fit(reported_y, 2, starts = 3)
  in_units <- c("mean[1]", "mean[2]", "sd[1]", "sd[2]")
  for (s in c(1e-40, 1e-30, 1e-200, 1e153, 1e200)) {
    set.seed(1)
    fit <- quiet_fit(reported_y * s, 2, starts = 3)
    label <- sprintf("y * %g", s)
    expect_true(is.finite(fit$loglik), label = label)
    expect_gte(fit$loglik, max(fit$starts$loglik) - 1e-6)
    expect_same_in_units(fit, unit_fit, s, in_units, label)
  }
})

test_that("values whose squares overflow give a fit, or a classed error that says why", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  # one observation of 1e300: its own brief state
  fit <- quiet_fit(replace(reported_y, 100, 1e300), 2, starts = 2)
  expect_s3_class(fit, "hsmm_fit")
  expect_true(is.finite(fit$loglik))
  expect_identical(hsmm_viterbi(fit)[100] != hsmm_viterbi(fit)[99], TRUE)
  expect_gte(fit$loglik, max(fit$starts$loglik) - 1e-6)
  # a range beyond the largest double
  err <- tryCatch(hsmm_fit(c(reported_y, 1.7e308, -1.7e308), 2), error = identity)
  expect_s3_class(err, "quendal_argument_error")
  expect_match(conditionMessage(err), "`y` ranges from .* beyond the largest double")
  # a family whose own gradient leaves the doubles at 1e200: said, not a
  # fit stuck at its start
  plain <- hsmm_family("plain normal", c("mean", "sd"),
    density = function(y, theta) dnorm(y, theta[["mean"]], theta[["sd"]]),
    cdf = function(y, theta) pnorm(y, theta[["mean"]], theta[["sd"]]),
    random = function(n, theta) rnorm(n, theta[["mean"]], theta[["sd"]]),
    link = c("identity", "log"), start = hsmm_normal()$start,
    gradient = function(y, theta) {
      z <- (y - theta[["mean"]]) / theta[["sd"]]
      f <- dnorm(y, theta[["mean"]], theta[["sd"]])
      cbind(mean = f * z / theta[["sd"]], sd = f * (z^2 - 1) / theta[["sd"]])
    })
  for (s in c(1e200, 1e-200)) {
    err <- tryCatch(hsmm_fit(reported_y * s, 2, emission = plain, starts = 1), error = identity)
    expect_s3_class(err, "quendal_argument_error")
    expect_match(conditionMessage(err), "`y` has a spread of about .*divide `y` by a power of ten")
  }
  both <- cbind(a = reported_y, b = reported_y * 1e-200)
  err <- tryCatch(hsmm_fit(both, 2, starts = 1), error = identity)
  expect_match(conditionMessage(err), "`y` \\(column b\\) has a spread of about 2.3e-200")
  # the same family at ordinary scales fits, as the built-in one does
  expect_equal(quiet_fit(reported_y * 1e-6, 2, emission = plain, starts = 1)$loglik,
               quiet_fit(reported_y * 1e-6, 2, starts = 1)$loglik, tolerance = 1e-8)
})

test_that("an optimum below the best start, or not finite, is a classed error", {
  found <- list(best = list(collapsed = integer(0)),
                starts = data.frame(start = c("data", "segments 2"), loglik = c(-10, -12),
                                    collapsed = FALSE))
  expect_null(check_optimum(-10, found, 50))
  expect_null(check_optimum(-10 - 1e-9, found, 50))
  err <- tryCatch(check_optimum(-11, found, 50), error = identity)
  expect_s3_class(err, "quendal_fit_error")
  expect_match(conditionMessage(err), "below -10, that of the best of its starts \\(\"data\"\\)")
  expect_s3_class(tryCatch(check_optimum(-Inf, found, 50), error = identity), "quendal_fit_error")
  # an optimum where no state collapsed need not reach a collapsed start
  found$starts$collapsed[1] <- TRUE
  expect_null(check_optimum(-12, found, 50))
})

test_that("profile intervals are the same in any units", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(2)
  parm <- c("mean[1]", "sd[2]", "dur_mean[1]")
  unit_ci <- confint(quiet_fit(reported_y, 2, starts = 1), parm, method = "profile")
  set.seed(2)
  ci <- confint(quiet_fit(reported_y * 1e-6, 2, starts = 1), parm, method = "profile")
  expect_equal(ci / c(1e-6, 1e-6, 1), unit_ci, tolerance = 1e-4)
})

test_that("coefficients of covariates are measured in the units of the data and of the covariate", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(9)
  states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(c(8, 5)))
  x <- runif(200)
  y <- rnorm(200, ifelse(states == 1, 2 * x, 3 - x), 0.3)
  counts <- rpois(200, exp(ifelse(states == 1, 0.5 + x, 2 - x)))
  unit_normal <- quiet_fit(y, 2, emission_formula = ~ x, data = data.frame(x = x), starts = 1)
  normal <- quiet_fit(y * 1e-6, 2, emission_formula = ~ x, data = data.frame(x = x * 1e3),
                      starts = 1)
  # intercepts and sds in units of y, slopes in units of y per x: 1e-6 / 1e3
  names <- names(unit_normal$natural_coef)
  divide <- ifelse(grepl(":x$", names), 1e-9, ifelse(grepl("^(mean|sd)\\[", names), 1e-6, 1))
  expect_equal(normal$loglik + 200 * log(1e-6), unit_normal$loglik, tolerance = 1e-8)
  expect_equal(normal$natural_coef / divide, unit_normal$natural_coef, tolerance = 1e-5)
  expect_equal(normal$natural_se / divide, unit_normal$natural_se, tolerance = 0.02)
  unit_poisson <- quiet_fit(counts, 2, emission = "poisson", emission_formula = ~ x,
                            data = data.frame(x = x), starts = 1)
  poisson <- quiet_fit(counts, 2, emission = "poisson", emission_formula = ~ x,
                       data = data.frame(x = x * 1e3), starts = 1)
  divide <- ifelse(grepl(":x$", names(unit_poisson$natural_coef)), 1e-3, 1)
  expect_equal(poisson$loglik, unit_poisson$loglik, tolerance = 1e-8)
  expect_equal(poisson$natural_coef / divide, unit_poisson$natural_coef, tolerance = 1e-5)
  expect_equal(poisson$natural_se / divide, unit_poisson$natural_se, tolerance = 0.02)
})

test_that("each family says the scale of its working parameters", {
  y <- c(1.5, 2.25, 3, 10, 12.5, 4)
  spread <- data_spread(y)
  expect_equal(spread, unname(diff(quantile(y, c(0.25, 0.75)))) / 1.349)
  expect_identical(family_scale(hsmm_normal(), y), c(mean = spread, sd = 1))
  expect_identical(family_scale(hsmm_gamma(), y), c(shape = 1, rate = 1))
  expect_identical(family_scale(hsmm_poisson(), c(3, 4, 9)), c(lambda = 1))
  # half the values equal: the mean distance from the median; at least the
  # recorded precision
  most_equal <- c(rep(5, 31), 6:14)
  expect_equal(data_spread(most_equal), mean(abs(most_equal - 5)))
  expect_equal(data_spread(c(rep(5, 31), 5.001)), 0.001)
  # equal, not identical: valgrind's long doubles round 10^-42 otherwise
  expect_equal(data_spread(rep(3.25e-40, 4)), 1e-42, tolerance = 1e-12)
  # a family of the user's: the spread for the identity link, 1 for others
  own <- hsmm_family("own", c("location", "prob"), density = function(y, theta) dnorm(y),
                     cdf = pnorm, random = function(n, theta) rnorm(n),
                     link = c("identity", "logit"), start = function(y, K) cbind(0, 0.5))
  expect_identical(family_scale(own, y), c(location = spread, prob = 1))
  own$scale <- function(y) c(2, 3)
  expect_identical(family_scale(own, y), c(location = 2, prob = 3))
  own$scale <- function(y) c(2, -1)
  expect_error(family_scale(own, y), "must return 2 positive numbers")
  # several variables: each column its own; the multivariate normal's
  # Cholesky factor row by row
  both <- cbind(u = y, v = 100 * y)
  joint <- emission_family(list(u = "normal", v = "poisson"), c("u", "v"), NULL)
  expect_equal(unname(family_scale(joint, both)), c(spread, 1, 1))
  mv <- hsmm_mvnormal(c("u", "v"))
  expect_equal(unname(family_scale(mv, both)), c(spread, 100 * spread, 1, 100 * spread, 1))
  # the objective's parameters: the emission scale for every state
  model <- hsmm_model(y, 2)
  expect_identical(model$scale, c(spread, spread, 1, 1, 1, 1, 1))
  # families whose location is not in the data's units: log units, angles,
  # log ratios of probabilities; a point mass's positive part on the
  # positive values
  expect_equal(family_scale(hsmm_lognormal(), y), c(meanlog = data_spread(log(y)), sdlog = 1))
  expect_identical(family_scale(hsmm_vonmises(), c(-3, 0.5, 2)), c(mean = 1, concentration = 1))
  expect_identical(family_scale(hsmm_wrpcauchy(), c(-3, 0.5, 2)), c(mean = 1, rho = 1))
  expect_identical(unname(family_scale(hsmm_categorical(c("a", "b", "c")), c(1, 2, 3, 3))),
                   c(1, 1))
  expect_equal(family_scale(hsmm_lognormal(zero_mass = TRUE), c(0, 0, y)),
               c(meanlog = data_spread(log(y)), sdlog = 1, zero = 1))
  expect_identical(family_scale(hsmm_student(), y)[["location"]], spread)
})

test_that("the positive and location families fit alike in any units", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(12)
  y <- rlnorm(150, rep(c(0, 1.5), each = 25, length.out = 150), 0.4)
  for (family in list(hsmm_lognormal(), hsmm_weibull(), hsmm_student(),
                      hsmm_gamma(zero_mass = TRUE))) {
    values <- if (isTRUE(family$zero_mass)) replace(y, c(3, 70, 71), 0) else y
    unit_fit <- quiet_fit(values, 1, emission = family)
    for (s in c(1e-6, 1e6)) {
      fit <- quiet_fit(values * s, 1, emission = family)
      label <- sprintf("%s, y * %g", family$name, s)
      observed <- sum(values > 0)
      expect_equal(fit$loglik, unit_fit$loglik - observed * log(s), tolerance = 1e-8,
                   label = label)
      # working standard errors in units of each parameter's scale: log
      # parameters shift with the units, locations scale with them
      in_units <- function(f) unname(sqrt(diag(vcov(f))) / f$model$scale)
      expect_equal(in_units(fit), in_units(unit_fit), tolerance = 0.02,
                   label = paste(label, "standard errors"))
    }
  }
})

test_that("segmentation and starts do not overflow, and cut where they cut before", {
  set.seed(3)
  values <- c(rnorm(30), rnorm(20, 4), rnorm(30, 1))
  cuts <- binary_segments(values, 6)
  for (power in c(-1000, -500, 500, 1000)) {
    expect_identical(binary_segments(values * 2^power, 6), cuts, label = power)
    expect_identical(group_levels(values * 2^power, rep(1, 80), 3),
                     group_levels(values, rep(1, 80), 3), label = power)
  }
  # one value of 1e300 is cut out first, the others still cut by level
  outlier <- replace(values, 40, 1e300)
  cut_out <- binary_segments(outlier, 6)
  expect_true(all(c(39L, 40L) %in% c(cut_out, cut_out - 1L, cut_out + 1L)))
  expect_length(cut_out, 5L)
  expect_identical(group_levels(c(1, 2, 1e300, 3), c(1, 1, 1, 1), 2), c(1L, 1L, 2L, 1L))
  # the families' starts in units whose squares overflow
  big <- abs(values) * 1e200 + 1e199
  expect_equal(builtin_normal$start(values * 1e200, 2) / c(1e200, 1e200, 1e200, 1e200),
               builtin_normal$start(values, 2), tolerance = 1e-12)
  gamma_start <- builtin_gamma$start(big, 2)
  expect_equal(gamma_start[, "shape"], builtin_gamma$start(big / 1e200, 2)[, "shape"],
               tolerance = 1e-12)
  expect_equal(gamma_start[, "rate"] * 1e200, builtin_gamma$start(big / 1e200, 2)[, "rate"],
               tolerance = 1e-12)
  expect_identical(scaled_sd(c(1, 2, 4)), sd(c(1, 2, 4)))
  expect_equal(scaled_sd(c(1, 2, 4) * 1e300), sd(c(1, 2, 4)) * 1e300)
  # one recorded value: the unit of its last significant digit
  expect_equal(recorded_precision(3.2e-40), 1e-41)
  expect_equal(recorded_precision(3.2e11), 1e10)
})
