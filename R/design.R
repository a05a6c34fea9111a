# Model matrices of the formulas of hsmm_fit(): those of `sojourn_formula`,
# `emission_formula` and `transition_formula`, evaluated in `data` as glm()
# evaluates its formula, one matrix per series, and for new series with the
# terms and factor levels of the fit.

# The emission design, one matrix per series: the columns of the model
# matrices of the formulas and their offsets (as columns named
# "(offset)..."), and the family with its covariates.  `formula` is a
# one-sided formula, for every variable whose family has a mean, or a list
# of them named by variables.
emission_design <- function(formula, data, family, n_times, call) {
  if (is.null(formula)) return(list(design = NULL, family = family))
  multivariate <- is_multivariate(family)
  if (inherits(family, "hsmm_mvnormal")) {
    argument_error(paste("`emission_formula` works with families of one variable, each with",
                         "its mean; for several normal variables with covariates use",
                         "`emission = \"normal\"` (independent given the state)"), call)
  }
  variables <- if (multivariate) family$variables else "y"
  parts <- if (multivariate) family$parts else list(y = family)
  formulas <- if (inherits(formula, "formula")) {
    with_mean <- variables[vapply(parts, function(f) !is.null(f$mean$parameter), logical(1))]
    if (!multivariate && length(with_mean) == 0L) {
      argument_error(sprintf(paste("`emission_formula` acts on the mean of the family, and the",
                                   "%s family does not say which parameter is its mean (see",
                                   "`mean` in hsmm_family())"), family$name), call)
    }
    stats::setNames(rep(list(formula), length(with_mean)), with_mean)
  } else if (is.list(formula) && multivariate && !is.null(names(formula)) &&
             all(names(formula) %in% variables)) {
    formula
  } else {
    argument_error(sprintf(paste("`emission_formula` must be a one-sided formula such as ~ x%s,",
                                 "got %s"),
                           if (multivariate) ", or a list of them named by columns of `y`" else "",
                           describe(formula)), call)
  }
  for (v in names(formulas)) {
    f <- formulas[[v]]
    if (!inherits(f, "formula") || length(f) != 2L) {
      argument_error(sprintf("`emission_formula` must be one-sided formulas such as ~ x, got %s",
                             if (inherits(f, "formula")) deparse1(f) else describe(f)), call)
    }
    if (is.null(parts[[v]]$mean$parameter)) {
      argument_error(sprintf(paste("`emission_formula` acts on the mean, and the %s family of",
                                   "%s does not say which parameter is its mean"),
                             parts[[v]]$name, if (multivariate) v else "`y`"), call)
    }
  }
  frames <- design_frames(data, n_times, call)
  pieces <- list()
  terms <- list()
  column_names <- character(0)
  for (v in names(formulas)) {
    key <- deparse1(formulas[[v]])
    if (is.null(pieces[[key]])) {
      built <- formula_design(formulas[[v]], frames, n_times, call)
      start <- length(column_names)
      pieces[[key]] <- list(x = built$x, offset = built$offset, terms = built$terms,
                            xlevels = built$xlevels,
                            columns = start + seq_len(ncol(built$x)),
                            offset_column = if (!is.null(built$offset))
                                              start + ncol(built$x) + 1L else NA_integer_)
      column_names <- c(column_names, colnames(built$x),
                        if (!is.null(built$offset)) "(offset)")
    }
    piece <- pieces[[key]]
    parts[[v]] <- regression_family(parts[[v]], piece$columns, colnames(piece$x),
                                    piece$offset_column)
  }
  whole <- do.call(cbind, lapply(pieces, function(p) cbind(p$x, p$offset)))
  colnames(whole) <- column_names
  design <- lapply(rows_by_series(n_times), function(rows) whole[rows, , drop = FALSE])
  family <- if (multivariate) joint_family(parts) else parts$y
  family$formula <- formula
  family$design_terms <- lapply(pieces, function(p) list(terms = p$terms, xlevels = p$xlevels))
  list(design = design, family = family)
}

