#' Emission families for hsmm_fit()
#'
#' An emission family says how an observation is distributed given the
#' state: its parameters, their density, distribution function and random
#' generator, the scale on which the optimiser sees each parameter, and how
#' to start from the data.  `hsmm_normal()`, `hsmm_poisson()` and
#' `hsmm_gamma()` are the first families that [hsmm_fit()] knows by name
#' (the others are in [hsmm_families]);
#' `hsmm_family()` makes others.  `hsmm_mvnormal()` is the family of
#' several normal variables with a covariance matrix per state
#' (`emission = "mvnormal"`).
#'
#' Each state has its own value of every parameter.  The optimiser works
#' on an unconstrained *working* scale, one link per parameter: `"identity"`,
#' `"log"` (for a positive parameter) or `"logit"` (for a probability), or
#' a list with three functions: `to_natural(w)`, `dnatural(w)`, its
#' derivative, and `to_working(x)`, its inverse; an optional element `name`
#' labels the working parameter (`"name(parameter)"`).
#'
#' The gradient of the log-likelihood needs the derivative of the density
#' with respect to each parameter.  When the family has a `gradient`
#' function it is used, and chained with `dnatural()`; otherwise the
#' derivative is taken by central differences of `density()` on the working
#' scale, with step `1e-5 * max(s, |w|)` for a parameter of scale `s` (see
#' `scale`), which is accurate to about eight
#' digits and costs two more calls of `density()` per parameter and state.
#'
#' @param name A short name for printing, such as `"normal"`.
#' @param parameters Character vector, the names of the parameters on the
#'   natural scale, such as `c("mean", "sd")`.
#' @param density `function(y, theta)`: the density (or probability) of
#'   each value of the numeric vector `y`, for the named numeric vector
#'   `theta` of one state's parameters.
#' @param cdf `function(y, theta)`: the distribution function, used by
#'   [residuals.hsmm_fit()].
#' @param random `function(n, theta)`: `n` draws, used by
#'   [simulate.hsmm_fit()].
#' @param link One link per parameter: a character vector or a list, in the
#'   order of `parameters` (or named by them).  See Details.
#' @param start `function(y, n_states)`: starting values from the observed
#'   values `y` (missing ones removed, all series together), a matrix with
#'   one row per state and one column per parameter on the natural scale.
#'   Sorting `y` and splitting it into `n_states` groups of equal size, one
#'   per state, works well; the built-in families do that.
#' @param discrete `TRUE` for a family of whole numbers, whose residuals
#'   then take the mid-point of the distribution function at `y - 1` and
#'   `y`.
#' @param gradient Optional `function(y, theta)`: the derivative of
#'   `density(y, theta)` with respect to each natural parameter, a matrix
#'   with one row per value of `y` and one column per parameter.
#' @param support Optional `function(y)`: `TRUE` for each value of `y` the
#'   family can produce.  [hsmm_fit()] refuses data outside it.
#' @param spread Optional `function(theta)`: the standard deviation of the
#'   distribution at the natural parameters `theta` of one state (a named
#'   vector), for continuous families whose likelihood is unbounded when a
#'   state collapses onto a single value.  [hsmm_fit()] then keeps it above
#'   a floor and says when a state reached it (see its section on
#'   collapsed states).
#' @param mean Optional: the distribution's mean.  A `function(theta)`
#'   giving the mean at the natural parameters `theta` of one state, used
#'   by [fitted.hsmm_fit()] and [predict.hsmm_fit()]; or, to allow
#'   covariates on the mean too (`emission_formula` of [hsmm_fit()]), the
#'   name of a parameter that is the mean itself, whose link then links
#'   the mean to the covariates (`"identity"`, `"log"` or `"logit"`), or,
#'   for a family whose mean is a function of several parameters, a list
#'   with `parameter` (the one the mean sets), `link` (`"identity"`,
#'   `"log"` or `"logit"`), `set = function(mu, own)` (that parameter from
#'   the mean `mu`, a vector, and the list `own` of the other parameters),
#'   `dset = function(mu, own)` (a list of its derivatives: `mu` with
#'   respect to the mean, and one named by each other parameter it depends
#'   on) and `natural = function(theta)` (the mean at one state's
#'   parameters).  Where the covariates act on something other than the
#'   mean itself (the probability of a binomial, whose mean is `size *
#'   prob`; the mean of the non-zero part of a zero-inflated family), the
#'   list also has `regressed = function(theta)`, that quantity at one
#'   state's parameters (what `set()` takes as `mu`), and may have
#'   `response = function(y)`, the observations on its scale, from which
#'   the starting coefficients are regressed (by default `y`, or
#'   `log(y + 0.5)` for a log link).  `NULL` (the default): not available;
#'   the family then takes no covariates, and fitted values and forecast
#'   means are `NA`.
#' @param quantile Optional `function(p, theta)`: the quantile function, the
#'   inverse of `cdf`, for the probabilities `p`.  [predict.hsmm_fit()]
#'   uses it to bracket the quantiles of a mixture of states; without it
#'   (`NULL`), they are bracketed by a search from 0 outwards.
#' @param scale Optional `function(y)`: the typical size of each working
#'   parameter given the observed values `y`, one positive number per
#'   parameter in the order of `parameters`.  The optimiser of [hsmm_fit()]
#'   measures each working parameter in these units, so that its search,
#'   and the steps of the differences behind the standard errors, do not
#'   depend on the units of the data.  By default (`NULL`), the spread of
#'   `y` (the interquartile range over 1.349, at least the precision to
#'   which `y` is recorded) for a parameter with the identity link, and 1
#'   for the others, whose working values change by about 1 whatever the
#'   units: the built-in families answer so too.
#'
#' @return An object of class `"hsmm_family"`, a list with these elements
#'   (the links as lists of three functions and a name).
#' @seealso [hsmm_fit()]; [hsmm_families] for the other families that it
#'   knows by name.
#' @examples
#' hsmm_normal()
#'
#' # exponential emissions, with the derivative left to differences
#' exponential <- hsmm_family(
#'   "exponential", "rate",
#'   density = function(y, theta) dexp(y, theta[["rate"]]),
#'   cdf = function(y, theta) pexp(y, theta[["rate"]]),
#'   random = function(n, theta) rexp(n, theta[["rate"]]),
#'   link = "log",
#'   start = function(y, n_states) {
#'     groups <- split(sort(y), cut(seq_along(y), n_states, labels = FALSE))
#'     cbind(rate = 1 / vapply(groups, mean, numeric(1)))
#'   },
#'   support = function(y) y >= 0,
#'   mean = function(theta) 1 / theta[["rate"]],
#'   quantile = function(p, theta) qexp(p, theta[["rate"]]))
#' exponential
#'
#' set.seed(3)
#' y <- rexp(150, rep(c(1, 0.1), each = 25))
#' fit <- hsmm_fit(y, 2, emission = exponential, starts = 1)
#' fit$natural$emission
#'
#' # two correlated normal variables
#' hsmm_mvnormal(c("u", "v"))
#' @export
hsmm_family <- function(name, parameters, density, cdf, random, link, start,
                        discrete = FALSE, gradient = NULL, support = NULL, spread = NULL,
                        mean = NULL, quantile = NULL, scale = NULL) {
  call <- sys.call()
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    argument_error(sprintf("`name` must be a single string, got %s", describe(name)), call)
  }
  if (!is.character(parameters) || length(parameters) < 1L || anyNA(parameters) ||
      anyDuplicated(parameters) || any(parameters == "")) {
    argument_error(sprintf("`parameters` must be distinct names, one per parameter, got %s",
                           describe(parameters)), call)
  }
  functions <- list(density = density, cdf = cdf, random = random, start = start)
  if (!is.null(gradient)) functions$gradient <- gradient
  if (!is.null(support)) functions$support <- support
  if (!is.null(spread)) functions$spread <- spread
  if (!is.null(quantile)) functions$quantile <- quantile
  if (!is.null(scale)) functions$scale <- scale
  for (arg in names(functions)) {
    if (!is.function(functions[[arg]])) {
      argument_error(sprintf("`%s` must be a function, got %s", arg,
                             describe(functions[[arg]])), call)
    }
  }
  if (!isTRUE(discrete) && !isFALSE(discrete)) {
    argument_error(sprintf("`discrete` must be TRUE or FALSE, got %s", describe(discrete)), call)
  }
  link <- family_links(link, parameters, call)
  structure(list(name = name, parameters = parameters, density = density, cdf = cdf,
                 random = random, link = link, start = start,
                 discrete = discrete, gradient = gradient, support = support,
                 spread = spread, mean = family_mean(mean, parameters, link, call),
                 quantile = quantile, scale = scale),
            class = "hsmm_family")
}

