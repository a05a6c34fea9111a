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
#' @return `coef()`: a named vector; `vcov()`: a matrix; `logLik()`: an
#'   object of class `"logLik"`; `summary()`: an object of class
#'   `"summary.hsmm_fit"`, a list with the `coefficients` table
#'   (natural-scale `Estimate` and `Std. Error`), `loglik`, `aic`, `bic`,
#'   `df`, `nobs`, `converged`, `collapsed`, `starts` (as in the fit), `notes`,
#'   `regressions` (with `emission_formula`, one coefficient table per
#'   state, else `NULL`) and the description of the model;
#'   `formula()`: the sojourn formula or `NULL`.
#' @seealso [hsmm_fit()], [confint.hsmm_fit()], [simulate.hsmm_fit()],
#'   [residuals.hsmm_fit()], [plot.hsmm_fit()], [hsmm_posterior.hsmm_fit()].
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
  if (x$n_states > 2L) {
    cat("\nTransition probabilities:\n")
    print.default(x$natural$trans, digits = digits, ...)
  }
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
                   emission_words(x), n_word(length(x$y), "series", "series"), x$nobs))
  }
  sprintf("Hidden semi-Markov model: %d states, %s emissions, %s sojourns; %s, %d observations",
          x$n_states, emission_words(x), x$sojourn$label,
          n_word(length(x$y), "series", "series"), x$nobs)
}

sojourn_words <- function(x) {
  if (!is.null(x$design)) {
    return(sprintf("%s, log(mean) %s:", x$sojourn$words, deparse1(x$sojourn_formula)))
  }
  paste0(x$sojourn$words, ":")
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
                 regressions = regression_summary(object)),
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
  if (length(x$notes) > 0L) cat("Notes:\n", paste0("  ", x$notes, "\n"), sep = "")
  invisible(x)
}

#' @rdname hsmm_fit-methods
#' @export
coef.hsmm_fit <- function(object, ...) object$par

#' @rdname hsmm_fit-methods
#' @export
vcov.hsmm_fit <- function(object, ...) object$vcov

#' @rdname hsmm_fit-methods
#' @export
logLik.hsmm_fit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname hsmm_fit-methods
#' @export
nobs.hsmm_fit <- function(object, ...) object$nobs

#' @rdname hsmm_fit-methods
#' @export
formula.hsmm_fit <- function(x, ...) x$sojourn_formula

#' Decode the states of a fitted model
#'
#' [hsmm_posterior()] and [hsmm_viterbi()] at the estimates of a fit: the
#' probability of each state at each time, and the most probable state
#' sequence.
#'
#' @param init_dist A fit from [hsmm_fit()] (the argument on which the
#'   generics dispatch).
#' @param ... Nothing else.
#' @return For one series, what the default methods return for it; for
#'   several, a list with one result per series.
#' @examples
#' set.seed(3)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(120, c(0, 3)[states]), 2, starts = 1)
#' head(hsmm_posterior(fit))
#' mean(hsmm_viterbi(fit) == states)
#' @export
hsmm_posterior.hsmm_fit <- function(init_dist, ...) {
  check_unused(substitute(list(...)), method_call(hsmm_posterior))
  decode_fit(init_dist, hsmm_posterior)
}

#' @rdname hsmm_posterior.hsmm_fit
#' @export
hsmm_viterbi.hsmm_fit <- function(init_dist, ...) {
  check_unused(substitute(list(...)), method_call(hsmm_viterbi))
  decode_fit(init_dist, hsmm_viterbi)
}

