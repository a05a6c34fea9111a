#' Forecast a fitted hidden semi-Markov model
#'
#' The distribution of the states and of the observations at the `n.ahead`
#' time points after the end of a series, given all of its observations, at
#' the estimates of a fit.
#'
#' The forecast is semi-Markov: how long the last sojourn will go on
#' depends on how long it has lasted already.  It is computed exactly, as
#' the posterior state probabilities ([hsmm_posterior()]) of the series
#' extended by `n.ahead` missing observations, which say nothing about the
#' states; the sojourn lengths are built for the extended series, so with a
#' `sojourn_formula` the sojourns that start in the forecast period take
#' their covariates from `newdata`; with a `transition_formula`, so do the
#' transitions at the end of the sojourns that end in the forecast period
#' (those that end at the last observed time point take the fit's own).
#'
#' The observation at a forecast time point is a mixture of the states'
#' emission distributions, weighted by the state probabilities.  Its mean
#' is the weighted sum of the states' means (`NA` for a family without a
#' `mean`, see [hsmm_family()]).  The limits of the central intervals are
#' quantiles of the mixture: the points where its distribution function
#' reaches `(1 - level) / 2` and `(1 + level) / 2`, found by root finding
#' for continuous families, and for discrete ones (of whole numbers) as
#' the smallest count at which it reaches them, so that a discrete
#' interval holds at least `level` of the mixture.  The states' own
#' quantile functions bracket the search when the family has them.
#'
#' With several variables, each variable gets its own forecast, from its
#' distribution on its own in each state (for the multivariate normal, the
#' normal margins).  With an `emission_formula`, the distribution at each
#' forecast time point is that at its covariates, from `newdata`.
#'
#' @param object A fit from [hsmm_fit()].
#' @param n.ahead Number of time points to forecast.
#' @param newdata With a `sojourn_formula`, an `emission_formula` or a
#'   `transition_formula`: a data frame with the covariates of the formulas
#'   for the `n.ahead` forecast time points, one row each (a sojourn may
#'   start or end at any of them).
#'   Ignored otherwise.
#' @param level Probabilities of the central forecast intervals.
#' @param series For a fit to several series, which one to forecast: a
#'   single number (use [lapply()] for several).
#' @param ... Not used by `predict()`; `print()` passes them to [print()].
#' @return An object of class `"hsmm_forecast"`, a list with
#'   \describe{
#'     \item{`state`}{an `n.ahead x K` matrix, the probability of each
#'       state (columns `"state 1"`, ...) at each forecast time point;}
#'     \item{`mean`}{the forecast mean of the observations (with several
#'       variables, a matrix with one column per variable);}
#'     \item{`lower`, `upper`}{matrices with one column per `level` (named
#'       like `"80%"`): the limits of the central forecast intervals (with
#'       several variables, a list of such matrices named by variable);}
#'     \item{`level`, `series`}{as given.}
#'   }
#'   When the series was a [ts()], `state`, `mean`, `lower` and `upper`
#'   are time series that continue its time base; otherwise their (row)
#'   names are the time indices `T + 1`, ..., `T + n.ahead`.
#' @seealso [hsmm_posterior.hsmm_fit()], [fitted.hsmm_fit()],
#'   [simulate.hsmm_fit()]
#' @examples
#' set.seed(7)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' y <- ts(rnorm(150, c(0, 3)[states]), start = c(2000, 1), frequency = 12)
#' fit <- hsmm_fit(y, 2, starts = 1)
#' forecast <- predict(fit, n.ahead = 6)
#' forecast
#' forecast$state
#' @importFrom stats predict
#' @export
predict.hsmm_fit <- function(object, n.ahead = 1, newdata = NULL, level = c(0.8, 0.95),
                             series = 1, ...) {
  call <- method_call(stats::predict)
  check_unused(substitute(list(...)), call)
  n_ahead <- check_count(n.ahead, "n.ahead", 1L, call)
  if (!is_number_vector(level) || length(level) < 1L || anyNA(level) ||
      any(level <= 0 | level >= 1)) {
    argument_error(sprintf("`level` must hold probabilities between 0 and 1, got %s",
                           if (is_number_vector(level)) paste(format(level), collapse = ", ")
                           else describe(level)), call)
  }
  if (!is_number_vector(series) || length(series) != 1L || !series %in% seq_along(object$y)) {
    argument_error(sprintf("`series` must be one of 1 to %d, got %s", length(object$y),
                           describe(series)), call)
  }
  i <- series
  y <- object$y[[i]]
  n <- NROW(y)
  # the series extended by missing observations, which say nothing about
  # the states: the posterior of the extended series is the forecast.  Its
  # designs take the forecast period's covariates from `newdata`: the
  # sojourns that start then, the transitions at the end of the sojourns
  # that end then, and the emissions there (which only the observations
  # need: the states are forecast from the missing points).
  designs <- lapply(object$model$designs, function(d) {
    if (!is.null(d)) design_ahead(d, i, newdata, n_ahead, call)
  })
  x_ahead <- if (!is.null(designs$emission)) {
    designs$emission$x[[1L]][n + seq_len(n_ahead), , drop = FALSE]
  }
  extended <- if (is.matrix(y)) {
    rbind(y, matrix(NA_real_, n_ahead, ncol(y), dimnames = list(NULL, colnames(y))))
  } else c(y, rep(NA_real_, n_ahead))
  inputs <- fit_inputs(object, model_for_data(object$model, list(extended), designs),
                       object$model$random$ids[i])
  start <- model_start(inputs, 1L)
  posterior <- decode_series("posterior", start$init_dist, model_trans(inputs, 1L),
                             inputs$durations[[1L]], inputs$emis[[1L]], start$first)
  state <- posterior[n + seq_len(n_ahead), , drop = FALSE]
  dimnames(state) <- list(NULL, sprintf("state %d", seq_len(object$n_states)))
  tsp <- object$tsp[[i]]
  ahead <- function(x) {
    if (!is.null(tsp)) return(stats::ts(x, start = tsp[2L] + 1 / tsp[3L], frequency = tsp[3L]))
    if (is.matrix(x)) rownames(x) <- n + seq_len(n_ahead) else names(x) <- n + seq_len(n_ahead)
    x
  }
  # each variable's distribution by state at each forecast time point
  margins <- lapply(seq_len(n_ahead), function(h) {
    variable_margins(object$emission, inputs$theta,
                     if (!is.null(x_ahead)) x_ahead[h, , drop = FALSE])
  })
  variables <- names(margins[[1L]])
  forecasts <- lapply(stats::setNames(variables, variables), function(v) {
    limits <- function(p) {
      out <- vapply(p, function(q) {
        vapply(seq_len(n_ahead), function(h) {
          margin <- margins[[h]][[v]]
          mixture_quantile(q, state[h, ], margin$theta, margin$family)
        }, numeric(1))
      }, numeric(n_ahead))
      matrix(out, n_ahead, dimnames = list(NULL, paste0(format(100 * level, trim = TRUE), "%")))
    }
    mean <- vapply(seq_len(n_ahead), function(h) {
      margin <- margins[[h]][[v]]
      mixture_means(margin$family, state[h, , drop = FALSE], margin$theta)
    }, numeric(1))
    list(mean = mean, lower = ahead(limits((1 - level) / 2)),
         upper = ahead(limits((1 + level) / 2)))
  })
  out <- if (!is.matrix(y)) {
    list(mean = ahead(forecasts[[1L]]$mean), lower = forecasts[[1L]]$lower,
         upper = forecasts[[1L]]$upper)
  } else {
    mean <- vapply(forecasts, `[[`, numeric(n_ahead), "mean")
    list(mean = ahead(matrix(mean, n_ahead, dimnames = list(NULL, names(forecasts)))),
         lower = lapply(forecasts, `[[`, "lower"), upper = lapply(forecasts, `[[`, "upper"))
  }
  structure(c(list(state = ahead(state)), out, list(level = level, series = i)),
            class = "hsmm_forecast")
}

