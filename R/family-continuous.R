# Families of continuous values: Student's t, log-normal, Weibull,
# exponential and beta (the help page is that of hsmm_families, in
# R/family-counts.R).  The positive ones take a point mass at 0
# (zero_mass_family(), R/families.R).

# ---------------------------------------------------------------------------
# Student's t
# ---------------------------------------------------------------------------

# digamma((df + 1) / 2) - digamma(df / 2) - 1 / df, which is of order
# 1 / df^2: for large df from its asymptotic series, where the difference
# of the digammas would cancel.
student_digamma_gap <- function(df) {
  out <- digamma((df + 1) / 2) - digamma(df / 2) - 1 / df
  large <- which(df >= 100)  # NaN stays NaN
  if (length(large)) {
    v <- 1 / df[large]^2
    out[large] <- v * (1 / 2 + v * (-1 / 4 + v * (1 / 2 + v * (-17 / 8 + v * 31 / 2))))
  }
  out
}

student_functions <- list(
  density = function(y, theta) {
    stats::dt((y - theta[["location"]]) / theta[["scale"]], theta[["df"]]) / theta[["scale"]]
  },
  cdf = function(y, theta) stats::pt((y - theta[["location"]]) / theta[["scale"]], theta[["df"]]),
  random = function(n, theta) theta[["location"]] + theta[["scale"]] * stats::rt(n, theta[["df"]]),
  quantile = function(p, theta) theta[["location"]] + theta[["scale"]] * stats::qt(p, theta[["df"]]),
  gradient = function(y, theta) {
    s <- theta[["scale"]]
    df <- theta[["df"]]
    z <- (y - theta[["location"]]) / s
    f <- stats::dt(z, df) / s
    u <- z^2 / df
    # (df + 1) z^2 / (df + z^2) = (df + 1) u / (1 + u)
    cbind(location = f * (df + 1) * z / (s * df * (1 + u)),
          scale = f * ((df + 1) * u / (1 + u) - 1) / s,
          df = f * (student_digamma_gap(df) + ratio_less_log(u) + u / (df * (1 + u))) / 2)
  },
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    cbind(location = vapply(groups, stats::median, numeric(1)),
          scale = vapply(groups, group_sd, numeric(1), y = y, n_states = n_states),
          df = rep(5, n_states))
  },
  spread = function(theta) theta[["scale"]],
  mean = list(parameter = "location", link = "identity", set = function(mu, own) mu,
              dset = function(mu, own) list(mu = 1),
              natural = function(theta) theta[["location"]]))

#' @rdname hsmm_families
#' @export
hsmm_student <- function() {
  compiled_form(r_family("student", c("location", "scale", "df"), c("identity", "log", "log"),
                           student_functions), "student")
}

# ---------------------------------------------------------------------------
# Log-normal
# ---------------------------------------------------------------------------

# log(exp(x) - 1) for x >= 0, without overflow.
log_expm1 <- function(x) ifelse(x > 30, x + log1p(-exp(-x)), log(expm1(x)))

lognormal_functions <- list(
  density = function(y, theta) stats::dlnorm(y, theta[["meanlog"]], theta[["sdlog"]]),
  cdf = function(y, theta) stats::plnorm(y, theta[["meanlog"]], theta[["sdlog"]]),
  random = function(n, theta) stats::rlnorm(n, theta[["meanlog"]], theta[["sdlog"]]),
  quantile = function(p, theta) stats::qlnorm(p, theta[["meanlog"]], theta[["sdlog"]]),
  gradient = function(y, theta) {
    s <- theta[["sdlog"]]
    z <- (log(y) - theta[["meanlog"]]) / s
    f <- stats::dlnorm(y, theta[["meanlog"]], s)
    cbind(meanlog = f * z / s, sdlog = f * (z^2 - 1) / s)
  },
  start = function(y, n_states) {
    groups <- quantile_groups(log(y), n_states)
    cbind(meanlog = vapply(groups, mean, numeric(1)),
          sdlog = vapply(groups, group_sd, numeric(1), y = log(y), n_states = n_states))
  },
  support = function(y) y > 0,
  # meanlog is in the units of log(y), whatever those of y
  scale = function(y) c(meanlog = data_spread(log(y[y > 0])), sdlog = 1),
  # the standard deviation, sqrt(exp(s^2) - 1) exp(m + s^2 / 2), in logs
  spread = function(theta) {
    s <- theta[["sdlog"]]
    exp(theta[["meanlog"]] + s^2 / 2 + log_expm1(s^2) / 2)
  },
  mean = list(parameter = "meanlog", link = "log",
              set = function(mu, own) log(mu) - own$sdlog^2 / 2,
              dset = function(mu, own) list(mu = 1 / mu, sdlog = -own$sdlog),
              natural = function(theta) exp(theta[["meanlog"]] + theta[["sdlog"]]^2 / 2)))

