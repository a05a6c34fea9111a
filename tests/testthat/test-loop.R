# The forward recursion with tabulated durations.

test_that("the worked two-state example gives its exact scaling factors", {
  scale <- call_loop(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), matrix(c(0.5, 0.25), 1),
                     matrix(c(1, 0.5, 1, 0.75), 2), matrix(c(0.5, 0.25, 0.25, 0.5), 2))
  expect_bitwise(scale, matrix(c(2.6666666666666665, 2.5263157894736845), 1))
  expect_bitwise(scale[2], nextafter_up(48 / 19))
})

test_that("results equal the plain-R reference bit for bit on random inputs", {
  set.seed(20261213)
  # extra rows and columns are allowed everywhere and must be ignored
  for_each_random_shape(c(1, 2, 3, 5, 17, 60), 0:6, function(n_times, n_states, special,
                                                            extra_r, extra_c, info) {
    args <- list(init_dist = rand_entries(n_states, special),
                 trans = rand_matrix(n_states + extra_r, n_states + extra_c, special),
                 dur_pmf = rand_matrix(n_times + extra_r, n_states + extra_c, special),
                 dur_surv = rand_matrix(n_times + extra_r, n_states + extra_c, special),
                 emis = rand_matrix(n_times, n_states + extra_c, special))
    expect_bitwise(do.call(call_loop, args), do.call(ref_loop, args), info)
    if (special) return()
    # the tables need only T - 1 and T rows
    args$dur_pmf <- args$dur_pmf[seq_len(max(n_times - 1, 0)), , drop = FALSE]
    args$dur_surv <- args$dur_surv[seq_len(n_times), , drop = FALSE]
    expect_bitwise(do.call(call_loop, args), do.call(ref_loop, args), info)
  })
})

test_that("every vector path gives the reference result: 1 to 4, 5 to 8 and 9 to 17 states", {
  # Up to four states, a vector of eight lanes holds both sums; beyond four,
  # states sit eight (or four) to a vector in groups of up to four vectors.
  set.seed(31)
  for (n_states in c(1:6, 8, 9, 16, 17)) {
    n_times <- 40
    d <- rand_durations(n_times, n_states)
    args <- list(init_dist = runif(n_states), trans = rand_matrix(n_states, n_states),
                 dur_pmf = d$pmf, dur_surv = d$surv,
                 emis = matrix(runif(n_times * n_states, 0.2, 1), n_times, n_states))
    expect_bitwise(do.call(call_loop, args), do.call(ref_loop, args), sprintf("K = %d", n_states))
  }
  if (!has_avx512()) {
    skip("no AVX-512 on this processor: the four-lane paths ran, the eight-lane ones did not")
  }
})

test_that("the product of 1/scale is the likelihood over all segmentations", {
  set.seed(7)
  for (n_times in 1:6) for (n_states in 1:3) {
    dur <- rand_durations(n_times, n_states)
    init <- runif(n_states)
    trans <- rand_matrix(n_states, n_states)
    emis <- rand_matrix(n_times, n_states)
    scale <- call_loop(init, trans, dur$pmf, dur$surv, emis)
    lik <- brute_force_lik(init, trans, emis,
                           closed = function(len, start, m) dur$pmf[len, m],
                           open = function(len, start, m) dur$surv[len, m])
    expect_equal(prod(1 / scale), lik, tolerance = 1e-12)
  }
})

test_that("one state with proper durations reproduces 1/emis", {
  set.seed(3)
  dur <- rand_durations(40, 1)
  emis <- rand_matrix(40, 1)
  scale <- call_loop(1, matrix(1), dur$pmf, dur$surv, emis)
  expect_equal(as.vector(scale), 1 / emis[, 1], tolerance = 1e-13)
})

test_that("zero normalisers give infinite and then NaN factors without error", {
  dur <- rand_durations(4, 2)
  emis <- rand_matrix(4, 2)
  emis[2, ] <- 0
  scale <- call_loop(c(0.5, 0.5), matrix(0.5, 2, 2), dur$pmf, dur$surv, emis)
  expect_identical(scale[2], Inf)
  expect_true(all(is.nan(scale[3:4])))
  scale <- call_loop(c(0, 0), matrix(0.5, 2, 2), dur$pmf, dur$surv, rand_matrix(3, 2))
  expect_identical(scale[1], Inf)
  expect_true(all(is.nan(scale[2:3])))
})

test_that("no states gives +Inf at every time and reads nothing else", {
  expect_bitwise(call_loop(numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0),
                           matrix(0, 3, 0)), matrix(Inf, 1, 3))
})

test_that("a single time point reads neither trans nor dur_pmf", {
  scale <- call_loop(c(0.2, 0.8), matrix(0, 0, 0), matrix(0, 0, 0), matrix(c(1, 0.5), 1),
                     matrix(c(0.3, 0.6), 1))
  expect_bitwise(scale, matrix(1 / ((0.2 * 1) * 0.3 + (0.8 * 0.5) * 0.6), 1))
})

test_that("sizes fail with Armadillo's conditions, in order of precedence", {
  ok <- list(init_dist = c(0.5, 0.5), trans = matrix(0.5, 2, 2), dur_pmf = matrix(0.5, 3, 2),
             dur_surv = matrix(0.5, 4, 2), emis = matrix(0.5, 4, 2))
  with_args <- function(...) modifyList(ok, list(...))
  index <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(with_args(emis = matrix(0, 0, 2)), "Mat::row(): index out of bounds"),
    list(with_args(emis = matrix(0, 0, 2), trans = matrix(0, 0, 0)), "Mat::row(): index out of bounds"),
    list(with_args(emis = matrix(0.5, 4, 1)), index),
    list(with_args(dur_surv = matrix(0.5, 4, 1)), index),
    list(with_args(dur_surv = matrix(0.5, 3, 2)), index),
    list(with_args(dur_pmf = matrix(0.5, 3, 1)), index),
    list(with_args(dur_pmf = matrix(0.5, 2, 2)), index),
    list(with_args(trans = matrix(0.5, 1, 2)), index),
    list(with_args(trans = matrix(0.5, 2, 1)), index),
    list(with_args(emis = matrix(0.5, 65536, 0), init_dist = numeric(65536)),
         "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  )
  for (case in cases) {
    err <- tryCatch(do.call(call_loop, case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expected_class <- if (grepl("init", case[[2]])) "std::logic_error" else "std::out_of_range"
    expect_identical(class(err), c(expected_class, "C++Error", "error", "condition"))
  }
})
