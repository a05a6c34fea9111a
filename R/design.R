# The model matrices of the formulas of hsmm_fit(): `sojourn_formula`,
# `emission_formula` and `transition_formula`, each evaluated in `data` as
# glm() evaluates its formula, and for new series with the terms, factor
# levels and contrasts of the fit.
#
# A design (class "hsmm_design") holds one formula's model matrix and
# offset by series, with what new data need: the terms, the factor levels,
# the contrasts, and the centre (the mean row of the model matrix over
# every time point of the fit's series, and the mean offset), at which the
# fit reports transitions that depend on covariates.  Its methods:
#   design_rows(design, i)      the matrix and offset of series i;
#   design_for(design, data, n_times, call, name, what, own)
#                               the design of new series of `n_times`
#                               points, with covariates from `data` (the
#                               argument `name`), for `what` in messages
#                               (`own`: the fit's design for the same
#                               series, whose data by row new data need
#                               not give again);
#   design_subset(design, series)  the design of some of the series;
#   print().
# The emission formulas of several variables make a set of designs
# (class "hsmm_design_set"), one per formula, whose rows put the columns of
# all of them, and their offsets, side by side.

# ---------------------------------------------------------------------------
# One formula
# ---------------------------------------------------------------------------

# The design of the one-sided `formula` in `data`, for series of `n_times`
# points; `name` is the argument that holds the formula, and `missing`
# says why its covariates may not be missing.
model_design <- function(formula, data, n_times, name, call, missing = "") {
  check_one_sided(formula, name, call)
  frames <- design_frames(data, n_times, call, name)
  new_design(formula, name, formula_design(formula, frames, n_times, call, name = name,
                                           missing = missing), n_times)
}

check_one_sided <- function(formula, name, call) {
  if (inherits(formula, "formula") && length(formula) == 2L) return(invisible())
  argument_error(sprintf("`%s` must be a one-sided formula such as ~ x, got %s", name,
                         if (inherits(formula, "formula")) deparse1(formula)
                         else describe(formula)), call)
}

# A design from the model matrix and offset `built` of all series
# together (formula_design()); `centre` that of the fit's own series, which
# new series keep.
new_design <- function(formula, name, built, n_times, centre = NULL) {
  rows <- rows_by_series(n_times)
  x <- lapply(rows, function(r) built$x[r, , drop = FALSE])
  offset <- if (!is.null(built$offset)) lapply(rows, function(r) built$offset[r])
  design <- structure(list(
    formula = formula, name = name, terms = built$terms, xlevels = built$xlevels,
    contrasts = attr(built$x, "contrasts"), columns = colnames(built$x), x = x,
    offset = offset, centre = centre), class = "hsmm_design")
  if (is.null(centre)) design$centre <- design_centre(design)
  design
}

# The covariates at which the fit reports what depends on them: the mean
# row of the model matrix over every time point of every series, and the
# mean offset.
design_centre <- function(design) {
  x <- do.call(rbind, design$x)
  offset <- unlist(design$offset)
  list(x = matrix(colMeans(x), 1L, dimnames = list(NULL, colnames(x))),
       offset = if (length(offset)) mean(offset))
}

design_rows <- function(design, i) UseMethod("design_rows")

design_rows.hsmm_design <- function(design, i) {
  list(x = design$x[[i]], offset = design$offset[[i]])
}

design_for <- function(design, data, n_times, call, name = "data", what = "the new series",
                       own = NULL) {
  UseMethod("design_for")
}

design_for.hsmm_design <- function(design, data, n_times, call, name = "data",
                                   what = "the new series", own = NULL) {
  frames <- new_frames(design, data, n_times, call, name, what)
  built <- formula_design(NULL, frames, n_times, call, design$terms, design$xlevels,
                          design$contrasts, name = design$name, where = name)
  new_design(design$formula, design$name, built, n_times, centre = design$centre)
}

design_subset <- function(design, series) UseMethod("design_subset")

design_subset.hsmm_design <- function(design, series) {
  design$x <- design$x[series]
  if (!is.null(design$offset)) design$offset <- design$offset[series]
  design
}

# The model matrix of every series, one below the other.
design_matrix <- function(design) do.call(rbind, design$x)

