# Families of angles: von Mises and wrapped Cauchy (the help page is that
# of hsmm_families, in R/family-counts.R).  Angles are in radians on
# (-pi, pi].  The mean direction's working parameter is the angle itself,
# unbounded, so that the optimiser can go round the circle; the fit wraps
# it into (-pi, pi] at the end (wrap_angles(), R/fit.R), which the density
# does not see.  The distribution function counts from -pi; residuals and
# forecasts count from the direction opposite the predictive mean
# (circular_residual_u(), R/methods.R; circular_quantile(), R/predict.R).

# `x` in (-pi, pi].
wrap_angle <- function(x) x - 2 * pi * ceiling((x - pi) / (2 * pi))

# The mean direction and mean resultant length of angles `y`.
circular_moments <- function(y) {
  s <- mean(sin(y))
  c <- mean(cos(y))
  list(mean = atan2(s, c), length = sqrt(s^2 + c^2))
}

# Starting values for angles: the observations grouped by how close they
# lie to their overall mean direction (the closest first), each group's
# mean direction, and its spread through `spread(length)`, a function of
# its mean resultant length.
circular_start <- function(y, n_states, spread, names) {
  centre <- circular_moments(y)$mean
  o <- order(-cos(y - centre))
  rows <- if (n_states == 1L) list(o) else split(o, cut(seq_along(o), n_states, labels = FALSE))
  out <- t(vapply(rows, function(r) {
    m <- circular_moments(y[r])
    c(m$mean, spread(m$length))
  }, numeric(2)))
  colnames(out) <- names
  out
}

# The probability that an angle with centred distribution function `G`
# (G(x) = P(0 < Y - mean <= x) for x in [-pi, pi], -G(-x) below 0) lies in
# (-pi, y].
circular_cdf <- function(y, mean, G) {
  a <- wrap_angle(-pi - mean)
  b <- wrap_angle(y - mean)
  out <- G(b) - G(a) + (b < a)
  out[y <= -pi] <- 0
  out[y >= pi] <- 1
  out[is.na(y)] <- NA
  pmin(pmax(out, 0), 1)
}

# The `p` quantile of a distribution function on (-pi, pi], by root
# finding.
circular_root <- function(p, cdf) {
  vapply(p, function(q) {
    if (is.na(q)) return(NA_real_)
    if (q <= 0) return(-pi)
    if (q >= 1) return(pi)
    stats::uniroot(function(x) cdf(x) - q, c(-pi, pi), tol = 1e-13)$root
  }, numeric(1))
}

# ---------------------------------------------------------------------------
# von Mises
# ---------------------------------------------------------------------------

# The coefficients of 1 / z^k, k = 1 to 12, in the asymptotic series of
# sqrt(2 pi z) exp(-z) I_nu(z), for nu = 0 and 1.  From z = 50 on, the
# terms left out are below 1e-18 of the whole.
bessel_terms <- lapply(c(0, 1), function(nu) {
  vapply(1:12, function(j) {
    (-1)^j * prod(4 * nu^2 - (2 * seq_len(j) - 1)^2) / (factorial(j) * 8^j)
  }, numeric(1))
})

# exp(-k) I0(k): R's besselI(), and for large k the asymptotic series,
# which besselI() does not reach (it gives 0 from about k = 5e5 on).
scaled_bessel_i0 <- function(kappa) {
  out <- besselI(pmin(kappa, 50), 0, TRUE)
  large <- which(kappa >= 50)  # NaN stays NaN
  if (length(large)) {
    z <- kappa[large]
    out[large] <- (1 + as.vector(outer(z, 1:12, `^`)^-1 %*% bessel_terms[[1L]])) /
      sqrt(2 * pi * z)
  }
  out
}

# 1 - I1(k) / I0(k), from the scaled Bessel functions, and for large k from
# the ratio of their asymptotic series, whose leading terms cancel exactly
# (the difference of the ratio from 1 would keep fewer digits of a value
# near 1 / (2 k)).
vonmises_one_less_a1 <- function(kappa) {
  small <- pmin(kappa, 50)
  out <- 1 - besselI(small, 1, TRUE) / besselI(small, 0, TRUE)
  large <- which(kappa >= 50)  # NaN stays NaN
  if (length(large)) {
    powers <- outer(kappa[large], 1:12, `^`)^-1
    out[large] <- as.vector(powers %*% (bessel_terms[[1L]] - bessel_terms[[2L]])) /
      (1 + as.vector(powers %*% bessel_terms[[1L]]))
  }
  out
}