#' @rdname predict.hsmm_fit
#' @param x A forecast from `predict()`.
#' @param digits Significant digits to print.
#' @export
print.hsmm_forecast <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  plain <- function(v) {
    v <- unclass(v)
    attr(v, "tsp") <- NULL
    v
  }
  state <- plain(x$state)
  colnames(state) <- sprintf("P(%s)", colnames(state))
  # one table per variable: its mean and intervals, then the states
  variable_table <- function(mean, lower, upper) {
    lower <- plain(lower)
    upper <- plain(upper)
    limits <- lapply(seq_along(x$level), function(j) {
      stats::setNames(list(lower[, j], upper[, j]), paste(c("lower", "upper"), colnames(lower)[j]))
    })
    cbind(as.data.frame(c(list(mean = as.vector(mean)), unlist(limits, recursive = FALSE)),
                        check.names = FALSE), state)
  }
  show <- function(table) {
    if (stats::is.ts(x$state)) {
      # a time series prints its time the way the series was given
      print(stats::ts(as.matrix(table), start = stats::start(x$state),
                      frequency = stats::frequency(x$state)), digits = digits, ...)
    } else {
      rownames(table) <- rownames(plain(x$state))
      print(table, digits = digits, ...)
    }
  }
  cat(sprintf("Forecast of series %d, %s ahead:\n", x$series, n_word(nrow(state), "time point")))
  if (!is.list(x$lower)) {
    show(variable_table(plain(x$mean), x$lower, x$upper))
  } else {
    mean <- plain(x$mean)
    for (v in names(x$lower)) {
      cat(sprintf("\n%s:\n", v))
      show(variable_table(mean[, v], x$lower[[v]], x$upper[[v]]))
    }
  }
  invisible(x)
}

