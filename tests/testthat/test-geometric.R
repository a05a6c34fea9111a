# Geometric sojourns: the same model as tables by length, a log-space
# reference of the hidden Markov recursions where the plain sweep cannot be
# trusted, the gradient against differences, and simulation then fit.

# The tables of geometric lengths for a series of `n_times` points, from
# stay exactly: pmf[d, m] = stay^(d - 1) (1 - stay), surv[d, m] = stay^(d - 1).
geometric_as_table <- function(stay, n_times) {
  d <- seq_len(n_times)
  surv <- outer(d, stay, function(d, p) p^(d - 1))
  pmf <- outer(d[-n_times], stay, function(d, p) p^(d - 1) * (1 - p))
  duration_table(matrix(pmf, n_times - 1L, length(stay)), matrix(surv, n_times, length(stay)))
}

# The derivative with respect to stay from that with respect to the tables.
stay_gradient_of_tables <- function(g, stay) {
  n_times <- nrow(g$surv)
  d <- seq_len(n_times)
  vapply(seq_along(stay), function(m) {
    p <- stay[m]
    # d/dp p^(d - 1), written so that d = 1 gives 0 for p = 0 too
    d_power <- function(d) ifelse(d == 1, 0, (d - 1) * p^pmax(d - 2, 0))
    dp <- d[-n_times]
    sum(g$pmf[dp, m] * (d_power(dp) * (1 - p) - p^(dp - 1))) + sum(g$surv[, m] * d_power(d))
  }, numeric(1))
}

# The hidden Markov recursions in logarithms, for the one-step matrix of
# geometric sojourns: log factors, log-likelihood and posterior.  Each row
# of log emissions is taken relative to its largest entry, so that the
# logarithms stay small and keep their precision; the row maxima are added
# back to the factors.
hmm_reference_log <- function(init_dist, trans, stay, emis) {
  n_times <- nrow(emis)
  hmm <- diag(stay, length(stay)) + (1 - stay) * trans
  log_hmm <- log(hmm)
  log_emis <- log(emis)
  row_top <- apply(log_emis, 1, max)
  row_top[!is.finite(row_top)] <- 0
  log_emis <- log_emis - row_top
  alpha <- beta <- matrix(-Inf, n_times, length(stay))
  alpha[1, ] <- log(init_dist) + log_emis[1, ]
  for (t in seq_len(n_times)[-1]) for (k in seq_along(stay)) {
    alpha[t, k] <- logsumexp(alpha[t - 1, ] + log_hmm[, k]) + log_emis[t, k]
  }
  beta[n_times, ] <- 0
  for (t in rev(seq_len(n_times - 1L))) for (l in seq_along(stay)) {
    beta[t, l] <- logsumexp(log_hmm[l, ] + log_emis[t + 1, ] + beta[t + 1, ])
  }
  cumulative <- apply(alpha, 1, logsumexp)
  loglik <- cumulative[n_times]
  list(loglik = loglik + sum(row_top), log_scale = -diff(c(0, cumulative)) - row_top,
       posterior = exp(alpha + beta - loglik))
}

random_probs <- function(n) {
  p <- runif(n, 0.1, 1)
  p / sum(p)
}

random_trans <- function(n_states, zero_diagonal) {
  trans <- matrix(runif(n_states^2, 0.1, 1), n_states)
  if (zero_diagonal) diag(trans) <- 0
  trans / rowSums(trans)
}

