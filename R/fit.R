# The fit object: its one constructor, the standard errors from the
# Hessian and the natural parameters, and the warnings the user can act
# on.

# ---------------------------------------------------------------------------
# The fit
# ---------------------------------------------------------------------------

# The fit of `model` from the result of its search (search_optimum()), with
# `objective` for the Hessian, `control` as the search had it, and `call`,
# the user's call: the exact log-likelihood at the optimum, standard errors,
# natural parameters, notes and warnings, and the "hsmm_fit" object, made
# here only.
new_hsmm_fit <- function(model, objective, search, control, call) {
  best <- search$best
  best$par <- wrap_angles(best$par, model)
  # the exact log-likelihood here while the Hessian's gradients are on the
  # plan's workers
  loglik <- NULL
  exact <- function() loglik <<- sum_in_order(series_values(best$par, model, exact = TRUE))
  curvature <- objective_hessian(best$par, objective, best$steps, first = control$ndeps,
                                 meanwhile = exact)
  check_optimum(loglik, search, sum(lengths(model$observed_at)))
  # the covariance of the parameters in units of their scale, then on
  # their own (Inf where beyond doubles, as for a mean in units of 1e200)
  uncertainty <- invert_hessian(curvature$hessian, best$par, model)
  uncertainty$vcov <- uncertainty$vcov * outer(model$scale, model$scale)
  fit <- structure(list(
    call = call, y = model$y, n_states = model$n_states, emission = model$emission,
    sojourn = without_covariates(model$sojourn), sojourn_formula = model$formulas$sojourn,
    emission_formula = model$formulas$emission, transition_formula = model$formulas$transition,
    data = model$data, design = sojourn_matrices(model), tsp = model$tsp,
    transitions = if (model$n_states > 1L) model$transitions$matrix,
    fixed_init = model$init$fixed,
    par = best$par, vcov = uncertainty$vcov, natural = natural_parts(best$par, model),
    natural_coef = natural_coef(best$par, model), natural_se = uncertainty$natural_se,
    loglik = loglik, df = length(best$par), nobs = sum(lengths(model$observed_at)),
    convergence = best$convergence, message = best$message, counts = best$counts,
    converged = best$convergence == 0L && length(best$collapsed) == 0L,
    collapsed = best$collapsed, starts = search$starts, candidates = search$candidates,
    notes = c(search$notes, uncertainty$notes), undetermined = uncertainty$undetermined,
    model = model),
    class = "hsmm_fit")
  warn_fit(fit, uncertainty)
  fit
}

# The model matrices of the sojourn covariates by series, as fits have
# always given them to users, or NULL.
sojourn_matrices <- function(model) {
  x <- model$designs$sojourn$x
  if (!is.null(x)) names(x) <- seq_along(x)
  x
}

# The optimum of a search must have a finite log-likelihood, at least that
# of the best start it optimised (of those where no state collapsed, for
# an optimum where none did): anything else is a fault of the search,
# which no fit may report as converged.  `size`, the number of observed
# time points.
check_optimum <- function(loglik, found, size) {
  starts <- found$starts
  proper <- length(found$best$collapsed) == 0L
  reached <- starts$loglik[!proper | !starts$collapsed]
  best_start <- if (length(reached)) max(reached) else -Inf
  # the objective's sums end where the exact log-likelihood's terms are
  # negligible (objective_options()): equal to rounding
  if (is.finite(loglik) && loglik >= best_start - 1e-8 * (size + abs(best_start))) {
    return(invisible())
  }
  stop(structure(class = c("quendal_fit_error", "error", "condition"), list(
    message = sprintf(paste("the search for the maximum likelihood ended at a log-likelihood of",
                            "%s, %s: a fault of the optimisation, not a fit; please report it",
                            "(with `y` in other units, for instance scaled to a spread",
                            "near 1, the fit may succeed)"),
                      format(loglik, digits = 8),
                      if (!is.finite(loglik)) "which is not finite"
                      else sprintf("below %s, that of the best of its starts (\"%s\")",
                                   format(best_start, digits = 8),
                                   starts$start[match(best_start, starts$loglik)])),
    call = NULL)))
}

# ---------------------------------------------------------------------------
# Standard errors
# ---------------------------------------------------------------------------

