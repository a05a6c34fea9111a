# Decoding: posterior state probabilities, the most probable state sequence,
# the gradient of the log-likelihood, and simulation.  Checked against the
# log-space references of helper-decoding.R, which are themselves checked
# against enumeration and against the ordinary hidden Markov model.

call_posterior <- function(...) call_sweep("posterior", ...)
call_viterbi <- function(...) call_sweep("viterbi", ...)
call_gradient <- function(...) call_sweep("gradient", ...)

# Each function and the routine behind it.
posterior_versions <- list(hsmm_posterior = function(...) hsmm_posterior(...),
                           routine = call_posterior)
viterbi_versions <- list(hsmm_viterbi = function(...) hsmm_viterbi(...),
                         routine = call_viterbi)
gradient_versions <- list(hsmm_gradient = function(...) hsmm_gradient(...),
                          routine = call_gradient)

expect_close <- function(object, expected, tolerance, info = NULL) {
  expect_identical(dim(object), dim(expected), info = info)
  diff <- max(abs(object - expected))
  expect(isTRUE(diff <= tolerance),
         sprintf("%s: largest difference %g, tolerance %g", paste(info, collapse = " "), diff,
                 tolerance))
  invisible(object)
}

# Relative agreement (absolute below 1), entry by entry.
expect_relative <- function(object, expected, tolerance, info = NULL) {
  expect_identical(length(object), length(expected), info = info)
  rel <- max(abs(object - expected) / pmax(1, abs(expected)))
  expect(isTRUE(rel <= tolerance),
         sprintf("%s: largest relative difference %g, tolerance %g", paste(info, collapse = " "),
                 rel, tolerance))
  invisible(object)
}

# A path and its log probability against the expected ones.
expect_path <- function(object, expected, tolerance = 1e-10, info = NULL) {
  expect_true(is.integer(object), info = info)
  expect_identical(as.vector(object), as.integer(expected$path), info = info)
  expect_relative(attr(object, "log_prob"), expected$log_prob, tolerance, info)
}

# Moderate random cases: kind of durations, T, K, zero diagonal, rows with a
# zero emission, extra rows of the duration tables or means.  The last three
# have more than four states (eight to a vector where the processor can).
moderate_cases <- data.frame(
  kind = c(rep(c("table", "poisson", "poisson_by_start"), each = 3),
           "table", "poisson", "poisson_by_start"),
  n_times = c(10, 60, 150, 25, 100, 150, 40, 120, 80, 30, 40, 25),
  n_states = c(1, 3, 2, 4, 2, 1, 3, 4, 2, 9, 5, 8),
  zero_diagonal = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE),
  zero_rows = c(0, 5, 0, 3, 10, 0, 0, 4, 2, 2, 0, 1),
  extra_rows = c(0, 2, 0, 0, 0, 0, 3, 0, 1, 1, 0, 0),
  stringsAsFactors = FALSE)

moderate_models <- local({
  set.seed(2718)
  lapply(seq_len(nrow(moderate_cases)), function(i) {
    cs <- moderate_cases[i, ]
    model <- decoding_model(cs$n_times, cs$n_states, cs$kind, cs$zero_diagonal, cs$zero_rows,
                            cs$extra_rows)
    model$info <- sprintf("%s, T = %d, K = %d", cs$kind, cs$n_times, cs$n_states)
    model
  })
})

# Series on which the scaled recursion runs out of range (see test-robust.R).
hard_models <- local({
  one_state <- faithful_emis(3.5, 1)
  list(
    list(info = "faithful, 3 states, Poisson(20) table", init_dist = rep(1 / 3, 3),
         trans = no_self(3), durations = duration_table(pois_table(20)),
         emis = faithful_emis(c(2, 3.5, 4.5), rep(0.4, 3))),
    list(info = "faithful, 3 states, Poisson(50) table", init_dist = rep(1 / 3, 3),
         trans = no_self(3), durations = duration_table(pois_table(50)),
         emis = faithful_emis(c(2, 3.5, 4.5), rep(0.4, 3))),
    list(info = "faithful, 2 alternating states, Poisson means 100 and 2.5",
         init_dist = c(0.5, 0.5), trans = no_self(2), durations = duration_poisson(c(100, 2.5)),
         emis = faithful_emis(c(2, 4.3), c(0.3, 0.4))),
    # the second state is impossible, so the one segmentation is a sojourn
    # of 272 points in the first, whose probability is below double range
    list(info = "one possible sojourn of 272 points", init_dist = c(1, 0), trans = no_self(2),
         durations = duration_poisson(c(3, 3)), emis = cbind(one_state, 0),
         log_prob = sum(log(one_state)) + ppois(270, 3, lower.tail = FALSE, log.p = TRUE)))
})

