#' Methods for fitted hidden semi-Markov models
#'
#' What a fit from [hsmm_fit()] answers to: the usual extractors of
#' \pkg{stats}, decoding, simulation, residuals and a plot.
#'
#' `coef()` and `vcov()` are on the working scale on which the model is
#' fitted (log standard deviations, log sojourn means, log ratios of
#' probabilities; see [hsmm_fit()]), with the same names in the same
#' order; a parameter without standard error has `NA` in its row and
#' column of `vcov()`.  `summary()` shows the natural-scale estimates, with
#' standard errors by the delta method.  `logLik()` has attributes `df`,
#' the number of free parameters, and `nobs`, the number of observed
#' (non-missing) points, so [AIC()], [BIC()] and [nobs()] work.
#'
#' @param object,x A fit from [hsmm_fit()].
#' @param ... Not used, except by `print()`, which passes them to
#'   [print.default()].
#' @param digits Significant digits to print.
#' @param which For `formula()`, the part of the model whose formula to
#'   give: `"sojourn"`, `"emission"` or `"transition"`.
#' @return `coef()`: a named vector; `vcov()`: a matrix; `logLik()`: an
#'   object of class `"logLik"`; `summary()`: an object of class
#'   `"summary.hsmm_fit"`, a list with the `coefficients` table
#'   (natural-scale `Estimate` and `Std. Error`), `loglik`, `aic`, `bic`,
#'   `df`, `nobs`, `converged`, `collapsed`, `starts` (as in the fit), `notes`,
#'   `regressions` (with `emission_formula`, one coefficient table per
#'   state, else `NULL`), `transition_regressions` (with
#'   `transition_formula`, one coefficient table per state with free
#'   moves, else `NULL`) and the description of the model;
#'   `formula()`: the formula of the part `which` (`"sojourn"`, the
#'   default, `"emission"` or `"transition"`), or `NULL` when that part has
#'   none.
#' @seealso [hsmm_fit()], [confint.hsmm_fit()], [simulate.hsmm_fit()],
#'   [residuals.hsmm_fit()], [plot.hsmm_fit()], [hsmm_posterior.hsmm_fit()],
#'   [predict.hsmm_fit()], [fitted.hsmm_fit()].
#' @examples
#' set.seed(2)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(150, c(0, 3)[states]), 2, starts = 1)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' logLik(fit)
#' c(AIC = AIC(fit), BIC = BIC(fit), n = nobs(fit))
#' summary(fit)
#' @name hsmm_fit-methods
#' @importFrom stats coef vcov logLik nobs formula simulate residuals
NULL

#' @rdname hsmm_fit-methods
#' @export
print.hsmm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(describe_fit(x), "\n\n", sep = "")
  print_emission(x, digits, ...)
  if (x$n_states > 1L) {
    cat("\nSojourn lengths, ", sojourn_words(x), "\n", sep = "")
    print.default(x$natural$sojourn, digits = digits, ...)
  }
  if (!is.null(x$natural$trans_regression)) {
    print_trans_regression(x, digits, ...)
  } else if (x$n_states > 2L) {
    cat("\nTransition probabilities:\n")
    print.default(x$natural$trans, digits = digits, ...)
  }
  if (!is.null(first_state_words(x$model$init))) {
    cat("\nFirst state: ", first_state_words(x$model$init), "\n", sep = "")
    print.default(x$natural$init_dist, digits = digits, ...)
  }
  if (!is.null(x$natural$random)) print_random(x$natural$random, digits)
  cat(sprintf("\nLog-likelihood: %s (df = %d)\n", format(x$loglik, digits = digits + 2L), x$df))
  cat(starts_words(x$starts, digits), "\n", sep = "")
  if (length(x$collapsed) > 0L) {
    cat(sprintf("Not a proper optimum: the emission of state %s collapsed onto a single value.\n",
                paste(x$collapsed, collapse = ", ")))
  } else if (!x$converged) {
    cat("The optimiser did not converge:", x$message, "\n")
  }
  invisible(x)
}

