# Latent classes of series: each series belongs to one of M classes, each
# with its own sojourn parameters (and, if asked, its own emission
# parameters), with class probabilities estimated.  A series' likelihood
# is the mixture over the classes, sum_m pi_m L_m(series), formed in log
# space; each class's L_m is the ordinary model's at that class's
# parameters, so the objective is built from the ordinary one, series by
# series (compiled where the parts are), and its gradient is each class's
# gradient weighted by the series' class posterior.

# ---------------------------------------------------------------------------
# The class model
# ---------------------------------------------------------------------------

# `model` (hsmm_model()) with `classes` latent classes of series whose
# parts `vary` ("sojourn", "emission") differ by class: the model itself
# for one class, else an "hsmm_class_model".  Its working parameters are
# the shared ones of `model` in its order, then each class's own, then the
# log ratios of the class probabilities to the first's.
with_classes <- function(model, classes, vary, call) {
  M <- check_count(classes, "classes", 1L, call)
  if (!is.character(vary) || length(vary) == 0L || anyNA(vary) ||
      !all(vary %in% c("sojourn", "emission"))) {
    argument_error(sprintf(paste("`classes_vary` must name the parts that differ by class,",
                                 "\"sojourn\" and/or \"emission\", got %s"),
                           if (is.character(vary)) {
                             paste(sprintf("\"%s\"", vary), collapse = ", ")
                           } else describe(vary)), call)
  }
  vary <- intersect(c("sojourn", "emission"), vary)
  if (M == 1L) return(model)
  N <- length(model$y)
  if (M > N) {
    argument_error(sprintf(paste("`classes` must be at most the number of series, %d, got %d:",
                                 "a class is a group of series"), N, M), call)
  }
  varying <- unlist(model$index[vary], use.names = FALSE)
  if (length(varying) == 0L) {
    argument_error(sprintf(paste("`classes_vary = %s` leaves no parameter to differ by class",
                                 "(a model of one state has no sojourns)"),
                           deparse1(vary)), call)
  }
  varying <- sort(varying)
  shared <- setdiff(seq_along(model$names), varying)
  n_shared <- length(shared)
  n_vary <- length(varying)
  own <- lapply(seq_len(M), function(m) n_shared + (m - 1L) * n_vary + seq_len(n_vary))
  logits <- n_shared + M * n_vary + seq_len(M - 1L)
  names <- c(model$names[shared],
             unlist(lapply(seq_len(M), function(m) {
               sprintf("class%d:%s", m, model$names[varying])
             })),
             sprintf("log(class[%d]/class[1])", seq_len(M)[-1L]))
  structure(list(
    base = model, y = model$y, n_states = model$n_states, n_classes = M, vary = vary,
    shared_at = shared, vary_at = varying,
    index = list(shared = seq_len(n_shared), classes = own, logits = logits),
    names = names,
    scale = c(model$scale[shared], rep(model$scale[varying], M), rep(1, M - 1L))),
    class = "hsmm_class_model")
}

#' @export
print.hsmm_class_model <- function(x, ...) {
  print(x$base, ...)
  cat(sprintf("  classes:      %d latent classes of series, each with its own %s\n",
              x$n_classes, and_list(paste(x$vary, "parameters"))))
  cat(sprintf("  parameters:   %d in all (%s)\n", length(x$names), first_few(x$names)))
  invisible(x)
}

# The working parameters of the ordinary model for class `m` at the class
# model's `par`.
class_par <- function(par, classed, m) {
  base <- classed$base
  out <- numeric(length(base$names))
  out[classed$shared_at] <- par[classed$index$shared]
  out[classed$vary_at] <- par[classed$index$classes[[m]]]
  names(out) <- base$names
  out
}

# The class probabilities at `par`.
class_probabilities <- function(par, classed) {
  stats::setNames(softmax(unname(par[classed$index$logits])),
                  sprintf("class %d", seq_len(classed$n_classes)))
}