# `data` as a list of data frames, one per series (NULL: the formula's
# environment); `name` is the argument that holds the formula.
design_frames <- function(data, n_times, call, name = "emission_formula") {
  several <- length(n_times) > 1L
  if (is.null(data)) {
    if (several) {
      argument_error(sprintf(paste("`data` must be a list of data frames, one per series, for",
                                   "a `%s` with several series"), name), call)
    }
    return(list(NULL))
  }
  frames <- if (is.data.frame(data)) list(data) else data
  if (!is.list(frames) || length(frames) != length(n_times) ||
      !all(vapply(frames, is.data.frame, logical(1)))) {
    argument_error(sprintf("`data` must be %s, got %s",
                           if (several) sprintf("a list of %d data frames, one per series",
                                                length(n_times))
                           else "a data frame", describe(data)), call)
  }
  rows <- vapply(frames, nrow, integer(1))
  if (!identical(rows, as.integer(n_times))) {
    k <- which(rows != n_times)[1L]
    argument_error(sprintf(paste("`data` must have one row per time point of each series: %s",
                                 "has %d rows, for a series of %d time points"),
                           if (several) sprintf("data frame %d", k) else "it", rows[k],
                           n_times[k]), call)
  }
  frames
}

# The model matrix and offset of one formula over all series; `name` is
# the argument that holds it.
formula_design <- function(formula, frames, n_times, call, terms = NULL, xlevels = NULL,
                           name = "emission_formula") {
  # new data of a fit may well hold a covariate constant: no rank check then
  model <- tryCatch({
    combined <- if (is.null(frames[[1L]])) NULL else do.call(rbind, unname(frames))
    if (is.null(terms)) stats::model.frame(formula, combined, na.action = stats::na.pass)
    else stats::model.frame(terms, combined, na.action = stats::na.pass, xlev = xlevels)
  }, error = function(e) {
    argument_error(sprintf("`%s` cannot be evaluated in `data`: %s", name,
                           conditionMessage(e)), call)
  })
  if (nrow(model) != sum(n_times)) {
    argument_error(sprintf(paste("the variables of `%s` must have one value per",
                                 "time point (%d), got %d"), name, sum(n_times), nrow(model)),
                   call)
  }
  terms <- attr(model, "terms")
  x <- stats::model.matrix(terms, model)
  offset <- stats::model.offset(model)
  if (anyNA(x) || anyNA(offset)) {
    bad <- which(rowSums(is.na(cbind(x, offset))) > 0)[1L]
    argument_error(sprintf("the covariates of `%s` are missing at time %d", name, bad), call)
  }
  if (is.null(xlevels) && qr(x)$rank < ncol(x)) {
    argument_error(sprintf("the model matrix of `%s` is rank deficient", name), call)
  }
  list(x = x, offset = offset, terms = terms, xlevels = stats::.getXlevels(terms, model))
}

# The emission design of a fit for `newdata`, with the terms and factor
# levels of the fit.
new_emission_design <- function(family, newdata, n_times, call) {
  frames <- design_frames(newdata, n_times, call)
  whole <- do.call(cbind, lapply(family$design_terms, function(p) {
    built <- formula_design(NULL, frames, n_times, call, p$terms, p$xlevels)
    cbind(built$x, built$offset)
  }))
  lapply(rows_by_series(n_times), function(rows) whole[rows, , drop = FALSE])
}

