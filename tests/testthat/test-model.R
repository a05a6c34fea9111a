# The model stage: hsmm_model() and hsmm_fit(fit = FALSE), what its print()
# says, and the same model for other series, nested models and the
# series of a worker.

# R code over native code that other files check.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

set.seed(61)
model_states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                              duration_poisson(c(6, 3)))
model_y <- rnorm(150, c(0, 3)[model_states])
model_x <- data.frame(x = rnorm(150), g = factor(sample(c("a", "b"), 150, TRUE)))

test_that("hsmm_model() is the model hsmm_fit() fits, and says what would be fitted", {
  cases <- list(
    list(args = list(model_y, 2, sojourn = "negbin"),
         says = c("2 states, normal emissions", "1 + negative binomial(size, mu)",
                  "the states alternate", "first state:  estimated",
                  "1 series of 150 time points, 150 observed", "parameters:   9")),
    list(args = list(list(model_y[1:80], model_y[81:150]), 3, sojourn_formula = ~ x,
                     data = list(model_x[1:80, ], model_x[81:150, ]),
                     transitions = rbind(c(0, 1, 1), c(1, 0, 0), c(1, 0, 0))),
         says = c("3 states", "log(mean) ~x", "4 of the 6 moves to another state",
                  "2 series of 70 to 80 time points")),
    list(args = list(model_y, 3, transition_formula = ~ x + g, data = model_x,
                     init_dist = c(1, 0, 0)),
         says = c("multinomial logit ~x + g", "fixed at 1, 0, 0")),
    list(args = list(model_y, 2, emission_formula = ~ x, data = model_x, sojourn = "geometric"),
         says = c("1 + geometric(stay)", "emission covariates: ~x", "mean[1]:(Intercept)")),
    list(args = list(model_y, 1), says = c("1 state, normal emissions", "parameters:   2")))
  for (case in cases) {
    model <- do.call(hsmm_model, case$args)
    info <- paste(case$says[1], collapse = " ")
    expect_s3_class(model, "hsmm_model")
    same <- do.call(hsmm_fit, c(case$args, fit = FALSE))
    expect_identical(unclass(same)[names(same) != "call"], unclass(model)[names(model) != "call"],
                     info = info)
    printed <- paste(capture.output(print(model)), collapse = "\n")
    for (words in case$says) expect_match(printed, words, fixed = TRUE, info = info)
    # each working parameter in one part, in order
    expect_identical(unlist(model$index, use.names = FALSE), seq_along(model$names), info = info)
  }
  fit <- hsmm_fit(model_y, 2, starts = 1)
  expect_identical(names(coef(fit)), hsmm_model(model_y, 2)$names)
  expect_s3_class(fit$model, "hsmm_model")
})

test_that("hsmm_model() checks its arguments as hsmm_fit() does", {
  cases <- list(
    list(quote(hsmm_model(model_y, 0)), "`n_states`"),
    list(quote(hsmm_model("a", 2)), "`y`"),
    list(quote(hsmm_model(model_y, 2, emission = "laplace")), "`emission`"),
    list(quote(hsmm_model(model_y, 2, sojourn = "geometric", sojourn_formula = ~ x,
                          data = model_x)), "`sojourn_formula`"),
    list(quote(hsmm_model(model_y, 2, transition_formula = ~ x, data = model_x)),
         "`transition_formula`"),
    list(quote(hsmm_model(model_y, 2, init_dist = c(0.5, 0.6))), "`init_dist`"),
    list(quote(hsmm_fit(model_y, 2, fit = NA)), "`fit`"))
  expect_argument_errors(cases)
})

test_that("a model for other series keeps its parameters, and takes their scales to refit", {
  model <- hsmm_model(model_y, 2, sojourn_formula = ~ x, data = model_x)
  par <- random_start(model, c(4, 3))
  # its own series and designs: the same likelihood
  again <- model_for_data(model, model$y, model$designs)
  expect_identical(likelihood_inputs(again, par), likelihood_inputs(model, par))
  # other series: the scales and floors of a model built from them, with refit
  other <- model_y[1:60] * 10
  built <- hsmm_model(other, 2, sojourn_formula = ~ x, data = model_x[1:60, , drop = FALSE])
  moved <- model_for_data(model, built$y, built$designs, refit = TRUE)
  expect_identical(moved$scale, built$scale)
  expect_identical(moved$spread_floor, built$spread_floor)
  expect_identical(likelihood_inputs(moved, par), likelihood_inputs(built, par))
  kept <- model_for_data(model, built$y, built$designs)
  expect_identical(kept$scale, model$scale)
})

test_that("nested models keep the series and the family, and the workers' share sums to all", {
  y <- list(model_y[1:70], model_y[71:150])
  model <- hsmm_model(y, 3, transitions = rbind(c(0, 1, 1), c(1, 0, 0), c(1, 0, 0)),
                      init_dist = c(0.2, 0.5, 0.3))
  fewer <- update_model(model, 2, geometric_sojourn())
  expect_s3_class(fewer$transitions, "fixed_moves")
  expect_identical(fewer$transitions$moves, default_moves(2))
  expect_s3_class(fewer$init, "estimated_init")
  expect_identical(fewer$emission_scale, model$emission_scale)
  same <- update_model(model, sojourn = geometric_sojourn())
  expect_identical(same$transitions, model$transitions)
  expect_identical(same$init, model$init)
  expect_identical(same$names[same$index$sojourn], sprintf("logit(dur_stay[%d])", 1:3))
  par <- random_start(model, c(4, 3, 5))
  whole <- series_values(par, model)
  expect_identical(c(series_values(par, model_subset(model, 1L)),
                     series_values(par, model_subset(model, 2L))), whole)
})

test_that("the stages of a fit, called one by one, make the fit hsmm_fit() makes", {
  y <- list(model_y[1:80], model_y[81:150])
  data <- list(model_x[1:80, ], model_x[81:150, ])
  set.seed(62)
  fit <- hsmm_fit(y, 2, sojourn_formula = ~ x, data = data, starts = 2)
  set.seed(62)
  model <- hsmm_model(y, 2, sojourn_formula = ~ x, data = data)
  control <- fit_control(starts = 2, model = model)
  expect_s3_class(control, "hsmm_control")
  expect_identical(control$starts, 2L)
  expect_false(control$thorough)
  objective <- model_objective(model, control)
  expect_s3_class(objective, "hsmm_objective")
  search <- search_optimum(model, objective, control)
  expect_s3_class(search, "hsmm_search")
  staged <- new_hsmm_fit(model, objective, search, control, fit$call)
  close(objective)
  expect_identical(unclass(staged)[names(staged) != "model"],
                   unclass(fit)[names(fit) != "model"])
  # the objective's value and gradient in one pass
  par <- search$best$par
  both <- objective$fn_gr(par)
  expect_equal(both$value, objective$fn(par), tolerance = 1e-12)
  expect_identical(both$gradient, objective$gr(par))
})

test_that("a bootstrap refit is the fit of the same model to the new series, from the estimate", {
  set.seed(63)
  fit <- hsmm_fit(model_y, 2, sojourn_formula = ~ x, emission_formula = ~ g, data = model_x,
                  starts = 1)
  y <- simulate(fit, seed = 4)[[1]]
  refit <- suppressWarnings(hsmm_fit(y, 2, sojourn_formula = ~ x, emission_formula = ~ g,
                                     data = model_x, start = fit))
  expect_identical(refit_natural(fit, list(y)), refit$natural_coef)
})