test_that("geometric sojourns give what the same lengths as tables give", {
  set.seed(41)
  cases <- expand.grid(n_states = 1:4, n_times = c(1L, 2L, 9L, 300L),
                       zero_diagonal = c(TRUE, FALSE), missing = c(FALSE, TRUE))
  # one state can only follow itself: its row of `trans` is 1
  cases <- cases[!(cases$n_times < 9L & cases$missing) &
                   !(cases$n_states == 1 & cases$zero_diagonal), ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    K <- cs$n_states
    n <- cs$n_times
    info <- sprintf("K = %d, T = %d, %s diagonal%s", K, n,
                    if (cs$zero_diagonal) "zero" else "non-zero",
                    if (cs$missing) ", missing rows" else "")
    init <- random_probs(K)
    trans <- random_trans(K, cs$zero_diagonal)
    stay <- runif(K, 0.3, 0.98)
    emis <- matrix(runif(n * K, 0.05, 2), n)
    if (cs$missing) emis[sample(n, 3), ] <- 1
    geo <- duration_geometric(stay)
    tab <- geometric_as_table(stay, n)

    expect_equal(hsmm_loglik(init, trans, geo, emis), hsmm_loglik(init, trans, tab, emis),
                 tolerance = 1e-12, info = info)
    expect_equal(hsmm_scale(init, trans, geo, emis), hsmm_scale(init, trans, tab, emis),
                 tolerance = 1e-12, info = info)
    expect_equal(hsmm_scale(init, trans, geo, emis, log = TRUE),
                 log(hsmm_scale(init, trans, geo, emis)), tolerance = 1e-14, info = info)
    expect_equal(hsmm_posterior(init, trans, geo, emis), hsmm_posterior(init, trans, tab, emis),
                 tolerance = 1e-12, info = info)
    expect_equal(.Call("_Quendal_hmm_forward", init, trans, stay, emis,
                       Quendal:::forward_output[["predictive"]], PACKAGE = "Quendal"),
                 call_sweep("predictive", init, trans, tab, emis),
                 tolerance = 1e-12, info = info)

    path <- hsmm_viterbi(init, trans, geo, emis)
    table_path <- hsmm_viterbi(init, trans, tab, emis)
    expect_identical(as.vector(path), as.vector(table_path), info = info)
    expect_equal(attr(path, "log_prob"), attr(table_path, "log_prob"), tolerance = 1e-12,
                 info = info)

    g <- hsmm_gradient(init, trans, geo, emis)
    gt <- hsmm_gradient(init, trans, tab, emis)
    expect_named(g, c("loglik", "init_dist", "trans", "emis", "stay"))
    for (part in c("loglik", "init_dist", "trans", "emis")) {
      expect_equal(g[[part]], gt[[part]], tolerance = 1e-12, info = paste(info, part))
    }
    # the chain rule through the tables sums terms of both signs: compare
    # on the scale of the terms
    expect_equal(g$stay, stay_gradient_of_tables(gt, stay),
                 tolerance = 1e-12 * max(1, abs(gt$surv), abs(gt$pmf)) * n,
                 info = paste(info, "stay"))
  }
})

test_that("ties in the best segmentation are broken as with tables", {
  # every state and every segmentation alike, then two states alike
  cases <- list(
    uniform = list(init = rep(1 / 3, 3), trans = matrix(0.5, 3, 3) - diag(0.5, 3),
                   stay = rep(0.5, 3), emis = matrix(1, 12, 3)),
    staying = list(init = c(0.5, 0.5), trans = matrix(0.5, 2, 2), stay = c(0.5, 0.5),
                   emis = matrix(1, 8, 2)),
    pairs = list(init = c(0.25, 0.25, 0.5), trans = matrix(c(0, 0.5, 0.5, 0.5, 0, 0.5, 0.5, 0.5, 0),
                                                           3),
                 stay = c(0.75, 0.75, 0.5), emis = cbind(1, 1, rep(c(0.5, 2), 5))))
  for (name in names(cases)) {
    cs <- cases[[name]]
    n <- nrow(cs$emis)
    path <- hsmm_viterbi(cs$init, cs$trans, duration_geometric(cs$stay), cs$emis)
    table_path <- hsmm_viterbi(cs$init, cs$trans, geometric_as_table(cs$stay, n), cs$emis)
    expect_identical(as.vector(path), as.vector(table_path), info = name)
    expect_equal(attr(path, "log_prob"), attr(table_path, "log_prob"), tolerance = 1e-12,
                 info = name)
  }
})

test_that("values beyond the range of doubles come out as the log-space reference has them", {
  set.seed(42)
  K <- 3
  init <- random_probs(K)
  trans <- random_trans(K, FALSE)
  stay <- c(0.9, 0.6, 0.8)
  base <- matrix(runif(80 * K, 0.05, 2), 80)
  cases <- list(
    tiny_rows = {
      e <- base
      e[20:60, ] <- e[20:60, ] * 1e-320
      e
    },
    one_tiny_entry = {
      e <- base
      e[10, ] <- c(1e-320, 2e-310, 3e-315)
      e
    },
    zeros = {
      e <- base
      e[cbind(c(5, 30, 31, 70), c(1, 2, 2, 3))] <- 0
      e
    },
    huge = {
      e <- base
      e[40, ] <- e[40, ] * 1e200
      e
    })
  for (name in names(cases)) {
    emis <- cases[[name]]
    geo <- duration_geometric(stay)
    ref <- hmm_reference_log(init, trans, stay, emis)
    expect_equal(hsmm_loglik(init, trans, geo, emis), ref$loglik, tolerance = 1e-12, info = name)
    expect_equal(hsmm_scale(init, trans, geo, emis, log = TRUE), ref$log_scale,
                 tolerance = 1e-12, info = name)
    expect_equal(hsmm_posterior(init, trans, geo, emis), ref$posterior, tolerance = 1e-12,
                 info = name)
    g <- hsmm_gradient(init, trans, geo, emis)
    gt <- hsmm_gradient(init, trans, geometric_as_table(stay, nrow(emis)), emis)
    for (part in c("loglik", "init_dist", "trans")) {
      expect_equal(g[[part]], gt[[part]], tolerance = 1e-11, info = paste(name, part))
    }
  }

  # a state that starts with a subnormal weight and grows to take over:
  # what rounding loses at the start would be lost at the end too
  init <- c(1, 1e-320)
  emis <- cbind(rep(1e-3, 150), 1)
  ref <- hmm_reference_log(init, diag(2), c(1, 1), emis)
  geo <- duration_geometric(c(1, 1))
  expect_equal(hsmm_loglik(init, diag(2), geo, emis), ref$loglik, tolerance = 1e-12)
  expect_equal(hsmm_posterior(init, diag(2), geo, emis), ref$posterior, tolerance = 1e-12)
})

