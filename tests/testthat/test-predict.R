# Forecasts, fitted values, new series and time series for fits: the
# forecast against enumeration of every state path and against the
# log-space posterior of the series extended by missing points, its
# quantiles against the mixture's distribution function and against
# simulated futures, and the methods' handling of newdata and ts.

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

alternate <- matrix(c(0, 1, 1, 0), 2)

# A fit at the given natural parameters, without optimising.
fit_at <- function(y, truth, ...) {
  suppressWarnings(hsmm_fit(y, nrow(truth$emission), start = truth,
                            control = list(maxit = 0), ...))
}

# The natural emission parameters by state without the row names, so that
# a row of a single parameter keeps its name.
unname_states <- function(theta) {
  rownames(theta) <- NULL
  theta
}

# Emission densities of `y` under the fit's estimates, rows of ones where
# `y` is missing, computed from the family's own density.
emission_matrix <- function(fit, y) {
  theta <- unname_states(fit$natural$emission)
  emis <- sapply(seq_len(nrow(theta)), function(m) fit$emission$density(y, theta[m, ]))
  emis[is.na(y), ] <- 1
  matrix(emis, length(y))
}

# The sojourn lengths of a fit for a series of `n` points, built from its
# natural parameters; `x`, for covariates, the model matrix of the start
# times.
fit_durations <- function(fit, n, x = NULL) {
  s <- fit$natural$sojourn
  switch(fit$sojourn$kind,
    poisson = if (is.null(x)) duration_poisson(s[, "mean"]) else duration_poisson(exp(x %*% s)),
    negbin = duration_table(sapply(1:nrow(s), function(m) {
      dnbinom(0:(n - 1), s[m, "size"], mu = s[m, "mu"])
    })),
    geometric = duration_table(sapply(s[, "stay"], function(p) dgeom(0:(n - 1), 1 - p))))
}

# The forecast state probabilities by the plain-R log-space posterior of
# the series extended by `h` missing points.
ref_forecast <- function(fit, y, h, x = NULL) {
  extended <- c(y, rep(NA, h))
  n <- length(extended)
  ref_hsmm_posterior(fit$natural$init_dist, unname(fit$natural$trans),
                     fit_durations(fit, n, x), emission_matrix(fit, extended))[length(y) + 1:h, ]
}

# The mixture distribution function of a forecast at step `h`.
mixture_cdf <- function(fit, forecast, h, x) {
  theta <- unname_states(fit$natural$emission)
  sum(forecast$state[h, ] * sapply(seq_len(nrow(theta)), function(m) {
    fit$emission$cdf(x, theta[m, ])
  }))
}

test_that("the forecast of a tiny series agrees with enumeration of every state path", {
  truth <- list(emission = cbind(lambda = c(0.3, 3)), sojourn = cbind(mean = c(2, 1)),
                init_dist = c(0.6, 0.4))
  y <- c(0, 0, 3)
  fit <- fit_at(y, truth, emission = "poisson")
  h <- 4
  forecast <- predict(fit, n.ahead = h)
  # every path of the two alternating states: its runs are its sojourns,
  # the last one still running at the end of the forecast period
  paths <- as.matrix(expand.grid(rep(list(1:2), length(y) + h)))
  mu <- truth$sojourn[, "mean"]
  lambda <- truth$emission[, "lambda"]
  weight <- apply(paths, 1, function(path) {
    runs <- rle(path)
    k <- length(runs$lengths)
    truth$init_dist[path[1]] *
      prod(dpois(runs$lengths[-k] - 1, mu[runs$values[-k]])) *
      ppois(runs$lengths[k] - 2, mu[runs$values[k]], lower.tail = FALSE) *
      prod(dpois(y, lambda[path[seq_along(y)]]))
  })
  state <- sapply(1:2, function(m) {
    sapply(length(y) + 1:h, function(t) sum(weight[paths[, t] == m]))
  }) / sum(weight)
  expect_equal(unname(forecast$state), state, tolerance = 1e-12)
  expect_equal(unname(forecast$mean), as.vector(state %*% lambda), tolerance = 1e-12)
  expect_identical(rownames(forecast$state), as.character(4:7))
  # the count intervals: the smallest counts at which the mixture reaches
  # each tail probability
  counts <- as.numeric(0:50)
  for (step in 1:h) {
    cdf <- as.vector(sapply(1:2, function(m) ppois(counts, lambda[m])) %*% state[step, ])
    smallest <- function(p) counts[which(cdf >= p)[1]]
    expect_identical(unname(forecast$lower[step, ]),
                     sapply((1 - forecast$level) / 2, smallest), info = step)
    expect_identical(unname(forecast$upper[step, ]),
                     sapply((1 + forecast$level) / 2, smallest), info = step)
  }
})

