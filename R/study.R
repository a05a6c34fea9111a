# Simulation studies of a fit: series simulated from its estimates and
# fitted again, to see how far the estimates fall from the truth and how
# often their intervals cover it.

#' Simulate from a fit or a known truth and fit again: bias, spread and coverage
#'
#' `hsmm_study()` takes a truth, simulates `nsim` sets of series from it
#' (as [simulate()] does), fits the model to each again, and returns every
#' refit's estimates and standard errors with the coverage of their Wald
#' intervals (those of [confint()]).  It answers the questions of a
#' recovery study: are the estimates unbiased, do the standard errors
#' match the spread of the estimates, do the intervals cover the truth as
#' often as they claim?
#'
#' The truth is either a fit, whose estimates are taken as the truth and
#' whose series (their lengths, missing points and covariates) the
#' simulations copy, or a model from [hsmm_model()] (or `hsmm_fit(...,
#' fit = FALSE)`) with `truth`, its parameters in the form `start` of
#' [hsmm_fit()] takes: a list like `fit$natural`.  The model's series then
#' give the lengths, the missing points and the covariates of the
#' simulated series; their values are not used, so that placeholder
#' series of the lengths wanted will do (as long as the model accepts
#' them: counts for a count family, for instance).  A fit with `truth`
#' studies its own model at other parameters.
#'
#' The refits are spread over the workers of the user's
#' [future::plan()] (one future for a few refits) or over `cluster`, and
#' the result is the same under every plan, and with `cluster =`, for the
#' same seed: the series are simulated in this session, and a refit that
#' draws random starts takes them from a stream of its own made here.
#' Progress (refits done) is reported through \pkg{progressr}; see the
#' section "Fitting many series" of [hsmm_fit()].
#'
#' @param fit_or_truth A fit from [hsmm_fit()], whose estimates are the
#'   truth of the study unless `truth` gives others, or a model from
#'   [hsmm_model()], whose parameters `truth` gives.
#' @param nsim The number of simulated data sets.
#' @param truth `NULL` (the estimates of a fit), or the parameters of the
#'   truth: a list with `emission` (a matrix with one row per state and
#'   one column per parameter of the family, as in `fit$natural`) and
#'   `sojourn` (as in `fit$natural`: columns such as `mean`, `size` and
#'   `mu`, or `stay`, the probabilities of a non-parametric table, or the
#'   coefficient matrix with a `sojourn_formula`), and optionally `trans`
#'   (every allowed move alike when left out), `trans_regression` (as in
#'   `fit$natural`, with a `transition_formula`; slopes of 0 when left
#'   out) and `init_dist` (every state alike when left out, where the
#'   model estimates it).  With one state, `emission` alone.
#' @param level The level of the Wald intervals whose coverage is counted.
#' @param search `FALSE` (the default): each refit starts at the truth
#'   only, as the bootstrap of [confint()] does; `TRUE`: each refit is a
#'   fit of its own, with the search of [hsmm_fit()] and its default
#'   starts (slower, and the honest test of the search too).
#' @param cluster `NULL`, or a cluster from [parallel::makeCluster()] to
#'   spread the refits over instead of the plan.
#' @param seed `NULL`, or a seed for [set.seed()], as [simulate()] takes
#'   it (the random state is then restored afterwards).
#'
#' @return An object of class `"hsmm_study"`: `truth` (the natural
#'   parameters of the truth, named as [coef()] of a fit names them on the
#'   natural scale), `estimates`, `std_errors`, `lower` and `upper`
#'   (matrices with a row per refit, `NA` for a refit that failed),
#'   `converged` (whether each refit converged), `covered` (whether each
#'   interval covered the truth), `coverage` (by parameter, over the
#'   refits that converged), `level`, `nsim`, `failed` (the number of
#'   refits that failed), `search` and `call`.  Its `summary()` gives, per
#'   parameter, the truth, the mean estimate, the bias, the standard
#'   deviation of the estimates, the mean standard error and the coverage,
#'   over the refits that converged.
#' @examples
#' set.seed(3)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(200, c(0, 3)[states]), 2, starts = 1)
#' study <- hsmm_study(fit, nsim = 5, seed = 1)
#' study
#' summary(study)
#'
#' # a known truth: 300 points from two normal states with Poisson sojourns
#' model <- hsmm_model(numeric(300), 2)
#' truth <- list(emission = cbind(mean = c(0, 3), sd = c(1, 0.5)),
#'               sojourn = cbind(mean = c(7, 3)))
#' summary(hsmm_study(model, nsim = 5, truth = truth, seed = 1))
#' @export
hsmm_study <- function(fit_or_truth, nsim = 100, truth = NULL, level = 0.95, search = FALSE,
                       cluster = NULL, seed = NULL) {
  call <- match.call()
  of <- if (inherits(fit_or_truth, "hsmm_fit")) "fit" else "model"
  if (inherits(fit_or_truth, "hsmm_fit")) {
    model <- fit_or_truth$model
  } else if (inherits(fit_or_truth, "hsmm_model")) {
    model <- fit_or_truth
    if (is.null(truth)) {
      argument_error(paste("`truth` must give the parameters of the model `fit_or_truth`, as a",
                           "list like `fit$natural` (emission, sojourn, ...), got NULL"), call)
    }
  } else {
    argument_error(sprintf(paste("`fit_or_truth` must be a fit from hsmm_fit() or a model from",
                                 "hsmm_model() (with `truth`), got %s"),
                           describe(fit_or_truth)), call)
  }
  if (!is.null(model$random)) {
    argument_error(paste("`fit_or_truth` has a random effect, which hsmm_study() neither",
                         "simulates nor refits"), call)
  }
  nsim <- check_count(nsim, "nsim", 1L, call)
  if (!is_number_vector(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    argument_error(sprintf("`level` must be a number between 0 and 1, got %s",
                           describe(level)), call)
  }
  if (!isTRUE(search) && !isFALSE(search)) {
    argument_error(sprintf("`search` must be TRUE or FALSE, got %s", describe(search)), call)
  }
  check_cluster(cluster, call)
  par <- if (is.null(truth)) fit_or_truth$par else truth_par(truth, model, call)
  start <- natural_parts(par, model)
  if (!is.null(seed)) {
    restore <- saved_random_state()
    on.exit(restore())
    set.seed(seed)
  }
  sims <- simulate(truth_as_fit(model, par), nsim = nsim)
  if (length(model$y) == 1L) sims <- list(sims)
  samples <- lapply(seq_len(nsim), function(r) lapply(sims, function(s) s[[r]]))
  seeds <- if (search) item_seeds(nsim)
  progress <- work_progress(nsim)
  refits <- work_map(samples, "study_refit", model = model, start = start, search = search,
                     level = level, progress = if (is.null(cluster)) progress,
                     cluster = cluster, seeds = seeds, chunk = NULL)
  if (!is.null(cluster) && !is.null(progress)) progress(amount = nsim)
  truth <- natural_coef(par, model)
  failed <- vapply(refits, function(r) is.null(r$estimate), TRUE)
  take <- function(what) {
    out <- do.call(rbind, lapply(refits, function(r) {
      if (is.null(r[[what]])) rep(NA_real_, length(truth)) else r[[what]]
    }))
    dimnames(out) <- list(NULL, names(truth))
    out
  }
  estimates <- take("estimate")
  lower <- take("lower")
  upper <- take("upper")
  converged <- vapply(refits, `[[`, TRUE, "converged")
  covered <- lower <= rep(truth, each = nsim) & rep(truth, each = nsim) <= upper
  structure(list(truth = truth, estimates = estimates, std_errors = take("std_error"),
                 lower = lower, upper = upper, converged = converged, covered = covered,
                 coverage = colMeans(covered[converged, , drop = FALSE], na.rm = TRUE),
                 level = level, nsim = nsim,
                 failed = sum(failed),
                 search = search, of = of,
                 call = call),
            class = "hsmm_study")
}

# The working parameters of a truth given as natural parameters, through
# the checks of hsmm_fit()'s `start`, whose messages then name `truth`.
# A truth must say what its states emit and how long they last: only the
# transitions and the first state have a default.
truth_par <- function(truth, model, call) {
  needed <- c("emission", if (model$n_states > 1L) "sojourn")
  if (!is.list(truth) || is.null(names(truth)) || !all(needed %in% names(truth))) {
    argument_error(sprintf(paste("`truth` must be a list like `fit$natural`, with at least %s,",
                                 "got %s"), paste(sprintf("`%s`", needed), collapse = " and "),
                           describe(truth)), call)
  }
  # (a negative sd is refused as out of range: not log()'s warning too)
  withCallingHandlers(suppressWarnings(user_start(truth, model, call)),
                      quendal_argument_error = function(e) {
    e$message <- gsub("`start", "`truth", e$message, fixed = TRUE)
    stop(e)
  })
}

# The truth of a study as simulate() takes a fit: its model and its
# working parameters are all that simulate.hsmm_fit() reads.
truth_as_fit <- function(model, par) {
  structure(list(model = model, par = par, y = model$y, n_states = model$n_states,
                 emission = model$emission), class = "hsmm_fit")
}

# One refit of a study, on series `y`, of `model` started at `start` (the
# truth's natural parameters): the natural estimates, their standard
# errors and Wald intervals, and whether it converged; nothing but
# `converged = FALSE` when it fails.
study_refit <- function(y, model, start, search, level, progress = NULL) {
  refit <- tryCatch(suppressWarnings({
    model <- model_for_data(model, check_fit_series(y, NULL), model$designs, refit = TRUE)
    control <- if (search) fit_control(model = model)
               else fit_control(start = start, model = model)
    objective <- model_objective(model, control)
    on.exit(close(objective))
    check_units(model, objective, NULL)
    found <- search_optimum(model, objective, control)
    new_hsmm_fit(model, objective, found, control, NULL)
  }), error = function(e) NULL)
  if (!is.null(progress)) progress("study refit")
  if (is.null(refit)) return(list(converged = FALSE))
  bounds <- wald_intervals(refit, level)
  list(estimate = unname(refit$natural_coef), std_error = unname(refit$natural_se),
       lower = bounds$lower, upper = bounds$upper, converged = isTRUE(refit$converged))
}

#' @export
print.hsmm_study <- function(x, ...) {
  cat(sprintf("Simulation study of a %s: %s%s, refitted %s\n", if (is.null(x$of)) "fit" else x$of,
              n_word(x$nsim, "data set"), study_losses(x),
              if (x$search) "with the full search" else "from the truth"))
  covered <- x$coverage[is.finite(x$coverage)]
  if (length(covered)) {
    cat(sprintf("Coverage of the %s%% Wald intervals: %s to %s\n", format(100 * x$level),
                format(min(covered), digits = 3), format(max(covered), digits = 3)))
  }
  invisible(x)
}

# The refits a study's figures leave out, in words: " (2 failed, 1 did
# not converge)", or nothing.
study_losses <- function(x) {
  unconverged <- sum(!x$converged) - x$failed
  words <- c(if (x$failed > 0L) sprintf("%d failed", x$failed),
             if (unconverged > 0L) sprintf("%d did not converge", unconverged))
  if (length(words)) sprintf(" (%s)", paste(words, collapse = ", ")) else ""
}

#' @export
summary.hsmm_study <- function(object, ...) {
  # the refits that converged: the others' estimates are not optima
  kept <- object$converged
  estimates <- object$estimates[kept, , drop = FALSE]
  estimate <- colMeans(estimates, na.rm = TRUE)
  table <- data.frame(truth = object$truth, estimate = estimate,
                      bias = estimate - object$truth,
                      sd = apply(estimates, 2, stats::sd, na.rm = TRUE),
                      mean_se = colMeans(object$std_errors[kept, , drop = FALSE], na.rm = TRUE),
                      coverage = object$coverage,
                      refits = as.integer(colSums(!is.na(object$covered[kept, , drop = FALSE]))),
                      row.names = names(object$truth))
  structure(list(table = table, level = object$level, nsim = object$nsim,
                 failed = object$failed, converged = object$converged),
            class = "summary.hsmm_study")
}

#' @export
print.summary.hsmm_study <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Simulation study: %s%s; coverage of the %s%% Wald intervals\n",
              n_word(x$nsim, "data set"), study_losses(x), format(100 * x$level)))
  print(x$table, digits = digits)
  # the coverage of nsim refits has a standard error of its own
  cat(sprintf("Standard error of a coverage of %s%%: about %s\n", format(100 * x$level),
              format(sqrt(x$level * (1 - x$level) / max(sum(x$converged), 1)), digits = 2)))
  invisible(x)
}
