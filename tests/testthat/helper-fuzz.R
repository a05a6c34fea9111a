# Random R values for the fuzz tests: every type a user can produce, random
# dimensions including zero, arrays, data frames, NA, NaN, Inf, huge and tiny
# numbers.  Numeric matrices of small compatible sizes are favoured so that
# many calls reach the kernels.

fuzz_numbers <- function(n) {
  pool <- c(0, -0, 1, -1, 0.5, NA, NaN, Inf, -Inf, 1e308, -1e308, 1e-308, 5e-324, 1e-300, 2^53, 1e15)
  x <- runif(n)
  pick <- runif(n) < 0.3
  x[pick] <- sample(pool, sum(pick), replace = TRUE)
  x
}

fuzz_value <- function(n_times, n_states, want_rows, want_cols) {
  if (runif(1) < 0.8) {
    # the shape the routine needs, perhaps with extra rows or columns
    rows <- want_rows + sample(0:1, 1, prob = c(0.8, 0.2))
    cols <- want_cols + sample(0:1, 1, prob = c(0.8, 0.2))
    return(matrix(fuzz_numbers(rows * cols), rows, cols))
  }
  rows <- if (runif(1) < 0.5) want_rows + sample(0:1, 1) else sample(c(0:3, 7, 20), 1)
  cols <- if (runif(1) < 0.5) want_cols + sample(0:1, 1) else sample(c(0:3, 7), 1)
  n <- rows * cols
  kind <- sample(c("double", "double", "double", "integer", "logical", "complex", "raw",
                   "vector", "array3", "character", "list", "NULL", "function", "environment",
                   "data.frame", "factor", "symbol", "empty"), 1)
  switch(kind,
    double = matrix(fuzz_numbers(n), rows, cols),
    integer = matrix(sample(c(-3:3, NA, .Machine$integer.max), n, replace = TRUE), rows, cols),
    logical = matrix(sample(c(TRUE, FALSE, NA), n, replace = TRUE), rows, cols),
    complex = matrix(complex(real = fuzz_numbers(n), imaginary = fuzz_numbers(n)), rows, cols),
    raw = matrix(as.raw(sample(0:255, n, replace = TRUE)), rows, cols),
    vector = fuzz_numbers(sample(0:6, 1)),
    array3 = array(fuzz_numbers(n * 2), c(rows, cols, 2)),
    character = matrix(as.character(fuzz_numbers(n)), rows, cols),
    list = as.list(fuzz_numbers(sample(0:3, 1))),
    "NULL" = NULL,
    "function" = function(x) x,
    environment = new.env(),
    data.frame = as.data.frame(matrix(fuzz_numbers(max(n, 1)), max(rows, 1))),
    factor = factor(sample(letters[1:3], max(n, 1), replace = TRUE)),
    symbol = as.name("x"),
    empty = matrix(numeric(0), sample(c(0, 65536), 1), 0))
}

fuzz_args <- function(routine) {
  n_times <- sample(0:12, 1)
  n_states <- sample(0:5, 1)
  init <- if (runif(1) < 0.8) fuzz_numbers(n_states) else fuzz_value(1, n_states, 1, n_states)
  if (routine == "loop") {
    list(init, fuzz_value(n_times, n_states, n_states, n_states),
         fuzz_value(n_times, n_states, max(n_times - 1, 0), n_states),
         fuzz_value(n_times, n_states, n_times, n_states),
         fuzz_value(n_times, n_states, n_times, n_states))
  } else {
    means <- if (runif(1) < 0.6) matrix(runif(n_times * n_states, 0, 5), n_times, n_states)
             else fuzz_value(n_times, n_states, n_times, n_states)
    list(init, fuzz_value(n_times, n_states, n_states, n_states), means,
         fuzz_value(n_times, n_states, n_times, n_states))
  }
}

# The conditions a routine may raise, by class, with their messages.
documented_conditions <- c(
  "Rcpp::not_compatible" = "^Not compatible with requested type: \\[type=[A-Za-z]+; target=double\\]\\.$",
  "Rcpp::not_a_matrix" = "^Not a matrix\\.$",
  "std::out_of_range" = "^Mat::(operator\\(\\)|row\\(\\)): index out of bounds$",
  "std::logic_error" = "^(Mat|Cube)::init\\(\\): requested size is too large; suggest to enable ARMA_64BIT_WORD$",
  "std::bad_alloc" = "^std::bad_alloc$",
  "std::length_error" = "^[a-z_]+ has [0-9]+ elements, more than the 4294967295 that 32-bit indices can address$")

# Runs one fuzz call; returns "ok", "error", or a description of what went wrong.
fuzz_call <- function(routine, args) {
  name <- paste0("_Quendal_", routine)
  # R's own coercion warns about discarded imaginary parts; that is not ours
  result <- tryCatch(suppressWarnings(do.call(.Call, c(list(name), args, PACKAGE = "Quendal"),
                                              quote = TRUE)),
                     error = identity)
  if (inherits(result, "condition")) {
    cls <- class(result)
    if (length(cls) != 4 || !identical(cls[2:4], c("C++Error", "error", "condition")) ||
        !cls[1] %in% names(documented_conditions)) {
      return(paste("undocumented condition:", paste(cls, collapse = "/"), conditionMessage(result)))
    }
    if (!grepl(documented_conditions[[cls[1]]], conditionMessage(result))) {
      return(paste("unexpected message for", cls[1], ":", conditionMessage(result)))
    }
    return("error")
  }
  emis <- args[[length(args)]]
  if (!is.double(result) || !identical(attributes(result), list(dim = c(1L, nrow(emis))))) {
    return("result is not a 1 x T double matrix")
  }
  "ok"
}

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
