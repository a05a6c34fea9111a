# The emission families of R/family-*.R (and the gamma's point mass at 0):
# densities against R's functions and closed forms, distribution functions
# against sums and integrals of the densities, draws against the
# distribution functions, quantiles as their inverses, derivatives against
# central differences, one-state fits against their maximum likelihood,
# recovery of two-state models, and the values a family cannot produce.

# The cases, one per family and a few parameters each.  `kind`: how the
# distribution function follows from the density ("discrete", counted
# from `lower`; "continuous", integrated from `lower`; "zero mass", its
# point mass plus the integral from 0).
family_cases <- function() {
  nb <- function(y, t) dnbinom(y, size = t[["size"]], mu = t[["mu"]])
  vm <- function(y, t) {
    exp(t[["concentration"]] * cos(y - t[["mean"]])) / (2 * pi * besselI(t[["concentration"]], 0))
  }
  list(
    list(name = "bernoulli", family = hsmm_binomial(1), kind = "discrete", lower = 0, y = 0:1,
         theta = list(c(prob = 0.3), c(prob = 0.999)),
         density = function(y, t) dbinom(y, 1, t[["prob"]])),
    list(name = "binomial", family = hsmm_binomial(12), kind = "discrete", lower = 0, y = 0:12,
         theta = list(c(prob = 0.3), c(prob = 0.02)),
         density = function(y, t) dbinom(y, 12, t[["prob"]])),
    list(name = "categorical", family = hsmm_categorical(c("a", "b", "c", "d")),
         kind = "discrete", lower = 1, y = 1:4,
         theta = list(c(`log(b/a)` = 0.5, `log(c/a)` = -1, `log(d/a)` = 2),
                      c(`log(b/a)` = -30, `log(c/a)` = 0, `log(d/a)` = 0.1)),
         density = function(y, t) (c(1, exp(t)) / sum(c(1, exp(t))))[y]),
    list(name = "negbin", family = hsmm_negbin(), kind = "discrete", lower = 0, y = 0:40,
         theta = list(c(mu = 3, size = 2), c(mu = 7, size = 0.3), c(mu = 0.5, size = 5e4)),
         density = nb),
    list(name = "zipoisson", family = hsmm_zipoisson(), kind = "discrete", lower = 0, y = 0:25,
         theta = list(c(lambda = 2.5, zero = 0.3), c(lambda = 9, zero = 0.01)),
         density = function(y, t) {
           (y == 0) * t[["zero"]] + (1 - t[["zero"]]) * dpois(y, t[["lambda"]])
         }),
    list(name = "zinegbin", family = hsmm_zinegbin(), kind = "discrete", lower = 0, y = 0:40,
         theta = list(c(mu = 4, size = 1.5, zero = 0.2), c(mu = 0.8, size = 20, zero = 0.6)),
         density = function(y, t) (y == 0) * t[["zero"]] + (1 - t[["zero"]]) * nb(y, t)),
    list(name = "student", family = hsmm_student(), kind = "continuous", lower = -Inf,
         y = seq(-8, 8, length.out = 17),
         theta = list(c(location = 1, scale = 2, df = 3), c(location = -1, scale = 0.5, df = 2e4),
                      c(location = 0, scale = 1, df = 0.7)),
         density = function(y, t) dt((y - t[["location"]]) / t[["scale"]], t[["df"]]) / t[["scale"]]),
    list(name = "lognormal", family = hsmm_lognormal(), kind = "continuous", lower = 0,
         y = seq(0.1, 10, length.out = 12),
         theta = list(c(meanlog = 0.5, sdlog = 0.7), c(meanlog = -1, sdlog = 2)),
         density = function(y, t) dlnorm(y, t[["meanlog"]], t[["sdlog"]])),
    list(name = "weibull", family = hsmm_weibull(), kind = "continuous", lower = 0,
         y = seq(0.1, 6, length.out = 12),
         theta = list(c(shape = 1.7, scale = 2), c(shape = 0.6, scale = 1), c(shape = 40, scale = 2)),
         density = function(y, t) dweibull(y, t[["shape"]], t[["scale"]])),
    list(name = "exponential", family = hsmm_exponential(), kind = "continuous", lower = 0,
         y = seq(0.05, 9, length.out = 12), theta = list(c(rate = 0.8), c(rate = 6)),
         density = function(y, t) dexp(y, t[["rate"]])),
    list(name = "beta", family = hsmm_beta(), kind = "continuous", lower = 0,
         y = seq(0.02, 0.98, length.out = 13),
         theta = list(c(shape1 = 2, shape2 = 5), c(shape1 = 0.5, shape2 = 0.7),
                      c(shape1 = 300, shape2 = 200)),
         density = function(y, t) dbeta(y, t[["shape1"]], t[["shape2"]])),
    list(name = "gamma with a zero mass", family = hsmm_gamma(zero_mass = TRUE), kind = "zero mass",
         lower = 0, y = c(0, seq(0.1, 8, length.out = 12)),
         theta = list(c(shape = 2, rate = 1.5, zero = 0.25), c(shape = 0.5, rate = 0.3, zero = 0.02)),
         density = function(y, t) {
           ifelse(y == 0, t[["zero"]], (1 - t[["zero"]]) * dgamma(y, t[["shape"]], t[["rate"]]))
         }),
    list(name = "weibull with a zero mass", family = hsmm_weibull(zero_mass = TRUE),
         kind = "zero mass", lower = 0, y = c(0, seq(0.1, 6, length.out = 12)),
         theta = list(c(shape = 1.3, scale = 2, zero = 0.4)),
         density = function(y, t) {
           ifelse(y == 0, t[["zero"]], (1 - t[["zero"]]) * dweibull(y, t[["shape"]], t[["scale"]]))
         }),
    list(name = "lognormal with a zero mass", family = hsmm_lognormal(zero_mass = TRUE),
         kind = "zero mass", lower = 0, y = c(0, seq(0.1, 6, length.out = 12)),
         theta = list(c(meanlog = 0, sdlog = 1, zero = 0.1)),
         density = function(y, t) {
           ifelse(y == 0, t[["zero"]], (1 - t[["zero"]]) * dlnorm(y, t[["meanlog"]], t[["sdlog"]]))
         }),
    list(name = "exponential with a zero mass", family = hsmm_exponential(zero_mass = TRUE),
         kind = "zero mass", lower = 0, y = c(0, seq(0.1, 6, length.out = 12)),
         theta = list(c(rate = 0.7, zero = 0.3)),
         density = function(y, t) ifelse(y == 0, t[["zero"]], (1 - t[["zero"]]) * dexp(y, t[["rate"]]))),
    list(name = "vonmises", family = hsmm_vonmises(), kind = "continuous", lower = -pi,
         y = seq(-pi + 0.01, pi, length.out = 25),
         theta = list(c(mean = 2.8, concentration = 3), c(mean = -0.5, concentration = 400),
                      c(mean = 0.1, concentration = 0.01), c(mean = -3, concentration = 45)),
         density = vm),
    list(name = "wrpcauchy", family = hsmm_wrpcauchy(), kind = "continuous", lower = -pi,
         y = seq(-pi + 0.01, pi, length.out = 25),
         theta = list(c(mean = -3, rho = 0.6), c(mean = 1, rho = 0.995), c(mean = 0, rho = 0.01)),
         density = function(y, t) {
           r <- t[["rho"]]
           (1 - r^2) / (2 * pi * (1 + r^2 - 2 * r * cos(y - t[["mean"]])))
         }))
}

