# Simulation studies of a fit: series simulated from its estimates and
# fitted again, to see how far the estimates fall from the truth and how
# often their intervals cover it.

#' Simulate from a fit and fit again: bias, spread and coverage
#'
#' `hsmm_study()` takes the estimates of a fit as the truth, simulates
#' `nsim` sets of series like the fit's from them (as [simulate()] does,
#' with the fit's covariates), fits the fit's model to each again, and
#' returns every refit's estimates and standard errors with the coverage
#' of their Wald intervals (those of [confint()]).  It answers the
#' questions of a recovery study: are the estimates unbiased, do the
#' standard errors match the spread of the estimates, do the intervals
#' cover the truth as often as they claim?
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
#'   truth of the study.
#' @param nsim The number of simulated data sets.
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
#'   parameters of the fit), `estimates` and `std_errors` (matrices with a
#'   row per refit, `NA` for a refit that failed), `covered` (whether each
#'   interval covered the truth), `coverage` (by parameter), `level`,
#'   `nsim`, `failed` (the number of refits that failed) and `call`.  Its
#'   `summary()` gives, per parameter, the truth, the mean estimate, the
#'   bias, the standard deviation of the estimates, the mean standard
#'   error and the coverage.
#' @examples
#' set.seed(3)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(200, c(0, 3)[states]), 2, starts = 1)
#' study <- hsmm_study(fit, nsim = 5, seed = 1)
#' study
#' summary(study)
#' @export
hsmm_study <- function(fit_or_truth, nsim = 100, level = 0.95, search = FALSE, cluster = NULL,
                       seed = NULL) {
  call <- match.call()
  if (!inherits(fit_or_truth, "hsmm_fit")) {
    argument_error(sprintf("`fit_or_truth` must be a fit from hsmm_fit(), got %s",
                           describe(fit_or_truth)), call)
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
  fit <- fit_or_truth
  if (!is.null(seed)) {
    had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    saved <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(if (had) assign(".Random.seed", saved, envir = globalenv())
            else rm(".Random.seed", envir = globalenv()))
    set.seed(seed)
  }
  sims <- simulate(fit, nsim = nsim)
  if (length(fit$y) == 1L) sims <- list(sims)
  samples <- lapply(seq_len(nsim), function(r) lapply(sims, function(s) s[[r]]))
  seeds <- if (search) item_seeds(nsim)
  progress <- work_progress(nsim)
  refits <- work_map(samples, "study_refit", object = fit, search = search, level = level,
                     progress = if (is.null(cluster)) progress, cluster = cluster,
                     seeds = seeds, chunk = NULL)
  if (!is.null(cluster) && !is.null(progress)) progress(amount = nsim)
  truth <- fit$natural_coef
  take <- function(what) {
    out <- do.call(rbind, lapply(refits, `[[`, what))
    dimnames(out) <- list(NULL, names(truth))
    out
  }
  estimates <- take("estimate")
  lower <- take("lower")
  upper <- take("upper")
  covered <- lower <= rep(truth, each = nsim) & rep(truth, each = nsim) <= upper
  structure(list(truth = truth, estimates = estimates, std_errors = take("std_error"),
                 covered = covered, coverage = colMeans(covered, na.rm = TRUE), level = level,
                 nsim = nsim, failed = sum(vapply(refits, function(r) is.na(r$estimate[1L]), TRUE)),
                 search = search, call = call),
            class = "hsmm_study")
}

# One refit of a study, on series `y`: the natural estimates, their
# standard errors and Wald intervals; NA throughout when it fails.
study_refit <- function(y, object, search, level, progress = NULL) {
  p <- length(object$natural_coef)
  refit <- tryCatch(suppressWarnings({
    model <- model_for_data(object$model, check_fit_series(y, NULL), object$model$designs,
                            refit = TRUE)
    control <- if (search) fit_control(model = model)
               else fit_control(start = object, model = model)
    objective <- model_objective(model, control)
    on.exit(close(objective))
    check_units(model, objective, NULL)
    found <- search_optimum(model, objective, control)
    new_hsmm_fit(model, objective, found, control, NULL)
  }), error = function(e) NULL)
  if (!is.null(progress)) progress("study refit")
  if (is.null(refit)) {
    return(list(estimate = rep(NA_real_, p), std_error = rep(NA_real_, p),
                lower = rep(NA_real_, p), upper = rep(NA_real_, p)))
  }
  bounds <- wald_intervals(refit, level)
  list(estimate = unname(refit$natural_coef), std_error = unname(refit$natural_se),
       lower = bounds$lower, upper = bounds$upper)
}

#' @export
print.hsmm_study <- function(x, ...) {
  cat(sprintf("Simulation study of a fit: %s%s, refitted %s\n", n_word(x$nsim, "data set"),
              if (x$failed > 0L) sprintf(" (%d failed)", x$failed) else "",
              if (x$search) "with the full search" else "from the truth"))
  covered <- x$coverage[is.finite(x$coverage)]
  if (length(covered)) {
    cat(sprintf("Coverage of the %s%% Wald intervals: %s to %s\n", format(100 * x$level),
                format(min(covered), digits = 3), format(max(covered), digits = 3)))
  }
  invisible(x)
}

#' @export
summary.hsmm_study <- function(object, ...) {
  mean_of <- function(m) colMeans(m, na.rm = TRUE)
  estimate <- mean_of(object$estimates)
  table <- data.frame(truth = object$truth, estimate = estimate,
                      bias = estimate - object$truth,
                      sd = apply(object$estimates, 2, stats::sd, na.rm = TRUE),
                      mean_se = mean_of(object$std_errors), coverage = object$coverage,
                      row.names = names(object$truth))
  structure(list(table = table, level = object$level, nsim = object$nsim,
                 failed = object$failed), class = "summary.hsmm_study")
}

#' @export
print.summary.hsmm_study <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Simulation study: %s%s; coverage of the %s%% Wald intervals\n",
              n_word(x$nsim, "data set"),
              if (x$failed > 0L) sprintf(" (%d failed)", x$failed) else "",
              format(100 * x$level)))
  print(x$table, digits = digits)
  # the coverage of nsim refits has a standard error of its own
  cat(sprintf("Standard error of a coverage of %s%%: about %s\n", format(100 * x$level),
              format(sqrt(x$level * (1 - x$level) / max(x$nsim - x$failed, 1)), digits = 2)))
  invisible(x)
}
