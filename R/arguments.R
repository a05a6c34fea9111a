# The argument helpers every function of the package shares: classed errors
# and warnings, what the user passed as a message says it, counts and
# choices, and the call an error shows.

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

is_number_vector <- function(x) {
  (is.double(x) || is.integer(x)) && is.null(dim(x)) && !is.object(x)
}

is_number_matrix <- function(x) {
  (is.double(x) || is.integer(x)) && is.matrix(x) && !is.object(x)
}

is_number_array3 <- function(x) {
  (is.double(x) || is.integer(x)) && length(dim(x)) == 3L && !is.object(x)
}

# "1 state", "2 states".
n_word <- function(n, singular, plural = paste0(singular, "s")) {
  sprintf("%d %s", n, if (n == 1L) singular else plural)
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

# A single whole number, at least `lowest`.
check_count <- function(x, name, lowest, call) {
  if (!is_number_vector(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < lowest) {
    got <- if (is_number_vector(x) && length(x) == 1L) format(x) else describe(x)
    argument_error(sprintf("`%s` must be a whole number, %d or more, got %s", name, lowest, got),
                   call)
  }
  as.integer(x)
}

# match.arg() with the package's error; `or` names what else `x` may be.
match_choice <- function(x, name, choices, call, or = "") {
  if (identical(x, choices)) return(choices[1L])
  chosen <- if (is.character(x) && length(x) == 1L && !is.na(x)) {
    tryCatch(match.arg(x, choices), error = function(e) NULL)
  }
  if (is.null(chosen)) {
    argument_error(sprintf("`%s` must be one of %s%s, got %s", name,
                           paste(sprintf("\"%s\"", choices), collapse = ", "), or,
                           if (is.character(x) && length(x) == 1L) sprintf("\"%s\"", x)
                           else describe(x)), call)
  }
  chosen
}

# "a", "a and b", "a, b and c".
and_list <- function(x) {
  if (length(x) <= 1L) return(paste(x))
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# The first few of `names`, and how many more: "a, b, c and 5 more".
first_few <- function(names, few = 4L) {
  if (length(names) <= few + 1L) return(and_list(names))
  sprintf("%s and %d more", paste(names[seq_len(few)], collapse = ", "), length(names) - few)
}