#' @rdname hsmm_families
#' @export
hsmm_lognormal <- function(zero_mass = FALSE) {
  check_zero_mass(zero_mass, sys.call())
  family <- compiled_form(r_family("lognormal", c("meanlog", "sdlog"), c("identity", "log"),
                                     lognormal_functions), "lognormal")
  if (zero_mass) compiled_form(zero_mass_family(family), "lognormal") else family
}

# ---------------------------------------------------------------------------
# Weibull
# ---------------------------------------------------------------------------

# lgamma(1 + 2 e) - 2 lgamma(1 + e), of order e^2 for small e: from the
# series of lgamma(1 + x) = -gamma x + sum_k (-1)^k zeta(k) x^k / k there,
# whose coefficients of e^2 to e^24 the compiled objective takes too.
weibull_gap_terms <- local({
  k <- 2:24
  zeta <- vapply(k, function(j) sum((1:60)^-j) + 60^(1 - j) / (j - 1) - 60^-j / 2, numeric(1))
  zeta[1:4] <- c(pi^2 / 6, 1.2020569031595942, pi^4 / 90, 1.0369277551433699)
  (-1)^k * zeta * (2^k - 2) / k
})

weibull_gamma_gap <- function(e) {
  out <- lgamma(1 + 2 * e) - 2 * lgamma(1 + e)
  small <- which(e < 0.05)  # NaN stays NaN
  if (length(small)) out[small] <- as.vector(outer(e[small], 2:24, `^`) %*% weibull_gap_terms)
  out
}

# dweibull(), which gives NaN where (y / scale)^shape overflows (Inf times
# exp(-Inf)): there the density is exp(log(shape / scale) + (shape - 1)
# log(y / scale) - (y / scale)^shape), 0 or nearly.
weibull_density <- function(y, shape, scale) {
  out <- suppressWarnings(stats::dweibull(y, shape, scale))
  lost <- which(is.nan(out) & !is.na(y) & y > 0 & shape > 0 & scale > 0)
  if (length(lost)) {
    log_t <- (log(y) - log(scale))[lost]
    k <- rep_len(shape, length(y))[lost]
    out[lost] <- exp(log(k) - log(rep_len(scale, length(y))[lost]) + (k - 1) * log_t -
                       exp(k * log_t))
  }
  out
}

weibull_functions <- list(
  density = function(y, theta) weibull_density(y, theta[["shape"]], theta[["scale"]]),
  cdf = function(y, theta) stats::pweibull(y, theta[["shape"]], theta[["scale"]]),
  random = function(n, theta) stats::rweibull(n, theta[["shape"]], theta[["scale"]]),
  quantile = function(p, theta) stats::qweibull(p, theta[["shape"]], theta[["scale"]]),
  gradient = function(y, theta) {
    k <- theta[["shape"]]
    lambda <- theta[["scale"]]
    f <- weibull_density(y, k, lambda)
    log_t <- log(y) - log(lambda)
    power <- exp(k * log_t)  # (y / scale)^shape
    cbind(shape = times_score(f, 1 / k + log_t * (1 - power)),
          scale = times_score(f, k * (power - 1) / lambda))
  },
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    means <- vapply(groups, mean, numeric(1))
    sds <- sqrt(vapply(groups, group_sd, numeric(1), y = y, n_states = n_states)^2 +
                  stats::var(y) / n_states^2)
    # the shape whose coefficient of variation is about that of the group
    shape <- pmin(pmax((sds / means)^-1.086, 0.2), 1e4)
    cbind(shape = shape, scale = means / gamma(1 + 1 / shape))
  },
  support = function(y) y > 0,
  # scale sqrt(gamma(1 + 2 / k) - gamma(1 + 1 / k)^2), without the
  # cancellation of the two as the shape grows
  spread = function(theta) {
    e <- 1 / theta[["shape"]]
    theta[["scale"]] * exp(lgamma(1 + e)) * sqrt(expm1(weibull_gamma_gap(e)))
  },
  mean = list(parameter = "scale", link = "log",
              set = function(mu, own) mu / gamma(1 + 1 / own$shape),
              dset = function(mu, own) {
                e <- 1 / own$shape
                list(mu = 1 / gamma(1 + e), shape = mu * digamma(1 + e) * e^2 / gamma(1 + e))
              },
              natural = function(theta) theta[["scale"]] * gamma(1 + 1 / theta[["shape"]])))

