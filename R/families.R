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

# The precision to which the observations are recorded: the smallest gap
# between two distinct values, or for a single value, the unit of its last
# significant digit (of 15), 1 for zero.
recorded_precision <- function(values) {
  distinct <- sort(unique(values))
  if (length(distinct) > 1L) return(min(diff(distinct)))
  v <- abs(distinct)
  if (v == 0) return(1)
  # the unit of the first digit, as a power of 10 that need not be exact
  first <- floor(log10(v))
  for (k in 0:14) {
    unit <- 10^(first - k)
    if (abs(round(v / unit) * unit - v) <= 1e-12 * v) return(unit)
  }
  10^(first - 14)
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
  if (zero_mass) return(compiled_form(zero_mass_family(family), "gamma"))
  builtin(family, "gamma")
}

# Marks a built-in family, whose densities and gradient sums a fit's
# objective takes from compiled code (series_emission(),
# emission_gradient()): the same values, without R calls per state.
builtin <- function(family, kind) {
  family$builtin <- kind
  family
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

# ---------------------------------------------------------------------------
# What the fit asks a family
# ---------------------------------------------------------------------------
#
# Every family, single or composite (R/family-joint.R, R/family-mvnormal.R,
# R/family-regression.R), answers the questions a single family answers
# (parameters, links, density, gradient, start, random, cdf, spread), so that
# the fit treats it as one family.  What differs:
# * the observations of a family of several variables are the rows of a
#   matrix, one column per variable, with NA where a variable is missing;
#   `variables` names the columns, `discrete` has one entry per variable,
#   `cdf()` gives one column per variable and `random()` a matrix;
# * a family with covariates takes a third argument, `x`, the rows of the
#   emission design (model matrix and offset) for the same time points;
# * `labels` says how to name each parameter (see parameter_labels()), and
#   `report`, where present, gives the natural-scale values to report from
#   one state's parameters (the multivariate normal reports standard
#   deviations and correlations rather than its Cholesky factor).

# ---------------------------------------------------------------------------
# Naming
# ---------------------------------------------------------------------------

# The labels of a family's parameters: `base` names, the link shown on the
# working scale, a `suffix` (a covariate) and the link shown on the natural
# scale (that of a coefficient, which is reported on its link's scale).
default_labels <- function(parameters, link) {
  links <- vapply(link, `[[`, character(1), "name")
  list(base = parameters, link = unname(links), suffix = rep("", length(parameters)),
       natural_link = rep("identity", length(parameters)))
}

family_labels <- function(family) {
  if (is.null(family$labels)) default_labels(family$parameters, family$link) else family$labels
}

# Names of the parameters of state `m` (a vector of states gives the names
# of each state, parameters first), on the working or the natural scale.
parameter_labels <- function(family, m, natural = FALSE) {
  labels <- family_labels(family)
  link <- if (natural) labels$natural_link else labels$link
  as.vector(outer(m, seq_along(labels$base), function(m, j) {
    inner <- sprintf("%s[%d]", labels$base[j], m)
    ifelse(link[j] == "identity", paste0(inner, labels$suffix[j]),
           sprintf("%s(%s)%s", link[j], inner, labels$suffix[j]))
  }))
}

# The natural-scale emission parameters as reported, one row per state.
reported_emission <- function(family, theta) {
  if (is.null(family$report)) return(theta)
  out <- t(apply(theta, 1L, function(row) family$report(row)))
  matrix(out, nrow(theta), dimnames = list(rownames(theta), colnames(out)))
}

report_labels <- function(family, m) {
  if (is.null(family$report)) return(parameter_labels(family, m, natural = TRUE))
  if (!is.null(family$report_labels)) return(family$report_labels(m))
  base <- names(family$report(family$example))
  as.vector(outer(m, base, function(m, b) sprintf("%s[%d]", b, m)))
}

# ---------------------------------------------------------------------------
# Calling a family
# ---------------------------------------------------------------------------

# A family with covariates takes their rows as a third argument; the others
# keep their two.
family_density <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$density(y, theta) else family$density(y, theta, x)
}

family_gradient <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$gradient(y, theta) else family$gradient(y, theta, x)
}