# The links that may relate a mean to covariates.
mean_links <- c("identity", "log", "logit")

# The `mean` of a family as a list (parameter, link, set, dset, natural,
# and optionally regressed and response), or NULL.
family_mean <- function(mean, parameters, link, call) {
  if (is.null(mean)) return(NULL)
  # the mean alone, for fitted values and forecasts: no covariates on it
  if (is.function(mean)) return(list(natural = mean))
  if (is.character(mean) && length(mean) == 1L && mean %in% parameters) {
    name <- link[[mean]]$name
    if (!name %in% mean_links) {
      argument_error(sprintf(paste("`mean` must be a parameter with link \"identity\", \"log\"",
                                   "or \"logit\", got \"%s\" with link \"%s\""), mean, name),
                     call)
    }
    return(list(parameter = mean, link = name, set = function(mu, own) mu,
                dset = function(mu, own) list(mu = 1),
                natural = function(theta) theta[[mean]]))
  }
  fields <- c("set", "dset", "natural")
  optional <- c("regressed", "response")
  if (!is.list(mean) || !isTRUE(mean$parameter %in% parameters) ||
      !isTRUE(mean$link %in% mean_links) ||
      !all(vapply(fields, function(f) is.function(mean[[f]]), logical(1))) ||
      !all(vapply(optional, function(f) is.null(mean[[f]]) || is.function(mean[[f]]),
                  logical(1)))) {
    argument_error(sprintf(paste("`mean` must be a function, the name of a parameter (%s), or",
                                 "a list of parameter, link (\"identity\", \"log\" or",
                                 "\"logit\"), set, dset and natural (and optionally regressed",
                                 "and response); got %s"), paste(parameters, collapse = ", "),
                           describe(mean)), call)
  }
  mean[c("parameter", "link", fields, intersect(optional, names(mean)))]
}