# The transition regressions: for each state with free moves, the
# coefficients of the log odds of each move against the first (one column
# per move), then the matrix at the mean covariates.
print_trans_regression <- function(x, digits, ...) {
  tables <- x$natural$trans_regression
  for (state in names(tables)) {
    cat(sprintf("\nTransition regression from %s, %s, log odds against state %d:\n", state,
                deparse1(x$transition_formula), reference_move(x, state)))
    print.default(tables[[state]], digits = digits, ...)
  }
  cat("\nTransition probabilities at the mean covariates:\n")
  print.default(x$natural$trans, digits = digits, ...)
}

# The first allowed move of "state l", the reference of its regression.
reference_move <- function(x, state) {
  l <- as.integer(sub("state ", "", state, fixed = TRUE))
  x$model$transitions$moves[[l]][1L]
}

# The transition regressions of summary(): for each state with free moves,
# the table of its coefficients (estimates and standard errors).
trans_regression_summary <- function(object) {
  if (is.null(object$natural$trans_regression)) return(NULL)
  names <- object$model$names[object$model$index$trans]
  from <- as.integer(sub("^trans\\[([0-9]+),.*", "\\1", names))
  states <- names(object$natural$trans_regression)
  tables <- lapply(states, function(state) {
    mine <- names[from == as.integer(sub("state ", "", state, fixed = TRUE))]
    cbind(Estimate = object$natural_coef[mine], `Std. Error` = object$natural_se[mine])
  })
  names(tables) <- sprintf("from %s, log odds against state %d", states,
                           vapply(states, reference_move, integer(1), x = object))
  tables
}

# How sure the optimum is: how many of the starts reached it.
starts_words <- function(starts, digits) {
  n <- nrow(starts)
  if (n == 1L) return("Optimised from 1 start.")
  proper <- !starts$collapsed
  pool <- if (any(proper)) starts$loglik[proper] else starts$loglik
  best <- max(pool)
  reached <- sum(pool >= best - 0.01)
  out <- sprintf("%d of %d starts reached the best log-likelihood (within 0.01)", reached, n)
  below <- best - pool[pool < best - 0.01]
  if (length(below) > 0L) {
    span <- unique(vapply(range(below), format, character(1), digits = digits))
    out <- paste0(out, sprintf("; the others stopped %s below", paste(span, collapse = " to ")))
  }
  if (any(!proper)) out <- paste0(out, sprintf("; %d collapsed", sum(!proper)))
  paste0(out, ".")
}

describe_fit <- function(x) {
  if (x$n_states == 1L) {
    return(sprintf("One state: independent %s observations; %s, %d observations",
                   emission_words(x$emission), n_word(length(x$y), "series", "series"), x$nobs))
  }
  sprintf("Hidden semi-Markov model: %d states, %s emissions, %s sojourns; %s, %d observations",
          x$n_states, emission_words(x$emission), x$sojourn$label,
          n_word(length(x$y), "series", "series"), x$nobs)
}

sojourn_words <- function(x) paste0(x$model$sojourn$words, ":")

# What print() and summary() say of a first state that is not estimated
# as a parameter of its own, or NULL.
first_state_words <- function(init) {
  if (isTRUE(init$shown)) paste0(init$words, ", at the estimates:")
}

#' @rdname hsmm_fit-methods
#' @export
summary.hsmm_fit <- function(object, ...) {
  coefficients <- cbind(Estimate = object$natural_coef, `Std. Error` = object$natural_se)
  loglik <- stats::logLik(object)
  structure(list(call = object$call, description = describe_fit(object),
                 coefficients = coefficients, loglik = object$loglik, df = object$df,
                 nobs = object$nobs, aic = stats::AIC(loglik), bic = stats::BIC(loglik),
                 converged = object$converged, convergence = object$convergence,
                 message = object$message, counts = object$counts, notes = object$notes,
                 starts = object$starts, collapsed = object$collapsed,
                 regressions = regression_summary(object),
                 transition_regressions = trans_regression_summary(object),
                 random = object$natural$random,
                 first_state = if (!is.null(first_state_words(object$model$init))) {
                   list(words = first_state_words(object$model$init),
                        init_dist = object$natural$init_dist)
                 }),
            class = "summary.hsmm_fit")
}

