# A series observed from an arbitrary time begins inside a sojourn: the
# first sojourn's lengths of its own (`first`), the remaining length of a
# sojourn under way (duration_remaining()) and the long-run share of time
# (stationary_init()).  The sweeps against enumeration of every
# segmentation and against log-space references in plain R
# (helper-logspace.R, helper-decoding.R), whose duration functions take
# the first sojourn's values at start 1; gradients against central
# differences.  These run compiled code under valgrind: small series.

# ---------------------------------------------------------------------------
# References
# ---------------------------------------------------------------------------

# log_pmf(len, s, m) and log_surv(len, s, m) of geometric lengths.
log_durations_geometric <- function(stay) {
  list(pmf = function(len, s, m) (len - 1) * log(stay[m]) + log1p(-stay[m]),
       surv = function(len, s, m) (len - 1) * log(stay[m]))
}

log_durations_any <- function(durations, n_times) {
  if (inherits(durations, "duration_geometric")) return(log_durations_geometric(durations$stay))
  log_durations(durations, n_times)
}

# The log survivor function P(D >= d), d = 1 .. n, of each state, from
# the definitions: a table's surv, R's log upper tail of 1 + Poisson (the
# first start time's means), the powers of a geometric `stay`.
log_survivor <- function(durations, n) {
  d <- seq_len(n)
  if (inherits(durations, "duration_table")) {
    surv <- durations$surv
    padded <- rbind(surv, matrix(0, max(0, n - nrow(surv)), ncol(surv)))
    return(log(padded[d, , drop = FALSE]))
  }
  if (inherits(durations, "duration_geometric")) {
    return(sapply(durations$stay, function(p) (d - 1) * log(p)))
  }
  mean <- durations$mean
  if (is.matrix(mean)) mean <- mean[1, ]
  sapply(mean, function(mu) ppois(d - 2, mu, lower.tail = FALSE, log.p = TRUE))
}

# The log-probabilities of the remaining length R of a sojourn under way,
# P(R = r) = P(D >= r) / E[D] and P(R >= r) = sum over j >= r of
# P(D >= j) / E[D], from the survivor function up to `depth` lengths (far
# past where it ends for the models here), in logarithms throughout.
log_remaining <- function(durations, depth = 600) {
  log_s <- matrix(log_survivor(durations, depth), depth)
  # tails summed from the longest lengths, log(exp(a) + exp(b)) at each
  log_tail <- log_s
  for (r in rev(seq_len(depth - 1L))) {
    a <- log_s[r, ]
    b <- log_tail[r + 1L, ]
    top <- pmax(a, b)
    log_tail[r, ] <- ifelse(top == -Inf, -Inf, top + log1p(exp(-abs(a - b))))
  }
  log_mean <- log_tail[1, ]
  list(pmf = sweep(log_s, 2, log_mean), surv = sweep(log_tail, 2, log_mean))
}

# The log duration functions of a model whose first sojourn (start 1) has
# lengths of its own: `first_pmf` and `first_surv` are log tables by
# length (rows 1 .. T at least), the others' from `durations`.
with_first <- function(durations, first_pmf, first_surv, n_times) {
  others <- log_durations_any(durations, n_times)
  list(pmf = function(len, s, m) {
         ifelse(s == 1, first_pmf[cbind(pmin(len, nrow(first_pmf)), m)], others$pmf(len, s, m))
       },
       surv = function(len, s, m) {
         ifelse(s == 1, first_surv[cbind(pmin(len, nrow(first_surv)), m)], others$surv(len, s, m))
       })
}

# The logarithms of a first sojourn's table, padded with zeros to T rows.
log_table <- function(table, n_times) {
  pad <- function(x, n) {
    rbind(x, matrix(0, max(0, n - nrow(x)), ncol(x)))[seq_len(n), , drop = FALSE]
  }
  list(pmf = log(pad(table$pmf, max(n_times - 1L, 1L))), surv = log(pad(table$surv, n_times)))
}