# The links of `parameters`, as lists of to_natural, dnatural, to_working
# and name, in the order of `parameters`.
family_links <- function(link, parameters, call) {
  if (is.character(link)) link <- as.list(link)
  else if (is.list(link) && is.function(link$to_natural)) link <- list(link)
  if (is.list(link) && length(link) == 1L && is.null(names(link))) {
    link <- rep(link, length(parameters))
  }
  if (!is.list(link) || length(link) != length(parameters)) {
    argument_error(sprintf("`link` must give one link per parameter (%d), got %s",
                           length(parameters), describe(link)), call)
  }
  if (!is.null(names(link))) {
    if (!setequal(names(link), parameters)) {
      argument_error(sprintf("the names of `link` must be those of `parameters` (%s)",
                             paste(parameters, collapse = ", ")), call)
    }
    link <- link[parameters]
  }
  names(link) <- parameters
  lapply(link, make_link, call = call)
}

make_link <- function(link, call) {
  if (is.character(link) && length(link) == 1L) {
    known <- link_functions
    if (!link %in% names(known)) {
      argument_error(sprintf("a link given by name must be one of %s, got \"%s\"",
                             paste(sprintf("\"%s\"", names(known)), collapse = ", "), link),
                     call)
    }
    return(known[[link]])
  }
  needed <- c("to_natural", "dnatural", "to_working")
  if (!is.list(link) || !all(vapply(needed, function(f) is.function(link[[f]]), logical(1)))) {
    argument_error(paste("a link must be \"identity\", \"log\", \"logit\" or a list of the",
                         "functions to_natural, dnatural and to_working"), call)
  }
  list(name = if (is.null(link$name)) "w" else link$name, to_natural = link$to_natural,
       dnatural = link$dnatural, to_working = link$to_working)
}

