# Random intercepts across individuals: `(1 | id)` in a formula of
# hsmm_fit(), lme4's syntax.  An individual owns one or more series (the
# variable `id` of `data`, constant within each series); its effect b ~
# N(0, sd^2) is added to the linear predictor of one part, every state
# alike: the log sojourn means, the emission means on their link's scale,
# or the log odds of every move against its row's reference.  Each of
# these predictors has an intercept per state in the working parameters,
# so adding b to it is adding b to those intercepts: the per-node
# likelihoods are the package's exact ones, from the same sweeps, at
# `par + b * direction`.
#
# The marginal log-likelihood integrates each individual's effect out by
# adaptive Gauss-Hermite quadrature, centred at the conditional mode and
# scaled by the curvature there (one node is the Laplace approximation).

# ---------------------------------------------------------------------------
# The terms of a formula
# ---------------------------------------------------------------------------

# The formula without its bars (`fixed`, NULL when only an intercept is
# left) and the bars, each list(term, group, text): our own small
# findbars()/nobars().  Bars may only be terms added to the others.
split_bars <- function(formula, name, call) {
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    return(list(fixed = formula, bars = list()))
  }
  terms <- list()
  bars <- list()
  collect <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      collect(e[[2L]])
      collect(e[[3L]])
    } else if (is_bar(e)) {
      bars[[length(bars) + 1L]] <<- e
    } else {
      if (has_bar(e)) {
        argument_error(sprintf(paste("`%s` may add a random intercept such as (1 | id) to its",
                                     "other terms only, got %s"), name, deparse1(e)), call)
      }
      terms[[length(terms) + 1L]] <<- e
    }
  }
  collect(formula[[2L]])
  if (length(bars) == 0L) return(list(fixed = formula, bars = list()))
  bars <- lapply(bars, function(b) check_bar(b, name, call))
  fixed <- if (length(terms) == 0L) NULL else {
    rhs <- Reduce(function(a, b) call("+", a, b), terms)
    stats::as.formula(call("~", rhs), env = environment(formula))
  }
  # an intercept alone is what the part has without a formula
  if (!is.null(fixed)) {
    tt <- stats::terms(fixed)
    if (length(attr(tt, "term.labels")) == 0L && attr(tt, "intercept") == 1L &&
        is.null(attr(tt, "offset"))) fixed <- NULL
  }
  list(fixed = fixed, bars = bars)
}

is_bar <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("("))) e <- e[[2L]]
  is.call(e) && (identical(e[[1L]], as.name("|")) || identical(e[[1L]], as.name("||")))
}

has_bar <- function(e) {
  if (!is.call(e)) return(FALSE)
  if (is_bar(e)) return(TRUE)
  any(vapply(as.list(e)[-1L], has_bar, logical(1)))
}

# A bar as list(term, group, text): only random intercepts `(1 | g)` with
# `g` a variable.
check_bar <- function(bar, name, call) {
  inner <- if (identical(bar[[1L]], as.name("("))) bar[[2L]] else bar
  lhs <- inner[[2L]]
  group <- inner[[3L]]
  text <- deparse1(inner)
  if (!(is.numeric(lhs) && length(lhs) == 1L && lhs == 1)) {
    argument_error(sprintf(paste("`%s` takes random intercepts (1 | id) only, got (%s):",
                                 "effects by state or slopes such as (0 + state | id) are not",
                                 "available"), name, text), call,
                   class = "quendal_random_effect_error")
  }
  if (!is.name(group)) {
    argument_error(sprintf(paste("the grouping of a random intercept in `%s` must be one",
                                 "variable of `data`, got (%s)"), name, text), call,
                   class = "quendal_random_effect_error")
  }
  list(term = "(Intercept)", group = as.character(group), text = text)
}

# The three formulas without their bars, and the random intercepts they
# carry (NULL without any): list(formulas, random), `random` a list with
# `part` ("sojourn", "emission", "transition"), `name` (its argument),
# `group`, `term`, and `ids`, the individual of each series (a factor).
random_terms <- function(formulas, data, n_series, call) {
  parts <- c(sojourn = "sojourn_formula", emission = "emission_formula",
             transition = "transition_formula")
  random <- list()
  for (part in names(parts)) {
    split <- split_bars(formulas[[part]], parts[[part]], call)
    formulas[part] <- list(split$fixed)
    for (bar in split$bars) {
      random[[length(random) + 1L]] <- c(list(part = part, name = parts[[part]]), bar)
    }
  }
  if (length(random) == 0L) return(list(formulas = formulas, random = NULL))
  groups <- unique(vapply(random, `[[`, "", "group"))
  parts_given <- vapply(random, `[[`, "", "part")
  if (length(groups) > 1L || anyDuplicated(parts_given)) {
    argument_error(sprintf(paste("random intercepts must be one per formula and share their",
                                 "grouping variable (independent effects of each",
                                 "individual), got %s"),
                           paste(vapply(random, function(r) sprintf("(%s) in `%s`", r$text, r$name),
                                        ""), collapse = ", ")), call,
                   class = "quendal_random_effect_error")
  }
  effect <- list(part = parts_given, name = vapply(random, `[[`, "", "name"),
                 text = vapply(random, `[[`, "", "text"),
                 term = vapply(random, `[[`, "", "term"), group = groups)
  effect$ids <- series_groups(effect$group, effect$name[[1L]], data, n_series, call)
  list(formulas = formulas, random = effect)
}