# log sum_m exp(x[, m]) by row, without overflow or underflow.
row_log_sum_exp <- function(x) {
  top <- apply(x, 1L, max)
  out <- top + log(rowSums(exp(x - top)))
  out[top == -Inf] <- -Inf
  out
}

# Each series' log-likelihood under each class (a series x classes
# matrix), exactly as the fit reports it (series_values(exact = TRUE)).
class_logliks <- function(par, classed) {
  base <- classed$base
  out <- vapply(seq_len(classed$n_classes), function(m) {
    unlist(series_values(class_par(par, classed, m), base, exact = TRUE))
  }, numeric(length(base$y)))
  matrix(out, length(base$y))
}

# The mixture's log-likelihood of each series and the class posterior of
# each series (rows summing to 1), from the class log-likelihoods `ll`.
class_mixture <- function(ll, probabilities) {
  joint <- ll + rep(log(probabilities), each = nrow(ll))
  loglik <- row_log_sum_exp(joint)
  posterior <- exp(joint - loglik)
  list(loglik = loglik, posterior = posterior)
}

# ---------------------------------------------------------------------------
# The objective
# ---------------------------------------------------------------------------

# Minus the log-likelihood of the class model and its gradient, as
# model_objective() gives them for an ordinary model: `fn`, `gr`, `fn_gr`,
# `scale`, close().  Each series has an objective of its own (the
# ordinary model of that series alone, whose sojourn tables keep the
# length of the longest series), evaluated at every class's parameters.
class_objective <- function(classed) {
  base <- classed$base
  M <- classed$n_classes
  N <- length(base$y)
  pieces <- lapply(seq_len(N), function(i) model_objective(model_subset(base, i)))
  evaluate <- function(par, gradient) {
    pars <- lapply(seq_len(M), function(m) class_par(par, classed, m))
    probabilities <- class_probabilities(par, classed)
    ll <- matrix(NA_real_, N, M)
    grads <- if (gradient) array(0, c(length(base$names), N, M))
    for (m in seq_len(M)) {
      for (i in seq_len(N)) {
        if (gradient) {
          r <- pieces[[i]]$fn_gr(pars[[m]])
          ll[i, m] <- -r$value
          grads[, i, m] <- -r$gradient
        } else {
          ll[i, m] <- -pieces[[i]]$fn(pars[[m]])
        }
      }
    }
    mixture <- class_mixture(ll, probabilities)
    value <- -sum(mixture$loglik)
    if (!is.finite(value)) value <- Inf
    if (!gradient) return(list(value = value))
    g <- numeric(length(classed$names))
    if (is.finite(value)) {
      w <- mixture$posterior
      for (m in seq_len(M)) {
        # a class a series cannot be in adds nothing, whatever its gradient
        take <- w[, m] > 0
        through <- as.vector(matrix(grads[, take, m], dim(grads)[1L]) %*% w[take, m])
        g[classed$index$shared] <- g[classed$index$shared] + through[classed$shared_at]
        g[classed$index$classes[[m]]] <- through[classed$vary_at]
      }
      g[classed$index$logits] <- colSums(w)[-1L] - N * probabilities[-1L]
    } else {
      g[] <- NaN
    }
    list(value = value, gradient = -g)
  }
  structure(list(
    fn = function(par) evaluate(par, FALSE)$value,
    gr = function(par) evaluate(par, TRUE)$gradient,
    fn_gr = function(par) evaluate(par, TRUE),
    forget = function() for (p in pieces) close(p),
    scale = classed$scale, size = observed_size(base), compiled = pieces[[1L]]$compiled,
    model = NULL), class = "hsmm_objective")
}

# ---------------------------------------------------------------------------
# The search
# ---------------------------------------------------------------------------