# The stationary distribution of `trans` from its eigenvector, and the mean
# sojourn lengths from the survivor function: the long-run share of time.
ref_stationary <- function(trans, durations) {
  e <- eigen(t(trans))
  nu <- Re(e$vectors[, which.min(abs(e$values - 1))])
  nu <- nu / sum(nu)
  share <- nu * exp(apply(matrix(log_survivor(durations, 600), 600), 2, logsumexp))
  share / sum(share)
}

# A table of lengths 1 to `n_rows` that ends there (each column sums to 1),
# with zero rows after it up to `rows`.
ending_table <- function(n_rows, n_states, rows = n_rows) {
  pmf <- matrix(runif(n_rows * n_states, 0.05, 1), n_rows, n_states)
  pmf <- sweep(pmf, 2, colSums(pmf), "/")
  duration_table(rbind(pmf, matrix(0, max(0, rows - n_rows), n_states)))
}

# The sojourn kinds, for a series of T points and K states.
sojourn_kinds <- function(T, K) {
  list(poisson = duration_poisson(runif(K, 0.5, 4)),
       poisson_by_start = duration_poisson(matrix(runif(T * K, 0.5, 4), T)),
       negbin = duration_table(sapply(seq_len(K), function(m) {
         dnbinom(0:1499, size = runif(1, 0.5, 3), mu = runif(1, 1, 4))
       })),
       table = ending_table(3, K, T + 1),
       geometric = duration_geometric(runif(K, 0.3, 0.8)))
}

# The log-likelihood as the R functions compute it, without their checks,
# so that differences may step off the probability simplex.
unchecked <- function(model, first) {
  forward(model$init_dist, model$trans, model$durations, model$emis, length(model$init_dist),
          "loglik", call = NULL, checked = TRUE, first = first)
}

# ---------------------------------------------------------------------------
# Enumeration
# ---------------------------------------------------------------------------

test_that("the stationary start of each sojourn kind agrees with every segmentation", {
  set.seed(3801)
  for (size in list(c(2, 1), c(2, 5), c(3, 4))) {
    K <- size[[1]]
    T <- size[[2]]
    kinds <- sojourn_kinds(T, K)
    for (name in names(kinds)) {
      durations <- kinds[[name]]
      trans <- random_no_self(K)
      emis <- matrix(runif(T * K, 0.05, 2), T)
      if (T > 1) emis[cbind(2, sample(K, 1))] <- 0
      init <- stationary_init(trans, durations)
      first <- duration_remaining(durations)
      ref <- log_remaining(durations)
      d <- with_first(durations, ref$pmf, ref$surv, T)
      brute <- brute_force_decode(init, trans, d$pmf, d$surv, emis)
      tiny <- 1e-250  # the sweeps over numbers with exponents of their own
      path <- hsmm_viterbi(init, trans, durations, emis, first = first)
      grad <- hsmm_gradient(init, trans, durations, emis, first = first)
      got <- list(init = init,
                  reference = ref_loglik_log(init, trans, d$pmf, d$surv, emis),
                  loglik = hsmm_loglik(init, trans, durations, emis, first = first),
                  scale = -sum(hsmm_scale(init, trans, durations, emis, log = TRUE, first = first)),
                  gradient = grad$loglik,
                  posterior = hsmm_posterior(init, trans, durations, emis, first = first),
                  emis_gradient = grad$emis * emis,
                  path_log_prob = attr(path, "log_prob"))
      want <- list(init = ref_stationary(trans, durations), reference = brute$loglik,
                   loglik = brute$loglik, scale = brute$loglik, gradient = brute$loglik,
                   posterior = brute$posterior, emis_gradient = brute$posterior,
                   path_log_prob = brute$log_prob)
      info <- sprintf("%s, K = %d, T = %d", name, K, T)
      expect_equal(got, want, tolerance = 1e-12, info = info)
      expect_identical(as.vector(path), as.integer(brute$path), info = info)
      expect_equal(list(hsmm_loglik(init, trans, durations, emis * tiny, first = first),
                        hsmm_posterior(init, trans, durations, emis * tiny, first = first)),
                   list(brute$loglik + T * log(tiny), brute$posterior), tolerance = 1e-14,
                   info = info)
    }
  }
})