family_cdf <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$cdf(y, theta) else family$cdf(y, theta, x)
}

family_random <- function(family, n, theta, x = NULL) {
  if (is.null(x)) family$random(n, theta) else family$random(n, theta, x)
}

# ---------------------------------------------------------------------------
# What the fit asks a family, by S3 methods
# ---------------------------------------------------------------------------
#
# The questions that the kinds of family answer differently, each a
# generic whose default is the answer of a family of one variable (as
# hsmm_family() makes them, the user's own included); the family of
# several variables, the multivariate normal and the regression family
# answer for themselves in their files:
#   compiled_family(family)      the code of its compiled form
#                                (`family_code`, R/enum.R), or NULL; decided
#                                once, when the model is made, and carried
#                                by the model's family as `compiled`;
#   spread_floor(family, y)      the floor on each state's spread, for the
#                                series `y` (see collapsed_states());
#   row_levels(family, values)   one number per observed row that orders
#                                the rows by level, for segmentations;
#   takes_spread_start(family)   whether the "spread" start applies;
#   emission_formulas(family, formula, call)
#                                the formula of each variable with a mean,
#                                from `emission_formula`;
#   with_regressions(family, places)
#                                the family with covariates on those means
#                                (`places`, where each variable's columns
#                                are in the design's rows);
#   regression_tables(family, theta), regression_columns(family)
#                                the coefficients by state, for printing,
#                                and their columns among the parameters;
#   variable_margins(family, theta, x)
#                                each variable on its own, a family of one
#                                variable and its parameters by state, at
#                                the covariates `x` (one row of the design);
#   mean_paths(family, theta, x, n)  the mean of each variable by state at
#                                each of `n` time points of design rows `x`;
#   for_variables(family, variables, call)
#                                the family for the columns `variables`;
#   emission_words(family), collapsed_onto(family), scale_column(family,
#   name)                        words for printing and messages.

compiled_family <- function(family) UseMethod("compiled_family")

# A built-in family whose density, gradient and spread are still its own.
compiled_family.default <- function(family) {
  kind <- family$builtin
  own <- switch(if (is.character(kind)) kind else "",
                normal = builtin_normal, poisson = builtin_poisson, gamma = builtin_gamma)
  if (is.null(own) || !identical(family$density, own$density) ||
      !identical(family$gradient, own$gradient) || !identical(family$spread, own$spread)) {
    return(NULL)
  }
  family_code[[kind]]
}

spread_floor <- function(family, y) UseMethod("spread_floor")

# An eighth of the recorded precision of all the observations.
spread_floor.default <- function(family, y) {
  if (is.null(family$spread)) return(NULL)
  recorded_precision(unlist(lapply(y, function(s) s[!is.na(s)]))) / 8
}

row_levels <- function(family, values) UseMethod("row_levels")
row_levels.default <- function(family, values) values

takes_spread_start <- function(family) UseMethod("takes_spread_start")
takes_spread_start.default <- function(family) !is.null(family$spread)

emission_formulas <- function(family, formula, call) UseMethod("emission_formulas")

# The formula acts on the family's mean, which it must name.
emission_formulas.default <- function(family, formula, call) {
  if (!inherits(formula, "formula")) {
    argument_error(sprintf("`emission_formula` must be a one-sided formula such as ~ x, got %s",
                           describe(formula)), call)
  }
  if (is.null(family$mean$parameter)) {
    argument_error(sprintf(paste("`emission_formula` acts on the mean of the family, and the",
                                 "%s family does not say which parameter is its mean (see",
                                 "`mean` in hsmm_family())"), family$name), call)
  }
  list(y = formula)
}

with_regressions <- function(family, places) UseMethod("with_regressions")
with_regressions.default <- function(family, places) {
  regression_family(family, places$y$columns, places$y$names, places$y$offset)
}

regression_tables <- function(family, theta) UseMethod("regression_tables")
regression_tables.default <- function(family, theta) NULL

regression_columns <- function(family) UseMethod("regression_columns")
regression_columns.default <- function(family) integer(0)

variable_margins <- function(family, theta, x = NULL) UseMethod("variable_margins")

