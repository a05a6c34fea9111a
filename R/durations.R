#' Describe sojourn lengths
#'
#' A sojourn in a state lasts a whole number of time points, at least one.
#' `duration_table()` gives its distribution as a table by duration,
#' `duration_poisson()` as one time point plus a Poisson count whose mean
#' depends on the state and on the time at which the sojourn starts.
#'
#' @param pmf Numeric matrix with one column per state: `pmf[d, m]` is the
#'   probability that a sojourn in state `m` lasts exactly `d` time points.
#'   A series of `T` points needs at least `T - 1` rows; more are ignored.
#' @param surv Numeric matrix of the same layout: `surv[d, m]` is the
#'   probability that a sojourn in state `m` lasts `d` time points or more.
#'   A series of `T` points needs at least `T` rows.  By default it is built
#'   from `pmf` with [survivor_table()], which then needs `T` rows.
#' @param mean Poisson means: either a numeric vector with one entry per
#'   state, the same at every start time, or a numeric matrix with one row
#'   per time point of the series (at least) and one column per state,
#'   `mean[s, m]` being the mean for a sojourn in state `m` that starts at
#'   time `s`.  The sojourn then lasts `1 + N` points with `N` Poisson.
#'
#' @return An object of class `"quendal_durations"`, with subclass
#'   `"duration_table"` or `"duration_poisson"`, for [hsmm_loglik()] and
#'   [hsmm_scale()].
#' @seealso [survivor_table()]
#' @examples
#' # geometric sojourns, up to 50 time points, in two states
#' pmf <- cbind(dgeom(0:49, 0.3), dgeom(0:49, 0.1))
#' duration_table(pmf)
#'
#' # Poisson sojourns with means 2 and 5 at every start time
#' duration_poisson(c(2, 5))
#' @export
duration_table <- function(pmf, surv = survivor_table(pmf)) {
  if (!is_number_matrix(pmf)) {
    argument_error(sprintf("`pmf` must be a numeric matrix with one column per state, got %s",
                           describe(pmf)))
  }
  if (!is_number_matrix(surv) || ncol(surv) != ncol(pmf)) {
    argument_error(sprintf("`surv` must be a numeric matrix with one column per state (%d), got %s",
                           ncol(pmf), describe(surv)))
  }
  structure(list(pmf = pmf, surv = surv), class = c("duration_table", "quendal_durations"))
}

#' @rdname duration_table
#' @export
duration_poisson <- function(mean) {
  if (!is_number_vector(mean) && !is_number_matrix(mean)) {
    argument_error(sprintf(paste("`mean` must be a numeric vector with one entry per state or a",
                                 "numeric matrix with one column per state, got %s"),
                           describe(mean)))
  }
  structure(list(mean = mean), class = c("duration_poisson", "quendal_durations"))
}

#' @export
print.quendal_durations <- function(x, ...) {
  if (inherits(x, "duration_table")) {
    cat(sprintf("Tabulated sojourn lengths: %d states, durations up to %d time points\n",
                ncol(x$pmf), nrow(x$pmf)))
  } else if (is.matrix(x$mean)) {
    cat(sprintf("Poisson sojourn lengths: %d states, means for %d start times\n",
                ncol(x$mean), nrow(x$mean)))
  } else {
    cat(sprintf("Poisson sojourn lengths: %d states, means %s\n", length(x$mean),
                paste(format(x$mean), collapse = ", ")))
  }
  invisible(x)
}

#' Survivor table of a duration distribution
#'
#' Turns the probabilities of each sojourn length into the probabilities of
#' lasting at least that long: row 1 is 1 and row `d + 1` is row `d` minus
#' `pmf[d, ]`, subtracted one row at a time.
#'
#' @param pmf Numeric matrix, one column per state, `pmf[d, m]` the
#'   probability that a sojourn in state `m` lasts exactly `d` time points;
#'   a numeric vector is taken as a single state.
#' @return A numeric matrix of the same shape as `pmf`: entry `[d, m]` is
#'   the probability that a sojourn in state `m` lasts `d` points or more.
#' @examples
#' pmf <- cbind(c(0.5, 0.3, 0.2), c(0.1, 0.1, 0.8))
#' survivor_table(pmf)
#' @export
survivor_table <- function(pmf) {
  if (is_number_vector(pmf)) pmf <- matrix(pmf, ncol = 1L)
  if (!is_number_matrix(pmf)) {
    argument_error(sprintf("`pmf` must be a numeric matrix with one column per state, got %s",
                           describe(pmf)))
  }
  surv <- matrix(0, nrow(pmf), ncol(pmf), dimnames = dimnames(pmf))
  if (nrow(pmf) > 0L) {
    surv[1L, ] <- 1
    for (d in seq_len(nrow(pmf) - 1L)) surv[d + 1L, ] <- surv[d, ] - pmf[d, ]
  }
  surv
}