# `decoder` applied to each series of a fit.
decode_fit <- function(object, decoder) {
  model <- fit_model(object)
  out <- lapply(seq_along(object$y), function(i) {
    decoder(model$init_dist, model$trans, model$durations[[i]], model$emis[[i]])
  })
  one_or_list(out, object)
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
#' the simulations too, so that a refit sees the same design.
#'
#' @param object A fit from [hsmm_fit()].
#' @param nsim Number of simulations.
#' @param seed As for [stats::simulate()]: `NULL`, or an integer for
#'   [set.seed()], in which case the state of the random number generator
#'   is restored afterwards.
#' @param newdata For a fit with `emission_formula`: a data frame of the
#'   covariates (or for several series a list of them), one row per time
#'   point of each series of the fit, to simulate with instead of those of
#'   the fit.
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
  nsim <- check_count(nsim, "nsim", 1L, method_call(stats::simulate))
  design <- simulation_design(object, newdata, method_call(stats::simulate))
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  model <- fit_model(object)
  theta <- model$theta
  series <- seq_along(object$y)
  draws <- lapply(series, function(i) list(y = vector("list", nsim), states = vector("list", nsim)))
  for (k in seq_len(nsim)) {
    for (i in series) {
      n <- NROW(object$y[[i]])
      states <- hsmm_simulate(n, model$init_dist, model$trans, model$durations[[i]])
      y <- if (is.matrix(object$y[[i]])) {
        matrix(0, n, ncol(object$y[[i]]), dimnames = dimnames(object$y[[i]]))
      } else {
        numeric(n)
      }
      for (m in seq_len(object$n_states)) {
        at <- which(states == m)
        if (length(at)) {
          drawn <- family_random(object$emission, length(at), theta[m, ],
                                 take_rows(design[[i]], at))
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
#' same.
#'
#' @param object A fit from [hsmm_fit()].
#' @param type For discrete families, `"randomised"` or `"midpoint"`, see
#'   above.
#' @param ... Not used.
#' With several variables, each variable gets its own residuals, from its
#' marginal predictive distribution function, `sum_m P(state m at t |
#' earlier rows) F_mj(y_tj)` (for the multivariate normal, the normal
#' margin of variable `j`): each column is standard normal when the model
#' is right, but the columns of one time point are not independent of one
#' another (correlated variables give correlated residuals).
#'
#' @return A numeric vector, one residual per time point, `NA` where the
#'   observation is missing; for several variables, a matrix with one
#'   column per variable; for several series, a list of them.
#' @examples
#' set.seed(5)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' fit <- hsmm_fit(rnorm(150, c(0, 3)[states]), 2, starts = 1)
#' r <- residuals(fit)
#' c(mean = mean(r), sd = sd(r))
#' @export
residuals.hsmm_fit <- function(object, type = c("randomised", "midpoint"), ...) {
  call <- sys.call()
  type <- match_choice(type, "type", c("randomised", "midpoint"), call)
  model <- fit_model(object)
  theta <- model$theta
  family <- object$emission
  out <- lapply(seq_along(object$y), function(i) {
    y <- object$y[[i]]
    at <- object$layout$observed_at[[i]]
    predictive <- predictive_probs(model$init_dist, model$trans, model$durations[[i]],
                                   model$emis[[i]])[at, , drop = FALSE]
    if (is.matrix(y)) {
      return(variable_residuals(family, theta, predictive, y, at,
                                take_rows(object$layout$emission_design[[i]], at), type))
    }
    x <- take_rows(object$layout$emission_design[[i]], at)
    mixture_cdf <- function(values) {
      rowSums(predictive * vapply(seq_len(object$n_states), function(m) {
        family_cdf(family, values, theta[m, ], x)
      }, numeric(length(values))))
    }
    u <- mixture_cdf(y[at])
    if (family$discrete) {
      below <- mixture_cdf(y[at] - 1)
      share <- if (type == "randomised") stats::runif(length(u)) else 0.5
      u <- below + share * (u - below)
    }
    r <- rep(NA_real_, length(y))
    r[at] <- stats::qnorm(u)
    r
  })
  one_or_list(out, object)
}

#' Plot a fitted hidden semi-Markov model
#'
#' Up to three panels for one series: the observations coloured by the
#' decoded (Viterbi) state; the posterior probability of each state; and
#' for each state the fitted distribution of sojourn lengths (lines)
#' against the lengths of the decoded sojourns (bars), leaving out the last
#' one, which the end of the series cuts short.  With covariates, the
#' fitted distribution is averaged over the decoded start times.
#'
#' The panels are drawn with base graphics, one above the other; the
#' function sets `mfrow` for that and restores it, and leaves the other
#' settings of [par()] as you set them.
#'
#' @param x A fit from [hsmm_fit()].
#' @param series Which series to show.
#' @param which Which panels: 1 the series, 2 the posterior probabilities,
#'   3 the sojourn lengths.
#' @param ylab Label of the observations' axis; by default the expression
#'   given as `y` to [hsmm_fit()].  With several variables, the first
#'   panel shows the first of them, labelled by its name.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' set.seed(6)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' level <- rnorm(150, c(0, 3)[states])
#' fit <- hsmm_fit(level, 2, starts = 1)
#' plot(fit)
#' @export
plot.hsmm_fit <- function(x, series = 1, which = 1:3, ylab = NULL, ...) {
  call <- method_call(plot)
  if (!is_number_vector(series) || length(series) != 1L || !series %in% seq_along(x$y)) {
    argument_error(sprintf("`series` must be one of 1 to %d, got %s", length(x$y),
                           describe(series)), call)
  }
  if (!is_number_vector(which) || length(which) < 1L || !all(which %in% 1:3)) {
    argument_error("`which` must hold panel numbers among 1, 2 and 3", call)
  }
  default_ylab <- is.null(ylab)
  if (is.null(ylab)) {
    ylab <- if (length(x$y) > 1L) "observation" else deparse1(x$call$y)
  }
  model <- fit_model(x)
  i <- series
  y <- x$y[[i]]
  if (is.matrix(y)) {
    # several variables: the panel of observations shows the first
    if (default_ylab) ylab <- colnames(y)[1L]
    y <- y[, 1L]
  }
  time <- seq_along(y)
  K <- x$n_states
  path <- as.vector(hsmm_viterbi(model$init_dist, model$trans, model$durations[[i]],
                                 model$emis[[i]]))
  colours <- grDevices::hcl.colors(K, "Dark 3")
  if (K == 1L) which <- setdiff(which, 3L)  # one state has no sojourns to show
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(length(which), 1L))
    on.exit(graphics::par(old))
  }
  if (1L %in% which) {
    graphics::plot(time, y, type = "l", col = "grey75", xlab = "time", ylab = ylab,
                   main = "Observations by decoded state")
    graphics::points(time, y, pch = 20, col = colours[path])
    graphics::legend("topright", legend = paste("state", seq_len(K)), col = colours, pch = 20,
                     bg = "white", cex = 0.8)
  }
  if (2L %in% which) {
    posterior <- hsmm_posterior(model$init_dist, model$trans, model$durations[[i]],
                                model$emis[[i]])
    graphics::matplot(time, posterior, type = "l", lty = 1, col = colours, ylim = c(0, 1),
                      xlab = "time", ylab = "probability", main = "Posterior state probabilities")
  }
  if (3L %in% which) plot_sojourns(x, model, i, path, colours)
  invisible(x)
}

# Fitted sojourn distributions against the decoded sojourn lengths.
plot_sojourns <- function(x, model, i, path, colours) {
  K <- x$n_states
  runs <- rle(path)
  ends <- cumsum(runs$lengths)
  starts <- ends - runs$lengths + 1L
  done <- seq_along(runs$lengths) < length(runs$lengths)
  longest <- max(runs$lengths, 2L)
  d <- seq_len(longest)
  fitted <- vapply(seq_len(K), function(m) {
    from <- starts[done & runs$values == m]
    if (length(from) == 0L) from <- 1L
    rowMeans(vapply(from, function(s) sojourn_pmf(x, model, i, m, s, d), numeric(longest)))
  }, numeric(longest))
  observed <- vapply(seq_len(K), function(m) {
    lengths <- runs$lengths[done & runs$values == m]
    if (length(lengths) == 0L) return(numeric(longest))
    tabulate(lengths, longest) / length(lengths)
  }, numeric(longest))
  shift <- (seq_len(K) - (K + 1) / 2) * 0.15
  graphics::plot(NA, xlim = c(0.5, longest + 0.5), ylim = c(0, max(fitted, observed)),
                 xlab = "sojourn length (time points)", ylab = "probability",
                 main = "Sojourn lengths: fitted (lines), decoded (bars)")
  for (m in seq_len(K)) {
    graphics::segments(d + shift[m], 0, d + shift[m], observed[, m], col = colours[m], lwd = 2)
    graphics::lines(d, fitted[, m], col = colours[m])
  }
}

# The fitted probability that a sojourn in state `m` of series `i` that
# starts at time `s` lasts `d` points.
sojourn_pmf <- function(x, model, i, m, s, d) {
  durations <- model$durations[[i]]
  if (inherits(durations, "duration_poisson")) {
    mean <- durations$mean
    return(stats::dpois(d - 1, if (is.matrix(mean)) mean[s, m] else mean[m]))
  }
  if (inherits(durations, "duration_geometric")) {
    return(stats::dgeom(d - 1, 1 - durations$prob[m]))
  }
  c(durations$pmf[, m], 0)[pmin(d, nrow(durations$pmf) + 1L)]
}