# The fit of a class model: the ordinary model's search gives the one-class
# optimum, from which the classes start, their varying parameters spread
# apart (by fixed and by random amounts on the working scale) or fitted to
# groups of series ranked by how much longer their sojourns would be (the
# gradient of each series' log-likelihood along the sojourn parameters).
# Each start is optimised by BFGS; the classes of each optimum are ordered
# by the first state's mean sojourn (else by the first varying parameter),
# so that their labels do not switch, and the best optimum is kept.
fit_classes <- function(classed, control, call) {
  base <- classed$base
  objective <- model_objective(base, control)
  on.exit(close(objective))
  check_units(base, objective, call)
  one <- search_optimum(base, objective, control)
  one_par <- one$best$par
  classes_objective <- class_objective(classed)
  on.exit(close(classes_objective), add = TRUE)
  candidates <- class_candidates(one_par, classed, control)
  settings <- control$optim[intersect(names(control$optim), c("maxit", "reltol"))]
  results <- lapply(candidates, function(k) {
    value <- classes_objective$fn(k$par)
    if (!is.finite(value)) return(NULL)
    r <- scaled_bfgs(k$par, classes_objective, settings)
    r$par <- ordered_classes(r$par, classed)
    r$label <- k$label
    r
  })
  results <- results[!vapply(results, is.null, logical(1))]
  if (length(results) == 0L) {
    argument_error("no start of the classes gives a finite log-likelihood", call)
  }
  values <- vapply(results, `[[`, numeric(1), "value")
  best <- results[[which.min(values)]]
  starts <- data.frame(start = vapply(results, `[[`, character(1), "label"),
                       loglik = -values, stringsAsFactors = FALSE)
  new_class_fit(classed, classes_objective, best, starts, one, control, call)
}

# BFGS on the parameters in units of their scale, as the ordinary search
# measures them.
scaled_bfgs <- function(par, objective, settings) {
  scale <- objective$scale
  r <- stats::optim(par / scale, function(u) objective$fn(u * scale),
                    function(u) objective$gr(u * scale) * scale, method = "BFGS",
                    control = settings)
  r$par <- stats::setNames(r$par * scale, names(par))
  r
}

# The starts of the classes from the one-class optimum `one`: each
# class's varying parameters spread by `d` in units of their scale
# (classes from lowest to highest), for d = 0.5 and 1; groups of series by
# the pull of their log-likelihood on the sojourn parameters; and two
# random spreads.
class_candidates <- function(one, classed, control) {
  M <- classed$n_classes
  base <- classed$base
  n_vary <- length(classed$vary_at)
  from_spread <- function(offsets, label) {
    par <- numeric(length(classed$names))
    par[classed$index$shared] <- one[classed$shared_at]
    for (m in seq_len(M)) {
      par[classed$index$classes[[m]]] <- one[classed$vary_at] +
        offsets[, m] * base$scale[classed$vary_at]
    }
    names(par) <- classed$names
    list(label = label, par = par)
  }
  even <- seq(-1, 1, length.out = M)
  out <- lapply(c(0.5, 1), function(d) {
    from_spread(matrix(d * even, n_vary, M, byrow = TRUE), sprintf("spread %g", d))
  })
  grouped <- grouped_start(one, classed)
  if (!is.null(grouped)) out <- c(out, list(grouped))
  random <- lapply(seq_len(2L), function(k) {
    from_spread(matrix(stats::rnorm(n_vary * M, sd = 0.5), n_vary, M), sprintf("random %d", k))
  })
  c(out, random)
}