# The individual of each series: the grouping variable `group` of `data`,
# which must be constant within each series.
series_groups <- function(group, name, data, n_series, call) {
  frames <- if (is.data.frame(data)) list(data) else data
  if (is.null(data) || !is.list(frames) || length(frames) != n_series ||
      !all(vapply(frames, is.data.frame, logical(1)))) {
    argument_error(sprintf(paste("`data` must give the grouping variable `%s` of `%s`, as %s,",
                                 "got %s"), group, name,
                           if (n_series > 1L) sprintf("a list of %d data frames, one per series",
                                                      n_series)
                           else "a data frame", describe(data)), call)
  }
  ids <- vapply(seq_along(frames), function(i) {
    frame <- frames[[i]]
    if (!group %in% names(frame)) {
      argument_error(sprintf(paste("`data` has no variable `%s`, the grouping variable of",
                                   "`%s`%s"), group, name,
                             if (n_series > 1L) sprintf(" (data frame %d)", i) else ""), call)
    }
    values <- unique(as.character(frame[[group]]))
    if (length(values) != 1L || anyNA(values)) {
      argument_error(sprintf(paste("the grouping variable `%s` of `%s` must be one value, not",
                                   "missing, throughout each series: an individual may own",
                                   "several series, a series belongs to one; series %d has %s"),
                             group, name, i,
                             if (anyNA(values)) "missing values"
                             else sprintf("%d values (%s)", length(values), first_few(values))),
                     call)
    }
    values
  }, character(1))
  ids <- factor(ids, levels = unique(ids))
  n_groups <- nlevels(ids)
  if (n_groups < 2L) {
    argument_error(sprintf(paste("the random intercept (1 | %s) of `%s` needs at least 2",
                                 "individuals, got 1: its standard deviation is not",
                                 "separable from the intercepts"), group, name), call)
  }
  if (n_groups < 3L) {
    package_warning(sprintf(paste("the random intercept (1 | %s) of `%s` has only %d",
                                  "individuals: its standard deviation is barely estimable;",
                                  "consider fixed effects of `%s` instead"), group, name,
                            n_groups, group),
                    class = "quendal_few_groups_warning")
  }
  ids
}

# The effect of `model`: with the working parameters it shifts
# (`direction`, 0/1 by working parameter) and the series of each
# individual (`members`).
random_effect <- function(effect, model, call) {
  directions <- vapply(seq_along(effect$part), function(j) {
    effect_direction(effect$part[[j]], effect$text[[j]], effect$name[[j]], model, call)
  }, numeric(length(model$names)))
  effect$directions <- matrix(directions, length(model$names))
  effect$direction <- effect$directions[, 1L]
  effect$members <- split(seq_along(effect$ids), effect$ids)
  effect$label <- sprintf("log(sd[%s | %s])", effect$part, effect$group)
  effect
}

# The working parameters that the effect on `part` shifts, 0/1.
effect_direction <- function(part, text, name, model, call) {
  K <- model$n_states
  index <- switch(part,
    sojourn = {
      at <- model$index$sojourn
      at[grepl("^log\\(dur_(mean|mu)\\[[0-9]+\\]\\)(:\\(Intercept\\))?$", model$names[at])]
    },
    emission = {
      at <- model$index$emission
      if (mean_is_parameter(model$emission)) {
        j <- match(model$emission$mean$parameter, model$emission$parameters)
        at[(j - 1L) * K + seq_len(K)]
      } else at[grepl(":\\(Intercept\\)$", model$names[at])]
    },
    transition = {
      at <- model$index$trans
      if (model$transitions$by_time) at[grepl(":\\(Intercept\\)$", model$names[at])] else at
    })
  usable <- switch(part, sojourn = length(index) == K,
                   emission = length(index) == K && is.null(model$emission$parts) &&
                     !isTRUE(model$emission$circular),
                   transition = length(index) > 0L)
  if (!usable) {
    why <- switch(part,
      sojourn = sprintf(paste("Poisson or negative binomial sojourns, whose log means have an",
                              "intercept per state, got %s sojourns"), model$sojourn$label),
      emission = paste("one variable whose family has a mean on a linear scale (not an angle)",
                       "and a formula with an intercept"),
      transition = "a state that may move to two or more others and a formula with an intercept")
    argument_error(sprintf("the random intercept (%s) of `%s` needs %s", text, name, why), call,
                   class = "quendal_random_effect_error")
  }
  direction <- numeric(length(model$names))
  direction[index] <- 1
  direction
}

# Whether the mean of a family without covariates is one of its working
# parameters on the scale of its link (the normal's mean, the Poisson's
# log rate); otherwise an emission effect needs the intercepts of a
# formula, `~ 1`.
mean_is_parameter <- function(family) {
  mean <- family$mean
  if (!is.null(family$parts) || is.null(mean$parameter) || is.null(mean$set)) return(FALSE)
  j <- match(mean$parameter, family$parameters)
  same <- tryCatch(identical(mean$set(2.5, list()), 2.5), error = function(e) FALSE)
  !is.na(j) && same && identical(family$link[[j]]$name, mean$link)
}

# ---------------------------------------------------------------------------
# The marginal likelihood
# ---------------------------------------------------------------------------

