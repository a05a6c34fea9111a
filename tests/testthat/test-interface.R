# The user-facing R functions.

small_model <- function(n_times = 30, n_states = 3) {
  set.seed(42)
  init_dist <- runif(n_states)
  trans <- rand_matrix(n_states, n_states)
  list(init_dist = init_dist / sum(init_dist), trans = trans / rowSums(trans),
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
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, tab, m$emis, log = TRUE), log(as.vector(loop_scale)))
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

test_that("zeros, NaN and infinite means come back in the result", {
  m <- small_model(5, 2)
  m$emis[2, ] <- 0
  scale <- hsmm_scale(m$init_dist, m$trans, duration_poisson(c(NaN, Inf)), m$emis)
  expect_length(scale, 5)
  expect_true(is.nan(hsmm_loglik(c(NaN, 1), m$trans, duration_poisson(c(1, 2)), m$emis)))
  # NaN in emis is a value like any other, unlike NA (missing data)
  m <- small_model(5, 2)
  m$emis[3, 2] <- NaN
  tab <- duration_table(m$durations$pmf, m$durations$surv)
  expect_length(hsmm_scale(m$init_dist, m$trans, tab, m$emis), 5)
  expect_true(is.nan(hsmm_loglik(m$init_dist, m$trans, tab, list(m$emis[1:2, ], m$emis))))
})

test_that("factors out of double range come from the recursion in logarithms", {
  trans <- matrix(c(0, 1, 1, 0), 2)
  durations <- duration_poisson(c(3, 2))
  ordinary <- matrix(c(0.4, 0.3, 0.9, 0.1, 0.5, 0.2), 3)
  tiny <- rbind(ordinary, c(1e-320, 2e-320), ordinary)   # a factor near 1e320
  impossible <- rbind(ordinary, 0, ordinary)              # no state explains time 4
  subnormal <- rbind(ordinary, c(1e-310, 3e-310))         # a factor above 1 / double.xmin
  for (emis in list(tiny, subnormal)) {
    log_scale <- hsmm_scale(c(0.5, 0.5), trans, durations, emis, log = TRUE)
    expect_true(all(is.finite(log_scale)))
    expect_gt(log_scale[4], log(1 / .Machine$double.xmin))
    expect_identical(hsmm_scale(c(0.5, 0.5), trans, durations, emis), exp(log_scale))
    expect_identical(hsmm_loglik(c(0.5, 0.5), trans, durations, emis), -sum(log_scale))
  }
  log_scale <- hsmm_scale(c(0.5, 0.5), trans, durations, impossible, log = TRUE)
  expect_true(all(is.finite(log_scale[1:3])))
  expect_identical(log_scale[4:7], c(Inf, NaN, NaN, NaN))
  expect_identical(hsmm_scale(c(0.5, 0.5), trans, durations, impossible)[4:5], c(Inf, NaN))
  expect_identical(hsmm_loglik(c(0.5, 0.5), trans, durations, impossible), -Inf)
  expect_identical(hsmm_loglik(c(0.5, 0.5), trans, durations, list(ordinary, impossible)), -Inf)
})

test_that("the default table gives what survivor_table() gives", {
  m <- small_model()
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf), m$emis),
                 hsmm_scale(m$init_dist, m$trans,
                            duration_table(m$durations$pmf, survivor_table(m$durations$pmf)), m$emis))
})

test_that("survivor_table() sums each column from its tail, one row more than pmf", {
  pmf <- cbind(a = c(0.5, 0.25, 0.25), b = c(0.125, 0.125, 0.5))
  expect_identical(survivor_table(pmf),
                   cbind(a = c(1, 0.5, 0.25, 0), b = c(1, 0.875, 0.75, 0.25)))
  expect_identical(survivor_table(c(0.25, 0.75)), matrix(c(1, 0.75, 0), 3))
  expect_identical(survivor_table(1:0), matrix(c(1, 0, 0), 3))
  expect_identical(survivor_table(matrix(0, 0, 2)), matrix(1, 1, 2))
  # mass above 1 leaves nothing beyond the table, and no entry above 1
  expect_identical(survivor_table(c(0.6, 0.6)), matrix(c(1, 0.6, 0), 3))
  # NaN leaves the mass beyond the table unknown: the whole column
  expect_identical(survivor_table(cbind(c(0.5, NaN, 0.5), c(0.5, 0.25, 0.25))),
                   cbind(NaN, c(1, 0.5, 0.25, 0)))
})