# The start from groups of series: ranked by the derivative of their
# log-likelihood along the varying parameters (summed) at the one-class
# optimum, cut into `M` groups of equal size, each group's parameters
# climbed a little from that optimum, the probabilities the groups'
# shares.
grouped_start <- function(one, classed) {
  M <- classed$n_classes
  base <- classed$base
  N <- length(base$y)
  pull <- vapply(seq_len(N), function(i) {
    g <- unlist(series_values(one, base, series = i, gradient = TRUE))
    sum(g[classed$vary_at] * base$scale[classed$vary_at])
  }, numeric(1))
  if (!all(is.finite(pull))) return(NULL)
  group <- ceiling(rank(pull, ties.method = "first") * M / N)
  par <- numeric(length(classed$names))
  par[classed$index$shared] <- one[classed$shared_at]
  for (m in seq_len(M)) {
    subset <- model_subset(base, which(group == m))
    objective <- model_objective(subset)
    climbed <- tryCatch(scaled_bfgs(one, objective, list(maxit = 30L))$par,
                        error = function(e) one)
    close(objective)
    if (!all(is.finite(climbed))) climbed <- one
    par[classed$index$classes[[m]]] <- climbed[classed$vary_at]
  }
  shares <- tabulate(group, M) / N
  par[classed$index$logits] <- log(shares[-1L] / shares[1L])
  names(par) <- classed$names
  list(label = "groups by sojourn pull", par = par)
}

# `par` with its classes in order of the first state's mean sojourn (the
# first varying parameter where the sojourns do not vary or have no mean
# length), the first class the shortest.
ordered_classes <- function(par, classed) {
  M <- classed$n_classes
  key <- vapply(seq_len(M), function(m) class_order_key(class_par(par, classed, m), classed),
                numeric(1))
  order <- order(key)
  if (identical(order, seq_len(M))) return(par)
  out <- par
  for (m in seq_len(M)) {
    out[classed$index$classes[[m]]] <- par[classed$index$classes[[order[m]]]]
  }
  probabilities <- class_probabilities(par, classed)[order]
  out[classed$index$logits] <- log(probabilities[-1L] / probabilities[1L])
  out
}

class_order_key <- function(par, classed) {
  if ("sojourn" %in% classed$vary) {
    table <- tryCatch(natural_parts(par, classed$base)$sojourn, error = function(e) NULL)
    if (is.matrix(table) && "length" %in% colnames(table) && is.finite(table[1L, "length"])) {
      return(table[1L, "length"])
    }
  }
  par[[classed$vary_at[1L]]]
}

# ---------------------------------------------------------------------------
# The fit object
# ---------------------------------------------------------------------------

# The "hsmm_class_fit" of `classed` at the best optimum `best` of its
# search (the table of its starts `starts`, the one-class search `one`).
new_class_fit <- function(classed, objective, best, starts, one, control, call) {
  base <- classed$base
  par <- best$par
  M <- classed$n_classes
  probabilities <- class_probabilities(par, classed)
  ll <- class_logliks(par, classed)
  mixture <- class_mixture(ll, probabilities)
  loglik <- sum(mixture$loglik)
  series_names <- names(base$y)
  if (is.null(series_names)) series_names <- sprintf("series %d", seq_along(base$y))
  posterior <- mixture$posterior
  dimnames(posterior) <- list(series_names, names(probabilities))
  curvature <- objective_hessian(par, objective, first = control$ndeps)
  vcov <- hessian_inverse(curvature$hessian) * outer(classed$scale, classed$scale)
  dimnames(vcov) <- list(classed$names, classed$names)
  natural <- class_natural(par, vcov, classed)
  # the probabilities' standard errors by the delta method through the softmax
  probability_se <- unname(natural$se[sprintf("class[%d]", seq_len(M))])
  fit <- structure(list(
    call = call, y = base$y, tsp = base$tsp, n_states = base$n_states, n_classes = M,
    classes_vary = classed$vary, emission = base$emission,
    sojourn = without_covariates(base$sojourn),
    par = par, vcov = vcov, natural = natural$parts, natural_coef = natural$coef,
    natural_se = natural$se,
    classes = list(probabilities = data.frame(estimate = unname(probabilities),
                                              se = probability_se,
                                              row.names = names(probabilities)),
                   posterior = posterior, loglik = ll),
    loglik = loglik, df = length(par), nobs = sum(lengths(base$observed_at)),
    convergence = best$convergence, message = best$message, counts = best$counts,
    converged = best$convergence == 0L, starts = starts,
    one_class = list(loglik = -one$best$value, par = one$best$par),
    model = classed), class = "hsmm_class_fit")
  if (!fit$converged) {
    package_warning(sprintf("the optimiser did not converge (code %d)%s", best$convergence,
                            if (!is.null(best$message)) paste0(": ", best$message) else ""),
                    "quendal_convergence_warning")
  }
  missing <- names(par)[is.na(diag(vcov))]
  if (length(missing)) {
    package_warning(sprintf("no standard errors for %s: the Hessian is not positive definite",
                            first_few(missing)),
                    "quendal_standard_error_warning", parameters = missing)
  }
  fit
}

