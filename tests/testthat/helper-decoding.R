# Plain-R references of the decoding functions (posterior state
# probabilities, most probable state sequence, gradient of the
# log-likelihood) and of simulation checks.  Like helper-logspace.R, whose
# logsumexp() and log-duration functions they reuse, they work with
# logarithms, follow the model directly and take arguments that are already
# double and large enough.  Their own oracles: enumeration of every labelled
# segmentation for a handful of time points, and the ordinary hidden Markov
# model that geometric sojourns amount to.

# ---------------------------------------------------------------------------
# Forward and backward in logarithms over sojourn starts and ends
# ---------------------------------------------------------------------------

# The quantities shared by the references, for log_pmf(len, s, m) and
# log_surv(len, s, m) as in helper-logspace.R.  Arrays are T x T x K, indexed
# [s, e, m] for a sojourn in state m from time s to time e (-Inf for e < s):
#
#   log_dur[s, e, m] = log pmf(e - s + 1, s, m) for e < T, log surv(T - s + 1,
#                      s, m) for e = T (the last sojourn need not end there)
#   seg[s, e, m]     = sum of log emis[s .. e, m]
#   start[s, m]      = log P(a sojourn in m starts at s, y_1 .. y_{s-1})
#   end[e, m]        = log P(a sojourn in m ends at e, y_1 .. y_e), e < T;
#                      end[T, m] is log P(the last sojourn is in m, y)
#   bstart[s, m]     = log P(y_s .. y_T | a sojourn in m starts at s)
#   bend[e, m]       = log P(y_{e+1} .. y_T | a sojourn in m ends at e), 0 at T
#
# The recursions are vector operations over s (forward) or e (backward), so
# the cost is O(T^2 K); sums of logs carry -Inf along (cumsum() of -Inf and
# finite numbers stays -Inf) and never form -Inf - -Inf.
decoding_tables <- function(init_dist, trans, log_pmf, log_surv, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  log_emis <- log(emis)
  log_trans <- function(t) log(trans_at(trans, t))
  log_dur <- seg <- array(-Inf, c(n_times, n_times, n_states))
  for (m in seq_len(n_states)) for (s in seq_len(n_times)) {
    ends <- s:n_times
    lens <- ends - s + 1L
    n <- length(lens)
    at_s <- rep(s, n - 1L)
    log_dur[s, ends, m] <- c(log_pmf(lens[-n], at_s, m), log_surv(lens[n], s, m))
    seg[s, ends, m] <- cumsum(log_emis[ends, m])
  }
  weight <- log_dur + seg

  start <- end <- matrix(-Inf, n_times, n_states)
  start[1, ] <- log(init_dist)
  for (t in seq_len(n_times)) {
    starts <- seq_len(t)
    for (m in seq_len(n_states)) end[t, m] <- logsumexp(start[starts, m] + weight[starts, t, m])
    if (t < n_times) {
      for (k in seq_len(n_states)) start[t + 1L, k] <- logsumexp(end[t, ] + log_trans(t)[, k])
    }
  }
  loglik <- logsumexp(end[n_times, ])

  bstart <- bend <- matrix(-Inf, n_times, n_states)
  bend[n_times, ] <- 0
  for (s in rev(seq_len(n_times))) {
    ends <- s:n_times
    for (m in seq_len(n_states)) bstart[s, m] <- logsumexp(weight[s, ends, m] + bend[ends, m])
    if (s > 1L) {
      for (l in seq_len(n_states)) bend[s - 1L, l] <- logsumexp(log_trans(s - 1L)[l, ] + bstart[s, ])
    }
  }
  list(log_dur = log_dur, seg = seg, weight = weight, start = start, end = end,
       bstart = bstart, bend = bend, loglik = loglik,
       loglik_backward = logsumexp(log(init_dist) + bstart[1, ]))
}

# P[s, e, m]: the probability, given all observations, that a sojourn in m
# runs from s to e.  Each term is the exponential of a log-probability, at
# most 1, so nothing overflows.
sojourn_probs <- function(tab) {
  dims <- dim(tab$weight)
  out <- array(0, dims)
  for (m in seq_len(dims[3])) {
    out[, , m] <- exp(tab$start[, m] + tab$weight[, , m] +
                        matrix(tab$bend[, m], dims[1], dims[2], byrow = TRUE) - tab$loglik)
  }
  out
}