# Working parameters at a boundary of the parameter space: a probability
# within 1e-6 of 0 or 1 (links "logit", and the softmax groups, where a
# probability near 0 in the reference entry puts every ratio of the group
# at a boundary), a sojourn mean below 1e-6 or a log sojourn parameter
# beyond +-15, and the first state
# of a single series.
at_boundary <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  out <- stats::setNames(rep(FALSE, length(par)), model$names)
  logit_links <- vapply(model$emission$link, `[[`, character(1), "name") == "logit"
  out[model$index$emission] <- as.vector(near_edge(at$theta) &
                                            rep(logit_links, each = K))
  out[model$index$sojourn] <- model$sojourn$boundary(at$sojourn, model)
  out[model$index$trans] <- model$transitions$boundary(at, model)
  out[model$index$init] <- model$init$boundary(at$init_dist, model)
  out
}

# The Hessian of the objective at `par` with respect to the working
# parameters in units of their scale (u = par / scale, as optimisers see
# them), by central differences of its analytic gradient, with a step per
# parameter: first `first` times the parameter's scale (or `steps`, those
# of a Hessian near `par`), shrunk tenfold while the gradient on either
# side is not finite; then, where the log-likelihood is curved on a
# smaller scale, a hundredth of the parameter's standard error given the
# others.  Many observations make that far smaller than the parameter's
# own scale (150 counts about 2e9 give their Poisson rate a standard error
# of 2e-6 on the log scale), and a step beyond it puts the densities out
# of range.  In units of the scales, the Hessian holds numbers that do
# not depend on the data's units, which those of `par` itself may not
# even be able to represent (order 1 / spread^2 for a mean).  Returns the
# Hessian and the steps taken (on the scale of `par`).  `meanwhile`, a
# function called once, while the plan's workers have the first gradients
# (or before them).
objective_hessian <- function(par, objective, steps = NULL, first = 1e-3, meanwhile = NULL) {
  n <- length(par)
  scale <- objective$scale
  column <- function(j, h) objective_hessian_column(par, objective, j, h)
  if (is.null(steps)) steps <- rep_len(first, n) * scale
  hessian <- matrix(NA_real_, n, n)
  # the gradients are independent: on the plan's workers for a large model
  # (the first try of each column; a step shrunk is tried here)
  spread <- !is.null(objective$model) && spreads_runs(objective$model, objective)
  tried <- if (spread) hessian_columns(par, objective, seq_len(n), steps, meanwhile)
  if (!spread && !is.null(meanwhile)) meanwhile()
  for (j in seq_len(n)) {
    for (attempt in 1:8) {
      d <- if (spread && attempt == 1L) tried[[j]] else column(j, steps[[j]])
      if (all(is.finite(d))) break
      steps[j] <- steps[[j]] / 10
    }
    hessian[, j] <- d
  }
  curvature <- diag(hessian)
  se <- rep(NA_real_, n)
  curved <- is.finite(curvature) & curvature > 0
  se[curved] <- scale[curved] / sqrt(curvature[curved])
  finer <- which(is.finite(se) & 1e-2 * se < steps / 4)
  tried <- if (spread) hessian_columns(par, objective, finer, 1e-2 * se[finer])
  for (k in seq_along(finer)) {
    j <- finer[k]
    d <- if (spread) tried[[k]] else column(j, 1e-2 * se[[j]])
    if (all(is.finite(d))) {
      steps[j] <- 1e-2 * se[[j]]
      hessian[, j] <- d
    }
  }
  list(hessian = (hessian + t(hessian)) / 2, steps = steps)
}

# The differences of objective_hessian() for column `j` with step `h`.
objective_hessian_column <- function(par, objective, j, h) {
  hessian_difference(par, objective$scale, j, h, hessian_side(j, h, par, objective),
                     hessian_side(j, -h, par, objective))
}

