# Sweeps that stop where the sojourn probabilities end.  Every term left out
# has a duration probability that is exactly 0 as a double, so wherever the
# whole sums give a finite result the shorter ones give the identical one:
# the exact recursion against the kernels that sum every start time, the
# other sweeps against themselves run over every start and end time
# (durations with the attribute "whole_sweeps").

whole <- function(durations) structure(durations, whole_sweeps = TRUE)

# `model` with other durations.  (modifyList() would merge the two lists of
# durations and keep the attributes of the first.)
with_durations <- function(model, durations) {
  model$durations <- durations
  model
}

# Two states that alternate, with emissions that favour each state in turn,
# so that sojourns of every length up to a few dozen points are plausible.
support_model <- function(n_times, durations, n_states = 2) {
  set.seed(n_times + n_states)
  state <- rep(rep(seq_len(n_states), length.out = n_times), times = rpois(n_times, 8) + 1)
  y <- rnorm(n_times, 2 * state[seq_len(n_times)])
  emis <- sapply(seq_len(n_states), function(m) dnorm(y, 2 * m))
  list(init_dist = rep(1 / n_states, n_states), trans = no_self(n_states),
       durations = durations, emis = emis)
}

# Tables of `rows` rows whose columns end after `ends[m]` points.
zero_tail_table <- function(rows, ends) {
  pmf <- sapply(ends, function(end) c(dbinom(0:(end - 1), end - 1, 0.4), numeric(rows - end)))
  duration_table(pmf)
}

negbin_table <- function(rows, size, mu) {
  x <- 0:(rows - 1)
  pmf <- sapply(seq_along(size), function(m) dnbinom(x, size[m], mu = mu[m]))
  surv <- rbind(1, sapply(seq_along(size), function(m) {
    pnbinom(x, size[m], mu = mu[m], lower.tail = FALSE)
  }))
  duration_table(pmf, surv)
}

support_cases <- function() {
  set.seed(31)
  list(
    "tables ending after 15 and 40 points" = support_model(300, zero_tail_table(299, c(15, 40))),
    "tables, three states" = support_model(200, zero_tail_table(199, c(5, 12, 30)), 3),
    "Poisson means per state" = support_model(700, duration_poisson(c(2, 6))),
    # the derivative with respect to a mean of 0 reads a duration whose
    # probability is 0, beyond the support of every state
    "Poisson means of 0" = support_model(50, duration_poisson(c(0, 0))),
    "Poisson means by start time" =
      support_model(600, duration_poisson(matrix(runif(1200, 0.5, 6), 600))),
    "Poisson means by start time, repeated" =
      support_model(600, duration_poisson(matrix(sample(c(1.5, 4), 1200, TRUE), 600))),
    "negative binomial tables" = support_model(700, negbin_table(699, c(20, 40), c(3, 5))))
}

test_that("the exact recursion gives the whole recursion's factors, bit for bit", {
  for (name in names(support_cases())) {
    model <- support_cases()[[name]]
    expect_identical(hsmm_scale(model$init_dist, model$trans, model$durations, model$emis),
                     as.vector(routine_scale(model)), info = name)
    expect_identical(apply_model(hsmm_loglik, model), -sum(log(routine_scale(model))), info = name)
  }
})

test_that("posterior, gradient, one-step-ahead probabilities and Viterbi equal the whole sweeps'", {
  call_predictive <- function(...) call_sweep("predictive", ...)
  for (name in names(support_cases())) {
    model <- support_cases()[[name]]
    everything <- with_durations(model, whole(model$durations))
    for (f in list(hsmm_posterior, hsmm_gradient, call_predictive, hsmm_viterbi)) {
      short <- apply_model(f, model)
      expect_true(all(is.finite(unlist(short))), info = name)
      expect_identical(short, apply_model(f, everything), info = name)
    }
  }
})