# Posterior of the state at each time from the sojourn probabilities: the
# state at t is m when a sojourn in m starts at s <= t and ends at e >= t.
# Sums of non-negative terms only.
occupancy <- function(probs) {
  dims <- dim(probs)
  n_times <- dims[1]
  post <- matrix(0, n_times, dims[3])
  on_or_before <- upper.tri(matrix(0, n_times, n_times), diag = TRUE)  # [s, t]: s <= t
  for (m in seq_len(dims[3])) {
    p <- matrix(probs[, , m], n_times)
    # [s, t] = sum over e >= t of p[s, e]
    from_t <- t(apply(p, 1, function(row) rev(cumsum(rev(row)))))
    if (n_times == 1L) from_t <- matrix(from_t, 1)
    post[, m] <- colSums(from_t * on_or_before)
  }
  post
}

# Posterior state probabilities, T x K.
ref_posterior_log <- function(init_dist, trans, log_pmf, log_surv, emis) {
  tab <- decoding_tables(init_dist, trans, log_pmf, log_surv, emis)
  occupancy(sojourn_probs(tab))
}

# The most probable labelled segmentation by max-product in logarithms, with
# backpointers.  Ties: a sojourn ending at t takes its latest start, a new
# sojourn's predecessor is the smallest state, and the last sojourn is the
# one with the latest start and, among those, the smallest state.  Returns
# the state path and its log joint probability with the data.
ref_viterbi_log <- function(init_dist, trans, log_pmf, log_surv, emis) {
  tab <- decoding_tables(init_dist, trans, log_pmf, log_surv, emis)
  weight <- tab$weight
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  vstart <- vend <- matrix(-Inf, n_times, n_states)
  from_start <- matrix(NA_integer_, n_times, n_states)  # best start of a sojourn ending at t
  from_state <- matrix(NA_integer_, n_times, n_states)  # best predecessor of a sojourn from s
  vstart[1, ] <- log(init_dist)
  for (t in seq_len(n_times - 1L)) {
    starts <- seq_len(t)
    for (m in seq_len(n_states)) {
      v <- vstart[starts, m] + weight[starts, t, m]
      vend[t, m] <- max(v)
      from_start[t, m] <- max(which(v == vend[t, m]))
    }
    log_trans <- log(trans_at(trans, t))
    for (k in seq_len(n_states)) {
      v <- vend[t, ] + log_trans[, k]
      vstart[t + 1L, k] <- max(v)
      from_state[t + 1L, k] <- min(which(v == vstart[t + 1L, k]))
    }
  }
  last <- vstart + weight[, n_times, ]  # [s, m]: the last sojourn from s in m
  last <- matrix(last, n_times)
  log_prob <- max(last)
  best <- which(last == log_prob, arr.ind = TRUE)
  best <- best[best[, 1] == max(best[, 1]), , drop = FALSE]
  s <- best[1, 1]
  m <- min(best[, 2])
  path <- integer(n_times)
  e <- n_times
  repeat {
    path[s:e] <- m
    if (s == 1L) break
    e <- s - 1L
    m <- from_state[s, m]
    s <- from_start[e, m]
  }
  list(path = path, log_prob = log_prob)
}