# Equally probable choices, with the path the rules give: a sojourn ending at
# t takes its latest start, a new sojourn's predecessor is the smallest
# state, the last sojourn has the latest start and then the smallest state.
# Probabilities are powers of two, so that ties are exact.
tie_cases <- local({
  tab <- function(pmf, surv) duration_table(as.matrix(pmf), as.matrix(surv))
  list(
    list(info = "only one-point sojourns: two mirror paths, the last sojourn in state 1",
         init_dist = c(0.5, 0.5), trans = no_self(2),
         durations = tab(matrix(c(1, 0, 0), 3, 2), matrix(c(1, 0, 0, 0), 4, 2)),
         emis = matrix(1, 4, 2), path = c(2, 1, 2, 1), log_prob = log(0.5)),
    list(info = "one sojourn in state 1 or one point in each: the later start of the last",
         init_dist = c(1, 0), trans = no_self(2), durations = tab(cbind(0.5, 0.5), matrix(c(1, 0.5), 2, 2)),
         emis = matrix(1, 2, 2), path = c(1, 2), log_prob = log(0.5)),
    list(info = "state 1 at time 2 from time 1, or from time 2 after state 2: the later start",
         init_dist = c(0.5, 0.5), trans = no_self(2),
         durations = tab(matrix(c(0.5, 0.25), 2, 2), cbind(c(1, 0.5, 0.0625), c(1, 0.125, 0.0625))),
         emis = rbind(c(1, 1), c(1, 1), c(0, 1)), path = c(2, 1, 2), log_prob = log(0.125)),
    list(info = "state 3 after state 1 or state 2: the smaller",
         init_dist = c(0.5, 0.5, 0), trans = no_self(3),
         durations = tab(matrix(0.5, 1, 3), matrix(c(1, 0.25), 2, 3)),
         emis = rbind(c(1, 1, 0), c(0, 0, 1)), path = c(1, 3), log_prob = log(0.125)))
})

# ---------------------------------------------------------------------------
# The references
# ---------------------------------------------------------------------------

test_that("the references agree with enumeration on tiny cases", {
  set.seed(606)
  for (kind in c("table", "poisson", "poisson_by_start")) for (n_times in 1:6) {
    n_states <- c(1, 2, 3)[(n_times %% 3) + 1]
    model <- decoding_model(n_times, n_states, kind, zero_diagonal = n_times %% 2 == 0,
                            zero_rows = n_times %/% 2, extra_rows = n_times %% 2)
    info <- sprintf("%s, T = %d, K = %d", kind, n_times, n_states)
    brute <- apply_model(brute_force_hsmm_decode, model)
    posterior <- apply_model(ref_hsmm_posterior, model)
    expect_close(posterior, brute$posterior, 1e-12, info)
    expect_close(rowSums(posterior), rep(1, n_times), 1e-12, info)
    viterbi <- apply_model(ref_hsmm_viterbi, model)
    expect_identical(viterbi$path, as.integer(brute$path), info = info)
    expect_relative(viterbi$log_prob, brute$log_prob, 1e-12, info)
    expect_relative(brute$loglik, apply_model(brute_force_hsmm_loglik, model), 1e-12, info)
    expect_relative(apply_model(ref_gradient_log, model)$loglik, brute$loglik, 1e-12, info)
  }
})

test_that("with geometric sojourns the references are the hidden Markov model's", {
  set.seed(1234)
  for (n_times in c(1, 2, 9, 60)) for (n_states in 1:3) {
    info <- sprintf("T = %d, K = %d", n_times, n_states)
    p_stay <- runif(n_states, 0.3, 0.95)
    trans <- random_no_self(n_states)
    geo <- geometric_model(p_stay, trans, n_times)
    init_dist <- runif(n_states)
    emis <- matrix(runif(n_times * n_states, 0.05, 2), n_times)
    hmm <- hmm_posterior(init_dist, geo$hmm, emis)
    expect_close(ref_hsmm_posterior(init_dist, trans, geo$durations, emis), hmm$posterior, 1e-12,
                 info)
    expect_relative(ref_hsmm_loglik(init_dist, trans, geo$durations, emis), hmm$loglik, 1e-12, info)
    viterbi <- ref_hsmm_viterbi(init_dist, trans, geo$durations, emis)
    hmm_best <- hmm_viterbi(init_dist, geo$hmm, emis)
    expect_identical(viterbi$path, hmm_best$path, info = info)
    expect_relative(viterbi$log_prob, hmm_best$log_prob, 1e-12, info)
  }
})