# The columns `js` of objective_hessian() with steps `h` (one per column),
# each of their gradients a work item on the plan's workers.
hessian_columns <- function(par, objective, js, h, meanwhile = NULL) {
  m <- length(js)
  items <- c(Map(function(j, h) list(j = j, h = h), js, h),
             Map(function(j, h) list(j = j, h = -h), js, h))
  # gradients alike in cost: one group per worker and one here
  sides <- work_map(items, "hessian_side_item", par = par,
                    objective = portable_objective(objective),
                    chunk = "worker", meanwhile = meanwhile)
  lapply(seq_len(m), function(k) {
    hessian_difference(par, objective$scale, js[k], h[[k]], sides[[k]], sides[[m + k]])
  })
}

hessian_side_item <- function(item, par, objective) {
  hessian_side(item$j, item$h, par, objective_here(objective))
}

# The scaled gradient of the objective at `par` with `h` added to its
# parameter `j` (NA where not defined there), and the column of the
# Hessian from two such, up and down.
hessian_side <- function(j, h, par, objective) {
  n <- length(par)
  p <- par
  p[j] <- par[[j]] + h
  g <- tryCatch(objective$gr(p), error = function(e) NULL)
  if (length(g) == n) g * objective$scale else rep(NA_real_, n)
}

hessian_difference <- function(par, scale, j, h, up, down) {
  (up - down) / (((par[[j]] + h) - (par[[j]] - h)) / scale[[j]])
}

# The covariance matrix of the working parameters from the Hessian of the
# objective, and the standard errors of the natural-scale parameters by the
# delta method, NA where there is none, with notes saying why (see
# se_reasons): parameters of states the data cannot tell apart, sojourn
# parameters of a state seen only in sojourns cut by the end of a series,
# a log or logit whose standard error would make a Wald interval span more
# than 8 orders of magnitude, the first state of a single series, a
# boundary of the parameter space, a log-likelihood not curved in it, or a
# direction where the Hessian is singular.  The others are conditional on
# those.
#
# Log ratios of probabilities are inverted with the largest probability of
# their group as reference (reference_change()), so that a move at a
# boundary holds only itself fixed: the other moves of its row keep their
# standard errors, given it.  `vcov` is then written back in the fit's
# own working parameters.  The Hessian, and so `vcov`, are in units of each
# parameter's scale (par / scale), in which every entry stays within the
# range of doubles whatever the units of the data; softmax groups have
# scale 1, so the reference change is the same in either units.
invert_hessian <- function(hessian, par, model) {
  names <- model$names
  n <- length(par)
  inputs <- likelihood_inputs(model, par)
  change <- reference_change(softmax_groups(par, model, inputs), n)
  a <- change$matrix
  groups <- change$groups
  hessian <- (hessian + t(hessian)) / 2
  hessian <- t(mix_columns(t(mix_columns(hessian, a)), a))
  in_group <- seq_len(n) %in% unlist(lapply(groups, `[[`, "index"))

  reason <- rep(NA_character_, n)
  boundary <- at_boundary(par, model)
  for (g in groups) {
    free <- !is.na(g$index)
    boundary[g$index[free]] <- near_edge(g$p[free]) %in% TRUE
  }
  reason[boundary %in% TRUE] <- "boundary"
  if (model$init$at_corner(model)) reason[model$index$init] <- "corner"
  alike <- alike_states(inputs, model)
  censored <- setdiff(censored_states(inputs, model), unlist(alike))
  structural <- structural_reasons(model, groups, alike, censored)
  reason[!is.na(structural)] <- structural[!is.na(structural)]
  open <- is.na(reason)
  flat <- open & !(is.finite(diag(hessian)) & diag(hessian) > 0)
  flat <- flat | (open & rowSums(!is.finite(hessian[, open & !flat, drop = FALSE])) > 0)
  reason[flat] <- "flat"

  # Scaled to unit diagonal, the Hessian's eigenvalues do not depend on the
  # units of the parameters; a tiny one is a direction the data do not
  # determine, and the parameter that weighs most in it goes.  Then a log
  # or logit with a standard error above 5 goes, the largest first.
  wide_scale <- unit_free(model)
  vcov <- matrix(0, n, n)
  repeat {
    keep <- is.na(reason)
    if (!any(keep)) break
    h <- hessian[keep, keep, drop = FALSE]
    scale <- 1 / sqrt(diag(h))
    scaled <- h * outer(scale, scale)
    e <- eigen(scaled, symmetric = TRUE)
    smallest <- length(e$values)
    if (e$values[smallest] <= 1e-8) {
      reason[which(keep)[which.max(abs(e$vectors[, smallest]))]] <- "singular"
      next
    }
    v <- solve(scaled) * outer(scale, scale)
    se <- sqrt(diag(v))
    wide <- wide_scale[keep] & se > 5
    if (any(wide)) {
      reason[which(keep)[which.max(ifelse(wide, se, -Inf))]] <- "wide"
      next
    }
    vcov[keep, keep] <- v
    break
  }
  known <- is.na(reason)
  natural <- natural_coef(par, model)
  jacobian <- mix_columns(natural_jacobian(par, model, natural), a)
  natural_reason <- natural_se_reasons(natural, jacobian, reason, in_group, groups)
  names(natural_reason) <- names(natural)
  # each row in units of a power of 2 near its largest entry, so that a
  # variance beyond the range of doubles (a mean in units of 1e200) still
  # gives its standard error
  unit <- apply(jacobian, 1L, power_of_two)
  natural_se <- unit * sqrt(pmax(rowSums(((jacobian / unit) %*% vcov) * (jacobian / unit)), 0))
  natural_se[!is.na(natural_reason)] <- NA
  names(natural_se) <- names(natural)

  # back to the fit's working parameters: NA wherever one without a
  # standard error enters
  vcov <- a %*% vcov %*% t(a)
  unknown <- rowSums(abs(a[, !known, drop = FALSE]) > 0) > 0
  vcov[unknown, ] <- NA
  vcov[, unknown] <- NA
  dimnames(vcov) <- list(names, names)

  sojourn_names <- function(m) {
    names(natural)[names(natural) %in% natural_sojourn_names(model, m)]
  }
  notes <- standard_error_notes(natural_reason, alike, censored, sojourn_names)
  values <- observation_count(model)
  if (n > values) {
    notes <- c(notes, sprintf(paste("the model has %d free parameters for %d observations:",
                                    "more parameters than observations"), n, values))
  }
  by <- function(r) names(natural)[!is.na(natural_reason) & natural_reason %in% r]
  list(vcov = vcov, natural_se = natural_se, notes = notes, reasons = natural_reason,
       unusual = by(c("boundary", "flat", "singular")),
       undetermined = by(c("alike", "censored", "wide")),
       alike = alike, overparameterised = if (n > values) c(parameters = n, observations = values))
}