test_that("forecasts agree with the log-space posterior of the extended series", {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(11)
  states <- hsmm_simulate(70, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  level <- rnorm(70, c(0, 2.5)[states])
  counts <- rpois(70, c(1, 6)[states])
  positive <- rgamma(70, 4, c(4, 1)[states])
  wait <- data.frame(w = rnorm(70), kind = factor(rep(c("a", "b"), 35)))
  ahead <- data.frame(w = c(-1, 0, 1, 2, 0.5), kind = factor(c("b", "b", "a", "b", "a")))
  cases <- list(
    list(name = "normal, Poisson sojourns", y = replace(level, c(5, 69), NA),
         args = list()),
    list(name = "counts, negative binomial sojourns", y = counts,
         args = list(emission = "poisson", sojourn = "negbin")),
    list(name = "gamma, geometric sojourns", y = positive,
         args = list(emission = "gamma", sojourn = "geometric")),
    list(name = "covariates on the sojourn means", y = level,
         args = list(sojourn_formula = ~ w + kind, data = wait), newdata = ahead))
  for (case in cases) {
    fit <- suppressWarnings(do.call(hsmm_fit, c(list(case$y, 2, starts = 1), case$args)))
    h <- 5
    forecast <- predict(fit, n.ahead = h, newdata = case$newdata)
    x <- if (!is.null(case$newdata)) {
      model.matrix(~ w + kind, rbind(wait, case$newdata))
    }
    expected <- ref_forecast(fit, case$y, h, x)
    expect_equal(unname(forecast$state), expected, tolerance = 1e-10, info = case$name)
    expect_equal(unname(rowSums(forecast$state)), rep(1, h), info = case$name)
    theta <- unname_states(fit$natural$emission)
    means <- sapply(1:2, function(m) fit$emission$mean$natural(theta[m, ]))
    expect_equal(unname(forecast$mean), as.vector(expected %*% means), tolerance = 1e-10,
                 info = case$name)
    # the mixture's distribution function at the limits is the tail
    # probability (continuous), or just reaches it (counts)
    for (step in c(1, h)) {
      for (j in seq_along(forecast$level)) {
        tails <- (1 + c(-1, 1) * forecast$level[j]) / 2
        at <- c(forecast$lower[step, j], forecast$upper[step, j])
        reached <- sapply(at, mixture_cdf, fit = fit, forecast = forecast, h = step)
        if (fit$emission$discrete) {
          below <- sapply(at - 1, mixture_cdf, fit = fit, forecast = forecast, h = step)
          expect_true(all(reached >= tails & below < tails), info = case$name)
        } else {
          expect_equal(reached, tails, tolerance = 1e-8, info = case$name)
        }
      }
    }
  }
})

test_that("forecasts converge to the long-run share of time in each state", {
  set.seed(12)
  states <- hsmm_simulate(80, c(0.5, 0.5), alternate, duration_poisson(c(7, 2)))
  fit <- hsmm_fit(rnorm(80, c(0, 3)[states]), 2, starts = 1)
  forecast <- predict(fit, n.ahead = 300, level = 0.9)
  expect_equal(unname(rowSums(forecast$state)), rep(1, 300))
  length <- fit$natural$sojourn[, "length"]
  share <- length / sum(length)
  expect_equal(unname(forecast$state[300, ]), unname(share), tolerance = 1e-8)
  # near the end of the series the current sojourn matters; far out, not
  expect_gt(max(abs(forecast$state[1, ] - share)), 0.1)
  # the forecast mean and interval far out are those of the long-run mixture
  theta <- fit$natural$emission
  expect_equal(unname(forecast$mean[300]), sum(share * theta[, "mean"]))
})

test_that("forecast intervals hold simulated futures at their level", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "a statistical check; no native code of its own")
  # counts: futures of the tiny series by rejection, from every simulated
  # series of seven points whose first three are the observed ones
  truth <- list(emission = cbind(lambda = c(0.3, 3)), sojourn = cbind(mean = c(2, 1)),
                init_dist = c(0.6, 0.4))
  y <- c(0, 0, 3)
  fit <- fit_at(y, truth, emission = "poisson")
  h <- 4
  forecast <- predict(fit, n.ahead = h, level = 0.8)
  set.seed(13)
  n <- 150000
  first <- 1 + (runif(n) > truth$init_dist[1])
  # sojourn j is in state first, other, first, ...; seven sojourns cover
  # seven points
  sojourn_state <- outer(first, 0:6, function(f, j) (f - 1 + j) %% 2 + 1)
  ends <- t(apply(matrix(1 + rpois(length(sojourn_state),
                                   truth$sojourn[sojourn_state, "mean"]), n), 1, cumsum))
  path <- sapply(1:7, function(t) sojourn_state[cbind(seq_len(n), 1 + rowSums(ends < t))])
  sims <- matrix(rpois(length(path), truth$emission[path, "lambda"]), n)
  kept <- which(rowSums(sims[, 1:3] == rep(y, each = n)) == 3)
  expect_gt(length(kept), 2000)
  for (step in seq_len(h)) {
    p <- forecast$state[step, 1]
    observed <- mean(path[kept, 3 + step] == 1)
    expect_lt(abs(observed - p) / sqrt(p * (1 - p) / length(kept)), 4)
    future <- sims[kept, 3 + step]
    inside <- future >= forecast$lower[step, 1] & future <= forecast$upper[step, 1]
    mass <- mixture_cdf(fit, forecast, step, forecast$upper[step, 1]) -
      mixture_cdf(fit, forecast, step, forecast$lower[step, 1] - 1)
    expect_gte(mass, 0.8)
    expect_lt(abs(mean(inside) - mass) / sqrt(mass * (1 - mass) / length(kept)), 4)
  }
  # normal observations: the mixture at the forecast state probabilities
  set.seed(14)
  states <- hsmm_simulate(80, c(0.5, 0.5), alternate, duration_poisson(c(5, 5)))
  fit <- hsmm_fit(rnorm(80, c(0, 2)[states]), 2, starts = 1)
  forecast <- predict(fit, n.ahead = 3, level = c(0.5, 0.9))
  theta <- fit$natural$emission
  draws <- 20000
  drawn_state <- 1 + (runif(draws) > forecast$state[3, 1])
  future <- rnorm(draws, theta[drawn_state, "mean"], theta[drawn_state, "sd"])
  for (j in 1:2) {
    inside <- mean(future >= forecast$lower[3, j] & future <= forecast$upper[3, j])
    level <- forecast$level[j]
    expect_lt(abs(inside - level) / sqrt(level * (1 - level) / draws), 4)
  }
})

