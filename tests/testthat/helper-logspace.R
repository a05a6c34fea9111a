# Plain-R references of the log-likelihood that work with logarithms
# throughout, so that they stay right where the scaled recursion underflows:
# a sojourn of probability e^-956, a density of 1e-300 at many points, a
# series of 100,000 points.  They follow the model directly, not the
# kernels' order of operations, and take arguments that are already double
# and large enough.

# The transition matrix of a sojourn that ends at time t: `trans` itself,
# or its slice t when it holds one matrix per time point.
trans_at <- function(trans, t) if (is.matrix(trans)) trans else trans[, , t]

# log(sum(exp(x))) without overflow or underflow.  All -Inf (or no terms)
# gives -Inf; NaN anywhere gives NaN; +Inf anywhere (and no NaN) gives +Inf.
logsumexp <- function(x) {
  if (length(x) == 0L) return(-Inf)
  if (anyNA(x)) return(NaN)
  top <- max(x)
  if (is.infinite(top)) return(top)
  top + log(sum(exp(x - top)))
}

# Log-likelihood by the forward recursion over sojourn starts and ends.
# log_pmf(len, s, m) and log_surv(len, s, m) give the log-probabilities that
# a sojourn in state m starting at time s (1-based) lasts exactly len points
# or len points or more; len and s may be vectors of equal length, m is one
# state.
#
#   start[s, m] = log P(a sojourn in m starts at s, y_1 .. y_{s-1})
#   end[t, m]   = log P(a sojourn in m ends at t, y_1 .. y_t)
#
# start[1, m] = log init_dist[m]
# end[t, m]   = logsumexp over s <= t of start[s, m] + log_pmf(t - s + 1, s, m)
#               + sum of log emis[s .. t, m]
# start[t + 1, k] = logsumexp over l of end[t, l] + log trans[l, k]
#                   (trans at t when it changes with time)
# and the log-likelihood is the logsumexp over m and s of start[s, m] +
# log_surv(T - s + 1, s, m) + sum of log emis[s .. T, m].
#
# The sums of log emissions of the sojourns still running are carried along
# (one addition per time point, so -Inf stays -Inf and no -Inf - -Inf
# appears), which makes the cost O(T^2 K) in vector operations over s.
ref_loglik_log <- function(init_dist, trans, log_pmf, log_surv, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  log_emis <- log(emis)
  start <- matrix(-Inf, n_times, n_states)
  start[1, ] <- log(init_dist)
  # seg[[m]][s]: sum of log emis[s .. t, m] for the sojourns started at s <= t
  seg <- rep(list(numeric(0)), n_states)
  for (t in seq_len(n_times)) {
    starts <- seq_len(t)
    lens <- t - starts + 1L
    ends <- numeric(n_states)
    for (m in seq_len(n_states)) {
      seg[[m]] <- c(seg[[m]], 0) + log_emis[t, m]
      if (t < n_times) {
        ends[m] <- logsumexp(start[starts, m] + log_pmf(lens, starts, m) + seg[[m]])
      } else {
        ends[m] <- logsumexp(start[starts, m] + log_surv(lens, starts, m) + seg[[m]])
      }
    }
    if (t == n_times) return(logsumexp(ends))
    log_trans <- log(trans_at(trans, t))
    for (k in seq_len(n_states)) start[t + 1L, k] <- logsumexp(ends + log_trans[, k])
  }
}

# Log-likelihood by enumerating every way of cutting 1..T into sojourns and
# giving each a state, for a handful of time points: the oracle for
# ref_loglik_log() itself.  Each way's log-probability is a plain sum of logs.
brute_force_loglik_log <- function(init_dist, trans, log_pmf, log_surv, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  stopifnot(n_times <= 7L)
  log_emis <- log(emis)
  terms <- numeric(0)
  walk <- function(start, prev, acc) {
    for (m in seq_len(n_states)) {
      w <- acc + (if (is.null(prev)) log(init_dist[m]) else log(trans_at(trans, start - 1L)[prev, m]))
      for (len in seq_len(n_times - start + 1L)) {
        last <- start + len - 1L
        we <- w + sum(log_emis[start:last, m])
        if (last == n_times) {
          terms <<- c(terms, we + log_surv(len, start, m))
        } else {
          walk(last + 1L, m, we + log_pmf(len, start, m))
        }
      }
    }
  }
  walk(1L, NULL, 0)
  logsumexp(terms)
}

