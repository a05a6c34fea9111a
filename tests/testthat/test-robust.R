# The true log-likelihood where the scaled recursion under- or overflows,
# checked against the log-space reference of helper-logspace.R, which is
# itself checked against enumeration and against the scalar references.

# Relative agreement for finite values (absolute below 1); otherwise the same
# non-finite value.
expect_loglik <- function(object, expected, tolerance, info = NULL) {
  if (is.finite(expected)) {
    ok <- is.finite(object) && abs(object - expected) <= tolerance * max(1, abs(expected))
  } else {
    ok <- identical(object, expected)
  }
  expect(ok, sprintf("%s: got %.17g, expected %.17g", paste(info, collapse = " "), object,
                     expected))
  invisible(object)
}

# Random ordinary arguments: positive emissions, transition rows, a proper
# duration table or Poisson means (one per state or by start time).
rand_model <- function(n_times, n_states, kind) {
  trans <- matrix(runif(n_states^2), n_states)
  durations <- switch(kind,
    table = {
      d <- rand_durations(n_times, n_states)
      duration_table(d$pmf, d$surv)
    },
    poisson = duration_poisson(runif(n_states, 0, 12)),
    poisson_by_start = duration_poisson(matrix(runif(n_times * n_states, 0, 12), n_times)))
  init_dist <- runif(n_states)
  list(init_dist = init_dist / sum(init_dist), trans = trans / rowSums(trans),
       durations = durations, emis = matrix(runif(n_times * n_states, 0.05, 2), n_times))
}

test_that("logsumexp() keeps -Inf, Inf and NaN apart", {
  cases <- list(list(numeric(0), -Inf), list(c(-Inf, -Inf), -Inf), list(c(-Inf, 0), 0),
                list(c(-1e4, -1e4), -1e4 + log(2)), list(c(Inf, 1), Inf),
                list(c(NaN, -Inf), NaN), list(c(1, NA), NaN), list(c(-Inf, NaN, Inf), NaN))
  for (case in cases) expect_identical(logsumexp(case[[1]]), case[[2]])
})

test_that("the log-space reference agrees with enumeration on small cases", {
  set.seed(2024)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    for (n_times in 1:7) {
      n_states <- sample(1:3, 1)
      model <- rand_model(n_times, n_states, kind)
      # impossible moves and observations: terms of -Inf in the sums
      if (n_states > 1 && n_times %% 2 == 0) model$trans <- no_self(n_states)
      if (n_times %% 3 == 0) model$emis[n_times, 1] <- 0
      info <- sprintf("%s, T = %d, K = %d", kind, n_times, n_states)
      expect_loglik(apply_model(ref_hsmm_loglik, model),
                    apply_model(brute_force_hsmm_loglik, model), 1e-12, info)
    }
  }
  # Poisson means of zero allow only sojourns of one point
  emis <- matrix(c(0.5, 0.2, 0.7, 0.1, 0.9, 0.3), 3)
  for (mean in list(c(0, 0), c(0, 2.5), matrix(c(0, 1, 0, 2, 0, 0), 3))) {
    model <- list(init_dist = c(0.4, 0.6), trans = no_self(2),
                  durations = duration_poisson(mean), emis = emis)
    expect_loglik(apply_model(ref_hsmm_loglik, model),
                  apply_model(brute_force_hsmm_loglik, model), 1e-12)
  }
  # nothing possible at all
  model$emis[2, ] <- 0
  expect_identical(apply_model(ref_hsmm_loglik, model), -Inf)
  expect_identical(apply_model(brute_force_hsmm_loglik, model), -Inf)
})

test_that("the log-space reference agrees with the scalar references on ordinary inputs", {
  set.seed(77)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    for (n_times in c(1, 12, 30)) for (n_states in 1:3) {
      model <- rand_model(n_times, n_states, kind)
      scale <- scale_by(model, ref_loop, ref_iloop)
      expect_loglik(apply_model(ref_hsmm_loglik, model), -sum(log(scale)), 1e-12,
                    sprintf("%s, T = %d, K = %d", kind, n_times, n_states))
    }
  }
})