# The model matrices of the sojourn covariates, one per series, or NULL
# when the means do not depend on the start time.
sojourn_design <- function(formula, data, n_times, call) {
  if (is.null(formula)) return(NULL)
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    argument_error(sprintf("`sojourn_formula` must be a one-sided formula such as ~ x, got %s",
                           if (inherits(formula, "formula")) deparse1(formula)
                           else describe(formula)), call)
  }
  terms <- stats::terms(formula)
  if (length(attr(terms, "term.labels")) == 0L && attr(terms, "intercept") == 1L) return(NULL)
  several <- length(n_times) > 1L
  if (is.null(data)) {
    if (several) {
      argument_error(paste("`data` must be a list of data frames, one per series, for a",
                           "`sojourn_formula` with several series"), call)
    }
    frames <- list(NULL)
  } else {
    frames <- if (is.data.frame(data)) list(data) else data
    if (!is.list(frames) || length(frames) != length(n_times) ||
        !all(vapply(frames, is.data.frame, logical(1)))) {
      argument_error(sprintf(paste("`data` must be %s, got %s"),
                             if (several) sprintf("a list of %d data frames, one per series",
                                                  length(n_times))
                             else "a data frame", describe(data)), call)
    }
  }
  model <- tryCatch({
    combined <- if (is.null(frames[[1L]])) NULL else do.call(rbind, unname(frames))
    stats::model.frame(formula, combined, na.action = stats::na.pass)
  }, error = function(e) {
    argument_error(sprintf("`sojourn_formula` cannot be evaluated in `data`: %s",
                           conditionMessage(e)), call)
  })
  if (nrow(model) != sum(n_times)) {
    argument_error(sprintf(paste("`data` must have one row per time point of the series (%s),",
                                 "got %d in all"), paste(n_times, collapse = ", "),
                           nrow(model)), call)
  }
  if (several) {
    rows <- vapply(frames, nrow, integer(1))
    if (!identical(rows, as.integer(n_times))) {
      argument_error(sprintf(paste("data frame %d of `data` has %d rows, for a series of %d",
                                   "time points"), which(rows != n_times)[1L],
                             rows[rows != n_times][1L], n_times[rows != n_times][1L]), call)
    }
  }
  x <- stats::model.matrix(attr(model, "terms"), model)
  if (anyNA(x)) {
    argument_error(sprintf(paste("the covariates of `sojourn_formula` are missing at time %d:",
                                 "a sojourn may start at any time point and needs them"),
                           which(rowSums(is.na(x)) > 0)[1L]), call)
  }
  if (qr(x)$rank < ncol(x)) {
    argument_error("the model matrix of `sojourn_formula` is rank deficient", call)
  }
  series <- rep(seq_along(n_times), n_times)
  lapply(split(seq_len(nrow(x)), series), function(rows) x[rows, , drop = FALSE])
}

# The emission design to simulate with: the fit's, or one from `newdata`.
simulation_design <- function(object, newdata, call) {
  design <- object$model$emission_design
  if (is.null(newdata)) return(design)
  if (is.null(design) && is.null(object$model$trans_design)) {
    argument_error(paste("`newdata` gives covariates, and the fit has no `emission_formula` or",
                         "`transition_formula`"), call)
  }
  if (is.null(design)) return(NULL)
  new_emission_design(object$emission, newdata, series_lengths(object$y), call)
}

# The covariates of `transition_formula` in `data`: a list with `series`,
# by series a list of the model matrix `x` and the `offset` (NULL without),
# and `terms` and `xlevels`, to build new series as the fit built its own;
# NULL without a formula.  A sojourn may end at any time point, so the
# covariates may not be missing.
transition_design <- function(formula, data, moves, n_times, call) {
  if (is.null(formula)) return(NULL)
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    argument_error(sprintf("`transition_formula` must be a one-sided formula such as ~ x, got %s",
                           if (inherits(formula, "formula")) deparse1(formula)
                           else describe(formula)), call)
  }
  if (length(free_rows(moves)) == 0L) {
    argument_error(sprintf(paste("`transition_formula` needs a state that may move to two or",
                                 "more others, got %s: the transitions have no free parameter"),
                           if (length(moves) <= 2L) sprintf("`n_states = %d`", length(moves))
                           else "`transitions` with a single move from each state"), call)
  }
  frames <- design_frames(data, n_times, call, "transition_formula")
  built <- formula_design(formula, frames, n_times, call, name = "transition_formula")
  list(series = split_design(built, n_times), terms = built$terms, xlevels = built$xlevels)
}