# Why each natural-scale parameter has no standard error, NA where it has
# one: the most telling reason of the working parameters without one that
# it depends on (`jacobian`, in the coordinates of `groups`).  A
# probability of a group that is not itself at a boundary does not depend
# on the moves of its group held at one.
natural_se_reasons <- function(natural, jacobian, reason, in_group, groups) {
  members <- unlist(lapply(groups, `[[`, "natural"))
  held <- in_group & !is.na(reason) & reason == "boundary"
  vapply(seq_along(natural), function(k) {
    member <- names(natural)[k] %in% members
    edge <- member && isTRUE(near_edge(natural[[k]]))
    blocking <- !is.na(reason) & !(member && !edge & held)
    depends <- blocking & !(jacobian[k, ] %in% 0)
    first_reason(c(if (edge) "boundary", reason[depends]))
  }, character(1))
}

# The names in natural_coef() of the sojourn parameters of state `m`.
natural_sojourn_names <- function(model, m) {
  w <- rep(0, length(model$index$sojourn))
  names(model$sojourn$natural(w, model))[model$sojourn$natural_states(model) %in% m]
}

# The natural-scale estimates as a named vector: emission parameters,
# sojourn parameters, transitions (three states or more), first state.
natural_coef <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  states <- seq_len(K)
  emission <- stats::setNames(as.vector(reported_emission(model$emission, at$theta)),
                              report_labels(model$emission, states))
  sojourn <- model$sojourn$natural(at$sojourn, model)
  trans <- model$transitions$natural(at, par[model$index$trans], model)
  c(emission, sojourn, trans, model$init$natural(at$init_dist, model))
}

