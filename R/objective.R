# The objective of a fit, minus the log-likelihood of all its series, and
# its gradient: the emission densities and their derivatives by series,
# the chain rule from the sweeps' derivatives to the working parameters,
# and the sums over the series, here or on the workers of a cluster.

# The objective of `model`, minus the log-likelihood, and its gradient,
# each a sum over the series in their order (an "hsmm_objective"): `fn`,
# `gr`, and `fn_gr`, both from one pass (list(value, gradient)), at
# working parameters `par`; `scale`, the units in which optimisers measure
# the parameters, and `size`, the number of observed values, against which
# they measure gains (see run_optimiser()); `compiled`, whether it runs in
# compiled code; `model` and `key`, what workers rebuild it from
# (portable_objective()); `spread`, whether its sums are spread over
# workers already.  Evaluated in compiled code where the series are here
# (compiled_objective(), R/objective-compiled.R: every part has a compiled
# form or R's functions called back), otherwise in R, here or on the
# workers of `control$cluster` or of the plan (a large fit of several
# series, spreads_sums()); close() frees the compiled model or forgets the
# series on the cluster's workers.
model_objective <- function(model, control = NULL) {
  cluster <- control$cluster
  scale <- model$scale
  size <- observed_size(model)
  on_plan <- !is.null(control) && spreads_sums(model, control)
  # in compiled code where the series are here (R/objective-compiled.R)
  if (is.null(cluster) && !on_plan) {
    compiled <- compiled_objective(model)
    if (!is.null(compiled)) {
      return(structure(list(fn = compiled$fn, gr = compiled$gr, fn_gr = compiled$fn_gr,
                            forget = compiled$close, scale = scale, size = size,
                            compiled = TRUE, model = model, key = work_key("objective"),
                            spread = FALSE),
                       class = "hsmm_objective"))
    }
  }
  original <- model
  model <- bare_model(model)
  evaluate <- if (!is.null(cluster)) cluster_evaluator(model, cluster)
              else if (on_plan) plan_evaluator(model) else r_evaluator(model)
  # The optimiser's probes outside the valid range give NaN with a warning
  # from stats, or spreads below the floor: the objective is Inf there,
  # without a word.
  within_floor <- function(par, at) {
    is.null(model$spread_floor) ||
      isTRUE(all(spread_margin(par, model, theta = at$theta) >= 0, na.rm = TRUE))
  }
  fn <- function(par) {
    at <- NULL
    if (!is.null(model$spread_floor)) {
      at <- unpack(par, model)
      if (!within_floor(par, at)) return(Inf)
    }
    value <- -sum_in_order(suppressWarnings(evaluate(par, FALSE, at)))
    if (is.finite(value)) value else Inf
  }
  gr <- function(par) -sum_in_order(suppressWarnings(evaluate(par, TRUE)))
  # the gradient's pass gives each series' log-likelihood too
  fn_gr <- function(par) {
    values <- suppressWarnings(evaluate(par, TRUE))
    value <- -sum_in_order(lapply(values, attr, "loglik"))
    if (!is.finite(value) || !within_floor(par, unpack(par, model))) value <- Inf
    list(value = value, gradient = -sum_in_order(values))
  }
  structure(list(fn = fn, gr = gr, fn_gr = fn_gr,
                 forget = if (is.null(cluster)) function() NULL else attr(evaluate, "close"),
                 scale = scale, size = size, compiled = FALSE, model = original,
                 key = work_key("objective"), spread = !is.null(cluster) || on_plan),
            class = "hsmm_objective")
}

# The model as its objective reads it at every evaluation: without the
# classes of the model and of its parts, whose every `$` would look for a
# method first (some 15 us an evaluation).  Nothing there dispatches on
# them; the designs and the durations keep their classes, which their
# methods need.
bare_model <- function(model) {
  for (part in c("emission", "sojourn", "transitions", "init")) {
    model[[part]] <- unclass(model[[part]])
  }
  unclass(model)
}

#' @export
close.hsmm_objective <- function(con, ...) {
  con$forget()
  invisible(NULL)
}