test_that("a first sojourn of any table agrees with every segmentation, over every sweep", {
  set.seed(3802)
  for (size in list(c(1, 4), c(2, 6), c(3, 3))) {
    K <- size[[1]]
    T <- size[[2]]
    kinds <- sojourn_kinds(T, K)
    for (name in names(kinds)) {
      durations <- kinds[[name]]
      trans <- if (K == 1) matrix(1) else matrix(runif(K * K), K)
      trans <- trans / rowSums(trans)
      emis <- matrix(runif(T * K, 0.05, 2), T)
      init <- runif(K)
      init <- init / sum(init)
      # ending within the series (rows 1 and 2, with a zero cell), or not
      short <- ending_table(2, K)
      short$pmf[1, 1] <- 0
      short <- duration_table(sweep(short$pmf, 2, colSums(short$pmf), "/"))
      for (first in list(short, duration_poisson(runif(K, 0, 3)), duration_geometric(runif(K)))) {
        table <- Quendal:::first_table(first, T)
        logs <- log_table(table, T)
        d <- with_first(durations, logs$pmf, logs$surv, T)
        brute <- brute_force_decode(init, trans, d$pmf, d$surv, emis)
        info <- sprintf("%s, K = %d, T = %d, first %s", name, K, T, class(first)[1])
        path <- hsmm_viterbi(init, trans, durations, emis, first = first)
        # one-step-ahead probabilities give the factors
        predictive <- Quendal:::predictive_probs(init, trans, durations, emis, first)
        got <- list(loglik = hsmm_loglik(init, trans, durations, emis, first = first),
                    posterior = hsmm_posterior(init, trans, durations, emis, first = first),
                    path_log_prob = attr(path, "log_prob"),
                    predictive = rowSums(predictive * emis))
        want <- list(loglik = brute$loglik, posterior = brute$posterior,
                     path_log_prob = brute$log_prob,
                     predictive = 1 / hsmm_scale(init, trans, durations, emis, first = first))
        if (!inherits(durations, "duration_geometric")) {
          # every start and end time summed, as a test of the shorter sums
          whole <- structure(durations, whole_sweeps = TRUE)
          got$whole <- list(hsmm_loglik(init, trans, whole, emis, first = first),
                            hsmm_posterior(init, trans, whole, emis, first = first))
          want$whole <- list(brute$loglik, brute$posterior)
          expect_identical(hsmm_viterbi(init, trans, whole, emis, first = first), path)
        }
        expect_equal(got, want, tolerance = 1e-12, info = info)
        expect_identical(as.vector(path), as.integer(brute$path), info = info)
      }
    }
  }
})

test_that("geometric sojourns under way are the hidden Markov model itself", {
  set.seed(3803)
  K <- 3
  T <- 40
  trans <- random_no_self(K)
  durations <- duration_geometric(c(0.7, 0.9, 0.5))
  emis <- matrix(runif(T * K, 0.05, 2), T)
  init <- stationary_init(trans, durations)
  # the stationary distribution of the one-step matrix
  hmm <- diag(durations$stay) + (1 - durations$stay) * trans
  expect_equal(as.vector(init %*% hmm), as.vector(init), tolerance = 1e-14)
  expect_identical(duration_remaining(durations), durations)
  for (f in list(hsmm_loglik, hsmm_posterior, hsmm_viterbi, hsmm_gradient, hsmm_scale)) {
    expect_identical(f(init, trans, durations, emis, first = durations),
                     f(init, trans, durations, emis))
  }
  set.seed(1)
  with_first <- hsmm_simulate(50, init, trans, durations, first = durations)
  set.seed(1)
  expect_identical(with_first, hsmm_simulate(50, init, trans, durations))
})