# Gauss-Hermite nodes and weights for the weight exp(-x^2), by the
# eigenvalues of the Jacobi matrix (Golub and Welsch), symmetric exactly.
hermite_rule <- function(n) {
  if (n == 1L) return(list(x = 0, w = sqrt(pi)))
  i <- seq_len(n - 1L)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(i, i + 1L)] <- jacobi[cbind(i + 1L, i)] <- sqrt(i / 2)
  e <- eigen(jacobi, symmetric = TRUE)
  x <- rev(e$values)
  w <- sqrt(pi) * rev(e$vectors[1L, ])^2
  x <- (x - rev(x)) / 2
  w <- (w + rev(w)) / 2
  if (n %% 2L == 1L) x[(n + 1L) / 2L] <- 0
  list(x = x, w = w)
}

# The default number of nodes: enough for 1e-6 in the log-likelihood of
# individuals with a few dozen sojourns each (bench/random-effects.R,
# tests/testthat/test-random-effects.R against integrate()).
default_nodes <- 9L

check_nodes <- function(nodes, call) {
  if (is.null(nodes)) return(default_nodes)
  check_count(nodes, "control$nodes", 1L, call)
}

# The marginal objective of `model` with its random effect: minus the
# log-likelihood integrated over each individual's effect, at `par`, the
# model's working parameters followed by the log standard deviation.
# `nodes` of adaptive Gauss-Hermite quadrature; 1 is Laplace's
# approximation.  Each individual has an objective of its own (its series
# alone, model_subset()); its conditional mode, the starting point of the
# next evaluation's Newton steps, is kept here.
#
# The gradient is that of the quadrature as computed, the centre and scale
# included: each node's gradient from the gradient sweeps, weighted by the
# node's posterior weight, plus the terms through the mode and the
# curvature, which move with the parameters (d mode / d par from the
# implicit function, d curvature / d par from the third derivatives, both
# by differences of the sweeps' gradients along the effect at the mode).
# For several nodes these extra terms are of the order of the quadrature's
# error; for one node (Laplace) the curvature's is not negligible.
marginal_objective <- function(model, nodes = default_nodes) {
  effect <- model$random
  if (ncol(effect$directions) > 1L) return(grid_objective(model, nodes))
  d <- effect$direction
  p <- length(d)
  rule <- hermite_rule(nodes)
  log_w <- log(rule$w) + rule$x^2
  centre_node <- if (nodes %% 2L == 1L) (nodes + 1L) / 2L else 0L
  # The centre at the mode closely: the curvature there moves the value
  # (Laplace's at first order), whose differences must be its gradient
  tolerance <- 1e-8
  individuals <- lapply(effect$members, function(series) {
    model_objective(model_subset(model, series))
  })
  state <- new.env(parent = emptyenv())
  state$mode <- rep(0, length(individuals))
  state$scale <- rep(1, length(individuals))
  state$d_centre <- vector("list", length(individuals))
  # log-likelihood, its gradient by working parameter and log sd, and the
  # derivative along z, at z for one individual
  at_node <- function(objective, theta, sigma, z) {
    r <- objective$fn_gr(theta + sigma * z * d)
    ll <- -r$value
    if (!is.finite(ll)) return(list(phi = -Inf, psi = rep(NA_real_, p + 1L), slope = NA_real_))
    g <- -r$gradient
    along <- sum(d * g)
    list(phi = ll - z^2 / 2, psi = c(g, sigma * z * along), slope = sigma * along - z)
  }
  individual <- function(i, theta, sigma, omega) {
    objective <- individuals[[i]]
    s <- state$scale[[i]]
    # the mode moves with the parameters as the last evaluation's
    # derivative says: Newton steps from there are few
    z <- state$mode[[i]]
    if (!is.null(state$omega)) {
      moved <- z + sum(state$d_centre[[i]] * (omega - state$omega))
      if (is.finite(moved)) z <- max(min(moved, 8), -8)
    }
    delta <- 1e-2 * s
    here <- at_node(objective, theta, sigma, z)
    if (!is.finite(here$phi) && z != 0) {
      # a jump of the parameters far from the last point: from the prior's mode
      z <- 0
      s <- 1
      delta <- 1e-2
      here <- at_node(objective, theta, sigma, z)
    }
    for (iteration in 1:50) {
      if (!is.finite(here$phi)) return(NULL)
      ahead <- at_node(objective, theta, sigma, z + delta)
      h <- -(ahead$slope - here$slope) / delta
      curved <- is.finite(h) && h > 0
      step <- if (curved) here$slope / h else sign(here$slope) * s
      if (!is.finite(step)) return(NULL)
      if (curved && abs(step) < tolerance / sqrt(h)) break
      if (curved) s <- 1 / sqrt(h)
      step <- max(min(step, 3 * s), -3 * s)
      # damped: the log posterior must not fall
      repeat {
        trial <- at_node(objective, theta, sigma, z + step)
        if (isTRUE(trial$phi >= here$phi - 1e-12 * abs(here$phi)) || abs(step) < 1e-8) break
        step <- step / 2
      }
      z <- z + step
      here <- trial
      delta <- 1e-2 * s
    }
    # the stencil at the centre: its curvature, third derivative and the
    # derivatives of both by parameter
    st <- list(delta = delta, points = list(at_node(objective, theta, sigma, z - delta), here,
                                            ahead))
    h <- -(ahead$slope - st$points[[1L]]$slope) / (2 * delta)
    if (!is.finite(h) || h <= 0) return(NULL)
    s <- 1 / sqrt(h)
    pts <- st$points
    zk <- z + sqrt(2) * s * rule$x
    at <- lapply(seq_len(nodes), function(k) {
      if (k == centre_node) pts[[2L]] else at_node(objective, theta, sigma, zk[[k]])
    })
    nodes <- node_weights(log_w, vapply(at, `[[`, numeric(1), "phi"))
    if (is.null(nodes)) return(NULL)
    value <- log(s) - 0.5 * log(pi) + nodes$log_sum
    weights <- nodes$weights
    psi <- vapply(at, `[[`, numeric(p + 1L), "psi")
    slope <- vapply(at, `[[`, numeric(1), "slope")
    fixed <- as.vector(psi %*% weights)
    # through the centre and the scale of the nodes
    delta <- st$delta
    third <- (pts[[3L]]$slope - 2 * pts[[2L]]$slope + pts[[1L]]$slope) / delta^2
    psi1 <- (pts[[3L]]$psi - pts[[1L]]$psi) / (2 * delta)
    psi2 <- (pts[[3L]]$psi - 2 * pts[[2L]]$psi + pts[[1L]]$psi) / delta^2
    d_centre <- psi1 / h
    d_h <- -(psi2 + third * d_centre)
    d_s <- -0.5 * s / h * d_h
    by_centre <- sum(weights * slope)
    by_scale <- 1 / s + sum(weights * slope * sqrt(2) * rule$x)
    gradient <- fixed + by_centre * d_centre + by_scale * d_s
    if (!all(is.finite(gradient))) return(NULL)
    state$mode[[i]] <- z
    state$scale[[i]] <- s
    state$d_centre[[i]] <- d_centre
    list(value = value, gradient = gradient)
  }
  last <- new.env(parent = emptyenv())
  evaluate <- function(par) {
    if (identical(par, last$par)) return(last$result)
    theta <- par[seq_len(p)]
    sigma <- exp(par[[p + 1L]])
    value <- 0
    gradient <- numeric(p + 1L)
    for (i in seq_along(individuals)) {
      one <- if (is.finite(sigma) && sigma > 0) individual(i, theta, sigma, par)
      if (is.null(one)) {
        value <- -Inf
        break
      }
      value <- value + one$value
      gradient <- gradient + one$gradient
    }
    result <- if (is.finite(value)) list(value = -value, gradient = -gradient)
              else list(value = Inf, gradient = rep(NA_real_, p + 1L))
    if (is.finite(value)) state$omega <- par
    last$par <- par
    last$result <- result
    result
  }
  structure(list(
    fn = function(par) evaluate(par)$value, gr = function(par) evaluate(par)$gradient,
    fn_gr = evaluate, scale = c(model$scale, 1), size = observed_size(model),
    compiled = FALSE, model = NULL, nodes = nodes,
    modes = function(par) {
      evaluate(par)
      sigma <- exp(par[[p + 1L]])
      list(mode = sigma * state$mode, se = sigma * state$scale)
    },
    forget = function() for (o in individuals) close(o)),
    class = "hsmm_objective")
}