test_that("on ordinary inputs hsmm_loglik() is the exact routine's result and the true value", {
  set.seed(31)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    for (i in 1:4) {
      n_times <- sample(20:200, 1)
      n_states <- sample(1:4, 1)
      model <- rand_model(n_times, n_states, kind)
      info <- sprintf("%s, T = %d, K = %d", kind, n_times, n_states)
      fast <- -sum(log(routine_scale(model)))
      loglik <- apply_model(hsmm_loglik, model)
      expect_identical(loglik, fast, info = info)
      expect_loglik(loglik, apply_model(ref_hsmm_loglik, model), 1e-10, info)
    }
  }
})

# Series on which the scaled recursion runs out of range, with the true
# log-likelihood from the log-space reference.  Independent values to check
# that against: `about`, the value to two decimals, or `exactly`, a closed
# form.

# The survivor function of a truncated Poisson table: what remains from each
# length on.  This is the distribution's own, free of the rounding left by
# subtracting 1 - pmf[1] - pmf[2] - ...
tail_survivor <- function(pmf) apply(pmf, 2, function(p) rev(cumsum(rev(p))))

robust_cases <- local({
  three <- faithful_emis(c(2, 3.5, 4.5), rep(0.4, 3))
  set.seed(1)
  y_5000 <- rnorm(5000, c(0, 2, 4)[sample(3, 5000, replace = TRUE)])
  one_state <- faithful_emis(3.5, 1)
  zero_row <- function(t) {
    emis <- three
    emis[t, ] <- 0
    emis
  }
  cases <- list(
    list(name = "faithful, 3 states, Poisson(20) table",
         trans = no_self(3), durations = duration_table(pois_table(20)), emis = three,
         reference = duration_table(pois_table(20), tail_survivor(pois_table(20))),
         about = -1162.98),
    list(name = "faithful, 3 states, Poisson(50) table",
         trans = no_self(3), durations = duration_table(pois_table(50)), emis = three,
         reference = duration_table(pois_table(50), tail_survivor(pois_table(50))),
         about = -1196.18),
    list(name = "faithful, 2 alternating states, Poisson means 100 and 2.5",
         init_dist = c(0.5, 0.5), trans = matrix(c(0, 1, 1, 0), 2),
         durations = duration_poisson(c(100, 2.5)), emis = faithful_emis(c(2, 4.3), c(0.3, 0.4)),
         about = -2484.26),
    list(name = "5000 points from three normals, Poisson means 30, 50, 80",
         trans = no_self(3), durations = duration_poisson(c(30, 50, 80)),
         emis = sapply(c(0, 2, 4), function(mu) dnorm(y_5000, mu))),
    # the only way: one sojourn of all 272 points in state 1 (state 2 cannot
    # explain any point), of probability about e^-956
    list(name = "one possible sojourn of 272 points",
         init_dist = c(1, 0), trans = no_self(2), durations = duration_poisson(c(3, 3)),
         emis = cbind(one_state, 0),
         exactly = sum(log(one_state)) + ppois(270, 3, lower.tail = FALSE, log.p = TRUE)),
    # every density near 1e-200: each product of two of them leaves the
    # doubles, though no factor does
    list(name = "densities near 1e-200, Poisson(20) table",
         trans = no_self(3), durations = duration_table(pois_table(20)), emis = three * 1e-200,
         reference = duration_table(pois_table(20), tail_survivor(pois_table(20))),
         exactly = hsmm_loglik(rep(1 / 3, 3), no_self(3), duration_table(pois_table(20)), three) +
           nrow(three) * log(1e-200)),
    list(name = "densities near 1e-200, Poisson means by start time",
         trans = no_self(3), emis = three * 1e-200,
         durations = duration_poisson(outer(1 + sin(seq_len(272) / 9) / 2, c(8, 20, 35))),
         exactly = hsmm_loglik(rep(1 / 3, 3), no_self(3),
                               duration_poisson(outer(1 + sin(seq_len(272) / 9) / 2, c(8, 20, 35))),
                               three) + 272 * log(1e-200)),
    list(name = "no state can explain the observation at t = 100",
         trans = no_self(3), durations = duration_table(pois_table(20)),
         emis = zero_row(100), exactly = -Inf),
    list(name = "no state can explain the first observation",
         trans = no_self(3), durations = duration_poisson(c(30, 50, 80)),
         emis = zero_row(1), exactly = -Inf),
    list(name = "no state can explain the last observation",
         trans = no_self(3), durations = duration_poisson(c(30, 50, 80)),
         emis = zero_row(272), exactly = -Inf)
  )
  lapply(cases, function(case) {
    n_states <- ncol(case$emis)
    if (is.null(case$init_dist)) case$init_dist <- rep(1 / n_states, n_states)
    if (is.null(case$reference)) case$reference <- case$durations
    case$expected <- ref_hsmm_loglik(case$init_dist, case$trans, case$reference, case$emis)
    case
  })
})

