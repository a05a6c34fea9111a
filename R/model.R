# The model of hsmm_fit() before it is fitted: its series, its parts (the
# emission family, the sojourns, the transitions and the first state), the
# designs of its formulas and the map of its working parameters.  Refits
# (nested models of the search, new series, the bootstrap) start from a
# model, never from the arguments of hsmm_fit() again.

#' The model that hsmm_fit() would fit
#'
#' Checks the arguments of [hsmm_fit()] that describe the model, as
#' [lme4::lFormula()] does for a mixed model, and returns the model without
#' fitting it: the series, the emission family, the sojourn distribution,
#' the transitions and the first state, the model matrices of the formulas
#' and the working parameters the fit would estimate.
#' `hsmm_fit(..., fit = FALSE)` returns the same.
#'
#' @inheritParams hsmm_fit
#' @return An object of class `"hsmm_model"`, whose [print()] method says
#'   what would be fitted.  A list with, among others: `y` (the list of
#'   series), `tsp`, `n_states`, `emission` (the family, with covariates
#'   where `emission_formula` gives them), `sojourn`, `transitions` and
#'   `init` (the parts of the model), `designs` (the model matrices of the
#'   formulas), `formulas`, `data`, `names` (of the working parameters, as
#'   [coef()] of the fit names them) and `index` (their positions by part).
#'   Its fields are for reading: the fit builds on them as they are.
#' @seealso [hsmm_fit()]
#' @examples
#' set.seed(1)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(9, 4)))
#' y <- rnorm(200, c(0, 3)[states])
#' hsmm_model(y, 2, sojourn = "negbin")
#'
#' # three states, the third entered only from the second
#' hsmm_model(y, 3, transitions = rbind(c(0, 1, 0), c(1, 0, 1), c(1, 0, 0)))
#' @export
hsmm_model <- function(y, n_states, emission = "normal",
                       sojourn = c("poisson", "negbin", "geometric"), sojourn_formula = NULL,
                       emission_formula = NULL, transition_formula = NULL, data = NULL,
                       transitions = NULL, init_dist = NULL) {
  new_model(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
            transition_formula, data, transitions, init_dist, sys.call())
}

# hsmm_model(), for the user's call `call`, which errors show.
new_model <- function(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
                      transition_formula, data, transitions, init_dist, call) {
  series_tsp <- lapply(if (is_series_list(y)) y else list(y),
                       function(s) if (stats::is.ts(s)) stats::tsp(s))
  y <- check_fit_series(y, call)
  n_states <- check_count(n_states, "n_states", 1L, call)
  check_observed(y, n_states, call)
  family <- emission_family(emission, series_variables(y), call)
  sojourn <- as_sojourn(sojourn, call)
  if (!is.null(sojourn$check) && n_states > 1L) sojourn$check(series_lengths(y), call)
  if (!is.null(sojourn_formula) && is.null(sojourn$with_covariates)) {
    argument_error(sprintf(paste("`sojourn_formula` works with Poisson sojourns of shift 1",
                                 "only, got %s sojourns: %s"), sojourn$label, sojourn$words), call)
  }
  if (n_states == 1L) {
    if (!is.null(sojourn_formula)) {
      argument_error("`sojourn_formula` needs at least 2 states, got `n_states = 1`", call)
    }
    sojourn <- no_sojourn()  # one state never changes: the observations are independent
  }
  design <- sojourn_design(sojourn_formula, data, series_lengths(y), call)
  if (!is.null(design)) sojourn <- sojourn$with_covariates(design)
  emitted <- emission_design(emission_formula, data, family, series_lengths(y), call)
  moves <- check_transitions(transitions, n_states, call)
  trans_design <- transition_design(transition_formula, data, moves, series_lengths(y), call)
  if (n_states == 1L && !is.null(init_dist)) {
    argument_error("`init_dist` needs at least 2 states, got `n_states = 1`", call)
  }
  init_fixed <- check_init_dist(init_dist, n_states, call)
  check_support(emitted$family, y, call)
  check_series_range(y, call)
  model <- assemble_model(y, n_states, emitted$family, sojourn,
                          make_transitions(moves, trans_design),
                          if (is.null(init_fixed)) estimated_init() else fixed_init(init_fixed),
                          list(sojourn = design, emission = emitted$design,
                               transition = trans_design))
  model$tsp <- series_tsp
  model$formulas <- list(sojourn = sojourn_formula, emission = emission_formula,
                         transition = if (!is.null(trans_design)) transition_formula)
  model$data <- data
  model
}

