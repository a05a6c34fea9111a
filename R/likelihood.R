#' Scaling factors and log-likelihood of a hidden semi-Markov model
#'
#' `hsmm_scale()` runs the scaled forward recursion over one series and
#' returns its scaling factors; `hsmm_loglik()` returns the log-likelihood,
#' minus the sum of their logarithms, for one series or summed over several.
#'
#' Both ends of the series.  The first sojourn starts at the first time
#' point, in state `m` with probability `init_dist[m]`; by default its
#' length follows `durations` like every other, as for a series that
#' begins with a sojourn.  A series observed from an arbitrary time starts
#' inside one instead: give its first sojourn lengths of their own with
#' `first`, usually the remaining length of the sojourn under way,
#' `first = duration_remaining(durations)`, with `init_dist =
#' stationary_init(trans, durations)`, the long-run share of time in each
#' state.  The sojourn that covers the last time point need not end there:
#' its probability is that of lasting at least as long as observed.
#'
#' Arguments are checked for type, shape and value, with errors of class
#' `"quendal_argument_error"` that name the argument; those about values
#' have the subclass `"quendal_value_error"` and name the first offending
#' entry.  `init_dist` holds probabilities, in `[0, 1]`, that sum to 1;
#' `trans` too, row by row (in every matrix of an array but the last,
#' which is never used); "sum to 1" means within `1e-8`, which rounding
#' never reaches and which takes probabilities printed to 8 decimal
#' places.  `emis` is not negative (`Inf` is allowed).  The values of
#' `durations` and `first` are judged once, by [duration_table()] and its
#' siblings that make them.  `NaN` passes everywhere,
#' as the failed probe of an optimiser, and comes back in the result.
#' `NA` in `emis` is refused with an error of class
#' `"quendal_missing_data"` (a subclass of `"quendal_argument_error"`): a
#' missing observation is written as a row of ones, which adds no
#' information about the states.  The checks cost a pass or two over each
#' argument, without copies of it.
#'
#' The recursion first runs in ordinary double precision, which is fast and
#' exact to the bit.  When one of its factors comes out as zero, negative,
#' infinite, `NaN` or larger than `2^450` (a normaliser so small that the
#' recursion's intermediate products, near the product of two normalisers,
#' may have lost precision below the range of doubles, as with densities of
#' `1e-200`), the series is run again in logarithms, which can neither
#' overflow nor underflow.  Then a time
#' point whose observation is impossible under the model has the factor
#' `Inf` (and the log factor `Inf`), the factors after it are `NaN`, and
#' `hsmm_loglik()` is `-Inf`.  The log-likelihood is `NaN` only when an
#' input is `NaN`.
#'
#' Cost.  Each time point sums only over the sojourns that can still be
#' running: start times whose duration probabilities are not exactly 0 as
#' doubles (see [Quendal-package]).  The double-precision recursion is then
#' linear in the length of the series, and gives the factors of the sum
#' over every start time, bit for bit, wherever those are finite.  For
#' Poisson lengths R's zeros beyond that support are rounded, not true
#' zeros; the recursion bounds what it leaves out and, in the rare case
#' where that cannot be shown negligible, sums every start time.  The
#' recursion in logarithms is linear as well for tables; with Poisson
#' lengths, whose probabilities it keeps below the range of doubles, it
#' sums every start time, at a cost in proportion to `T^2`.
#'
#' With [duration_geometric()] the model is an ordinary hidden Markov model
#' and the recursion is the hidden Markov one, in time proportional to
#' `T K^2`; the factors are the same, `1 / P(y_t | y_<t)`.  It runs over
#' doubles first and again with exponents of its own when a normaliser
#' leaves `2^-300` to `2^300` or a value lost to underflow could grow back
#' to matter.
#'
#' The first sojourn, with lengths of its own, is summed apart from the
#' others: it has one start, the first time point, and costs on the order
#' of its support times `K`, the rows of its table up to the last that is
#' not 0.  Its lengths are taken as a table: a table as it is, Poisson or
#' geometric lengths as R gives their probabilities for 1 to `T` points,
#' with the table's zeros the model's own.  Geometric sojourns have no
#' memory: a geometric `first` with the `stay` of geometric `durations`
#' (as [duration_remaining()] gives it) is the hidden Markov model itself,
#' and changes nothing.  Any other `first` with geometric `durations` has
#' them taken as a table of `T` rows, and the recursion of tables then
#' costs on the order of `T^2 K` where `stay^T` is not below the range of
#' doubles.
#'
#' @param init_dist Numeric vector, one entry per state: the probability
#'   that the first sojourn is in each state, summing to 1.  Its length sets
#'   the number of states `K`.
#' @param trans Numeric `K x K` matrix: `trans[l, k]` is the probability that
#'   a sojourn in state `l` is followed by one in state `k`; each row sums
#'   to 1.  Self-transitions
#'   are allowed; set the diagonal to zero for the usual semi-Markov model.
#'   For transitions that change with time, a `K x K x T` array, one matrix
#'   per time point: `trans[l, k, t]` is the probability that a sojourn in
#'   `l` that ends at time `t` is followed by one in `k` (starting at
#'   `t + 1`); the last matrix is never used.  Such an array goes to the
#'   recursion that carries its own exponents, which gives the same values
#'   to rounding.  For a list of series, one matrix or array for all of them
#'   or a list with one per series.
#' @param durations Sojourn lengths, from [duration_table()],
#'   [duration_poisson()] or [duration_geometric()]; for a list of series,
#'   either one description for all of them or a list with one per series.
#' @param emis Numeric matrix with one row per time point and one column per
#'   state: `emis[t, m]` is the density or probability of the observation at
#'   time `t` in state `m`, 0 or more.  A missing observation is a row of
#'   ones; `NA` is an error.  For `hsmm_loglik()` also a list of such matrices,
#'   independent series that share the other parameters.
#' @param first The first sojourn's lengths: `NULL`, as the others', or a
#'   description of their own ([duration_remaining()], [duration_table()],
#'   [duration_poisson()] or [duration_geometric()]), with one column or
#'   entry per state.  A table needs the rows of `durations`' (`T - 1` of
#'   `pmf`, `T` of `surv`) unless it ends before, with a last row of `surv`
#'   that is 0 and `pmf` up to the row before it, as the tables of
#'   [duration_remaining()] do.  Poisson means by start time give the
#'   first sojourn those of the first time point, `mean[1, ]`.  For a list
#'   of series, one for all of them or a list with one (or `NULL`) per
#'   series.
#' @param log `TRUE` to return the logarithms of the factors.  A factor
#'   beyond the range of doubles, as when the density of an observation
#'   given the earlier ones is below `1e-308`, only comes back intact as a
#'   logarithm; without `log = TRUE` it is `Inf` (or `0`).
#'
#' @return `hsmm_scale()`: a numeric vector with one entry per time point,
#'   the reciprocal of the probability (density) of that time's observation
#'   given the earlier ones, or its logarithm.  `hsmm_loglik()`: a single
#'   number.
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
#' # geometric sojourns: the ordinary hidden Markov model
#' hsmm_loglik(c(0.5, 0.5), trans, duration_geometric(c(0.95, 0.93)), emis)
#'
#' # a series observed from an arbitrary time: the first sojourn is under way
#' hsmm_loglik(stationary_init(trans, durations), trans, durations, emis,
#'             first = duration_remaining(durations))
#'
#' # rows of `trans` must sum to 1
#' try(hsmm_loglik(c(0.5, 0.5), matrix(1, 2, 2), durations, emis))
#'
#' # two independent series
#' hsmm_loglik(c(0.5, 0.5), trans, durations, list(emis, emis[1:40, ]))
#'
#' # a missing observation adds no information
#' emis[10, ] <- 1
#' hsmm_loglik(c(0.5, 0.5), trans, durations, emis)
#'
#' # an observation of density about 1e-320: its factor is beyond double range
#' tiny <- rbind(c(0.4, 0.1), c(1e-320, 2e-320))
#' hsmm_scale(c(0.5, 0.5), trans, durations, tiny)
#' hsmm_scale(c(0.5, 0.5), trans, durations, tiny, log = TRUE)
#' @export
hsmm_scale <- function(init_dist, trans, durations, emis, log = FALSE, first = NULL) {
  call <- sys.call()
  if (!isTRUE(log) && !isFALSE(log)) {
    got <- if (identical(log, NA)) "NA" else describe(log)
    argument_error(sprintf("`log` must be TRUE or FALSE, got %s", got), call)
  }
  n_states <- check_model(init_dist, trans, call)
  # primitives first: the usual single series and matrix skip a call
  if (is.list(trans) || is.list(emis)) trans <- trans_by_series(trans, emis, call)
  forward(init_dist, trans, durations, emis, n_states, if (log) "log_scale" else "scale", call,
          first = first)
}

