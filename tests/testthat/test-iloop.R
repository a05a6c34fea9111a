# The forward recursion with Poisson durations by start time.

rand_means <- function(rows, cols, special = FALSE) {
  x <- matrix(runif(rows * cols, 0, 8), rows, cols)
  if (special) {
    kind <- sample(c("plain", "zero", "tiny", "large", "nan", "negative", "inf"), rows * cols,
                   replace = TRUE, prob = c(0.55, 0.1, 0.05, 0.1, 0.07, 0.07, 0.06))
    x[kind == "zero"] <- 0
    x[kind == "tiny"] <- 1e-300
    x[kind == "large"] <- 1e6
    x[kind == "nan"] <- NaN
    x[kind == "negative"] <- -1.5
    x[kind == "inf"] <- Inf
  }
  x
}

test_that("all means zero: the ordinary hidden Markov forward pass, exactly", {
  scale <- call_iloop(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), matrix(0, 2, 2),
                      matrix(c(0.5, 0.25, 0.25, 0.5), 2))
  expect_bitwise(scale, matrix(c(2.6666666666666665, 2.4000000000000004), 1))
  expect_bitwise(scale[2], nextafter_up(12 / 5))
})

test_that("results equal the plain-R reference bit for bit on random inputs", {
  set.seed(99)
  for_each_random_shape(c(1, 2, 4, 9, 23, 40), 0:5, function(n_times, n_states, special,
                                                          extra_r, extra_c, info) {
    means <- rand_means(n_times + extra_r, n_states + extra_c, special)
    # runs of equal means share their values inside the kernel
    if (n_times > 3) means[2:4, ] <- means[rep(2, 3), ]
    args <- list(init_dist = rand_entries(n_states, special),
                 trans = rand_matrix(n_states + extra_r, n_states + extra_c, special),
                 dur_mean = means,
                 emis = rand_matrix(n_times, n_states + extra_c, special))
    expect_bitwise(do.call(call_iloop, args), do.call(ref_iloop, args), info)
  })
})

test_that("constant and few distinct means give the reference result", {
  set.seed(5)
  n_times <- 120
  emis <- rand_matrix(n_times, 3)
  trans <- rand_matrix(3, 3)
  means <- list(constant = matrix(c(2.5, 0, 40), n_times, 3, byrow = TRUE),
                few = matrix(sample(c(1, 3.25, 7), 3 * n_times, replace = TRUE), n_times, 3),
                shared = matrix(4, n_times, 3))
  for (name in names(means)) {
    expect_bitwise(call_iloop(c(0.2, 0.3, 0.5), trans, means[[name]], emis),
                   ref_iloop(c(0.2, 0.3, 0.5), trans, means[[name]], emis), name)
  }
})

test_that("the product of 1/scale is the likelihood over all segmentations", {
  set.seed(11)
  for (n_times in 1:6) for (n_states in 1:3) {
    init <- runif(n_states)
    trans <- rand_matrix(n_states, n_states)
    means <- rand_means(n_times, n_states)
    emis <- rand_matrix(n_times, n_states)
    scale <- call_iloop(init, trans, means, emis)
    lik <- brute_force_lik(init, trans, emis,
                           closed = function(len, start, m) dpois(len - 1, means[start, m]),
                           open = function(len, start, m) ppois(len - 2, means[start, m],
                                                               lower.tail = FALSE))
    expect_equal(prod(1 / scale), lik, tolerance = 1e-12)
  }
})

test_that("R's Poisson values stay exactly zero past the first duration where both are", {
  # The kernel stops calling R there for finite non-negative means.
  means <- c(0, 1e-300, 1e-12, 0.3, 1, 2.5, 7, 10, 33.3, 100, 250.5, 1000, 4321)
  for (mu in means) {
    d <- 0:20000
    both_zero <- dpois(d, mu) == 0 & ppois(d, mu, lower.tail = FALSE) == 0
    first <- match(TRUE, both_zero)
    expect_false(is.na(first), info = paste("mean", mu))
    expect_true(all(both_zero[first:length(d)]), info = paste("mean", mu))
  }
})

test_that("sizes fail with Armadillo's conditions, in order of precedence", {
  ok <- list(init_dist = c(0.5, 0.5), trans = matrix(0.5, 2, 2), dur_mean = matrix(1, 4, 2),
             emis = matrix(0.5, 4, 2))
  with_args <- function(...) modifyList(ok, list(...))
  index <- "Mat::operator(): index out of bounds"
  mat_size <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  cube_size <- "Cube::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  cases <- list(
    list(with_args(emis = matrix(0.5, 65536, 0), init_dist = numeric(65536),
                   dur_mean = matrix(0, 0, 0)), mat_size),
    list(with_args(emis = matrix(0.5, 3000, 0), init_dist = numeric(500),
                   dur_mean = matrix(0, 0, 0)), cube_size),
    # too few means fail before anything else that is too small
    list(with_args(dur_mean = matrix(1, 3, 2), emis = matrix(0.5, 4, 1)), index),
    list(with_args(dur_mean = matrix(1, 4, 1)), index),
    list(with_args(emis = matrix(0, 0, 2), dur_mean = matrix(0, 0, 0)),
         "Mat::row(): index out of bounds"),
    list(with_args(emis = matrix(0.5, 4, 1)), index),
    list(with_args(trans = matrix(0.5, 2, 1)), index),
    list(with_args(trans = matrix(0.5, 1, 2)), index)
  )
  for (case in cases) {
    err <- tryCatch(do.call(call_iloop, case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expected_class <- if (grepl("init", case[[2]])) "std::logic_error" else "std::out_of_range"
    expect_identical(class(err), c(expected_class, "C++Error", "error", "condition"))
  }
})

test_that("edge shapes: no states, one time point, exactly T rows of means", {
  expect_bitwise(call_iloop(numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 3, 0)),
                 matrix(Inf, 1, 3))
  mu <- c(0.7, 3)
  scale <- call_iloop(c(0.4, 0.6), matrix(0, 0, 0), matrix(mu, 1), matrix(c(0.5, 0.2), 1))
  surv0 <- ppois(0, mu, lower.tail = FALSE) + dpois(0, mu)
  expect_bitwise(scale, matrix(1 / ((0.4 * surv0[1]) * 0.5 + (0.6 * surv0[2]) * 0.2), 1))
  emis <- rand_matrix(5, 2)
  means <- rand_means(5, 2)
  expect_bitwise(call_iloop(c(0.5, 0.5), matrix(0.5, 2, 2), means, emis),
                 ref_iloop(c(0.5, 0.5), matrix(0.5, 2, 2), means, emis))
})

test_that("an integer matrix of means gives the result of its double coercion", {
  means <- matrix(c(0L, 3L, 1L, 5L, 2L, 2L), 3)
  emis <- rand_matrix(3, 2)
  expect_bitwise(call_iloop(c(0.5, 0.5), matrix(0.5, 2, 2), means, emis),
                 call_iloop(c(0.5, 0.5), matrix(0.5, 2, 2), `storage.mode<-`(means, "double"), emis))
})