test_that("survivor_table() is 1 in row 1, never increases and is never negative", {
  set.seed(3)
  rand_pmf <- function(n) {
    p <- runif(n)
    p / sum(p)
  }
  cases <- list(
    readme = cbind(dpois(0:79, 20), dpois(0:79, 15)),
    geometric = cbind(dgeom(0:49, 0.3), dgeom(0:49, 0.1)),
    poisson_tails = sapply(c(3, 20, 50, 100, 250), function(l) dpois(0:999, l)),
    normalised = sapply(c(5, 50, 5000), function(n) c(rand_pmf(n), numeric(5000 - n))),
    with_zeros = cbind(c(0, 0, 1, 0), c(0.5, 0, 0, 0.5)),
    one_length = matrix(1, 1, 1)
  )
  for (name in names(cases)) {
    pmf <- cases[[name]]
    surv <- survivor_table(pmf)
    expect_identical(dim(surv), dim(pmf) + 1:0, info = name)
    expect_true(all(surv[1, ] == 1), info = name)
    expect_true(all(surv >= 0), info = name)
    expect_true(all(surv <= 1), info = name)
    expect_true(all(diff(surv) <= 0), info = name)
  }
})

test_that("survivor_table() is accurate relative to its own size far in the tail", {
  # 1 + Poisson(lambda) lengths: P(length >= d + 1) = P(N >= d) = ppois(d - 1, upper)
  for (lambda in c(3, 20, 50, 100, 250)) {
    d <- 0:999
    surv <- survivor_table(dpois(d, lambda))
    expect_identical(surv[1001, 1], 0)
    expected <- ppois(d - 1, lambda, lower.tail = FALSE)
    # wherever the mass beyond the table (below rounding, so counted as zero)
    # is negligible next to the tail itself: all of it but the last rows for
    # lambda = 250, whose table leaves out 7.7e-279
    beyond <- ppois(999, lambda, lower.tail = FALSE)
    compared <- expected > 1e-290 & expected > 1e12 * beyond
    expect_gt(sum(compared), 200)
    expect_lt(max(abs(surv[d + 1, 1][compared] / expected[compared] - 1)), 1e-10)
  }
})

test_that("a table that stops early keeps the mass it leaves out", {
  surv <- survivor_table(cbind(dgeom(0:49, 0.3), dpois(0:49, 20)))
  # what is left out is 1 minus the column sum: right to about an epsilon
  expect_equal(surv[51, 1], 0.7^50, tolerance = 1e-6)
  expect_lt(max(abs(surv[, 1] - pgeom(-1:49, 0.3, lower.tail = FALSE))), 4 * .Machine$double.eps)
  expect_lt(max(abs(surv[, 2] - ppois(-1:49, 20, lower.tail = FALSE))), 4 * .Machine$double.eps)
  # rounding residue is not a mass left out
  expect_identical(survivor_table(dpois(0:79, 20))[81], 0)
})

test_that("duration_table() needs T - 1 rows of pmf for a series of T points", {
  m <- small_model(30, 3)
  pmf <- m$durations$pmf[1:29, ]
  expect_identical(dim(duration_table(pmf)$surv), c(30L, 3L))
  expect_bitwise(hsmm_scale(m$init_dist, m$trans, duration_table(pmf), m$emis),
                 as.vector(call_loop(m$init_dist, m$trans, pmf, survivor_table(pmf), m$emis)))
})