#' @export
print.hsmm_model <- function(x, ...) {
  K <- x$n_states
  cat(sprintf("Hidden semi-Markov model to fit: %s, %s emissions", n_word(K, "state"),
              emission_words(x$emission)), "\n", sep = "")
  if (K > 1L) {
    cat("  sojourns:     ", x$sojourn$words, "\n", sep = "")
    cat("  transitions:  ", x$transitions$words, "\n", sep = "")
    cat("  first state:  ", x$init$words, "\n", sep = "")
  }
  if (!is.null(x$formulas$emission)) {
    cat("  emission covariates: ", paste(vapply(
      if (inherits(x$formulas$emission, "formula")) list(x$formulas$emission)
      else x$formulas$emission, deparse1, character(1)), collapse = "; "), "\n", sep = "")
  }
  lengths <- x$n_times
  cat(sprintf("  series:       %s of %s time points, %d observed\n",
              n_word(length(lengths), "series", "series"),
              if (length(unique(lengths)) == 1L) lengths[1L]
              else paste(range(lengths), collapse = " to "),
              sum(lengths(x$observed_at))))
  cat(sprintf("  parameters:   %d (%s)\n", length(x$names), first_few(x$names)))
  invisible(x)
}

# ---------------------------------------------------------------------------
# What the search asks of every part
# ---------------------------------------------------------------------------

# Whether a part has covariates (a design of its own), and the same part
# without them: the simpler model it nests, with the slopes at 0.
has_covariates <- function(part) UseMethod("has_covariates")
has_covariates.default <- function(part) FALSE

without_covariates <- function(part) UseMethod("without_covariates")
without_covariates.default <- function(part) part

# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

# The series as a list of double vectors, or of double matrices with one
# named column per variable; `name` is the argument that gave them.
check_fit_series <- function(y, call, name = "y") {
  series <- if (is_series_list(y)) y else list(y)
  if (length(series) == 0L) {
    argument_error(sprintf("`%s` must hold at least one series, got an empty list", name), call)
  }
  for (i in seq_along(series)) {
    s <- series[[i]]
    if (stats::is.ts(s) && is.null(dim(s))) s <- as.vector(s)
    where <- if (is_series_list(y)) sprintf("series %d of `%s`", i, name) else sprintf("`%s`", name)
    if (is.data.frame(s) || is.matrix(s)) {
      s <- check_variables(s, where, call)
    } else if (!(is.numeric(s) || is.logical(s) && all(is.na(s))) || !is.null(dim(s)) ||
               is.object(s)) {
      argument_error(sprintf(paste("%s must be a numeric vector, or a matrix or data frame with",
                                   "one column per variable, got %s"), where, describe(s)), call)
    }
    if (NROW(s) < 2L) {
      argument_error(sprintf("%s must have at least 2 time points, got %d", where, NROW(s)),
                     call)
    }
    if (any(is.infinite(s)) || any(is.nan(s))) {
      argument_error(sprintf("%s has infinite or NaN values; use NA for missing observations",
                             where), call)
    }
    series[[i]] <- if (is.matrix(s)) s else as.double(s)
  }
  shapes <- vapply(series, function(s) paste(colnames(s), collapse = "\r"), character(1))
  if (length(unique(shapes)) > 1L) {
    argument_error(paste("the series of `y` must all be vectors, or all matrices with the same",
                         "columns"), call)
  }
  series
}