test_that("the gradient inside a table's support is the whole gradient there", {
  model <- support_cases()[["tables ending after 15 and 40 points"]]
  g <- apply_model(hsmm_gradient, model)
  inside <- call_sweep("gradient_support", model$init_dist, model$trans, model$durations,
                       model$emis)
  expect_identical(inside$pmf[1:39, ], g$pmf[1:39, ])
  expect_identical(inside$surv[1:40, ], g$surv[1:40, ])
  expect_true(all(inside$pmf[-(1:40), ] == 0) && all(inside$surv[-(1:40), ] == 0))
  expect_identical(inside[c("loglik", "init_dist", "trans", "emis")],
                   g[c("loglik", "init_dist", "trans", "emis")])
})

# State 2 fits every observation, but its sojourns are 1 + Poisson(3)
# points: one sojourn over the whole series has a probability near e^-1080,
# far below the doubles, which R gives as 0.  Every other segmentation
# visits state 1 at least once, at a cost of about 600 in the log-likelihood
# per visit, and shares the series among sojourns that are still
# improbable: the long sojourn is more probable than all of them together
# by a factor near e^400.  The sums that stop at the support cannot see it;
# the results must still be those of the recursion that carries exponents.
test_that("a rounded-zero duration that the data demand is not left out", {
  n_times <- 300
  y <- 35 + rnorm(n_times, sd = 0.1)
  model <- list(init_dist = c(0.5, 0.5), trans = no_self(2),
                durations = duration_poisson(c(3, 3)), emis = cbind(dnorm(y, 0), dnorm(y, 35)))
  expected <- apply_model(ref_hsmm_loglik, model)
  long <- log(0.5) + sum(dnorm(y, 35, log = TRUE)) + ppois(n_times - 2, 3, FALSE, log.p = TRUE)
  expect_lt(abs(expected - long), 1e-100 + 1e-6)  # the long sojourn is all there is
  expect_equal(apply_model(hsmm_loglik, model), expected, tolerance = 1e-12)
  posterior <- apply_model(hsmm_posterior, model)
  expect_equal(posterior[, 2], rep(1, n_times), tolerance = 1e-12)
  expect_equal(apply_model(hsmm_gradient, model)$loglik, expected, tolerance = 1e-12)
})

test_that("a fit's sums that end at negligible probabilities give the whole sums to rounding", {
  # The objective of a fit stops Poisson sums with means shared by the
  # start times where the probabilities fall below e^-100, while the terms
  # left out are negligible; where the data make them count, the sums go
  # on to the rounded zeros.
  negligible <- function(durations) structure(durations, negligible_ends = TRUE)
  n_times <- 300
  set.seed(7)
  y <- 35 + rnorm(n_times, sd = 0.1)
  cases <- list(
    "short sojourns, means 0.3 and 0.05" = support_model(400, duration_poisson(c(0.3, 0.05))),
    "three states, means 0.3, 2 and 9" = support_model(300, duration_poisson(c(0.3, 2, 9)), 3),
    "means 2 and 6" = support_model(700, duration_poisson(c(2, 6))),
    # a sojourn of 300 points whose probability is about e^-1000: it is all
    # there is, so nothing may be left out
    "one long sojourn the data demand" =
      list(init_dist = c(0.5, 0.5), trans = no_self(2), durations = duration_poisson(c(3, 0.3)),
           emis = cbind(dnorm(y, 0), dnorm(y, 35))))
  for (name in names(cases)) {
    model <- cases[[name]]
    short <- with_durations(model, negligible(model$durations))
    everything <- with_durations(model, whole(model$durations))
    expected <- apply_model(hsmm_loglik, everything)
    expect_true(is.finite(expected), info = name)
    expect_equal(apply_model(hsmm_loglik, short), expected, tolerance = 1e-13, info = name)
    gradient <- apply_model(hsmm_gradient, short)
    whole_gradient <- apply_model(hsmm_gradient, everything)
    for (part in names(whole_gradient)) {
      expect_equal(gradient[[part]], whole_gradient[[part]], tolerance = 1e-12,
                   info = paste(name, part))
    }
  }
  long <- cases[["one long sojourn the data demand"]]
  expect_equal(apply_model(hsmm_loglik, long),
               log(0.5) + sum(dnorm(y, 35, log = TRUE)) +
                 ppois(n_times - 2, 0.3, FALSE, log.p = TRUE), tolerance = 1e-12)
})