# P(Y <= y) from the density alone: a sum over the counts, or an integral,
# in pieces so that a narrow peak is not missed.
reference_cdf <- function(case, theta, y) {
  f <- function(v) case$density(v, theta)
  integral <- function(from, to) {
    if (to <= from) return(0)
    if (is.infinite(from)) {
      return(integrate(f, from, to, rel.tol = 1e-12, abs.tol = 0, subdivisions = 1000)$value)
    }
    knots <- seq(from, to, length.out = 41)
    sum(vapply(seq_len(40), function(k) {
      integrate(f, knots[k], knots[k + 1], rel.tol = 1e-12, abs.tol = 0,
                subdivisions = 1000)$value
    }, numeric(1)))
  }
  vapply(y, function(v) {
    switch(case$kind,
           discrete = sum(f(case$lower:v)),
           continuous = integral(case$lower, v),
           `zero mass` = theta[["zero"]] + integral(0, v) * (v > 0))
  }, numeric(1))
}

test_that("each family's density and distribution function are R's or the closed form's", {
  for (case in family_cases()) {
    for (theta in case$theta) {
      info <- sprintf("%s at %s", case$name, paste(names(theta), theta, collapse = ", "))
      expect_agree(case$family$density(case$y, theta), case$density(case$y, theta), 1e-12,
                   info = info)
      expect_agree(case$family$cdf(case$y, theta), reference_cdf(case, theta, case$y), 1e-8,
                   info = info)
    }
  }
})