test_that("series without a first sojourn of their own are unchanged, and lists take one each", {
  set.seed(3804)
  K <- 2
  trans <- random_no_self(K)
  durations <- duration_poisson(c(2, 5))
  emis <- list(a = matrix(runif(20), 10), b = matrix(runif(16), 8))
  init <- c(0.3, 0.7)
  first <- duration_remaining(durations)
  for (f in list(hsmm_loglik, hsmm_posterior, hsmm_viterbi, hsmm_gradient)) {
    expect_identical(f(init, trans, durations, emis, first = NULL), f(init, trans, durations, emis))
    both <- f(init, trans, durations, emis, first = list(first, NULL))
    one <- f(init, trans, durations, emis[1], first = first)
    other <- f(init, trans, durations, emis[2])
    if (is.list(both)) {
      expect_identical(both, c(one, other))
    } else {
      expect_equal(both, one + other)
    }
    expect_identical(f(init, trans, durations, emis, first = first),
                     f(init, trans, durations, emis, first = list(first, first)))
  }
})

# ---------------------------------------------------------------------------
# Gradients
# ---------------------------------------------------------------------------

test_that("the gradient with a first sojourn of its own, its tables included, is the derivative", {
  set.seed(3805)
  K <- 2
  T <- 5
  kinds <- sojourn_kinds(T, K)
  kinds$negbin <- NULL  # a long table, as `table`
  for (name in names(kinds)) {
    model <- list(init_dist = c(0.35, 0.65), trans = random_no_self(K), durations = kinds[[name]],
                  emis = matrix(runif(T * K, 0.05, 2), T))
    model$emis[3, 2] <- 0
    firsts <- list(duration_remaining(model$durations), ending_table(2, K),
                   duration_poisson(matrix(c(1.5, 3, 2, 2), 2, byrow = TRUE)),
                   duration_geometric(c(0.4, 0.7)))
    for (first in firsts) {
      if (identical(first, model$durations)) next  # the hidden Markov model itself
      grad <- hsmm_gradient(model$init_dist, model$trans, model$durations, model$emis,
                            first = first)
      info <- sprintf("%s, first %s", name, class(first)[1])
      expect_equal(grad$loglik, unchecked(model, first), tolerance = 1e-13, info = info)
      parts <- c("init_dist", "trans", if (inherits(model$durations, "duration_geometric")) "stay"
                 else duration_parts(model$durations))
      for (part in parts) {
        in_durations <- part %in% c("pmf", "surv", "mean", "stay")
        x <- if (in_durations) model$durations[[part]] else model[[part]]
        f <- function(x) {
          if (in_durations) model$durations[[part]] <- x else model[[part]] <- x
          unchecked(model, first)
        }
        expect_equal(grad[[part]], central_diff_gradient(f, x), tolerance = 1e-6,
                     info = paste(info, part))
      }
      # the zero emission: the one-sided derivative
      f <- function(x) {
        model$emis <- x
        unchecked(model, first)
      }
      expect_equal(grad$emis[3, 2], forward_diff(f, model$emis, cbind(3, 2)), tolerance = 1e-5,
                   info = info)
      # the first sojourn's own parts; a table's rows beyond the series are
      # never read
      expect_named(grad$first, names(first))
      for (part in names(first)) {
        x <- first[[part]]
        rows <- if (is.matrix(x)) seq_len(min(nrow(x), T)) else NULL
        g <- grad$first[[part]]
        expect_identical(dim(g), dim(x))
        if (!is.null(rows)) {
          expect_true(all(g[-rows, ] == 0), info = paste(info, part))
          g <- g[rows, , drop = FALSE]
        }
        f <- function(y) {
          if (!is.null(rows)) {
            z <- x
            z[rows, ] <- y
            y <- z
          }
          first[[part]] <- y
          unchecked(model, first)
        }
        at <- if (is.null(rows)) x else x[rows, , drop = FALSE]
        expect_equal(g, central_diff_gradient(f, at), tolerance = 1e-6, info = paste(info, part))
      }
    }
  }
})