# G(x) = P(0 < Y - mean <= x) of the von Mises, for x in [-pi, pi]: for
# small concentrations from its Fourier series, x / (2 pi) + sum_j
# I_j(k) / I_0(k) sin(j x) / (pi j); for large ones, where that series
# needs many terms, from 2 sin(x / 2) = u, in which the density is
# exp(-k u^2 / 2) / sqrt(1 - u^2 / 4), the square root expanded and each
# term integrated as an incomplete gamma function.  Both to the precision
# of doubles: the terms left out are below 1e-25 of the whole.
vonmises_centred <- function(kappa) {
  scaled_i0 <- scaled_bessel_i0(kappa)
  if (kappa < 30) {
    # I_j(k) / I_0(k) <= (k / 2)^j / j!: the orders beyond that bound's
    # 1e-25 add nothing
    j <- seq_len(80)
    j <- j[c(TRUE, (j * log(kappa / 2) - lgamma(j + 1))[-80] > log(1e-25))]
    r <- besselI(kappa, j, TRUE) / scaled_i0
    return(function(x) x / (2 * pi) + as.vector(sin(outer(x, j)) %*% (r / j)) / pi)
  }
  n <- 0:80
  log_terms <- -0.5 * log(2 * kappa) + lchoose(2 * n, n) - n * log(4) + lgamma(n + 0.5) -
    n * log(2 * kappa)
  terms <- exp(log_terms) / (2 * pi * scaled_i0)
  function(x) {
    w <- kappa * 2 * sin(abs(x) / 2)^2  # k u^2 / 2
    sign(x) * as.vector(outer(w, n + 0.5, function(w, a) stats::pgamma(w, a)) %*% terms)
  }
}

# Draws from the von Mises with mean 0: for small concentrations by
# rejection from the uniform (accepted with probability exp(k (cos y -
# 1))), otherwise by the wrapped Cauchy envelope of Best and Fisher (1979),
# written in r - 1 and 1 - f so that no difference of numbers near 1 is
# taken at large concentrations.
vonmises_draws <- function(n, kappa) {
  out <- numeric(n)
  todo <- seq_len(n)
  if (kappa < 0.1) {
    while (length(todo)) {
      y <- stats::runif(length(todo), -pi, pi)
      keep <- stats::runif(length(todo)) <= exp(-2 * kappa * sin(y / 2)^2)
      out[todo[keep]] <- y[keep]
      todo <- todo[!keep]
    }
    return(out)
  }
  # r - 1 = (1 - b)^2 / (2 b), b = (a - sqrt(2 a)) / (2 k), a = 1 + sqrt(1 + 4 k^2)
  root <- sqrt(1 + 4 * kappa^2)
  a <- 1 + root
  one_less_b <- if (kappa >= 1) (sqrt(2 * a) - 4 * kappa / (2 * kappa - 1 + root)) / (2 * kappa)
                else 1 - (a - sqrt(2 * a)) / (2 * kappa)
  b <- 1 - one_less_b
  d <- one_less_b^2 / (2 * b)
  while (length(todo)) {
    m <- length(todo)
    u1 <- stats::runif(m)
    u2 <- stats::runif(m)
    u3 <- stats::runif(m)
    half <- pi * u1 / 2
    r_plus_z <- d + 2 * cos(half)^2           # r + cos(pi u1)
    c <- kappa * d * (d + 2) / r_plus_z       # k (r - f)
    one_less_f <- d * 2 * sin(half)^2 / r_plus_z
    keep <- c * (2 - c) - u2 > 0 | log(c / u2) + 1 - c >= 0
    angle <- 2 * asin(pmin(sqrt(one_less_f / 2), 1))
    out[todo[keep]] <- ifelse(u3[keep] > 0.5, angle[keep], -angle[keep])
    todo <- todo[!keep]
  }
  out
}

# The concentration whose mean resultant length is `r` (the approximation
# of Best and Fisher), for a start.
vonmises_concentration <- function(r) {
  k <- if (r < 0.53) 2 * r + r^3 + 5 * r^5 / 6
       else if (r < 0.85) -0.4 + 1.39 * r + 0.43 / (1 - r)
       else 1 / (r^3 - 4 * r^2 + 3 * r)
  min(max(k, 0.05), 500)
}

