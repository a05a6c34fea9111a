#' Confidence intervals for the parameters of a fitted model
#'
#' Intervals for the natural-scale parameters of a fit from [hsmm_fit()],
#' those of `fit$natural_coef` and [summary()], by one of three methods.
#'
#' * `"wald"` (the default): the estimate plus or minus a normal quantile
#'   times its standard error, on the working scale on which the model is
#'   fitted (`log(sd[1])`, `log(dur_mean[2])`, ...), mapped to the natural
#'   scale, so that a standard deviation or a sojourn mean never gets a
#'   negative bound.  Transition and first-state probabilities, which
#'   depend on several working parameters, get the delta-method interval on
#'   the natural scale, cut at 0 and 1; a move at a boundary has none, and
#'   the other moves of its row theirs, with it held there.  Quick, and good when the
#'   log-likelihood is close to quadratic on the working scale.
#' * `"profile"`: the values at which the profile log-likelihood (the
#'   maximum over the other parameters) drops by half the chi-squared
#'   quantile of `level` from its maximum, found by refitting with the
#'   parameter fixed.  It follows the shape of the log-likelihood, so it
#'   holds where Wald intervals do not: sojourn means estimated from few
#'   sojourns, states that overlap, parameters near a boundary.  It costs
#'   a few dozen optimisations per parameter.  Transition and first-state
#'   probabilities get their Wald interval.
#' * `"bootstrap"`: the parametric bootstrap: `nsim` series simulated from
#'   the fit ([simulate.hsmm_fit()]), each refitted from the estimates,
#'   and the quantiles of the refitted values.  It needs no assumption on
#'   the shape of the log-likelihood and covers every parameter, at the
#'   cost of `nsim` fits; reproducible under [set.seed()], and spread over
#'   the workers of the [future::plan()] (or `cluster`, if one is given),
#'   with the same result.  Profiles are spread alike, one parameter to a
#'   future; see the section "Fitting many series" of [hsmm_fit()].  Use it where the
#'   profile is in doubt, or for the transition probabilities.
#'
#' @param object A fit from [hsmm_fit()].
#' @param parm The parameters, by name (as in `names(fit$natural_coef)`)
#'   or position; by default all.
#' @param level The confidence level.
#' @param method `"wald"`, `"profile"` or `"bootstrap"`, see above.
#' @param nsim Number of bootstrap samples.
#' @param cluster `NULL`, or a cluster from [parallel::makeCluster()] for
#'   the profile's optimisations or the bootstrap's refits.  The workers
#'   need Quendal installed.  Each parameter's profile and each refit is one
#'   request to a worker, which must answer it within
#'   `getOption("quendal.worker_timeout")` seconds (3600 by default); faults
#'   of the cluster and interrupts are handled as for [hsmm_fit()], see its
#'   section "Several series and several cores".
#' @param ... Not used.
#' Parameters that the data do not determine (`fit$undetermined`: see
#' Standard errors in [hsmm_fit()]), such as the mean sojourn of a state
#' seen only in a sojourn cut by the end of the series, have no Wald or
#' bootstrap interval, and a warning of class
#' `"quendal_undetermined_warning"` names them: a Wald interval there
#' would span orders of magnitude, and the bootstrap's refits, which start
#' at the estimate, stay where the log-likelihood is flat.  Their profile
#' intervals are the honest answer: one-sided (`NA` for the other end)
#' where the data bound them from one side only.  With a single series the
#' first state's distribution is at a corner by construction, in every
#' refit too, and has no interval by any method.
#'
#' @return A matrix with one row per parameter and two columns, the lower
#'   and upper bounds, labelled as by [stats::confint()]; `NA` where the
#'   method has no answer (a parameter without a standard error, for
#'   Wald; a parameter the data do not determine, for Wald and bootstrap; a
#'   profile that does not fall far enough within the parameter space,
#'   for that side).  For the bootstrap, attribute `"failed"` counts the
#'   refits that failed and were left out.
#' @examples
#' set.seed(3)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(200, c(0, 3)[states]), 2, starts = 1)
#' confint(fit)
#' confint(fit, c("dur_mean[1]", "dur_mean[2]"), method = "profile")
#' @importFrom stats confint
#' @export
confint.hsmm_fit <- function(object, parm, level = 0.95,
                             method = c("wald", "profile", "bootstrap"), nsim = 200,
                             cluster = NULL, ...) {
  call <- method_call(stats::confint)
  method <- match_choice(method, "method", c("wald", "profile", "bootstrap"), call)
  if (!is_number_vector(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    argument_error(sprintf("`level` must be a number between 0 and 1, got %s",
                           describe(level)), call)
  }
  names_all <- names(object$natural_coef)
  which <- if (missing(parm)) seq_along(names_all) else choose_parameters(parm, names_all, call)
  check_cluster(cluster, call)
  bounds <- switch(method,
    wald = wald_intervals(object, level),
    profile = if (!is.null(object$random)) random_profile(object, level, which, call)
              else profile_intervals(object, level, which, cluster),
    bootstrap = {
      if (!is.null(object$random)) {
        argument_error(paste("`method = \"bootstrap\"` is not available for a fit with a random",
                             "effect; use \"profile\" or \"wald\""), call)
      }
      bootstrap_intervals(object, level, check_count(nsim, "nsim", 2L, call), cluster)
    })
  if (method != "profile") {
    # the data do not determine these: no interval, and a word saying so
    lost <- intersect(names_all[which], object$undetermined)
    bounds$lower[names_all %in% lost] <- NA
    bounds$upper[names_all %in% lost] <- NA
    if (length(lost) > 0L) warn_undetermined(lost, method)
  }
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  out <- matrix(bounds$lower[which], ncol = 1L)
  out <- cbind(out, bounds$upper[which])
  dimnames(out) <- list(names_all[which], paste(format(100 * probs, trim = TRUE,
                                                       scientific = FALSE, digits = 3), "%"))
  if (!is.null(bounds$failed)) attr(out, "failed") <- bounds$failed
  out
}

# Intervals of `method` left out for parameters the data do not determine.
warn_undetermined <- function(parameters, method) {
  package_warning(sprintf(paste("no %s %s for %s: the data do not determine %s (see `$notes` of",
                                "the fit); method = \"profile\" follows the log-likelihood, and",
                                "is one-sided where the data bound a parameter from one side",
                                "only"),
                          if (method == "wald") "Wald" else "bootstrap",
                          if (length(parameters) == 1L) "interval" else "intervals",
                          first_few(parameters),
                          if (length(parameters) == 1L) "it" else "them"),
                  class = "quendal_undetermined_warning", parameters = parameters)
}

choose_parameters <- function(parm, names_all, call) {
  which <- if (is.character(parm)) match(parm, names_all)
           else if (is_number_vector(parm)) parm
  if (is.null(which) || anyNA(which) || any(!which %in% seq_along(names_all))) {
    argument_error(sprintf("`parm` must name parameters among %s, or give their positions; got %s",
                           paste(names_all, collapse = ", "), describe(parm)), call)
  }
  as.integer(which)
}

# For each natural-scale parameter, the working parameter it is a monotone
# function of, and that function; NA (and NULL) for probabilities of a
# softmax, which depend on several.
natural_map <- function(object) {
  model <- object$model
  family <- model$emission
  K <- model$n_states
  working <- integer(0)
  transform <- list()
  if (!is.null(family$report)) {
    # reported values (standard deviations, correlations) depend on several
    # working parameters: the delta method
    n_reported <- length(report_labels(family, seq_len(K)))
    working <- rep(NA_integer_, n_reported)
    transform <- vector("list", n_reported)
  } else {
    for (j in seq_along(family$parameters)) {
      working <- c(working, model$index$emission[(j - 1L) * K + seq_len(K)])
      transform <- c(transform, rep(list(family$link[[j]]$to_natural), K))
    }
  }
  sojourn <- model$sojourn$natural_map(model)
  working <- c(working, model$index$sojourn[sojourn$working])
  transform <- c(transform, sojourn$transform)
  # transition coefficients are working parameters themselves, and
  # probabilities depend on several
  trans <- model$transitions$natural_map(model)
  working <- c(working, model$index$trans[trans$working])
  transform <- c(transform, trans$transform)
  # the standard deviation of a random effect comes last, on the log scale
  random <- if (!is.null(object$random)) {
    length(object$par) - rev(seq_along(object$random$part)) + 1L
  }
  rest <- length(object$natural_coef) - length(working) - length(random)
  list(working = c(working, rep(NA_integer_, rest), random),
       transform = c(transform, vector("list", rest), rep(list(exp), length(random))),
       emission_reported = if (!is.null(family$report)) seq_len(n_reported),
       # reported values that are probabilities (a categorical's), by state
       emission_probability = if (!is.null(family$report_probability)) {
         rep(family$report_probability, each = K)
       })
}

wald_intervals <- function(object, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  map <- natural_map(object)
  se_working <- sqrt(diag(object$vcov))
  lower <- upper <- rep(NA_real_, length(object$natural_coef))
  for (k in seq_along(lower)) {
    j <- map$working[k]
    if (is.na(j)) {
      # a probability of a softmax: delta method, within [0, 1]; a
      # reported emission value, by the delta method too
      est <- object$natural_coef[[k]]
      se <- object$natural_se[[k]]
      probability <- k > length(map$emission_reported) || isTRUE(map$emission_probability[k])
      lower[k] <- if (probability) max(est - z * se, 0) else est - z * se
      upper[k] <- if (probability) min(est + z * se, 1) else est + z * se
    } else {
      ends <- map$transform[[k]](object$par[[j]] + c(-1, 1) * z * se_working[[j]])
      lower[k] <- min(ends)
      upper[k] <- max(ends)
    }
  }
  list(lower = lower, upper = upper)
}

# Profile intervals for the parameters `which` that map to one working
# parameter; the others keep their Wald intervals.
profile_intervals <- function(object, level, which, cluster) {
  bounds <- wald_intervals(object, level)
  map <- natural_map(object)
  todo <- which[!is.na(map$working[which])]
  limit <- stats::qchisq(level, 1) / 2
  jobs <- lapply(todo, function(k) list(j = map$working[k], limit = limit))
  # each parameter's profile one item of work, on the plan or `cluster`
  progress <- work_progress(length(jobs))
  ends <- work_map(jobs, "profile_item", object = object,
                   progress = if (is.null(cluster)) progress, cluster = cluster)
  if (!is.null(cluster) && !is.null(progress)) progress(amount = length(jobs))
  for (n in seq_along(todo)) {
    k <- todo[n]
    values <- map$transform[[k]](ends[[n]])
    bounds$lower[k] <- if (anyNA(values)) values[1L] else min(values)
    bounds$upper[k] <- if (anyNA(values)) values[2L] else max(values)
  }
  bounds
}

# One parameter's profile as an item of work, which says when it is done.
profile_item <- function(job, object, progress = NULL) {
  ends <- profile_ends(job, object)
  if (!is.null(progress)) progress("profile")
  ends
}

# The working values on either side of the estimate of parameter `j` at
# which the profile log-likelihood is `limit` below its maximum; NA on a
# side where it is not, within 30 standard errors (or 30 times the
# parameter's scale).  Near the estimate the profile is nearly quadratic,
# so its signed root, sqrt(2 drop), is nearly linear in the parameter: the
# root finder works on that, from the Wald end, and needs few points.  At
# each point the other parameters are optimised from the nearest point
# done so far, moved along the fit's covariance (how the others move with
# parameter j, to first order), and in the units in which that covariance
# given j is the identity (profile_frame()): BFGS, which starts from the
# identity, then takes nearly Newton's steps from the first.
profile_ends <- function(job, object) {
  j <- job$j
  model <- object$model
  objective <- model_objective(model)
  on.exit(close(objective))
  best <- object$par
  # the objective's own value at the optimum, which may differ from the
  # exact log-likelihood in its last places (objective_options())
  top <- objective$fn(best)
  se <- sqrt(object$vcov[j, j])
  step <- if (is.finite(se) && se > 0) se else 0.5 * objective$scale[[j]]
  # the objective less its value at the top and the number of observed
  # values, as the fit's optimiser sees it
  offset <- top + objective$size
  frame <- profile_frame(object$vcov, objective$scale, j)
  done <- list(list(value = best[[j]], par = best))
  drop_at <- function(value) {
    near <- done[[which.min(abs(vapply(done, `[[`, numeric(1), "value") - value))]]
    from <- near$par
    from[-j] <- from[-j] + frame$slope * (value - near$value)
    at <- function(z) {
      par <- from
      par[-j] <- from[-j] + as.vector(frame$root %*% z)
      par[[j]] <- value
      par
    }
    fn <- function(z) objective$fn(at(z)) - offset
    gr <- function(z) as.vector(crossprod(frame$root, objective$gr(at(z))[-j]))
    start <- numeric(length(best) - 1L)
    if (!is.finite(fn(start))) {
      # the move along the covariance went too far: from the nearest point itself
      from <- near$par
      from[[j]] <- value
    }
    found <- stats::optim(start, fn, gr, method = "BFGS",
                          control = list(maxit = 500L, reltol = 1e-10))
    point <- list(value = value, par = at(found$par), drop = found$value + offset - top)
    if (is.finite(point$drop)) done[[length(done) + 1L]] <<- point
    point
  }
  target <- sqrt(2 * job$limit)
  side <- function(direction) {
    # the signed root of the drop, less its value at the limit
    root_gap <- function(value) sqrt(2 * max(drop_at(value)$drop, 0)) - target
    farthest <- best[[j]] + direction * 30 * step
    inside <- list(value = best[[j]], gap = -target)
    value <- best[[j]] + direction * target * step
    for (k in seq_len(30)) {
      gap <- root_gap(value)
      if (!is.finite(gap)) return(NA_real_)
      if (gap >= 0) {
        if (gap == 0) return(value)
        return(stats::uniroot(root_gap, sort(c(inside$value, value)),
                              f.lower = if (direction < 0) gap else inside$gap,
                              f.upper = if (direction < 0) inside$gap else gap,
                              tol = 1e-6 * step)$root)
      }
      if (value == farthest) return(NA_real_)
      # on along the line through the last two points, at least one standard
      # error and at most four times as far as the last point from the estimate
      slope <- (gap - inside$gap) / abs(value - inside$value)
      ahead <- if (slope > 0) -gap / slope else Inf
      distance <- abs(value - best[[j]])
      ahead <- min(max(ahead * 1.05, step), 4 * distance)
      inside <- list(value = value, gap = gap)
      value <- value + direction * ahead
      if (abs(value - best[[j]]) >= 30 * step) value <- farthest
    }
    NA_real_
  }
  suppressWarnings(c(side(-1), side(1)))
}

# The units of the other parameters along parameter `j`'s profile, from the
# fit's covariance `vcov` (on the working scale) and the parameters' scales:
# `slope`, how much each moves per unit of j to first order (their
# regression on j); `root`, a square root of their covariance given j, in
# whose units that covariance is the identity.  Parameters whose
# covariance is not finite (a first state at its corner) move by their
# scales alone, as do all where the covariance given j is not positive.
profile_frame <- function(vcov, scale, j) {
  n <- length(scale)
  others <- seq_len(n)[-j]
  plain <- list(slope = numeric(n - 1L), root = diag(scale[others], n - 1L))
  if (!is.finite(vcov[j, j]) || !(vcov[j, j] > 0)) return(plain)
  u <- vcov / outer(scale, scale)
  known <- others[is.finite(u[others, j]) & is.finite(diag(u)[others])]
  known <- known[apply(is.finite(u[known, known, drop = FALSE]), 1L, all)]
  if (length(known) == 0L) return(plain)
  given <- u[known, known, drop = FALSE] - tcrossprod(u[known, j]) / u[j, j]
  e <- eigen((given + t(given)) / 2, symmetric = TRUE)
  if (!all(is.finite(e$values)) || !(min(e$values) > 1e-12 * max(e$values))) return(plain)
  at <- match(known, others)
  slope <- numeric(n - 1L)
  slope[at] <- scale[known] * u[known, j] / u[j, j] / scale[[j]]
  root <- plain$root
  root[at, at] <- scale[known] * (e$vectors %*% (t(e$vectors) * sqrt(e$values)))
  list(slope = slope, root = root)
}

# Parametric bootstrap: percentile intervals of the refitted values.
bootstrap_intervals <- function(object, level, nsim, cluster) {
  sims <- simulate(object, nsim = nsim)
  if (length(object$y) == 1L) sims <- list(sims)
  samples <- lapply(seq_len(nsim), function(r) lapply(sims, function(s) s[[r]]))
  refit <- function(y, object, progress = NULL) {
    natural <- tryCatch(suppressWarnings(refit_natural(object, y)), error = function(e) NULL)
    if (!is.null(progress)) progress("bootstrap refit")
    if (is.null(natural)) rep(NA_real_, length(object$natural_coef)) else natural
  }
  environment(refit) <- asNamespace("Quendal")
  # the samples are drawn here, so that the refits are the same wherever
  # they run; each refit reports its end to the user's progress handlers
  progress <- work_progress(nsim)
  values <- work_map(samples, refit, object = object, progress = if (is.null(cluster)) progress,
                     cluster = cluster, chunk = NULL)
  if (!is.null(cluster) && !is.null(progress)) progress(amount = nsim)
  values <- do.call(rbind, values)
  failed <- sum(rowSums(is.na(values)) > 0)
  probs <- c((1 - level) / 2, 1 - (1 - level) / 2)
  q <- apply(values, 2, stats::quantile, probs = probs, na.rm = TRUE, names = FALSE)
  # with a single series the first state is at a corner by construction, in
  # every refit too: its quantiles would be those of the optimiser's stops
  if (length(object$y) == 1L && is.null(object$fixed_init)) {
    q[, startsWith(names(object$natural_coef), "init[")] <- NA
  }
  list(lower = q[1L, ], upper = q[2L, ], failed = failed)
}

# The natural parameters of the fit's model refitted to the series `y`
# (with the fit's covariates) from the fit's estimates, as hsmm_fit() would
# refit it with `start = object`: the same model for those series, its
# scales and floors theirs, searched from the estimates alone.  The
# standard errors are not wanted.
refit_natural <- function(object, y) {
  model <- model_for_data(object$model, check_fit_series(y, NULL), object$model$designs,
                          refit = TRUE)
  control <- fit_control(start = object, model = model)
  objective <- model_objective(model, control)
  on.exit(close(objective))
  check_units(model, objective, NULL)
  search <- search_optimum(model, objective, control)
  best <- search$best
  check_optimum(sum_in_order(series_values(best$par, model, exact = TRUE)), search,
                sum(lengths(model$observed_at)))
  natural_coef(best$par, model)
}
