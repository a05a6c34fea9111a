# The objective stage in compiled code (inst/include/quendal/objective.h,
# src/objective.cpp): minus the log-likelihood over all series and its
# gradient in one call, from a model built once per fit that holds the
# series and designs on the compiled side.  The built-in families (one,
# several variables, covariates on their means), sojourns and transitions
# run there without R; a family or sojourn of the user's is called back in
# R, through the same functions the R objective calls (series_emission(),
# emission_gradient(), the sojourn's shared(), durations() and gradient()),
# once per evaluation and series.  Its values are those of the R objective
# (r_evaluator() in R/objective.R), bit for bit.
#
# Which code each part runs in is said here only: the families of one
# variable through compiled_kind() (their code, decided when the model is
# made: compiled_family(), R/families.R) and compiled_variable(), the
# families of several variables through compiled_parts(), the sojourns
# through their `compiled` field (R/sojourns.R) and the transitions
# through theirs (R/transitions.R).

# The model of a fit's objective as the compiled code takes it, from the
# model object: the series (observed rows, observations, designs), the
# emissions (built-in families by variable, or R's functions of the
# family), the sojourns, the transitions and the first state.  NULL when a
# part can be neither computed there nor called back.
compiled_objective_outline <- function(model) {
  K <- model$n_states
  index <- model$index
  parts <- c("emission", "sojourn", "trans", "init")
  counts <- lengths(index[parts])
  # the working vector, part after part
  if (!identical(unname(unlist(index[parts])), seq_len(sum(counts)))) return(NULL)
  transitions <- model$transitions$compiled
  if (is.null(transitions)) return(NULL)
  # a first state without a compiled form (the stationary start) runs in R
  if (isFALSE(model$init$compiled)) return(NULL)
  rows <- observed_rows(model)
  designs <- model$designs
  series <- lapply(seq_along(model$y), function(i) {
    own <- rows[[i]]
    trans_rows <- if (!is.null(designs$transition)) design_rows(designs$transition, i)
    list(n_times = as.integer(model$n_times[[i]]), at = as.integer(own$at),
         y = double_matrix(own$y), x = double_matrix(own$x),
         sojourn_x = double_matrix(design_x(designs$sojourn, i)),
         trans_x = double_matrix(trans_rows$x),
         trans_offset = if (!is.null(trans_rows$offset)) as.double(trans_rows$offset))
  })
  list(n_states = as.integer(K), counts = as.integer(counts), series = series,
       emission = emission_outline(model, rows), sojourn = sojourn_outline(model),
       transitions = list(code = transition_code[[transitions]],
                          moves = lapply(model$transitions$moves,
                                         function(to) as.integer(to) - 1L)),
       init = if (!is.null(model$init$fixed)) as.double(model$init$fixed),
       # the exact recursion's refusal of NA in an emission matrix
       refuse = function(emis) check_emis(emis, K, NULL))
}

double_matrix <- function(x) {
  if (is.null(x)) return(NULL)
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  dimnames(x) <- NULL
  x
}

# The emissions: one built-in family without covariates (the compiled
# densities and gradient sums of series_emission() and emission_gradient()),
# built-in families by variable, with or without covariates on their means
# (the joint and regression families), or R's functions of any other.
emission_outline <- function(model, rows) {
  family <- model$emission
  floor <- model$spread_floor
  floor_of <- function(v) {
    value <- if (length(floor) >= v) floor[[v]] else NA_real_
    as.double(value)
  }
  design_columns <- colnames(design_x(model$designs$emission, 1L))
  if (!is.null(family$compiled) && is.null(model$designs$emission)) {
    variable <- compiled_variable(family, floor_of(1L), design_columns)
    if (!is.null(variable)) {
      return(list(form = emission_form[["single"]], joint = FALSE, variables = list(variable)))
    }
  }
  parts <- compiled_parts(family)
  variables <- lapply(seq_along(parts), function(v) {
    compiled_variable(parts[[v]], floor_of(v), design_columns)
  })
  if (length(parts) > 0L && !any(vapply(variables, is.null, logical(1)))) {
    # the constants that R's functions of the von Mises and the Weibull
    # compute once
    return(list(form = emission_form[["variables"]], joint = !is.null(family$parts),
                variables = variables, bessel0 = bessel_terms[[1L]],
                bessel1 = bessel_terms[[2L]], weibull_gap = weibull_gap_terms))
  }
  c(list(form = emission_form[["callback"]]), emission_callbacks(model, rows))
}

