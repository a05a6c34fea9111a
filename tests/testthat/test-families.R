# The emission families of R/family-*.R (and the gamma's point mass at 0):
# densities against R's functions and closed forms, distribution functions
# against sums and integrals of the densities, draws against the
# distribution functions, quantiles as their inverses, derivatives against
# central differences, one-state fits against their maximum likelihood,
# recovery of two-state models, and the values a family cannot produce.

# The families are R code, and their fits R code over native code that
# other files check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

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
  # the Weibull density where (y / scale)^shape overflows, whose dweibull() is NaN
  weibull <- hsmm_weibull()
  expect_identical(weibull$density(c(5, 1e6), c(shape = 500, scale = 2)), c(0, 0))
  expect_identical(weibull$gradient(5, c(shape = 500, scale = 2)),
                   cbind(shape = 0, scale = 0))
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

# ---------------------------------------------------------------------------
# In fits
# ---------------------------------------------------------------------------

# Two states that alternate, with sojourns of means 9 and 14.
two_state_path <- function(n, seed) {
  set.seed(seed)
  hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(8, 13)))
}

wrapped <- function(x) (x + pi) %% (2 * pi) - pi
rvonmises <- function(n, mean, k) hsmm_vonmises()$random(n, c(mean = mean, concentration = k))

# For each family: how to draw from it given the states, and the truth by
# state, named as fit$natural_coef names it.
fit_cases <- function(states) {
  n <- length(states)
  s <- states
  sizes <- sample(5:20, n, replace = TRUE)
  list(
    list(name = "bernoulli", emission = "bernoulli", y = rbinom(n, 1, c(0.15, 0.8)[s]),
         truth = c(`prob[1]` = 0.15, `prob[2]` = 0.8)),
    list(name = "binomial, sizes by time point", emission = hsmm_binomial(sizes),
         y = rbinom(n, sizes, c(0.2, 0.6)[s]), truth = c(`prob[1]` = 0.2, `prob[2]` = 0.6)),
    list(name = "categorical", emission = hsmm_categorical(c("a", "b", "c")),
         y = vapply(s, function(m) sample.int(3, 1, prob = list(c(0.7, 0.2, 0.1),
                                                                  c(0.1, 0.3, 0.6))[[m]]), 1),
         truth = c(`a[1]` = 0.7, `b[1]` = 0.2, `c[1]` = 0.1, `a[2]` = 0.1, `b[2]` = 0.3,
                   `c[2]` = 0.6)),
    list(name = "negbin", emission = "negbin",
         y = rnbinom(n, mu = c(2, 12)[s], size = c(2, 6)[s]),
         truth = c(`mu[1]` = 2, `mu[2]` = 12, `size[1]` = 2, `size[2]` = 6)),
    list(name = "zipoisson", emission = "zipoisson",
         y = ifelse(runif(n) < c(0.3, 0.1)[s], 0, rpois(n, c(3, 9)[s])),
         truth = c(`lambda[1]` = 3, `lambda[2]` = 9, `zero[1]` = 0.3, `zero[2]` = 0.1)),
    list(name = "zinegbin", emission = "zinegbin",
         y = ifelse(runif(n) < c(0.3, 0.1)[s], 0, rnbinom(n, mu = c(3, 12)[s], size = c(4, 8)[s])),
         truth = c(`mu[1]` = 3, `mu[2]` = 12, `zero[1]` = 0.3, `zero[2]` = 0.1)),
    list(name = "student", emission = "student",
         y = c(0, 5)[s] + c(1, 0.5)[s] * rt(n, c(3, 8)[s]),
         truth = c(`location[1]` = 0, `location[2]` = 5, `scale[1]` = 1, `scale[2]` = 0.5)),
    list(name = "lognormal", emission = "lognormal", y = rlnorm(n, c(0, 1.5)[s], c(0.5, 0.3)[s]),
         truth = c(`meanlog[1]` = 0, `meanlog[2]` = 1.5, `sdlog[1]` = 0.5, `sdlog[2]` = 0.3)),
    list(name = "weibull", emission = "weibull", y = rweibull(n, c(1.5, 4)[s], c(1, 4)[s]),
         truth = c(`shape[1]` = 1.5, `shape[2]` = 4, `scale[1]` = 1, `scale[2]` = 4)),
    list(name = "exponential", emission = "exponential", y = rexp(n, c(2, 0.2)[s]),
         truth = c(`rate[1]` = 2, `rate[2]` = 0.2)),
    list(name = "beta", emission = "beta", y = rbeta(n, c(2, 8)[s], c(8, 2)[s]),
         truth = c(`shape1[1]` = 2, `shape1[2]` = 8, `shape2[1]` = 8, `shape2[2]` = 2)),
    list(name = "gamma with a zero mass", emission = hsmm_gamma(zero_mass = TRUE),
         y = ifelse(runif(n) < c(0.3, 0.02)[s], 0, rgamma(n, c(2, 5)[s], c(4, 1)[s])),
         truth = c(`shape[1]` = 2, `shape[2]` = 5, `rate[1]` = 4, `rate[2]` = 1,
                   `zero[1]` = 0.3, `zero[2]` = 0.02)),
    list(name = "vonmises", emission = "vonmises",
         y = vapply(s, function(m) rvonmises(1, c(0.2, 2.9)[m], c(10, 2)[m]), 1),
         truth = c(`mean[1]` = 0.2, `mean[2]` = 2.9, `concentration[1]` = 10,
                   `concentration[2]` = 2)),
    list(name = "wrpcauchy", emission = "wrpcauchy",
         y = wrapped(c(0.3, -2.5)[s] + rcauchy(n, 0, -log(c(0.85, 0.4)[s]))),
         truth = c(`mean[1]` = 0.3, `mean[2]` = -2.5, `rho[1]` = 0.85, `rho[2]` = 0.4)))
}