# The gradient of the log-likelihood with respect to every input, from the
# expected use of each: the log-likelihood is a sum of products of the raw
# numbers, so its derivative with respect to one is the probability of the
# segmentations that use it, with that factor taken out once, over L.  For
# init_dist, trans, pmf and surv this is computed without dividing by the
# entry (so a zero entry has its derivative too); for emis it is the
# posterior over emis (NaN where emis is 0).  For Poisson means: the
# expected derivative of the log-probability of each sojourn.
ref_gradient_log <- function(init_dist, trans, durations, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  tab <- on_log_durations(decoding_tables, init_dist, trans, durations, emis)
  probs <- sojourn_probs(tab)
  out <- list(loglik = tab$loglik,
              init_dist = exp(tab$bstart[1, ] - tab$loglik),
              trans = 0 * trans,
              emis = occupancy(probs) / emis)
  # with a matrix per time point, the term of each time on its own
  if (n_times > 1L) for (l in seq_len(n_states)) for (k in seq_len(n_states)) {
    terms <- exp(tab$end[-n_times, l] + tab$bstart[-1, k] - tab$loglik)
    if (is.matrix(trans)) out$trans[l, k] <- sum(terms)
    else out$trans[l, k, -n_times] <- terms
  }
  if (inherits(durations, "duration_table")) {
    out$pmf <- 0 * durations$pmf
    out$surv <- 0 * durations$surv
    for (m in seq_len(n_states)) {
      # without the duration factor: start + emissions + what follows
      bare <- exp(tab$start[, m] + tab$seg[, , m] +
                    matrix(tab$bend[, m], n_times, n_times, byrow = TRUE) - tab$loglik)
      bare <- matrix(bare, n_times)
      for (len in seq_len(n_times - 1L)) {
        s <- seq_len(n_times - len)
        out$pmf[len, m] <- sum(bare[cbind(s, s + len - 1L)])
      }
      for (len in seq_len(n_times)) out$surv[len, m] <- bare[n_times - len + 1L, n_times]
    }
  } else {
    mean <- durations$mean
    by_start <- if (is.matrix(mean)) mean else matrix(mean, n_times, n_states, byrow = TRUE)
    per_start <- matrix(0, n_times, n_states)
    for (m in seq_len(n_states)) for (s in seq_len(n_times)) {
      mu <- by_start[s, m]
      lens <- seq_len(n_times - s + 1L)
      n <- length(lens)
      # d/dmu log dpois(len - 1, mu) and d/dmu log P(N >= len - 1)
      dlog <- (lens - 1) / mu - 1
      dlog[n] <- if (lens[n] == 1L) 0 else {
        exp(dpois(lens[n] - 2, mu, log = TRUE) -
              ppois(lens[n] - 2, mu, lower.tail = FALSE, log.p = TRUE))
      }
      p <- probs[s, s:n_times, m]
      per_start[s, m] <- sum(p[p > 0] * dlog[p > 0])
    }
    if (is.matrix(mean)) {
      out$mean <- 0 * mean
      out$mean[seq_len(n_times), ] <- per_start
    } else {
      out$mean <- colSums(per_start)
    }
  }
  out
}

# The same for the arguments the package's functions take.
ref_hsmm_posterior <- function(init_dist, trans, durations, emis) {
  on_log_durations(ref_posterior_log, init_dist, trans, durations, emis)
}

ref_hsmm_viterbi <- function(init_dist, trans, durations, emis) {
  on_log_durations(ref_viterbi_log, init_dist, trans, durations, emis)
}

# ---------------------------------------------------------------------------
# Enumeration, for T <= 6
# ---------------------------------------------------------------------------

# Every labelled segmentation of 1..T with its log weight (a plain sum of
# logs) and its state path.  Gives the posterior, the best path (no ties
# expected among random inputs) with its log weight, and the log-likelihood.
brute_force_decode <- function(init_dist, trans, log_pmf, log_surv, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  stopifnot(n_times <= 6L)
  log_emis <- log(emis)
  weights <- numeric(0)
  paths <- list()
  walk <- function(start, prev, acc, path) {
    for (m in seq_len(n_states)) {
      w <- acc + (if (is.null(prev)) log(init_dist[m]) else log(trans_at(trans, start - 1L)[prev, m]))
      for (len in seq_len(n_times - start + 1L)) {
        last <- start + len - 1L
        we <- w + sum(log_emis[start:last, m])
        p <- c(path, rep(m, len))
        if (last == n_times) {
          weights <<- c(weights, we + log_surv(len, start, m))
          paths[[length(paths) + 1L]] <<- p
        } else {
          walk(last + 1L, m, we + log_pmf(len, start, m), p)
        }
      }
    }
  }
  walk(1L, NULL, 0, integer(0))
  paths <- do.call(rbind, paths)
  loglik <- logsumexp(weights)
  share <- exp(weights - loglik)
  posterior <- sapply(seq_len(n_states), function(m) colSums(share * (paths == m)))
  posterior <- matrix(posterior, n_times, n_states)
  best <- which.max(weights)
  list(posterior = posterior, path = paths[best, ], log_prob = weights[best], loglik = loglik)
}

brute_force_hsmm_decode <- function(init_dist, trans, durations, emis) {
  on_log_durations(brute_force_decode, init_dist, trans, durations, emis)
}