# The largest product grid of nodes for effects in several formulas:
# beyond it, Laplace's approximation.
max_grid <- 100L

# The marginal objective of effects in several formulas (`q` of them,
# independent, of the same individuals), as marginal_objective(): the
# product grid of `nodes` per effect, centred at the joint mode and
# turned and scaled by the curvature there (its Cholesky factor), or
# Laplace's approximation where the grid would have more than max_grid
# nodes (or `nodes = 1`).  The quadrature's gradient takes the nodes as
# fixed: their centre and scale move with the parameters, which changes
# the quadrature by no more than its error.  Laplace's value is not so
# insensitive to its centre and curvature: its gradient is then by central
# differences of the value.
grid_objective <- function(model, nodes) {
  effect <- model$random
  directions <- effect$directions
  p <- nrow(directions)
  q <- ncol(directions)
  laplace <- nodes == 1L || nodes^q > max_grid
  n <- if (laplace) 1L else nodes
  rule <- hermite_rule(n)
  grid <- as.matrix(expand.grid(rep(list(seq_len(n)), q)))
  x <- matrix(rule$x[grid], ncol = q)
  log_w <- rowSums(matrix(log(rule$w)[grid], ncol = q)) + rowSums(x^2)
  centre_node <- which(rowSums(x^2) == 0)
  tolerance <- 1e-8
  individuals <- lapply(effect$members, function(series) {
    model_objective(model_subset(model, series))
  })
  state <- new.env(parent = emptyenv())
  state$mode <- matrix(0, length(individuals), q)
  state$spread <- matrix(1, length(individuals), q)
  at_node <- function(objective, theta, sigma, z) {
    r <- objective$fn_gr(theta + as.vector(directions %*% (sigma * z)))
    ll <- -r$value
    if (!is.finite(ll)) return(list(phi = -Inf, psi = rep(NA_real_, p + q), slope = NA))
    g <- -r$gradient
    along <- as.vector(crossprod(directions, g))
    list(phi = ll - sum(z^2) / 2, psi = c(g, sigma * z * along), slope = sigma * along - z)
  }
  individual <- function(i, theta, sigma) {
    objective <- individuals[[i]]
    z <- state$mode[i, ]
    delta <- 1e-2 * state$spread[i, ]
    here <- at_node(objective, theta, sigma, z)
    factor <- NULL
    for (iteration in 1:50) {
      if (!is.finite(here$phi)) {
        if (all(z == 0)) return(NULL)
        z <- rep(0, q)
        delta <- rep(1e-2, q)
        here <- at_node(objective, theta, sigma, z)
        next
      }
      h <- vapply(seq_len(q), function(j) {
        ahead <- at_node(objective, theta, sigma, z + delta[[j]] * (seq_len(q) == j))
        -(ahead$slope - here$slope) / delta[[j]]
      }, numeric(q))
      h <- (h + t(h)) / 2
      factor <- if (all(is.finite(h))) tryCatch(chol(h), error = function(e) NULL)
      step <- if (!is.null(factor)) backsolve(factor, forwardsolve(t(factor), here$slope))
              else here$slope / max(1, max(abs(diag(h)), na.rm = TRUE))
      if (!all(is.finite(step))) return(NULL)
      size <- if (!is.null(factor)) sqrt(sum((factor %*% step)^2)) else Inf
      if (size < tolerance) break
      if (size > 3 && is.finite(size)) step <- step * 3 / size
      repeat {
        trial <- at_node(objective, theta, sigma, z + step)
        if (isTRUE(trial$phi >= here$phi - 1e-12 * abs(here$phi)) || max(abs(step)) < 1e-8) break
        step <- step / 2
      }
      z <- z + step
      here <- trial
      if (!is.null(factor)) delta <- 1e-2 * sqrt(diag(chol2inv(factor)))
    }
    if (is.null(factor)) return(NULL)
    state$mode[i, ] <- z
    state$spread[i, ] <- sqrt(diag(chol2inv(factor)))
    nodes_z <- sweep(sqrt(2) * x %*% t(backsolve(factor, diag(q))), 2L, z, `+`)
    at <- lapply(seq_len(nrow(nodes_z)), function(k) {
      if (k %in% centre_node) here else at_node(objective, theta, sigma, nodes_z[k, ])
    })
    nodes <- node_weights(log_w, vapply(at, `[[`, numeric(1), "phi"))
    if (is.null(nodes)) return(NULL)
    value <- -sum(log(diag(factor))) - q / 2 * log(pi) + nodes$log_sum
    psi <- vapply(at, `[[`, numeric(p + q), "psi")
    list(value = value, gradient = as.vector(psi %*% nodes$weights))
  }
  value_at <- function(par) {
    theta <- par[seq_len(p)]
    sigma <- exp(par[p + seq_len(q)])
    if (!all(is.finite(sigma) & sigma > 0)) return(NULL)
    value <- 0
    gradient <- numeric(p + q)
    for (i in seq_along(individuals)) {
      one <- individual(i, theta, sigma)
      if (is.null(one)) return(NULL)
      value <- value + one$value
      gradient <- gradient + one$gradient
    }
    list(value = -value, gradient = -gradient)
  }
  last <- new.env(parent = emptyenv())
  evaluate <- function(par) {
    if (identical(par, last$par)) return(last$result)
    result <- value_at(par)
    if (is.null(result)) {
      result <- list(value = Inf, gradient = rep(NA_real_, p + q))
    } else if (laplace) {
      result$gradient <- vapply(seq_along(par), function(j) {
        h <- 1e-5 * c(model$scale, rep(1, q))[[j]]
        up <- down <- par
        up[j] <- par[[j]] + h
        down[j] <- par[[j]] - h
        (value_at(up)$value - value_at(down)$value) / (2 * h)
      }, numeric(1))
      value_at(par)  # the modes at `par` again
    }
    last$par <- par
    last$result <- result
    result
  }
  structure(list(
    fn = function(par) evaluate(par)$value, gr = function(par) evaluate(par)$gradient,
    fn_gr = evaluate, scale = c(model$scale, rep(1, q)), size = observed_size(model),
    compiled = FALSE, model = NULL, nodes = if (laplace) 1L else nodes,
    modes = function(par) {
      evaluate(par)
      sigma <- exp(par[p + seq_len(q)])
      list(mode = sweep(state$mode, 2L, sigma, `*`), se = sweep(state$spread, 2L, sigma, `*`))
    },
    forget = function() for (o in individuals) close(o)),
    class = "hsmm_objective")
}

