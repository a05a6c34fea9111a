# The most probable path of series longer than the durations' supports,
# where the decoder leaves out the sojourns that cannot be running (tables)
# or that it can show cannot win (Poisson), against the full log-space
# search of helper-decoding.R.

decoders <- list(hsmm_viterbi = hsmm_viterbi,
                 routine = function(...) call_sweep("viterbi", ...))

# Relative agreement of a path's log probability, and the same states.
expect_same_path <- function(object, expected, info) {
  expect_identical(as.vector(object), as.integer(expected$path), info = info)
  lp <- attr(object, "log_prob")
  rel <- abs(lp - expected$log_prob) / max(1, abs(expected$log_prob))
  expect(isTRUE(rel <= 1e-10),
         sprintf("%s: log_prob %.17g, expected %.17g", info, lp, expected$log_prob))
}

# A table whose probabilities end after `rows` points, for T points: random
# positive pmf rows, then zeros.
short_table <- function(n_times, n_states, rows) {
  pmf <- matrix(0, n_times - 1, n_states)
  pmf[seq_len(rows), ] <- runif(rows * n_states, 0.05, 1)
  duration_table(sweep(pmf, 2, colSums(pmf), "/"))
}

# Two alternating states: y near 0 in state 1, near 100 in state 2, normal
# with sd 1, but no density below 1e-300, so that a point in the other state
# costs about 690 nats instead of being impossible.  stretches: the lengths
# of the runs of y near 0, near 100, near 0, ...
far_apart <- function(stretches, means) {
  centres <- rep(c(0, 100), length.out = length(stretches))
  y <- rep(centres, stretches) + rnorm(sum(stretches))
  list(init_dist = c(0.5, 0.5), trans = no_self(2), durations = duration_poisson(means),
       emis = pmax(cbind(dnorm(y, 0), dnorm(y, 100)), 1e-300))
}

support_cases <- local({
  set.seed(9090)
  mixed <- decoding_model(700, 2, "poisson", zero_diagonal = TRUE, zero_rows = 6)
  mixed$durations <- duration_poisson(c(5, 3))
  list(
    c(list(info = "table ending after 30 points, T = 300, K = 3"),
      decoding_model(300, 3, "table", zero_diagonal = TRUE, zero_rows = 4)[-3],
      list(durations = short_table(300, 3, 30))),
    c(list(info = "table ending after 12 points, T = 250, K = 2, staying allowed"),
      decoding_model(250, 2, "table")[-3], list(durations = short_table(250, 2, 12))),
    c(list(info = "Poisson means 5 and 3, T = 700, zero emissions"), mixed),
    c(list(info = "Poisson means per state, T = 600, K = 3"),
      decoding_model(600, 3, "poisson", zero_diagonal = TRUE)),
    c(list(info = "Poisson means by start time, T = 500, K = 2"),
      decoding_model(500, 2, "poisson_by_start", zero_diagonal = TRUE, zero_rows = 3)),
    c(list(info = "400 points near 100: one sojourn of state 2 far past its support"),
      far_apart(c(0, 400), c(3, 3)),
      list(path = rep(2L, 400))),
    c(list(info = "by start time: 300 points near 100 after 10 near 0"),
      far_apart(c(10, 300), c(3, 3)),
      list(durations = duration_poisson(cbind(runif(310, 2, 4), runif(310, 2, 4))))))
})

test_that("the best path over the spans is the full search's", {
  skip_on_cran()
  for (cs in support_cases) {
    expected <- apply_model(ref_hsmm_viterbi, cs)
    if (!is.null(cs$path)) expect_identical(as.integer(expected$path), cs$path, info = cs$info)
    expect_true(is.finite(expected$log_prob), info = cs$info)
    for (version in names(decoders)) {
      expect_same_path(apply_model(decoders[[version]], cs), expected, paste(cs$info, version))
    }
  }
})

# Sojourns of state 2 (Poisson mean 3, probabilities ending at duration
# index 224, 225 points) of 224 to 227 points, between two runs of state 1,
# or at the end of the series, where the last sojourn counts with its upper
# tail.
test_that("sojourns at the edge of the support are found, inside it and past it", {
  skip_on_cran()
  set.seed(3131)
  edges <- expand.grid(length = 224:227, at_end = c(FALSE, TRUE))
  for (i in seq_len(nrow(edges))) {
    len <- edges$length[i]
    cs <- far_apart(if (edges$at_end[i]) c(20, len) else c(20, len, 15), c(3, 3))
    info <- sprintf("state 2 for %d points%s", len, if (edges$at_end[i]) ", at the end" else "")
    expected <- apply_model(ref_hsmm_viterbi, cs)
    expect_identical(sum(expected$path == 2L), len, info = info)
    expect_same_path(apply_model(decoders$hsmm_viterbi, cs), expected, info)
  }
})

test_that("a table too short for the series gives no path", {
  set.seed(77)
  cases <- list(
    # state 2 cannot explain any point: one sojourn of state 1 would have to
    # cover the series
    list(info = "one sojourn of up to 30 points, T = 100", init_dist = c(1, 0),
         trans = no_self(2), durations = short_table(100, 2, 30),
         emis = cbind(runif(100), 0)),
    list(info = "state 1 impossible after time 5, state 2 at most 20 points", init_dist = c(0.5, 0.5),
         trans = no_self(2), durations = short_table(80, 2, 20),
         emis = cbind(c(rep(1, 5), rep(0, 75)), 1)))
  for (cs in cases) {
    path <- apply_model(hsmm_viterbi, cs)
    expect_true(all(is.na(path)), info = cs$info)
    expect_identical(attr(path, "log_prob"), -Inf, info = cs$info)
  }
})