test_that("a fit's table sums that end at negligible values give the sums to the zeros to rounding", {
  # The objective of a fit stops a table's sums where its values fall below
  # e^-100, while the terms left out are negligible; where the data make
  # them count, the sums go on to the table's zeros.
  negligible <- function(durations) structure(durations, negligible_ends = TRUE)
  # geometric from length `from` on, as a non-parametric sojourn's tail
  geometric_tail <- function(rows, from, ratio) {
    head <- c(0.1, 0.3, 0.2, 0.1, 0.05)[seq_len(from)]
    tail <- ratio^(0:(rows - from - 1))
    cbind(c(head, (1 - sum(head)) * (1 - ratio) * tail), dgeom(0:(rows - 1), 0.2))
  }
  n_long <- 300
  set.seed(7)
  y <- 35 + rnorm(n_long, sd = 0.1)
  # state 2 fits every observation; its lengths have a tail that halves
  # with each point, so one sojourn over the whole series has a
  # probability near 2^-300 (e^-208), far below e^-100 but far above
  # every segmentation that visits state 1 (about e^-600 a visit): the
  # sums that end at negligible values cannot see it and must not stop
  # there
  halving <- duration_table(cbind(dpois(0:(n_long - 2), 3), 0.5^(1:(n_long - 1))),
                            cbind(ppois(-1:(n_long - 2), 3, lower.tail = FALSE),
                                  0.5^(0:(n_long - 1))))
  cases <- list(
    "negative binomial of size 0.37, a tail of 1000 lengths" =
      support_model(1000, negbin_table(999, c(0.37, 20), c(2, 6))),
    "geometric tails from length 5" = support_model(800, duration_table(geometric_tail(799, 5, 0.8))),
    "three states, mixed tails" =
      support_model(600, duration_table(cbind(geometric_tail(599, 3, 0.7),
                                              dnbinom(0:598, 0.5, mu = 4))), 3),
    "one long sojourn the data demand" =
      list(init_dist = c(0.5, 0.5), trans = no_self(2), durations = halving,
           emis = cbind(dnorm(y, 0), dnorm(y, 35))))
  parts <- c("loglik", "init_dist", "trans", "emis")
  for (name in names(cases)) {
    model <- cases[[name]]
    short <- with_durations(model, negligible(model$durations))
    expected <- apply_model(hsmm_loglik, model)
    expect_true(is.finite(expected), info = name)
    expect_equal(apply_model(hsmm_loglik, short), expected, tolerance = 1e-13, info = name)
    # the sweeps that carry exponents, plain then wide (the exact
    # recursion's factors may leave their range)
    sweep <- function(routine, m) call_sweep(routine, m$init_dist, m$trans, m$durations, m$emis)
    expect_equal(sweep("log_scale", short), sweep("log_scale", model), tolerance = 1e-13,
                 info = name)
    inside <- function(m) sweep("gradient_support", m)
    gradient <- inside(short)
    whole_gradient <- inside(model)
    for (part in parts) {
      expect_equal(gradient[[part]], whole_gradient[[part]], tolerance = 1e-12,
                   info = paste(name, part))
    }
    # a table's working parameters reach its cells through pmf times the
    # derivative of log pmf, at most a few lengths in size
    lengths <- seq_len(nrow(model$durations$surv))
    for (part in c("pmf", "surv")) {
      cells <- model$durations[[part]]
      expect_equal(gradient[[part]] * cells * lengths[seq_len(nrow(cells))],
                   whole_gradient[[part]] * cells * lengths[seq_len(nrow(cells))],
                   tolerance = 1e-12, info = paste(name, part))
    }
  }
  long <- cases[["one long sojourn the data demand"]]
  expected <- log(0.5) + sum(dnorm(y, 35, log = TRUE)) + log(long$durations$surv[n_long, 2])
  expect_equal(apply_model(hsmm_loglik, with_durations(long, negligible(long$durations))),
               expected, tolerance = 1e-12)
  # the sums to the negligible ends alone would have lost it
  cut <- long$durations
  for (part in c("pmf", "surv")) cut[[part]][cut[[part]] < exp(-100)] <- 0
  expect_lt(apply_model(hsmm_loglik, with_durations(long, cut)), expected - 100)
})