test_that("print() says what the durations are", {
  cases <- list(
    list(duration_poisson(c(20, 15)),
         "Poisson sojourn lengths: a sojourn lasts 1 + Poisson(mean) time points; 2 states, means 20, 15"),
    list(duration_poisson(matrix(1, 272, 2)),
         paste("Poisson sojourn lengths: a sojourn lasts 1 + Poisson(mean) time points; 2 states,",
               "means by start time for 272 start times")),
    list(duration_poisson(2.5),
         "Poisson sojourn lengths: a sojourn lasts 1 + Poisson(mean) time points; 1 state, mean 2.5"),
    list(duration_table(cbind(dgeom(0:49, 0.3), dgeom(0:49, 0.1))),
         "Tabulated sojourn lengths: 2 states, durations up to 50 time points")
  )
  for (case in cases) {
    output <- capture.output(shown <- withVisible(print(case[[1]])))
    expect_identical(output, case[[2]])
    expect_identical(shown, list(value = case[[1]], visible = FALSE))
  }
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

test_that("argument checks name what is wrong, in the call the user made", {
  m <- small_model(6, 3)
  tab <- duration_table(m$durations$pmf, m$durations$surv)
  emis_na <- m$emis
  emis_na[5, 2] <- NA
  emis_nas <- emis_na
  emis_nas[2, 3] <- NaN
  emis_nas[c(6, 18)] <- NA
  emis_int <- matrix(c(1:17, NA), 6)
  missing <- "quendal_missing_data"
  how <- "for a missing observation, set its whole row of `emis` to 1, so that it adds no information$"
  # the call, the message (a regular expression) and the classes of the condition
  cases <- list(
    list(quote(hsmm_scale("a", m$trans, tab, m$emis)), "`init_dist` must be a numeric vector"),
    list(quote(hsmm_scale(numeric(0), m$trans, tab, m$emis)), "`init_dist`.*length 0"),
    list(quote(hsmm_scale(m$init_dist, m$trans[, 1:2], tab, m$emis)),
         paste("^`trans` must be a 3 x 3 matrix, one row and column per state of `init_dist`",
               "\\(3 states\\), got 3 x 2$")),
    list(quote(hsmm_loglik(1, m$trans, tab, m$emis)),
         paste("^`init_dist` must have one entry per state, 3 as `trans` \\(3 x 3\\) implies,",
               "got a double vector of length 1$")),
    list(quote(hsmm_scale(m$init_dist, as.vector(m$trans), tab, m$emis)),
         "^`trans` must be a numeric 3 x 3 matrix, .* got a double vector of length 9$"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, m$emis[, 1:2])),
         "^`emis` must have one column per state of `init_dist` \\(3 states\\), got 2 columns$"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, as.data.frame(m$emis))), "`emis` .* data frame"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, list(m$emis))), "`emis` .* got a list of length 1"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, m$emis[0, ])), "`emis` must have at least one row"),
    list(quote(hsmm_scale(m$init_dist, m$trans, list(), m$emis)), "`durations` must describe"),
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, m$emis, log = NA)),
         "^`log` must be TRUE or FALSE, got NA$"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf[1:4, ]), m$emis)),
         "^`pmf` must be a numeric matrix with at least 5 rows .*T = 6 rows of `emis`.* got 4 x 3$"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_table(m$durations$pmf, m$durations$surv[1:5, ]),
                          m$emis)), "`surv` must be a numeric matrix with at least 6 rows"),
    list(quote(duration_table(m$durations$pmf, m$durations$surv[, 1:2])), "`surv` .* \\(3\\)"),
    list(quote(duration_table(letters)), "`pmf` must be a numeric matrix"),
    list(quote(duration_poisson(list(1, 2))), "`mean` must be a numeric vector"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_poisson(c(1, 2)), m$emis)),
         "`mean` must have one entry per state of `init_dist` \\(3\\)"),
    list(quote(hsmm_scale(m$init_dist, m$trans, duration_poisson(m$means[1:5, ]), m$emis)),
         "`mean` must be a numeric matrix with at least 6 rows"),
    # hsmm_loglik()'s own call, for one series and for a list
    list(quote(hsmm_loglik(m$init_dist, m$trans, tab, m$emis[, 1:2])), "`emis` must have one column"),
    list(quote(hsmm_loglik(m$init_dist, m$trans, tab, list(m$emis, m$emis[, 1:2]))),
         "^series 2 of `emis`: `emis` must have one column per state of `init_dist` \\(3 states\\), got 2 columns$"),
    list(quote(hsmm_loglik(m$init_dist, m$trans, list(tab, duration_poisson(c(1, 2))),
                           list(m$emis, m$emis))),
         "^series 2 of `emis`: `mean` must have one entry per state"),
    list(quote(hsmm_loglik(m$init_dist, m$trans, duration_table(m$durations$pmf[1:3, ]),
                           list(m$emis[1:2, ], m$emis[1:3, ], m$emis))),
         "^series 3 of `emis`: `pmf` must be a numeric matrix with at least 5 rows"),
    list(quote(hsmm_loglik(m$init_dist, m$trans, list(tab), list(m$emis, m$emis))),
         paste("^`durations` must describe sojourn lengths, or be a list with one description per",
               "series \\(2\\), got a list of length 1$")),
    list(quote(hsmm_loglik(m$init_dist, m$trans, 1:2, list(m$emis, m$emis))),
         "one description per series \\(2\\), got an integer vector of length 2$"),
    # NA is missing data, with its own class
    list(quote(hsmm_scale(m$init_dist, m$trans, tab, emis_na)),
         paste("^`emis` has NA in row 5 \\(state 2\\):", how), missing),
    list(quote(hsmm_loglik(m$init_dist, m$trans, tab, emis_int)),
         paste("^`emis` has NA in row 6 \\(state 3\\):", how), missing),
    list(quote(hsmm_loglik(m$init_dist, m$trans, tab, list(m$emis, emis_nas))),
         paste("^series 2 of `emis`: `emis` has NA in row 5 \\(state 2\\) and 2 other entries:", how),
         missing),
    list(quote(survivor_table("x")), "`pmf` must be a numeric matrix")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]], width.cutoff = 500L)
    expect_identical(class(err), c(if (length(case) > 2) case[[3]], "quendal_argument_error", "error",
                                   "condition"), label = label)
    expect_match(conditionMessage(err), case[[2]], info = label)
    expect_identical(conditionCall(err), case[[1]], label = label)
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

test_that("the faithful demo fits and compares four sojourn models", {
  demo_file <- system.file("demo", "faithful.R", package = "Quendal")
  skip_if(demo_file == "", "demo not installed")
  # the sanitizer run runs the demo on its own; under valgrind it takes minutes
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "too slow under valgrind")
  dir <- tempfile("demo")
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  env <- new.env()
  capture.output(sys.source(demo_file, envir = env))
  expect_setequal(names(env$fits), c("geometric", "poisson", "negbin", "poisson_waiting"))
  for (fit in env$fits) expect_true(fit$converged)
  expect_true(all(is.finite(env$summary_table$AIC)))
  expect_true(all(is.finite(env$summary_table$BIC)))
  expect_true(file.exists(file.path(dir, "faithful-fit.png")))
})
