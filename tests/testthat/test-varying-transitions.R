# Transition matrices that change with time: a K x K x T array, slice t for
# a sojourn that ends at t.  The references are the plain-R log-space
# recursions and, on a handful of points, every labelled segmentation.

# A transition matrix per time point, rows drawn afresh (zero diagonal when
# asked, with a row that moves surely at some times).
random_trans_array <- function(n_times, n_states, zero_diagonal = TRUE) {
  out <- array(runif(n_states^2 * n_times, 0.05, 1), c(n_states, n_states, n_times))
  for (t in seq_len(n_times)) {
    if (zero_diagonal) diag(out[, , t]) <- 0
    if (n_states > 2 && t %% 3 == 0) out[1, -c(1, 2), t] <- 0
    out[, , t] <- out[, , t] / rowSums(out[, , t])
  }
  out
}

varying_model <- function(n_times, n_states, kind, zero_diagonal = TRUE) {
  if (kind == "geometric") {
    model <- decoding_model(n_times, n_states, "table")
    model$p_stay <- runif(n_states, 0.2, 0.9)
    model$durations <- duration_geometric(model$p_stay)
  } else {
    model <- decoding_model(n_times, n_states, kind)
  }
  model$trans <- random_trans_array(n_times, n_states, zero_diagonal)
  model
}

# Geometric sojourns as the table that is the same model.
as_table_model <- function(model) {
  if (is.null(model$p_stay)) return(model)
  model$durations <- geometric_model(model$p_stay, diag(length(model$p_stay)),
                                     nrow(model$emis))$durations
  model
}

test_that("every function agrees with enumeration of the segmentations on a short series", {
  set.seed(301)
  for (kind in c("table", "poisson", "poisson_by_start", "geometric")) {
    for (zero_diagonal in c(TRUE, FALSE)) {
      model <- varying_model(5, 3, kind, zero_diagonal)
      info <- sprintf("%s, zero diagonal %s", kind, zero_diagonal)
      brute <- apply_model(brute_force_hsmm_decode, as_table_model(model))
      expect_equal(apply_model(hsmm_loglik, model), brute$loglik, tolerance = 1e-12, info = info)
      expect_equal(sum(apply_model(function(...) hsmm_scale(..., log = TRUE), model)),
                   -brute$loglik, tolerance = 1e-12, info = info)
      expect_equal(unname(apply_model(hsmm_posterior, model)), brute$posterior, tolerance = 1e-12,
                   info = info)
      path <- apply_model(hsmm_viterbi, model)
      expect_identical(as.vector(path), as.integer(brute$path), info = info)
      expect_equal(attr(path, "log_prob"), brute$log_prob, tolerance = 1e-12, info = info)
    }
  }
})

test_that("the gradient with respect to each time's matrix is the expected use of each move", {
  set.seed(302)
  for (kind in c("table", "poisson", "poisson_by_start", "geometric")) {
    model <- varying_model(9, 3, kind)
    ref <- apply_model(ref_gradient_log, as_table_model(model))
    g <- apply_model(hsmm_gradient, model)
    expect_equal(dim(g$trans), dim(model$trans), info = kind)
    expect_equal(g$loglik, ref$loglik, tolerance = 1e-12, info = kind)
    expect_equal(g$trans, ref$trans, tolerance = 1e-10, info = kind)
    expect_equal(g$init_dist, ref$init_dist, tolerance = 1e-10, info = kind)
    expect_equal(unname(g$emis), unname(ref$emis), tolerance = 1e-10, info = kind)
    if (kind == "geometric") {
      # the derivative with respect to the probability of staying
      f <- function(p) {
        model$durations <- duration_geometric(p)
        apply_model(hsmm_loglik, model)
      }
      expect_equal(g$stay, central_diff_gradient(f, model$p_stay), tolerance = 1e-7)
    }
  }
})

test_that("one matrix repeated at every time point gives what the matrix gives", {
  set.seed(303)
  for (kind in c("table", "poisson", "poisson_by_start", "geometric")) {
    model <- varying_model(40, 3, kind)
    fixed <- model
    fixed$trans <- model$trans[, , 7]
    model$trans <- array(fixed$trans, c(3, 3, 40))
    for (f in list(hsmm_loglik, hsmm_posterior)) {
      expect_equal(apply_model(f, model), apply_model(f, fixed), tolerance = 1e-13, info = kind)
    }
    expect_identical(as.vector(apply_model(hsmm_viterbi, model)),
                     as.vector(apply_model(hsmm_viterbi, fixed)), info = kind)
    g <- apply_model(hsmm_gradient, model)
    g_fixed <- apply_model(hsmm_gradient, fixed)
    expect_equal(apply(g$trans, 1:2, sum), g_fixed$trans, tolerance = 1e-12, info = kind)
    expect_equal(g$emis, g_fixed$emis, tolerance = 1e-12, info = kind)
  }
})