# The log-likelihood of each series (with `gradient`, its gradient), in R:
# `at`, the model at `par` if unpacked already.  The observed rows of the
# series are taken once, not at every evaluation.
r_evaluator <- function(model) {
  rows <- observed_rows(model)
  function(par, gradient, at = NULL) {
    if (is.null(at)) at <- unpack(par, model)
    series_values(par, model, gradient = gradient, rows = rows, at = at)
  }
}

# The log-likelihood of each series in `series` at `par`, or with
# `gradient`, its gradient with the log-likelihood as attribute "loglik".
# The durations are summed as the objective sums them (objective_options())
# unless `exact`.
series_values <- function(par, model, series = seq_along(model$y), gradient = FALSE,
                          exact = FALSE, rows = NULL, at = unpack(par, model)) {
  sojourn <- model$sojourn
  shared <- sojourn$shared(at$sojourn, model, derivatives = gradient)
  # a start of each series' own (the stationary one), or NULL
  prepare <- model$init[["prepare"]]
  start_of <- if (!is.null(prepare)) prepare(at, model, gradient)
  lapply(series, function(i) {
    own <- if (is.null(rows)) series_rows(model, i) else rows[[i]]
    durations <- sojourn$durations(shared, model, i)
    options <- if (exact) 0L else objective_options(durations)
    emis <- series_emission(at$theta, model, i, own)
    trans <- model$transitions$series(at, model, i)
    if (!is.null(start_of)) {
      return(started_values(start_of(i, trans, durations), at, model, i, own, shared, durations,
                            emis, trans, gradient, options))
    }
    if (!gradient) {
      return(forward(at$init_dist, trans, durations, emis, model$n_states, "loglik",
                     call = NULL, checked = TRUE, options = options))
    }
    # the durations' derivatives are 0 where their tables are, so the
    # gradient is needed inside their support only
    g <- objective_gradient(at$init_dist, trans, durations, emis, options = options)
    structure(c(emission_gradient(g$emis, at, model, i, own, emis),
                sojourn$gradient(g, shared, model, i, durations),
                model$transitions$gradient(g$trans, trans, model, i),
                model$init$gradient(g$init_dist, at$init_dist)),
              loglik = g$loglik)
  })
}

# The same for series `i` with a start of its own (`start`: its
# `init_dist`, `first` and the chain rule through them, `gradient`).
started_values <- function(start, at, model, i, own, shared, durations, emis, trans, gradient,
                           options) {
  if (!gradient) {
    return(forward(start$init_dist, trans, durations, emis, model$n_states, "loglik",
                   call = NULL, checked = TRUE, first = start$first, options = options))
  }
  g <- objective_gradient(start$init_dist, trans, durations, emis, first = start$first,
                          options = options)
  through <- start$gradient(g)
  g_trans <- g$trans
  if (!is.null(g_trans)) {
    if (is.matrix(g_trans)) g_trans <- g_trans + through$trans
    else g_trans[, , 1L] <- g_trans[, , 1L] + through$trans
  }
  sojourn <- model$sojourn$gradient(g, shared, model, i, durations)
  structure(c(emission_gradient(g$emis, at, model, i, own, emis),
              if (length(sojourn)) sojourn + through$sojourn,
              model$transitions$gradient(g_trans, trans, model, i)),
            loglik = g$loglik)
}

# Sums in series order, so that the order of the workers does not matter.
sum_in_order <- function(values) {
  total <- values[[1L]]
  for (value in values[-1L]) total <- total + value
  as.vector(total)
}

# The number of observed values of a model: every variable counts.
observed_size <- function(model) {
  sum(vapply(model$y, function(s) sum(!is.na(s)), numeric(1)))
}