# ---------------------------------------------------------------------------
# The fit
# ---------------------------------------------------------------------------

# The fit of a model with a random effect: the search of the model
# without it (its best optimum a cheap and good start), then the marginal
# likelihood from there, over a few standard deviations.  `base` is the
# fit without the effect.
random_effect_fit <- function(model, base, control, call) {
  effect <- model$random
  marginal <- marginal_objective(model, control$nodes)
  on.exit(close(marginal))
  p <- length(model$names)
  q <- length(effect$part)
  tries <- lapply(log(c(0.05, 0.2, 0.5, 1)), function(v) c(base$par, rep(v, q)))
  values <- vapply(tries, marginal$fn, numeric(1))
  start <- tries[[which.min(values)]]
  names(start) <- c(model$names, effect$label)
  # in units of the standard errors of the fit without the effect, where
  # BFGS's first steps are of the right size
  se <- sqrt(diag(base$vcov))
  units <- c(ifelse(is.finite(se) & se > 0, se, model$scale), rep(0.2, q))
  optimised <- stats::optim(start, marginal$fn, marginal$gr, method = "BFGS",
                            control = list(maxit = control$optim$maxit,
                                           reltol = control$optim$reltol,
                                           parscale = units))
  par <- optimised$par
  names(par) <- c(model$names, effect$label)
  loglik <- -marginal$fn(par)
  curvature <- objective_hessian(par, marginal, first = control$ndeps)
  vcov <- random_vcov(curvature$hessian, marginal$scale)
  dimnames(vcov) <- list(names(par), names(par))
  modes <- marginal$modes(par)
  fixed <- unname(par[seq_len(p)])
  sd <- unname(exp(par[p + seq_len(q)]))
  natural <- natural_coef(fixed, model)
  jacobian <- natural_jacobian(fixed, model, natural)
  scale <- model$scale
  v_fixed <- vcov[seq_len(p), seq_len(p)] / outer(scale, scale)
  natural_se <- sqrt(pmax(rowSums((jacobian %*% v_fixed) * jacobian), 0))
  sd_name <- sprintf("sd[%s | %s]", effect$part, effect$group)
  fit <- base
  fit$call <- call
  fit$par <- par
  fit$vcov <- vcov
  fit$natural <- natural_parts(fixed, model)
  fit$natural$random <- data.frame(part = effect$part, group = effect$group,
                                   term = effect$term, sd = sd, stringsAsFactors = FALSE)
  fit$natural_coef <- c(natural, stats::setNames(sd, sd_name))
  fit$natural_se <- stats::setNames(c(natural_se, sd * sqrt(diag(vcov)[p + seq_len(q)])),
                                    names(fit$natural_coef))
  fit$loglik <- loglik
  fit$df <- length(par)
  fit$convergence <- optimised$convergence
  fit$message <- optimised$message
  fit$counts <- optimised$counts
  fit$converged <- optimised$convergence == 0L && length(base$collapsed) == 0L
  fit$random <- list(
    part = effect$part, group = effect$group, term = effect$term, nodes = marginal$nodes,
    loglik_without = base$loglik,
    effects = matrix(modes$mode, ncol = q, dimnames = list(levels(effect$ids), effect$part)),
    modes = data.frame(group = rep(levels(effect$ids), q),
                       part = rep(effect$part, each = nlevels(effect$ids)),
                       mode = as.vector(modes$mode), se = as.vector(modes$se),
                       stringsAsFactors = FALSE))
  fit$model <- model
  if (fit$convergence != 0L) {
    package_warning(sprintf(paste("optim() did not converge on the marginal likelihood (code",
                                  "%d): try a larger `control$maxit`"), fit$convergence),
                    class = "quendal_convergence_warning")
  } else if (anyNA(vcov)) {
    package_warning(paste("the Hessian of the marginal log-likelihood is not positive definite",
                          "at the optimum (a standard deviation near 0?): no standard errors;",
                          "see confint(method = \"profile\")"),
                    class = "quendal_standard_error_warning", parameters = names(par))
  }
  fit
}