test_that("no sojourn of the others starts where the first does", {
  set.seed(3806)
  T <- 8
  mean <- matrix(runif(T * 2, 1, 4), T)
  durations <- duration_poisson(mean)
  emis <- matrix(runif(T * 2), T)
  first <- duration_remaining(durations)
  # the first sojourn takes the means of the first time point
  expect_identical(first, duration_remaining(duration_poisson(mean[1, ])))
  grad <- hsmm_gradient(c(0.5, 0.5), random_no_self(2), durations, emis, first = first)
  expect_identical(grad$mean[1, ], c(0, 0))
  # (a sojourn from the last time point lasts at least 1 point, whatever its mean)
  expect_true(all(grad$mean[2:(T - 1), ] != 0))
  shared <- hsmm_gradient(c(0.5, 0.5), random_no_self(2), duration_poisson(mean[1, ]), emis,
                          first = first)
  expect_length(shared$mean, 2)
})

test_that("a gradient inside the support leaves the first table's cells beyond it at 0", {
  set.seed(3807)
  T <- 7
  model <- decoding_model(T, 2, "poisson")
  first <- ending_table(3, 2, T)
  all_cells <- call_sweep("gradient", model$init_dist, model$trans, model$durations, model$emis,
                          first)
  inside <- call_sweep("gradient_support", model$init_dist, model$trans, model$durations,
                       model$emis, first)
  expect_identical(inside[c("loglik", "init_dist", "trans", "emis", "mean")],
                   all_cells[c("loglik", "init_dist", "trans", "emis", "mean")])
  expect_identical(inside$first$pmf[1:3, ], all_cells$first$pmf[1:3, ])
  expect_true(all(inside$first$pmf[-(1:3), ] == 0))
  expect_true(all(all_cells$first$pmf[4:(T - 1), ] != 0))
})

# ---------------------------------------------------------------------------
# Long series
# ---------------------------------------------------------------------------

test_that("long series cost the first sojourn's support, and the sweeps agree", {
  set.seed(3808)
  T <- 3000
  K <- 2
  trans <- random_no_self(K)
  durations <- duration_poisson(c(4, 9))
  y <- rnorm(T, c(0, 2)[cumsum(rpois(T, 0.15) > 0) %% 2 + 1])
  emis <- cbind(dnorm(y, 0), dnorm(y, 2))
  init <- stationary_init(trans, durations)
  first <- duration_remaining(durations)
  expect_lt(nrow(first$surv), T)  # a table shorter than the series
  # the same table to the end of the series: zeros past its end
  padded <- duration_table(rbind(first$pmf, matrix(0, T - nrow(first$pmf), K)),
                           rbind(first$surv, matrix(0, T - nrow(first$surv), K)))
  loglik <- hsmm_loglik(init, trans, durations, emis, first = first)
  expect_identical(hsmm_loglik(init, trans, durations, emis, first = padded), loglik)
  # a matrix per time point goes to the sweep carrying exponents
  by_time <- array(trans, c(K, K, T))
  expect_equal(hsmm_loglik(init, by_time, durations, emis, first = first), loglik,
               tolerance = 1e-12)
  post <- hsmm_posterior(init, trans, durations, emis, first = first)
  expect_identical(hsmm_posterior(init, trans, durations, emis, first = padded), post)
  expect_equal(rowSums(post), rep(1, T), tolerance = 1e-12)
  path <- hsmm_viterbi(init, trans, durations, emis, first = first)
  expect_identical(hsmm_viterbi(init, trans, durations, emis, first = padded), path)
  expect_lt(attr(path, "log_prob"), loglik)
  grad <- hsmm_gradient(init, trans, durations, emis, first = first)
  expect_equal(grad$loglik, loglik, tolerance = 1e-12)
  expect_equal(grad$emis * emis, post, tolerance = 1e-10)
})

# ---------------------------------------------------------------------------
# The remaining length and the long-run share
# ---------------------------------------------------------------------------