test_that("impossible data give -Inf, NaN and NA as for the other kinds", {
  set.seed(43)
  init <- c(0.5, 0.5)
  trans <- matrix(c(0, 1, 1, 0), 2)
  emis <- matrix(runif(40, 0.1, 1), 20)
  cases <- list(
    zero_row = list(stay = c(0.8, 0.7), at = 12L, emis = `[<-`(emis, 12, , 0)),
    # state 1 never ends, state 2 is the only one possible at 9
    no_way_out = list(stay = c(1, 0.7), at = 9L,
                      emis = `[<-`(`[<-`(emis, 1:8, 2, 0), 9, 1, 0)))
  for (name in names(cases)) {
    cs <- cases[[name]]
    geo <- duration_geometric(cs$stay)
    tab <- geometric_as_table(cs$stay, 20)
    expect_identical(hsmm_loglik(init, trans, geo, cs$emis), -Inf, info = name)
    log_scale <- hsmm_scale(init, trans, geo, cs$emis, log = TRUE)
    expect_identical(log_scale[cs$at], Inf, info = name)
    expect_true(all(is.nan(log_scale[-seq_len(cs$at)])), info = name)
    expect_equal(log_scale, hsmm_scale(init, trans, tab, cs$emis, log = TRUE), tolerance = 1e-12,
                 info = name)
    expect_true(all(is.nan(hsmm_posterior(init, trans, geo, cs$emis))), info = name)
    g <- hsmm_gradient(init, trans, geo, cs$emis)
    expect_identical(g$loglik, -Inf, info = name)
    expect_true(all(is.nan(unlist(g[-1]))), info = name)
    path <- hsmm_viterbi(init, trans, geo, cs$emis)
    expect_true(all(is.na(path)), info = name)
    expect_identical(attr(path, "log_prob"), -Inf, info = name)
  }
  # NaN stays NaN
  expect_identical(hsmm_loglik(init, trans, duration_geometric(c(NaN, 0.5)), emis), NaN)
})

test_that("the gradient agrees with central differences, and with one-sided ones at zeros", {
  set.seed(44)
  K <- 3
  n <- 40
  model <- list(init_dist = random_probs(K), trans = random_trans(K, FALSE),
                stay = c(0.85, 0.5, 0.7), emis = matrix(runif(n * K, 0.05, 2), n))
  model$emis[7, 2] <- 0
  loglik_at <- function(part) {
    function(x) {
      model[[part]] <- x
      # differences step off the simplex, which hsmm_loglik() refuses
      unchecked_loglik(model$init_dist, model$trans, new_duration_geometric(model$stay),
                       model$emis)
    }
  }
  g <- hsmm_gradient(model$init_dist, model$trans, duration_geometric(model$stay), model$emis)
  for (part in c("init_dist", "trans", "stay")) {
    expect_equal(g[[part]], central_diff_gradient(loglik_at(part), model[[part]]),
                 tolerance = 1e-7, info = part)
  }
  rows <- c(1, 2, 20, n)
  emis_diff <- central_diff_gradient(function(x) {
    e <- model$emis
    e[rows, ] <- x
    loglik_at("emis")(e)
  }, model$emis[rows, ])
  expect_equal(g$emis[rows, ], emis_diff, tolerance = 1e-7)
  expect_equal(g$emis[7, 2], forward_diff(loglik_at("emis"), model$emis, cbind(7, 2)),
               tolerance = 1e-6)
  # emissions times their derivative are the posterior
  expect_equal(model$emis * g$emis,
               hsmm_posterior(model$init_dist, model$trans, duration_geometric(model$stay),
                              model$emis), tolerance = 1e-13)
})