# The links known by name.  Like the built-in families, they are made once,
# so that two fits of the same model hold identical functions.
link_functions <- list(
  identity = list(name = "identity", to_natural = function(w) w,
                  dnatural = function(w) rep(1, length(w)), to_working = function(x) x),
  log = list(name = "log", to_natural = function(w) exp(w), dnatural = function(w) exp(w),
             to_working = function(x) log(x)),
  logit = list(name = "logit", to_natural = function(w) stats::plogis(w),
               dnatural = function(w) stats::dlogis(w), to_working = function(x) stats::qlogis(x)))

# Observed values sorted and split into `n_states` groups of (nearly) equal
# size, lowest first: the usual way to start a family's parameters.  Ties
# may fall in different groups, so no group is empty while there are at
# least as many values as states.
quantile_groups <- function(y, n_states) {
  y <- sort(y)
  if (n_states == 1L) return(list(y))
  split(y, cut(seq_along(y), n_states, labels = FALSE))
}

# The spread within a group, or a fraction of the overall one when the
# group has too few distinct values to have any, and at least half the
# precision to which the values are recorded.
group_sd <- function(group, y, n_states) {
  floor <- max(scaled_sd(y) / (10 * n_states), recorded_precision(y) / 2, na.rm = TRUE)
  s <- if (length(group) > 1L) scaled_sd(group) else 0
  max(s, floor, na.rm = TRUE)
}

# sd() of values whose squares may overflow (beyond 1e154) or underflow:
# computed on the values divided by a power of 2 near the largest, which
# changes no bit of the result where sd() itself is finite.
scaled_sd <- function(x) {
  unit <- power_of_two(x)
  unit * stats::sd(x / unit)
}

# A power of 2 near the largest magnitude of `x` (1 for zeros only), by
# which `x` can be divided and multiplied back exactly.
power_of_two <- function(x) {
  largest <- suppressWarnings(max(abs(x), na.rm = TRUE))
  if (!is.finite(largest) || largest == 0) return(1)
  2^floor(log2(largest))
}

# The spread of observed values, in their units: the interquartile range
# over 1.349 (the standard deviation, for normal values), or where half of
# them or more are equal, their mean distance from the median; at least
# the precision to which they are recorded.  Robust, and free of squares
# that could overflow.
data_spread <- function(values) {
  values <- values[!is.na(values)]
  if (length(values) == 0L) return(1)
  q <- stats::quantile(values, c(0.25, 0.5, 0.75), names = FALSE)
  s <- (q[3L] - q[1L]) / 1.349
  if (!(s > 0)) s <- mean(abs(values - q[2L]))
  max(s, recorded_precision(values))
}

# The scale of each working parameter of `family` (see `scale` of
# hsmm_family()) for the observed values `y` (and rows `x` of the emission
# design, for a family with covariates): the family's own answer, or the
# spread of `y` for parameters with the identity link and 1 for the others.
family_scale <- function(family, y, x = NULL) {
  p <- length(family$parameters)
  out <- if (!is.null(family$scale)) {
    if (is.null(x)) family$scale(y) else family$scale(y, x)
  } else {
    identity_link <- vapply(family$link, `[[`, character(1), "name") == "identity"
    ifelse(identity_link, data_spread(y), 1)
  }
  if (!is.numeric(out) || length(out) != p || !all(is.finite(out) & out > 0)) {
    stop(sprintf("the scale() of the %s family must return %d positive numbers, got %s",
                 family$name, p, describe(out)), call. = FALSE)
  }
  stats::setNames(as.double(out), family$parameters)
}