test_that("the remaining length is the forward recurrence time, ending where the survivor does", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(3809)
  cases <- list(poisson = duration_poisson(c(0, 0.3, 5, 40)),
                table = ending_table(6, 3, 10),
                negbin = duration_table(cbind(dnbinom(0:299, 1.5, mu = 6))))
  for (name in names(cases)) {
    durations <- cases[[name]]
    remaining <- duration_remaining(durations)
    expect_s3_class(remaining, "duration_table")
    n <- nrow(remaining$pmf)
    expect_identical(nrow(remaining$surv), n + 1L)
    expect_identical(unname(remaining$surv[n + 1L, ]), rep(0, ncol(remaining$pmf)))
    # the definitions rounded once: to the last places in the normal range
    # (as far as the logarithms of the reference tell), to a few of the
    # least subnormals below it
    ref <- log_remaining(durations)
    for (part in c("pmf", "surv")) {
      got <- remaining[[part]][seq_len(n), , drop = FALSE]
      want <- ref[[part]][seq_len(n), , drop = FALSE]
      normal <- want > log(2^-1022)
      expect_equal(log(got[normal]), want[normal], tolerance = 1e-13, info = name)
      below <- exp(want[!normal])
      expect_true(all(abs(got[!normal] - below) <= 2 * 2^-1074 + 1e-12 * below), info = name)
    }
    expect_equal(colSums(remaining$pmf), rep(1, ncol(remaining$pmf)), tolerance = 1e-14)
    expect_identical(unname(remaining$surv[1, ]), rep(1, ncol(remaining$pmf)))
    # the table ends with the survivor function of the durations
    log_s <- matrix(log_survivor(durations, 2000), 2000)
    expect_identical(n, max(which(rowSums(exp(log_s) > 0) > 0)), info = name)
  }
  # the mean 0: one point left, always
  zero <- duration_remaining(duration_poisson(0))
  expect_identical(zero$pmf, matrix(1, 1, 1))
  expect_identical(zero$surv, matrix(c(1, 0), 2, 1))
  # a long table: linear in its length
  long <- duration_remaining(duration_poisson(1e5))
  expect_gt(nrow(long$pmf), 1e5)
  expect_equal(sum(long$pmf), 1, tolerance = 1e-12)
  # NaN passes, as an optimiser's probe
  probe <- duration_remaining(duration_poisson(c(NaN, 2)))
  expect_true(all(is.nan(probe$pmf[, 1])))
  expect_false(anyNA(probe$pmf[, 2]))
})

test_that("the long-run share of time keeps tiny shares and leaves transient states out", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(3810)
  for (K in 1:5) {
    trans <- if (K == 1) matrix(1) else random_no_self(K)
    for (durations in list(duration_poisson(runif(K, 0, 9)), ending_table(4, K),
                           duration_geometric(runif(K, 0, 0.9)))) {
      expect_equal(stationary_init(trans, durations), ref_stationary(trans, durations),
                   tolerance = 1e-12)
    }
  }
  # a state entered with probability 1e-300: its share, to the last places
  tiny <- matrix(c(1 - 1e-300, 1, 1e-300, 0), 2)
  share <- stationary_init(tiny, duration_geometric(c(0, 0)))
  expect_equal(share[2] / 1e-300, 1, tolerance = 1e-14)
  # state 3 is left and never entered again; state 4 is its own
  trans <- rbind(c(0, 1, 0), c(1, 0, 0), c(0.5, 0.5, 0))
  share <- stationary_init(trans, duration_poisson(c(1, 3, 2)))
  expect_identical(share[[3]], 0)
  expect_equal(share[1:2], c(2, 4) / 6, tolerance = 1e-15)
  named <- matrix(c(0, 1, 1, 0), 2, dimnames = list(c("rest", "move"), c("rest", "move")))
  expect_named(stationary_init(named, duration_poisson(c(1, 2))), c("rest", "move"))
  expect_true(all(is.nan(stationary_init(named, duration_poisson(c(NaN, 2))))))
})

# ---------------------------------------------------------------------------
# The stationary process
# ---------------------------------------------------------------------------