# The design of series `i` extended by `n_ahead` time points whose
# covariates come from `data` (the argument `name`): a forecast's.
design_ahead <- function(design, i, data, n_ahead, call, name = "newdata") {
  ahead <- design_for(design, data, n_ahead, call, name,
                      sprintf("the %s after the end of the series",
                              n_word(n_ahead, "time point")))
  design <- design_subset(design, i)
  design$x[[1L]] <- rbind(design$x[[1L]], ahead$x[[1L]])
  if (!is.null(design$offset)) design$offset[[1L]] <- c(design$offset[[1L]], ahead$offset[[1L]])
  design
}

#' @export
print.hsmm_design <- function(x, ...) {
  n_times <- vapply(x$x, nrow, integer(1))
  cat(sprintf("Model matrix of `%s` %s: %s (%s)%s; %s of %s time points\n", x$name,
              deparse1(x$formula), n_word(length(x$columns), "column"),
              paste(x$columns, collapse = ", "), if (!is.null(x$offset)) ", an offset" else "",
              n_word(length(n_times), "series", "series"),
              paste(unique(n_times), collapse = ", ")))
  invisible(x)
}

# `data` as a list of data frames, one per series (NULL: the formula's
# environment), for series of `n_times` points; `formula_name` is the
# argument that holds the formula, `name` the one that holds `data`.
design_frames <- function(data, n_times, call, formula_name, name = "data") {
  several <- length(n_times) > 1L
  if (is.null(data)) {
    if (several) {
      argument_error(sprintf(paste("`%s` must be a list of data frames, one per series, for",
                                   "a `%s` with several series"), name, formula_name), call)
    }
    return(list(NULL))
  }
  frames <- if (is.data.frame(data)) list(data) else data
  if (!is.list(frames) || is.object(frames) || length(frames) != length(n_times) ||
      !all(vapply(frames, is.data.frame, logical(1)))) {
    argument_error(sprintf("`%s` must be %s, got %s", name,
                           if (several) sprintf("a list of %d data frames, one per series",
                                                length(n_times))
                           else "a data frame", describe(data)), call)
  }
  rows <- vapply(frames, nrow, integer(1))
  if (!identical(rows, as.integer(n_times))) {
    k <- which(rows != n_times)[1L]
    argument_error(sprintf(paste("`%s` must have one row per time point of each series: %s",
                                 "has %d rows, for a series of %d time points"), name,
                           if (several) sprintf("data frame %d", k) else "it", rows[k],
                           n_times[k]), call)
  }
  frames
}

# The frames of new data for `design`, which they must give.
new_frames <- function(design, data, n_times, call, name, what) {
  if (is.null(data)) {
    wanted <- if (length(n_times) > 1L) {
      sprintf("a list of %d data frames, one per series", length(n_times))
    } else sprintf("a data frame with %s", n_word(n_times, "row"))
    formula <- if (inherits(design$formula, "formula")) deparse1(design$formula)
               else paste(vapply(design$formula, deparse1, ""), collapse = ", ")
    argument_error(sprintf("`%s` must give the covariates of the %s formula %s for %s (%s), got NULL",
                           name, sub("_formula$", "", design$name), formula, what, wanted), call)
  }
  design_frames(data, n_times, call, design$name, name)
}

# The model matrix and offset of one formula over all series; `name` is
# the argument that holds it and `where` the one that holds the data.
# With `terms` (and the `xlevels` and `contrasts` of a fit), new data: a
# covariate may well be constant there, so no rank check.
formula_design <- function(formula, frames, n_times, call, terms = NULL, xlevels = NULL,
                           contrasts = NULL, name = "emission_formula", where = "data",
                           missing = "") {
  new_data <- !is.null(terms)
  frame <- tryCatch({
    combined <- if (is.null(frames[[1L]])) NULL else do.call(rbind, unname(frames))
    if (is.null(terms)) stats::model.frame(formula, combined, na.action = stats::na.pass)
    else stats::model.frame(terms, combined, na.action = stats::na.pass, xlev = xlevels)
  }, error = function(e) {
    argument_error(sprintf("`%s` cannot be evaluated in `%s`: %s", name, where,
                           conditionMessage(e)), call)
  })
  if (nrow(frame) != sum(n_times)) {
    argument_error(sprintf(paste("the variables of `%s` must have one value per",
                                 "time point (%d), got %d"), name, sum(n_times), nrow(frame)),
                   call)
  }
  terms <- attr(frame, "terms")
  x <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
  offset <- stats::model.offset(frame)
  if (anyNA(x) || anyNA(offset)) {
    bad <- which(rowSums(is.na(cbind(x, offset))) > 0)[1L]
    argument_error(sprintf("the covariates of `%s` are missing %sat time %d%s", name,
                           if (new_data) sprintf("in `%s` ", where) else "", bad, missing),
                   call)
  }
  if (!new_data && qr(x)$rank < ncol(x)) {
    argument_error(sprintf("the model matrix of `%s` is rank deficient", name), call)
  }
  list(x = x, offset = offset, terms = terms, xlevels = stats::.getXlevels(terms, frame))
}