#' @rdname hsmm_fit-methods
#' @export
print.summary.hsmm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$description, "\n\n", sep = "")
  cat("Estimates (natural scale, standard errors by the delta method):\n")
  stats::printCoefmat(x$coefficients, digits = digits, cs.ind = 1:2, tst.ind = integer(0),
                      has.Pvalue = FALSE, na.print = "NA", ...)
  for (state in names(x$regressions)) {
    cat(sprintf("\nEmission regression, %s:\n", state))
    stats::printCoefmat(x$regressions[[state]], digits = digits, cs.ind = 1:2,
                        tst.ind = integer(0), has.Pvalue = FALSE, na.print = "NA", ...)
  }
  for (row in names(x$transition_regressions)) {
    cat(sprintf("\nTransition regression %s:\n", row))
    stats::printCoefmat(x$transition_regressions[[row]], digits = digits, cs.ind = 1:2,
                        tst.ind = integer(0), has.Pvalue = FALSE, na.print = "NA", ...)
  }
  if (!is.null(x$random)) print_random(x$random, digits)
  if (!is.null(x$first_state)) {
    cat("\nFirst state: ", x$first_state$words, "\n", sep = "")
    print.default(x$first_state$init_dist, digits = digits, ...)
  }
  cat(sprintf("\nLog-likelihood: %s on %d df;  AIC: %s;  BIC: %s\n",
              format(x$loglik, digits = digits + 2L), x$df, format(x$aic, digits = digits + 2L),
              format(x$bic, digits = digits + 2L)))
  evaluations <- x$counts[["function"]]
  cat(starts_words(x$starts, digits), "\n", sep = "")
  if (length(x$collapsed) > 0L) {
    cat(sprintf("Not a proper optimum: the emission of state %s collapsed onto a single value.\n",
                paste(x$collapsed, collapse = ", ")))
  } else if (x$converged) {
    cat(sprintf("Converged after %d evaluations of the log-likelihood.\n", evaluations))
  } else {
    cat(sprintf("Did NOT converge (code %d): %s\n", x$convergence,
                if (is.null(x$message)) "" else x$message))
  }
  if (length(x$notes) > 0L) {
    cat("Notes:\n")
    for (note in x$notes) writeLines(strwrap(note, width = getOption("width"), indent = 2L,
                                             exdent = 4L))
  }
  invisible(x)
}

#' @rdname hsmm_fit-methods
#' @export
coef.hsmm_fit <- function(object, ...) object$par

#' @rdname hsmm_fit-methods
#' @export
vcov.hsmm_fit <- function(object, ...) object$vcov

