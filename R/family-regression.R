# Covariates on the mean of a family (`emission_formula` of hsmm_fit()): a
# family whose functions take the rows of the emission design as a third
# argument, `x`, and whose mean is `inverse link(x' beta + offset)`, with
# coefficients per state.

# A family whose mean is `inverse link(x' beta + offset)`, with coefficients
# `beta` per state in place of the parameter the mean sets.  `columns` are
# the columns of the emission design it uses, `offset` the column of its
# offset (or NA).
regression_family <- function(family, columns, coefficient_names, offset = NA_integer_) {
  mean <- family$mean
  set_at <- match(mean$parameter, family$parameters)
  others <- family$parameters[-set_at]
  inverse_link <- link_functions[[mean$link]]
  coefficients <- paste0(mean$parameter, ":", coefficient_names)
  parameters <- c(coefficients, others)
  n_coef <- length(coefficients)
  link <- c(rep(list(link_functions$identity), n_coef), family$link[others])
  names(link) <- parameters
  base_labels <- family_labels(family)
  kept <- match(others, family$parameters)
  labels <- list(base = c(rep(mean$parameter, n_coef), base_labels$base[kept]),
                 link = c(rep(mean$link, n_coef), base_labels$link[kept]),
                 suffix = c(paste0(":", coefficient_names), base_labels$suffix[kept]),
                 natural_link = c(rep(mean$link, n_coef), base_labels$natural_link[kept]))
  predictor <- function(theta, x) {
    eta <- as.vector(x[, columns, drop = FALSE] %*% theta[seq_len(n_coef)])
    if (!is.na(offset)) eta <- eta + x[, offset]
    eta
  }
  # the base family's parameters at each row: the mean parameter set from
  # the mean, vectors where they vary
  base_theta <- function(theta, x) {
    mu <- inverse_link$to_natural(predictor(theta, x))
    own <- as.list(theta[-seq_len(n_coef)])
    names(own) <- others
    full <- c(own, stats::setNames(list(mean$set(mu, own)), mean$parameter))
    list(theta = full[family$parameters], mu = mu, eta = predictor(theta, x), own = own)
  }
  # the base family's own data by row (the sizes of a binomial) are columns
  # of the same design
  inner <- function(x) if (takes_rows(family)) x
  density <- function(y, theta, x) family_density(family, y, base_theta(theta, x)$theta, inner(x))
  gradient <- function(y, theta, x) {
    b <- base_theta(theta, x)
    g <- matrix(family_gradient(family, y, b$theta, inner(x)), length(y))
    colnames(g) <- family$parameters
    dset <- mean$dset(b$mu, b$own)  # d(set parameter)/d(mu) and d/d(others)
    dmu <- inverse_link$dnatural(b$eta)
    g_set <- g[, mean$parameter]
    d_coef <- (g_set * dset$mu * dmu) * x[, columns, drop = FALSE]
    d_others <- vapply(others, function(p) {
      g[, p] + if (is.null(dset[[p]])) 0 else g_set * dset[[p]]
    }, numeric(length(y)))
    cbind(d_coef, matrix(d_others, length(y)))
  }
  cdf <- function(y, theta, x) family_cdf(family, y, base_theta(theta, x)$theta, inner(x))
  random <- function(n, theta, x) family_random(family, n, base_theta(theta, x)$theta, inner(x))
  regressed <- if (is.null(mean$regressed)) mean$natural else mean$regressed
  start <- function(y, n_states, x) {
    base <- family_start(family, y, n_states, inner(x))
    design <- x[, columns, drop = FALSE]
    # the link of the values (on the scale of what the covariates act on),
    # away from log(0): counts half a count, other values half their
    # smallest positive one, in their own units
    positive <- y[y > 0]
    away <- if (isTRUE(family$discrete) || length(positive) == 0L) 0.5
            else if (length(positive) < length(y)) min(positive) / 2 else 0
    working <- if (!is.null(mean$response)) {
      inverse_link$to_working(if (takes_rows(family)) mean$response(y, x) else mean$response(y))
    } else if (mean$link == "log") log(y + away) else inverse_link$to_working(y)
    z <- if (is.na(offset)) working else working - x[, offset]
    slopes <- tryCatch(stats::lm.fit(design, z)$coefficients, error = function(e) NULL)
    slopes[!is.finite(slopes)] <- 0
    if (is.null(slopes)) slopes <- numeric(n_coef)
    centre <- colMeans(design)
    offset_mean <- if (is.na(offset)) 0 else mean(x[, offset])
    intercept <- match("(Intercept)", coefficient_names)
    out <- matrix(0, n_states, length(parameters), dimnames = list(NULL, parameters))
    for (m in seq_len(n_states)) {
      target <- inverse_link$to_working(regressed(base[m, ]))
      beta <- slopes
      if (!is.na(intercept)) {
        beta[intercept] <- 0
        beta[intercept] <- target - sum(centre * beta) - offset_mean
      }
      out[m, ] <- c(beta, base[m, others])
    }
    out
  }
  # the spread is kept where it does not depend on the mean (the normal's
  # sd, not the gamma's)
  spread_without_mean <- function(theta) {
    full <- stats::setNames(rep(NA_real_, length(family$parameters)), family$parameters)
    full[others] <- theta[-seq_len(n_coef)]
    family$spread(full)
  }
  spread <- if (!is.null(family$spread) &&
                is.finite(suppressWarnings(spread_without_mean(rep(1, length(parameters)))))) {
    spread_without_mean
  }
  # a coefficient moves the linear predictor, whose scale is the values'
  # spread (identity link) or 1 (log link), by its covariate's spread;
  # the other parameters as in the family
  scale <- function(y, x) {
    predictor <- if (mean$link == "identity") data_spread(y) else 1
    design <- x[, columns, drop = FALSE]
    coefficient <- vapply(seq_len(n_coef), function(k) {
      v <- design[, k]
      if (all(v == v[1L])) return(predictor / max(abs(v[1L]), 1e-300))
      predictor / data_spread(v)
    }, numeric(1))
    base <- family_scale(family, y)
    c(coefficient, base[others])
  }
  support <- if (!is.null(family$support)) {
    function(y, x) if (takes_rows(family)) family$support(y, x) else family$support(y)
  }
  left_cdf <- if (!is.null(family$left_cdf)) {
    function(y, theta, x) family_left_cdf(family, y, base_theta(theta, x)$theta, inner(x))
  }
  structure(list(
    name = family$name, parameters = parameters, density = density,
    gradient = if (!is.null(family$gradient)) gradient, cdf = cdf, random = random,
    link = link, start = start, discrete = family$discrete, left_cdf = left_cdf,
    support = support, spread = spread, scale = scale, labels = labels, base = family,
    coefficients = coefficients, coefficient_names = coefficient_names,
    columns = columns, offset = offset,
    # the base family's parameters at the rows of `x`: a list of vectors
    base_at = function(theta, x) base_theta(theta, x)$theta),
    class = c("hsmm_regression", "hsmm_family"))
}