# Where the spread of the data is far from 1 (beyond 2^+-60, about
# 1e+-18), the derivatives of a family's densities (of the order of
# 1 / spread^2 for a location) may leave the range of doubles: the
# gradient of the log-likelihood is then wrong, and the search would stop
# wherever it starts.  There the analytic gradient at the data start must
# agree with differences of the objective; otherwise the data cannot be
# fitted in these units.
check_units <- function(model, objective, call) {
  spread <- model$emission_scale[model$emission_scale != 1]
  if (length(spread) == 0L || all(abs(log2(spread)) <= 60)) return(invisible())
  par <- data_start(model)
  emission <- model$index$emission
  scale <- objective$scale[emission]
  value <- objective$fn(par)
  if (!is.finite(value)) return(invisible())
  analytic <- tryCatch(objective$gr(par)[emission] * scale, error = function(e) NA)
  h <- 1e-4
  differences <- vapply(seq_along(emission), function(k) {
    up <- down <- par
    up[emission[k]] <- par[emission[k]] + h * scale[k]
    down[emission[k]] <- par[emission[k]] - h * scale[k]
    (objective$fn(up) - objective$fn(down)) / (2 * h)
  }, numeric(1))
  usable <- is.finite(differences)
  # differences of values of the order of n log(spread) carry rounding of
  # about 1e-12 of that, and curvature over the step: far below these
  if (all(is.finite(analytic[usable])) &&
      all(abs(analytic - differences)[usable] <=
            1e-2 * pmax(abs(analytic), abs(differences))[usable] + 1e-6 * objective$size)) {
    return(invisible())
  }
  worst <- which.max(abs(log(spread)))
  column <- scale_column(model$emission, names(spread)[worst])
  argument_error(sprintf(paste("`y`%s has a spread of about %s: in these units the derivatives",
                               "of the %s densities leave the range of double precision, and",
                               "the likelihood cannot be climbed; divide `y` by a power of ten",
                               "(the fit is the same in the new units)"),
                         column, format(spread[[worst]], digits = 2), model$emission$name), call)
}

# ---------------------------------------------------------------------------
# Emissions
# ---------------------------------------------------------------------------

# The observed rows of series `i`: their times `at`, whether they are all
# of them, and the observations and emission covariates there.  The
# objective takes them once, not at every evaluation.
series_rows <- function(model, i) {
  at <- model$observed_at[[i]]
  list(at = at, all = length(at) == model$n_times[i], y = take_rows(model$y[[i]], at),
       x = take_rows(design_x(model$designs$emission, i), at))
}

observed_rows <- function(model) lapply(seq_along(model$y), series_rows, model = model)

# The emission matrix of series `i`: densities in the observed rows, ones
# in the missing ones.
series_emission <- function(theta, model, i, rows = series_rows(model, i)) {
  if (!is.null(model$emission$compiled) && is.null(rows$x)) {
    return(.Call(`_Quendal_builtin_emission`, model$emission$compiled, rows$y, theta,
                 if (!rows$all) rows$at, model$n_times[i]))
  }
  emis <- matrix(1, model$n_times[i], model$n_states)
  for (m in seq_len(model$n_states)) {
    density <- family_density(model$emission, rows$y, theta[m, ], rows$x)
    if (rows$all) emis[, m] <- density else emis[rows$at, m] <- density
  }
  emis
}

# For a family without a gradient of its own: the derivative of the
# density of each value of `y` with respect to each working parameter of
# one state, by central differences on the working scale, with steps
# relative to each parameter's `scale` (that of family_scale()).
difference_gradient <- function(family, y, theta, w, x = NULL, scale = rep(1, length(w))) {
  p <- length(w)
  n <- n_rows(y)
  natural_at <- function(w) {
    vapply(seq_len(p), function(j) family$link[[j]]$to_natural(w[[j]]), numeric(1))
  }
  d <- matrix(0, n, p)
  for (j in seq_len(p)) {
    h <- 1e-5 * max(scale[[j]], abs(w[[j]]))
    up <- down <- w
    up[j] <- w[[j]] + h
    down[j] <- w[[j]] - h
    theta_up <- stats::setNames(natural_at(up), names(theta))
    theta_down <- stats::setNames(natural_at(down), names(theta))
    d[, j] <- (family_density(family, y, theta_up, x) -
                 family_density(family, y, theta_down, x)) / (2 * h)
  }
  d
}