#' @rdname hsmm_families
#' @export
hsmm_weibull <- function(zero_mass = FALSE) {
  check_zero_mass(zero_mass, sys.call())
  family <- compiled_form(r_family("weibull", c("shape", "scale"), c("log", "log"),
                                     weibull_functions), "weibull")
  if (zero_mass) compiled_form(zero_mass_family(family), "weibull") else family
}

# ---------------------------------------------------------------------------
# Exponential
# ---------------------------------------------------------------------------

# No floor: at a single value y the likelihood rate exp(-rate y) is at
# most 1 / (e y), bounded.
exponential_functions <- list(
  density = function(y, theta) stats::dexp(y, theta[["rate"]]),
  cdf = function(y, theta) stats::pexp(y, theta[["rate"]]),
  random = function(n, theta) stats::rexp(n, theta[["rate"]]),
  quantile = function(p, theta) stats::qexp(p, theta[["rate"]]),
  gradient = function(y, theta) {
    rate <- theta[["rate"]]
    cbind(rate = stats::dexp(y, rate) * (1 / rate - y))
  },
  start = function(y, n_states) {
    cbind(rate = 1 / vapply(quantile_groups(y, n_states), mean, numeric(1)))
  },
  support = function(y) y > 0,
  mean = list(parameter = "rate", link = "log", set = function(mu, own) 1 / mu,
              dset = function(mu, own) list(mu = -1 / mu^2),
              natural = function(theta) 1 / theta[["rate"]]))

#' @rdname hsmm_families
#' @export
hsmm_exponential <- function(zero_mass = FALSE) {
  check_zero_mass(zero_mass, sys.call())
  family <- compiled_form(r_family("exponential", "rate", "log", exponential_functions),
                            "exponential")
  if (zero_mass) compiled_form(zero_mass_family(family), "exponential") else family
}

# ---------------------------------------------------------------------------
# Beta
# ---------------------------------------------------------------------------

beta_functions <- list(
  density = function(y, theta) stats::dbeta(y, theta[["shape1"]], theta[["shape2"]]),
  cdf = function(y, theta) stats::pbeta(y, theta[["shape1"]], theta[["shape2"]]),
  random = function(n, theta) stats::rbeta(n, theta[["shape1"]], theta[["shape2"]]),
  quantile = function(p, theta) stats::qbeta(p, theta[["shape1"]], theta[["shape2"]]),
  gradient = function(y, theta) {
    a <- theta[["shape1"]]
    b <- theta[["shape2"]]
    f <- stats::dbeta(y, a, b)
    both <- digamma(a + b)
    cbind(shape1 = f * (log(y) - digamma(a) + both), shape2 = f * (log1p(-y) - digamma(b) + both))
  },
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    means <- vapply(groups, mean, numeric(1))
    vars <- vapply(groups, group_sd, numeric(1), y = y, n_states = n_states)^2 +
      stats::var(y) / n_states^2
    # moments, with the variance kept below m (1 - m)
    precision <- pmax(means * (1 - means) / pmin(vars, 0.9 * means * (1 - means)) - 1, 0.5)
    cbind(shape1 = means * precision, shape2 = (1 - means) * precision)
  },
  support = function(y) y > 0 & y < 1,
  spread = function(theta) {
    a <- theta[["shape1"]]
    b <- theta[["shape2"]]
    sqrt(a / (a + b) * (b / (a + b)) / (a + b + 1))
  },
  # covariates on the mean a / (a + b) through its logit, with shape2 one
  # per state
  mean = list(parameter = "shape1", link = "logit",
              set = function(mu, own) mu * own$shape2 / (1 - mu),
              dset = function(mu, own) list(mu = own$shape2 / (1 - mu)^2, shape2 = mu / (1 - mu)),
              natural = function(theta) theta[["shape1"]] / (theta[["shape1"]] + theta[["shape2"]]),
              response = function(y) y))

#' @rdname hsmm_families
#' @export
hsmm_beta <- function() {
  compiled_form(r_family("beta", c("shape1", "shape2"), c("log", "log"), beta_functions),
                  "beta")
}
