# Argument checks of the user-facing functions.  Shapes are judged, values
# are not: an optimiser may probe zeros, NaN or Inf and expects them back.

# Signals a classed error that callers can catch with
# tryCatch(..., quendal_argument_error = ...).
argument_error <- function(message, call = sys.call(-1)) {
  stop(structure(class = c("quendal_argument_error", "error", "condition"),
                 list(message = message, call = call)))
}

is_number_vector <- function(x) {
  (is.double(x) || is.integer(x)) && is.null(dim(x)) && !is.object(x)
}

is_number_matrix <- function(x) {
  (is.double(x) || is.integer(x)) && is.matrix(x) && !is.object(x)
}

check_init_dist <- function(init_dist, call = sys.call(-1)) {
  if (!is_number_vector(init_dist) || length(init_dist) < 1L) {
    argument_error(sprintf("`init_dist` must be a numeric vector with one entry per state, got %s",
                           describe(init_dist)), call)
  }
  length(init_dist)
}

check_matrix <- function(x, name, n_rows, n_cols, row_meaning, col_meaning,
                         at_least_rows = FALSE, call = sys.call(-1)) {
  rows_wanted <- if (at_least_rows) sprintf("at least %d", n_rows) else n_rows
  what <- sprintf("`%s` must be a numeric matrix with %s rows (%s) and %d columns (%s)",
                  name, rows_wanted, row_meaning, n_cols, col_meaning)
  if (!is_number_matrix(x)) argument_error(sprintf("%s, got %s", what, describe(x)), call)
  rows_ok <- if (at_least_rows) nrow(x) >= n_rows else nrow(x) == n_rows
  if (!rows_ok || ncol(x) != n_cols) {
    argument_error(sprintf("%s, got %d x %d", what, nrow(x), ncol(x)), call)
  }
  invisible(x)
}

check_emis <- function(emis, n_states, call = sys.call(-1)) {
  if (!is_number_matrix(emis)) {
    argument_error(sprintf(paste("`emis` must be a numeric matrix with one row per time point",
                                 "and one column per state (%d), got %s"),
                           n_states, describe(emis)), call)
  }
  if (nrow(emis) < 1L) {
    argument_error("`emis` must have at least one row (one per time point), got 0", call)
  }
  if (ncol(emis) != n_states) {
    argument_error(sprintf("`emis` must be a numeric matrix with one column per state (%d), got %d %s",
                           n_states, ncol(emis), if (ncol(emis) == 1L) "column" else "columns"), call)
  }
  nrow(emis)
}

describe <- function(x) {
  if (is.null(x)) "NULL"
  else if (is.data.frame(x)) "a data frame"
  else if (is.matrix(x)) sprintf("a %s matrix %d x %d", typeof(x), nrow(x), ncol(x))
  else if (is.array(x)) sprintf("a %d-dimensional %s array", length(dim(x)), typeof(x))
  else if (is.atomic(x)) sprintf("a %s vector of length %d", typeof(x), length(x))
  else sprintf("an object of type %s", typeof(x))
}
