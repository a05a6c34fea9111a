# Work on the user's future plan: a fit's starts, the profile's parameters
# and the bootstrap's refits give the same bits under every plan and with
# `cluster =`, and report their progress through progressr.  The plans
# start worker processes.

skip_without_workers <- function() {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "no worker processes under instrumentation")
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
}

parallel_series <- function() {
  set.seed(3)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(8, 4)))
  rnorm(300, c(0, 3)[states])
}

# A fit, a bootstrap and a profile as a user would run them one after the
# other, and the random state they leave.
fit_and_intervals <- function(y, cluster = NULL) {
  set.seed(1)
  fit <- hsmm_fit(y, 2, starts = 4, verbose = FALSE, cluster = cluster)
  list(coef = coef(fit), loglik = logLik(fit), starts = fit$starts, vcov = vcov(fit),
       bootstrap = confint(fit, method = "bootstrap", nsim = 4, cluster = cluster),
       profile = confint(fit, "dur_mean[1]", method = "profile", cluster = cluster),
       # two series, their sums on the workers (the plan's or the cluster's)
       two = local({
         old <- options(quendal.sum_size = 0)
         on.exit(options(old))
         # each evaluation a round of futures: a short search
         both <- suppressWarnings(hsmm_fit(list(y[1:150], y[151:300]), 2, sojourn = "geometric", starts = 1,
                          control = list(maxit = 5), verbose = FALSE, cluster = cluster))
         list(coef(both), logLik(both), both$starts, vcov(both))
       }),
       study = hsmm_study(fit, nsim = 2, search = TRUE, cluster = cluster)[c("estimates",
                                                                             "std_errors",
                                                                             "covered")],
       seed = .Random.seed)
}

test_that("fits, bootstraps, profiles and studies are identical under every plan and with `cluster =`", {
  skip_without_workers()
  # every search goes to the workers, however small
  saved <- options(quendal.spread_size = 0, quendal.spread_seconds = 0)
  on.exit(options(saved), add = TRUE)
  y <- parallel_series()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  reference <- fit_and_intervals(y)

  future::plan(future::multisession, workers = 2)
  expect_identical(fit_and_intervals(y), reference)

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  expect_identical(fit_and_intervals(y), reference)

  future::plan(future::sequential)
  expect_identical(fit_and_intervals(y, cluster = cl), reference)
})

test_that("progress is signalled from a fit and a bootstrap under multisession, and nothing is printed unasked", {
  skip_without_workers()
  skip_if_not_installed("progressr")
  saved <- options(quendal.spread_size = 0, quendal.spread_seconds = 0)
  on.exit(options(saved), add = TRUE)
  y <- parallel_series()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  # without handlers, in a script: silent
  expect_silent(fit <- hsmm_fit(y, 2, starts = 3, verbose = FALSE))
  enabled <- options(progressr.enable = TRUE)
  on.exit(options(enabled), add = TRUE)
  said <- character()
  keep <- function(p) said <<- c(said, conditionMessage(p))
  set.seed(1)
  withCallingHandlers(hsmm_fit(y, 2, starts = 3, verbose = FALSE), progression = keep)
  expect_true(any(grepl("^start 3 of [0-9]+, best log-likelihood -[0-9.]+$", said)))
  said <- character()
  withCallingHandlers(confint(fit, method = "bootstrap", nsim = 4), progression = keep)
  expect_equal(sum(said == "bootstrap refit"), 4)
})

test_that("a search's runs go to workers only where a value of its objective outweighs a future", {
  skip_without_workers()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  saved <- options(quendal.spread_size = 0)
  on.exit(options(saved), add = TRUE)
  model <- hsmm_fit(parallel_series(), 2, fit = FALSE)
  spreads <- function(key, seconds) {
    objective <- list(key = key, model = model)
    if (!is.null(seconds)) Quendal:::note_value_seconds(objective, seconds)
    Quendal:::spreads_runs(model, objective)
  }
  # a hidden Markov model's value (0.1 ms) stays here, a costly one goes;
  # unmeasured, the size alone decides
  expect_false(spreads("cheap", 1e-4))
  expect_true(spreads("costly", 0.01))
  expect_true(spreads("unmeasured", NULL))
  expect_false(Quendal:::spreads_runs(model, list(key = "spread", model = model, spread = TRUE)))
})

test_that("items go to workers by the objective's key, and again with its model where a worker does not hold it", {
  skip_without_workers()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  model <- hsmm_fit(parallel_series(), 2, fit = FALSE)
  objective <- Quendal:::model_objective(model)
  start <- Quendal:::data_start(model)
  points <- lapply(c(0, 0.01, -0.02, 0.03), function(d) start + d)
  here <- vapply(points, objective$fn, numeric(1))
  portable <- Quendal:::portable_objective(objective)
  values <- function(chunk = 1L) {
    unlist(Quendal:::work_map(points, "value_at", objective = portable, chunk = chunk))
  }
  # taken for held (a worker restarted, or the models were lost): the
  # workers say so, and are sent it; one future per start, or one per
  # worker and a share here
  Quendal:::held_by_workers(objective$key)
  expect_null(Quendal:::lighter_objectives(list(objective = portable))$more$objective$model)
  expect_identical(values(), here)
  expect_identical(values("worker"), here)
  Quendal:::held_by_workers(c(objective$key, "another"))
  expect_identical(values("worker"), here)
  # workers that keep nothing between futures: the model goes with every item
  Quendal:::note_misses(objective$key, 100)
  expect_false(is.null(Quendal:::lighter_objectives(list(objective = portable))$more$objective$model))
  expect_identical(values(), here)
})