# The covariates of the transitions for new series of `n_times` points in
# `data`, with the terms and factor levels of the fit (`model`).
new_transition_design <- function(model, data, n_times, call) {
  frames <- design_frames(data, n_times, call, "transition_formula")
  built <- formula_design(NULL, frames, n_times, call, model$trans_terms$terms,
                          model$trans_terms$xlevels, name = "transition_formula")
  split_design(built, n_times)
}

# A model matrix and offset over all series, by series.
split_design <- function(built, n_times) {
  lapply(rows_by_series(n_times), function(rows) {
    list(x = built$x[rows, , drop = FALSE], offset = built$offset[rows])
  })
}

# The covariates at which `fit$natural$trans` is given: the mean row of
# the model matrix over every time point of every series, and the mean
# offset.
design_centre <- function(series) {
  x <- do.call(rbind, lapply(series, `[[`, "x"))
  offset <- unlist(lapply(series, `[[`, "offset"))
  list(x = matrix(colMeans(x), 1L, dimnames = list(NULL, colnames(x))),
       offset = if (length(offset)) mean(offset))
}

# The model matrices of the sojourn covariates of new series of `n_times`
# points, from `data` (a data frame, or a list of them, one per series),
# built as the fit built its own: factors keep their levels and
# contrasts, poly() and the like their coefficients.  `name` is the
# argument that gives them, `what` the time points they are for.
new_design <- function(object, data, n_times, name, what, call) {
  if (is.null(object$design)) return(NULL)
  formula <- deparse1(object$sojourn_formula)
  several <- length(n_times) > 1L
  wanted <- if (several) sprintf("a list of %d data frames, one per series", length(n_times))
            else sprintf("a data frame with %s", n_word(n_times, "row"))
  if (is.null(data)) {
    argument_error(sprintf(paste("`%s` must give the covariates of the sojourn formula %s for",
                                 "%s (%s), got NULL"), name, formula, what, wanted), call)
  }
  frames <- if (is.data.frame(data)) list(data) else data
  if (!is.list(frames) || is.object(frames) || length(frames) != length(n_times) ||
      !all(vapply(frames, is.data.frame, logical(1)))) {
    argument_error(sprintf("`%s` must be %s, got %s", name, wanted, describe(data)), call)
  }
  spec <- sojourn_terms(object)
  lapply(seq_along(frames), function(i) {
    where <- if (several) sprintf("data frame %d of `%s`", i, name) else sprintf("`%s`", name)
    if (nrow(frames[[i]]) != n_times[i]) {
      argument_error(sprintf("%s must have one row per time point (%d), got %d", where,
                             n_times[i], nrow(frames[[i]])), call)
    }
    x <- tryCatch({
      frame <- stats::model.frame(spec$terms, frames[[i]], na.action = stats::na.pass,
                                  xlev = spec$xlevels)
      stats::model.matrix(spec$terms, frame, contrasts.arg = spec$contrasts)
    }, error = function(e) {
      argument_error(sprintf("the sojourn formula %s cannot be evaluated in %s: %s", formula,
                             where, conditionMessage(e)), call)
    })
    if (anyNA(x)) {
      argument_error(sprintf(paste("the covariates of the sojourn formula are missing in %s at",
                                   "time %d: a sojourn may start at any time point and needs",
                                   "them"), where, which(rowSums(is.na(x)) > 0)[1L]), call)
    }
    x
  })
}

# The terms of the sojourn formula as the fit evaluated them, with the
# levels of its factors and their contrasts; from the formula alone when
# the fit's covariates can no longer be found.
sojourn_terms <- function(object) {
  data <- object$data
  combined <- if (is.null(data) || is.data.frame(data)) data else do.call(rbind, unname(data))
  fitted <- tryCatch(stats::model.frame(object$sojourn_formula, combined,
                                        na.action = stats::na.pass),
                     error = function(e) NULL)
  if (is.null(fitted)) {
    return(list(terms = stats::terms(object$sojourn_formula), xlevels = NULL, contrasts = NULL))
  }
  terms <- attr(fitted, "terms")
  list(terms = terms, xlevels = stats::.getXlevels(terms, fitted),
       contrasts = attr(stats::model.matrix(terms, fitted), "contrasts"))
}