# The covariance of the working parameters from the Hessian in units of
# their scale: NA throughout when it is not positive definite.
random_vcov <- function(hessian, scale) {
  n <- nrow(hessian)
  v <- tryCatch({
    e <- eigen((hessian + t(hessian)) / 2, symmetric = TRUE, only.values = TRUE)$values
    if (min(e) <= 1e-10 * max(abs(e))) stop("not positive definite")
    solve(hessian)
  }, error = function(e) matrix(NA_real_, n, n))
  v * outer(scale, scale)
}

# ---------------------------------------------------------------------------
# Methods
# ---------------------------------------------------------------------------

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' Conditional modes of the random effects of a fit
#'
#' Each individual's random intercept at the estimates: the mode of its
#' conditional distribution given its series, with the standard deviation
#' of that distribution (from its curvature at the mode), on the scale of
#' the linear predictor the effect adds to (the log sojourn means, the
#' emission means on their link's scale, or the log odds of the moves).
#'
#' @param object A fit of [hsmm_fit()] with a random intercept such as
#'   `sojourn_formula = ~ (1 | id)`.
#' @param ... Not used.
#' @return A data frame with one row per individual: `group` (the value of
#'   the grouping variable), `mode`, and `se`.
#' @examples
#' set.seed(3)
#' ids <- rep(c("a", "b", "c", "d"), each = 2)
#' shift <- c(a = -0.4, b = 0, c = 0.2, d = 0.4)[ids]
#' y <- lapply(shift, function(b) {
#'   path <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(exp(b) * c(8, 4)))
#'   rnorm(150, c(0, 3)[path])
#' })
#' data <- lapply(ids, function(i) data.frame(id = rep(i, 150)))
#' fit <- hsmm_fit(y, 2, sojourn_formula = ~ (1 | id), data = data, starts = 1)
#' ranef(fit)
#' @export
ranef.hsmm_fit <- function(object, ...) {
  if (is.null(object$random)) {
    argument_error(paste("`object` has no random effect: give a formula of hsmm_fit() a random",
                         "intercept such as (1 | id)"), method_call(ranef))
  }
  object$random$modes
}

# The random effect as lme4's VarCorr() prints it, for summary().
print_random <- function(random, digits) {
  cat("\nRandom effects:\n")
  table <- data.frame(Groups = random$group, Part = random$part, Name = random$term,
                      `Std.Dev.` = format(random$sd, digits = digits), check.names = FALSE)
  print(table, row.names = FALSE, right = FALSE)
}

