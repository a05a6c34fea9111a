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

# ---------------------------------------------------------------------------
# What the functions of the model ask of durations
# ---------------------------------------------------------------------------
#
# Each kind answers, by S3 methods on its class:
#   duration_kind(d)          its code for the routines (`duration_code`,
#                             R/enum.R); NA for an object of no known kind,
#                             which the routines refuse;
#   check_duration_values(d, call, series)
#                             its values in range, judged once by the
#                             constructor that makes it;
#   check_durations(d, n_times, n_states, call, series)
#                             its shapes, for a series of `n_times` points
#                             and `n_states` states;
#   objective_options(d)      the sweep options (`sweep_flag`) with which a
#                             fit's objective sums it;
#   length_sampler(d, n, n_states, call)
#                             checked for hsmm_simulate(), a function of the
#                             state and the start time that draws a length;
#   mean_sojourn_pmf(d, m, from, lengths)
#                             the probability of each length of a sojourn in
#                             state `m`, averaged over sojourns that start at
#                             times `from` (for plots);
#   print();
# and what a first sojourn of its own asks of it (remaining_lengths(),
# state_mean_lengths(), check_first_lengths(), as_the_others(),
# with_first_sojourn(), first_table(), first_gradient(), first_start():
# R/first-sojourn.R).
# A new kind is one constructor and these methods.

duration_kind <- function(durations) UseMethod("duration_kind")
duration_kind.default <- function(durations) NA_integer_

check_duration_values <- function(durations, call, series = NULL) {
  UseMethod("check_duration_values")
}
check_duration_values.default <- function(durations, call, series = NULL) invisible(durations)

check_durations <- function(durations, n_times, n_states, call, series = NULL) {
  UseMethod("check_durations")
}
check_durations.default <- function(durations, n_times, n_states, call, series = NULL) {
  not_durations(durations, call, series)
}

# Sums that first end where Poisson probabilities become negligible, and
# Poisson means by start time from recurrences, are a fit's (see
# series_values()); the other kinds are summed as they are.
objective_options <- function(durations) UseMethod("objective_options")
objective_options.default <- function(durations) 0L

length_sampler <- function(durations, n, n_states, call) UseMethod("length_sampler")
length_sampler.default <- function(durations, n, n_states, call) not_durations(durations, call)

mean_sojourn_pmf <- function(durations, m, from, d) UseMethod("mean_sojourn_pmf")

#' @export
print.quendal_durations <- function(x, ...) {
  cat(duration_words(x), "\n", sep = "")
  invisible(x)
}

duration_words <- function(x) UseMethod("duration_words")
duration_words.default <- function(x) "Sojourn lengths of no known kind"

# The shapes of a description of a series' lengths: checked once by
# check_durations(), not again at each call of the routines.
per_state <- "one per state of `init_dist`"

# Tables --------------------------------------------------------------------

duration_kind.duration_table <- function(durations) duration_code[["table"]]

# A table whose tail ends only where its values underflow (a negative
# binomial of small size, a geometric tail) would cost a whole sum per
# length: a fit's sums first end where the values fall below e^-100, while
# the terms left out are shown negligible, else at the zeros.  Equal to
# the sums up to the zeros to rounding.
objective_options.duration_table <- function(durations) sweep_flag[["negligible_ends"]]

check_duration_values.duration_table <- function(durations, call, series = NULL) {
  check_range(durations$pmf, "pmf", "hold probabilities in [0, 1], of each sojourn length",
              0, top_probability, call, series)
  check_range(durations$surv, "surv",
              "hold probabilities in [0, 1], of lasting at least each length", 0,
              top_probability, call, series)
  invisible(durations)
}

check_durations.duration_table <- function(durations, n_times, n_states, call, series = NULL) {
  check_matrix(durations$pmf, "pmf", n_times - 1L, n_states,
               sprintf("sojourn lengths 1 to T - 1, for the T = %d rows of `emis`", n_times),
               per_state, at_least_rows = TRUE, call = call, series = series)
  check_matrix(durations$surv, "surv", n_times, n_states,
               sprintf("sojourn lengths 1 to T, for the T = %d rows of `emis`", n_times),
               per_state, at_least_rows = TRUE, call = call, series = series)
  invisible(durations)
}