# The families of one variable each that make up `family`, for the
# compiled code to take variable by variable; NULL for a family of several
# variables that are not independent (the multivariate normal).
compiled_parts <- function(family) UseMethod("compiled_parts")
compiled_parts.default <- function(family) list(family)
compiled_parts.hsmm_joint <- function(family) family$parts
compiled_parts.hsmm_mvnormal <- function(family) NULL

# A family of one variable in compiled form: a built-in one with its own
# functions and links, or the regression family on one; NULL for any
# other.  `design_columns`, the names of the emission design's columns,
# where a binomial finds its sizes by row.
compiled_variable <- function(family, floor, design_columns) UseMethod("compiled_variable")

compiled_variable.default <- function(family, floor, design_columns) {
  kind <- compiled_kind(family)
  if (is.null(kind)) return(NULL)
  variable_outline(kind, family, floor, design_columns)
}

compiled_variable.hsmm_regression <- function(family, floor, design_columns) {
  base <- family$base
  kind <- compiled_kind(base)
  if (is.null(kind)) return(NULL)
  n_coef <- length(family$coefficients)
  others <- setdiff(base$parameters, base$mean$parameter)
  # the normal's, Poisson's and gamma's means are those of mean_questions;
  # the others' were checked with their functions (compiled_kind())
  questions <- if (!is.null(compiled_family(base))) mean_questions[[base$builtin]]
  if (!is.null(questions) &&
      (!identical(base$mean$set, questions$set) || !identical(base$mean$dset, questions$dset) ||
         !identical(base$mean$link, questions$link)) ||
      !identical(unname(family$link), c(rep(list(link_functions$identity), n_coef),
                                        unname(base$link[others])))) {
    return(NULL)
  }
  variable_outline(kind, family, floor, design_columns, coefficients = n_coef,
                   columns = as.integer(family$columns) - 1L,
                   offset = if (is.na(family$offset)) -1L else as.integer(family$offset) - 1L)
}

# One variable as the compiled code takes it: the family's code and what
# it needs besides (compiled_kind()), its covariates' columns and offset
# in the design's rows, and the floor on its spread.
variable_outline <- function(kind, family, floor, design_columns, coefficients = 0L,
                             columns = integer(0), offset = -1L) {
  size_column <- -1L
  if (!is.null(kind$size_column)) {
    size_column <- match(kind$size_column, design_columns) - 1L
    if (length(size_column) != 1L || is.na(size_column)) return(NULL)
  }
  list(family = kind$code, zero_mass = isTRUE(kind$zero_mass),
       levels = as.integer(if (is.null(kind$levels)) 0L else kind$levels),
       size = as.double(if (is.null(kind$size)) NA_real_ else kind$size),
       size_column = as.integer(size_column), coefficients = as.integer(coefficients),
       columns = columns, offset = offset,
       floor = if (is.null(family$spread)) NA_real_ else floor)
}

# The compiled family of a family of one variable, as a list of its code
# (`family_code`) and what its compiled_form() mark (its field `native`)
# says besides, or NULL: for a family the compiled code does not know, and
# for a built-in one whose functions or links have been replaced since it
# was made.  The
# normal, Poisson and gamma answer compiled_family() (R/families.R); the
# families of R/family-*.R carry the mark.
compiled_kind <- function(family) {
  kind <- compiled_family(family)
  if (!is.null(kind)) {
    own <- compiled_links[[names(family_code)[family_code == kind]]]
    if (!identical(unname(family$link), unname(link_functions[own]))) return(NULL)
    return(list(code = kind))
  }
  mark <- family$native
  if (!is.list(mark) || !identical(family[compiled_fields], mark$own)) return(NULL)
  c(list(code = family_code[[mark$kind]]), mark[c("zero_mass", "size", "size_column", "levels")])
}

# The links of the normal's, Poisson's and gamma's parameters.
compiled_links <- list(normal = c("identity", "log"), poisson = "log", gamma = c("log", "log"))

