# Argument checks of the user-facing functions.  Shapes are judged, values
# are not: an optimiser may probe zeros, NaN or Inf and expects them back.
# The one exception is NA in `emis`, which is missing data rather than a
# value an optimiser probes, and which the recursion cannot skip by itself.
#
# Every check takes the call of the exported function the user made, so
# that the error shows that call, and the checks of one series of a list
# take its index, so that the message says which series is wrong.

# Signals a classed error that callers can catch with
# tryCatch(..., quendal_argument_error = ...); `class` adds subclasses in
# front of it.
argument_error <- function(message, call = sys.call(-1), class = NULL) {
  stop(structure(class = c(class, "quendal_argument_error", "error", "condition"),
                 list(message = message, call = call)))
}

# Signals a warning of class `class` (a subclass such as
# "quendal_convergence_warning"), under "quendal_warning", so that callers
# can catch or muffle the package's warnings by kind; `...` adds fields to
# the condition.
package_warning <- function(message, class, call = NULL, ...) {
  warning(structure(class = c(class, "quendal_warning", "warning", "condition"),
                    list(message = message, call = call, ...)))
}

# The message of a check of series `series` of a list (NULL: a single
# series, left as it is).
in_series <- function(message, series) {
  if (is.null(series)) message else sprintf("series %d of `emis`: %s", series, message)
}

is_number_vector <- function(x) {
  (is.double(x) || is.integer(x)) && is.null(dim(x)) && !is.object(x)
}

is_number_matrix <- function(x) {
  (is.double(x) || is.integer(x)) && is.matrix(x) && !is.object(x)
}

# "1 state", "2 states".
n_word <- function(n, singular, plural = paste0(singular, "s")) {
  sprintf("%d %s", n, if (n == 1L) singular else plural)
}

# `init_dist` and `trans`; returns the number of states.  `trans` is one
# K x K matrix, a K x K x T array (a matrix per time point, checked against
# its series by check_trans_times()), or for a list of series a list of
# those, one per series.
check_model <- function(init_dist, trans, call) {
  if (!is_number_vector(init_dist) || length(init_dist) < 1L) {
    argument_error(sprintf("`init_dist` must be a numeric vector with one entry per state, got %s",
                           describe(init_dist)), call)
  }
  n_states <- length(init_dist)
  per_series <- is.list(trans) && !is.object(trans)
  for (i in seq_along(if (per_series) trans else list(trans))) {
    check_trans_shape(if (per_series) trans[[i]] else trans, n_states, call,
                      if (per_series) i)
  }
  n_states
}

is_number_array3 <- function(x) {
  (is.double(x) || is.integer(x)) && length(dim(x)) == 3L && !is.object(x)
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
# told apart only when it finds something.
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

# The sojourn lengths of one series of `n_times` points.
check_durations <- function(durations, n_times, n_states, call, series = NULL) {
  per_state <- "one per state of `init_dist`"
  if (inherits(durations, "duration_table")) {
    check_matrix(durations$pmf, "pmf", n_times - 1L, n_states,
                 sprintf("sojourn lengths 1 to T - 1, for the T = %d rows of `emis`", n_times),
                 per_state, at_least_rows = TRUE, call = call, series = series)
    check_matrix(durations$surv, "surv", n_times, n_states,
                 sprintf("sojourn lengths 1 to T, for the T = %d rows of `emis`", n_times),
                 per_state, at_least_rows = TRUE, call = call, series = series)
  } else if (inherits(durations, "duration_poisson")) {
    mean <- durations$mean
    if (is_number_matrix(mean)) {
      check_matrix(mean, "mean", n_times, n_states,
                   sprintf("one per start time, for the T = %d rows of `emis`", n_times),
                   per_state, at_least_rows = TRUE, call = call, series = series)
    } else if (!is_number_vector(mean) || length(mean) != n_states) {
      bad_mean(mean, n_states, call, series)
    }
  } else if (inherits(durations, "duration_geometric")) {
    if (!is_number_vector(durations$prob) || length(durations$prob) != n_states) {
      bad_prob(durations$prob, n_states, call, series)
    }
  } else {
    not_durations(durations, call, series)
  }
  invisible(durations)
}

# The errors for a `mean` of neither shape, a `prob` of the wrong shape, and
# for something that does not describe sojourn lengths at all.
bad_mean <- function(mean, n_states, call, series = NULL) {
  argument_error(in_series(sprintf(paste("`mean` must have one entry per state of `init_dist`",
                                         "(%d), or be a matrix with one row per time point,",
                                         "got %s"),
                                   n_states, describe(mean)), series), call)
}
bad_prob <- function(prob, n_states, call, series = NULL) {
  argument_error(in_series(sprintf("`prob` must have one entry per state of `init_dist` (%d), got %s",
                                   n_states, describe(prob)), series), call)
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

# The call that errors of an S3 method should show: that of the generic
# when the method was dispatched from it (the call the user made, such as
# `hsmm_posterior(...)` rather than `hsmm_posterior.default(...)`), else the
# method's own.  `generic` is the generic function itself.
method_call <- function(generic) {
  method <- sys.parent()
  if (method > 1L && identical(sys.function(method - 1L), generic)) sys.call(method - 1L)
  else sys.call(method)
}

# Arguments a method takes in `...` but has no use for: an error naming them,
# as R's own "unused argument".  `dots` is substitute(list(...)).
check_unused <- function(dots, call) {
  if (length(dots) < 2L) return(invisible())
  dots <- as.list(dots)[-1L]
  labels <- vapply(dots, function(x) paste(deparse(x, width.cutoff = 60L, nlines = 1L),
                                           collapse = ""), character(1))
  given <- names(dots)
  if (!is.null(given)) labels <- ifelse(given == "", labels, paste(given, "=", labels))
  argument_error(sprintf("unused %s: %s",
                         if (length(dots) == 1L) "argument" else "arguments",
                         paste(labels, collapse = ", ")), call)
}

# What the user passed, for "got ..." in a message.  An object with a class
# is named by it (a factor is stored as integers and a Date as doubles,
# which would say nothing to the user), with the shape beneath it where that
# helps.
describe <- function(x) {
  type <- typeof(x)
  a_type <- paste(if (grepl("^[aeiou]", type)) "an" else "a", type)
  if (is.null(x)) "NULL"
  else if (is.data.frame(x)) "a data frame"
  else if (is.object(x)) describe_classed(x)
  else if (is.matrix(x)) sprintf("%s matrix %d x %d", a_type, nrow(x), ncol(x))
  else if (is.array(x)) sprintf("a %d-dimensional %s array", length(dim(x)), type)
  else if (is.atomic(x)) sprintf("%s vector of length %d", a_type, length(x))
  else if (is.list(x)) sprintf("a list of length %d", length(x))
  else sprintf("an object of type %s", type)
}

describe_classed <- function(x) {
  n <- length(x)
  if (is.ordered(x)) return(sprintf("an ordered factor of length %d", n))
  if (is.factor(x)) return(sprintf("a factor of length %d", n))
  if (inherits(x, "Date")) return(sprintf("a Date vector of length %d", n))
  if (inherits(x, "POSIXt")) return(sprintf("a date-time (POSIXt) vector of length %d", n))
  if (inherits(x, "difftime")) return(sprintf("a difftime vector of length %d", n))
  what <- sprintf("an object of class \"%s\"", class(x)[1L])
  # a classed list is known by its class; atomic data by their shape too
  if (is.atomic(x)) sprintf("%s (%s)", what, describe(unclass(x))) else what
}