# The truth with states 1 and 2 swapped, for a fit that labels them the
# other way round.
swap_states <- function(truth) {
  names(truth) <- sub("\\[(1|2)\\]$", "[\\1\\1]", names(truth))
  names(truth) <- sub("\\[11\\]$", "[2]", sub("\\[22\\]$", "[1]", names(truth)))
  truth
}

# The two-state fit of each case of fit_cases(), made once for the tests
# that use it.
two_state_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      states <- two_state_path(500, 21)
      fits <<- lapply(fit_cases(states), function(case) {
        case$fit <- suppressWarnings(hsmm_fit(case$y, 2, emission = case$emission, starts = 2,
                                              verbose = FALSE))
        case
      })
    }
    fits
  }
})

test_that("two-state fits of each family recover the truth", {
  for (case in two_state_fits()) {
    fit <- case$fit
    truth <- case$truth
    est <- fit$natural_coef[names(truth)]
    if (sum(abs(est - swap_states(truth)[names(truth)])) < sum(abs(est - truth))) {
      truth <- swap_states(truth)
    }
    expect_recovered(fit, truth, z = 4, info = case$name)
  }
})

# The maximum of sum(log(density(y, theta))) over the natural parameters,
# by optim() on the working scale `to_natural(w)` from `w`.
optim_maximum <- function(density, y, w, to_natural) {
  objective <- function(w) -sum(log(density(y, to_natural(w))))
  found <- optim(w, objective, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  found <- optim(found$par, objective, method = "Nelder-Mead",
                 control = list(reltol = 1e-15, maxit = 5000))
  to_natural(found$par)
}

test_that("one-state fits reach the closed-form or optim() maximum likelihood", {
  set.seed(31)
  n <- 300
  sizes <- sample(3:12, n, replace = TRUE)
  nb <- function(y, t) dnbinom(y, size = t[["size"]], mu = t[["mu"]])
  cases <- list(
    list(name = "bernoulli", emission = "bernoulli", y = rbinom(n, 1, 0.3),
         maximum = function(y) c(prob = mean(y)), density = function(y, t) dbinom(y, 1, t[["prob"]])),
    list(name = "binomial", emission = hsmm_binomial(sizes), y = rbinom(n, sizes, 0.35),
         maximum = function(y) c(prob = sum(y) / sum(sizes)),
         density = function(y, t) dbinom(y, sizes, t[["prob"]])),
    list(name = "categorical", emission = hsmm_categorical(c("x", "y", "z")),
         y = sample.int(3, n, TRUE, prob = c(0.5, 0.3, 0.2)),
         maximum = function(y) stats::setNames(tabulate(y, 3) / n, c("x", "y", "z")),
         density = function(y, t) t[y]),
    list(name = "negbin", emission = "negbin", y = rnbinom(n, mu = 4, size = 2),
         maximum = function(y) {
           optim_maximum(nb, y, log(c(4, 2)), function(w) c(mu = exp(w[1]), size = exp(w[2])))
         }, density = nb),
    list(name = "zipoisson", emission = "zipoisson",
         y = ifelse(runif(n) < 0.25, 0, rpois(n, 3)),
         maximum = function(y) {
           optim_maximum(function(y, t) ifelse(y == 0, t[2], 0) + (1 - t[2]) * dpois(y, t[1]), y,
                         c(log(3), qlogis(0.25)),
                         function(w) c(lambda = exp(w[1]), zero = plogis(w[2])))
         }, density = function(y, t) ifelse(y == 0, t[2], 0) + (1 - t[2]) * dpois(y, t[1])),
    list(name = "zinegbin", emission = "zinegbin",
         y = ifelse(runif(n) < 0.25, 0, rnbinom(n, mu = 5, size = 3)),
         maximum = function(y) {
           optim_maximum(function(y, t) ifelse(y == 0, t[3], 0) + (1 - t[3]) * nb(y, t), y,
                         c(log(5), log(3), qlogis(0.25)),
                         function(w) c(mu = exp(w[1]), size = exp(w[2]), zero = plogis(w[3])))
         }, density = function(y, t) ifelse(y == 0, t[3], 0) + (1 - t[3]) * nb(y, t)),
    list(name = "student", emission = "student", y = 2 + 0.5 * rt(n, 4),
         maximum = function(y) {
           optim_maximum(function(y, t) dt((y - t[1]) / t[2], t[3]) / t[2], y, c(2, log(0.5), log(4)),
                         function(w) c(location = w[1], scale = exp(w[2]), df = exp(w[3])))
         }, density = function(y, t) dt((y - t[1]) / t[2], t[3]) / t[2]),
    list(name = "lognormal", emission = "lognormal", y = rlnorm(n, 1, 0.6),
         maximum = function(y) c(meanlog = mean(log(y)), sdlog = sqrt(mean((log(y) - mean(log(y)))^2))),
         density = function(y, t) dlnorm(y, t[1], t[2])),
    list(name = "weibull", emission = "weibull", y = rweibull(n, 2.5, 3),
         maximum = function(y) {
           optim_maximum(function(y, t) dweibull(y, t[1], t[2]), y, log(c(2.5, 3)),
                         function(w) c(shape = exp(w[1]), scale = exp(w[2])))
         }, density = function(y, t) dweibull(y, t[1], t[2])),
    list(name = "exponential", emission = "exponential", y = rexp(n, 0.4),
         maximum = function(y) c(rate = 1 / mean(y)), density = function(y, t) dexp(y, t[1])),
    list(name = "beta", emission = "beta", y = rbeta(n, 2, 3),
         maximum = function(y) {
           optim_maximum(function(y, t) dbeta(y, t[1], t[2]), y, log(c(2, 3)),
                         function(w) c(shape1 = exp(w[1]), shape2 = exp(w[2])))
         }, density = function(y, t) dbeta(y, t[1], t[2])),
    list(name = "gamma with a zero mass", emission = hsmm_gamma(zero_mass = TRUE),
         y = ifelse(runif(n) < 0.2, 0, rgamma(n, 3, 2)),
         maximum = function(y) {
           positive <- y[y > 0]
           c(optim_maximum(function(y, t) dgamma(y, t[1], t[2]), positive, log(c(3, 2)),
                           function(w) c(shape = exp(w[1]), rate = exp(w[2]))),
             zero = mean(y == 0))
         }, density = function(y, t) ifelse(y == 0, t[3], (1 - t[3]) * dgamma(y, t[1], t[2]))),
    list(name = "vonmises", emission = "vonmises", y = rvonmises(n, -2.8, 3),
         maximum = function(y) {
           r <- sqrt(mean(cos(y))^2 + mean(sin(y))^2)
           kappa <- uniroot(function(k) besselI(k, 1, TRUE) / besselI(k, 0, TRUE) - r, c(1e-3, 1e3),
                            tol = 1e-14)$root
           c(mean = atan2(mean(sin(y)), mean(cos(y))), concentration = kappa)
         }, density = function(y, t) exp(t[2] * cos(y - t[1])) / (2 * pi * besselI(t[2], 0))),
    list(name = "wrpcauchy", emission = "wrpcauchy", y = wrapped(2 + rcauchy(n, 0, -log(0.7))),
         maximum = function(y) {
           optim_maximum(function(y, t) (1 - t[2]^2) / (2 * pi * (1 + t[2]^2 - 2 * t[2] * cos(y - t[1]))),
                         y, c(2, qlogis(0.7)), function(w) c(mean = w[1], rho = plogis(w[2])))
         }, density = function(y, t) {
           (1 - t[2]^2) / (2 * pi * (1 + t[2]^2 - 2 * t[2] * cos(y - t[1])))
         }))
  for (case in cases) {
    fit <- hsmm_fit(case$y, 1, emission = case$emission, verbose = FALSE)
    expected <- case$maximum(case$y)
    expect_agree(fit$natural$emission[1, ], expected, 1e-4, info = case$name)
    expect_agree(fit$loglik, sum(log(case$density(case$y, expected))), 1e-9, info = case$name)
  }
})

# The model of a fit as hsmm_fit() builds it.
family_model <- function(y, n_states, emission, sojourn = "poisson", formula = NULL,
                         data = NULL) {
  hsmm_model(y, n_states, emission, sojourn = sojourn, emission_formula = formula, data = data)
}

test_that("the objective's gradient agrees with differences for each family, with covariates", {
  set.seed(41)
  lengths <- c(35, 20)
  states <- lapply(lengths, function(n) two_state_path(n, n))
  covariates <- lapply(lengths, function(n) data.frame(x = rnorm(n), o = runif(n, -0.3, 0.3)))
  sizes <- lapply(lengths, function(n) sample(0:9, n, replace = TRUE))
  draw <- function(f) Map(function(s, i) {
    y <- f(s, i)
    y[3] <- NA
    y
  }, states, seq_along(states))
  track <- draw(function(s, i) {
    cbind(step = ifelse(runif(length(s)) < 0.2, 0, rgamma(length(s), 2, c(3, 1)[s])),
          angle = vapply(s, function(m) rvonmises(1, c(0, 2)[m], c(5, 1)[m]), 1),
          behaviour = sample.int(3, length(s), TRUE),
          hits = rbinom(length(s), sizes[[i]], c(0.3, 0.7)[s]))
  })
  track[[1]][5, "angle"] <- NA
  cases <- list(
    list(info = "binomial with sizes by time point", emission = hsmm_binomial(sizes),
         y = draw(function(s, i) rbinom(length(s), sizes[[i]], c(0.2, 0.6)[s]))),
    list(info = "binomial regression, sizes by time point", emission = hsmm_binomial(sizes),
         y = draw(function(s, i) rbinom(length(s), sizes[[i]], c(0.2, 0.6)[s])), formula = ~ x),
    list(info = "categorical", emission = hsmm_categorical(4),
         y = draw(function(s, i) sample.int(4, length(s), TRUE))),
    list(info = "negative binomial regression with an offset", emission = "negbin",
         y = draw(function(s, i) rnbinom(length(s), mu = c(2, 8)[s], size = 2)),
         formula = ~ x + offset(o)),
    list(info = "zero-inflated Poisson regression", emission = "zipoisson",
         y = draw(function(s, i) rpois(length(s), c(1, 5)[s]) * rbinom(length(s), 1, 0.7)),
         formula = ~ x),
    list(info = "zero-inflated negative binomial regression", emission = "zinegbin",
         y = draw(function(s, i) rnbinom(length(s), mu = c(1, 6)[s], size = 3) *
                    rbinom(length(s), 1, 0.7)), formula = ~ x),
    list(info = "Student regression", emission = "student",
         y = draw(function(s, i) c(0, 3)[s] + rt(length(s), 5)), formula = ~ x),
    list(info = "log-normal regression", emission = "lognormal",
         y = draw(function(s, i) rlnorm(length(s), c(0, 1)[s])), formula = ~ x),
    list(info = "Weibull regression", emission = "weibull",
         y = draw(function(s, i) rweibull(length(s), 2, c(1, 3)[s])), formula = ~ x),
    list(info = "exponential regression", emission = "exponential",
         y = draw(function(s, i) rexp(length(s), c(1, 0.2)[s])), formula = ~ x),
    list(info = "beta regression", emission = "beta",
         y = draw(function(s, i) rbeta(length(s), c(2, 6)[s], 3)), formula = ~ x),
    list(info = "zero-mass gamma regression", emission = hsmm_gamma(zero_mass = TRUE),
         y = draw(function(s, i) rgamma(length(s), 2, c(3, 1)[s]) * rbinom(length(s), 1, 0.8)),
         formula = ~ x),
    list(info = "zero-mass Weibull, log-normal and exponential",
         emission = list(a = hsmm_weibull(zero_mass = TRUE), b = hsmm_lognormal(zero_mass = TRUE),
                         c = hsmm_exponential(zero_mass = TRUE)),
         y = draw(function(s, i) {
           zero <- function() rbinom(length(s), 1, 0.8)
           cbind(a = rweibull(length(s), 2) * zero(), b = rlnorm(length(s)) * zero(),
                 c = rexp(length(s)) * zero())
         })),
    list(info = "von Mises and wrapped Cauchy", emission = list(u = "vonmises", v = "wrpcauchy"),
         y = draw(function(s, i) cbind(u = rvonmises(length(s), 1, 2),
                                       v = wrapped(rcauchy(length(s), 3, 0.5))))),
    list(info = "a movement track with behaviour and counts",
         emission = list(step = hsmm_gamma(zero_mass = TRUE), angle = "vonmises",
                         behaviour = hsmm_categorical(3), hits = hsmm_binomial(sizes)),
         y = track, formula = list(hits = ~ x)))
  for (cs in cases) {
    set.seed(42)
    K <- 2
    model <- family_model(cs$y, K, cs$emission, "negbin", cs$formula,
                          if (!is.null(cs$formula)) covariates)
    objective <- model_objective(model)
    par <- random_start(model, c(4, 6))
    par[model$index$emission] <- par[model$index$emission] +
      rnorm(length(model$index$emission), sd = 0.1)
    expect_true(is.finite(objective$fn(par)), info = cs$info)
    expect_gradient(objective, par, 1e-6, info = cs$info)
  }
})

test_that("residuals, fitted values, forecasts, draws, tidiers and plots work with each family", {
  pdf(NULL)
  on.exit(dev.off())
  for (case in two_state_fits()) {
    fit <- case$fit
    info <- case$name
    set.seed(51)
    # a model that fits has residuals close to standard normal
    r <- residuals(fit)
    expect_true(all(is.finite(r)), info = info)
    expect_gt(ks.test(r, "pnorm")$p.value, 1e-3)
    expect_true(all(is.finite(residuals(fit, type = "midpoint"))), info = info)
    means <- fitted(fit)
    expect_length(means, length(case$y))
    if (case$name == "categorical") expect_true(all(is.na(means)), info = info)
    else expect_true(all(is.finite(means)), info = info)
    forecast <- predict(fit, n.ahead = 3, newdata = data.frame(size = c(5, 10, 20)))
    expect_equal(rowSums(forecast$state), rep(1, 3), ignore_attr = TRUE, info = info)
    expect_true(all(is.finite(c(forecast$lower, forecast$upper))), info = info)
    sims <- simulate(fit, nsim = 2, seed = 1)
    expect_null(check_support(fit$emission, list(sims$sim_2), quote(f()),
                              design = fit$model$designs$emission))
    tidied <- tidy(fit)
    expect_identical(tidied$term, names(fit$natural_coef), info = info)
    expect_identical(glance(fit)$emission, fit$emission$name, info = info)
    expect_identical(nrow(augment(fit)), length(case$y), info = info)
    expect_silent(plot(fit))
    expect_true(all(is.finite(confint(fit)[!is.na(fit$natural_se), ])), info = info)
  }
})

test_that("values a family cannot produce are errors naming y", {
  y <- c(0.2, 0.5, 0.7, 0.1)
  sizes <- c(3, 3, 1, 4, 2, 2)
  cases <- list(
    list(quote(hsmm_fit(c(0.2, 0, 0.7), 1, emission = "beta")), "beta family"),
    list(quote(hsmm_fit(c(0.2, 1, 0.7), 1, emission = "beta")), "such as 1 at time 2"),
    list(quote(hsmm_fit(c(1, 0, 2), 1, emission = "bernoulli")), "such as 2 at time 3"),
    list(quote(hsmm_fit(c(1, 5, 2), 1, emission = hsmm_binomial(4))), "such as 5 at time 2"),
    list(quote(hsmm_fit(c(1, 2, 2, 3, 1, 1), 1, emission = hsmm_binomial(sizes))),
         "such as 2 at time 3"),
    list(quote(hsmm_fit(c(1, 2.5, 0), 1, emission = "negbin")), "such as 2.5"),
    list(quote(hsmm_fit(c(1, -1, 0), 1, emission = "zipoisson")), "such as -1"),
    list(quote(hsmm_fit(c(1, 0, 2), 1, emission = "weibull")), "weibull family"),
    list(quote(hsmm_fit(c(1, 0, 2), 1, emission = "lognormal")), "lognormal family"),
    list(quote(hsmm_fit(c(1, 0, 2), 1, emission = "exponential")), "exponential family"),
    list(quote(hsmm_fit(c(1, -0.5, 2), 1, emission = hsmm_gamma(zero_mass = TRUE))), "such as -0.5"),
    list(quote(hsmm_fit(c(1, -pi, 2), 1, emission = "vonmises")), "vonmises family"),
    list(quote(hsmm_fit(c(1, 3.2, 2), 1, emission = "wrpcauchy")), "such as 3.2"),
    list(quote(hsmm_fit(c(1, 4, 2), 1, emission = hsmm_categorical(3))), "such as 4"),
    list(quote(hsmm_fit(factor(c("a", "b", "d")), 1, emission = hsmm_categorical(c("a", "b")))),
         "\"d\" at time 3"),
    list(quote(hsmm_fit(list(c(1, 2), c(0, 3)), 1, emission = hsmm_binomial(list(c(1, 2), c(1, 2))))),
         "series 2 of `y`"),
    list(quote(hsmm_fit(cbind(a = c(0.1, 0.2), b = c(1, 0)), 1,
                        emission = list(a = "beta", b = "exponential"))), "column b"))
  expect_argument_errors(cases)
  # every value of a family's support passes: zeros with the point mass
  expect_s3_class(hsmm_fit(c(0, 0.5, 0, 2, 1.5), 1, emission = hsmm_weibull(zero_mass = TRUE)),
                  "hsmm_fit")
  expect_s3_class(hsmm_fit(c(pi, -3, 0, 2), 1, emission = "vonmises"), "hsmm_fit")
})

test_that("the arguments of the families and what they ask of a fit are checked", {
  y <- c(1, 0, 2, 1, 3, 0)
  x <- runif(6)
  angles <- c(0.1, -2, 3, 1, 0.5, -0.4)
  cases <- list(
    list(quote(hsmm_binomial(0)), "`size`"),
    list(quote(hsmm_binomial(2.5)), "`size`"),
    list(quote(hsmm_binomial(c(1, NA, 3))), "`size`"),
    list(quote(hsmm_binomial("a")), "`size`"),
    list(quote(hsmm_fit(y, 2, emission = hsmm_binomial(c(3, 3, 3)))), "`size`"),
    list(quote(hsmm_fit(list(y, y), 2, emission = hsmm_binomial(rep(3, 6)))), "`size`"),
    list(quote(hsmm_categorical("a")), "`levels`"),
    list(quote(hsmm_categorical(c("a", "a"))), "`levels`"),
    list(quote(hsmm_gamma(zero_mass = NA)), "`zero_mass`"),
    list(quote(hsmm_weibull(zero_mass = "yes")), "`zero_mass`"),
    list(quote(hsmm_fit(y, 2, emission = "binomial")), "hsmm_binomial(size)"),
    list(quote(hsmm_fit(c(0.5, 1.5, 2), 2, emission = "categorical")), "`emission`"),
    list(quote(hsmm_fit(factor(c("a", "b", "a")), 1)), "`y`"),
    list(quote(hsmm_fit(angles, 2, emission = "vonmises", emission_formula = ~ x)),
         "no circular link"),
    list(quote(hsmm_fit(angles, 2, emission = "wrpcauchy", emission_formula = ~ x)),
         "does not work with angles"),
    list(quote(hsmm_fit(c(1, 2, 3, 1, 2, 3), 2, emission = hsmm_categorical(3),
                        emission_formula = ~ x)), "`emission_formula`"))
  expect_argument_errors(cases)
})

test_that("a factor is a categorical variable, matched to the levels by label", {
  set.seed(61)
  states <- two_state_path(120, 61)
  labels <- c("rest", "feed", "move")
  codes <- vapply(states, function(m) {
    sample.int(3, 1, prob = list(c(0.8, 0.15, 0.05), c(0.1, 0.3, 0.6))[[m]])
  }, 1)
  behaviour <- factor(labels[codes], levels = labels)
  by_factor <- hsmm_fit(behaviour, 2, emission = "categorical", starts = 1, verbose = FALSE)
  by_code <- hsmm_fit(codes, 2, emission = hsmm_categorical(labels), starts = 1, verbose = FALSE)
  expect_identical(colnames(by_factor$natural$emission), labels)
  expect_equal(by_factor$loglik, by_code$loglik, tolerance = 1e-10)
  expect_equal(by_factor$y[[1]], as.double(codes))
  expect_equal(rowSums(by_factor$natural$emission), c(`state 1` = 1, `state 2` = 1))
  expect_identical(augment(by_factor)$y, behaviour)
  expect_output(print(by_factor$emission), "categorical of levels rest, feed, move")
  # the family's levels in another order: the labels decide
  reordered <- hsmm_fit(behaviour, 2, emission = hsmm_categorical(rev(labels)), starts = 1,
                        verbose = FALSE)
  expect_equal(reordered$loglik, by_factor$loglik, tolerance = 1e-6)
  expect_equal(unname(sort(reordered$natural$emission[, "move"])),
               unname(sort(by_factor$natural$emission[, "move"])), tolerance = 1e-4)
  # a level never seen: a warning, and the fit goes on (with that level's
  # probability at the boundary, without standard error)
  classes <- character(0)
  fit <- withCallingHandlers(
    hsmm_fit(factor(labels[codes], levels = c(labels, "sleep")), 1, emission = "categorical",
             verbose = FALSE),
    warning = function(w) {
      classes <<- c(classes, class(w)[1L])
      invokeRestart("muffleWarning")
    })
  expect_identical(classes, c("quendal_unseen_level_warning", "quendal_standard_error_warning"))
  expect_lt(fit$natural$emission[1, "sleep"], 1e-4)
  # a column of a data frame, with other variables, and new data as factors
  covariates <- data.frame(x = rnorm(120))
  frame <- data.frame(behaviour = behaviour, step = rgamma(120, c(1, 4)[states]))
  both <- hsmm_fit(frame, 2, emission = list(behaviour = "categorical", step = "gamma"), starts = 1,
                   verbose = FALSE)
  expect_true(all(c("behaviour:rest", "behaviour:move", "step:shape") %in%
                    colnames(both$natural$emission)))
  expect_true(all(c("behaviour:rest[1]", "step:rate[2]") %in% names(both$natural_coef)))
  expect_equal(hsmm_posterior(both, newdata = frame), hsmm_posterior(both), tolerance = 1e-12)
  # with covariates on another variable: its coefficients as a table, the
  # probabilities as reported
  frame$count <- rpois(120, exp(c(0.5, 2)[states] + 0.5 * covariates$x))
  counted <- hsmm_fit(frame[c("behaviour", "count")], 2, starts = 1, verbose = FALSE,
                      emission = list(behaviour = "categorical", count = "poisson"),
                      emission_formula = list(count = ~ x), data = covariates)
  shown <- capture.output(print(counted))
  slopes <- counted$natural_coef[c("log(count:lambda[1]):x", "log(count:lambda[2]):x")]
  expect_true(any(grepl(paste(format(slopes, digits = 4), collapse = " +"), shown)))
  expect_true(any(grepl("behaviour:rest +behaviour:feed +behaviour:move", shown)))
  r <- residuals(by_factor, newdata = behaviour[1:40])
  expect_true(all(is.finite(r)))
  # a user start gives probabilities, as the fit reports them
  again <- hsmm_fit(behaviour, 2, emission = "categorical", start = list(
    emission = by_factor$natural$emission), verbose = FALSE)
  expect_equal(again$loglik, by_factor$loglik, tolerance = 1e-6)
})

test_that("binomial sizes by time point reach every method, and new data give their own", {
  set.seed(71)
  states <- two_state_path(150, 71)
  sizes <- sample(0:15, 150, replace = TRUE)
  x <- rnorm(150)
  y <- rbinom(150, sizes, plogis(c(-1, 1)[states] + 0.5 * x))
  y[10] <- NA
  fit <- hsmm_fit(y, 2, emission = hsmm_binomial(sizes), emission_formula = ~ x,
                  data = data.frame(x = x), starts = 1, verbose = FALSE)
  posterior <- hsmm_posterior(fit)
  prob <- vapply(1:2, function(m) {
    plogis(fit$natural$emission[m, "prob:(Intercept)"] + fit$natural$emission[m, "prob:x"] * x)
  }, numeric(150))
  expect_equal(fitted(fit), rowSums(posterior * prob) * sizes, tolerance = 1e-10)
  sims <- simulate(fit, nsim = 3, seed = 2)
  expect_true(all(unlist(sims) <= rep(sizes, 3), na.rm = TRUE))
  # new covariates: the fit's own sizes unless `newdata` gives others
  again <- simulate(fit, seed = 2, newdata = data.frame(x = x, size = 2 * sizes))
  expect_true(any(again$sim_1 > sizes, na.rm = TRUE))
  expect_true(all(simulate(fit, seed = 2, newdata = data.frame(x = x))$sim_1 <= sizes,
                  na.rm = TRUE))
  # forecasts and new series need the sizes of their time points
  expect_error(predict(fit, 2, newdata = data.frame(x = 1:2)), "column `size`",
               class = "quendal_argument_error")
  forecast <- predict(fit, 2, newdata = data.frame(x = 0, size = c(10, 0)))
  expect_equal(forecast$upper[2, ], c(`80%` = 0, `95%` = 0))
  expect_error(hsmm_posterior(fit, newdata = y[1:20], data = data.frame(x = x[1:20])),
               "`data` must give the number of trials", class = "quendal_argument_error")
  expect_error(hsmm_posterior(fit, newdata = y[1:20] + 20, data = data.frame(x = x[1:20],
                                                                             size = sizes[1:20])),
               "`newdata`", class = "quendal_argument_error")
  new <- hsmm_posterior(fit, newdata = y[1:20], data = data.frame(x = x[1:20], size = sizes[1:20]))
  expect_equal(dim(new), c(20L, 2L))
  # several series: a list of sizes
  two <- hsmm_fit(list(y[1:70], y[71:150]), 2, emission = hsmm_binomial(list(sizes[1:70],
                                                                          sizes[71:150])),
                  starts = 1, verbose = FALSE)
  expect_length(fitted(two), 2)
})

test_that("a mean direction goes round the circle, is reported in (-pi, pi], and residuals count from its opposite", {
  set.seed(81)
  states <- two_state_path(400, 81)
  # one state about pi, where -pi and pi meet
  y <- vapply(states, function(m) rvonmises(1, c(pi - 0.05, 0.5)[m], c(6, 3)[m]), 1)
  fit <- hsmm_fit(y, 2, emission = "vonmises", starts = 2, verbose = FALSE)
  means <- fit$natural$emission[, "mean"]
  expect_true(all(means > -pi & means <= pi))
  near_pi <- which.max(abs(means))
  distance <- abs(wrapped(means[near_pi] - (pi - 0.05)))
  expect_lt(distance, 4 * fit$natural_se[[sprintf("mean[%d]", near_pi)]])
  # the working parameter is the angle itself, and the likelihood is periodic in it
  at <- fit$model$index$emission[near_pi]
  shifted <- fit$par
  shifted[at] <- shifted[at] + 2 * pi
  objective <- model_objective(fit$model)
  expect_equal(objective$fn(shifted), objective$fn(fit$par), tolerance = 1e-12)
  expect_lt(max(abs(objective$gr(shifted) - objective$gr(fit$par))), 1e-8)
  # residuals: 0 at the predictive mean direction, extreme at its opposite,
  # whatever the side of -pi the observation lies on
  one <- hsmm_fit(y[states == 1], 1, emission = "vonmises", verbose = FALSE)
  mu <- one$natural$emission[1, "mean"]
  r <- residuals(one, newdata = wrapped(mu + c(0, 1e-3, -1e-3, 1, -1, pi - 1e-6)))
  expect_equal(r[1], 0, tolerance = 1e-10)
  expect_gt(r[2], 0)
  expect_lt(r[3], 0)
  expect_equal(r[4], -r[5], tolerance = 1e-8)
  expect_gt(r[6], 4)
  # forecast intervals are arcs about the mean direction, across pi
  forecast <- predict(one, n.ahead = 1, level = 0.5)
  expect_equal(forecast$mean[[1]], mu, tolerance = 1e-10)
  width <- wrapped(forecast$upper[1, 1] - forecast$lower[1, 1])
  expect_equal(wrapped(forecast$lower[1, 1] - mu), -width / 2, tolerance = 1e-6)
  expect_true(forecast$lower[1, 1] > forecast$upper[1, 1])  # the arc crosses pi
})

test_that("a state collapsing onto one value stops at the floor, with a warning, for each spread", {
  set.seed(91)
  cases <- list(
    list(emission = "student", y = c(rep(2.5, 30), round(rnorm(60, 0, 3), 2))),
    list(emission = "lognormal", y = c(rep(2.5, 30), round(rlnorm(60, 0, 1), 2) + 0.01)),
    list(emission = "weibull", y = c(rep(2.5, 30), round(rweibull(60, 1.2, 4), 2) + 0.01)),
    list(emission = "beta", y = c(rep(0.25, 30), round(runif(60, 0.01, 0.99), 2))),
    list(emission = "vonmises", y = c(rep(1.25, 30), round(runif(60, -3.14, 3.14), 2))),
    list(emission = "wrpcauchy", y = c(rep(1.25, 30), round(runif(60, -3.14, 3.14), 2))),
    list(emission = hsmm_gamma(zero_mass = TRUE), y = c(rep(2.5, 30), rep(0, 10),
                                                       round(rgamma(50, 2), 2) + 0.01)))
  for (case in cases) {
    info <- if (is.character(case$emission)) case$emission else "zero-mass gamma"
    expect_warning(fit <- hsmm_fit(case$y, 2, emission = case$emission, starts = 2,
                                   verbose = FALSE),
                   class = "quendal_unbounded_likelihood_warning")
    expect_length(fit$collapsed, 1)
    expect_false(fit$converged, info = info)
    expect_true(is.finite(fit$loglik), info = info)
  }
})

test_that("covariates act on each family's mean-like parameter through its link", {
  set.seed(95)
  n <- 300
  states <- two_state_path(n, 95)
  x <- rnorm(n)
  s <- states
  cases <- list(
    list(name = "binomial", emission = hsmm_binomial(8), y = rbinom(n, 8, plogis(c(-1, 1)[s] + 0.8 * x)),
         slope = "prob[%d]:x", link = "logit(prob[%d]):x", truth = 0.8),
    list(name = "negbin", emission = "negbin", y = rnbinom(n, mu = exp(c(0.5, 2)[s] + 0.4 * x), size = 4),
         slope = "mu[%d]:x", link = "log(mu[%d]):x", truth = 0.4),
    list(name = "zipoisson", emission = "zipoisson",
         y = rpois(n, exp(c(0.5, 2)[s] - 0.5 * x)) * rbinom(n, 1, 0.8),
         slope = "lambda[%d]:x", link = "log(lambda[%d]):x", truth = -0.5),
    list(name = "student", emission = "student", y = c(0, 4)[s] + 1.5 * x + rt(n, 5) * 0.5,
         slope = "location[%d]:x", link = "location[%d]:x", truth = 1.5),
    list(name = "beta", emission = "beta", y = local({
      mu <- plogis(c(-1, 1)[s] + 0.6 * x)
      rbeta(n, mu * 20, (1 - mu) * 20)
    }), slope = "shape1[%d]:x", link = "logit(shape1[%d]):x", truth = NA),
    list(name = "zero-mass gamma", emission = hsmm_gamma(zero_mass = TRUE),
         y = rgamma(n, 3, 3 / exp(c(0, 1.5)[s] + 0.3 * x)) * rbinom(n, 1, 0.85),
         slope = "rate[%d]:x", link = "log(rate[%d]):x", truth = 0.3))
  for (case in cases) {
    fit <- suppressWarnings(hsmm_fit(case$y, 2, emission = case$emission, emission_formula = ~ x,
                                     data = data.frame(x = x), starts = 2, verbose = FALSE))
    slopes <- fit$natural_coef[sprintf(case$link, 1:2)]
    expect_false(anyNA(slopes), info = case$name)
    if (!is.na(case$truth)) {
      expect_recovered(fit, stats::setNames(rep(case$truth, 2), names(slopes)), z = 4,
                       info = case$name)
    }
  }
})