test_that("simulation from the stationary start is a stretch of the stationary process", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(3811)
  K <- 3
  n <- 12
  trans <- random_no_self(K)
  for (durations in list(duration_poisson(c(1, 5, 2.5)), ending_table(5, K))) {
    init <- stationary_init(trans, durations)
    remaining <- duration_remaining(durations)
    draws <- replicate(3000, hsmm_simulate(n, init, trans, durations, first = remaining))
    # the state at the first and at the last time point: the long-run shares
    for (t in c(1, n)) {
      observed <- tabulate(draws[t, ], K)
      expect_gt(suppressWarnings(chisq.test(observed, p = init))$p.value, 1e-3)
    }
    # the first sojourn's remaining length (a run: no state follows itself),
    # cut at n
    first_run <- apply(draws, 2, function(path) rle(path)$lengths[1])
    for (m in seq_len(K)) {
      runs <- first_run[draws[1, ] == m]
      probs <- remaining$pmf[seq_len(min(n - 1, nrow(remaining$pmf))), m]
      expect_gt(chisq_pvalue(runs, probs), 1e-3)
    }
  }
  # the first sojourn's lengths drawn from a table of its own
  draws <- replicate(2000, hsmm_simulate(6, c(1, 0), no_self(2), duration_poisson(c(1, 1)),
                                         first = duration_table(cbind(c(0.2, 0.8), c(1, 0)))))
  expect_gt(chisq_pvalue(apply(draws, 2, function(p) rle(p)$lengths[1]), c(0.2, 0.8)), 1e-3)
})

# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

test_that("the first sojourn's lengths, the remaining length and the share are checked", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  init <- c(0.5, 0.5)
  trans <- matrix(c(0, 1, 1, 0), 2)
  durations <- duration_poisson(c(2, 3))
  emis <- matrix(0.5, 6, 2)
  error <- function(expr, pattern, class = "quendal_argument_error") {
    expect_error(expr, pattern, class = class)
  }
  for (f in list(hsmm_loglik, hsmm_posterior, hsmm_viterbi, hsmm_gradient, hsmm_scale)) {
    error(f(init, trans, durations, emis, first = matrix(0.5, 6, 2)), "`first` must be NULL")
    error(f(init, trans, durations, emis, first = duration_poisson(1:3)), "`mean` must have")
    error(f(init, trans, durations, emis, first = duration_geometric(0.5)), "`stay` must have")
    # a table that stops before the series without ending
    error(f(init, trans, durations, emis, first = duration_table(matrix(0.25, 3, 2))),
          "must have at least T = 6 rows .* or end in a row of 0")
    ended <- duration_table(matrix(c(0.5, 0.5, 0), 3, 2), matrix(c(1, 0.5, 0, 0), 4, 2))
    expect_error(f(init, trans, durations, emis, first = ended), NA)
    error(f(init, trans, durations, emis, first = duration_table(matrix(1, 1, 3))),
          "one column per state")
  }
  error(hsmm_loglik(init, trans, durations, list(emis, emis), first = list(NULL)),
        "one description \\(or NULL\\) per series \\(2\\)")
  error(hsmm_posterior(init, trans, durations, list(emis, emis),
                       first = list(NULL, duration_poisson(1))),
        "series 2 of `emis`: `mean` must have")
  error(hsmm_simulate(5, init, trans, durations, first = "stationary"), "`first` must be NULL")
  error(hsmm_simulate(5, init, trans, durations, first = duration_poisson(c(1, Inf))),
        "`mean` must be finite")
  # the remaining length and the long-run share
  error(duration_remaining(duration_table(matrix(0.25, 3, 1))), "must end in a row of 0",
        "quendal_value_error")
  error(stationary_init(trans, duration_table(matrix(0.25, 3, 2))), "must end in a row of 0",
        "quendal_value_error")
  error(duration_remaining(duration_poisson(c(1, Inf))), "`mean` must be finite",
        "quendal_value_error")
  error(stationary_init(trans, duration_poisson(c(1, Inf))), "state 2 is infinite",
        "quendal_value_error")
  error(stationary_init(trans, duration_geometric(c(1, 0.5))), "state 1 is infinite",
        "quendal_value_error")
  error(duration_remaining(list(mean = 2)), "`durations` must describe sojourn lengths")
  error(stationary_init(array(trans, c(2, 2, 3)), durations), "an array of matrices")
  error(stationary_init(matrix(1, 2, 2), durations), "row 1 of `trans` sums to 2")
  error(stationary_init(trans, duration_poisson(1:3)), "one entry per state of `trans` \\(2\\)")
  error(stationary_init(diag(2), durations), "2 closed classes of states \\(1; 2\\)")
})