# ---------------------------------------------------------------------------
# The ordinary hidden Markov model: geometric sojourns
# ---------------------------------------------------------------------------

# Sojourns of 1 + Geometric(1 - p_stay[m]) points and a transition matrix
# with zero diagonal: an HSMM that is the HMM with transition matrix `hmm`,
# hmm[m, m] = p_stay[m], hmm[m, k] = (1 - p_stay[m]) trans[m, k].  Every
# state path is then one labelled segmentation and back.
# A random transition matrix with a zero diagonal (0 for one state).
random_no_self <- function(n_states) {
  if (n_states == 1) return(matrix(0))
  trans <- matrix(runif(n_states^2), n_states)
  diag(trans) <- 0
  trans / rowSums(trans)
}

geometric_model <- function(p_stay, trans, n_times) {
  lens <- seq_len(n_times)
  surv <- outer(lens, p_stay, function(len, p) p^(len - 1))
  pmf <- outer(lens[-n_times], p_stay, function(len, p) dgeom(len - 1, 1 - p))
  list(durations = duration_table(pmf, surv),
       hmm = diag(p_stay, length(p_stay)) + (1 - p_stay) * trans)
}

# Forward-backward, scaled, for the HMM.
hmm_posterior <- function(init_dist, hmm, emis) {
  n_times <- nrow(emis)
  alpha <- beta <- matrix(0, n_times, ncol(emis))
  norm <- numeric(n_times)
  a <- init_dist * emis[1, ]
  for (t in seq_len(n_times)) {
    if (t > 1L) a <- as.vector(alpha[t - 1L, ] %*% hmm) * emis[t, ]
    norm[t] <- sum(a)
    alpha[t, ] <- a / norm[t]
  }
  beta[n_times, ] <- 1
  for (t in rev(seq_len(n_times - 1L))) {
    beta[t, ] <- as.vector(hmm %*% (emis[t + 1L, ] * beta[t + 1L, ])) / norm[t + 1L]
  }
  post <- alpha * beta
  list(posterior = post / rowSums(post), loglik = sum(log(norm)))
}

# Viterbi in logarithms for the HMM: the best state path and its log
# probability with the data.
hmm_viterbi <- function(init_dist, hmm, emis) {
  n_times <- nrow(emis)
  n_states <- ncol(emis)
  log_hmm <- log(hmm)
  delta <- matrix(-Inf, n_times, n_states)
  back <- matrix(NA_integer_, n_times, n_states)
  delta[1, ] <- log(init_dist) + log(emis[1, ])
  for (t in seq_len(n_times)[-1]) for (k in seq_len(n_states)) {
    v <- delta[t - 1L, ] + log_hmm[, k]
    back[t, k] <- which.max(v)
    delta[t, k] <- max(v) + log(emis[t, k])
  }
  path <- integer(n_times)
  path[n_times] <- which.max(delta[n_times, ])
  for (t in rev(seq_len(n_times - 1L))) path[t] <- back[t + 1L, path[t + 1L]]
  list(path = path, log_prob = max(delta[n_times, ]))
}

# ---------------------------------------------------------------------------
# Finite differences
# ---------------------------------------------------------------------------

# Central differences of f at x, an array of any shape, entry by entry, with
# a step relative to the entry (h itself for a zero entry).  The difference
# of the perturbed values is the one actually represented.
central_diff_gradient <- function(f, x, h = 1e-5) {
  grad <- x
  grad[] <- 0
  for (i in seq_along(x)) {
    step <- if (x[i] == 0) h else h * abs(x[i])
    up <- down <- x
    up[i] <- x[i] + step
    down[i] <- x[i] - step
    grad[i] <- (f(up) - f(down)) / (up[i] - down[i])
  }
  grad
}

# The derivative at a zero entry, where the function is only defined on the
# non-negative side: the second-order one-sided difference.
forward_diff <- function(f, x, i, h = 1e-6) {
  at <- function(v) {
    x[i] <- v
    f(x)
  }
  (-3 * at(0) + 4 * at(h) - at(2 * h)) / (2 * h)
}