# ---------------------------------------------------------------------------
# The three formulas
# ---------------------------------------------------------------------------

# The design of the sojourn covariates, or NULL without a formula or with
# one of an intercept alone (the means then do not depend on the start
# time).
sojourn_design <- function(formula, data, n_times, call) {
  if (is.null(formula)) return(NULL)
  check_one_sided(formula, "sojourn_formula", call)
  terms <- stats::terms(formula)
  if (length(attr(terms, "term.labels")) == 0L && attr(terms, "intercept") == 1L &&
      is.null(attr(terms, "offset"))) {
    return(NULL)
  }
  model_design(formula, data, n_times, "sojourn_formula", call,
               missing = ": a sojourn may start at any time point and needs them")
}

# The design of the transition covariates, NULL without a formula.  A
# sojourn may end at any time point, so the covariates may not be missing.
transition_design <- function(formula, data, moves, n_times, call) {
  if (is.null(formula)) return(NULL)
  check_one_sided(formula, "transition_formula", call)
  if (length(free_rows(moves)) == 0L) {
    argument_error(sprintf(paste("`transition_formula` needs a state that may move to two or",
                                 "more others, got %s: the transitions have no free parameter"),
                           if (length(moves) <= 2L) sprintf("`n_states = %d`", length(moves))
                           else "`transitions` with a single move from each state"), call)
  }
  model_design(formula, data, n_times, "transition_formula", call)
}

# The emission design and the family with its covariates: `formula` is a
# one-sided formula, for every variable whose family has a mean, or a list
# of them named by variables (the family says which: emission_formulas()).  The design is a set, one design per
# distinct formula, whose rows are the columns of the model matrices of
# the formulas and their offsets (as columns named "(offset)"), side by
# side; the family of each variable reads its own columns.
emission_design <- function(formula, data, family, n_times, call) {
  family <- bind_row_data(family)
  row_data <- row_data_columns(family)
  by_row <- row_data_design(row_data, n_times, call)
  if (is.null(formula)) {
    design <- if (!is.null(by_row)) {
      new_design_set(NULL, list(), list(), n_times, row_data = row_data, by_row = by_row)
    }
    return(list(design = design, family = family))
  }
  if (is.null(family$parts) && isTRUE(family$circular)) {
    argument_error(sprintf(paste("`emission_formula` does not work with angles (the %s family",
                                 "of `y`): a linear predictor of a mean direction has an edge",
                                 "where the circle closes, and Quendal has no circular link"),
                           family$name), call)
  }
  formulas <- emission_formulas(family, formula, call)
  for (v in names(formulas)) {
    f <- formulas[[v]]
    if (v != "y" && isTRUE(family$parts[[v]]$circular)) {
      argument_error(sprintf(paste("`emission_formula` does not work with angles (the %s family",
                                   "of %s): a linear predictor of a mean direction has an edge",
                                   "where the circle closes, and Quendal has no circular link"),
                             family$parts[[v]]$name, v), call)
    }
    if (!inherits(f, "formula") || length(f) != 2L) {
      argument_error(sprintf("`emission_formula` must be one-sided formulas such as ~ x, got %s",
                             if (inherits(f, "formula")) deparse1(f) else describe(f)), call)
    }
    part <- if (v == "y") family else family$parts[[v]]
    if (is.null(part$mean$parameter)) {
      argument_error(sprintf(paste("`emission_formula` acts on the mean, and the %s family of",
                                   "%s does not say which parameter is its mean"),
                             part$name, if (v == "y") "`y`" else v), call)
    }
  }
  frames <- design_frames(data, n_times, call, "emission_formula")
  built <- list()
  for (v in names(formulas)) {
    key <- deparse1(formulas[[v]])
    if (is.null(built[[key]])) built[[key]] <- formula_design(formulas[[v]], frames, n_times, call)
  }
  set <- new_design_set(formula, built, formulas[!duplicated(vapply(formulas, deparse1, ""))],
                        n_times, row_data = row_data, by_row = by_row)
  places <- lapply(formulas, function(f) set$places[[deparse1(f)]])
  list(design = set, family = with_regressions(family, places))
}