#' @rdname hsmm_fit-methods
#' @param newdata,data For `logLik()`: `NULL`, or new series and their
#'   covariates, as for [hsmm_posterior.hsmm_fit()], whose log-likelihood
#'   at the estimates is wanted (summed over the series); `nobs` is then
#'   their number of observed points.
#' @export
logLik.hsmm_fit <- function(object, newdata = NULL, data = NULL, ...) {
  if (is.null(newdata) && is.null(data)) {
    return(structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik"))
  }
  call <- method_call(stats::logLik)
  check_unused(substitute(list(...)), call)
  target <- fit_target(object, newdata, data, call)
  inputs <- target$inputs
  loglik <- sum_in_order(lapply(seq_along(target$y), function(i) {
    start <- model_start(inputs, i)
    hsmm_loglik(start$init_dist, model_trans(inputs, i), inputs$durations[[i]], inputs$emis[[i]],
                first = start$first)
  }))
  structure(loglik, df = object$df, nobs = sum(lengths(target$observed_at)), class = "logLik")
}

#' @rdname hsmm_fit-methods
#' @export
nobs.hsmm_fit <- function(object, ...) object$nobs

#' @rdname hsmm_fit-methods
#' @export
formula.hsmm_fit <- function(x, which = c("sojourn", "emission", "transition"), ...) {
  which <- match.arg(which)
  x[[paste0(which, "_formula")]]
}

#' Decode the states of a fitted model
#'
#' [hsmm_posterior()] and [hsmm_viterbi()] at the estimates of a fit: the
#' probability of each state at each time, and the most probable state
#' sequence, for the series of the fit or for new ones.
#'
#' @param init_dist A fit from [hsmm_fit()] (the argument on which the
#'   generics dispatch).
#' @param newdata `NULL` for the series of the fit, or new series to decode
#'   with the fitted parameters: a numeric vector (or [ts()]) or a list of
#'   them, as `y` of [hsmm_fit()] and checked as it is, with the fit's
#'   variables.
#' @param data With `newdata`, for a fit with a `sojourn_formula`, an
#'   `emission_formula` or a `transition_formula`: the covariates of the
#'   new series, as `data` of [hsmm_fit()] gives them (a data frame with
#'   one row per time point, or a list of them, one per series).  Factors
#'   keep the levels they had in the fit, `poly()` and the like their
#'   bases.
#' @param ... Nothing else.
#' @return For one series, what the default methods return for it; for
#'   several, a list with one result per series.  A series that was a
#'   [ts()] gives a time series with its time base: the posterior as a
#'   multivariate one with columns `"state 1"`, ..., the path as a
#'   univariate one that keeps its attribute `"log_prob"`.
#' @examples
#' set.seed(3)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(120, c(0, 3)[states]), 2, starts = 1)
#' head(hsmm_posterior(fit))
#' mean(hsmm_viterbi(fit) == states)
#'
#' # a new series, decoded with the fitted parameters
#' more <- hsmm_simulate(60, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                       duration_poisson(c(8, 4)))
#' mean(hsmm_viterbi(fit, newdata = rnorm(60, c(0, 3)[more])) == more)
#' @export
hsmm_posterior.hsmm_fit <- function(init_dist, newdata = NULL, data = NULL, ...) {
  call <- method_call(hsmm_posterior)
  check_unused(substitute(list(...)), call)
  decode_fit(init_dist, hsmm_posterior, fit_target(init_dist, newdata, data, call))
}

#' @rdname hsmm_posterior.hsmm_fit
#' @export
hsmm_viterbi.hsmm_fit <- function(init_dist, newdata = NULL, data = NULL, ...) {
  call <- method_call(hsmm_viterbi)
  check_unused(substitute(list(...)), call)
  decode_fit(init_dist, hsmm_viterbi, fit_target(init_dist, newdata, data, call))
}

# `decoder` applied to each series of `target` (fit_target()), as time
# series where they were.
decode_fit <- function(object, decoder, target = fit_target(object, NULL, NULL, NULL)) {
  inputs <- target$inputs
  out <- lapply(seq_along(target$y), function(i) {
    start <- model_start(inputs, i)
    value <- decoder(start$init_dist, model_trans(inputs, i), inputs$durations[[i]],
                     inputs$emis[[i]], first = start$first)
    if (is.matrix(value) && !is.null(target$tsp[[i]])) {
      colnames(value) <- sprintf("state %d", seq_len(ncol(value)))
    }
    as_time_series(value, target$tsp[[i]])
  })
  one_or_list(out, target)
}

one_or_list <- function(out, object) {
  if (length(out) == 1L) return(out[[1L]])
  names(out) <- names(object$y)
  out
}

#' Simulate from a fitted hidden semi-Markov model
#'
#' New series from the fitted model, of the lengths of the original ones:
#' the states from [hsmm_simulate()], the observations from the emission
#' family's `random()`.  Observations missing in the data are missing in
#' the simulations too, so that a refit sees the same design.  A fit with
#' `init_dist = "stationary"` gives stretches of the stationary process:
#' each series' first state from [stationary_init()] and its first
#' sojourn's length from [duration_remaining()], through `first` of
#' [hsmm_simulate()].
#'
#' @param object A fit from [hsmm_fit()].
#' @param nsim Number of simulations.
#' @param seed As for [stats::simulate()]: `NULL`, or an integer for
#'   [set.seed()], in which case the state of the random number generator
#'   is restored afterwards.
#' @param newdata For a fit with `emission_formula` or
#'   `transition_formula`: a data frame of the covariates (or for several
#'   series a list of them), one row per time point of each series of the
#'   fit, to simulate with instead of those of the fit.  With a
#'   `transition_formula`, the state after a sojourn that ends at time `t`
#'   is drawn from the transition probabilities at the covariates of `t`.
#' @param ... Not used.
#' @return For one series, a data frame with one column per simulation,
#'   `sim_1`, `sim_2`, ..., and attribute `"states"`, the matrix of
#'   simulated states of the same layout; for several series, a list of
#'   such data frames.  Attribute `"seed"` as for [stats::simulate()].
#'   With several variables, each column is a matrix with one column per
#'   variable, so that `sims[[k]]` is the `k`-th simulated series.
#' @examples
#' set.seed(4)
#' states <- hsmm_simulate(100, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rpois(100, c(2, 9)[states]), 2, emission = "poisson", starts = 1)
#' sims <- simulate(fit, nsim = 3, seed = 1)
#' head(sims)
#' table(attr(sims, "states")[, 1])
#' @export
simulate.hsmm_fit <- function(object, nsim = 1, seed = NULL, newdata = NULL, ...) {
  call <- method_call(stats::simulate)
  nsim <- check_count(nsim, "nsim", 1L, call)
  model <- object$model
  if (!is.null(newdata)) {
    # the emissions and the transitions at the covariates of `newdata`
    designs <- model$designs
    if (is.null(designs$emission) && is.null(designs$transition)) {
      argument_error(paste("`newdata` gives covariates, and the fit has no `emission_formula` or",
                           "`transition_formula`"), call)
    }
    for (part in c("emission", "transition")) {
      if (!is.null(designs[[part]])) {
        designs[[part]] <- design_for(designs[[part]], newdata, series_lengths(object$y), call,
                                      "newdata", "each time point of the fit's series",
                                      own = designs[[part]])
      }
    }
    model <- model_for_data(model, object$y, designs)
  }
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  # with a random effect, each simulation draws its individuals afresh
  if (is.null(object$random)) inputs <- likelihood_inputs(model, object$par)
  series <- seq_along(object$y)
  draws <- lapply(series, function(i) list(y = vector("list", nsim), states = vector("list", nsim)))
  for (k in seq_len(nsim)) {
    if (!is.null(object$random)) inputs <- drawn_inputs(object, model)
    for (i in series) {
      theta <- series_theta(inputs, i)
      n <- NROW(object$y[[i]])
      start <- model_start(inputs, i)
      states <- hsmm_simulate(n, start$init_dist, model_trans(inputs, i), inputs$durations[[i]],
                              first = start$first)
      y <- if (is.matrix(object$y[[i]])) {
        matrix(0, n, ncol(object$y[[i]]), dimnames = dimnames(object$y[[i]]))
      } else {
        numeric(n)
      }
      for (m in seq_len(object$n_states)) {
        at <- which(states == m)
        if (length(at)) {
          drawn <- family_random(object$emission, length(at), theta[m, ],
                                 take_rows(design_x(model$designs$emission, i), at))
          if (is.matrix(y)) y[at, ] <- drawn else y[at] <- drawn
        }
      }
      y[is.na(object$y[[i]])] <- NA
      draws[[i]]$y[[k]] <- y
      draws[[i]]$states[[k]] <- states
    }
  }
  columns <- paste0("sim_", seq_len(nsim))
  out <- lapply(draws, function(d) {
    frame <- if (is.matrix(d$y[[1L]])) {
      matrix_columns(d$y, columns)
    } else {
      stats::setNames(as.data.frame(d$y), columns)
    }
    states <- do.call(cbind, d$states)
    colnames(states) <- columns
    attr(frame, "states") <- states
    frame
  })
  out <- one_or_list(out, object)
  attr(out, "seed") <- rng_state
  out
}

#' Pseudo-residuals of a fitted hidden semi-Markov model
#'
#' Normal pseudo-residuals: `qnorm()` of the distribution function of each
#' observation given the earlier ones, `sum_m P(state m at t | y_1 .. y_{t-1})
#' F_m(y_t)`.  When the model is right, they are close to independent
#' standard normal; departures show in [qqnorm()] or [acf()].
#'
#' A discrete observation has a range of such values, from `F(y_t - 1)` to
#' `F(y_t)`.  The default, `type = "randomised"`, draws a point of that
#' range at random (with R's random number generator: use [set.seed()]),
#' which makes the residuals exactly standard normal when the model is
#' right.  `type = "midpoint"` takes its middle, which is not random but
#' shrinks the residuals (their standard deviation is below 1, so tests of
#' normality reject too often).  For continuous families the two are the
#' same; a point mass at 0 ([hsmm_families]) is a range as a count is.  For
#' angles, the distribution function counts from the direction opposite
#' the predictive mean direction, anticlockwise, so that a residual near 0
#' is an angle near the direction the model expects.
#'
#' @param object A fit from [hsmm_fit()].
#' @param type For discrete families, `"randomised"` or `"midpoint"`, see
#'   above.
#' @param newdata,data `NULL` for the residuals of the fit's own series, or
#'   new series and their covariates, as for [hsmm_posterior.hsmm_fit()],
#'   whose residuals under the fitted model are wanted.
#' @param ... Not used.
#' With several variables, each variable gets its own residuals, from its
#' marginal predictive distribution function, `sum_m P(state m at t |
#' earlier rows) F_mj(y_tj)` (for the multivariate normal, the normal
#' margin of variable `j`): each column is standard normal when the model
#' is right, but the columns of one time point are not independent of one
#' another (correlated variables give correlated residuals).
#'
#' @return A numeric vector, one residual per time point, `NA` where the
#'   observation is missing, a [ts()] with the series' time base when the
#'   series was one; for several variables, a matrix with one column per
#'   variable; for several series, a list of them.
#' @examples
#' set.seed(5)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(150, c(0, 3)[states]), 2, starts = 1)
#' r <- residuals(fit)
#' c(mean = mean(r), sd = sd(r))
#' @export
residuals.hsmm_fit <- function(object, type = c("randomised", "midpoint"), newdata = NULL,
                               data = NULL, ...) {
  call <- method_call(stats::residuals)
  type <- match_choice(type, "type", c("randomised", "midpoint"), call)
  target <- fit_target(object, newdata, data, call)
  inputs <- target$inputs
  family <- object$emission
  out <- lapply(seq_along(target$y), function(i) {
    theta <- series_theta(inputs, i)
    y <- target$y[[i]]
    at <- target$observed_at[[i]]
    start <- model_start(inputs, i)
    predictive <- predictive_probs(start$init_dist, model_trans(inputs, i),
                                   inputs$durations[[i]], inputs$emis[[i]],
                                   start$first)[at, , drop = FALSE]
    if (is.matrix(y)) {
      return(variable_residuals(family, theta, predictive, y, at,
                                take_rows(design_x(object$model$designs$emission, i), at), type))
    }
    x <- take_rows(design_x(object$model$designs$emission, i), at)
    mixture <- function(values, f = family_cdf) {
      rowSums(predictive * vapply(seq_len(object$n_states), function(m) {
        f(family, values, theta[m, ], x)
      }, numeric(length(values))))
    }
    u <- mixture(y[at])
    if (isTRUE(family$circular)) {
      origin <- circular_origin(family, theta, predictive)
      u <- arc_probability(u, mixture(origin), y[at], origin)
    }
    if (has_jumps(family)) {
      below <- mixture(y[at], family_left_cdf)
      share <- if (type == "randomised") stats::runif(length(u)) else 0.5
      u <- below + share * (u - below)
    }
    r <- rep(NA_real_, length(y))
    r[at] <- stats::qnorm(u)
    as_time_series(r, target$tsp[[i]])
  })
  one_or_list(out, target)
}

# ---------------------------------------------------------------------------
# Emissions as the methods show them
# ---------------------------------------------------------------------------
# ---------------------------------------------------------------------------
# For the methods
# ---------------------------------------------------------------------------

# The emission parameters of print.hsmm_fit(): the regressions as
# coefficient tables (one column per state), then the other parameters.
print_emission <- function(x, digits, ...) {
  family <- x$emission
  reported <- x$natural$emission
  # the coefficients are columns of the parameters, which a family that
  # reports other values (a categorical's probabilities) does not show
  theta <- if (is.null(family$report)) reported else emission_natural(x$par, x$model)
  tables <- regression_tables(family, theta)
  if (is.null(tables)) {
    cat("Emission parameters:\n")
    print.default(reported, digits = digits, ...)
    return(invisible())
  }
  for (label in names(tables)) {
    cat(sprintf("Emission regression, %s:\n", label))
    print.default(tables[[label]], digits = digits, ...)
  }
  others <- setdiff(colnames(reported), family$parameters[regression_columns(family)])
  if (length(others) > 0L) {
    cat("Other emission parameters:\n")
    print.default(reported[, others, drop = FALSE], digits = digits, ...)
  }
  invisible()
}

# The emission regressions of summary(): for each state, the coefficient
# table (estimates and standard errors) of each variable with covariates.
regression_summary <- function(object) {
  family <- object$emission
  columns <- regression_columns(family)
  if (length(columns) == 0L) return(NULL)
  K <- object$n_states
  names <- parameter_labels(family, seq_len(K), natural = TRUE)
  index <- matrix(seq_along(names), K)
  lapply(stats::setNames(seq_len(K), sprintf("state %d", seq_len(K))), function(m) {
    rows <- index[m, columns]
    table <- cbind(Estimate = object$natural_coef[names[rows]],
                   `Std. Error` = object$natural_se[names[rows]])
    rownames(table) <- family$parameters[columns]
    table
  })
}

# A data frame whose columns are the matrices `values`, named `columns`.
matrix_columns <- function(values, columns) {
  frame <- data.frame(row.names = seq_len(nrow(values[[1L]])))
  for (k in seq_along(values)) frame[[columns[k]]] <- values[[k]]
  frame
}

# The direction opposite the predictive mean of an angle at each time
# point, from which its residual counts (see hsmm_families): the states'
# first moments E[exp(i y)] weighted by their predictive probabilities.
circular_origin <- function(family, theta, predictive) {
  moments <- vapply(seq_len(nrow(theta)), function(m) family$moment(theta[m, ]), complex(1))
  wrap_angle(Arg(as.vector(predictive %*% moments)) + pi)
}

# P(origin < Y <= y), anticlockwise round the circle, from the distribution
# function at y and at the origin.
arc_probability <- function(cdf_y, cdf_origin, y, origin) {
  pmin(pmax(cdf_y - cdf_origin + (y < origin), 0), 1)
}

# Pseudo-residuals of each variable of one series (see
# residuals.hsmm_fit()): a matrix, NA where a variable is missing.
variable_residuals <- function(family, theta, predictive, y, at, x, type) {
  rows <- y[at, , drop = FALSE]
  mixture <- function(values, f) {
    out <- 0
    for (m in seq_len(nrow(theta))) {
      out <- out + predictive[, m] * matrix(f(family, values, theta[m, ], x), nrow(values))
    }
    out
  }
  u <- mixture(rows, family_cdf)
  circular <- which(family$circular %in% TRUE)
  for (v in circular) {
    part <- family$parts[[v]]
    own <- theta[, family$columns[[v]], drop = FALSE]
    colnames(own) <- part$parameters
    origin <- circular_origin(part, own, predictive)
    at_origin <- rows
    at_origin[, v] <- origin
    u[, v] <- arc_probability(u[, v], mixture(at_origin, family_cdf)[, v], rows[, v], origin)
  }
  jumps <- if (is.null(family$parts)) which(family$discrete)
           else which(vapply(family$parts, has_jumps, logical(1)))
  if (length(jumps) > 0L) {
    below <- if (!is.null(family$left_cdf)) mixture(rows, family_left_cdf) else {
      shifted <- rows
      shifted[, jumps] <- rows[, jumps] - 1
      mixture(shifted, family_cdf)
    }
    share <- if (type == "randomised") stats::runif(length(u)) else 0.5
    mid <- below + share * (u - below)
    u[, jumps] <- mid[, jumps]
  }
  r <- matrix(NA_real_, nrow(y), ncol(y), dimnames = list(NULL, colnames(y)))
  r[at, ] <- stats::qnorm(u)
  r
}