test_that("draws follow the distribution function and quantiles invert it", {
  set.seed(11)
  n <- 4000
  for (case in family_cases()) {
    f <- case$family
    for (theta in case$theta) {
      info <- sprintf("%s at %s", case$name, paste(names(theta), theta, collapse = ", "))
      p <- c(0.05, 0.2, 0.5, 0.8, 0.95)
      q <- f$quantile(p, theta)
      at <- f$cdf(q, theta)
      if (case$kind == "discrete") {
        # the smallest count with P(Y <= q) >= p
        expect_true(all(at >= p - 1e-12), info = info)
        expect_true(all(f$cdf(q - 1, theta) < p), info = info)
      } else {
        # at a point mass, the point; elsewhere the inverse
        mass <- q == 0 & case$kind == "zero mass"
        expect_true(all(at[mass] >= p[mass]), info = info)
        expect_agree(at[!mass], p[!mass], 1e-8, info = info)
      }
      draws <- f$random(n, theta)
      expect_length(draws, n)
      if (!is.null(f$support)) expect_true(all(f$support(draws)), info = info)
      empirical <- vapply(q, function(v) mean(draws <= v), numeric(1))
      se <- sqrt(at * (1 - at) / n)
      expect_true(all(abs(empirical - at) <= 5 * se + 1e-12), info = info)
    }
  }
})

test_that("each family's derivatives agree with central differences", {
  for (case in family_cases()) {
    f <- case$family
    for (theta in case$theta) {
      info <- sprintf("%s at %s", case$name, paste(names(theta), theta, collapse = ", "))
      g <- f$gradient(case$y, theta)
      differences <- vapply(seq_along(theta), function(j) {
        h <- 1e-6 * max(1, abs(theta[[j]]))
        up <- down <- theta
        up[j] <- theta[[j]] + h
        down[j] <- theta[[j]] - h
        (f$density(case$y, up) - f$density(case$y, down)) / (2 * h)
      }, numeric(length(case$y)))
      expect_agree(matrix(g, length(case$y)), matrix(differences, length(case$y)), 1e-6,
                   info = info)
    }
  }
})