# log_pmf and log_surv of a duration_table(): the logarithms of its cells.
log_durations_table <- function(durations) {
  log_pmf <- log(durations$pmf)
  log_surv <- log(durations$surv)
  list(pmf = function(len, s, m) log_pmf[len, m],
       surv = function(len, s, m) log_surv[len, m])
}

# log_pmf and log_surv of a duration_poisson(): length 1 + N, N Poisson with
# mean mean[m] or mean[s, m], in logarithms from R's own log densities and
# log tails, so that e^-956 is a number and not 0.  n_times bounds the
# lengths asked for; with one mean per state the values are tabulated once.
log_durations_poisson <- function(durations, n_times) {
  mean <- durations$mean
  log_tail <- function(len, mu) {
    out <- ppois(len - 2, mu, lower.tail = FALSE, log.p = TRUE)
    out[len == 1 & !is.nan(out)] <- 0  # P(N >= 0) = 1 for every valid mean
    out
  }
  if (is.matrix(mean)) {
    return(list(
      pmf = function(len, s, m) dpois(len - 1, mean[s, m], log = TRUE),
      surv = function(len, s, m) log_tail(len, mean[s, m])))
  }
  lens <- seq_len(n_times)
  log_pmf <- vapply(mean, function(mu) dpois(lens - 1, mu, log = TRUE), numeric(n_times))
  log_surv <- vapply(mean, function(mu) log_tail(lens, rep(mu, n_times)), numeric(n_times))
  log_pmf <- matrix(log_pmf, n_times)
  log_surv <- matrix(log_surv, n_times)
  list(pmf = function(len, s, m) log_pmf[len, m],
       surv = function(len, s, m) log_surv[len, m])
}

# log_pmf and log_surv of any description of sojourn lengths.
log_durations <- function(durations, n_times) {
  if (inherits(durations, "duration_table")) log_durations_table(durations)
  else log_durations_poisson(durations, n_times)
}

# f(init_dist, trans, log_pmf, log_surv, emis) on the arguments the
# package's functions take.
on_log_durations <- function(f, init_dist, trans, durations, emis) {
  d <- log_durations(durations, nrow(emis))
  f(as.double(init_dist), trans, d$pmf, d$surv, emis)
}

# The log-space reference for the arguments hsmm_loglik() takes.
ref_hsmm_loglik <- function(init_dist, trans, durations, emis) {
  on_log_durations(ref_loglik_log, init_dist, trans, durations, emis)
}

brute_force_hsmm_loglik <- function(init_dist, trans, durations, emis) {
  on_log_durations(brute_force_loglik_log, init_dist, trans, durations, emis)
}

# f(init_dist, trans, durations, emis) on a model held as a list.
apply_model <- function(f, model) f(model$init_dist, model$trans, model$durations, model$emis)

# Transitions to every other state with equal probability (one state stays).
no_self <- function(n_states) {
  trans <- matrix(1 / max(n_states - 1, 1), n_states, n_states)
  diag(trans) <- if (n_states == 1) 1 else 0
  trans
}

# Normal densities of the faithful eruption times, one column per state.
faithful_emis <- function(means, sds) {
  sapply(seq_along(means), function(m) dnorm(faithful$eruptions, means[m], sds[m]))
}

# A Poisson table over the faithful series' 272 lengths, for three states.
pois_table <- function(mean) matrix(dpois(0:271, mean), 272, 3)
