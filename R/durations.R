#' Describe sojourn lengths
#'
#' A sojourn in a state lasts a whole number of time points, at least one.
#' `duration_table()` gives its distribution as a table by duration,
#' `duration_poisson()` as one time point plus a Poisson count whose mean
#' depends on the state and on the time at which the sojourn starts, and
#' `duration_geometric()` as geometric lengths, by the probability `stay`
#' that a sojourn lasts one more point.
#'
#' Geometric sojourns make the model an ordinary hidden Markov model, with
#' one-step transition matrix `diag(stay) + diag(1 - stay) %*% trans`
#' (`trans` may have a non-zero diagonal: a sojourn may be followed by
#' another in the same state).  The functions compute it as such, in time
#' proportional to `T K^2` for `T` time points and `K` states, rather than
#' `T^2 K`.  The same model given as tables, `pmf[d, m] = stay[m]^(d - 1) *
#' (1 - stay[m])`, gives the same results up to rounding.  `stay` is the
#' probability that [hsmm_fit()] reports for geometric sojourns, in the
#' column `stay` of `fit$natural$sojourn`.
#'
#' Values are checked: table entries and `stay` must be probabilities, in
#' `[0, 1]`, and Poisson means 0 or more (`Inf` allowed); `NaN` passes, as
#' an optimiser's probe, and comes back in the results.  A wrong value is
#' an error of class `"quendal_value_error"`, a subclass of
#' `"quendal_argument_error"`, that names the first offending entry.
#'
#' @param pmf Numeric matrix with one column per state: `pmf[d, m]` is the
#'   probability that a sojourn in state `m` lasts exactly `d` time points.
#'   A series of `T` points needs at least `T - 1` rows; more are ignored.
#' @param surv Numeric matrix of the same layout: `surv[d, m]` is the
#'   probability that a sojourn in state `m` lasts `d` time points or more.
#'   A series of `T` points needs at least `T` rows.  By default it is built
#'   from `pmf` with [survivor_table()], which adds one row to `pmf` (the
#'   probability of outlasting the table), so `T - 1` rows of `pmf` are
#'   enough then too.
#' @param mean Poisson means: either a numeric vector with one entry per
#'   state, the same at every start time, or a numeric matrix with one row
#'   per time point of the series (at least) and one column per state,
#'   `mean[s, m]` being the mean for a sojourn in state `m` that starts at
#'   time `s`.  The sojourn then lasts `1 + N` points with `N` Poisson.
#' @param stay Numeric vector with one entry per state: the probability
#'   that a sojourn in state `m` lasts one more time point, so that it lasts
#'   `L` points with `P(L >= d + 1) = stay[m]^d` and `P(L = d + 1) =
#'   stay[m]^d (1 - stay[m])`; `1 + rgeom(1, 1 - stay[m])` draws one, and
#'   the mean length is `1 / (1 - stay[m])`.
#' @param prob Deprecated: the former name of `stay`, with the same
#'   meaning.  It still works, with a warning of class
#'   `"quendal_deprecated_warning"`.
#'
#' @return An object of class `"quendal_durations"`, with subclass
#'   `"duration_table"`, `"duration_poisson"` or `"duration_geometric"`, for
#'   [hsmm_loglik()] and the other functions of the model.
#' @seealso [survivor_table()]
#' @examples
#' # geometric sojourns, up to 50 time points, in two states
#' pmf <- cbind(dgeom(0:49, 0.3), dgeom(0:49, 0.1))
#' duration_table(pmf)
#'
#' # Poisson sojourns: 1 + Poisson(2) and 1 + Poisson(5) points
#' duration_poisson(c(2, 5))
#'
#' # the same geometric sojourns, without a limit on their length: a
#' # sojourn goes on with probability 0.7 in state 1 and 0.9 in state 2
#' duration_geometric(c(0.7, 0.9))
#'
#' # the ordinary hidden Markov model: the same log-likelihood either way
#' set.seed(1)
#' emis <- matrix(runif(100), 50)
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' hsmm_loglik(c(0.5, 0.5), trans, duration_geometric(c(0.7, 0.9)), emis)
#' hsmm_loglik(c(0.5, 0.5), trans, duration_table(pmf), emis)
#'
#' # values that are not probabilities are refused
#' try(duration_geometric(1.5))
#' @export
duration_table <- function(pmf, surv = survivor_table(pmf)) {
  call <- sys.call()
  if (!is_number_matrix(pmf)) {
    argument_error(sprintf("`pmf` must be a numeric matrix with one column per state, got %s",
                           describe(pmf)), call)
  }
  if (!is_number_matrix(surv) || ncol(surv) != ncol(pmf)) {
    argument_error(sprintf("`surv` must be a numeric matrix with one column per state (%d), got %s",
                           ncol(pmf), describe(surv)), call)
  }
  check_duration_values(new_duration_table(pmf, surv), call)
}

#' @rdname duration_table
#' @export
duration_poisson <- function(mean) {
  call <- sys.call()
  if (!is_number_vector(mean) && !is_number_matrix(mean)) {
    argument_error(sprintf(paste("`mean` must be a numeric vector with one entry per state or a",
                                 "numeric matrix with one column per state, got %s"),
                           describe(mean)), call)
  }
  check_duration_values(new_duration_poisson(mean), call)
}

#' @rdname duration_table
#' @export
duration_geometric <- function(stay, prob) {
  call <- sys.call()
  if (!missing(prob)) {
    if (!missing(stay)) {
      argument_error("give `stay` alone: `prob` is its former name, deprecated", call)
    }
    package_warning(paste("`prob` of duration_geometric() is deprecated: it is now called",
                          "`stay`, with the same meaning (the probability that a sojourn lasts",
                          "one more time point)"),
                    class = "quendal_deprecated_warning", call = call)
    stay <- prob
  }
  if (missing(stay) || !is_number_vector(stay)) {
    argument_error(sprintf("`stay` must be a numeric vector with one entry per state, got %s",
                           if (missing(stay)) "nothing" else describe(stay)), call)
  }
  check_duration_values(new_duration_geometric(stay), call)
}

