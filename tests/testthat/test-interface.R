# The user-facing R functions.

small_model <- function(n_times = 30, n_states = 3) {
  set.seed(42)
  list(init_dist = runif(n_states), trans = rand_matrix(n_states, n_states),
       durations = rand_durations(n_times, n_states), means = rand_means_plain(n_times, n_states),
       emis = rand_matrix(n_times, n_states))
}
rand_means_plain <- function(rows, cols) matrix(runif(rows * cols, 0, 6), rows, cols)

test_that("each function gives exactly the routine's result", {
  m <- small_model()
  tab <- duration_table(m$durations$pmf, m$durations$surv)
  pois <- duration_poisson(m$means)
  loop_scale <- call_loop(m$init_dist, m$trans, m$durations$pmf, m$durations$surv, m$emis)
  iloop_scale <- call_iloop(m$init_dist, m$trans, m$means, m$emis)
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, tab, m$emis), as.vector(loop_scale))
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, pois, m$emis), as.vector(iloop_scale))
  expect_identical(hsmm_loglik(m$init_dist, m$trans, tab, m$emis), -sum(log(loop_scale)))
  expect_identical(hsmm_loglik(m$init_dist, m$trans, pois, m$emis), -sum(log(iloop_scale)))
  # one mean per state stands for the same mean at every start time
  const <- matrix(c(1.5, 0, 4), 30, 3, byrow = TRUE)
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, duration_poisson(c(1.5, 0, 4)), m$emis),
                 as.vector(call_iloop(m$init_dist, m$trans, const, m$emis)))
  # integers are numbers too
  expect_bitwise(hsmm_scale(c(1L, 0L), matrix(c(0L, 1L, 1L, 0L), 2), duration_poisson(c(2L, 3L)),
                            matrix(1:6, 3)),
                 as.vector(call_iloop(c(1, 0), matrix(c(0, 1, 1, 0), 2), matrix(c(2, 3), 3, 2, byrow = TRUE),
                                      matrix(as.double(1:6), 3))))
})

test_that("values are not judged: zeros, NaN and Inf come back in the result", {
  m <- small_model(5, 2)
  m$emis[2, ] <- 0
  scale <- hsmm_scale(m$init_dist, m$trans, duration_poisson(c(NaN, Inf)), m$emis)
  expect_length(scale, 5)
  expect_true(is.nan(hsmm_loglik(c(NaN, 1), m$trans, duration_poisson(c(1, 2)), m$emis)))
})

test_that("the default table gives what survivor_table() gives", {
  m <- small_model()
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf), m$emis),
                 hsmm_scale(m$init_dist, m$trans,
                            duration_table(m$durations$pmf, survivor_table(m$durations$pmf)), m$emis))
})

test_that("survivor_table() subtracts one row at a time", {
  pmf <- cbind(c(0.5, 0.3, 0.2), c(0.1, 0.1, 0.8))
  expect_identical(survivor_table(pmf),
                   cbind(c(1, 1 - 0.5, (1 - 0.5) - 0.3), c(1, 1 - 0.1, (1 - 0.1) - 0.1)))
  expect_identical(survivor_table(c(0.25, 0.75)), matrix(c(1, 0.75), 2))
  expect_identical(dim(survivor_table(matrix(0, 0, 2))), c(0L, 2L))
})

test_that("the list form sums the log-likelihoods of the series", {
  m <- small_model()
  series <- list(m$emis, m$emis[1:7, ], m$emis[20:30, ])
  tab <- duration_table(m$durations$pmf, m$durations$surv)
  each <- vapply(series, function(e) hsmm_loglik(m$init_dist, m$trans, tab, e), numeric(1))
  expect_equal(hsmm_loglik(m$init_dist, m$trans, tab, series), sum(each))
  durs <- list(duration_poisson(c(1, 2, 3)), duration_poisson(m$means), tab)
  each <- mapply(function(d, e) hsmm_loglik(m$init_dist, m$trans, d, e), durs, series)
  expect_equal(hsmm_loglik(m$init_dist, m$trans, durs, series), sum(each))
})

test_that("argument checks name the argument and raise a classed condition", {
  m <- small_model(6, 3)
  tab <- duration_table(m$durations$pmf, m$durations$surv)
  cases <- list(
    list(quote(hsmm_scale("a", m$trans, tab, m$emis)), "`init_dist` must be a numeric vector"),
    list(quote(hsmm_scale(numeric(0), m$trans, tab, m$emis)), "`init_dist`.*length 0"),
    list(quote(hsmm_scale(m$init_dist, m$trans[, 1:2], tab, m$emis)),
         "`trans` must be a numeric matrix with 3 rows .* got 3 x 2"),
    list(quote(hsmm_scale(m$init_dist, as.vector(m$trans), tab, m$emis)), "`trans` .* got a double vector"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, m$emis[, 1:2])),
         "`emis` must be a numeric matrix with one column per state \\(3\\), got 2 columns"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, as.data.frame(m$emis))), "`emis` .* data frame"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, m$emis[0, ])), "`emis` must have at least one row"),
    list(quote(hsmm_scale(m$init_dist, m$trans, list(), m$emis)), "`durations` must describe"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf[1:4, ]), m$emis)),
         "`pmf` must be a numeric matrix with at least 5 rows"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf, m$durations$surv[1:5, ]),
                          m$emis)), "`surv` must be a numeric matrix with at least 6 rows"),
    list(quote(duration_table(m$durations$pmf, m$durations$surv[, 1:2])), "`surv` .* \\(3\\)"),
    list(quote(duration_table(letters)), "`pmf` must be a numeric matrix"),
    list(quote(duration_poisson(list(1, 2))), "`mean` must be a numeric vector"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_poisson(c(1, 2)), m$emis)),
         "`mean` must have one entry per state \\(3\\)"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_poisson(m$means[1:5, ]), m$emis)),
         "`mean` must be a numeric matrix with at least 6 rows"),
    list(quote(hsmm_loglik(m$init_dist, m$trans, list(tab), list(m$emis, m$emis))),
         "one description per series \\(2\\)"),
    list(quote(survivor_table("x")), "`pmf` must be a numeric matrix")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "quendal_argument_error")
    expect_match(conditionMessage(err), case[[2]])
  }
})

test_that("a small fit with optim() converges to a higher likelihood", {
  set.seed(1)
  states <- rep(rep(1:2, 6), times = rpois(12, c(6, 3)) + 1)
  y <- rnorm(length(states), c(0, 3)[states])
  negloglik <- function(p) {
    emis <- cbind(dnorm(y, p[1]), dnorm(y, p[2]))
    -hsmm_loglik(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(exp(p[3:4])), emis)
  }
  start <- c(0.5, 2, 0, 0)
  fit <- optim(start, negloglik, method = "BFGS")
  expect_identical(fit$convergence, 0L)
  expect_lt(fit$value, negloglik(start))
  expect_equal(fit$par[1:2], c(0, 3), tolerance = 0.3)
})

test_that("the faithful demo fits all three models", {
  demo_file <- system.file("demo", "faithful.R", package = "Quendal")
  skip_if(demo_file == "", "demo not installed")
  dir <- tempfile("demo")
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  env <- new.env()
  capture.output(sys.source(demo_file, envir = env))
  expect_setequal(names(env$fits), c("geometric", "poisson", "poisson_waiting"))
  for (fit in env$fits) expect_identical(fit$convergence, 0L)
  expect_true(all(is.finite(env$summary_table$AIC)))
  expect_true(file.exists(file.path(dir, "faithful-fit.png")))
})