test_that("the reference gradient is the log-likelihood's, by central differences", {
  set.seed(99)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    model <- decoding_model(8, 2, kind, extra_rows = 2)
    expected <- apply_model(ref_gradient_log, model)
    expect_relative(expected$loglik, apply_model(ref_hsmm_loglik, model), 1e-12, kind)
    for (part in c("init_dist", "trans", "emis", duration_parts(model$durations))) {
      numeric <- central_diff_gradient(loglik_of_part(model, part, ref_hsmm_loglik),
                                       model_part(model, part))
      expect_relative(expected[[part]], numeric, 1e-7, paste(kind, part))
    }
  }
})

test_that("the reference Viterbi path breaks ties as documented", {
  for (cs in tie_cases) {
    viterbi <- apply_model(ref_hsmm_viterbi, cs)
    expect_identical(viterbi$path, as.integer(cs$path), info = cs$info)
    expect_identical(viterbi$log_prob, cs$log_prob, info = cs$info)
  }
})

# ---------------------------------------------------------------------------
# Posterior state probabilities
# ---------------------------------------------------------------------------

test_that("the posterior is the reference's on random cases", {
  for (model in moderate_models) {
    expected <- apply_model(ref_hsmm_posterior, model)
    for (version in names(posterior_versions)) {
      info <- paste(model$info, version)
      posterior <- apply_model(posterior_versions[[version]], model)
      expect_true(is.double(posterior), info = info)
      expect_close(posterior, expected, 1e-10, info)
      expect_close(rowSums(posterior), rep(1, nrow(model$emis)), 1e-12, info)
    }
  }
})

test_that("the posterior is right where the scaled recursion over- or underflows", {
  for (model in hard_models) {
    expected <- apply_model(ref_hsmm_posterior, model)
    expect_true(all(is.finite(expected)), info = model$info)
    for (version in names(posterior_versions)) {
      info <- paste(model$info, version)
      posterior <- apply_model(posterior_versions[[version]], model)
      expect_true(all(is.finite(posterior)), info = info)
      expect_close(posterior, expected, 1e-10, info)
    }
  }
})

test_that("the posterior of a long series is finite and sums to one", {
  skip_on_cran()
  set.seed(1)
  y <- rnorm(5000, c(0, 2, 4)[sample(3, 5000, replace = TRUE)])
  emis <- sapply(c(0, 2, 4), function(mu) dnorm(y, mu))
  args <- list(rep(1 / 3, 3), no_self(3), duration_poisson(c(30, 50, 80)), emis)
  posterior <- do.call(hsmm_posterior, args)
  expect_true(all(is.finite(posterior)))
  expect_lt(max(abs(rowSums(posterior) - 1)), 1e-10)
  viterbi <- do.call(hsmm_viterbi, args)
  expect_true(is.finite(attr(viterbi, "log_prob")))
  expect_lte(attr(viterbi, "log_prob"), do.call(hsmm_loglik, args))
})

test_that("with geometric sojourns the posterior and the best path are the hidden Markov model's", {
  set.seed(4321)
  for (n_states in 1:4) {
    n_times <- 50 * n_states
    p_stay <- runif(n_states, 0.5, 0.95)
    # one state follows itself: a path is then many segmentations, and the
    # best of them is the reference's, not the hidden Markov path's
    trans <- if (n_states == 1) matrix(1) else random_no_self(n_states)
    geo <- geometric_model(p_stay, trans, n_times)
    init_dist <- rep(1 / n_states, n_states)
    emis <- matrix(runif(n_times * n_states, 0.05, 2), n_times)
    info <- sprintf("K = %d", n_states)
    expect_close(hsmm_posterior(init_dist, trans, geo$durations, emis),
                 hmm_posterior(init_dist, geo$hmm, emis)$posterior, 1e-10, info)
    expect_path(hsmm_viterbi(init_dist, trans, geo$durations, emis),
                if (n_states == 1) ref_hsmm_viterbi(init_dist, trans, geo$durations, emis)
                else hmm_viterbi(init_dist, geo$hmm, emis), 1e-10, info)
  }
})

