#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy summaries of a fit
#'
#' The estimates of a fit from [hsmm_fit()] as a data frame with one row
#' per parameter (`tidy()`), the fit as a whole in one row (`glance()`),
#' and the data with what the fit says about each time point
#' (`augment()`), with the column names of the \pkg{broom} package, whose
#' generics (from \pkg{generics}) Quendal re-exports: they work after
#' `library(Quendal)` alone, and with \pkg{broom} attached too.
#'
#' On the natural scale (the default) the estimates are those of
#' `fit$natural_coef` and [summary()], with standard errors by the delta
#' method, and the intervals those of [confint.hsmm_fit()].  On the
#' working scale they are [coef()] with the square roots of the diagonal
#' of [vcov()], and the intervals are Wald intervals on that scale,
#' `estimate -+ qnorm((1 + conf.level) / 2) * std.error` (whose ends,
#' mapped through the link, are the natural-scale Wald intervals of the
#' parameters that have a link of their own).
#'
#' @param x A fit from [hsmm_fit()].
#' @param conf.int Whether to add the columns `conf.low` and `conf.high`.
#' @param conf.level The confidence level of the intervals.
#' @param scale `"natural"` or `"working"`, see above.
#' @param ... For `tidy()` on the natural scale with `conf.int = TRUE`,
#'   passed to [confint.hsmm_fit()] (such as `method = "profile"`);
#'   otherwise not used.
#' @return `tidy()`: a data frame with columns `component` (`"emission"`,
#'   `"sojourn"`, `"transition"`, `"initial"`, or `"random"` for the
#'   standard deviation of a random effect), `term` (the parameter's
#'   name, as in `fit$natural_coef` or [coef()]), `estimate`, `std.error`
#'   (`NA` where there is none, as for the first state of a single series)
#'   and, with `conf.int = TRUE`, `conf.low` and `conf.high`.
#'
#'   `glance()`: a data frame with one row and columns `logLik`, `AIC`,
#'   `BIC`, `nobs` (observed points), `df` (free parameters), `converged`,
#'   `n_states`, `sojourn` (the kind of [hsmm_sojourn()], or
#'   `"none"` for one state) and `emission` (the family's name).
#'
#'   `augment()`: a data frame with one row per time point of every series:
#'   `.series` (with several series: the name or number of each), `.time`
#'   (the time of a [ts()], else the index), `y` (the observation, a
#'   factor of its levels for a categorical family; with several
#'   variables, one column per variable, and `.fitted_<variable>` and
#'   `.resid_<variable>` below), the
#'   columns of the fit's `data` if it has any, `.state` (the most probable
#'   state sequence, [hsmm_viterbi()]), `.posterior_1`, ..., one per state
#'   ([hsmm_posterior()]), `.fitted` ([fitted.hsmm_fit()]) and `.resid`
#'   ([residuals.hsmm_fit()], whose default for counts draws random
#'   numbers: use [set.seed()]).
#' @seealso [summary.hsmm_fit()], [confint.hsmm_fit()], [hsmm_compare()].
#' @examples
#' set.seed(9)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(6, 3)))
#' fit <- hsmm_fit(rnorm(120, c(0, 3)[states]), 2, starts = 1)
#' tidy(fit, conf.int = TRUE)
#' tidy(fit, scale = "working")
#' glance(fit)
#' head(augment(fit))
#' @name hsmm_fit-tidiers
NULL

#' @rdname hsmm_fit-tidiers
#' @method tidy hsmm_fit
#' @export
tidy.hsmm_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                          scale = c("natural", "working"), ...) {
  call <- method_call(tidy)
  scale <- match_choice(scale, "scale", c("natural", "working"), call)
  if (!isTRUE(conf.int) && !isFALSE(conf.int)) {
    argument_error(sprintf("`conf.int` must be TRUE or FALSE, got %s", describe(conf.int)), call)
  }
  if (!is_number_vector(conf.level) || length(conf.level) != 1L ||
      !(conf.level > 0 && conf.level < 1)) {
    argument_error(sprintf("`conf.level` must be a number between 0 and 1, got %s",
                           describe(conf.level)), call)
  }
  if (scale == "natural") {
    estimate <- x$natural_coef
    std_error <- x$natural_se
    component <- natural_components(x)
  } else {
    estimate <- x$par
    std_error <- sqrt(diag(x$vcov))
    component <- working_components(x)
  }
  out <- data.frame(component = component, term = names(estimate),
                    estimate = unname(estimate), std.error = unname(std_error))
  if (conf.int) {
    bounds <- if (scale == "natural") {
      stats::confint(x, level = conf.level, ...)
    } else {
      z <- stats::qnorm((1 + conf.level) / 2)
      cbind(estimate - z * std_error, estimate + z * std_error)
    }
    out$conf.low <- unname(bounds[, 1L])
    out$conf.high <- unname(bounds[, 2L])
  }
  out
}