vonmises_functions <- list(
  # an angle's unit is the radian, whatever the spread of the data
  scale = function(y) c(mean = 1, concentration = 1),
  density = function(y, theta) {
    kappa <- theta[["concentration"]]
    exp(-2 * kappa * sin((y - theta[["mean"]]) / 2)^2) / (2 * pi * scaled_bessel_i0(kappa))
  },
  gradient = function(y, theta) {
    kappa <- theta[["concentration"]]
    d <- y - theta[["mean"]]
    half <- -2 * sin(d / 2)^2  # cos(d) - 1
    f <- exp(kappa * half) / (2 * pi * scaled_bessel_i0(kappa))
    cbind(mean = f * kappa * sin(d), concentration = f * (half + vonmises_one_less_a1(kappa)))
  },
  cdf = function(y, theta) {
    circular_cdf(y, theta[["mean"]], vonmises_centred(theta[["concentration"]]))
  },
  random = function(n, theta) {
    wrap_angle(theta[["mean"]] + vonmises_draws(n, theta[["concentration"]]))
  },
  quantile = function(p, theta) {
    G <- vonmises_centred(theta[["concentration"]])
    circular_root(p, function(x) circular_cdf(x, theta[["mean"]], G))
  },
  start = function(y, n_states) {
    circular_start(y, n_states, vonmises_concentration, c("mean", "concentration"))
  },
  support = function(y) y > -pi & y <= pi,
  # the circular standard deviation, sqrt(-2 log(I1(k) / I0(k)))
  spread = function(theta) {
    sqrt(-2 * log1p(-vonmises_one_less_a1(theta[["concentration"]])))
  },
  mean = function(theta) wrap_angle(theta[["mean"]]))

#' @rdname hsmm_families
#' @export
hsmm_vonmises <- function() {
  family <- r_family("vonmises", c("mean", "concentration"), c("identity", "log"),
                     vonmises_functions, circular = TRUE, angles = "mean",
                     moment = function(theta) {
                       (1 - vonmises_one_less_a1(theta[["concentration"]])) *
                         exp(1i * theta[["mean"]])
                     })
  compiled_form(family, "vonmises")
}

# ---------------------------------------------------------------------------
# Wrapped Cauchy
# ---------------------------------------------------------------------------

# 1 + rho^2 - 2 rho cos(d), as (1 - rho)^2 + 4 rho sin(d / 2)^2, which
# keeps its digits as rho goes to 1.
wrpcauchy_denominator <- function(d, rho) (1 - rho)^2 + 4 * rho * sin(d / 2)^2

wrpcauchy_functions <- list(
  scale = function(y) c(mean = 1, rho = 1),
  density = function(y, theta) {
    rho <- theta[["rho"]]
    (1 - rho) * (1 + rho) / (2 * pi * wrpcauchy_denominator(y - theta[["mean"]], rho))
  },
  gradient = function(y, theta) {
    rho <- theta[["rho"]]
    d <- y - theta[["mean"]]
    D <- wrpcauchy_denominator(d, rho)
    f <- (1 - rho) * (1 + rho) / (2 * pi * D)
    cbind(mean = f * 2 * rho * sin(d) / D,
          rho = f * (-2 * rho / ((1 - rho) * (1 + rho)) -
                       (2 * (rho - 1) + 4 * sin(d / 2)^2) / D))
  },
  cdf = function(y, theta) {
    rho <- theta[["rho"]]
    G <- function(x) atan2((1 + rho) * sin(x / 2), (1 - rho) * cos(x / 2)) / pi
    circular_cdf(y, theta[["mean"]], G)
  },
  random = function(n, theta) {
    wrap_angle(theta[["mean"]] + stats::rcauchy(n, 0, -log(theta[["rho"]])))
  },
  quantile = function(p, theta) {
    rho <- theta[["rho"]]
    mean <- theta[["mean"]]
    a <- wrap_angle(-pi - mean)
    g <- p + atan2((1 + rho) * sin(a / 2), (1 - rho) * cos(a / 2)) / pi
    g <- ifelse(g > 0.5, g - 1, g)
    b <- 2 * atan2((1 - rho) * sin(pi * g), (1 + rho) * cos(pi * g))
    out <- wrap_angle(mean + b)
    out[p <= 0] <- -pi
    out[p >= 1] <- pi
    out
  },
  start = function(y, n_states) {
    circular_start(y, n_states, function(r) min(max(r, 0.05), 0.95), c("mean", "rho"))
  },
  support = function(y) y > -pi & y <= pi,
  spread = function(theta) sqrt(-2 * log(theta[["rho"]])),
  mean = function(theta) wrap_angle(theta[["mean"]]))

#' @rdname hsmm_families
#' @export
hsmm_wrpcauchy <- function() {
  family <- r_family("wrpcauchy", c("mean", "rho"), c("identity", "logit"),
                     wrpcauchy_functions, circular = TRUE, angles = "mean",
                     moment = function(theta) theta[["rho"]] * exp(1i * theta[["mean"]]))
  compiled_form(family, "wrpcauchy")
}