# A family of one variable at the covariates `x` (one row of the emission
# design): a regression becomes its base family, with the parameters its
# coefficients give there, and a binomial with sizes by time point the
# binomial of those sizes (see family_at_rows()).
variable_margins.default <- function(family, theta, x = NULL) {
  if (is.null(family$base_at)) return(list(y = list(family = family, theta = theta)))
  at <- lapply(seq_len(nrow(theta)), function(m) family_at_rows(family, theta[m, ], x))
  base <- at[[1L]]$family
  values <- vapply(at, function(a) {
    vapply(base$parameters, function(p) as.double(a$theta[[p]])[1L], numeric(1))
  }, numeric(length(base$parameters)))
  list(y = list(family = base, theta = matrix(values, nrow(theta), byrow = TRUE,
                                              dimnames = list(NULL, base$parameters))))
}

mean_paths <- function(family, theta, x, n) UseMethod("mean_paths")
mean_paths.default <- function(family, theta, x, n) {
  if (is.null(family$base_at)) {
    return(list(matrix(family_means(family, theta), n, nrow(theta), byrow = TRUE)))
  }
  list(vapply(seq_len(nrow(theta)), function(m) {
    at <- family_at_rows(family, theta[m, ], x)
    if (is.null(at$family$mean)) rep(NA_real_, n)
    else rep_len(as.double(at$family$mean$natural(at$theta)), n)
  }, numeric(n)))
}

for_variables <- function(family, variables, call) UseMethod("for_variables")

# The same family for every column.
for_variables.default <- function(family, variables, call) {
  joint_family(stats::setNames(rep(list(family), length(variables)), variables))
}

# "normal", or for several variables "normal + poisson (2 variables)".
emission_words <- function(family) UseMethod("emission_words")
emission_words.default <- function(family) family$name

collapsed_onto <- function(family) UseMethod("collapsed_onto")
collapsed_onto.default <- function(family) "a single value"

# " (column v)" for the parameter `name` of a family of several variables.
scale_column <- function(family, name) UseMethod("scale_column")
scale_column.default <- function(family, name) ""

# The mean of each state's emission distribution, NA where the family
# does not know it.
family_means <- function(family, theta) {
  if (is.null(family$mean)) return(rep(NA_real_, nrow(theta)))
  vapply(seq_len(nrow(theta)), function(m) family$mean$natural(theta[m, ]), numeric(1))
}

# Whether the functions of `family` take the rows of the emission design as
# their last argument: a regression on covariates, a family with data of
# its own at each time point (the sizes of a binomial), or several
# variables with one of those.
takes_rows <- function(family) {
  !is.null(family$coefficients) || !is.null(family$row_data) ||
    !is.null(family$parts) && any(vapply(family$parts, takes_rows, logical(1)))
}

# P(Y < y): for a family whose distribution function jumps (counts, a
# point mass) the value below the jump at `y`, which a residual draws
# from; the distribution function itself for continuous ones.
family_left_cdf <- function(family, y, theta, x = NULL) {
  if (!is.null(family$left_cdf)) {
    return(if (is.null(x)) family$left_cdf(y, theta) else family$left_cdf(y, theta, x))
  }
  if (isTRUE(family$discrete)) family_cdf(family, y - 1, theta, x) else family_cdf(family, y, theta, x)
}

# Whether the distribution function of `family` jumps anywhere.
has_jumps <- function(family) isTRUE(family$discrete) || !is.null(family$left_cdf)

# The family of one variable and its parameters at the rows `x` of the
# emission design, down to one whose parameters are all given (a vector
# per parameter where they vary with the row): a regression gives its base
# family the parameters its coefficients give there, and a binomial with
# sizes per time point gives those sizes as a parameter.
family_at_rows <- function(family, theta, x) {
  while (!is.null(family$base_at)) {
    theta <- family$base_at(theta, x)
    family <- family$base
  }
  list(family = family, theta = theta)
}

# Rows `at` of observations or of a design: a matrix's rows or a vector's
# entries; NULL stays NULL.
take_rows <- function(y, at) {
  if (is.null(y)) NULL else if (is.matrix(y)) y[at, , drop = FALSE] else y[at]
}