test_that("lists of series, names, printing and argument errors", {
  set.seed(45)
  init <- c(a = 0.4, b = 0.6)
  trans <- matrix(c(0.2, 0.7, 0.8, 0.3), 2, dimnames = list(c("a", "b"), c("a", "b")))
  geo <- duration_geometric(c(0.9, 0.6))
  one <- matrix(runif(20), 10, dimnames = list(NULL, c("a", "b")))
  two <- matrix(runif(12), 6)
  expect_equal(hsmm_loglik(init, trans, geo, list(one, two)),
               hsmm_loglik(init, trans, geo, one) + hsmm_loglik(init, trans, geo, two))
  expect_equal(hsmm_loglik(init, trans, list(geo, duration_geometric(c(0.5, 0.5))), list(one, two)),
               hsmm_loglik(init, trans, geo, one) +
                 hsmm_loglik(init, trans, duration_geometric(c(0.5, 0.5)), two))
  posts <- hsmm_posterior(init, trans, geo, list(x = one, y = two))
  expect_named(posts, c("x", "y"))
  expect_identical(colnames(posts$x), c("a", "b"))
  g <- hsmm_gradient(init, trans, duration_geometric(c(p = 0.9, q = 0.6)), one)
  expect_named(g$stay, c("p", "q"))
  expect_named(g$init_dist, c("a", "b"))
  expect_identical(dimnames(g$trans), dimnames(trans))
  # integers are numbers
  expect_equal(hsmm_loglik(init, trans, duration_geometric(c(1L, 0L)), one),
               hsmm_loglik(init, trans, duration_geometric(c(1, 0)), one))

  expect_output(print(duration_geometric(c(0.9, 0.6))),
                "^Geometric sojourn lengths: .*; 2 states, stay 0.9, 0.6$")
  expect_output(print(duration_geometric(0.5)), "1 state, stay 0.5$")

  errors <- list(
    list(quote(duration_geometric("a")),
         "^`stay` must be a numeric vector with one entry per state, got a character vector"),
    list(quote(duration_geometric(matrix(0.5, 2, 2))),
         "^`stay` must be a numeric vector .*, got a double matrix 2 x 2"),
    list(quote(hsmm_loglik(init, trans, duration_geometric(0.5), one)),
         "^`stay` must have one entry per state of `init_dist` \\(2\\), got a double vector of length 1"),
    list(quote(hsmm_posterior(init, trans, duration_geometric(1:3 / 4), list(one, two))),
         "^series 1 of `emis`: `stay` must have one entry per state"),
    list(quote(hsmm_viterbi(init, trans, geo, one[, 1, drop = FALSE])),
         "^`emis` must have one column per state"),
    list(quote(hsmm_simulate(10, init, trans, duration_geometric(c(0.5, 1.5)))),
         "^`stay` must hold probabilities in \\[0, 1\\], .*, got 1.5 for state 2$"),
    list(quote(hsmm_loglik(init, trans, list(stay = c(0.5, 0.5)), one)),
         "duration_table\\(\\), duration_poisson\\(\\) or duration_geometric\\(\\)"))
  for (e in errors) {
    expect_error(eval(e[[1]]), e[[2]], class = "quendal_argument_error", info = deparse(e[[1]]))
  }
})

test_that("simulated sojourns are 1 + geometric, and a fit recovers stay", {
  set.seed(46)
  trans <- matrix(c(0.3, 1, 0.7, 0), 2)
  stay <- c(0.8, 0.6)
  states <- hsmm_simulate(3000, c(1, 0), trans, duration_geometric(stay))
  # with zero diagonal in state 2 its runs are its sojourns
  runs <- path_sojourns(states)
  lengths_2 <- runs$length[runs$state == 2]
  expect_gt(chisq_pvalue(lengths_2, dgeom(0:20, 1 - stay[2])), 1e-4)
  # a sojourn that never ends reaches the end of the series
  expect_identical(hsmm_simulate(20, c(1, 0), trans, duration_geometric(c(1, 0.5))),
                   rep(1L, 20))

  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "a fit; too slow under valgrind")
  alternate <- matrix(c(0, 1, 1, 0), 2)
  states <- hsmm_simulate(2000, c(0.5, 0.5), alternate, duration_geometric(c(0.9, 0.8)))
  y <- rnorm(2000, c(0, 3)[states])
  fit <- hsmm_fit(y, 2, sojourn = "geometric", starts = 1)
  order <- order(fit$natural$emission[, "mean"])
  est <- fit$natural_coef[sprintf("dur_stay[%d]", order)]
  se <- fit$natural_se[sprintf("dur_stay[%d]", order)]
  expect_true(all(abs(est - c(0.9, 0.8)) < 4 * se))
  # the fit's log-likelihood is that of the same model as tables
  inputs <- likelihood_inputs(fit$model, fit$par)
  expect_equal(fit$loglik, hsmm_loglik(inputs$init_dist, inputs$trans,
                                       geometric_as_table(inputs$durations[[1]]$stay, 2000),
                                       inputs$emis[[1]]), tolerance = 1e-10)
})