#' @rdname hsmm_fit-tidiers
#' @method glance hsmm_fit
#' @export
glance.hsmm_fit <- function(x, ...) {
  loglik <- stats::logLik(x)
  data.frame(logLik = as.numeric(loglik), AIC = stats::AIC(loglik), BIC = stats::BIC(loglik),
             nobs = as.integer(x$nobs), df = as.integer(x$df),
             converged = isTRUE(x$converged), n_states = as.integer(x$n_states),
             sojourn = x$sojourn$kind, emission = x$emission$name)
}

# The component of each natural-scale parameter, by its name: sojourn
# parameters are named "dur_...", transitions "trans[l,k]", the first
# state's probabilities "init[m]", and the rest are the emissions'.
natural_components <- function(x) {
  name <- names(x$natural_coef)
  out <- ifelse(grepl("dur_", name, fixed = TRUE), "sojourn",
                ifelse(startsWith(name, "trans["), "transition",
                       ifelse(startsWith(name, "init["), "initial", "emission")))
  # a random effect's standard deviation comes last
  q <- length(x$random$part)
  if (q > 0L) out[length(out) - seq_len(q) + 1L] <- "random"
  out
}

working_components <- function(x) {
  index <- x$model$index
  c(rep(c("emission", "sojourn", "transition", "initial"),
        c(length(index$emission), length(index$sojourn), length(index$trans),
          length(index$init))), rep("random", length(x$random$part)))
}

# The observations of a series as a data frame, those of a categorical
# family (held as the numbers of its levels) as a factor of its levels.
observed_frame <- function(family, y) {
  as_levels <- function(f, v) if (is.null(f$levels)) v else factor(f$levels[v], levels = f$levels)
  if (!is.matrix(y)) return(data.frame(y = as_levels(family, y)))
  frame <- as.data.frame(y)
  for (v in names(family$parts)) frame[[v]] <- as_levels(family$parts[[v]], frame[[v]])
  frame
}

#' @rdname hsmm_fit-tidiers
#' @method augment hsmm_fit
#' @export
augment.hsmm_fit <- function(x, ...) {
  check_unused(substitute(list(...)), method_call(augment))
  by_series <- function(value) if (length(x$y) == 1L) list(value) else value
  path <- by_series(hsmm_viterbi(x))
  posterior <- by_series(hsmm_posterior(x))
  fitted <- by_series(stats::fitted(x))
  resid <- by_series(stats::residuals(x))
  # one column, or one per variable named after it
  columns <- function(value, prefix, y) {
    value <- unclass(value)
    attr(value, "tsp") <- NULL
    if (!is.matrix(y)) return(stats::setNames(data.frame(as.vector(value)), prefix))
    value <- matrix(value, nrow(y))
    stats::setNames(as.data.frame(value), paste0(prefix, "_", colnames(y)))
  }
  labels <- if (is.null(names(x$y))) seq_along(x$y) else names(x$y)
  frames <- lapply(seq_along(x$y), function(i) {
    y <- x$y[[i]]
    index <- seq_len(NROW(y))
    time <- if (is.null(x$tsp[[i]])) index
            else as.vector(stats::time(stats::ts(index, start = x$tsp[[i]][1L],
                                                 frequency = x$tsp[[i]][3L])))
    frame <- cbind(data.frame(.time = time), observed_frame(x$emission, y))
    if (length(x$y) > 1L) frame <- cbind(.series = labels[[i]], frame)
    covariates <- if (is.data.frame(x$data)) x$data else if (is.list(x$data)) x$data[[i]]
    if (is.data.frame(covariates) && nrow(covariates) == length(y)) {
      frame <- cbind(frame, covariates[setdiff(names(covariates), names(frame))])
    }
    states <- as.matrix(posterior[[i]])
    colnames(states) <- paste0(".posterior_", seq_len(ncol(states)))
    cbind(frame, .state = as.integer(path[[i]]), as.data.frame(states),
          columns(fitted[[i]], ".fitted", y), columns(resid[[i]], ".resid", y))
  })
  out <- do.call(rbind, frames)
  rownames(out) <- NULL
  out
}
