# Argument checks of the low-level functions (the likelihood, decoding and
# simulation).  Shapes and values are judged: probabilities in [0, 1], with
# sums of 1 within `sum_tolerance`, emissions and Poisson means not
# negative.  NaN passes everywhere, as an optimiser's failed probe whose NaN
# comes back in the result.  NA in `emis` is missing data rather than a
# value an optimiser probes, and is refused with advice, since the
# recursion cannot skip it by itself.
#
# Value checks cost one pass with min() and max() over each argument, which
# allocate nothing; only when they find something (or NaN) does a full look
# say which entry is wrong.  A fit's objective builds arguments that are
# valid by construction and skips every check.
#
# Every check takes the call of the exported function the user made, so
# that the error shows that call, and the checks of one series of a list
# take its index, so that the message says which series is wrong.

# The message of a check of series `series` of a list (NULL: a single
# series, left as it is).
in_series <- function(message, series) {
  if (is.null(series)) message else sprintf("series %d of `emis`: %s", series, message)
}

# `init_dist` and `trans`; returns the number of states.  `trans` is one
# K x K matrix, a K x K x T array (a matrix per time point, checked against
# its series by check_trans_times()), or for a list of series a list of
# those, one per series.  Values are checked after shapes; an array's last
# matrix is never used and not judged, nor with `slices` (a number of
# matrices, for hsmm_simulate()) any matrix beyond the first `slices`.
check_model <- function(init_dist, trans, call, slices = NULL) {
  if (!is_number_vector(init_dist) || length(init_dist) < 1L) {
    argument_error(sprintf("`init_dist` must be a numeric vector with one entry per state, got %s",
                           describe(init_dist)), call)
  }
  n_states <- length(init_dist)
  if ((is.double(trans) || is.integer(trans)) && is.matrix(trans) && !is.object(trans) &&
      nrow(trans) == n_states && ncol(trans) == n_states) {
    # the usual case, one matrix of the right size: the value checks of
    # both inline, as few passes as can be over numbers that are valid
    # almost always; a closer look at each only when something is off
    if (!isTRUE(min(init_dist, trans) >= 0 && max(init_dist, trans) <= top_probability &&
                abs(sum(init_dist) - 1) <= sum_tolerance &&
                all(abs(.rowSums(trans, n_states, n_states) - 1) <= sum_tolerance))) {
      check_probabilities(init_dist, "`init_dist`", call)
      check_trans_values(trans, "trans", call)
    }
    return(n_states)
  }
  per_series <- is.list(trans) && !is.object(trans)
  all_trans <- if (per_series) trans else list(trans)
  # `trans` square but of another size: it is `init_dist` that the user
  # most likely got wrong, or at least the two disagree
  implied <- implied_states(if (length(all_trans) > 0L) all_trans[[1L]])
  if (!is.null(implied) && implied != n_states) {
    argument_error(sprintf(paste("`init_dist` must have one entry per state, %d as %s (%s)",
                                 "implies, got %s"),
                           implied, if (per_series) "`trans[[1]]`" else "`trans`",
                           paste(dim(all_trans[[1L]]), collapse = " x "), describe(init_dist)),
                   call)
  }
  for (i in seq_along(all_trans)) {
    check_trans_shape(all_trans[[i]], n_states, call, if (per_series) i)
  }
  check_probabilities(init_dist, "`init_dist`", call)
  for (i in seq_along(all_trans)) {
    check_trans_values(all_trans[[i]], if (per_series) sprintf("trans[[%d]]", i) else "trans",
                       call, slices)
  }
  n_states
}

# The number of states of a square numeric `trans` (matrix or array of
# matrices); NULL for anything else.
implied_states <- function(trans) {
  if (!is_number_matrix(trans) && !is_number_array3(trans)) return(NULL)
  if (dim(trans)[1L] != dim(trans)[2L]) return(NULL)
  dim(trans)[1L]
}

# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------

# How far a sum of probabilities may be from 1.  A vector or row normalised
# in double precision is off by a few units in the last place (1e-16 each);
# probabilities rounded to 8 decimal places for printing are still
# accepted, a mistake such as c(0.3, 0.3, 0.3) is not.
sum_tolerance <- 1e-8

# The largest value a probability may take: 1, and what rounding puts above
# it (a survivor table summed in double precision may start at 1 + 2e-16).
top_probability <- 1 + sum_tolerance