#' @name hsmm_fit
#' @rdname hsmm_fit
#' @section Random effects across individuals:
#' Series often come from individuals (animals, patients, machines) that
#' differ.  A random intercept in one of the formulas, in the syntax of
#' \pkg{lme4}, `sojourn_formula = ~ (1 | id)`, `emission_formula = ~ x +
#' (1 | id)` or `transition_formula = ~ (1 | id)`, gives each individual an
#' effect `b[id]`, normal with mean 0 and a standard deviation `sd` that
#' is estimated, added to the linear predictor of that part in every state
#' alike: the log sojourn means (Poisson or negative binomial sojourns;
#' an individual that rests longer rests longer in every state), the
#' emission means on their link's scale (one variable), or the log odds of
#' every move against its row's reference (three states or more).  `id` is
#' a variable of `data`, one value throughout each series; an individual
#' may own several series.  Two or three formulas may each carry one,
#' with the same grouping variable: independent effects of each individual,
#' each with its standard deviation (no correlation between them, as
#' lme4's `||`).  Effects by state, `(0 + state | id)`, slopes, several in
#' one formula and effects of different groupings (crossed) are not
#' available and are refused with an error of class
#' `"quendal_random_effect_error"`; an `id` with a
#' single individual is an error, one with two a warning of class
#' `"quendal_few_groups_warning"` (the standard deviation is barely
#' estimable).
#'
#' The likelihood is the marginal one: each individual's effect integrated
#' out by adaptive Gauss-Hermite quadrature, centred at the individual's
#' conditional mode and scaled by the curvature there, with the exact
#' likelihood of its series (the same sweeps, the effect added to the
#' linear predictor) at each node.  The default of 9 nodes gives the
#' log-likelihood to about 1e-6 for individuals with a few dozen sojourns
#' each; `control = list(nodes = n)` changes it, and `nodes = 1` is the
#' Laplace approximation, cheaper and rougher (errors of order 0.01 in the
#' log-likelihood per individual).  With effects in several formulas the
#' nodes are the product grid, `nodes` per effect, turned and scaled by the
#' curvature at the joint mode: up to 100 nodes (9 x 9 for two effects by
#' default); a larger grid (three effects) is too costly, and the Laplace
#' approximation takes its place, whose gradient is then by differences of
#' its value.  The gradient is otherwise analytic: each node's
#' from the gradient sweeps, weighted by its posterior weight, with the
#' terms through the mode and the curvature, which move with the
#' parameters (for several effects, the nodes held where they are, which
#' changes the quadrature by no more than its error).  The fit starts from
#' the fit without the effect, whose search is the one described under
#' Computation.
#'
#' The standard deviation is a parameter of its own, `log(sd[part | id])`
#' in [coef()] and [vcov()], `sd[part | id]` in `natural_coef`, and counts
#' in `df`, [AIC()] and [BIC()]; `fit$natural$random` is a data frame with
#' columns `part`, `group`, `term` and `sd`, which [summary()] prints as
#' \pkg{lme4}'s `VarCorr()` does; [ranef()] gives each individual's
#' conditional mode with its standard error, and
#' `fit$random$loglik_without` the log-likelihood of the fit without the
#' effect.
#'
#' Decoding ([hsmm_posterior()], [hsmm_viterbi()]), [residuals()],
#' [fitted()], [plot()] and the forecasts of [predict()] take each series
#' at its individual's conditional mode.  For `newdata`, an individual is
#' known by the grouping variable in `data` (one value per series); a
#' series without it, or of an individual the fit has not seen, is taken at
#' the population level, the effect 0.  [simulate()] draws new effects for
#' the fit's individuals in each simulation (normal, mean 0, the fitted
#' standard deviations), so that its series are draws from the fitted
#' model, and `logLik(fit, newdata = )` is the
#' log-likelihood of the new series at those effects (given them, not
#' integrated over them).  `confint()` gives the standard deviation a Wald
#' interval on the log scale, or with `method = "profile"` the profile
#' interval from the marginal likelihood (the other parameters keep their
#' Wald intervals), which starts at 0 when the fit without the effect (the
#' profile at the boundary, sd = 0) is within the interval's drop; the
#' bootstrap is not available.  [anova()] of the fits with and without the
#' effect tests the standard deviation at 0, on the boundary of its
#' space, against the 50:50 mixture of chi-squared distributions on `Df -
#' 1` and `Df` degrees of freedom, and says so.
NULL

# ---------------------------------------------------------------------------
# Decoding, residuals and forecasts at the conditional modes
# ---------------------------------------------------------------------------

# What the likelihood functions take for the series of `model` (the fit's
# own, or new ones) at the estimates of fit `object`, as
# likelihood_inputs() gives them: with a random effect, each series at its
# individual's conditional mode (`ids`, the individual of each series),
# and at the population level (the effect 0) for an individual the fit has
# not seen.  `theta_series` then holds the emission parameters by series.
fit_inputs <- function(object, model = object$model, ids = model$random$ids) {
  if (is.null(object$random)) return(likelihood_inputs(model, object$par))
  par <- unname(object$par[seq_along(model$names)])
  effects <- object$random$effects
  b <- effects[match(as.character(ids), rownames(effects)), , drop = FALSE]
  if (nrow(b) != length(model$y)) b <- matrix(NA_real_, length(model$y), ncol(effects))
  b[is.na(b)] <- 0
  if (all(b == 0)) return(likelihood_inputs(model, par))
  directions <- model$random$directions
  each <- lapply(seq_along(model$y), function(i) {
    likelihood_inputs(model_subset(model, i), par + as.vector(directions %*% b[i, ]))
  })
  inputs <- list(init_dist = each[[1L]]$init_dist,
                 trans = lapply(each, model_trans, 1L),
                 durations = lapply(each, function(x) x$durations[[1L]]),
                 emis = lapply(each, function(x) x$emis[[1L]]),
                 theta = unpack(par, model)$theta,
                 theta_series = lapply(each, `[[`, "theta"))
  if (!is.null(each[[1L]]$starts)) inputs$starts <- lapply(each, model_start, 1L)
  inputs
}