# The inverse of a Hessian (units of the scales) where it is positive
# definite; NA in the rows and columns of the directions where it is not.
hessian_inverse <- function(hessian) {
  n <- nrow(hessian)
  out <- matrix(NA_real_, n, n)
  if (!all(is.finite(hessian))) return(out)
  inverse <- tryCatch(chol2inv(chol(hessian)), error = function(e) NULL)
  if (!is.null(inverse)) return(inverse)
  # leave out the parameters of the directions that are not curved
  usable <- is.finite(diag(hessian)) & diag(hessian) > 0
  if (!any(usable)) return(out)
  inner <- tryCatch(chol2inv(chol(hessian[usable, usable, drop = FALSE])),
                    error = function(e) NULL)
  if (!is.null(inner)) out[usable, usable] <- inner
  out
}

# The natural parameters of each class (natural_parts()) and the
# natural-scale estimates as one named vector, the shared ones once and
# the varying ones by class ("class2:..."), with standard errors by the
# delta method.
class_natural <- function(par, vcov, classed) {
  base <- classed$base
  M <- classed$n_classes
  parts <- lapply(seq_len(M), function(m) natural_parts(class_par(par, classed, m), base))
  names(parts) <- sprintf("class %d", seq_len(M))
  coef <- se <- numeric(0)
  for (m in seq_len(M)) {
    p <- class_par(par, classed, m)
    value <- natural_coef(p, base)
    # d natural / d base par (units of its scale), then to the class model's
    jacobian <- natural_jacobian(p, base, value) /
      rep(base$scale, each = length(value))
    selection <- matrix(0, length(p), length(par))
    selection[cbind(classed$shared_at, classed$index$shared)] <- 1
    selection[cbind(classed$vary_at, classed$index$classes[[m]])] <- 1
    through <- jacobian %*% selection
    varies <- rowSums(jacobian[, classed$vary_at, drop = FALSE] != 0) > 0
    keep <- if (m == 1L) rep(TRUE, length(value)) else varies
    labels <- ifelse(varies, sprintf("class%d:%s", m, names(value)), names(value))
    covered <- through[keep, , drop = FALSE]
    coef <- c(coef, stats::setNames(value[keep], labels[keep]))
    se <- c(se, sqrt(pmax(rowSums((covered %*% vcov) * covered), 0)))
  }
  # the shared ones first, then each class's, then the class probabilities
  own <- grepl("^class[0-9]+:", names(coef))
  by_class <- order(own, as.integer(sub("^class([0-9]+):.*", "\\1",
                                        ifelse(own, names(coef), "class0:"))))
  coef <- coef[by_class]
  se <- se[by_class]
  probabilities <- class_probabilities(par, classed)
  logits <- classed$index$logits
  jacobian <- (diag(probabilities) - outer(probabilities, probabilities))[, -1L, drop = FALSE]
  probability_se <- sqrt(pmax(diag(jacobian %*% vcov[logits, logits, drop = FALSE] %*%
                                     t(jacobian)), 0))
  labels <- sprintf("class[%d]", seq_len(M))
  list(parts = c(parts, list(probabilities = probabilities)),
       coef = c(coef, stats::setNames(unname(probabilities), labels)),
       se = c(stats::setNames(se, names(coef)), stats::setNames(probability_se, labels)))
}