# An error about the values of an argument, under quendal_argument_error.
value_error <- function(message, call, series = NULL) {
  argument_error(in_series(message, series), call, class = "quendal_value_error")
}

# A number for a message: enough digits that a sum of 1 + 1e-7 does not
# read as 1.
format_number <- function(x) format(x, digits = 15)

# Whether every entry of `x` is in [lower, upper], by min() and max(), which
# allocate nothing: FALSE also when there is NaN, which then calls for a
# full look.
all_within <- function(x, lower, upper = Inf) {
  if (length(x) == 0L) return(TRUE)
  isTRUE(min(x) >= lower && max(x) <= upper)
}

# The first entry of the vector or matrix `x` outside [lower, upper], NaN
# and NA passing, in the order of time points (rows) first: its index (row
# and column for a matrix), or NULL.  Only for the full look, after
# all_within() found something.
first_outside <- function(x, lower, upper = Inf) {
  at <- which(x < lower | x > upper, arr.ind = !is.null(dim(x)))
  if (length(at) == 0L) return(NULL)
  if (is.null(dim(x))) return(at[[1L]])
  at[order(at[, 1L], at[, 2L])[1L], ]
}

# Entries in [0, 1] summing to 1 within rounding; NaN passes, and a NaN
# entry leaves the sum unjudged.  `name` is the argument as the message
# writes it.
check_probabilities <- function(x, name, call, series = NULL) {
  if (all_within(x, 0, top_probability) && abs(sum(x) - 1) <= sum_tolerance) return(invisible())
  bad <- first_outside(x, 0, top_probability)
  if (!is.null(bad)) {
    value_error(sprintf("%s must hold probabilities in [0, 1], got %s in entry %d",
                        name, format_number(x[[bad]]), bad), call, series)
  }
  total <- sum(x)
  if (!is.na(total) && abs(total - 1) > sum_tolerance) {
    value_error(sprintf("%s must sum to 1, got a sum of %s", name, format_number(total)),
                call, series)
  }
  invisible()
}

# Transition probabilities: entries in [0, 1], each row summing to 1 within
# rounding.  `name` is the bare name (trans or trans[[2]]).  For a
# K x K x T array, the first `slices` matrices (by default all but the
# last, which is never used).  The fast path takes min() and max() over the
# whole array and the row sums of the matrices used, K x T numbers, as few
# as R can give them.
check_trans_values <- function(trans, name, call, slices = NULL) {
  K <- dim(trans)[1L]
  by_time <- !is.matrix(trans)
  if (by_time) {
    n_slices <- dim(trans)[3L]
    used <- seq_len(min(if (is.null(slices)) n_slices - 1L else slices, n_slices))
    if (length(used) == 0L) return(invisible())
    within <- all_within(trans, 0, top_probability)
    sums <- trans[, 1L, used, drop = FALSE]
    for (k in seq_len(K)[-1L]) sums <- sums + trans[, k, used, drop = FALSE]
    dim(sums) <- c(K, length(used))
  } else {
    used <- 1L
    within <- all_within(trans, 0, top_probability)
    sums <- matrix(rowSums(trans), K, 1L)
  }
  if (within && isTRUE(all(abs(sums - 1) <= sum_tolerance))) return(invisible())
  # the full look: the first time point with something wrong, NaN passing
  first_entry <- NULL
  if (!within) {
    values <- if (by_time) trans[, , used, drop = FALSE] else array(trans, c(K, K, 1L))
    at <- which(values < 0 | values > 1, arr.ind = TRUE)
    if (length(at) > 0L) first_entry <- at[order(at[, 3L], at[, 1L], at[, 2L])[1L], ]
  }
  off <- which(abs(sums - 1) > sum_tolerance, arr.ind = TRUE)
  first_row <- if (length(off) > 0L) off[order(off[, 2L], off[, 1L])[1L], ]
  # an entry out of range first, unless a row of an earlier matrix is wrong
  if (!is.null(first_entry) && (is.null(first_row) || first_entry[[3L]] <= first_row[[2L]])) {
    l <- first_entry[[1L]]
    k <- first_entry[[2L]]
    t <- used[[first_entry[[3L]]]]
    value <- if (by_time) trans[l, k, t] else trans[l, k]
    at <- if (by_time) sprintf("%s[%d, %d, %d]", name, l, k, t)
          else sprintf("%s[%d, %d]", name, l, k)
    value_error(sprintf("`%s` must hold probabilities in [0, 1], got %s in `%s`", name,
                        format_number(value), at), call)
  }
  if (!is.null(first_row)) {
    l <- first_row[[1L]]
    t <- used[[first_row[[2L]]]]
    matrix_name <- if (by_time) sprintf("%s[, , %d]", name, t) else name
    value_error(sprintf(paste("row %d of `%s` sums to %s: each row of `%s` must sum to 1, the",
                              "probabilities of the state that follows a sojourn"),
                        l, matrix_name, format_number(sums[l, first_row[[2L]]]), name), call)
  }
  invisible()
}