#' @rdname hsmm_family
#' @details `hsmm_normal()`: parameters `mean` (identity link) and `sd` (log
#'   link).  `hsmm_poisson()`: `lambda` (log link), counts.  `hsmm_gamma()`:
#'   `shape` and `rate` (both log links), positive values, with density
#'   `dgamma(y, shape, rate)`.  All three know their quantile function, and
#'   their means, for fitted values and for covariates: the normal's `mean`
#'   (identity link), the Poisson's `lambda` (log link) and the gamma's
#'   `shape / rate` (log link, through `rate`, with `shape` free).
#' @export
hsmm_normal <- function() {
  f <- builtin_normal
  family <- hsmm_family("normal", c("mean", "sd"), f$density, f$cdf, f$random,
                        c("identity", "log"), f$start, gradient = f$gradient, spread = f$spread,
                        mean = mean_questions$normal, quantile = f$quantile, scale = f$scale)
  builtin(family, "normal")
}

#' @rdname hsmm_family
#' @export
hsmm_poisson <- function() {
  f <- builtin_poisson
  family <- hsmm_family("poisson", "lambda", f$density, f$cdf, f$random, "log", f$start,
                        discrete = TRUE, gradient = f$gradient, support = f$support,
                        mean = mean_questions$poisson, quantile = f$quantile, scale = f$scale)
  builtin(family, "poisson")
}

#' @rdname hsmm_family
#' @param zero_mass For the positive families ([hsmm_gamma()],
#'   [hsmm_weibull()], [hsmm_lognormal()], [hsmm_exponential()]): `TRUE`
#'   adds a point mass at 0, see [hsmm_families].
#' @export
hsmm_gamma <- function(zero_mass = FALSE) {
  check_zero_mass(zero_mass, sys.call())
  f <- builtin_gamma
  family <- hsmm_family("gamma", c("shape", "rate"), f$density, f$cdf, f$random,
                        c("log", "log"), f$start, gradient = f$gradient, support = f$support,
                        spread = f$spread, mean = mean_questions$gamma, quantile = f$quantile,
                        scale = f$scale)
  if (zero_mass) return(compiled_family(zero_mass_family(family), "gamma"))
  builtin(family, "gamma")
}

# Marks a built-in family, whose densities and gradient sums a fit's
# objective takes from compiled code (series_emission(),
# emission_gradient()): the same values, without R calls per state.
builtin <- function(family, kind) {
  family$builtin <- kind
  family
}

# The code of the compiled family for `family` (`family_code`, R/enum.R),
# or NULL: for any other family, and for a built-in one whose
# density, gradient or spread has been replaced since.
builtin_kind <- function(family) {
  kind <- family$builtin
  own <- switch(if (is.character(kind)) kind else "",
                normal = builtin_normal, poisson = builtin_poisson, gamma = builtin_gamma)
  if (is.null(own) || !identical(family$density, own$density) ||
      !identical(family$gradient, own$gradient) || !identical(family$spread, own$spread)) {
    return(NULL)
  }
  family_code[[kind]]
}

# The parameter `name` of one state (a named vector) or of every state (a
# matrix with a column per parameter): the built-in families' spreads
# answer for all states at once (spread_margin()).
builtin_parameter <- function(theta, name) if (is.matrix(theta)) theta[, name] else theta[[name]]