# f(x) for one part of a model (a list with init_dist, trans, durations,
# emis): the log-likelihood by `loglik` with that piece replaced by x, one of
# "init_dist", "trans", "emis", "pmf", "surv", "mean".
# The log-likelihood as hsmm_loglik() computes it, without its checks: the
# gradient is the derivative with respect to each raw number, whose
# differences step off the probability simplex, where hsmm_loglik() refuses
# `init_dist` and `trans`.
unchecked_loglik <- function(init_dist, trans, durations, emis) {
  forward(init_dist, trans, durations, emis, length(init_dist), "loglik", call = NULL,
          checked = TRUE)
}

loglik_of_part <- function(model, part, loglik = unchecked_loglik) {
  function(x) {
    if (part %in% c("pmf", "surv", "mean")) model$durations[[part]] <- x
    else model[[part]] <- x
    loglik(model$init_dist, model$trans, model$durations, model$emis)
  }
}

model_part <- function(model, part) {
  if (part %in% c("pmf", "surv", "mean")) model$durations[[part]] else model[[part]]
}

duration_parts <- function(durations) {
  if (inherits(durations, "duration_table")) c("pmf", "surv") else "mean"
}

# ---------------------------------------------------------------------------
# Random models and simulation checks
# ---------------------------------------------------------------------------

# Random positive arguments: transition rows (zero diagonal if asked), a
# duration table (rows beyond the T - 1 and T needed if asked) or Poisson
# means, one per state or by start time (with extra rows if asked), and
# emissions, with one zero in each of `zero_rows` rows if there are two
# states or more (so that every observation stays possible).
decoding_model <- function(n_times, n_states, kind, zero_diagonal = FALSE, zero_rows = 0,
                           extra_rows = 0L) {
  trans <- matrix(runif(n_states^2, 0.1, 1), n_states)
  if (zero_diagonal && n_states > 1) diag(trans) <- 0
  trans <- trans / rowSums(trans)
  durations <- switch(kind,
    table = {
      rows <- n_times + extra_rows
      pmf <- matrix(runif(rows * n_states, 0.05, 1), rows, n_states)
      pmf <- sweep(pmf, 2, colSums(pmf) * 1.05, "/")
      duration_table(pmf[seq_len(max(rows - 1L, 1L)), , drop = FALSE],
                     rbind(1, 1 - apply(pmf, 2, cumsum))[seq_len(rows), , drop = FALSE])
    },
    poisson = duration_poisson(runif(n_states, 0.5, 8)),
    poisson_by_start = duration_poisson(matrix(runif((n_times + extra_rows) * n_states, 0.5, 8),
                                               n_times + extra_rows)))
  emis <- matrix(runif(n_times * n_states, 0.05, 2), n_times)
  if (n_states > 1) {
    rows <- sample(n_times, min(zero_rows, n_times))
    emis[cbind(rows, sample(n_states, length(rows), replace = TRUE))] <- 0
  }
  init_dist <- runif(n_states, 0.1, 1)
  list(init_dist = init_dist / sum(init_dist), trans = trans, durations = durations, emis = emis)
}

# The sojourns of a state path whose transition matrix has a zero diagonal:
# its runs, with state, start and length.  complete = FALSE keeps the last,
# which the end of the series cuts.
path_sojourns <- function(path, complete = TRUE) {
  runs <- rle(as.vector(path))
  out <- data.frame(state = runs$values, start = cumsum(c(1L, runs$lengths))[seq_along(runs$lengths)],
                    length = runs$lengths)
  if (complete) out[-nrow(out), , drop = FALSE] else out
}

# p-value of Pearson's chi-square test that the values (whole numbers from
# 1) come from the distribution probs[1], probs[2], ...: the values beyond
# it and the mass it leaves out form one more cell.  A value of probability
# zero gives 0; cells of expected count below 5 at either end are pooled
# with their neighbours.
chisq_pvalue <- function(values, probs) {
  n <- length(values)
  cells <- length(probs) + 1L
  counts <- tabulate(pmin(values, cells), cells)
  probs <- c(probs, max(0, 1 - sum(probs)))
  if (any(counts[probs == 0] > 0)) return(0)
  large <- which(n * probs >= 5)
  group <- pmin(pmax(seq_len(cells), min(large)), max(large))
  counts <- as.vector(tapply(counts, group, sum))
  expected <- n * as.vector(tapply(probs, group, sum))
  pos <- expected > 0
  pchisq(sum((counts[pos] - expected[pos])^2 / expected[pos]), sum(pos) - 1L, lower.tail = FALSE)
}