# Entries of `x` in [lower, upper], NaN passing: the vector has one entry
# per state (Poisson means, geometric `stay`), the matrix one row per time
# point and a column per state (`emis`, tables, means by start time).
# `expected` says what they must be, as "must ..." continues.
check_range <- function(x, name, expected, lower, upper, call, series = NULL) {
  if (all_within(x, lower, upper)) return(invisible())
  bad <- first_outside(x, lower, upper)
  if (is.null(bad)) return(invisible())
  got <- if (is.null(dim(x))) sprintf("%s for state %d", format_number(x[[bad]]), bad)
         else sprintf("%s in row %d (state %d)", format_number(x[bad[[1L]], bad[[2L]]]),
                      bad[[1L]], bad[[2L]])
  value_error(sprintf("`%s` must %s, got %s", name, expected, got), call, series)
}

check_trans_shape <- function(trans, n_states, call, series = NULL) {
  name <- if (is.null(series)) "`trans`" else sprintf("`trans[[%d]]`", series)
  if (is_number_array3(trans)) {
    if (all(dim(trans)[1:2] == n_states)) return(invisible())
    argument_error(sprintf(paste("%s must be an array of %d x %d matrices, one per time point,",
                                 "got %s"), name, n_states, n_states,
                           paste(dim(trans), collapse = " x ")), call)
  }
  numeric_matrix <- is_number_matrix(trans)
  if (numeric_matrix && nrow(trans) == n_states && ncol(trans) == n_states) return(invisible())
  argument_error(sprintf(paste("%s must be a %s%d x %d matrix, one row and column per state",
                               "of `init_dist` (%s), got %s"),
                         name, if (numeric_matrix) "" else "numeric ", n_states, n_states,
                         n_word(n_states, "state"),
                         if (numeric_matrix) sprintf("%d x %d", nrow(trans), ncol(trans))
                         else describe(trans)), call)
}

# The transitions of each series of the list `emis`: one matrix or array
# for all of them, or a list with one per series.  For a single series,
# `trans` itself.
trans_by_series <- function(trans, emis, call) {
  per_series <- is.list(trans) && !is.object(trans)
  if (!is_series_list(emis)) {
    if (per_series) {
      argument_error(paste("`trans` may be a list (one per series) only when `emis` is a list of",
                           "series; got a list for a single series"), call)
    }
    return(trans)
  }
  if (!per_series) return(rep(list(trans), length(emis)))
  if (length(trans) != length(emis)) {
    argument_error(sprintf(paste("`trans` must be a matrix, an array, or a list with one per",
                                 "series (%d), got a list of %d"), length(emis), length(trans)),
                   call)
  }
  trans
}

# A matrix per time point needs one for each time point of its series.
check_trans_times <- function(trans, n_times, call, series = NULL) {
  if (is.matrix(trans) || dim(trans)[3L] == n_times) return(invisible())
  argument_error(in_series(sprintf(paste("`trans` must have one matrix per time point (%d),",
                                         "got %d"), n_times, dim(trans)[3L]), series), call)
}

# A numeric matrix with (at least) `n_rows` rows and `n_cols` columns.
check_matrix <- function(x, name, n_rows, n_cols, row_meaning, col_meaning,
                         at_least_rows = FALSE, call = sys.call(-1), series = NULL) {
  if (is_number_matrix(x) && ncol(x) == n_cols &&
      (if (at_least_rows) nrow(x) >= n_rows else nrow(x) == n_rows)) {
    return(invisible(x))
  }
  rows_wanted <- if (at_least_rows) sprintf("at least %d", n_rows) else n_rows
  what <- sprintf("`%s` must be a numeric matrix with %s rows (%s) and %d columns (%s)",
                  name, rows_wanted, row_meaning, n_cols, col_meaning)
  got <- if (is_number_matrix(x)) sprintf("%d x %d", nrow(x), ncol(x)) else describe(x)
  argument_error(in_series(sprintf("%s, got %s", what, got), series), call)
}