# Marks a family of R/family-*.R (and a positive family with its point
# mass at 0) as one the compiled objective computes: `kind`, its name in
# `family_code`; what it needs besides its parameters (the binomial's
# number of trials `size`, or the name of the emission design's column of
# its sizes by row, `size_column`; the categorical's number of `levels`);
# and its functions, links and mean as made, so that a family whose
# functions a user has replaced since is called back in R.
compiled_form <- function(family, kind, size = NULL, size_column = NULL, levels = NULL) {
  family$native <- list(kind = kind, zero_mass = isTRUE(family$zero_mass), size = size,
                               size_column = size_column, levels = levels,
                               own = family[compiled_fields])
  family
}

# What a family's compiled form stands for: these must be as it was made.
compiled_fields <- c("parameters", "density", "gradient", "spread", "link", "mean")

# The functions of the family that the compiled objective calls back: the
# natural parameters (and, with `check`, whether every spread is at its
# floor) once per evaluation, then the emission matrix and its gradient
# for series `i`, all as the R objective computes them.
emission_callbacks <- function(model, rows) {
  model <- bare_model(model)
  K <- model$n_states
  parameters <- model$emission$parameters
  at <- NULL
  list(
    unpack = function(w, check) {
      w <- matrix(w, K, dimnames = list(NULL, parameters))
      at <<- list(w = w, theta = emission_natural(NULL, model, w))
      !check || is.null(model$spread_floor) ||
        isTRUE(all(spread_margin(NULL, model, theta = at$theta) >= 0, na.rm = TRUE))
    },
    matrix = function(i) series_emission(at$theta, model, i, rows[[i]]),
    gradient = function(i, g_emis, emis) {
      emission_gradient(g_emis, at, model, i, rows[[i]], emis)
    })
}

# The sojourns: the compiled kinds, or the functions of the sojourn called
# back (custom ones, and any kind the compiled code does not know).
sojourn_outline <- function(model) {
  code <- model$sojourn$compiled
  # the compiled Poisson regression has no offset
  if (is.null(code) || identical(code, "poisson_regression") &&
      !is.null(model$designs$sojourn$offset)) {
    code <- "callback"
  }
  # the non-parametric sojourn's lengths of their own: M + 1 parameters a state
  max_length <- if (code == "nonparametric") {
    length(model$index$sojourn) %/% model$n_states - 1L
  } else 0L
  outline <- list(code = sojourn_code[[code]], shift = as.integer(model$sojourn$shift),
                  max_length = as.integer(max_length))
  if (code == "callback") outline <- c(outline, sojourn_callbacks(model))
  outline
}

# The functions of the sojourn that the compiled objective calls back:
# what the series share, once per evaluation; then the durations of series
# `i`, with their kind and the objective's sweep options; and the chain
# rule from the derivatives with respect to them.
sojourn_callbacks <- function(model) {
  model <- bare_model(model)
  sojourn <- model$sojourn
  shared <- NULL
  list(
    prepare = function(w, derivatives) {
      shared <<- sojourn$shared(w, model, derivatives = derivatives)
      NULL
    },
    durations = function(i) {
      durations <- sojourn$durations(shared, model, i)
      list(kind = duration_kind(durations), options = objective_options(durations),
           durations = unclass(durations))
    },
    gradient = function(i, g) {
      sojourn$gradient(g, shared, model, i, sojourn$durations(shared, model, i))
    })
}

# The compiled objective of a model: fn, gr and fn_gr (the value and
# gradient in one call, a list of both), evaluated at once over all
# series, and close(), which frees the compiled model; NULL where the
# model has no compiled form, and with
# `options(quendal.compiled_objective = FALSE)`, which keeps the R
# objective (for comparisons).  As in the R objective, the optimiser's
# probes give no warnings.
compiled_objective <- function(model) {
  if (isFALSE(getOption("quendal.compiled_objective"))) return(NULL)
  outline <- compiled_objective_outline(model)
  if (is.null(outline)) return(NULL)
  pointer <- .Call(`_Quendal_objective`, outline)
  evaluate <- function(par, what) {
    withCallingHandlers(.Call(`_Quendal_objective_evaluate`, pointer, par, what),
                        warning = muffle_warning)
  }
  list(fn = function(par) evaluate(par, objective_output[["value"]]),
       gr = function(par) evaluate(par, objective_output[["gradient"]]),
       fn_gr = function(par) evaluate(par, objective_output[["both"]]),
       close = function() invisible(.Call(`_Quendal_objective_release`, pointer)))
}

muffle_warning <- function(w) tryInvokeRestart("muffleWarning")
