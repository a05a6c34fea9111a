# The objective of a fit in compiled code (inst/include/quendal/objective.h,
# src/objective.cpp): minus the log-likelihood over all series and its
# gradient in one call, from a model built once per fit that holds the
# series and designs on the compiled side.  The built-in families (one,
# several variables, covariates on their means), sojourns and transitions
# run there without R; a family or sojourn of the user's is called back in
# R, through the same functions the R objective calls (series_emission(),
# emission_gradient(), the sojourn's shared(), durations() and gradient()),
# once per evaluation and series.  Its values are those of the R objective
# (make_objective() in R/fit.R), bit for bit.

# The model of a fit's objective as the compiled code takes it, from the
# fields of a layout: the series (observed rows, observations, designs),
# the emissions (built-in families by variable, or R's functions of the
# family), the sojourns, the transitions and the first state.  NULL when a
# part can be neither computed there nor called back.
compiled_objective_spec <- function(layout) {
  K <- layout$n_states
  index <- layout$index
  parts <- c("emission", "sojourn", "trans", "init")
  counts <- lengths(index[parts])
  # the working vector, part after part
  if (!identical(unname(unlist(index[parts])), seq_len(sum(counts)))) return(NULL)
  rows <- observed_rows(layout)
  series <- lapply(seq_along(layout$y), function(i) {
    own <- rows[[i]]
    trans_design <- layout$trans_design[[i]]
    list(n_times = as.integer(layout$n_times[[i]]), at = as.integer(own$at),
         y = double_matrix(own$y), x = double_matrix(own$x),
         sojourn_x = double_matrix(layout$design[[i]]),
         trans_x = double_matrix(trans_design$x),
         trans_offset = if (!is.null(trans_design$offset)) as.double(trans_design$offset))
  })
  moves <- layout$moves
  transitions <- if (!is.null(layout$trans_design)) "covariate_moves"
                 else if (all(lengths(moves) <= 1L)) "fixed_moves"
                 else "free_moves"
  list(n_states = as.integer(K), counts = as.integer(counts), series = series,
       emission = emission_spec(layout, rows), sojourn = sojourn_spec(layout),
       transitions = list(code = transition_code[[transitions]],
                          moves = lapply(moves, function(to) as.integer(to) - 1L)),
       init = if (!is.null(layout$init_fixed)) as.double(layout$init_fixed),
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
emission_spec <- function(layout, rows) {
  family <- layout$family
  floor <- layout$spread_floor
  floor_of <- function(v) {
    value <- if (length(floor) >= v) floor[[v]] else NA_real_
    as.double(value)
  }
  design_columns <- colnames(layout$emission_design[[1L]])
  if (!is.null(layout$builtin) && is.null(layout$emission_design)) {
    variable <- compiled_variable(family, floor_of(1L), design_columns)
    if (!is.null(variable)) {
      return(list(form = emission_form[["single"]], joint = FALSE, variables = list(variable)))
    }
  }
  joint <- inherits(family, "hsmm_joint")
  parts <- if (joint) family$parts else if (!is_multivariate(family)) list(family)
  variables <- lapply(seq_along(parts), function(v) {
    compiled_variable(parts[[v]], floor_of(v), design_columns)
  })
  if (length(parts) > 0L && !any(vapply(variables, is.null, logical(1)))) {
    # the constants that R's functions of the von Mises and the Weibull
    # compute once
    return(list(form = emission_form[["variables"]], joint = joint, variables = variables,
                bessel0 = bessel_terms[[1L]], bessel1 = bessel_terms[[2L]],
                weibull_gap = weibull_gap_terms))
  }
  c(list(form = emission_form[["callback"]]), emission_callbacks(layout, rows))
}

# A family of one variable in compiled form: a built-in one with its own
# functions and links, or the regression family on one; NULL for any
# other.  `design_columns`, the names of the emission design's columns,
# where a binomial finds its sizes by row.
compiled_variable <- function(family, floor, design_columns = NULL) {
  regression <- inherits(family, "hsmm_regression")
  base <- if (regression) family$base else family
  kind <- compiled_kind(base)
  if (is.null(kind)) return(NULL)
  n_coef <- 0L
  if (regression) {
    n_coef <- length(family$coefficients)
    others <- setdiff(base$parameters, base$mean$parameter)
    # the normal's, Poisson's and gamma's means are those of mean_questions;
    # the others' were checked with their functions (compiled_kind())
    questions <- if (!is.null(builtin_kind(base))) mean_questions[[base$builtin]]
    if (!is.null(questions) &&
        (!identical(base$mean$set, questions$set) || !identical(base$mean$dset, questions$dset) ||
           !identical(base$mean$link, questions$link)) ||
        !identical(unname(family$link), c(rep(list(link_functions$identity), n_coef),
                                          unname(base$link[others])))) {
      return(NULL)
    }
  }
  size_column <- -1L
  if (!is.null(kind$size_column)) {
    size_column <- match(kind$size_column, design_columns) - 1L
    if (length(size_column) != 1L || is.na(size_column)) return(NULL)
  }
  list(family = kind$code, zero_mass = isTRUE(kind$zero_mass),
       levels = as.integer(if (is.null(kind$levels)) 0L else kind$levels),
       size = as.double(if (is.null(kind$size)) NA_real_ else kind$size),
       size_column = as.integer(size_column), coefficients = as.integer(n_coef),
       columns = if (regression) as.integer(family$columns) - 1L else integer(0),
       offset = if (!regression || is.na(family$offset)) -1L else as.integer(family$offset) - 1L,
       floor = if (is.null(family$spread)) NA_real_ else floor)
}

# The compiled family of `family`, as a list of its code (`family_code`)
# and what the compiled_family() mark says besides, or NULL: for a family
# the compiled code does not know, and for a built-in one whose functions
# or links have been replaced since it was made.
compiled_kind <- function(family) {
  if (inherits(family, c("hsmm_joint", "hsmm_mvnormal", "hsmm_regression"))) return(NULL)
  kind <- builtin_kind(family)
  if (!is.null(kind)) {
    own <- switch(family$builtin, normal = c("identity", "log"), poisson = "log",
                  gamma = c("log", "log"))
    if (!identical(unname(family$link), unname(link_functions[own]))) return(NULL)
    return(list(code = kind))
  }
  mark <- family$compiled
  if (!is.list(mark) || !identical(family[compiled_fields], mark$own)) return(NULL)
  c(list(code = family_code[[mark$kind]]), mark[c("zero_mass", "size", "size_column", "levels")])
}

# Marks a family of R/family-*.R (and a positive family with its point
# mass at 0) as one the compiled objective computes: `kind`, its name in
# `family_code`; what it needs besides its parameters (the binomial's
# number of trials `size`, or the name of the emission design's column of
# its sizes by row, `size_column`; the categorical's number of `levels`);
# and its functions, links and mean as made, so that a family whose
# functions a user has replaced since is called back in R.
compiled_family <- function(family, kind, size = NULL, size_column = NULL, levels = NULL) {
  family$compiled <- list(kind = kind, zero_mass = isTRUE(family$zero_mass), size = size,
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
emission_callbacks <- function(layout, rows) {
  K <- layout$n_states
  parameters <- layout$family$parameters
  model <- NULL
  list(
    unpack = function(w, check) {
      w <- matrix(w, K, dimnames = list(NULL, parameters))
      model <<- list(w = w, theta = emission_natural(NULL, layout, w))
      !check || is.null(layout$spread_floor) ||
        isTRUE(all(spread_margin(NULL, layout, theta = model$theta) >= 0, na.rm = TRUE))
    },
    matrix = function(i) series_emission(model$theta, layout, i, rows[[i]]),
    gradient = function(i, g_emis, emis) {
      emission_gradient(g_emis, model, layout, i, rows[[i]], emis)
    })
}

# The sojourns: the compiled kinds, or the functions of the sojourn called
# back (custom ones, and any kind the compiled code does not know).
sojourn_spec <- function(layout) {
  sojourn <- layout$sojourn
  kind <- sojourn$kind
  code <- if (identical(kind, "poisson")) {
    if (sojourn$shift > 1L) "shifted_poisson"
    else if (!is.null(layout$design)) "poisson_regression"
    else "poisson"
  } else if (kind %in% c("none", "geometric", "negbin", "nonparametric")) kind else "callback"
  # the non-parametric sojourn's lengths of their own: M + 1 parameters a state
  max_length <- if (code == "nonparametric") {
    length(layout$index$sojourn) %/% layout$n_states - 1L
  } else 0L
  spec <- list(code = sojourn_code[[code]], shift = as.integer(sojourn$shift),
               max_length = as.integer(max_length))
  if (code == "callback") spec <- c(spec, sojourn_callbacks(layout))
  spec
}

# The functions of the sojourn that the compiled objective calls back:
# what the series share, once per evaluation; then the durations of series
# `i`, with their kind and the objective's sweep options; and the chain
# rule from the derivatives with respect to them.
sojourn_callbacks <- function(layout) {
  sojourn <- layout$sojourn
  shared <- NULL
  list(
    prepare = function(w, derivatives) {
      shared <<- sojourn$shared(w, layout, derivatives = derivatives)
      NULL
    },
    durations = function(i) {
      durations <- objective_durations(sojourn$durations(shared, layout, i))
      list(kind = duration_kind(durations), options = sweep_options(durations),
           durations = unclass(durations))
    },
    gradient = function(i, g) {
      sojourn$gradient(g, shared, layout, i, sojourn$durations(shared, layout, i))
    })
}

# The compiled objective of a layout, with the fields of make_objective()'s
# (fn, gr, close, scale, size) and fn_gr, the value and gradient in one
# call (a list of both); NULL where the model has no spec, and with
# `options(quendal.compiled_objective = FALSE)`, which keeps the R
# objective (for comparisons).  As in the R objective, the optimiser's
# probes give no warnings.
compiled_objective <- function(layout) {
  if (isFALSE(getOption("quendal.compiled_objective"))) return(NULL)
  spec <- compiled_objective_spec(layout)
  if (is.null(spec)) return(NULL)
  pointer <- .Call(`_Quendal_objective`, spec)
  evaluate <- function(par, what) {
    withCallingHandlers(.Call(`_Quendal_objective_evaluate`, pointer, par, what),
                        warning = muffle_warning)
  }
  list(fn = function(par) evaluate(par, objective_output[["value"]]),
       gr = function(par) evaluate(par, objective_output[["gradient"]]),
       fn_gr = function(par) evaluate(par, objective_output[["both"]]),
       close = function() invisible(.Call(`_Quendal_objective_release`, pointer)),
       scale = layout_scale(layout), size = observed_size(layout))
}

muffle_warning <- function(w) tryInvokeRestart("muffleWarning")