#' Fitted values of a hidden semi-Markov model
#'
#' The posterior mean of each observation: at each time point, the sum over
#' the states of the posterior probability of the state
#' ([hsmm_posterior.hsmm_fit()]) times the mean of its emission
#' distribution.  At a missing observation it is the expected value given
#' the observed ones.
#'
#' @param object A fit from [hsmm_fit()].
#' @param ... Not used.
#' With an `emission_formula`, each state's mean is that at the covariates
#' of the time point.
#'
#' @return A numeric vector with one value per time point (with several
#'   variables, a matrix with one column per variable), a [ts()] with
#'   the series' time base when the series was one; `NA` throughout when
#'   the emission family has no `mean` (see [hsmm_family()]).  For several
#'   series, a list of them.
#' @seealso [residuals.hsmm_fit()], [predict.hsmm_fit()]
#' @examples
#' set.seed(8)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rpois(120, c(2, 9)[states]), 2, emission = "poisson", starts = 1)
#' head(fitted(fit))
#' @importFrom stats fitted
#' @export
fitted.hsmm_fit <- function(object, ...) {
  call <- method_call(stats::fitted)
  check_unused(substitute(list(...)), call)
  inputs <- fit_inputs(object)
  family <- object$emission
  out <- lapply(seq_along(object$y), function(i) {
    theta <- series_theta(inputs, i)
    start <- model_start(inputs, i)
    posterior <- decode_series("posterior", start$init_dist, model_trans(inputs, i),
                               inputs$durations[[i]], inputs$emis[[i]], start$first)
    value <- if (is.null(object$model$designs$emission)) {
      vapply(variable_margins(family, theta), function(margin) {
        mixture_means(margin$family, posterior, margin$theta)
      }, numeric(nrow(posterior)))
    } else {
      paths <- mean_paths(family, theta, design_x(object$model$designs$emission, i),
                          nrow(posterior))
      vapply(paths, function(means) rowSums(posterior * means), numeric(nrow(posterior)))
    }
    value <- if (is.matrix(object$y[[i]])) {
      dimnames(value) <- list(NULL, colnames(object$y[[i]]))
      value
    } else as.vector(value)
    as_time_series(value, object$tsp[[i]])
  })
  one_or_list(out, object)
}

# The means of mixtures of the states' emission distributions, one for
# each row of `weights` (a matrix with a column per state): the weighted
# sums of their means, or for angles the mean direction of the mixture,
# the argument of the weighted sum of the states' E[exp(i y)] (NA where
# that is 0, a mixture with no mean direction).
mixture_means <- function(family, weights, theta) {
  if (!isTRUE(family$circular)) return(as.vector(weights %*% family_means(family, theta)))
  moments <- vapply(seq_len(nrow(theta)), function(m) family$moment(theta[m, ]), complex(1))
  total <- as.vector(weights %*% moments)
  ifelse(Mod(total) > 0, Arg(total), NA_real_)
}

# The `p` quantile of the mixture of the states' emission distributions
# with weights `weights`: the smallest value at which its distribution
# function reaches `p`.  Between the smallest and the largest of the
# states' own quantiles, where the family has them.
mixture_quantile <- function(p, weights, theta, family) {
  if (anyNA(weights)) return(NA_real_)
  if (isTRUE(family$circular)) return(circular_quantile(p, weights, theta, family))
  states <- which(weights > 0)
  cdf <- function(x) {
    sum(weights[states] * vapply(states, function(m) family$cdf(x, theta[m, ]), numeric(1)))
  }
  bracket <- if (is.null(family$quantile)) search_bracket(cdf, p) else {
    range(vapply(states, function(m) family$quantile(p, theta[m, ]), numeric(1)))
  }
  if (anyNA(bracket) || any(is.infinite(bracket))) return(NA_real_)
  if (bracket[1L] == bracket[2L]) return(bracket[1L])
  if (family$discrete) return(smallest_count(cdf, p, bracket))
  # a point mass (at 0, say) at the lower end may hold the quantile
  if (cdf(bracket[1L]) >= p) return(bracket[1L])
  stats::uniroot(function(x) cdf(x) - p, bracket,
                 tol = .Machine$double.eps^0.75 * max(abs(bracket)))$root
}