# The set of designs of the emission formulas: `built`, the model matrix
# and offset of each distinct formula over all series, named by it, and
# `formulas` those formulas; `formula` as the user gave it.  `places` says
# where the columns (and offset) of each formula are in the rows.  The
# data that families have at each time point (`row_data`, from
# row_data_columns(), and their values by series `by_row`) follow as
# columns of their own; a set may hold those alone, without a formula.
new_design_set <- function(formula, built, formulas, n_times, pieces = NULL, row_data = list(),
                           by_row = NULL) {
  if (is.null(pieces)) {
    pieces <- Map(function(b, f) new_design(f, "emission_formula", b, n_times), built,
                  formulas)
  }
  places <- list()
  column_names <- character(0)
  for (key in names(built)) {
    b <- built[[key]]
    start <- length(column_names)
    places[[key]] <- list(columns = start + seq_len(ncol(b$x)), names = colnames(b$x),
                          offset = if (!is.null(b$offset)) start + ncol(b$x) + 1L
                                   else NA_integer_)
    column_names <- c(column_names, colnames(b$x), if (!is.null(b$offset)) "(offset)")
  }
  x <- if (length(built) > 0L) {
    whole <- do.call(cbind, lapply(built, function(b) cbind(b$x, b$offset)))
    colnames(whole) <- column_names
    lapply(rows_by_series(n_times), function(rows) whole[rows, , drop = FALSE])
  }
  if (!is.null(by_row)) x <- if (is.null(x)) by_row else Map(cbind, x, by_row)
  structure(list(
    formula = formula, name = "emission_formula", pieces = pieces, places = places,
    columns = c(column_names, vapply(row_data, `[[`, character(1), "design")),
    row_data = lapply(row_data, function(column) column[names(column) != "values"]), x = x),
    class = c("hsmm_design_set", "hsmm_design"))
}

# The rows of a set are its matrices side by side, offsets included.
design_rows.hsmm_design_set <- function(design, i) list(x = design$x[[i]], offset = NULL)

# The families' data by row come from the columns of `data` that
# row_data_columns() names, or else from `own`, the fit's own design for
# the same series.
design_for.hsmm_design_set <- function(design, data, n_times, call, name = "data",
                                       what = "the new series", own = NULL) {
  built <- list()
  if (length(design$pieces) > 0L) {
    frames <- new_frames(design, data, n_times, call, name, what)
    built <- lapply(design$pieces, function(p) {
      formula_design(NULL, frames, n_times, call, p$terms, p$xlevels, p$contrasts,
                     name = "emission_formula", where = name)
    })
  }
  pieces <- Map(function(p, b) new_design(p$formula, p$name, b, n_times, p$centre),
                design$pieces, built)
  by_row <- row_data_for(design$row_data, data, n_times, call, name, own)
  new_design_set(design$formula, built, lapply(design$pieces, `[[`, "formula"), n_times,
                 pieces, design$row_data, by_row)
}

design_subset.hsmm_design_set <- function(design, series) {
  design$x <- design$x[series]
  design$pieces <- lapply(design$pieces, function(p) design_subset(p, series))
  design
}

#' @export
print.hsmm_design_set <- function(x, ...) {
  if (length(x$pieces) > 0L) {
    cat(sprintf("Model matrices of `emission_formula`, %s:\n",
                n_word(length(x$pieces), "formula")))
  }
  for (p in x$pieces) {
    cat("  ")
    print(p)
  }
  for (column in x$row_data) {
    cat(sprintf("Column `%s`: %s of the %s family at each time point\n", column$design,
                column$what, column$family))
  }
  invisible(x)
}

# The rows of the design of series `i` (NULL without a design).
design_x <- function(design, i) if (!is.null(design)) design_rows(design, i)$x