# The mean of each built-in family: which parameter it sets (`set(mu, own)`
# gives that parameter from the mean and the other parameters), the
# derivatives of that (`dset()`: `mu`, and one per other parameter it
# depends on) and the mean at a state's parameters (`natural()`).
mean_questions <- list(
  normal = list(parameter = "mean", link = "identity",
                set = function(mu, own) mu, dset = function(mu, own) list(mu = 1),
                natural = function(theta) theta[["mean"]]),
  poisson = list(parameter = "lambda", link = "log",
                 set = function(mu, own) mu, dset = function(mu, own) list(mu = 1),
                 natural = function(theta) theta[["lambda"]]),
  gamma = list(parameter = "rate", link = "log",
               set = function(mu, own) own$shape / mu,
               dset = function(mu, own) list(mu = -own$shape / mu^2, shape = 1 / mu),
               natural = function(theta) theta[["shape"]] / theta[["rate"]]))

# A fit's family with covariates as it was before them (the fit's formula
# gives them again).
has_covariates.hsmm_regression <- function(part) TRUE
without_covariates.hsmm_regression <- function(part) part$base

# No compiled form: the objective calls the family with its covariates.
compiled_family.hsmm_regression <- function(family) NULL

# Its centre is not one number.
takes_spread_start.hsmm_regression <- function(family) FALSE

# The coefficients, one matrix (coefficients x states), labelled by the
# mean they act on.
regression_tables.hsmm_regression <- function(family, theta) {
  table <- t(theta[, seq_along(family$coefficients), drop = FALSE])
  dimnames(table) <- list(family$coefficient_names, sprintf("state %d", seq_len(nrow(theta))))
  stats::setNames(list(table), regression_label(family))
}

# "mean", "log(lambda)": the mean a regression acts on, through its link.
regression_label <- function(family) {
  mean <- family$base$mean
  if (mean$link == "identity") mean$parameter else sprintf("%s(%s)", mean$link, mean$parameter)
}

regression_columns.hsmm_regression <- function(family) seq_along(family$coefficients)