# The derivatives of natural_coef() with respect to the working
# parameters in units of their scale (par / scale), by central differences
# in steps relative to each parameter's scale: a row per natural
# parameter.  `value` is natural_coef(par, model).
natural_jacobian <- function(par, model, value = natural_coef(par, model)) {
  scale <- model$scale
  jacobian <- vapply(seq_along(par), function(j) {
    h <- 1e-6 * max(scale[[j]], abs(par[[j]]))
    up <- down <- par
    up[j] <- par[[j]] + h
    down[j] <- par[[j]] - h
    (natural_coef(up, model) - natural_coef(down, model)) / ((up[[j]] - down[[j]]) / scale[[j]])
  }, numeric(length(value)))
  matrix(jacobian, length(value))
}

# The natural-scale estimates by kind, for printing and for users.
natural_parts <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  state_names <- sprintf("state %d", seq_len(K))
  emission <- reported_emission(model$emission, at$theta)
  rownames(emission) <- state_names
  sojourn <- model$sojourn$table(at$sojourn, model)
  # one row per state, or for covariates one row per coefficient
  if (!is.null(sojourn) && is.null(rownames(sojourn))) rownames(sojourn) <- state_names
  trans <- at$trans
  dimnames(trans) <- list(state_names, state_names)
  out <- list(emission = emission, sojourn = sojourn, trans = trans,
              init_dist = stats::setNames(at$init_dist, state_names))
  out$trans_regression <- model$transitions$table(at, model)
  out
}

# Warnings the user can act on, each of its own class.  Standard errors
# are not worth a word when a state collapsed.
warn_fit <- function(fit, uncertainty) {
  if (length(fit$collapsed) > 0L) {
    states <- fit$collapsed
    onto <- collapsed_onto(fit$emission)
    package_warning(sprintf(paste("the emission of %s collapsed onto %s, where the likelihood is",
                                  "unbounded: the fit is not a proper optimum (its spread",
                                  "stopped at the floor, an eighth of the precision to which",
                                  "the data are recorded); try fewer states"),
                            if (length(states) == 1L) sprintf("state %d", states)
                            else sprintf("states %s", and_list(states)), onto),
                    class = "quendal_unbounded_likelihood_warning", states = states)
  } else if (fit$convergence != 0L) {
    package_warning(sprintf(paste("optim() did not converge (code %d%s): try a larger",
                                  "`control$maxit` or more `starts`"), fit$convergence,
                            if (is.null(fit$message)) "" else paste(":", fit$message)),
                    class = "quendal_convergence_warning")
  }
  counts <- uncertainty$overparameterised
  if (!is.null(counts)) {
    package_warning(sprintf(paste("the model has more parameters (%d) than the data have",
                                  "observations (%d), which cannot determine them all;",
                                  "consider fewer states or a simpler sojourn model"),
                            counts[["parameters"]], counts[["observations"]]),
                    class = "quendal_overparameterised_warning")
  }
  if (length(fit$collapsed) > 0L) return(invisible())
  for (set in uncertainty$alike) {
    package_warning(sprintf(paste("the data cannot tell states %s apart (their emissions are",
                                  "the same at every observation): their parameters have no",
                                  "standard errors; consider fewer states"), and_list(set)),
                    class = "quendal_indistinguishable_warning", states = set)
  }
  # those of states alike are in the warning above
  undetermined <- names(uncertainty$reasons)[uncertainty$reasons %in% c("censored", "wide")]
  if (length(undetermined) > 0L) {
    package_warning(sprintf(paste("the data do not determine %s: no standard %s; see `$notes`",
                                  "of the fit, and confint(method = \"profile\")"),
                            first_few(undetermined),
                            if (length(undetermined) == 1L) "error" else "errors"),
                    class = "quendal_undetermined_warning", parameters = undetermined)
  }
  unusual <- uncertainty$unusual
  if (length(unusual) > 0L) {
    package_warning(sprintf(paste("no standard %s for %s (a boundary of the parameter space or",
                                  "a singular Hessian); see `$notes` of the fit, and consider",
                                  "fewer states or a simpler sojourn model"),
                            if (length(unusual) == 1L) "error" else "errors",
                            if (length(unusual) > 5L) {
                              sprintf("%d parameters: %s", length(unusual), first_few(unusual))
                            } else and_list(unusual)),
                    class = "quendal_standard_error_warning", parameters = unusual)
  }
  invisible()
}