test_that("the expected values of the hard cases are what they should be", {
  for (case in robust_cases) {
    if (!is.null(case$about)) {
      expect_lt(abs(case$expected - case$about), 0.005, label = case$name)
    } else if (!is.null(case$exactly)) {
      expect_loglik(case$expected, case$exactly, 1e-12, case$name)
    } else {
      expect_true(is.finite(case$expected), info = case$name)
    }
  }
})

test_that("hsmm_loglik() gives the true log-likelihood where the scaled recursion fails", {
  for (case in robust_cases) {
    loglik <- hsmm_loglik(case$init_dist, case$trans, case$durations, case$emis)
    expect_loglik(loglik, case$expected, 1e-10, case$name)
  }
})

test_that("hsmm_scale(log = TRUE) sums to the log-likelihood", {
  for (case in robust_cases) {
    log_scale <- hsmm_scale(case$init_dist, case$trans, case$durations, case$emis, log = TRUE)
    expect_length(log_scale, nrow(case$emis))
    if (is.finite(case$expected)) {
      expect_true(all(is.finite(log_scale)), info = case$name)
      expect_loglik(-sum(log_scale), case$expected, 1e-10, case$name)
    } else {
      # +Inf where the data become impossible; what follows is conditioned
      # on an impossible past, and NaN
      first <- match(Inf, log_scale)
      expect_false(is.na(first), info = case$name)
      expect_false(anyNA(log_scale[seq_len(first)]), info = case$name)
      expect_true(all(is.nan(log_scale[-seq_len(first)])), info = case$name)
    }
  }
  # on ordinary inputs it is the logarithm of the scaling factors
  set.seed(8)
  for (kind in c("table", "poisson", "poisson_by_start")) {
    model <- rand_model(40, 3, kind)
    log_scale <- hsmm_scale(model$init_dist, model$trans, model$durations, model$emis, log = TRUE)
    expect_equal(log_scale, log(as.vector(routine_scale(model))), tolerance = 1e-14, info = kind)
    expect_identical(-sum(log_scale), apply_model(hsmm_loglik, model), info = kind)
  }
})

test_that("NaN in the arguments gives NaN", {
  set.seed(12)
  model <- rand_model(25, 3, "table")
  with_nan <- function(part, i) {
    if (part == "mean") {
      m <- model
      m$durations <- duration_poisson(if (i == 0) c(3, NaN, 5) else {
        mean <- matrix(4, 25, 3)
        mean[i, 2] <- NaN
        mean
      })
      return(m)
    }
    if (part == "pmf" || part == "surv") model$durations[[part]][i, 1] <- NaN
    else model[[part]][i] <- NaN
    model
  }
  cases <- list(c("emis", 30), c("emis", 75), c("emis", 51), c("trans", 4), c("init_dist", 2),
                c("pmf", 3), c("surv", 25), c("mean", 0), c("mean", 1), c("mean", 13))
  for (case in cases) {
    m <- with_nan(case[1], as.integer(case[2]))
    expect_identical(apply_model(hsmm_loglik, m), NaN, info = paste(case, collapse = " "))
  }
})

test_that("one Poisson mean per state serves a long series as its table does", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "minutes under instrumentation")
  set.seed(5)
  n_times <- 100000
  mean <- c(20, 30, 40)
  states <- rep(rep(1:3, length.out = 5000), times = 1 + rpois(5000, mean))[seq_len(n_times)]
  y <- rnorm(n_times, c(0, 2, 4)[states])
  emis <- sapply(c(0, 2, 4), function(mu) dnorm(y, mu))
  trans <- no_self(3)
  # the tables as the Poisson durations define them
  d <- seq_len(n_times) - 1
  pmf <- sapply(mean, function(mu) dpois(d, mu) + 0)
  surv <- sapply(mean, function(mu) (ppois(d, mu, lower.tail = FALSE) + (dpois(d, mu) + 0)) + 0)
  loglik <- hsmm_loglik(rep(1 / 3, 3), trans, duration_poisson(mean), emis)
  expect_true(is.finite(loglik))
  expect_identical(loglik, hsmm_loglik(rep(1 / 3, 3), trans, duration_table(pmf, surv), emis))
})