#' @rdname hsmm_scale
#' @export
hsmm_loglik <- function(init_dist, trans, durations, emis, first = NULL) {
  call <- sys.call()
  n_states <- check_model(init_dist, trans, call)
  # primitives first: the usual single series and matrix skip a call
  if (is.list(trans) || is.list(emis)) trans <- trans_by_series(trans, emis, call)
  if (!is_series_list(emis)) {
    return(forward(init_dist, trans, durations, emis, n_states, "loglik", call, first = first))
  }
  durations <- durations_by_series(durations, emis, call)
  first <- first_by_series(first, emis, call)
  total <- 0
  for (i in seq_along(emis)) {
    total <- total + forward(init_dist, trans[[i]], durations[[i]], emis[[i]], n_states, "loglik",
                             call, series = i, first = first[[i]])
  }
  total
}

# The exact recursion multiplies each running product by the next emission
# before it rescales it, so its intermediates are near the product of two
# normalisers: with normalisers below 2^-450 (factors above 2^450) a term
# that matters may have passed through the subnormal range and lost its
# precision, or vanished.  Such factors go to the recursion in logarithms.
max_fast_scale <- 2^450

# The worker behind hsmm_scale() and hsmm_loglik(): checks one series
# against the model (`init_dist` and `trans` are checked already and have
# `n_states` states), runs the fast recursion and, when its factors are not
# all usable, the one in logarithms.  `out` is "scale", "log_scale" or
# "loglik"; `call` is the user's call, which errors show, and `series` the
# index of the series in a list.  With `checked`, the series is known to
# suit the model (a fit's objective builds both), and is not checked again.
# `first` is the first sojourn's lengths (see sojourn_lengths()); `options`,
# how the sweeps run (see sweep_options()), read from the durations the
# routines are given.
forward <- function(init_dist, trans, durations, emis, n_states, out, call, series = NULL,
                    checked = FALSE, first = NULL, options = sweep_options(durations)) {
  if (!is.null(first)) {
    if (!checked) {
      n_times <- check_series(durations, emis, n_states, call, series, trans)
      check_first(first, n_times, n_states, call, series)
      checked <- TRUE
    }
    lengths <- sojourn_lengths(durations, first, nrow(emis))
    durations <- lengths$durations
    first <- lengths$first
  }
  kind <- duration_kind(durations)
  if (identical(kind, duration_code[["geometric"]])) {
    if (!checked) check_series(durations, emis, n_states, call, series, trans)
    return(.Call(`_Quendal_hmm_forward`, init_dist, trans, durations$stay, emis,
                 forward_output[[out]]))
  }
  # The exact recursion takes one transition matrix; a matrix per time
  # point goes to the one that carries its own exponents.
  if (!is.matrix(trans)) {
    if (!checked) check_series(durations, emis, n_states, call, series, trans)
    log_scale <- .Call(`_Quendal_log_scale`, init_dist, trans, durations, emis, kind, options,
                       first)
    return(switch(out, loglik = loglik_from_log_scale(log_scale), scale = exp(log_scale),
                  log_scale = log_scale))
  }
  # The routines check the shapes of `emis` and `durations` themselves and
  # return NULL when they are not what check_series() accepts, which then
  # says what is wrong.  For the log-likelihood the routine also sums the
  # logarithms of usable factors as -sum(log(scale)) would, or says FALSE.
  # Negative emissions they take as numbers: those are judged after, once
  # the shapes are known to be right, by min() in one pass (NaN, which
  # passes, makes it NA and check_emis() looks closer).
  if (out == "loglik") {
    loglik <- .Call(`_Quendal_loglik`, init_dist, trans, durations, emis, kind, options, first)
    if (is.null(loglik)) series_mismatch(durations, emis, n_states, call, series)
    if (!checked && !isTRUE(min(emis) >= 0)) check_emis(emis, n_states, call, series)
    if (is.double(loglik)) return(loglik)
    return(loglik_from_log_scale(.Call(`_Quendal_log_scale`, init_dist, trans, durations, emis,
                                       kind, options, first)))
  }
  scale <- .Call(`_Quendal_scale`, init_dist, trans, durations, emis, kind, options, first)
  if (is.null(scale)) series_mismatch(durations, emis, n_states, call, series)
  if (!checked && !isTRUE(min(emis) >= 0)) check_emis(emis, n_states, call, series)
  # One pass each for min() and max(), no allocation; NaN makes either NA.
  if (isTRUE(min(scale) > 0 && max(scale) <= max_fast_scale)) {
    return(if (out == "scale") scale else log(scale))
  }
  log_scale <- .Call(`_Quendal_log_scale`, init_dist, trans, durations, emis, kind, options,
                     first)
  if (out == "scale") exp(log_scale) else log_scale
}

