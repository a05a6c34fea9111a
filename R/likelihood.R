#' Scaling factors and log-likelihood of a hidden semi-Markov model
#'
#' `hsmm_scale()` runs the scaled forward recursion over one series and
#' returns its scaling factors; `hsmm_loglik()` returns the log-likelihood,
#' minus the sum of their logarithms, for one series or summed over several.
#'
#' The sojourn that covers the last time point need not end there: its
#' probability is that of lasting at least as long as observed.  Arguments
#' are checked for type and shape only; their values pass unjudged, so that
#' zeros, `NaN` or `Inf` probed by an optimiser come back in the result
#' rather than as an error.
#'
#' @param init_dist Numeric vector, one entry per state: the probability
#'   that the first sojourn is in each state.  Its length sets the number of
#'   states `K`.
#' @param trans Numeric `K x K` matrix: `trans[l, k]` is the probability that
#'   a sojourn in state `l` is followed by one in state `k`.  Self-transitions
#'   are allowed; set the diagonal to zero for the usual semi-Markov model.
#' @param durations Sojourn lengths, from [duration_table()] or
#'   [duration_poisson()]; for a list of series, either one description for
#'   all of them or a list with one per series.
#' @param emis Numeric matrix with one row per time point and one column per
#'   state: `emis[t, m]` is the density or probability of the observation at
#'   time `t` in state `m`.  For `hsmm_loglik()` also a list of such
#'   matrices, independent series that share the other parameters.
#'
#' @return `hsmm_scale()`: a numeric vector with one entry per time point,
#'   the reciprocal of the probability (density) of that time's observation
#'   given the earlier ones.  `hsmm_loglik()`: a single number.
#' @examples
#' set.seed(1)
#' y <- c(rnorm(30, 0), rnorm(20, 3), rnorm(30, 0))
#' emis <- cbind(dnorm(y, 0), dnorm(y, 3))
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' durations <- duration_poisson(c(20, 15))
#' hsmm_loglik(c(0.5, 0.5), trans, durations, emis)
#'
#' # the same with tabulated durations
#' pmf <- cbind(dpois(0:79, 20), dpois(0:79, 15))
#' hsmm_loglik(c(0.5, 0.5), trans, duration_table(pmf), emis)
#' head(hsmm_scale(c(0.5, 0.5), trans, duration_table(pmf), emis))
#'
#' # two independent series
#' hsmm_loglik(c(0.5, 0.5), trans, durations, list(emis, emis[1:40, ]))
#' @export
hsmm_scale <- function(init_dist, trans, durations, emis) {
  call <- sys.call()
  n_states <- check_init_dist(init_dist, call)
  check_matrix(trans, "trans", n_states, n_states, "one per state", "one per state", call = call)
  n_times <- check_emis(emis, n_states, call)
  if (!inherits(durations, "quendal_durations")) {
    argument_error(sprintf(paste("`durations` must describe sojourn lengths, made with",
                                 "duration_table() or duration_poisson(), got %s"),
                           describe(durations)), call)
  }
  as.vector(forward_scale(durations, init_dist, trans, emis, n_times, n_states, call))
}

#' @rdname hsmm_scale
#' @export
hsmm_loglik <- function(init_dist, trans, durations, emis) {
  if (is.list(emis) && !is.data.frame(emis)) {
    per_series <- inherits(durations, "quendal_durations")
    if (!per_series && (!is.list(durations) || length(durations) != length(emis))) {
      argument_error(sprintf(paste("`durations` must describe sojourn lengths, or be a list with",
                                   "one description per series (%d), got %s"),
                             length(emis), describe(durations)))
    }
    total <- 0
    for (i in seq_along(emis)) {
      dur_i <- if (per_series) durations else durations[[i]]
      total <- total - sum(log(hsmm_scale(init_dist, trans, dur_i, emis[[i]])))
    }
    return(total)
  }
  -sum(log(hsmm_scale(init_dist, trans, durations, emis)))
}

forward_scale <- function(durations, init_dist, trans, emis, n_times, n_states, call) {
  UseMethod("forward_scale")
}

#' @export
forward_scale.duration_table <- function(durations, init_dist, trans, emis, n_times, n_states,
                                         call) {
  check_matrix(durations$pmf, "pmf", n_times - 1L, n_states, "sojourn lengths 1 to T - 1",
               "one per state", at_least_rows = TRUE, call = call)
  check_matrix(durations$surv, "surv", n_times, n_states, "sojourn lengths 1 to T",
               "one per state", at_least_rows = TRUE, call = call)
  .Call(`_Quendal_loop`, init_dist, trans, durations$pmf, durations$surv, emis)
}

#' @export
forward_scale.duration_poisson <- function(durations, init_dist, trans, emis, n_times, n_states,
                                           call) {
  mean <- durations$mean
  if (is.matrix(mean)) {
    check_matrix(mean, "mean", n_times, n_states, "one per start time", "one per state",
                 at_least_rows = TRUE, call = call)
  } else if (length(mean) != n_states) {
    argument_error(sprintf(paste("`mean` must have one entry per state (%d), or be a matrix",
                                 "with one row per time point, got %s"),
                           n_states, describe(mean)), call)
  } else {
    mean <- matrix(as.double(mean), n_times, n_states, byrow = TRUE)
  }
  .Call(`_Quendal_iloop`, init_dist, trans, mean, emis)
}