# ---------------------------------------------------------------------------
# The most probable state sequence
# ---------------------------------------------------------------------------

test_that("the best path is the enumeration's on tiny cases", {
  set.seed(55)
  for (kind in c("table", "poisson", "poisson_by_start")) for (n_times in c(1, 3, 5, 6)) {
    model <- decoding_model(n_times, 1 + n_times %% 3, kind, zero_diagonal = n_times > 3,
                            zero_rows = 1)
    brute <- apply_model(brute_force_hsmm_decode, model)
    for (version in names(viterbi_versions)) {
      expect_path(apply_model(viterbi_versions[[version]], model), brute, 1e-10,
                  sprintf("%s, T = %d, %s", kind, n_times, version))
    }
  }
})

test_that("the best path is the reference's on random cases", {
  for (model in moderate_models) {
    expected <- apply_model(ref_hsmm_viterbi, model)
    for (version in names(viterbi_versions)) {
      path <- apply_model(viterbi_versions[[version]], model)
      expect_length(path, nrow(model$emis))
      expect_path(path, expected, 1e-10, paste(model$info, version))
    }
  }
})

test_that("the best path is right where the scaled recursion over- or underflows", {
  for (model in hard_models) {
    expected <- apply_model(ref_hsmm_viterbi, model)
    if (!is.null(model$log_prob)) expect_relative(expected$log_prob, model$log_prob, 1e-12)
    for (version in names(viterbi_versions)) {
      info <- paste(model$info, version)
      path <- apply_model(viterbi_versions[[version]], model)
      expect_true(is.finite(attr(path, "log_prob")), info = info)
      expect_path(path, expected, 1e-10, info)
    }
  }
})

test_that("ties are broken as documented", {
  for (cs in tie_cases) for (version in names(viterbi_versions)) {
    expect_path(apply_model(viterbi_versions[[version]], cs), cs, 1e-12, paste(cs$info, version))
  }
})

# ---------------------------------------------------------------------------
# Gradient
# ---------------------------------------------------------------------------