test_that("fitted values are the posterior means of the observations", {
  set.seed(15)
  states <- hsmm_simulate(60, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  counts <- replace(rpois(60, c(1, 6)[states]), 10, NA)
  fit <- hsmm_fit(counts, 2, emission = "poisson", starts = 1)
  posterior <- hsmm_posterior(fit)
  expect_equal(fitted(fit), as.vector(posterior %*% fit$natural$emission[, "lambda"]))
  positive <- rgamma(60, 4, c(4, 1)[states])
  fit <- hsmm_fit(positive, 2, emission = "gamma", starts = 1)
  theta <- fit$natural$emission
  expect_equal(fitted(fit), as.vector(hsmm_posterior(fit) %*% (theta[, "shape"] / theta[, "rate"])))
  # a family that does not know its mean: NA, one per time point
  plain <- hsmm_family("plain normal", c("mean", "sd"),
                       density = function(y, theta) dnorm(y, theta[["mean"]], theta[["sd"]]),
                       cdf = function(y, theta) pnorm(y, theta[["mean"]], theta[["sd"]]),
                       random = function(n, theta) rnorm(n, theta[["mean"]], theta[["sd"]]),
                       link = c("identity", "log"), start = hsmm_normal()$start)
  fit <- hsmm_fit(log(positive), 2, emission = plain, starts = 1)
  expect_identical(fitted(fit), rep(NA_real_, 60))
  expect_true(all(is.na(predict(fit, 2)$mean)))
  # several series: one vector each
  two <- hsmm_fit(list(counts[1:30], counts[31:60]), 2, emission = "poisson", starts = 1)
  expect_identical(lengths(fitted(two)), c(30L, 30L))
})

test_that("a family's quantiles are found without its quantile function too", {
  drop_quantile <- function(family) {
    family$quantile <- NULL
    family
  }
  set.seed(16)
  states <- hsmm_simulate(60, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  cases <- list(list(y = rnorm(60, c(-20, 25)[states], c(1, 4)[states]), family = hsmm_normal()),
                list(y = rpois(60, c(1, 30)[states]), family = hsmm_poisson()))
  for (case in cases) {
    fit <- hsmm_fit(case$y, 2, emission = case$family, starts = 1)
    searched <- fit
    searched$emission <- drop_quantile(fit$emission)
    expected <- predict(fit, n.ahead = 4)
    found <- predict(searched, n.ahead = 4)
    expect_equal(found$lower, expected$lower, tolerance = 1e-8, info = case$family$name)
    expect_equal(found$upper, expected$upper, tolerance = 1e-8, info = case$family$name)
  }
})

test_that("newdata on the fit's own series reproduces the results without it", {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(17)
  states <- hsmm_simulate(90, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  y <- replace(rnorm(90, c(0, 3)[states]), c(4, 40:42), NA)
  covariates <- data.frame(w = rnorm(90))
  fits <- list(
    plain = list(fit = hsmm_fit(y, 2, starts = 1), newdata = y),
    ts = list(fit = hsmm_fit(ts(y, start = 1990, frequency = 4), 2, starts = 1),
              newdata = ts(y, start = 1990, frequency = 4)),
    several = list(fit = hsmm_fit(list(a = y[1:45], b = y[46:90]), 2, starts = 1),
                   newdata = list(a = y[1:45], b = y[46:90])),
    covariates = list(fit = hsmm_fit(y, 2, sojourn_formula = ~ w, data = covariates,
                                     starts = 1),
                      newdata = y, data = covariates))
  for (name in names(fits)) {
    fit <- fits[[name]]$fit
    newdata <- fits[[name]]$newdata
    data <- fits[[name]]$data
    expect_identical(hsmm_posterior(fit, newdata = newdata, data = data), hsmm_posterior(fit),
                     info = name)
    expect_identical(hsmm_viterbi(fit, newdata, data), hsmm_viterbi(fit), info = name)
    set.seed(1)
    r <- residuals(fit, newdata = newdata, data = data)
    set.seed(1)
    expect_identical(r, residuals(fit), info = name)
    expect_equal(logLik(fit, newdata = newdata, data = data), logLik(fit), tolerance = 1e-12,
                 info = name)
  }
})

test_that("new series are decoded with the fitted parameters and their own covariates", {
  set.seed(18)
  covariates <- data.frame(w = rnorm(80), kind = factor(sample(c("a", "b", "c"), 80, TRUE)))
  states <- hsmm_simulate(80, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  fit <- hsmm_fit(rnorm(80, c(0, 3)[states]), 2, sojourn_formula = ~ poly(w, 2) + kind,
                  data = covariates, starts = 1)
  # a new series whose factor has only some of the levels, and whose
  # covariate has a range of its own: the fit's polynomial basis and
  # factor levels apply
  new_y <- rnorm(30, rep(c(0, 3, 0), each = 10))
  new_data <- data.frame(w = seq(-1, 1, length.out = 30), kind = factor(rep(c("c", "b"), 15)))
  x <- cbind(1, predict(poly(covariates$w, 2), new_data$w), new_data$kind == "b",
             new_data$kind == "c")
  durations <- duration_poisson(exp(x %*% fit$natural$sojourn))
  emis <- emission_matrix(fit, new_y)
  args <- list(unname(fit$natural$init_dist), unname(fit$natural$trans), durations, emis)
  expect_equal(hsmm_posterior(fit, new_y, data = new_data), do.call(hsmm_posterior, args),
               tolerance = 1e-12)
  expect_equal(hsmm_viterbi(fit, new_y, data = new_data), do.call(hsmm_viterbi, args))
  loglik <- logLik(fit, newdata = new_y, data = new_data)
  expect_equal(as.numeric(loglik), do.call(hsmm_loglik, args), tolerance = 1e-12)
  expect_identical(attr(loglik, "nobs"), 30L)
  expect_identical(attr(loglik, "df"), fit$df)
  # residuals of a series the model describes are standard normal
  r <- residuals(fit, newdata = list(new_y, new_y[1:20]),
                 data = list(new_data, new_data[1:20, ]))
  expect_identical(lengths(r), c(30L, 20L))
  expect_identical(r[[1]][1:20], r[[2]])
})

test_that("time series keep their time base", {
  set.seed(19)
  states <- hsmm_simulate(60, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  y <- ts(rnorm(60, c(0, 3)[states]), start = c(2001, 3), frequency = 12)
  fit <- hsmm_fit(y, 2, starts = 1)
  for (value in list(residuals(fit), fitted(fit), hsmm_viterbi(fit), hsmm_posterior(fit))) {
    expect_true(is.ts(value))
    expect_identical(tsp(value), tsp(y))
  }
  posterior <- hsmm_posterior(fit)
  expect_s3_class(posterior, "mts")
  expect_identical(colnames(posterior), c("state 1", "state 2"))
  expect_equal(as.vector(rowSums(posterior)), rep(1, 60))
  expect_false(is.null(attr(hsmm_viterbi(fit), "log_prob")))
  # the forecast continues the series' time
  forecast <- predict(fit, n.ahead = 3)
  for (value in forecast[c("state", "mean", "lower", "upper")]) {
    expect_equal(tsp(value), c(2006 + 2 / 12, 2006 + 4 / 12, 12))
  }
  expect_output(print(forecast), "Mar 2006")
  # newdata as a ts brings its own time base; a plain one none
  other <- ts(rnorm(24), start = c(1990, 1), frequency = 4)
  expect_identical(tsp(residuals(fit, newdata = other)), tsp(other))
  decoded <- hsmm_viterbi(fit, newdata = list(other, as.vector(other)))
  expect_identical(tsp(decoded[[1]]), tsp(other))
  expect_false(is.ts(decoded[[2]]))
  # a plain series stays plain
  plain <- hsmm_fit(as.vector(y), 2, starts = 1)
  expect_false(is.ts(residuals(plain)))
  expect_false(is.ts(predict(plain)$mean))
})

test_that("bad newdata, data and forecast arguments are errors naming them", {
  set.seed(20)
  states <- hsmm_simulate(60, c(0.5, 0.5), alternate, duration_poisson(c(6, 3)))
  counts <- rpois(60, c(1, 6)[states])
  covariates <- data.frame(w = rnorm(60))
  fit <- hsmm_fit(counts, 2, emission = "poisson", starts = 1)
  with_covariates <- hsmm_fit(counts, 2, emission = "poisson", sojourn_formula = ~ w,
                              data = covariates, starts = 1)
  cases <- list(
    list(quote(hsmm_posterior(fit, newdata = "a")), "`newdata`"),
    list(quote(hsmm_viterbi(fit, newdata = 3)), "`newdata`"),
    list(quote(hsmm_posterior(fit, newdata = list())), "`newdata`"),
    list(quote(hsmm_posterior(fit, newdata = c(1, -2, 3))), "`newdata`"),
    list(quote(residuals(fit, newdata = list(1:5, c(1, Inf)))), "series 2 of `newdata`"),
    list(quote(logLik(fit, newdata = data.frame(y = 1:5))), "`newdata`"),
    list(quote(hsmm_posterior(fit, data = covariates)), "`data`"),
    list(quote(hsmm_posterior(with_covariates, newdata = 1:10)), "`data`"),
    list(quote(hsmm_viterbi(with_covariates, newdata = 1:10, data = covariates)), "`data`"),
    list(quote(hsmm_viterbi(with_covariates, newdata = 1:10, data = data.frame(v = 1:10))),
         "`data`"),
    list(quote(hsmm_viterbi(with_covariates, newdata = 1:10,
                            data = data.frame(w = c(NA, 1:9)))), "`data`"),
    list(quote(hsmm_viterbi(with_covariates, newdata = list(1:10, 1:5),
                            data = data.frame(w = 1:10))), "`data`"),
    list(quote(predict(with_covariates, n.ahead = 2)), "`newdata`"),
    list(quote(predict(with_covariates, n.ahead = 2, newdata = data.frame(w = 1:3))),
         "`newdata`"),
    list(quote(predict(fit, n.ahead = 0)), "`n.ahead`"),
    list(quote(predict(fit, level = 95)), "`level`"),
    list(quote(predict(fit, series = 2)), "`series`"),
    list(quote(hsmm_posterior(fit, newdata = 1:10, extra = 1)), "unused argument"),
    list(quote(hsmm_family("f", "p", dnorm, pnorm, rnorm, "identity", identity, mean = 1)),
         "`mean`"),
    list(quote(hsmm_family("f", "p", dnorm, pnorm, rnorm, "identity", identity,
                           quantile = "qnorm")), "`quantile`"))
  expect_argument_errors(cases)
})

test_that("fits of several variables forecast and fit each variable from its margins", {
  set.seed(71)
  states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  y <- cbind(a = rnorm(150, c(0, 3)[states]), b = rpois(150, c(2, 8)[states]))
  joint <- hsmm_fit(y, 2, emission = list(a = "normal", b = "poisson"), starts = 1)
  theta <- likelihood_inputs(joint$model, joint$par)$theta
  posterior <- hsmm_posterior(joint)
  means <- cbind(a = theta[, "a:mean"], b = theta[, "b:lambda"])
  expect_equal(unclass(fitted(joint)), posterior %*% means, ignore_attr = TRUE)
  expect_identical(colnames(fitted(joint)), c("a", "b"))

  f <- predict(joint, n.ahead = 4, level = 0.9)
  expect_identical(dim(f$mean), c(4L, 2L))
  expect_equal(unname(f$mean), unname(f$state %*% means))
  expect_identical(names(f$lower), c("a", "b"))
  # the normal variable's limits are the quantiles of its mixture
  for (h in 1:4) {
    cdf <- sum(f$state[h, ] * pnorm(f$lower$a[h, 1], theta[, "a:mean"], theta[, "a:sd"]))
    expect_equal(cdf, 0.05, tolerance = 1e-6)
  }
  expect_output(print(f), "b:")
  # new series of both variables decode as the fit's own
  expect_identical(hsmm_viterbi(joint, newdata = y), hsmm_viterbi(joint))
  set.seed(4)
  own <- residuals(joint)
  set.seed(4)
  expect_identical(residuals(joint, newdata = y), own)
  expect_error(hsmm_posterior(joint, newdata = y[, "a"]), "variables of the fit",
               class = "quendal_argument_error")

  # the multivariate normal's margins are normal with its standard deviations
  mv <- suppressWarnings(hsmm_fit(cbind(u = y[, "a"], v = y[, "a"] + rnorm(150)), 2,
                                  emission = "mvnormal", starts = 1))
  report <- mv$natural$emission
  g <- predict(mv, n.ahead = 2, level = 0.5)
  for (h in 1:2) {
    cdf <- sum(g$state[h, ] * pnorm(g$upper$v[h, 1], report[, "v:mean"], report[, "v:sd"]))
    expect_equal(cdf, 0.75, tolerance = 1e-6)
  }
  expect_equal(unclass(fitted(mv)), hsmm_posterior(mv) %*% report[, c("u:mean", "v:mean")],
               ignore_attr = TRUE)
})

test_that("a switching regression forecasts and fits at its covariates, and decodes new data", {
  set.seed(72)
  states <- hsmm_simulate(160, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  x <- rnorm(160)
  y <- rnorm(160, c(0, 3)[states] + c(1, -1)[states] * x, 0.5)
  fit <- hsmm_fit(y, 2, emission_formula = ~ x, data = data.frame(x = x), starts = 1)
  theta <- likelihood_inputs(fit$model, fit$par)$theta
  beta <- theta[, c("mean:(Intercept)", "mean:x")]
  # fitted: the posterior weights times each state's regression mean at x
  means <- cbind(1, x) %*% t(beta)
  expect_equal(as.vector(fitted(fit)), rowSums(hsmm_posterior(fit) * means), tolerance = 1e-10)

  ahead <- data.frame(x = c(-1, 0, 2))
  f <- predict(fit, n.ahead = 3, newdata = ahead, level = 0.9)
  at <- cbind(1, ahead$x) %*% t(beta)
  expect_equal(unname(f$mean), unname(rowSums(unclass(f$state) * at)), tolerance = 1e-10)
  for (h in 1:3) {
    cdf <- sum(f$state[h, ] * pnorm(f$lower[h, 1], at[h, ], theta[, "sd"]))
    expect_equal(cdf, 0.05, tolerance = 1e-6)
  }
  expect_error(predict(fit, n.ahead = 3), "`newdata`", class = "quendal_argument_error")

  # the fit's own series as new data, with its covariates, decodes the same
  expect_equal(hsmm_posterior(fit, newdata = y, data = data.frame(x = x)), hsmm_posterior(fit))
  expect_equal(as.numeric(logLik(fit, newdata = y, data = data.frame(x = x))),
               as.numeric(logLik(fit)))
  set.seed(3)
  own <- residuals(fit)
  set.seed(3)
  expect_identical(residuals(fit, newdata = y, data = data.frame(x = x)), own)
  expect_error(hsmm_viterbi(fit, newdata = y), "`data`", class = "quendal_argument_error")
  expect_error(hsmm_viterbi(fit, newdata = cbind(a = y, b = y), data = data.frame(x = x)),
               "variables of the fit", class = "quendal_argument_error")
})