length_sampler.duration_table <- function(durations, n, n_states, call) {
  pmf <- durations$pmf
  if (!is_number_matrix(pmf) || ncol(pmf) != n_states) {
    argument_error(sprintf(paste("`pmf` must be a numeric matrix with one column per state of",
                                 "`init_dist` (%d), got %s"), n_states, describe(pmf)), call)
  }
  check_duration_values(durations, call)
  if (!all(is.finite(pmf))) {
    value_error(paste("`pmf` must hold probabilities (finite, not negative) to simulate",
                      "from, got NA or NaN entries"), call)
  }
  n_rows <- nrow(pmf)
  # the probability of outlasting the table, rounding residue counted as 0
  beyond <- survivor_table(pmf)[n_rows + 1L, ]
  probs <- lapply(seq_len(n_states), function(m) c(pmf[, m], beyond[[m]]))
  empty <- which(vapply(probs, function(p) !(sum(p) > 0), logical(1)))
  if (length(empty) > 0L) {
    argument_error(sprintf("column %d of `pmf` has no positive entry: no sojourn length to draw",
                           empty[[1L]]), call)
  }
  draws <- lapply(probs, function(p) {
    batched(function(size) sample.int(n_rows + 1L, size, TRUE, p))
  })
  function(state, start) {
    len <- draws[[state]]()
    # a length, or more than the table: at least to the end of the series when
    # the rest of it, n - start + 1 points, is at most n_rows + 1
    if (len <= n_rows || n - start <= n_rows) return(len)
    argument_error(sprintf(paste("a sojourn in state %d from time %d drew a length beyond the",
                                 "%d rows of `pmf` (probability %s), and the series goes on to",
                                 "time %d: `pmf` needs at least %d rows for %d points, or no",
                                 "probability beyond its last row"),
                           state, start, n_rows, format(beyond[[state]], digits = 3), n,
                           n - 1L, n), call)
  }
}

mean_sojourn_pmf.duration_table <- function(durations, m, from, d) {
  c(durations$pmf[, m], 0)[pmin(d, nrow(durations$pmf) + 1L)]
}

duration_words.duration_table <- function(x) {
  sprintf("Tabulated sojourn lengths: %s, durations up to %d time points",
          n_word(ncol(x$pmf), "state"), nrow(x$pmf))
}

# Poisson lengths -----------------------------------------------------------

duration_kind.duration_poisson <- function(durations) duration_code[["poisson"]]

check_duration_values.duration_poisson <- function(durations, call, series = NULL) {
  check_range(durations$mean, "mean", "hold Poisson means, 0 or more (Inf allowed)", 0, Inf,
              call, series)
  invisible(durations)
}

check_durations.duration_poisson <- function(durations, n_times, n_states, call, series = NULL) {
  mean <- durations$mean
  if (is_number_matrix(mean)) {
    check_matrix(mean, "mean", n_times, n_states,
                 sprintf("one per start time, for the T = %d rows of `emis`", n_times),
                 per_state, at_least_rows = TRUE, call = call, series = series)
  } else if (!is_number_vector(mean) || length(mean) != n_states) {
    bad_mean(mean, n_states, call, series)
  }
  invisible(durations)
}

# Poisson means that change with the start time would cost R's dpois()
# and ppois() for every duration of every start, far more than the sweeps
# themselves: they take the same probabilities, equal to a few units in
# the last place, from recurrences over each start's durations.  Means
# shared by the start times have R's values, but their sums first end
# where the probabilities become negligible (below e^-100) rather than 0
# in doubles, while the terms left out are shown negligible: the sums of a
# state with a mean of 0.3 then read 29 durations, not 147.  Equal to the
# whole sums to rounding.
objective_options.duration_poisson <- function(durations) {
  if (is.matrix(durations$mean)) sweep_flag[["recurrence"]] else sweep_flag[["negligible_ends"]]
}