gradient_models <- local({
  set.seed(161)
  cases <- list(list("table", 30, 3, 2), list("table", 12, 1, 0), list("poisson", 35, 2, 0),
                list("poisson", 20, 3, 0), list("poisson_by_start", 25, 3, 3),
                list("poisson_by_start", 15, 1, 0))
  lapply(cases, function(cs) {
    model <- decoding_model(cs[[2]], cs[[3]], cs[[1]], extra_rows = cs[[4]])
    model$info <- sprintf("%s, T = %d, K = %d, %d extra rows", cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    model
  })
})

test_that("the gradient has the shape of the arguments and the log-likelihood", {
  for (model in gradient_models) for (version in names(gradient_versions)) {
    info <- paste(model$info, version)
    grad <- apply_model(gradient_versions[[version]], model)
    parts <- c("init_dist", "trans", "emis", duration_parts(model$durations))
    expect_setequal(names(grad), c("loglik", parts))
    expect_equal(grad$loglik, apply_model(hsmm_loglik, model), tolerance = 1e-12, info = info)
    for (part in parts) {
      given <- model_part(model, part)
      expect_true(is.double(grad[[part]]), info = paste(info, part))
      expect_identical(dim(grad[[part]]), dim(given), info = paste(info, part))
      expect_identical(length(grad[[part]]), length(given), info = paste(info, part))
    }
    # rows of the tables and means beyond those the series uses count for nothing
    n_times <- nrow(model$emis)
    unused <- switch(duration_parts(model$durations)[1],
      pmf = c(grad$pmf[-seq_len(n_times - 1L), ], grad$surv[-seq_len(n_times), ]),
      mean = if (is.matrix(grad$mean)) grad$mean[-seq_len(n_times), ] else numeric(0))
    expect_true(all(unused == 0), info = info)
  }
})

test_that("every part of the gradient is the derivative of the log-likelihood", {
  for (model in gradient_models) {
    expected <- apply_model(ref_gradient_log, model)
    grads <- lapply(gradient_versions, apply_model, model = model)
    for (part in c("init_dist", "trans", "emis", duration_parts(model$durations))) {
      numeric <- central_diff_gradient(loglik_of_part(model, part), model_part(model, part))
      for (version in names(grads)) {
        info <- paste(model$info, part, version)
        expect_relative(grads[[version]][[part]], numeric, 1e-6, info)
        expect_relative(grads[[version]][[part]], expected[[part]], 1e-9, info)
      }
    }
  }
})

test_that("emissions times their gradient are the posterior", {
  for (model in c(moderate_models[c(2, 5, 9)], hard_models[c(1, 3, 4)])) {
    grad <- apply_model(hsmm_gradient, model)
    posterior <- apply_model(hsmm_posterior, model)
    positive <- model$emis > 0
    expect_close((model$emis * grad$emis)[positive], posterior[positive], 1e-10, model$info)
    expect_true(all(posterior[!positive] == 0), info = model$info)
  }
})

test_that("the gradient is right where the scaled recursion over- or underflows", {
  for (model in hard_models[c(1, 3, 4)]) {
    expected <- apply_model(ref_gradient_log, model)
    grad <- apply_model(hsmm_gradient, model)
    for (part in c("loglik", "init_dist", "trans", "emis", duration_parts(model$durations))) {
      info <- paste(model$info, part)
      # the reference's emis part is NaN where the posterior is 0 over a density of 0
      ok <- is.finite(expected[[part]])
      expect_true(all(is.finite(grad[[part]][ok])), info = info)
      expect_relative(grad[[part]][ok], expected[[part]][ok], 1e-9, info)
    }
  }
})

test_that("at a zero entry the gradient is the derivative on the non-negative side", {
  set.seed(314)
  model <- decoding_model(20, 3, "poisson", zero_diagonal = TRUE)
  model$init_dist[2] <- 0
  model$init_dist <- model$init_dist / sum(model$init_dist)
  model$emis[7, 1] <- 0
  grad <- apply_model(hsmm_gradient, model)
  expected <- apply_model(ref_gradient_log, model)
  zeros <- list(list("trans", c(1, 1)), list("trans", c(2, 2)), list("trans", c(3, 3)),
                list("init_dist", 2), list("emis", c(7, 1)))
  for (zero in zeros) {
    part <- zero[[1]]
    index <- matrix(zero[[2]], 1)
    info <- paste(part, paste(zero[[2]], collapse = ", "))
    one_sided <- forward_diff(loglik_of_part(model, part), model_part(model, part), index)
    expect_true(is.finite(grad[[part]][index]), info = info)
    expect_relative(grad[[part]][index], one_sided, 1e-5, info)
    # the reference divides the posterior by the emission for that part
    if (part != "emis") expect_relative(grad[[part]][index], expected[[part]][index], 1e-9, info)
  }
})

# ---------------------------------------------------------------------------
# Simulation
# ---------------------------------------------------------------------------

test_that("simulated paths are state sequences of the length asked for", {
  set.seed(3)
  for (n in c(1, 2, 17)) {
    path <- hsmm_simulate(n, c(0.2, 0.8), no_self(2), duration_poisson(c(2, 3)))
    expect_true(is.integer(path))
    expect_length(path, n)
    expect_true(all(path %in% 1:2))
  }
  pmf <- cbind(c(0.5, 0.5), c(0.25, 0.75), c(1, 0))
  path <- hsmm_simulate(500, rep(1 / 3, 3), no_self(3), duration_table(pmf))
  expect_length(path, 500)
  expect_true(all(path %in% 1:3))
})

test_that("a seed gives the same path", {
  args <- list(300, c(0.3, 0.7), no_self(2), duration_poisson(c(4, 9)))
  set.seed(2024)
  first <- do.call(hsmm_simulate, args)
  set.seed(2024)
  expect_identical(do.call(hsmm_simulate, args), first)
  set.seed(2025)
  expect_false(identical(do.call(hsmm_simulate, args), first))
})

test_that("the first state follows init_dist", {
  set.seed(17)
  init_dist <- c(0.2, 0.5, 0.3)
  first <- vapply(1:3000, function(i) {
    hsmm_simulate(3, init_dist, no_self(3), duration_poisson(c(1, 2, 3)))[1]
  }, integer(1))
  expect_gt(chisq_pvalue(first, init_dist), 1e-4)
})

test_that("sojourn lengths and the next state follow the durations and trans", {
  trans <- rbind(c(0, 0.7, 0.3), c(0.4, 0, 0.6), c(0.9, 0.1, 0))
  pmf <- cbind(c(0.1, 0.3, 0.3, 0.2, 0.1, 0, 0, 0),
               c(0, 0.25, 0, 0.25, 0, 0.25, 0, 0.25),
               dgeom(0:7, 0.3) / sum(dgeom(0:7, 0.3)))
  mean <- c(1.5, 4, 9)
  cases <- list(table = list(durations = duration_table(pmf), pmf = pmf),
                poisson = list(durations = duration_poisson(mean),
                               pmf = sapply(mean, function(mu) dpois(0:59, mu))))
  set.seed(8)
  for (kind in names(cases)) {
    path <- hsmm_simulate(2e5, c(0.5, 0.3, 0.2), trans, cases[[kind]]$durations)
    expect_length(path, 2e5)
    sojourns <- path_sojourns(path, complete = FALSE)
    ended <- sojourns[-nrow(sojourns), ]  # the last is cut by the end of the series
    for (m in 1:3) {
      info <- sprintf("%s, state %d", kind, m)
      lengths <- ended$length[ended$state == m]
      expect_gt(length(lengths), 3000)
      expect_gt(chisq_pvalue(lengths, cases[[kind]]$pmf[, m]), 1e-4, label = info)
      # the state after each sojourn of state m
      following <- sojourns$state[-1][ended$state == m]
      expect_gt(chisq_pvalue(following, trans[m, ]), 1e-4, label = info)
    }
  }
})

test_that("Poisson means by start time are those of each sojourn's start", {
  n <- 2e5
  half <- n / 2
  mean <- cbind(rep(c(1, 10), each = half), rep(c(3, 20), each = half))
  set.seed(21)
  path <- hsmm_simulate(n, c(0.5, 0.5), no_self(2), duration_poisson(mean))
  sojourns <- path_sojourns(path)
  for (m in 1:2) for (second in c(FALSE, TRUE)) {
    mu <- mean[if (second) n else 1, m]
    lengths <- sojourns$length[sojourns$state == m & (sojourns$start > half) == second]
    info <- sprintf("state %d, mean %g", m, mu)
    expect_gt(length(lengths), 1000)
    expect_gt(chisq_pvalue(lengths, dpois(0:79, mu)), 1e-4, label = info)
  }
})

test_that("the one-step-ahead state probabilities are the posterior of the series cut before t", {
  set.seed(77)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    model <- decoding_model(25, 3, kind)
    predictive <- call_sweep("predictive", model$init_dist, model$trans, model$durations,
                             model$emis)
    expect_equal(rowSums(predictive), rep(1, 25), tolerance = 1e-12, info = kind)
    for (t in c(1, 9, 25)) {
      cut <- model$emis[seq_len(t), , drop = FALSE]
      cut[t, ] <- 1  # no information at t
      durations <- model$durations
      if (is.matrix(durations$mean)) durations <- duration_poisson(durations$mean[seq_len(t), , drop = FALSE])
      expected <- hsmm_posterior(model$init_dist, model$trans, durations, cut)[t, ]
      expect_equal(predictive[t, ], expected, tolerance = 1e-12, info = paste(kind, t))
    }
  }
})

# The sweeps carry four or eight states to a vector, and with up to four
# states two durations or two start times side by side; each lane does its
# own state's operations in a fixed order, so that the result is the same
# bit for bit whichever path the processor takes.  The fixture holds the
# inputs and the results of a build that ran every case four states to a
# vector, one duration and one start time at a time (eight states to a
# vector for 5 to 8 states, on a processor with AVX-512).  The inputs are
# stored, not drawn, so that no mathematical library of the machine (exp,
# log) enters them.
test_that("the posterior and the tables' gradient do not depend on the vector paths taken", {
  cases <- readRDS(test_path("fixtures", "vector-widths.rds"))
  # the stored weights are not normalised: past the checks, to the sweeps
  for (a in cases) {
    durations <- duration_table(a$pmf, a$surv)
    gradient <- decode_series("gradient", a$init_dist, a$trans, durations, a$emis)
    got <- list(posterior = decode_series("posterior", a$init_dist, a$trans, durations, a$emis),
                pmf = gradient$pmf, surv = gradient$surv, trans = gradient$trans)
    for (part in names(got)) {
      expect_identical(got[[part]], a$expected[[part]],
                       info = sprintf("%s, %d states", part, ncol(a$emis)))
    }
  }
})