# ---------------------------------------------------------------------------
# The data of families by row
# ---------------------------------------------------------------------------

# The data that the families of `family` have at each time point (the sizes
# of a binomial): for each, its column in the emission design (`design`),
# the column of `data` or `newdata` that gives it for new series
# (`data`: its name, such as "size", or with several variables that have
# such data, "size_<variable>"), what it is, the family's name, and its
# values by series.
row_data_columns <- function(family) {
  parts <- if (!is.null(family$parts)) family$parts else list(y = family)
  held <- function(f) {
    while (is.null(f$row_data) && !is.null(f$coefficients)) f <- f$base
    f$row_data
  }
  data <- Filter(Negate(is.null), lapply(parts, held))
  if (length(data) == 0L) return(list())
  lapply(stats::setNames(names(data), names(data)), function(v) {
    d <- data[[v]]
    list(design = d$column, data = if (length(data) == 1L) d$name else paste0(d$name, "_", v),
         what = d$what, family = parts[[v]]$name, values = d$values)
  })
}

# `family` with each family that has data by row reading them from its own
# column of the emission design: "(size)", or with several variables
# "(size):<variable>".
bind_row_data <- function(family) {
  if (!is.null(family$row_data)) return(family$bind_rows(sprintf("(%s)", family$row_data$name)))
  if (is.null(family$parts) ||
      !any(vapply(family$parts, function(f) !is.null(f$row_data), logical(1)))) {
    return(family)
  }
  parts <- Map(function(f, v) {
    if (is.null(f$row_data)) f else f$bind_rows(sprintf("(%s):%s", f$row_data$name, v))
  }, family$parts, names(family$parts))
  joint_family(parts)
}

# The columns of the data by row `columns` (from row_data_columns()) for
# the model's own series, of `n_times` points: one matrix per series, or
# NULL when there are none.  Their lengths are checked here, where the
# series are known.
row_data_design <- function(columns, n_times, call) {
  if (length(columns) == 0L) return(NULL)
  values <- lapply(columns, function(column) {
    lengths_given <- lengths(column$values)
    if (length(column$values) != length(n_times) || any(lengths_given != n_times)) {
      argument_error(sprintf(paste("`size` of the %s family must give %s at each time point of",
                                   "each series (%s), got %s"), column$family, column$what,
                             paste(n_times, collapse = ", "),
                             paste(lengths_given, collapse = ", ")), call)
    }
    column$values
  })
  lapply(seq_along(n_times), function(i) {
    out <- vapply(values, function(v) v[[i]], numeric(n_times[i]))
    matrix(out, n_times[i], length(columns),
           dimnames = list(NULL, vapply(columns, `[[`, character(1), "design")))
  })
}

# The same columns for new series of `n_times` points, from the columns of
# `data` (the argument `name`) or else from `own`, the fit's own design for
# the same series: NULL when there are none.
row_data_for <- function(columns, data, n_times, call, name, own = NULL) {
  if (length(columns) == 0L) return(NULL)
  frames <- if (is.data.frame(data)) list(data)
            else if (is.list(data) && length(data) > 0L &&
                     all(vapply(data, is.data.frame, logical(1)))) data
  lapply(seq_along(n_times), function(i) {
    out <- vapply(columns, function(column) {
      frame <- if (length(frames) == length(n_times)) frames[[i]]
      if (!is.null(frame) && column$data %in% names(frame)) {
        values <- frame[[column$data]]
        if (!is_number_vector(as.vector(values)) || length(values) != n_times[i] ||
            anyNA(values) || any(values < 0 | values != round(values))) {
          argument_error(sprintf(paste("column `%s` of `%s` must hold %s of the %s family, whole",
                                       "numbers, one per time point (%d), got %s"), column$data,
                                 name, column$what, column$family, n_times[i],
                                 describe(values)), call)
        }
        return(as.double(values))
      }
      if (!is.null(own)) return(own$x[[i]][, column$design])
      argument_error(sprintf(paste("`%s` must give %s of the %s family at each of its time",
                                   "points, as its column `%s`"), name, column$what,
                           column$family, column$data), call)
    }, numeric(n_times[i]))
    matrix(out, n_times[i], length(columns),
           dimnames = list(NULL, vapply(columns, `[[`, character(1), "design")))
  })
}