# The functions of the built-in families.
builtin_normal <- list(
  density = function(y, theta) stats::dnorm(y, theta[["mean"]], theta[["sd"]]),
  cdf = function(y, theta) stats::pnorm(y, theta[["mean"]], theta[["sd"]]),
  random = function(n, theta) stats::rnorm(n, theta[["mean"]], theta[["sd"]]),
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    cbind(mean = vapply(groups, mean, numeric(1)),
          sd = vapply(groups, group_sd, numeric(1), y = y, n_states = n_states))
  },
  gradient = function(y, theta) {
    z <- (y - theta[["mean"]]) / theta[["sd"]]
    f <- stats::dnorm(y, theta[["mean"]], theta[["sd"]])
    cbind(mean = f * z / theta[["sd"]], sd = f * (z^2 - 1) / theta[["sd"]])
  },
  spread = function(theta) builtin_parameter(theta, "sd"),
  scale = function(y) c(mean = data_spread(y), sd = 1),
  mean = function(theta) theta[["mean"]],
  quantile = function(p, theta) stats::qnorm(p, theta[["mean"]], theta[["sd"]]))

builtin_poisson <- list(
  density = function(y, theta) stats::dpois(y, theta[["lambda"]]),
  cdf = function(y, theta) stats::ppois(y, theta[["lambda"]]),
  random = function(n, theta) stats::rpois(n, theta[["lambda"]]),
  start = function(y, n_states) {
    means <- vapply(quantile_groups(y, n_states), mean, numeric(1))
    cbind(lambda = pmax(means, 0.1 * max(mean(y), 0.1)))
  },
  gradient = function(y, theta) {
    lambda <- theta[["lambda"]]
    cbind(lambda = stats::dpois(y, lambda) * (y / lambda - 1))
  },
  support = function(y) y >= 0 & y == round(y),
  scale = function(y) c(lambda = 1),
  mean = function(theta) theta[["lambda"]],
  quantile = function(p, theta) stats::qpois(p, theta[["lambda"]]))

builtin_gamma <- list(
  density = function(y, theta) stats::dgamma(y, theta[["shape"]], theta[["rate"]]),
  cdf = function(y, theta) stats::pgamma(y, theta[["shape"]], theta[["rate"]]),
  random = function(n, theta) stats::rgamma(n, theta[["shape"]], theta[["rate"]]),
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    # squares in units of a power of 2 near the largest value, which cannot
    # overflow: the same numbers where they do not
    unit <- power_of_two(y)
    means <- vapply(groups, mean, numeric(1)) / unit
    # the groups are narrow slices of the data: widen them, so that the
    # states start out overlapping
    vars <- (vapply(groups, group_sd, numeric(1), y = y, n_states = n_states) / unit)^2 +
      stats::var(y / unit) / n_states^2
    cbind(shape = means^2 / vars, rate = means / vars / unit)
  },
  gradient = function(y, theta) {
    shape <- theta[["shape"]]
    rate <- theta[["rate"]]
    f <- stats::dgamma(y, shape, rate)
    cbind(shape = f * (log(rate) - digamma(shape) + log(y)), rate = f * (shape / rate - y))
  },
  spread = function(theta) {
    sqrt(builtin_parameter(theta, "shape")) / builtin_parameter(theta, "rate")
  },
  support = function(y) y > 0,
  scale = function(y) c(shape = 1, rate = 1),
  mean = function(theta) theta[["shape"]] / theta[["rate"]],
  quantile = function(p, theta) stats::qgamma(p, theta[["shape"]], theta[["rate"]]))

# The families known by name.
family_names <- c("normal", "poisson", "gamma", "bernoulli", "binomial", "categorical", "negbin",
                  "zipoisson", "zinegbin", "student", "lognormal", "weibull", "exponential",
                  "beta", "vonmises", "wrpcauchy")