# `emis` of one series; returns its number of time points.  NA is refused,
# NaN passes: anyNA() is one cheap pass and true for both, so the two are
# told apart only when it finds something.  Negative entries are refused
# (Inf passes), by min() in one more pass.
check_emis <- function(emis, n_states, call, series = NULL) {
  if (!is_number_matrix(emis)) {
    argument_error(in_series(sprintf(paste("`emis` must be a numeric matrix with one row per time",
                                           "point and one column per state of `init_dist` (%d),",
                                           "got %s"),
                                     n_states, describe(emis)), series), call)
  }
  if (nrow(emis) < 1L) {
    argument_error(in_series("`emis` must have at least one row (one per time point), got 0",
                             series), call)
  }
  if (ncol(emis) != n_states) {
    argument_error(in_series(sprintf(paste("`emis` must have one column per state of `init_dist`",
                                           "(%s), got %s"),
                                     n_word(n_states, "state"), n_word(ncol(emis), "column")),
                             series), call)
  }
  if (anyNA(emis)) check_missing(emis, call, series)
  if (!isTRUE(min(emis) >= 0)) {
    check_range(emis, "emis", "hold densities or probabilities, 0 or more (Inf allowed)", 0,
                Inf, call, series)
  }
  nrow(emis)
}

# NA in `emis` is almost always a missing observation, which the recursion
# would turn into NA factors from that time on; say how to encode it.
check_missing <- function(emis, call, series) {
  na_at <- which(is.na(emis) & !is.nan(emis), arr.ind = TRUE)
  if (nrow(na_at) == 0L) return(invisible())
  first <- na_at[order(na_at[, 1L], na_at[, 2L])[1L], ]
  others <- if (nrow(na_at) == 1L) "" else {
    sprintf(" and %s", n_word(nrow(na_at) - 1L, "other entry", "other entries"))
  }
  message <- sprintf(paste0("`emis` has NA in row %d (state %d)%s: for a missing observation, ",
                            "set its whole row of `emis` to 1, so that it adds no information"),
                     first[[1L]], first[[2L]], others)
  argument_error(in_series(message, series), call, class = "quendal_missing_data")
}

# The errors for a `mean` of neither shape, a `stay` of the wrong shape, and
# for something that does not describe sojourn lengths at all.
bad_mean <- function(mean, n_states, call, series = NULL) {
  argument_error(in_series(sprintf(paste("`mean` must have one entry per state of `init_dist`",
                                         "(%d), or be a matrix with one row per time point,",
                                         "got %s"),
                                   n_states, describe(mean)), series), call)
}
bad_stay <- function(stay, n_states, call, series = NULL) {
  argument_error(in_series(sprintf("`stay` must have one entry per state of `init_dist` (%d), got %s",
                                   n_states, describe(stay)), series), call)
}
not_durations <- function(durations, call, series = NULL) {
  argument_error(in_series(sprintf(paste("`durations` must describe sojourn lengths, made with",
                                         "duration_table(), duration_poisson() or",
                                         "duration_geometric(), got %s"),
                                   describe(durations)), series), call)
}

# One series against the model of `n_states` states: its `emis`, then its
# `durations`.  Returns the number of time points.
check_series <- function(durations, emis, n_states, call, series = NULL, trans = NULL) {
  n_times <- check_emis(emis, n_states, call, series)
  check_durations(durations, n_times, n_states, call, series)
  if (!is.null(trans)) check_trans_times(trans, n_times, call, series)
  n_times
}

# The rows of each series in rows stacked series by series, series of
# `n_times` points each: an unnamed list of index vectors.
rows_by_series <- function(n_times) {
  unname(split(seq_len(sum(n_times)), rep(seq_along(n_times), n_times)))
}

# Whether `emis` is a list of series rather than one.  A data frame is one
# series of the wrong type, which check_emis() refuses.
is_series_list <- function(emis) {
  is.list(emis) && !is.data.frame(emis)
}

# The durations of each series of the list `emis`: one description shared
# by all of them, or a list with one per series.  The descriptions
# themselves are checked with their series.
durations_by_series <- function(durations, emis, call) {
  if (inherits(durations, "quendal_durations")) return(rep(list(durations), length(emis)))
  if (!is.list(durations) || is.object(durations) || length(durations) != length(emis)) {
    argument_error(sprintf(paste("`durations` must describe sojourn lengths, or be a list with",
                                 "one description per series (%d), got %s"),
                           length(emis), describe(durations)), call)
  }
  durations
}