# A matrix or data frame of several variables as a double matrix with
# named columns (y1, y2, ... where it has none).
check_variables <- function(s, where, call) {
  numeric_column <- function(v) (is.numeric(v) || is.logical(v) && all(is.na(v))) && !is.object(v)
  columns <- if (is.data.frame(s)) as.list(s) else list(unclass(s))
  if (!all(vapply(columns, numeric_column, logical(1))) || ncol(s) < 1L) {
    argument_error(sprintf("%s must have numeric columns, one per variable, got %s", where,
                           describe(s)), call)
  }
  out <- matrix(as.double(as.matrix(s)), nrow(s), ncol(s))
  names <- colnames(s)
  if (is.null(names)) names <- sprintf("y%d", seq_len(ncol(s)))
  if (anyNA(names) || any(names == "") || anyDuplicated(names)) {
    argument_error(sprintf("the columns of %s must have distinct names", where), call)
  }
  colnames(out) <- names
  out
}

# The number of time points of each series.
series_lengths <- function(y) vapply(y, NROW, integer(1))

# The time points of a series with at least one observed variable.
observed_times <- function(s) {
  if (is.matrix(s)) which(rowSums(!is.na(s)) > 0) else which(!is.na(s))
}

# At least one observed value per state, for the starting values.
check_observed <- function(y, n_states, call) {
  n_observed <- sum(vapply(y, function(s) length(observed_times(s)), numeric(1)))
  if (n_observed < n_states) {
    argument_error(sprintf("`y` has %d observed values, fewer than the %d states", n_observed,
                           n_states), call)
  }
}

# Observations the family cannot produce, such as negative counts.
check_support <- function(family, y, call, name = "y") {
  if (is.null(family$support)) return(invisible())
  for (i in seq_along(y)) {
    values <- y[[i]]
    where <- if (length(y) > 1L) sprintf("series %d of `%s`", i, name) else sprintf("`%s`", name)
    if (is.matrix(values)) {
      bad <- which(!is.na(values) & !family$support(values), arr.ind = TRUE)
      if (nrow(bad) > 0L) {
        v <- bad[1L, 2L]
        argument_error(sprintf(paste("%s has values the %s family of its column %s cannot",
                                     "produce, such as %s at time %d"), where,
                               family$parts[[v]]$name, colnames(values)[v],
                               format(values[bad[1L, 1L], v]), bad[1L, 1L]), call)
      }
      next
    }
    bad <- which(!is.na(values) & !family$support(values))
    if (length(bad) > 0L) {
      argument_error(sprintf("%s has values the %s family cannot produce, such as %s at time %d",
                             where, family$name, format(values[bad[1L]]), bad[1L]), call)
    }
  }
  invisible()
}

# Values whose differences overflow cannot be fitted: no density of them
# can be computed.
check_series_range <- function(y, call) {
  values <- do.call(rbind, lapply(y, as.matrix))
  for (v in seq_len(ncol(values))) {
    ends <- suppressWarnings(range(values[, v], na.rm = TRUE))
    if (all(is.finite(ends)) && !is.finite(ends[2L] - ends[1L])) {
      argument_error(sprintf(paste("`y`%s ranges from %s to %s, a difference beyond the largest",
                                   "double (%s): no density can be computed over it; divide",
                                   "`y` by a power of ten"),
                             if (ncol(values) > 1L) sprintf(" (column %s)", colnames(values)[v])
                             else "", format(ends[1L]), format(ends[2L]),
                             format(.Machine$double.xmax)), call)
    }
  }
  invisible()
}

# ---------------------------------------------------------------------------
# The model and its parameters
# ---------------------------------------------------------------------------

# The model from its parts: the series `y`, the emission family, the
# sojourn distribution, the transitions and the first state, and the
# designs (a list of `sojourn`, `emission` and `transition`, from
# R/design.R, NULL where the model has no such formula), with where each
# parameter sits in the working vector; `emission_scale`, that of
# data_scale() if known (the same series and family).
assemble_model <- function(y, n_states, family, sojourn, transitions, init, designs = list(),
                           emission_scale = NULL) {
  K <- n_states
  designs <- list(sojourn = designs$sojourn, emission = designs$emission,
                  transition = designs$transition)
  # whether the family runs in compiled code, decided once
  family$compiled <- compiled_family(family)
  # what the parts need to name their parameters
  outline <- list(n_states = K, designs = designs)
  groups <- list(emission = parameter_labels(family, seq_len(K)),
                 sojourn = sojourn$names(outline), trans = transitions$names(outline),
                 init = init$names(outline))
  ends <- cumsum(lengths(groups))
  index <- Map(function(n, end) seq_len(n) + end - n, lengths(groups), ends)
  model <- structure(list(
    y = y, n_states = K, emission = family, sojourn = sojourn, transitions = transitions,
    init = init, designs = designs, names = unlist(groups, use.names = FALSE), index = index),
    class = "hsmm_model")
  with_scales(with_series(model, y), emission_scale)
}