# The family that `emission` names or is.
as_family <- function(emission, call) {
  if (inherits(emission, "hsmm_family")) return(emission)
  chosen <- match_choice(emission, "emission", family_names, call,
                         or = ", \"mvnormal\" (for a matrix `y`) or a family made by hsmm_family()")
  switch(chosen, normal = hsmm_normal(), poisson = hsmm_poisson(), gamma = hsmm_gamma(),
         bernoulli = hsmm_binomial(1),
         binomial = argument_error(paste("`emission` \"binomial\" needs `size`, the number of",
                                         "trials: use `emission = hsmm_binomial(size)`"), call),
         categorical = argument_error(paste("`emission` \"categorical\" needs the levels: give",
                                            "`y` as a factor (or whole numbers 1 to L), or use",
                                            "`emission = hsmm_categorical(levels)`"), call),
         negbin = hsmm_negbin(), zipoisson = hsmm_zipoisson(), zinegbin = hsmm_zinegbin(),
         student = hsmm_student(), lognormal = hsmm_lognormal(), weibull = hsmm_weibull(),
         exponential = hsmm_exponential(), beta = hsmm_beta(), vonmises = hsmm_vonmises(),
         wrpcauchy = hsmm_wrpcauchy())
}

# ---------------------------------------------------------------------------
# Pieces shared by the families of R/family-*.R
# ---------------------------------------------------------------------------

# A family made by hsmm_family() from a list of its functions `f`, with the
# further elements `...` that only the package's own families have (see
# R/emissions.R for how the fit reads them).
r_family <- function(name, parameters, link, f, discrete = FALSE, ...) {
  family <- hsmm_family(name, parameters, f$density, f$cdf, f$random, link, f$start,
                        discrete = discrete, gradient = f$gradient, support = f$support,
                        spread = f$spread, mean = f$mean, quantile = f$quantile,
                        scale = f$scale)
  extras <- list(...)
  family[names(extras)] <- extras
  family
}

check_zero_mass <- function(zero_mass, call) {
  if (!isTRUE(zero_mass) && !isFALSE(zero_mass)) {
    argument_error(sprintf("`zero_mass` must be TRUE or FALSE, got %s", describe(zero_mass)),
                   call)
  }
}

# f * score, where the score may be infinite at a value whose density is 0:
# the derivative of the density there is 0 (on the working scale the link's
# derivative, 0 too, multiplies it).
times_score <- function(f, score) {
  out <- f * score
  out[f == 0] <- 0
  out
}

# u / (1 + u) - log(1 + u), without the cancellation of the two for small u
# (it is -u^2 / 2 + 2 u^3 / 3 - ...): the part of the derivatives of the
# Student and negative binomial densities that is of order 1 / df^2 or
# 1 / size^2 as those grow.
ratio_less_log <- function(u) {
  out <- u / (1 + u) - log1p(u)
  small <- which(abs(u) < 0.01)  # NaN stays NaN
  if (length(small)) {
    v <- u[small]
    k <- 2:12
    out[small] <- as.vector(outer(v, k, `^`) %*% ((-1)^(k + 1) * (k - 1) / k))
  }
  out
}