test_that("longer series and values beyond double range agree with the log-space recursion", {
  set.seed(304)
  model <- varying_model(150, 3, "poisson")
  # every density 1e-200: the plain sweep leaves the range of doubles
  tiny <- model
  tiny$emis <- model$emis * 1e-200
  for (m in list(model, tiny)) {
    ref <- apply_model(ref_hsmm_loglik, m)
    expect_equal(apply_model(hsmm_loglik, m), ref, tolerance = 1e-12)
    expect_equal(unname(apply_model(hsmm_posterior, m)),
                 unname(apply_model(ref_hsmm_posterior, m)), tolerance = 1e-10)
    expect_equal(as.vector(apply_model(hsmm_viterbi, m)),
                 as.integer(apply_model(ref_hsmm_viterbi, m)$path))
  }
  # a move that is impossible at one time only
  model$trans[2, , 30] <- c(1, 0, 0)
  model$emis[31, 1] <- 0
  expect_equal(apply_model(hsmm_loglik, model), apply_model(ref_hsmm_loglik, model),
               tolerance = 1e-12)
})

test_that("a list of series takes one array per series", {
  set.seed(305)
  a <- varying_model(12, 3, "poisson")
  b <- varying_model(8, 3, "poisson")
  emis <- list(a$emis, b$emis)
  trans <- list(a$trans, b$trans)
  expect_equal(hsmm_loglik(a$init_dist, trans, a$durations, emis),
               hsmm_loglik(a$init_dist, a$trans, a$durations, a$emis) +
                 hsmm_loglik(a$init_dist, b$trans, a$durations, b$emis), tolerance = 1e-13)
  post <- hsmm_posterior(a$init_dist, trans, a$durations, emis)
  expect_equal(post[[2]], hsmm_posterior(a$init_dist, b$trans, a$durations, b$emis))
})

test_that("arrays of the wrong shape are refused with a message that says what came", {
  set.seed(306)
  model <- varying_model(10, 3, "poisson")
  p <- model$init_dist
  d <- model$durations
  e <- model$emis
  tr <- model$trans
  expect_argument_errors(list(
    list(quote(hsmm_loglik(p, tr[, , 1:9], d, e)), "one matrix per time point (10), got 9"),
    list(quote(hsmm_posterior(p, tr[1:2, , ], d, e)),
         "`trans` must be an array of 3 x 3 matrices, one per time point, got 2 x 3 x 10"),
    list(quote(hsmm_loglik(p, list(tr), d, e)), "only when `emis` is a list"),
    list(quote(hsmm_loglik(p, list(tr), d, list(e, e))), "one per series (2), got a list of 1"),
    list(quote(hsmm_viterbi(p, list(tr, tr[, , 1:5]), d, list(e, e))),
         "series 2 of `emis`: `trans` must have one matrix per time point (10), got 5"),
    list(quote(hsmm_simulate(10, p, tr[, , 1:4], d)), "first `n - 1` time points (9), got 4")
  ))
})

test_that("simulation follows the matrix of the time each sojourn ends", {
  # from state 1, the next state is 2 at even times and 3 at odd ones;
  # states 2 and 3 always return to 1
  n <- 3000
  trans <- array(0, c(3, 3, n))
  trans[1, 2, seq(2, n, 2)] <- 1
  trans[1, 3, seq(1, n, 2)] <- 1
  trans[2:3, 1, ] <- 1
  set.seed(307)
  path <- hsmm_simulate(n, c(1, 0, 0), trans, duration_poisson(c(2, 1, 1)))
  runs <- path_sojourns(path)
  from_one <- runs$state[-1][runs$state[-nrow(runs)] == 1]
  end_of_one <- (runs$start + runs$length - 1L)[runs$state == 1][seq_along(from_one)]
  expect_identical(from_one, ifelse(end_of_one %% 2 == 0, 2L, 3L))
  expect_true(all(runs$state[-1][runs$state[-nrow(runs)] != 1] == 1))
})
