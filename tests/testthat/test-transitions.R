# The structure of the transitions and a fixed first state.

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

cycle3 <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)  # 1 -> 2 -> 3 -> 1

test_that("restricted transitions and a fixed first state have exact gradients", {
  set.seed(51)
  y <- list(c(rnorm(10), rnorm(8, 3), rnorm(12, 6), rnorm(9)), c(rnorm(15, 3), rnorm(10, 6)))
  four <- matrix(c(0, 1, 1, 0,
                   1, 0, 0, 1,
                   0, 1, 0, 1,
                   1, 1, 1, 0), 4, byrow = TRUE)
  cases <- list(
    list(K = 3, moves = cycle3, init = NULL),
    list(K = 4, moves = four, init = NULL),
    list(K = 3, moves = NULL, init = c(0.2, 0.5, 0.3)),
    list(K = 4, moves = four, init = c(1, 0, 0, 0)))
  for (cs in cases) {
    model <- hsmm_model(y, cs$K, transitions = cs$moves, init_dist = cs$init)
    objective <- model_objective(model)
    par <- random_start(model, runif(cs$K, 3, 6))
    expect_gradient(objective, par, info = paste(cs$K, "states"))
    at <- unpack(par, model)
    allowed <- if (is.null(cs$moves)) 1 - diag(cs$K) else cs$moves
    expect_identical(at$trans[allowed == 0], numeric(sum(allowed == 0)))
    expect_equal(rowSums(at$trans), rep(1, cs$K))
    if (!is.null(cs$init)) expect_identical(at$init_dist, cs$init)
  }
})

test_that("a cyclic model keeps its zeros, and a fixed first state is not estimated", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(52)
  states <- hsmm_simulate(400, c(1, 0, 0), cycle3, duration_poisson(c(6, 4, 8)))
  y <- rnorm(400, c(0, 3, 6)[states])
  fit <- hsmm_fit(y, 3, transitions = cycle3, init_dist = c(1, 0, 0), starts = 1)
  expect_identical(unname(fit$natural$trans), cycle3)
  expect_identical(unname(fit$natural$init_dist), c(1, 0, 0))
  # emissions and sojourns only: 3 means, 3 sds, 3 sojourn means
  expect_identical(fit$df, 9L)
  expect_false(any(grepl("trans|init", names(coef(fit)))))
  expect_gt(mean(hsmm_viterbi(fit) == states), 0.95)
  expect_identical(fit$transitions, cycle3)
  expect_true(fit$converged)
  # the structure carries over to refits
  boot <- confint(fit, parm = "dur_mean[1]", method = "bootstrap", nsim = 2)
  expect_identical(dim(boot), c(1L, 2L))

  errors <- list(
    list(args = list(transitions = diag(3)), error = "diagonal"),
    list(args = list(transitions = matrix(c(0, 0, 0, 1, 0, 1, 1, 1, 0), 3, byrow = TRUE)),
         error = "at least one move from each state, got none from state 1"),
    list(args = list(transitions = matrix(0.5, 3, 3)), error = "0s and 1s"),
    list(args = list(transitions = cycle3[1:2, ]), error = "3 x 3"),
    list(args = list(init_dist = c(0.5, 0.5)), error = "3 probabilities"),
    list(args = list(init_dist = c(0.5, 0.6, -0.1)), error = "sum to 1"))
  for (e in errors) {
    expect_error(do.call(hsmm_fit, c(list(y, 3), e$args)), e$error,
                 class = "quendal_argument_error", info = e$error)
  }
  expect_error(hsmm_fit(y, 1, init_dist = 1), "at least 2 states", class = "quendal_argument_error")
})

test_that("each transition model and first state answers the fit's questions itself", {
  set.seed(53)
  y <- list(c(rnorm(20), rnorm(15, 3), rnorm(20, 6)), c(rnorm(12, 3), rnorm(18)))
  frames <- list(data.frame(x = rnorm(55)), data.frame(x = rnorm(30)))
  four <- matrix(c(0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0), 4, byrow = TRUE)
  cases <- list(
    list(info = "two states", args = list(2), class = "fixed_moves", n = 0),
    list(info = "a cycle", args = list(3, transitions = cycle3), class = "fixed_moves", n = 0),
    list(info = "every move", args = list(3), class = "free_moves", n = 3),
    list(info = "some moves", args = list(4, transitions = four), class = "free_moves", n = 3),
    list(info = "covariates", args = list(3, transition_formula = ~ x, data = frames),
         class = "covariate_moves", n = 6))
  for (case in cases) {
    model <- do.call(hsmm_model, c(list(y), case$args))
    transitions <- model$transitions
    info <- case$info
    expect_s3_class(transitions, case$class)
    expect_identical(length(model$index$trans), as.integer(case$n), info = info)
    w <- rnorm(case$n)
    at <- transitions$unpack(w, model)
    expect_equal(rowSums(at$trans), rep(1, model$n_states), info = info)
    expect_identical(at$trans[transitions$matrix == 0], numeric(sum(transitions$matrix == 0)),
                     info = info)
    # working parameters from a matrix: the same matrix, or with covariates
    # the intercepts that give it at the centre, with slopes 0
    again <- transitions$working(at$trans, model)
    if (case$n > 0) {
      expect_equal(transitions$unpack(again, model)$trans, at$trans, info = info)
    } else {
      expect_length(again, 0)
    }
    natural <- transitions$natural(at, w, model)
    map <- transitions$natural_map(model)
    expect_identical(length(map$working), length(natural), info = info)
    expect_length(transitions$boundary(at, model), case$n)
    groups <- transitions$groups(at, model)
    expect_true(all(unlist(lapply(groups, `[[`, "index")) %in% c(NA, seq_len(case$n))),
                info = info)
    # the series' own matrices: one, or one per time point with covariates
    trans_1 <- transitions$series(at, model, 1L)
    expect_identical(if (transitions$by_time) dim(trans_1)[3L] else NULL,
                     if (transitions$by_time) 55L, info = info)
    expect_identical(has_covariates(transitions), case$class == "covariate_moves", info = info)
  }
  # the coefficient tables of a fit give its coefficients back
  model <- hsmm_model(y, 3, transition_formula = ~ x, data = frames)
  w <- rnorm(6)
  at <- model$transitions$unpack(w, model)
  tables <- model$transitions$table(at, model)
  expect_identical(model$transitions$from_natural(tables, model), w)
  expect_null(model$transitions$from_natural(tables[1], model))
  expect_s3_class(without_covariates(model$transitions), "free_moves")

  # the first state: estimated, a corner with a single series; or fixed
  model <- hsmm_model(y[[1]], 3)
  expect_true(model$init$at_corner(model))
  corners <- lapply(model$init$corners(model), model$init$unpack, model = model)
  expect_equal(t(vapply(corners, identity, numeric(3))), diag(3), tolerance = 1e-7)
  expect_true(all(model$init$boundary(c(0.2, 0.3, 0.5), model)))
  several <- hsmm_model(y, 3)
  expect_false(several$init$at_corner(several))
  expect_length(several$init$groups(c(0.2, 0.3, 0.5), several), 1L)
  fixed <- hsmm_model(y, 3, init_dist = c(0.2, 0.3, 0.5))
  expect_s3_class(fixed$init, "fixed_init")
  expect_identical(fixed$init$unpack(numeric(0), fixed), c(0.2, 0.3, 0.5))
  expect_length(fixed$index$init, 0L)
  expect_length(fixed$init$corners(fixed), 0L)
})