test_that("the derivatives, spreads and distribution functions keep their digits at extremes", {
  # the negative binomial's size score near the Poisson limit:
  # -((y - mu)^2 - y) / (2 size^2) to first order
  y <- 0:12
  size <- 1e7
  expect_agree(Quendal:::negbin_size_score(y, size, 3) * size^2, -((y - 3)^2 - y) / 2, 1e-5,
               info = "negative binomial size score")
  # the Student's df score as df grows: (1 + 2 z^2 - z^4) / (4 df^2)
  df <- 1e7
  z <- c(-3, -1, 0, 0.5, 2)
  g <- hsmm_student()$gradient(z, c(location = 0, scale = 1, df = df))[, "df"] / dt(z, df)
  expect_agree(g * df^2, (1 + 2 * z^2 - z^4) / 4, 1e-5, info = "Student df score")
  # the Weibull's standard deviation as the shape grows: scale pi / (shape sqrt(6))
  expect_agree(hsmm_weibull()$spread(c(shape = 1e6, scale = 2)) * 1e6, 2 * pi / sqrt(6), 1e-5,
               info = "Weibull spread")
  # 1 - I1(k) / I0(k) from its asymptotic series, against R's Bessel
  # functions where they reach, and its limit 1 / (2 k) + 1 / (8 k^2)
  a1 <- Quendal:::vonmises_one_less_a1
  k <- c(50, 80, 200)
  expect_agree(a1(k) / (1 - besselI(k, 1, TRUE) / besselI(k, 0, TRUE)), rep(1, 3), 1e-12,
               info = "1 - A1 from its series")
  expect_agree(a1(1e8) * 1e8, 0.5 + 1 / 8e8, 1e-12, info = "1 - A1 in its limit")
  # the von Mises density and distribution function at a large concentration
  # against the normal it approaches (its terms of order 1 / k are below 1e-6)
  vm <- hsmm_vonmises()
  k <- 1e7
  at <- c(-2, -0.5, 0, 1, 3) / sqrt(k)
  expect_agree(vm$density(at, c(mean = 0, concentration = k)) / dnorm(at, 0, 1 / sqrt(k)),
               rep(1, 5), 1e-5, info = "von Mises density at a large concentration")
  expect_agree(vm$cdf(at, c(mean = 0, concentration = k)), pnorm(at, 0, 1 / sqrt(k)), 1e-6,
               info = "von Mises distribution function at a large concentration")
  # the two series of the von Mises distribution function meet where they switch
  G_small <- Quendal:::vonmises_centred(30 - 1e-9)
  G_large <- Quendal:::vonmises_centred(30)
  x <- seq(-pi, pi, length.out = 13)
  expect_agree(G_small(x), G_large(x), 1e-12, info = "von Mises distribution function at its switch")
  # draws at a large concentration
  set.seed(12)
  draws <- vm$random(4000, c(mean = pi, concentration = k)) - pi
  draws[draws < -1] <- draws[draws < -1] + 2 * pi
  expect_gt(ks.test(draws * sqrt(k), "pnorm")$p.value, 1e-3)
})

test_that("spreads and means are those of the distributions", {
  moments <- function(case, theta) {
    f <- function(v) case$density(v, theta)
    if (case$lower == -pi) {
      c1 <- integrate(function(v) f(v) * cos(v), -pi, pi, rel.tol = 1e-11, subdivisions = 1000)$value
      s1 <- integrate(function(v) f(v) * sin(v), -pi, pi, rel.tol = 1e-11, subdivisions = 1000)$value
      return(c(mean = atan2(s1, c1), spread = sqrt(-2 * log(sqrt(c1^2 + s1^2)))))
    }
    upper <- if (case$name == "beta") 1 else Inf
    m1 <- integrate(function(v) v * f(v), case$lower, upper, rel.tol = 1e-11)$value
    m2 <- integrate(function(v) (v - m1)^2 * f(v), case$lower, upper, rel.tol = 1e-11)$value
    c(mean = m1, spread = sqrt(m2))
  }
  for (case in family_cases()) {
    if (case$kind != "continuous" || case$name == "student") next
    for (theta in case$theta[1]) {
      info <- case$name
      expected <- moments(case, theta)
      expect_agree(case$family$mean$natural(theta), expected[["mean"]], 1e-7, info = info)
      if (!is.null(case$family$spread)) {
        expect_agree(case$family$spread(theta), expected[["spread"]], 1e-7, info = info)
      }
    }
  }
  # the mean of a zero-mass family counts its zeros; the Student's is its location
  expect_equal(hsmm_gamma(zero_mass = TRUE)$mean$natural(c(shape = 2, rate = 4, zero = 0.2)),
               0.8 * 0.5)
  expect_equal(hsmm_student()$mean$natural(c(location = 3, scale = 1, df = 4)), 3)
  expect_equal(hsmm_binomial(7)$mean$natural(c(prob = 0.2)), 1.4)
})