# `model` for the series `y`: what it knows of them besides their values.
with_series <- function(model, y) {
  model$y <- y
  model$observed_at <- lapply(y, observed_times)
  model$n_times <- series_lengths(y)
  model$n_max <- max(model$n_times)
  model
}

# The scales of the parameters and the floors on the spreads, which come
# from the observations of the model's series.
with_scales <- function(model, emission_scale = NULL) {
  model$spread_floor <- spread_floor(model$emission, model$y)
  model$emission_scale <- if (is.null(emission_scale)) data_scale(model) else emission_scale
  model$scale <- parameter_scale(model)
  model
}

# The same model for other series `y` (a list, as check_fit_series() gives
# it), with the designs `designs` of their covariates (a list of
# `sojourn`, `emission` and `transition`, each NULL where the model has no
# such formula): for decoding new series and forecasts (the series
# extended).  The parameters, their names and the covariates at which
# `fit$natural$trans` is given stay, and so do the scales of the
# parameters and the floors on the spreads, which only the search needs;
# with `refit`, these are the new series' own, as a fit of them has them
# (the bootstrap).
model_for_data <- function(model, y, designs = list(), refit = FALSE) {
  model$designs <- list(sojourn = designs$sojourn, emission = designs$emission,
                        transition = designs$transition)
  model <- with_series(model, y)
  if (refit) model <- with_scales(model)
  model
}

# A model nested in `model`, for the search: with `n_states` states (the
# every move allowed and the first state estimated where that is not the
# model's number), other sojourns (which keep the model's sojourn
# covariates if they have any), other transitions (by default the model's
# without covariates) or another first state.  The series, the emission
# family and its scales stay.
update_model <- function(model, n_states = model$n_states, sojourn = model$sojourn,
                         transitions = if (n_states == model$n_states) {
                           without_covariates(model$transitions)
                         } else make_transitions(default_moves(n_states)),
                         init = if (n_states == model$n_states) model$init
                                else estimated_init()) {
  nested <- assemble_model(model$y, n_states, model$emission, sojourn, transitions, init,
                           list(sojourn = if (has_covariates(sojourn)) model$designs$sojourn,
                                emission = model$designs$emission),
                           emission_scale = model$emission_scale)
  nested[c("tsp", "data")] <- model[c("tsp", "data")]
  nested
}

# The model of the series `series` alone, the rest as it is: what the
# workers of a cluster hold of a fit.  The tables of the sojourns keep the
# length of the longest series of the whole model, so that each series has
# the same durations, and the same log-likelihood, on a worker as without
# the cluster.
model_subset <- function(model, series) {
  model$y <- model$y[series]
  model$observed_at <- model$observed_at[series]
  model$n_times <- model$n_times[series]
  for (part in names(model$designs)) {
    if (!is.null(model$designs[[part]])) {
      model$designs[[part]] <- design_subset(model$designs[[part]], series)
    }
  }
  model
}

# The scale of each emission parameter for the observations of a model
# (family_scale()); the models of the nested models of a search share it.
data_scale <- function(model) {
  observed <- observed_data(model)
  family_scale(model$emission, observed$y, observed$x)
}

# The scale of each working parameter, in whose units the optimiser
# measures it (par / scale): the emission family's for the emission
# parameters of every state, and 1 for sojourns, transitions and the first
# state, whose working values do not depend on the data's units.
parameter_scale <- function(model) {
  out <- rep(1, length(model$names))
  out[model$index$emission] <- rep(model$emission_scale, each = model$n_states)
  out
}