# The derivative of the log-likelihood of series `i` with respect to the
# emission parameters, from the derivative `g_emis` with respect to its
# emission matrix `emis` (from series_emission()); missing rows contribute
# nothing.
emission_gradient <- function(g_emis, at, model, i, rows = series_rows(model, i),
                              emis = series_emission(at$theta, model, i, rows)) {
  y <- rows$y
  x <- rows$x
  family <- model$emission
  if (!is.null(model$emission$compiled) && is.null(x)) {
    sums <- builtin_gradient_sums(model, y, at$theta, rows, g_emis, emis)
    return(as.vector(sums * link_derivatives(family, at$w)))
  }
  g_emis <- if (rows$all) g_emis else g_emis[rows$at, , drop = FALSE]
  # where a state's density is 0 its derivative is too (of far smaller
  # order), whatever the family's formula gives there (0 * Inf)
  zero <- (if (rows$all) emis else emis[rows$at, , drop = FALSE]) == 0
  n <- nrow(g_emis)
  p <- ncol(at$w)
  out <- at$w
  if (is.null(family$gradient)) {
    scale <- if (is.null(model$emission_scale)) rep(1, p) else model$emission_scale
    for (m in seq_len(model$n_states)) {
      out[m, ] <- colSums(g_emis[, m] * difference_gradient(family, y, at$theta[m, ],
                                                            at$w[m, ], x, scale))
    }
    return(as.vector(out))
  }
  # the family's own gradient, chained with the links once summed
  links <- link_derivatives(family, at$w)
  for (m in seq_len(model$n_states)) {
    d <- family_gradient(family, y, at$theta[m, ], x)
    if (!is.matrix(d) || !identical(dim(d), c(n, p))) d <- matrix(d, n, p)
    d[which(zero[, m]), ] <- 0
    out[m, ] <- colSums(g_emis[, m] * d) * links[m, ]
  }
  as.vector(out)
}

# The gradient sums of a built-in family (_Quendal_builtin_gradient_sums),
# with each state's densities multiplied by a power of 2 near its spread
# and `g_emis` divided by it.  A density is of the order of 1 / spread
# and its derivatives of 1 / spread^2, which leave the range of doubles
# for spreads beyond about 1e+-154, while the sums stay of the order of
# 1 / spread; the product of the two is the same, and so are the sums
# wherever the unscaled ones are finite.  A state whose sums are not finite
# (an observation so far from its mean that the density is 0 and the
# square of its distance Inf) is summed over its rows of positive density:
# the derivative is 0 where the density is.
builtin_gradient_sums <- function(model, y, theta, rows, g_emis, emis) {
  kind <- model$emission$compiled
  at <- if (!rows$all) rows$at
  unit <- if (is.null(model$emission$spread)) rep(1, nrow(theta))
          else vapply(model$emission$spread(theta), power_of_two, numeric(1))
  if (any(unit != 1)) {
    emis <- emis * rep(unit, each = nrow(emis))
    g_emis <- g_emis / rep(unit, each = nrow(g_emis))
  }
  sums <- .Call(`_Quendal_builtin_gradient_sums`, kind, y, theta, at, g_emis, emis)
  for (m in which(rowSums(!is.finite(sums)) > 0)) {
    where <- if (is.null(at)) seq_along(y) else at
    positive <- which(emis[where, m] != 0)
    sums[m, ] <- .Call(`_Quendal_builtin_gradient_sums`, kind, y[positive],
                       theta[m, , drop = FALSE], where[positive],
                       g_emis[, m, drop = FALSE], emis[, m, drop = FALSE])
  }
  sums
}

# The derivative of each natural emission parameter with respect to its
# working one, at working parameters `w` (a row per state).
link_derivatives <- function(family, w) {
  K <- nrow(w)
  matrix(vapply(seq_len(ncol(w)), function(j) rep_len(family$link[[j]]$dnatural(w[, j]), K),
                numeric(K)), K, ncol(w))
}