# How the sweeps run (`sweep_flag`, R/enum.R), an argument of every sweep
# routine.  A fit's objective passes its own (objective_options() of its
# durations); for the exported functions, marks on the durations may ask
# for others, which the tests of the sweeps use: "whole_sweeps", to sum
# every start and end time; "values_by_recurrence" and "negligible_ends",
# to sum as a fit's objective does.
sweep_options <- function(durations) {
  marks <- c(whole = "whole_sweeps", recurrence = "values_by_recurrence",
             negligible_ends = "negligible_ends")
  flags <- 0L
  for (flag in names(marks)) {
    if (!is.null(attr(durations, marks[[flag]], exact = TRUE))) flags <- flags + sweep_flag[[flag]]
  }
  flags
}

# A sweep routine on one series of table or Poisson durations, with their
# kind and sweep options, and the first sojourn's table (NULL: its lengths
# are the others').  `routine` is one of the registered routines
# (`_Quendal_posterior`, ...), called through do.call() so that the check
# of foreign calls, which looks for a routine's name in each .Call(), is
# not misled by a variable.
sweep_call <- function(routine, init_dist, trans, durations, emis, first = NULL,
                       options = sweep_options(durations)) {
  do.call(.Call, list(routine, init_dist, trans, durations, emis, duration_kind(durations),
                      options, first))
}

series_mismatch <- function(durations, emis, n_states, call, series) {
  check_series(durations, emis, n_states, call, series)
  stop("internal error: `emis` and `durations` passed the checks but not the routine's")
}

# An infinite log factor is an observation impossible under the model; the
# recursion has nothing left to go on after it, so the factors that follow
# are NaN and the log-likelihood is -Inf.  NaN before it comes from NaN or
# negative inputs and stays NaN.
loglik_from_log_scale <- function(log_scale) {
  first <- match(TRUE, is.na(log_scale) | log_scale == Inf)
  if (!is.na(first) && identical(log_scale[[first]], Inf)) -Inf else -sum(log_scale)
}