length_sampler.duration_poisson <- function(durations, n, n_states, call) {
  mean <- durations$mean
  if (is_number_matrix(mean)) {
    check_matrix(mean, "mean", n, n_states, sprintf("one per start time, for n = %d", n),
                 "one per state of `init_dist`", at_least_rows = TRUE, call = call)
    used <- mean[seq_len(n), , drop = FALSE]
  } else if (is_number_vector(mean) && length(mean) == n_states) {
    used <- mean
  } else {
    bad_mean(mean, n_states, call)
  }
  check_range(used, "mean", "hold Poisson means, 0 or more", 0, Inf, call)
  if (!all(is.finite(used))) {
    value_error("`mean` must be finite and not negative to simulate from", call)
  }
  if (is.matrix(mean)) return(function(state, start) 1L + rpois(1L, mean[start, state]))
  draws <- lapply(mean, function(mu) batched(function(size) rpois(size, mu)))
  function(state, start) 1L + draws[[state]]()
}

# Only Poisson means with covariates depend on the start: their pmf is
# evaluated once per distinct mean, weighted by how many sojourns start
# with it, a few means at a time so that the table of values stays small.
mean_sojourn_pmf.duration_poisson <- function(durations, m, from, d) {
  mean <- durations$mean
  if (!is.matrix(mean)) return(stats::dpois(d - 1, mean[m]))
  means <- mean[from, m]
  values <- unique(means)
  weights <- tabulate(match(means, values), length(values)) / length(means)
  per_chunk <- max(1L, floor(1e6 / length(d)))
  out <- numeric(length(d))
  for (first in seq(1L, length(values), by = per_chunk)) {
    take <- first:min(length(values), first + per_chunk - 1L)
    pmf <- matrix(stats::dpois(rep(d - 1, length(take)), rep(values[take], each = length(d))),
                  length(d))
    out <- out + drop(pmf %*% weights[take])
  }
  out
}

duration_words.duration_poisson <- function(x) {
  lasts <- "Poisson sojourn lengths: a sojourn lasts 1 + Poisson(mean) time points"
  if (is.matrix(x$mean)) {
    return(sprintf("%s; %s, means by start time for %s", lasts, n_word(ncol(x$mean), "state"),
                   n_word(nrow(x$mean), "start time")))
  }
  sprintf("%s; %s, %s %s", lasts, n_word(length(x$mean), "state"),
          if (length(x$mean) == 1L) "mean" else "means",
          paste(format(x$mean, trim = TRUE), collapse = ", "))
}

# Geometric lengths ---------------------------------------------------------

duration_kind.duration_geometric <- function(durations) duration_code[["geometric"]]

check_duration_values.duration_geometric <- function(durations, call, series = NULL) {
  check_range(durations$stay, "stay",
              "hold probabilities in [0, 1], of lasting one more time point", 0,
              top_probability, call, series)
  invisible(durations)
}

check_durations.duration_geometric <- function(durations, n_times, n_states, call,
                                               series = NULL) {
  if (!is_number_vector(durations$stay) || length(durations$stay) != n_states) {
    bad_stay(durations$stay, n_states, call, series)
  }
  invisible(durations)
}

length_sampler.duration_geometric <- function(durations, n, n_states, call) {
  stay <- durations$stay
  if (!is_number_vector(stay) || length(stay) != n_states) bad_stay(stay, n_states, call)
  check_duration_values(durations, call)
  if (anyNA(stay)) {
    value_error("`stay` must hold probabilities (between 0 and 1) to simulate from, got NaN",
                call)
  }
  # a sojourn that goes on with probability 1 never ends: it reaches the
  # end of the series
  draws <- lapply(stay, function(p) {
    if (p == 1) function() Inf else batched(function(size) stats::rgeom(size, 1 - p))
  })
  function(state, start) 1 + draws[[state]]()
}

mean_sojourn_pmf.duration_geometric <- function(durations, m, from, d) {
  stats::dgeom(d - 1, 1 - durations$stay[m])
}

duration_words.duration_geometric <- function(x) {
  sprintf(paste("Geometric sojourn lengths: a sojourn lasts one more time point with",
                "probability stay; %s, stay %s"),
          n_word(length(x$stay), "state"), paste(format(x$stay, trim = TRUE), collapse = ", "))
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