# The objects without checks, for what is valid by construction (a fit's
# own durations, built at every evaluation of its objective).
new_duration_table <- function(pmf, surv) {
  structure(list(pmf = pmf, surv = surv), class = c("duration_table", "quendal_durations"))
}
new_duration_poisson <- function(mean) {
  structure(list(mean = mean), class = c("duration_poisson", "quendal_durations"))
}
new_duration_geometric <- function(stay) {
  structure(list(stay = stay), class = c("duration_geometric", "quendal_durations"))
}

#' @export
print.quendal_durations <- function(x, ...) {
  if (inherits(x, "duration_table")) {
    cat(sprintf("Tabulated sojourn lengths: %s, durations up to %d time points\n",
                n_word(ncol(x$pmf), "state"), nrow(x$pmf)))
  } else if (inherits(x, "duration_geometric")) {
    cat(sprintf(paste("Geometric sojourn lengths: a sojourn lasts one more time point with",
                      "probability stay; %s, stay %s\n"),
                n_word(length(x$stay), "state"),
                paste(format(x$stay, trim = TRUE), collapse = ", ")))
  } else {
    lasts <- "Poisson sojourn lengths: a sojourn lasts 1 + Poisson(mean) time points"
    if (is.matrix(x$mean)) {
      cat(sprintf("%s; %s, means by start time for %s\n", lasts, n_word(ncol(x$mean), "state"),
                  n_word(nrow(x$mean), "start time")))
    } else {
      cat(sprintf("%s; %s, %s %s\n", lasts, n_word(length(x$mean), "state"),
                  if (length(x$mean) == 1L) "mean" else "means",
                  paste(format(x$mean, trim = TRUE), collapse = ", ")))
    }
  }
  invisible(x)
}

#' Survivor table of a duration distribution
#'
#' Turns the probabilities of each sojourn length into the probabilities of
#' lasting at least that long, with one row more than `pmf`: the last row
#' is the probability of outlasting the table.
#'
#' Each entry is summed from the tail: `surv[d, m]` is the mass beyond the
#' table plus `pmf[d, m] + pmf[d + 1, m] + ...`, accumulated from the
#' longest sojourns towards the shortest.  Small entries far in the tail
#' are therefore accurate relative to their own size, where subtracting
#' `pmf` row by row from 1 would leave rounding residue of about `1e-16`,
#' often negative.
#'
#' The mass beyond the table is `1` minus the sum of the column.  A table
#' may stop early on purpose (`dgeom(0:49, 0.3)` leaves out `0.7^50`), and
#' that mass is kept; a difference from 1 that is no larger than rounding
#' (at most `4 * nrow(pmf)` times the machine epsilon) counts as zero, and
#' so does a column summing to more than 1.  Entries are at most 1, never
#' increase down a column and are not negative when `pmf` is not; row 1 is
#' exactly 1, since a sojourn lasts at least one point, unless the column
#' has `NaN` (or `NA`), which makes the whole column `NaN` (`NA`): the mass
#' beyond the table is then unknown.
#'
#' @param pmf Numeric matrix, one column per state, `pmf[d, m]` the
#'   probability that a sojourn in state `m` lasts exactly `d` time points;
#'   a numeric vector is taken as a single state.
#' @return A numeric matrix with `nrow(pmf) + 1` rows and the columns (and
#'   column names) of `pmf`: entry `[d, m]` is the probability that a
#'   sojourn in state `m` lasts `d` points or more.
#' @seealso [duration_table()], whose default `surv` this is.
#' @examples
#' pmf <- cbind(c(0.5, 0.3, 0.2), c(0.1, 0.1, 0.8))
#' survivor_table(pmf)
#'
#' # a table that stops early keeps the mass it leaves out
#' tail(survivor_table(dgeom(0:49, 0.3)), 2)
#' @export
survivor_table <- function(pmf) {
  if (is_number_vector(pmf)) pmf <- matrix(pmf, ncol = 1L)
  if (!is_number_matrix(pmf)) {
    argument_error(sprintf("`pmf` must be a numeric matrix with one column per state, got %s",
                           describe(pmf)))
  }
  n <- nrow(pmf)
  # What 1 minus the column sum may be off by through rounding alone: the
  # rounding of the entries themselves and of whatever normalised them, up
  # to about n / 2 epsilons for a recursive sum in double, plus as much for
  # cumsum() where the platform has no long double to accumulate in.  Four
  # times n epsilons covers that with margin and stays far below the mass a
  # table leaves out on purpose (1.8e-8 for dgeom(0:49, 0.3)); a rest up to
  # this bound, or negative (a column summing to more than 1), counts as 0.
  residue <- 4 * max(n, 1L) * .Machine$double.eps
  names <- colnames(pmf)
  surv <- matrix(0, n + 1L, ncol(pmf), dimnames = if (!is.null(names)) list(NULL, names))
  from_longest <- rev(seq_len(n))
  for (m in seq_len(ncol(pmf))) {
    tail_sum <- c(rev(cumsum(as.double(pmf[from_longest, m]))), 0)
    rest <- 1 - tail_sum[1L]
    if (!is.na(rest) && rest <= residue) rest <- 0
    column <- pmin(tail_sum + rest, 1)
    if (!is.na(column[1L])) column[1L] <- 1
    surv[, m] <- column
  }
  surv
}
