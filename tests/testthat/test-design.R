# The designs of the three formulas, built by one module: the model
# matrices and offsets by series, new data with the fit's terms, levels and
# centre, and the offset of a sojourn formula.

# R code over native code that other files check.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

test_that("each formula's design holds its matrix and offset by series, and its centre", {
  set.seed(71)
  frames <- list(data.frame(x = rnorm(12), g = factor(sample(c("a", "b", "c"), 12, TRUE)),
                            e = runif(12, 1, 2)),
                 data.frame(x = rnorm(8), g = factor(sample(c("a", "b", "c"), 8, TRUE)),
                            e = runif(8, 1, 2)))
  whole <- do.call(rbind, frames)
  for (name in c("sojourn_formula", "transition_formula", "emission_formula")) {
    design <- model_design(~ x + g + offset(log(e)), frames, c(12L, 8L), name, NULL)
    expected <- model.matrix(~ x + g, whole)
    expect_s3_class(design, "hsmm_design")
    expect_identical(design$columns, colnames(expected), info = name)
    expect_equal(rbind(design_rows(design, 1)$x, design_rows(design, 2)$x), expected,
                 ignore_attr = TRUE, info = name)
    expect_equal(design_rows(design, 2)$offset, log(frames[[2]]$e), info = name)
    expect_equal(design$centre$x[1, ], colMeans(expected), info = name)
    expect_equal(design$centre$offset, mean(log(whole$e)), info = name)
    # new data: the fit's levels, and its centre
    again <- design_for(design, frames[[2]][c(3, 1, 5), ], 3L, NULL)
    expect_equal(again$x[[1]], design_rows(design, 2)$x[c(3, 1, 5), ], ignore_attr = TRUE,
                 info = name)
    expect_identical(again$centre, design$centre, info = name)
    one <- design_subset(design, 2L)
    expect_identical(design_rows(one, 1), design_rows(design, 2), info = name)
    expect_match(paste(capture.output(print(design)), collapse = ""),
                 sprintf("`%s` ~x + g + offset(log(e)): 4 columns", name), fixed = TRUE)
  }
  # several variables: the rows of each formula side by side, an offset a column
  y <- list(cbind(a = rnorm(12), b = rpois(12, 3)), cbind(a = rnorm(8), b = rpois(8, 3)))
  model <- hsmm_model(y, 2, list(a = "normal", b = "poisson"),
                      emission_formula = list(a = ~ x, b = ~ g + offset(log(e))),
                      data = frames)
  set <- model$designs$emission
  expect_s3_class(set, "hsmm_design_set")
  expect_identical(set$columns, c("(Intercept)", "x", "(Intercept)", "gb", "gc", "(offset)"))
  expect_equal(unname(design_x(set, 2)[, 6]), log(frames[[2]]$e))
  again <- design_for(set, frames[[1]][1:4, ], 4L, NULL, "newdata")
  expect_identical(unname(again$x[[1]]), unname(design_x(set, 1)[1:4, ]))
})

test_that("new data name their argument when they are missing or do not fit", {
  frame <- data.frame(x = c(1, 3, 2, 5), g = factor(c("u", "v", "u", "v")))
  design <- model_design(~ x + g, frame, 4L, "sojourn_formula", NULL)
  cases <- list(
    list(quote(design_for(design, NULL, 2L, quote(f()), "newdata", "the forecast")),
         "`newdata` must give the covariates of the sojourn formula ~x + g for the forecast"),
    list(quote(design_for(design, frame[1:3, ], 2L, quote(f()), "newdata")),
         "`newdata` must have one row per time point of each series: it has 3 rows"),
    list(quote(design_for(design, data.frame(z = 1:2), 2L, quote(f()))),
         "`sojourn_formula` cannot be evaluated in `data`"),
    list(quote(design_for(design, data.frame(x = c(NA, 1), g = "u"), 2L, quote(f()))),
         "the covariates of `sojourn_formula` are missing in `data` at time 1"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "quendal_argument_error")
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE), info = case[[2]])
  }
})

test_that("an offset of the sojourn formula adds to the log means of every state", {
  set.seed(72)
  y <- rnorm(60, rep(c(0, 3), each = 30))
  covariates <- data.frame(x = rnorm(60), e = runif(60, 0.5, 2))
  with_offset <- hsmm_model(y, 2, sojourn_formula = ~ x + offset(log(e)), data = covariates)
  par <- random_start(with_offset, c(4, 6))
  beta <- matrix(par[with_offset$index$sojourn], 2)
  means <- likelihood_inputs(with_offset, par)$durations[[1]]$mean
  expect_equal(unname(means), exp(cbind(1, covariates$x) %*% beta + log(covariates$e)))
  # a formula of an offset alone is a regression on the intercept
  only <- hsmm_model(y, 2, sojourn_formula = ~ offset(log(e)), data = covariates)
  expect_identical(only$names[only$index$sojourn],
                   c("log(dur_mean[1]):(Intercept)", "log(dur_mean[2]):(Intercept)"))
  # the start's lengths are those asked for, the offset left out
  start <- only$sojourn$start(c(5, 9), only)
  expect_equal(mean(log(exp(start[1] + log(covariates$e)))), log(4))
  expect_gradient(model_objective(with_offset), par)
})