# The `p` quantile of a mixture of angles: the end of the arc from the
# direction opposite the mixture's mean direction, anticlockwise, that
# holds probability `p` (see hsmm_families), in (-pi, pi].
circular_quantile <- function(p, weights, theta, family) {
  states <- which(weights > 0)
  origin <- circular_origin(family, theta, matrix(weights, 1L))
  cdf <- function(x) {
    sum(weights[states] * vapply(states, function(m) family$cdf(x, theta[m, ]), numeric(1)))
  }
  from <- cdf(origin)
  arc <- function(t) {
    x <- wrap_angle(origin + t)
    arc_probability(cdf(x), from, x, origin)
  }
  # the arc's probability grows from 0 to 1 as it opens to 2 pi
  t <- stats::uniroot(function(t) (if (t >= 2 * pi) 1 else arc(t)) - p, c(0, 2 * pi),
                      tol = 1e-12)$root
  wrap_angle(origin + t)
}

# Two points, whole numbers, with cdf below `p` at the first and at least
# `p` at the second, from -1 and 1 outwards, doubling; NA when there are
# none within the range of doubles.
search_bracket <- function(cdf, p) {
  lower <- -1
  upper <- 1
  while (cdf(upper) < p) {
    upper <- 2 * upper
    if (upper > 1e300) return(c(NA_real_, NA_real_))
  }
  while (cdf(lower) >= p) {
    lower <- 2 * lower
    if (lower < -1e300) return(c(NA_real_, NA_real_))
  }
  c(lower, upper)
}

# The smallest whole number in `bracket` at which `cdf` reaches `p`, which
# it does at the upper end, by bisection.
smallest_count <- function(cdf, p, bracket) {
  lower <- floor(bracket[1L])
  upper <- ceiling(bracket[2L])
  if (cdf(lower) >= p) return(lower)
  while (upper - lower > 1) {
    mid <- floor((lower + upper) / 2)
    if (cdf(mid) >= p) upper <- mid else lower <- mid
  }
  upper
}

# ---------------------------------------------------------------------------
# New series and covariates for a fitted model
# ---------------------------------------------------------------------------

# The series to decode and the model for them: the fit's own, or the new
# series `newdata` with their sojourn covariates from `data`, at the
# estimates.  A list of `y`, `tsp`, `observed_at` and `inputs` (as
# likelihood_inputs() gives them).
fit_target <- function(object, newdata, data, call) {
  if (is.null(newdata)) {
    if (!is.null(data)) {
      argument_error("`data` gives the covariates of `newdata`, which is missing", call)
    }
    return(list(y = object$y, tsp = object$tsp, observed_at = object$model$observed_at,
                inputs = fit_inputs(object)))
  }
  tsp <- lapply(if (is_series_list(newdata)) newdata else list(newdata),
                function(s) if (stats::is.ts(s)) stats::tsp(s))
  newdata <- encode_categories(newdata, object$emission, call, name = "newdata",
                               warn_unseen = FALSE)$y
  y <- check_fit_series(newdata, call, name = "newdata")
  wanted <- colnames(object$y[[1L]])
  for (s in y) {
    if (!identical(colnames(s), wanted)) {
      argument_error(sprintf("`newdata` must have the variables of the fit, %s, got %s",
                             if (is.null(wanted)) "one numeric vector per series"
                             else paste0("columns ", paste(wanted, collapse = ", ")),
                             if (is.matrix(s)) {
                               paste0("columns ", paste(colnames(s), collapse = ", "))
                             } else describe(s)), call)
    }
  }
  designs <- lapply(object$model$designs, function(d) {
    if (!is.null(d)) design_for(d, data, series_lengths(y), call, "data",
                                "each time point of `newdata`")
  })
  check_support(object$emission, y, call, name = "newdata", design = designs$emission)
  model <- model_for_data(object$model, y, designs)
  list(y = y, tsp = tsp, observed_at = model$observed_at,
       inputs = fit_inputs(object, model, new_ids(object, data, length(y))))
}

# `value`, one entry or row per time point, as a time series with the time
# base `tsp` (NULL: left as it is).
as_time_series <- function(value, tsp) {
  if (is.null(tsp)) return(value)
  stats::ts(value, start = tsp[1L], frequency = tsp[3L])
}