# The precision to which the observations are recorded: the smallest gap
# between two distinct values, or for a single value, the unit of its last
# significant digit (of 15), 1 for zero.
recorded_precision <- function(values) {
  distinct <- sort(unique(values))
  if (length(distinct) > 1L) return(min(diff(distinct)))
  v <- abs(distinct)
  if (v == 0) return(1)
  # the unit of the first digit, as a power of 10 that need not be exact
  first <- floor(log10(v))
  for (k in 0:14) {
    unit <- 10^(first - k)
    if (abs(round(v / unit) * unit - v) <= 1e-12 * v) return(unit)
  }
  10^(first - 14)
}

# The states whose emission collapsed onto a single value: their spread is
# within twice the floor, a quarter of the recorded precision, below which
# the objective does not go.  There the likelihood grows without bound as
# the spread shrinks, so such an optimum is an artefact of the floor.
collapsed_states <- function(par, model) {
  if (is.null(model$spread_floor)) return(integer(0))
  which(rowSums(spread_margin(par, model, 2) <= 0, na.rm = TRUE) > 0)
}

# The spread of each state (a row) of each variable (a column) less
# `times` its floor; NA for a variable without a floor.  The spread is the
# family's: for the multivariate normal, each variable's standard deviation
# given the others.  `theta`, the natural emission parameters at `par`, if
# known.
spread_margin <- function(par, model, times = 1, theta = emission_natural(par, model)) {
  floor <- model$spread_floor
  below_any <- function(s) {
    # a spread the family cannot compute (NaN) is below any floor
    s[is.na(s) & !is.na(floor)] <- -Inf
    s
  }
  spreads <- if (!is.null(model$emission$compiled)) {
    below_any(model$emission$spread(theta))  # one spread, every state at once
  } else {
    vapply(seq_len(nrow(theta)), function(m) below_any(model$emission$spread(theta[m, ])),
           numeric(length(floor)))
  }
  matrix(spreads, nrow(theta), length(floor), byrow = TRUE) -
    rep(times * floor, each = nrow(theta))
}

# Probabilities from log ratios to a reference entry, which comes first.
softmax <- function(eta) {
  z <- exp(c(0, eta) - max(0, eta))
  z / sum(z)
}

# The model at working parameters `par`: natural emission parameters,
# sojourn parameters, transitions and first state.  With covariates on the
# transitions, `coef` holds their coefficients by row, and `trans` is the
# matrix at the mean covariates (the transitions' series() gives those of
# a series).
unpack <- function(par, model) {
  w <- emission_working(par, model)
  theta <- emission_natural(par, model, w)
  sojourn <- par[model$index$sojourn]
  trans <- model$transitions$unpack(unname(par[model$index$trans]), model)
  list(w = w, theta = theta, sojourn = unname(sojourn), trans = trans$trans, coef = trans$coef,
       init_dist = model$init$unpack(par[model$index$init], model))
}

# The emission parameters at working parameters `par`, a row per state:
# working (`w`) and natural.
emission_working <- function(par, model) {
  matrix(par[model$index$emission], model$n_states,
         dimnames = list(NULL, model$emission$parameters))
}

emission_natural <- function(par, model, w = emission_working(par, model)) {
  theta <- w
  for (j in seq_len(ncol(w))) theta[, j] <- model$emission$link[[j]]$to_natural(w[, j])
  theta
}

# What the likelihood functions take at working parameters `par` of
# `model`: init_dist, trans (a list of the matrices or, with covariates on
# the transitions, arrays by series: see model_trans()), and by series the
# durations and the emission matrices (missing observations as rows of
# ones); with theta, the emission parameters by state.
likelihood_inputs <- function(model, par) {
  at <- unpack(par, model)
  shared <- model$sojourn$shared(at$sojourn, model)
  series <- seq_along(model$y)
  list(init_dist = at$init_dist,
       trans = if (!model$transitions$by_time) at$trans
               else lapply(series, function(i) model$transitions$series(at, model, i)),
       durations = lapply(series, function(i) model$sojourn$durations(shared, model, i)),
       emis = lapply(series, function(i) series_emission(at$theta, model, i)),
       theta = at$theta)
}

# The transitions of series `i` from likelihood_inputs().
model_trans <- function(inputs, i) if (is.list(inputs$trans)) inputs$trans[[i]] else inputs$trans