# The family `base` of positive values with a point mass `zero` at 0: the
# probability of a 0 is `zero`, and the other values have the density
# (1 - zero) f(y).  The likelihood then multiplies probabilities of zeros
# with densities elsewhere.  `zero` has a logit link; the mean and its
# covariates stay those of the positive part, so that the coefficients
# mean what they mean without the mass, and the fitted mean is
# (1 - zero) times it.
zero_mass_family <- function(base) {
  p <- length(base$parameters)
  # the positive part's parameters at the values `at` (all by default), of
  # which those that vary by row (under covariates) are vectors
  own <- function(theta, at = NULL) {
    mine <- theta[seq_len(p)]
    if (is.null(at) || !is.list(mine)) return(mine)
    lapply(mine, function(v) if (length(v) > 1L) v[at] else v)
  }
  mass <- function(theta) theta[[p + 1L]]
  positive <- function(y) !is.na(y) & y > 0
  f <- list(
    density = function(y, theta) {
      out <- rep(mass(theta), length(y))
      at <- positive(y)
      out[at] <- (1 - mass(theta)) * base$density(y[at], own(theta, at))
      out[is.na(y)] <- NA
      out
    },
    gradient = function(y, theta) {
      out <- matrix(0, length(y), p + 1L)
      at <- positive(y)
      out[!at, p + 1L] <- 1
      if (any(at)) {
        g <- matrix(variable_gradient(base, y[at], own(theta, at)), sum(at), p)
        out[at, seq_len(p)] <- (1 - mass(theta)) * g
        out[at, p + 1L] <- -base$density(y[at], own(theta, at))
      }
      colnames(out) <- c(base$parameters, "zero")
      out
    },
    cdf = function(y, theta) {
      out <- ifelse(y < 0, 0, mass(theta))
      at <- positive(y)
      out[at] <- mass(theta) + (1 - mass(theta)) * base$cdf(y[at], own(theta, at))
      out
    },
    random = function(n, theta) {
      out <- base$random(n, own(theta))
      out[stats::runif(n) < mass(theta)] <- 0
      out
    },
    quantile = function(p, theta) {
      zero <- mass(theta)
      out <- numeric(length(p))
      above <- p > zero
      if (any(above)) {
        q <- (p[above] - zero) / (1 - zero)
        out[above] <- if (is.null(base$quantile)) NA_real_ else base$quantile(pmin(q, 1), own(theta))
      }
      out
    },
    start = function(y, n_states) {
      groups <- quantile_groups(y, n_states)
      zero <- vapply(groups, function(g) (sum(g == 0) + 0.5) / (length(g) + 1), numeric(1))
      values <- y[y > 0]
      if (length(unique(values)) < 2L) values <- c(values, 0.5, 1, 2) * max(c(values, 1))
      theta <- family_start(base, values, n_states)
      cbind(theta, zero = zero)
    },
    support = function(y) {
      ok <- y >= 0
      at <- !is.na(y) & y > 0
      if (!is.null(base$support)) ok[at] <- base$support(y[at])
      ok
    },
    spread = if (!is.null(base$spread)) function(theta) {
      if (is.matrix(theta)) base$spread(theta[, seq_len(p), drop = FALSE])
      else base$spread(own(theta))
    })
  if (!is.null(base$mean)) {
    m <- base$mean
    regressed <- if (is.null(m$regressed)) m$natural else m$regressed
    f$mean <- list(natural = function(theta) (1 - theta[["zero"]]) * m$natural(theta))
    if (!is.null(m$parameter)) {
      f$mean <- c(f$mean, list(parameter = m$parameter, link = m$link, set = m$set,
                               dset = m$dset, regressed = regressed))
      if (!is.null(m$response)) f$mean$response <- m$response
    }
  }
  # the positive part's parameters in the units of the positive values
  f$scale <- function(y) {
    positive_values <- y[!is.na(y) & y > 0]
    c(family_scale(base, if (length(positive_values)) positive_values else 1), zero = 1)
  }
  links <- c(base$link, list(zero = link_functions$logit))
  r_family(base$name, c(base$parameters, "zero"), links, f, zero_mass = TRUE,
           left_cdf = function(y, theta) {
             out <- f$cdf(y, theta)
             out[!is.na(y) & y == 0] <- 0
             out
           })
}

#' @export
print.hsmm_family <- function(x, ...) {
  links <- vapply(x$link, `[[`, character(1), "name")
  cat(sprintf("Emission family %s%s: %s%s\n", x$name,
              if (isTRUE(x$zero_mass)) " with a point mass at 0"
              else if (!is.null(x$row_data)) sprintf(" with %s at each time point", x$row_data$what)
              else if (identical(x$name, "binomial")) sprintf(" of %s trials", format(x$size))
              else if (!is.null(x$levels)) sprintf(" of levels %s", paste(x$levels, collapse = ", "))
              else "",
              paste(sprintf("%s (%s link)", x$parameters, links), collapse = ", "),
              if (x$discrete) ", discrete" else ""))
  invisible(x)
}