# Rows of several series put together.
bind_rows <- function(pieces) {
  pieces <- pieces[!vapply(pieces, is.null, logical(1))]
  if (length(pieces) == 0L) return(NULL)
  if (is.matrix(pieces[[1L]])) do.call(rbind, pieces) else unlist(pieces)
}

n_rows <- function(y) NROW(y)

# ---------------------------------------------------------------------------
# Starting groups of rows
# ---------------------------------------------------------------------------

# One number per row of `y` (a matrix, NA allowed) that orders the rows
# by their level: the first principal component of the standardised
# variables, missing values at their variable's mean, signed so that it
# grows with the first variable.  For a vector, the values themselves.
row_level <- function(y) {
  if (!is.matrix(y)) return(y)
  if (ncol(y) == 1L) return(y[, 1L])
  centre <- colMeans(y, na.rm = TRUE)
  scale <- apply(y, 2, function(v) scaled_sd(v[!is.na(v)]))
  scale[!is.finite(scale) | scale == 0] <- 1
  z <- sweep(sweep(y, 2, centre), 2, scale, "/")
  z[is.na(z)] <- 0
  v <- tryCatch(svd(z, nu = 0L, nv = 1L)$v[, 1L], error = function(e) rep(1, ncol(z)))
  if (v[1L] < 0) v <- -v
  as.vector(z %*% v)
}

# The rows split into `K` groups of (nearly) equal size by their level,
# lowest first.
row_groups <- function(y, K) {
  level <- row_level(y)
  if (K == 1L) return(list(seq_len(n_rows(y))))
  o <- order(level)
  split(o, cut(seq_along(o), K, labels = FALSE))
}

# ---------------------------------------------------------------------------
# From the arguments of hsmm_fit()
# ---------------------------------------------------------------------------

# The names of the variables of `y` (a vector: NULL), and a check that the
# series of a list have the same columns.
series_variables <- function(y) {
  if (is.null(dim(y[[1L]]))) return(NULL)
  colnames(y[[1L]])
}

# The family of hsmm_fit() for the variables of `y` (NULL for one) and
# `emission`: one family, a family made for several variables, or one per
# column (a list named by the columns; a single family or name serves every
# column).
emission_family <- function(emission, variables, call) {
  emission <- without_covariates(emission)
  if (is.null(variables)) {
    if (is.list(emission) && !inherits(emission, "hsmm_family")) {
      argument_error(sprintf(paste("`emission` must be one family for a single variable `y`,",
                                   "got a list of %d"), length(emission)), call)
    }
    if (is_multivariate_choice(emission)) {
      argument_error(paste("`emission = \"mvnormal\"` needs `y` to be a matrix or data frame",
                           "with one column per variable"), call)
    }
    return(as_family(emission, call))
  }
  # a family answers for the columns itself
  if (inherits(emission, "hsmm_family")) return(for_variables(emission, variables, call))
  if (is_multivariate_choice(emission)) return(mvnormal_family(variables))
  parts <- if (is.list(emission)) {
    if (is.null(names(emission)) || !setequal(names(emission), variables) ||
        length(emission) != length(variables)) {
      argument_error(sprintf(paste("`emission` must give one family per column of `y`, named",
                                   "by the columns (%s), got %s"),
                             paste(variables, collapse = ", "),
                             if (is.null(names(emission))) describe(emission)
                             else paste(names(emission), collapse = ", ")), call)
    }
    emission[variables]
  } else {
    stats::setNames(rep(list(emission), length(variables)), variables)
  }
  parts <- lapply(parts, function(f) {
    if (is_multivariate_choice(f)) {
      argument_error("a column of `y` takes a family of one variable, not \"mvnormal\"", call)
    }
    as_family(f, call)
  })
  joint_family(parts)
}

is_multivariate_choice <- function(emission) {
  inherits(emission, "hsmm_mvnormal") ||
    is.character(emission) && length(emission) == 1L && !is.na(emission) &&
      nzchar(emission) && startsWith("mvnormal", emission) && nchar(emission) >= 2L
}
