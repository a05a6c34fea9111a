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
  if (!is.null(model$random)) {
    # two ways of letting individuals differ; their mixture is not built
    argument_error(sprintf(paste("`classes` must be 1 in a model with a random intercept",
                                 "(1 | %s), got %d: choose latent classes or the random effect"),
                           model$random$group, M), call)
  }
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
  # the model without classes, but for its count of parameters
  described <- utils::capture.output(print(x$base, ...))
  writeLines(described[!startsWith(described, "  parameters:")])
  cat(sprintf("  classes:      %d latent classes of series, each with its own %s\n",
              x$n_classes, paste(and_list(x$vary), "parameters")))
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
# `scale`, close().  Each series has an objective of its own in each class
# (the ordinary model of that series alone, whose sojourn tables keep the
# length of the longest series): one per class, so that each keeps its
# tables and emission matrices between a value and a gradient at one
# point, as the compiled objective does while its parameters stay the same.
class_objective <- function(classed) {
  base <- classed$base
  M <- classed$n_classes
  N <- length(base$y)
  pieces <- lapply(seq_len(M), function(m) {
    lapply(seq_len(N), function(i) model_objective(model_subset(base, i)))
  })
  evaluate <- function(par, gradient) {
    pars <- lapply(seq_len(M), function(m) class_par(par, classed, m))
    probabilities <- class_probabilities(par, classed)
    ll <- matrix(NA_real_, N, M)
    grads <- if (gradient) array(0, c(length(base$names), N, M))
    for (m in seq_len(M)) {
      for (i in seq_len(N)) {
        if (gradient) {
          r <- pieces[[m]][[i]]$fn_gr(pars[[m]])
          ll[i, m] <- -r$value
          grads[, i, m] <- -r$gradient
        } else {
          ll[i, m] <- -pieces[[m]][[i]]$fn(pars[[m]])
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
    forget = function() for (p in unlist(pieces, recursive = FALSE)) close(p),
    scale = classed$scale, size = observed_size(base), compiled = pieces[[1L]][[1L]]$compiled,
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
  full <- control$optim[intersect(names(control$optim), c("maxit", "reltol"))]
  rough <- full
  rough$reltol <- max(full$reltol, 1e-8)
  values <- vapply(candidates, function(k) classes_objective$fn(k$par), numeric(1))
  candidates <- candidates[order(values)][is.finite(sort(values))]
  if (length(candidates) == 0L) {
    argument_error("no start of the classes gives a finite log-likelihood", call)
  }
  # the best start at the start goes to the full tolerance, the others
  # stop sooner unless they end above the best so far
  best_value <- Inf
  results <- lapply(seq_along(candidates), function(j) {
    k <- candidates[[j]]
    r <- class_optimiser(k$par, classes_objective, if (j == 1L) full else rough, classed)
    if (j > 1L && r$value < best_value && rough$reltol > full$reltol) {
      further <- class_optimiser(r$par, classes_objective, full, classed)
      further$counts <- further$counts + r$counts
      r <- further
    }
    best_value <<- min(best_value, r$value)
    r$par <- ordered_classes(r$par, classed)
    r$label <- k$label
    r
  })
  values <- vapply(results, `[[`, numeric(1), "value")
  best <- results[[which.min(values)]]
  starts <- data.frame(start = vapply(results, `[[`, character(1), "label"),
                       loglik = -values, collapsed = FALSE, stringsAsFactors = FALSE)
  new_class_fit(classed, classes_objective, best, starts, one, control, call)
}

# BFGS on the class model as run_optimiser() runs it on an ordinary one:
# in units of the parameters' scales, the first step scaled by the
# gradient at the start (each parameter moving by about first_move() of
# the ordinary model), and every step of a sojourn parameter within the
# sojourns' reach of the best point so far, which keeps the first steps
# from throwing the sojourn means out to where the tables have no end.
class_optimiser <- function(par, objective, settings, classed) {
  base <- classed$base
  M <- classed$n_classes
  to_base <- c(classed$shared_at, rep(classed$vary_at, M), rep(NA_integer_, M - 1L))
  moves <- first_move(base)[to_base]
  moves[is.na(moves)] <- 1
  sojourn <- which(to_base %in% base$index$sojourn)
  reach <- numeric(length(base$names))
  reach[base$index$sojourn] <- rep_len(sojourn_reach(base), length(base$index$sojourn))
  steering <- list(names = classed$names, index = list(sojourn = sojourn),
                   sojourn = list(reach = function(model, reach) reach_of))
  reach_of <- reach[to_base[sojourn]]
  value <- objective$fn(par)
  gradient <- objective$gr(par) * objective$scale
  parscale <- ifelse(is.finite(gradient), sqrt(moves / pmax(abs(gradient), 1)), 1)
  r <- run_optimiser(par, objective, settings, steering, parscale = parscale, value = value)
  r$par <- stats::setNames(r$par, names(par))
  r
}

# The starts of the classes from the one-class optimum `one`: that
# optimum itself in every class; each class's varying parameters spread by
# `d` in units of their scale (classes from lowest to highest), for d = 0.5
# and 1; groups of series by the pull of their log-likelihood on the
# sojourn parameters; and two random spreads.
class_candidates <- function(one, classed, control) {
  M <- classed$n_classes
  base <- classed$base
  n_vary <- length(classed$vary_at)
  # only the sojourns are spread where they vary: classes whose emissions
  # start apart lose their series to the one nearer the data, and die
  spread <- if ("sojourn" %in% classed$vary) {
    classed$vary_at %in% base$index$sojourn
  } else rep(TRUE, n_vary)
  from_spread <- function(offsets, label) {
    par <- numeric(length(classed$names))
    par[classed$index$shared] <- one[classed$shared_at]
    for (m in seq_len(M)) {
      par[classed$index$classes[[m]]] <- one[classed$vary_at] +
        spread * offsets[, m] * base$scale[classed$vary_at]
    }
    names(par) <- classed$names
    list(label = label, par = par)
  }
  even <- seq(-1, 1, length.out = M)
  # every class at the one-class optimum, a stationary point of the class
  # model: the fit never ends below the fit with one class
  out <- c(list(from_spread(matrix(0, n_vary, M), "one class")),
           lapply(c(0.5, 1), function(d) {
             from_spread(matrix(d * even, n_vary, M, byrow = TRUE), sprintf("spread %g", d))
           }))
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
    climbed <- tryCatch(run_optimiser(one, objective, list(maxit = 30L), subset)$par,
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
  dimnames(posterior) <- dimnames(ll) <- list(series_names, names(probabilities))
  curvature <- objective_hessian(par, objective, first = control$ndeps)
  edge <- class_boundary(par, classed)
  vcov <- hessian_inverse(curvature$hessian, edge) * outer(classed$scale, classed$scale)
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
  missing <- names(par)[is.na(diag(vcov)) & !edge]
  fit$notes <- if (any(edge)) {
    sprintf("%s at a boundary of the parameter space: no standard error",
            first_few(names(par)[edge]))
  }
  own <- vapply(classed$index$classes, function(at) par[at] / classed$scale[at],
                numeric(length(classed$vary_at)))
  empty <- which(probabilities < 1e-6)
  if (all(abs(own - own[, 1L]) <= 1e-4) || length(empty)) {
    # fewer classes in all but name
    package_warning(sprintf("%s: the data do not tell the %d classes apart; fit fewer classes",
                            if (length(empty)) {
                              sprintf("class %s has a probability below 1e-6",
                                      and_list(empty))
                            } else "the classes have the same parameters at the optimum", M),
                    "quendal_indistinguishable_warning",
                    classes = if (length(empty)) empty else seq_len(M))
  } else if (length(missing)) {
    package_warning(sprintf("no standard errors for %s: the Hessian is not positive definite",
                            first_few(missing)),
                    "quendal_standard_error_warning", parameters = missing)
  }
  fit
}

# The parameters of a class model at a boundary of the parameter space,
# as at_boundary() has them for each class, and a class probability
# within 1e-6 of 0 or 1, which puts every log ratio at a boundary.
class_boundary <- function(par, classed) {
  out <- stats::setNames(rep(FALSE, length(par)), classed$names)
  for (m in seq_len(classed$n_classes)) {
    edge <- at_boundary(class_par(par, classed, m), classed$base)
    out[classed$index$classes[[m]]] <- edge[classed$vary_at]
    out[classed$index$shared] <- out[classed$index$shared] | edge[classed$shared_at]
  }
  if (any(near_edge(class_probabilities(par, classed)))) out[classed$index$logits] <- TRUE
  out
}

# The inverse of a Hessian (units of the scales), the parameters at a
# boundary (`edge`) held fixed: NA in their rows and columns, and in those
# of the directions where the rest is not positive definite (the least
# curved left out one by one until it is).
hessian_inverse <- function(hessian, edge = rep(FALSE, nrow(hessian))) {
  n <- nrow(hessian)
  out <- matrix(NA_real_, n, n)
  usable <- !edge & is.finite(diag(hessian)) & diag(hessian) > 0
  usable[usable] <- apply(is.finite(hessian[usable, usable, drop = FALSE]), 1L, all)
  while (any(usable)) {
    inner <- tryCatch(chol2inv(chol(hessian[usable, usable, drop = FALSE])),
                      error = function(e) NULL)
    if (!is.null(inner)) {
      out[usable, usable] <- inner
      break
    }
    kept <- which(usable)
    usable[kept[which.min(diag(hessian)[kept])]] <- FALSE
  }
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

# ---------------------------------------------------------------------------
# Methods of a class fit
# ---------------------------------------------------------------------------

# The ordinary fit that class `m` of `object` is for the series `series`:
# what the methods of "hsmm_fit" read (the series, the model for them and
# that class's parameters), so that decoding, forecasts, residuals and
# simulations of a class fit are those of each series' class.
class_component <- function(object, m, series = seq_along(object$y)) {
  classed <- object$model
  base <- classed$base
  par <- class_par(object$par, classed, m)
  structure(list(
    call = object$call, y = base$y[series], tsp = base$tsp[series], n_states = base$n_states,
    emission = base$emission, sojourn = object$sojourn,
    emission_formula = base$formulas$emission, transition_formula = base$formulas$transition,
    sojourn_formula = base$formulas$sojourn, data = base$data,
    transitions = if (base$n_states > 1L) base$transitions$matrix, par = par,
    natural = object$natural[[sprintf("class %d", m)]], loglik = NA_real_,
    df = object$df, nobs = sum(lengths(base$observed_at[series])),
    model = if (identical(series, seq_along(base$y))) base else model_subset(base, series)),
    class = "hsmm_fit")
}

# Each series' most probable class.
most_probable_class <- function(object) {
  unname(max.col(object$classes$posterior, ties.method = "first"))
}

# Each of the series `newdata` (with covariates `data`) against every
# class: its log-likelihood (a series x classes matrix), its class
# posterior and most probable class.  Without `newdata`, the fit's own.
new_series_classes <- function(object, newdata, data, call) {
  if (is.null(newdata)) {
    if (!is.null(data)) {
      argument_error("`data` gives the covariates of `newdata`, which is missing", call)
    }
    posterior <- object$classes$posterior
    return(list(loglik = object$classes$loglik, posterior = posterior,
                class = most_probable_class(object), series = object$y, data = NULL))
  }
  series <- if (is_series_list(newdata)) newdata else list(newdata)
  frames <- if (is.null(data) || is.data.frame(data)) list(data) else data
  if (length(frames) != 1L && length(frames) != length(series)) {
    argument_error(sprintf("`data` must hold one data frame per series of `newdata`, %d, got %d",
                           length(series), length(frames)), call)
  }
  frame_of <- function(i) if (length(frames) == 1L) frames[[1L]] else frames[[i]]
  M <- object$n_classes
  ll <- matrix(NA_real_, length(series), M)
  for (m in seq_len(M)) {
    component <- class_component(object, m)
    for (i in seq_along(series)) {
      ll[i, m] <- as.numeric(stats::logLik(component, newdata = series[[i]], data = frame_of(i)))
    }
  }
  mixture <- class_mixture(ll, object$natural$probabilities)
  names <- names(series)
  if (is.null(names)) names <- sprintf("series %d", seq_along(series))
  dimnames(mixture$posterior) <- list(names, sprintf("class %d", seq_len(M)))
  list(loglik = ll, mixture = mixture$loglik, posterior = mixture$posterior,
       class = unname(max.col(mixture$posterior, ties.method = "first")), series = series,
       data = lapply(seq_along(series), frame_of))
}

#' Methods for fits with latent classes of series
#'
#' What a fit of [hsmm_fit()] with `classes` of two or more answers to.
#' `coef()` and `vcov()` are on the working scale, the shared parameters
#' first, then each class's own (`class2:log(dur_mean[1])`), then the log
#' ratios of the class probabilities to the first's
#' (`log(class[2]/class[1])`).  `logLik()` is that of the mixture over the
#' classes, its `df` every parameter, the class probabilities included.
#'
#' Decoding ([hsmm_posterior()], [hsmm_viterbi()]), `predict()`, `fitted()`
#' and `residuals()` take each series in its most probable class (the largest
#' entry of its row of `fit$classes$posterior`), not a mixture of the
#' classes' answers: a state sequence belongs to one set of sojourns.  New
#' series (`newdata`) are given the class most probable for them under the
#' fitted model, from their log-likelihood in each class and the class
#' probabilities.  `simulate()` draws each series' class from the class
#' probabilities, afresh for every simulation, and gives the classes drawn
#' as the attribute `"classes"` (a series x simulations matrix).
#' [confint()] gives Wald intervals on the working scale (the default
#' method of \pkg{stats}, from `coef()` and `vcov()`).  `plot()` shows a
#' series in its most probable class, as [plot.hsmm_fit()] shows it.
#' `anova()` and [hsmm_compare()] take class fits beside ordinary ones:
#' a fit with fewer classes (one class being the fit without them) lies
#' on the boundary of the fit with more, where the chi-squared reference
#' does not hold, so `anova()` gives no p-value for that pair and says so.
#'
#' @param object,x A fit from [hsmm_fit()] with `classes` of two or more.
#' @param digits Significant digits to print.
#' @param newdata,data New series and their covariates, as for
#'   [hsmm_posterior.hsmm_fit()]; `data` may be one data frame per series.
#'   For `predict()`, `newdata` is as for [predict.hsmm_fit()]: the
#'   covariates of the forecast period.
#' @param nsim,seed As for [simulate.hsmm_fit()].
#' @param n.ahead,level,series As for [predict.hsmm_fit()].
#' @param type As for [residuals.hsmm_fit()].
#' @param init_dist The fit (the argument on which the decoding generics
#'   dispatch).
#' @param ... Not used, except by `print()`, which passes them to
#'   [print.default()].
#' @return As the methods for [hsmm_fit()] without classes; `summary()`
#'   adds the class probabilities (`classes`) and the number of series
#'   whose most probable class each is (`assigned`); `predict()` adds the
#'   series' `class`.
#' @examples
#' set.seed(6)
#' series <- function(means) {
#'   s <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                      duration_poisson(means))
#'   rnorm(120, c(0, 3)[s])
#' }
#' y <- c(lapply(1:4, function(i) series(c(2, 2))), lapply(1:4, function(i) series(c(12, 12))))
#' fit <- hsmm_fit(y, 2, classes = 2, starts = 1)
#' fit
#' round(fit$classes$posterior, 3)
#' hsmm_viterbi(fit)[[1]]
#' @name hsmm_class_fit-methods
NULL

#' @rdname hsmm_class_fit-methods
#' @export
print.hsmm_class_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  first <- class_component(x, 1L)
  cat(describe_fit(first), "\n", sep = "")
  cat(class_words(x), "\n\n", sep = "")
  cat("Class probabilities:\n")
  print.default(class_table(x), digits = digits, ...)
  classes <- sprintf("class %d", seq_len(x$n_classes))
  if (!"emission" %in% x$classes_vary) {
    cat("\n")
    print_emission(first, digits, ...)
  }
  for (m in seq_len(x$n_classes)) {
    component <- class_component(x, m)
    cat(sprintf("\n%s%s\n", toupper(substring(classes[m], 1, 1)), substring(classes[m], 2)))
    if ("emission" %in% x$classes_vary) print_emission(component, digits, ...)
    if (x$n_states > 1L) {
      cat("Sojourn lengths, ", sojourn_words(component), "\n", sep = "")
      print.default(component$natural$sojourn, digits = digits, ...)
    }
  }
  if (!is.null(first$natural$trans_regression)) {
    cat("\n")
    print_trans_regression(first, digits, ...)
  } else if (x$n_states > 2L) {
    cat("\nTransition probabilities:\n")
    print.default(first$natural$trans, digits = digits, ...)
  }
  cat(sprintf("\nLog-likelihood: %s (df = %d); one class: %s\n",
              format(x$loglik, digits = digits + 2L), x$df,
              format(x$one_class$loglik, digits = digits + 2L)))
  cat(starts_words(x$starts, digits), "\n", sep = "")
  if (!x$converged) cat("The optimiser did not converge:", x$message, "\n")
  invisible(x)
}

# "2 latent classes of series, each with its own sojourn parameters".
class_words <- function(x) {
  sprintf("%d latent classes of series, each with its own %s parameters", x$n_classes,
          and_list(x$classes_vary))
}

# The class probabilities with their standard errors and the number of
# series whose most probable class each is.
class_table <- function(x) {
  p <- x$classes$probabilities
  out <- cbind(Estimate = p$estimate, `Std. Error` = p$se,
               series = tabulate(most_probable_class(x), x$n_classes))
  rownames(out) <- rownames(p)
  out
}

#' @rdname hsmm_class_fit-methods
#' @export
summary.hsmm_class_fit <- function(object, ...) {
  loglik <- stats::logLik(object)
  structure(list(call = object$call,
                 description = paste0(describe_fit(class_component(object, 1L)), "\n",
                                      class_words(object)),
                 coefficients = cbind(Estimate = object$natural_coef,
                                      `Std. Error` = object$natural_se),
                 classes = class_table(object),
                 loglik = object$loglik, one_class = object$one_class$loglik, df = object$df,
                 nobs = object$nobs, aic = stats::AIC(loglik), bic = stats::BIC(loglik),
                 converged = object$converged, convergence = object$convergence,
                 message = object$message, counts = object$counts, starts = object$starts,
                 notes = object$notes),
            class = "summary.hsmm_class_fit")
}

#' @rdname hsmm_class_fit-methods
#' @export
print.summary.hsmm_class_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$description, "\n\n", sep = "")
  cat("Estimates (natural scale, standard errors by the delta method):\n")
  stats::printCoefmat(x$coefficients, digits = digits, cs.ind = 1:2, tst.ind = integer(0),
                      has.Pvalue = FALSE, na.print = "NA", ...)
  cat("\nClasses (the series column counts the series most probably in each):\n")
  print.default(x$classes, digits = digits, ...)
  cat(sprintf(paste("\nLog-likelihood: %s on %d df;  AIC: %s;  BIC: %s\n",
                    "One class: log-likelihood %s\n"),
              format(x$loglik, digits = digits + 2L), x$df, format(x$aic, digits = digits + 2L),
              format(x$bic, digits = digits + 2L), format(x$one_class, digits = digits + 2L)))
  cat(starts_words(x$starts, digits), "\n", sep = "")
  if (x$converged) {
    cat(sprintf("Converged after %d evaluations of the log-likelihood.\n",
                x$counts[["function"]]))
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

#' @rdname hsmm_class_fit-methods
#' @param which Panels, as for [plot.hsmm_fit()], whose other arguments
#'   `...` reach.
#' @export
plot.hsmm_class_fit <- function(x, series = 1, which = 1:3, ...) {
  i <- check_plot_series(series, x, method_call(plot))
  graphics::plot(class_component(x, most_probable_class(x)[i], i), series = 1, which = which,
                 ...)
}

#' @rdname hsmm_class_fit-methods
#' @export
coef.hsmm_class_fit <- function(object, ...) object$par

#' @rdname hsmm_class_fit-methods
#' @export
vcov.hsmm_class_fit <- function(object, ...) object$vcov

#' @rdname hsmm_class_fit-methods
#' @export
nobs.hsmm_class_fit <- function(object, ...) object$nobs

#' @rdname hsmm_class_fit-methods
#' @export
logLik.hsmm_class_fit <- function(object, newdata = NULL, data = NULL, ...) {
  if (is.null(newdata) && is.null(data)) {
    return(structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik"))
  }
  call <- method_call(stats::logLik)
  check_unused(substitute(list(...)), call)
  found <- new_series_classes(object, newdata, data, call)
  nobs <- sum(vapply(found$series, function(s) sum(!is.na(s)), numeric(1)))
  structure(sum(found$mixture), df = object$df, nobs = nobs, class = "logLik")
}

# `method` (a method of "hsmm_fit" for one series) applied to each series
# in its most probable class, the results in the order of the series.
by_class <- function(object, newdata, data, call, method) {
  found <- new_series_classes(object, newdata, data, call)
  out <- lapply(seq_along(found$series), function(i) {
    if (is.null(newdata)) {
      method(class_component(object, found$class[i], i), NULL, NULL)
    } else {
      method(class_component(object, found$class[i]), found$series[[i]], found$data[[i]])
    }
  })
  if (length(out) == 1L) return(out[[1L]])
  names(out) <- names(found$series)
  out
}

#' @rdname hsmm_class_fit-methods
#' @export
hsmm_posterior.hsmm_class_fit <- function(init_dist, newdata = NULL, data = NULL, ...) {
  call <- method_call(hsmm_posterior)
  check_unused(substitute(list(...)), call)
  by_class(init_dist, newdata, data, call, function(fit, newdata, data) {
    hsmm_posterior(fit, newdata = newdata, data = data)
  })
}

#' @rdname hsmm_class_fit-methods
#' @export
hsmm_viterbi.hsmm_class_fit <- function(init_dist, newdata = NULL, data = NULL, ...) {
  call <- method_call(hsmm_viterbi)
  check_unused(substitute(list(...)), call)
  by_class(init_dist, newdata, data, call, function(fit, newdata, data) {
    hsmm_viterbi(fit, newdata = newdata, data = data)
  })
}

#' @rdname hsmm_class_fit-methods
#' @export
residuals.hsmm_class_fit <- function(object, type = c("randomised", "midpoint"), newdata = NULL,
                                     data = NULL, ...) {
  call <- method_call(stats::residuals)
  check_unused(substitute(list(...)), call)
  type <- match_choice(type, "type", c("randomised", "midpoint"), call)
  by_class(object, newdata, data, call, function(fit, newdata, data) {
    stats::residuals(fit, type = type, newdata = newdata, data = data)
  })
}

#' @rdname hsmm_class_fit-methods
#' @export
fitted.hsmm_class_fit <- function(object, ...) {
  call <- method_call(stats::fitted)
  check_unused(substitute(list(...)), call)
  by_class(object, NULL, NULL, call, function(fit, newdata, data) stats::fitted(fit))
}

#' @rdname hsmm_class_fit-methods
#' @export
predict.hsmm_class_fit <- function(object, n.ahead = 1, newdata = NULL, level = c(0.8, 0.95),
                                   series = 1, ...) {
  call <- method_call(stats::predict)
  check_unused(substitute(list(...)), call)
  if (!is_number_vector(series) || length(series) != 1L || !series %in% seq_along(object$y)) {
    argument_error(sprintf("`series` must be one of 1 to %d, got %s", length(object$y),
                           describe(series)), call)
  }
  m <- most_probable_class(object)[series]
  out <- stats::predict(class_component(object, m, series), n.ahead = n.ahead,
                        newdata = newdata, level = level, series = 1)
  out$series <- series
  out$class <- m
  out
}

#' @rdname hsmm_class_fit-methods
#' @export
simulate.hsmm_class_fit <- function(object, nsim = 1, seed = NULL, ...) {
  call <- method_call(stats::simulate)
  check_unused(substitute(list(...)), call)
  nsim <- check_count(nsim, "nsim", 1L, call)
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  N <- length(object$y)
  columns <- paste0("sim_", seq_len(nsim))
  drawn <- matrix(sample.int(object$n_classes, N * nsim, replace = TRUE,
                             prob = object$natural$probabilities), N, nsim,
                  dimnames = list(rownames(object$classes$posterior), columns))
  out <- lapply(seq_len(N), function(i) {
    sims <- lapply(seq_len(nsim), function(k) {
      stats::simulate(class_component(object, drawn[i, k], i), nsim = 1)
    })
    frame <- do.call(cbind, lapply(sims, function(s) {
      attr(s, "seed") <- NULL
      attr(s, "states") <- NULL
      s
    }))
    names(frame) <- columns
    states <- do.call(cbind, lapply(sims, attr, "states"))
    colnames(states) <- columns
    attr(frame, "states") <- states
    frame
  })
  out <- one_or_list(out, object)
  attr(out, "classes") <- drawn
  attr(out, "seed") <- rng_state
  out
}