# fit_inputs() with new effects for the fit's individuals, normal with mean
# 0 and the fitted standard deviations: the inputs of a draw from the
# fitted model, for simulate().
drawn_inputs <- function(object, model) {
  effects <- object$random$effects
  sd <- object$natural$random$sd
  object$random$effects[] <- stats::rnorm(length(effects), 0, rep(sd, each = nrow(effects)))
  fit_inputs(object, model)
}

# The emission parameters of series `i` of fit_inputs().
series_theta <- function(inputs, i) {
  if (!is.null(inputs$theta_series)) inputs$theta_series[[i]] else inputs$theta
}

# The individual of each new series: the grouping variable in `data`, NA
# (the population level) where `data` does not give it.
new_ids <- function(object, data, n_series) {
  if (is.null(object$random)) return(NULL)
  group <- object$random$group
  frames <- if (is.data.frame(data)) list(data) else data
  if (!is.list(frames) || length(frames) != n_series) return(rep(NA_character_, n_series))
  vapply(frames, function(frame) {
    if (!is.data.frame(frame) || !group %in% names(frame)) return(NA_character_)
    values <- unique(as.character(frame[[group]]))
    if (length(values) == 1L) values else NA_character_
  }, character(1))
}

# ---------------------------------------------------------------------------
# Profile of the standard deviation
# ---------------------------------------------------------------------------

# confint(method = "profile") of a fit with a random effect: the profile
# interval of the standard deviation, where the profile log-likelihood
# (the marginal one maximised over the other parameters) drops by half
# the chi-squared quantile of `level`; the other parameters keep their
# Wald intervals.  At sd = 0 the profile is the fit without the effect:
# when it is within the drop, the interval starts at 0, the boundary.
random_profile <- function(object, level, which, call) {
  bounds <- wald_intervals(object, level)
  q <- length(object$random$part)
  n_natural <- length(object$natural_coef)
  wanted <- intersect(which, n_natural - q + seq_len(q))
  if (length(wanted) == 0L) return(bounds)
  model <- object$model
  marginal <- marginal_objective(model, object$random$nodes)
  on.exit(close(marginal))
  p <- length(model$names)
  best <- object$loglik
  drop <- stats::qchisq(level, 1) / 2
  se <- sqrt(diag(object$vcov))
  units <- c(ifelse(is.finite(se[seq_len(p)]) & se[seq_len(p)] > 0, se[seq_len(p)],
                    model$scale), rep(0.2, q))
  for (k in wanted) {
    j <- p + k - (n_natural - q)  # its working parameter
    others <- setdiff(seq_len(p + q), j)
    rest <- unname(object$par[others])
    # the profile at log sd `v`, from the last point reached
    profile_at <- function(v) {
      full <- function(t) {
        out <- numeric(p + q)
        out[others] <- t
        out[j] <- v
        out
      }
      fn <- function(t) marginal$fn(full(t))
      gr <- function(t) marginal$gr(full(t))[others]
      run <- tryCatch(stats::optim(rest, fn, gr, method = "BFGS",
                                   control = list(maxit = 200L, reltol = 1e-10,
                                                  parscale = units[others])),
                      error = function(e) list(value = Inf))
      if (is.finite(run$value)) rest <<- run$par
      -run$value
    }
    excess <- function(v) min(best - profile_at(v) - drop, 1e10)
    v_hat <- unname(object$par[[j]])
    step <- if (is.finite(se[[j]]) && se[[j]] > 0) se[[j]] else 0.5
    end_on <- function(direction) {
      rest <<- unname(object$par[others])
      inner <- v_hat
      for (attempt in 1:12) {
        outer <- inner + direction * step * 2^(attempt - 1L) / 2
        if (excess(outer) > 0) {
          root <- stats::uniroot(excess, sort(c(inner, outer)), tol = 1e-4)$root
          return(exp(root))
        }
        inner <- outer
      }
      NA_real_
    }
    # the boundary: at sd = 0 the profile is the fit without the effect
    # (the others' effects kept, where there are others)
    at_zero <- if (q == 1L) object$random$loglik_without else {
      rest <- unname(object$par[others])
      profile_at(log(1e-8))
    }
    bounds$lower[k] <- if (best - at_zero <= drop) 0 else end_on(-1)
    bounds$upper[k] <- end_on(1)
  }
  bounds
}

# The nodes' log weights plus their log-likelihoods `phi`, summed in log
# space: the log of the sum and each node's share of it (NULL where no
# node has a finite term).
node_weights <- function(log_w, phi) {
  t <- log_w + phi
  top <- max(t)
  if (!is.finite(top)) return(NULL)
  weights <- exp(t - top)
  total <- sum(weights)
  list(log_sum = top + log(total), weights = weights / total)
}
