# Emissions of several variables (one family per column, the multivariate
# normal) and covariates on the emission means: the chain rule of the
# gradient, the likelihood against plain R, recovery of simulated
# parameters, the methods, and the errors.

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")


# Two series of two or three variables, with missing values of one
# variable and a time point with all of them missing.
several_variables <- function() {
  set.seed(404)
  make <- function(n) {
    y <- cbind(a = rnorm(n, 1), b = rpois(n, 3), c = rgamma(n, 2, 1), d = rbinom(n, 10, 0.4))
    y[3, "a"] <- NA
    y[5, "b"] <- NA
    y[8, ] <- NA
    y
  }
  list(make(40), make(25))
}

test_that("the analytic gradient agrees with differences for every kind of emission", {
  y <- several_variables()
  covariates <- lapply(y, function(s) {
    data.frame(x = rnorm(nrow(s)), f = factor(sample(c("p", "q", "r"), nrow(s), TRUE)),
               o = runif(nrow(s), -0.5, 0.5))
  })
  normal_pair <- lapply(y, function(s) {
    out <- cbind(u = s[, "a"], v = s[, "a"] + rnorm(nrow(s)), w = rnorm(nrow(s), -1))
    out[6, "v"] <- out[7, c("u", "w")] <- NA
    out
  })
  cases <- list(
    list(info = "normal and Poisson columns", y = lapply(y, function(s) s[, c("a", "b")]),
         emission = list(a = "normal", b = "poisson"), K = 2, sojourn = "poisson"),
    list(info = "normal, gamma and a family without gradient",
         y = lapply(y, function(s) s[, c("a", "c", "d")]),
         emission = list(a = hsmm_normal(), c = "gamma", d = binomial_10), K = 3,
         sojourn = "geometric"),
    list(info = "one family for every column", y = lapply(normal_pair, function(s) s[, 1:2]),
         emission = "normal", K = 2, sojourn = "negbin"),
    list(info = "multivariate normal of two", y = lapply(normal_pair, function(s) s[, 1:2]),
         emission = "mvnormal", K = 2, sojourn = "poisson"),
    list(info = "multivariate normal of three", y = normal_pair, emission = "mvnormal", K = 3,
         sojourn = "negbin"),
    list(info = "normal regression with a factor", y = lapply(y, function(s) s[, "a"]),
         emission = "normal", K = 2, sojourn = "poisson", formula = ~ x + f),
    list(info = "Poisson regression with an offset", y = lapply(y, function(s) s[, "b"]),
         emission = "poisson", K = 3, sojourn = "geometric", formula = ~ x + offset(o)),
    list(info = "gamma regression", y = lapply(y, function(s) s[, "c"]), emission = "gamma",
         K = 2, sojourn = "poisson", formula = ~ x),
    list(info = "one formula for every column", y = lapply(y, function(s) s[, c("a", "b")]),
         emission = list(a = "normal", b = "poisson"), K = 2, sojourn = "geometric",
         formula = ~ x + offset(o)),
    list(info = "regressions by column", y = lapply(y, function(s) s[, c("a", "b", "c")]),
         emission = list(a = "normal", b = "poisson", c = "gamma"), K = 2, sojourn = "negbin",
         formula = list(a = ~ f, b = ~ x + offset(o))))
  for (cs in cases) {
    set.seed(505)
    model <- hsmm_model(cs$y, cs$K, cs$emission, cs$sojourn, emission_formula = cs$formula,
                        data = if (!is.null(cs$formula)) covariates)
    objective <- model_objective(model)
    par <- random_start(model, runif(cs$K, 2, 6))
    par[model$index$emission] <- par[model$index$emission] +
      rnorm(length(model$index$emission), sd = 0.1)
    differences <- vapply(seq_along(par), function(j) {
      h <- 1e-5
      up <- down <- par
      up[j] <- par[j] + h
      down[j] <- par[j] - h
      (objective$fn(up) - objective$fn(down)) / (2 * h)
    }, numeric(1))
    expect_true(is.finite(objective$fn(par)), info = cs$info)
    expect_agree(objective$gr(par), differences, 1e-6, info = cs$info)
  }
})

test_that("the likelihood is that of plain-R emission densities", {
  set.seed(606)
  K <- 2
  brute <- function(model, par, emis) {
    at <- unpack(par, model)
    shared <- model$sojourn$shared(at$sojourn, model)
    durations <- model$sojourn$durations(shared, model, 1L)
    c(ours = -model_objective(model)$fn(par),
      reference = brute_force_hsmm_decode(at$init_dist, at$trans, durations, emis)$loglik)
  }
  # normal and Poisson columns, a missing value of each and a missing row
  y <- cbind(a = c(0.3, NA, 2.1, -0.4, NA), b = c(2, 5, NA, 1, NA))
  model <- hsmm_model(y, K, list(a = "normal", b = "poisson"))
  par <- stats::setNames(c(0, 2, log(1), log(0.5), log(1.5), log(4), log(3), log(2), 0.3),
                         model$names)
  factor_a <- function(m) ifelse(is.na(y[, "a"]), 1, dnorm(y[, "a"], c(0, 2)[m], c(1, 0.5)[m]))
  factor_b <- function(m) ifelse(is.na(y[, "b"]), 1, dpois(y[, "b"], c(1.5, 4)[m]))
  emis <- sapply(1:K, function(m) factor_a(m) * factor_b(m))
  expect_identical(model$observed_at[[1]], 1:4)
  both <- brute(model, par, emis)
  expect_equal(both[["ours"]], both[["reference"]], tolerance = 1e-12)

  # the multivariate normal: the marginal of the observed variables
  y <- cbind(u = c(0.5, 1.2, NA, -0.3, 2), v = c(1, NA, 0.4, 0.2, 1.5))
  model <- hsmm_model(y, K, "mvnormal")
  expect_identical(model$names[1:6], c("u:mean[1]", "u:mean[2]", "v:mean[1]", "v:mean[2]",
                                        "log(chol(u,u)[1])", "log(chol(u,u)[2])"))
  L <- list(matrix(c(1, 0.6, 0, 0.8), 2), matrix(c(0.7, -0.3, 0, 1.1), 2))
  mu <- list(c(0, 1), c(1.5, -0.5))
  par <- stats::setNames(c(0, 1.5, 1, -0.5, log(1), log(0.7), 0.6, -0.3, log(0.8), log(1.1),
                           log(3), log(2), -0.2), model$names)
  bivariate <- function(v, mu, S) {
    r <- v - mu
    exp(-0.5 * sum(r * solve(S, r))) / (2 * pi * sqrt(det(S)))
  }
  emis <- sapply(1:K, function(m) {
    S <- L[[m]] %*% t(L[[m]])
    vapply(1:5, function(t) {
      seen <- !is.na(y[t, ])
      if (all(seen)) bivariate(y[t, ], mu[[m]], S)
      else dnorm(y[t, seen], mu[[m]][seen], sqrt(S[seen, seen]))
    }, numeric(1))
  })
  both <- brute(model, par, emis)
  expect_equal(both[["ours"]], both[["reference"]], tolerance = 1e-12)
  reported <- natural_coef(par, model)
  expect_equal(reported[["v:sd[1]"]], 1)
  expect_equal(reported[["cor(u,v)[1]"]], 0.6)

  # a normal and a Poisson regression, with an offset
  x <- c(-1, 0.5, 2, 0, 1)
  o <- c(0, 0.2, -0.1, 0.3, 0)
  y <- c(0.2, 1.4, 3.9, NA, 2.2)
  model <- hsmm_model(y, K, "normal", emission_formula = ~ x + offset(o),
                      data = data.frame(x = x, o = o))
  expect_identical(model$names[1:6], c("mean[1]:(Intercept)", "mean[2]:(Intercept)",
                                        "mean[1]:x", "mean[2]:x", "log(sd[1])", "log(sd[2])"))
  par <- stats::setNames(c(0, 1, 1, -0.5, log(0.8), log(1.3), log(3), log(2), 0.4),
                         model$names)
  emis <- sapply(1:K, function(m) {
    ifelse(is.na(y), 1, dnorm(y, c(0, 1)[m] + c(1, -0.5)[m] * x + o, c(0.8, 1.3)[m]))
  })
  both <- brute(model, par, emis)
  expect_equal(both[["ours"]], both[["reference"]], tolerance = 1e-12)
  counts <- c(0, 3, 8, 1, 2)
  model <- hsmm_model(counts, K, "poisson", emission_formula = ~ x + offset(o),
                      data = data.frame(x = x, o = o))
  expect_identical(model$names[1:4], c("log(lambda[1]):(Intercept)",
                                        "log(lambda[2]):(Intercept)", "log(lambda[1]):x",
                                        "log(lambda[2]):x"))
  par <- stats::setNames(c(0, 1, 0.8, -0.2, log(3), log(2), 0.4), model$names)
  emis <- sapply(1:K, function(m) dpois(counts, exp(c(0, 1)[m] + c(0.8, -0.2)[m] * x + o)))
  both <- brute(model, par, emis)
  expect_equal(both[["ours"]], both[["reference"]], tolerance = 1e-12)
})

test_that("fits recover the parameters of several variables and of regressions", {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(707)
  durations <- duration_poisson(c(8, 5))
  # a multivariate normal with correlation, which differs by state
  n <- 400
  states <- hsmm_simulate(n, c(0.5, 0.5), alternate, durations)
  chol_of <- list(t(chol(matrix(c(1, 0.6, 0.6, 1), 2))),
                  t(chol(matrix(c(0.5, -0.2, -0.2, 0.8), 2))))
  means <- rbind(c(0, 0), c(2, -1.5))
  pair <- t(vapply(states, function(s) means[s, ] + chol_of[[s]] %*% rnorm(2), numeric(2)))
  colnames(pair) <- c("u", "v")
  pair[sample(n, 20), "v"] <- NA
  mvn <- hsmm_fit(pair, 2, emission = "mvnormal", starts = 1)
  # a normal and a Poisson variable
  states2 <- hsmm_simulate(n, c(0.5, 0.5), alternate, durations)
  mixed <- cbind(level = rnorm(n, c(0, 1.5)[states2], c(1, 0.6)[states2]),
                 count = rpois(n, c(2, 6)[states2]))
  mixed[sample(n, 20), "count"] <- NA
  joint <- hsmm_fit(mixed, 2, emission = list(level = "normal", count = "poisson"), starts = 1)
  # a normal regression whose slope switches with the state
  states3 <- hsmm_simulate(n, c(0.5, 0.5), alternate, durations)
  x <- rnorm(n)
  response <- ifelse(states3 == 1, 1 + 1.5 * x, 2 - 1 * x) + rnorm(n, sd = 0.5)
  regression <- hsmm_fit(response, 2, emission_formula = ~ x, data = data.frame(x = x),
                         starts = 1)
  cases <- list(
    list(info = "multivariate normal", fit = mvn,
         truth = c(`u:mean[1]` = 0, `u:mean[2]` = 2, `v:mean[2]` = -1.5, `u:sd[1]` = 1,
                   `v:sd[2]` = sqrt(0.8), `cor(u,v)[1]` = 0.6,
                   `cor(u,v)[2]` = -0.2 / sqrt(0.4), `dur_mean[1]` = 8)),
    list(info = "normal and Poisson variables", fit = joint,
         truth = c(`level:mean[1]` = 0, `level:mean[2]` = 1.5, `level:sd[2]` = 0.6,
                   `count:lambda[1]` = 2, `count:lambda[2]` = 6, `dur_mean[2]` = 5)),
    list(info = "switching regression", fit = regression,
         truth = c(`mean[1]:(Intercept)` = 1, `mean[1]:x` = 1.5, `mean[2]:(Intercept)` = 2,
                   `mean[2]:x` = -1, `sd[1]` = 0.5, `sd[2]` = 0.5)))
  for (case in cases) {
    expect_true(case$fit$converged, info = case$info)
    expect_recovered(case$fit, case$truth, info = case$info)
  }
  expect_gt(mean(hsmm_viterbi(mvn) == states), 0.95)
})

test_that("the methods of a fit work with several variables and with covariates", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(808)
  n <- 150L
  states <- hsmm_simulate(n, c(0.5, 0.5), alternate, duration_poisson(c(8, 5)))
  y <- cbind(a = rnorm(n, c(0, 3)[states]), b = rpois(n, c(2, 7)[states]))
  y[4, "a"] <- NA
  y[9, ] <- NA
  fit <- hsmm_fit(y, 2, emission = list(a = "normal", b = "poisson"), starts = 1)
  expect_identical(names(coef(fit))[1:6], c("a:mean[1]", "a:mean[2]", "log(a:sd[1])",
                                             "log(a:sd[2])", "log(b:lambda[1])",
                                             "log(b:lambda[2])"))
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_identical(nobs(fit), n - 1L)
  r <- residuals(fit, type = "midpoint")
  expect_identical(dim(r), c(n, 2L))
  expect_identical(colnames(r), c("a", "b"))
  expect_true(is.na(r[4, "a"]) && !is.na(r[4, "b"]) && all(is.na(r[9, ])))
  expect_lt(abs(mean(r[, "a"], na.rm = TRUE)), 0.3)
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_identical(dim(sims[[2]]), c(n, 2L))
  expect_identical(is.na(sims[[1]]), is.na(y) | FALSE)
  expect_true(all(sims[[1]][, "b"] == round(sims[[1]][, "b"]), na.rm = TRUE))
  expect_identical(simulate(fit, nsim = 2, seed = 1), sims)
  refit <- hsmm_fit(sims[[1]], 2, emission = fit$emission, start = fit)
  expect_true(is.finite(refit$loglik))
  expect_output(print(fit), "normal \\+ poisson \\(2 variables\\)")
  expect_output(print(summary(fit)), "b:lambda\\[2\\]")
  expect_identical(length(hsmm_viterbi(fit)), n)

  # the multivariate normal, its intervals and a start from a fit
  pair <- cbind(u = y[, "a"], v = y[, "a"] + rnorm(n))
  mvn <- hsmm_fit(pair, 2, emission = "mvnormal", starts = 1)
  expect_identical(colnames(mvn$natural$emission),
                   c("u:mean", "v:mean", "u:sd", "v:sd", "cor(u,v)"))
  intervals <- confint(mvn)
  expect_identical(rownames(intervals), names(mvn$natural_coef))
  inside <- intervals[, 1] <= mvn$natural_coef & mvn$natural_coef <= intervals[, 2]
  expect_true(all(inside[!is.na(inside)]))
  again <- hsmm_fit(pair, 2, emission = "mvnormal", start = mvn, control = list(maxit = 0))
  expect_equal(again$loglik, mvn$loglik, tolerance = 1e-8)
  expect_identical(dim(residuals(mvn)), c(n, 2L))

  # a regression: coefficient tables, and simulation with new covariates
  x <- rnorm(n)
  z <- ifelse(states == 1, 1 + 2 * x, 4 - x) + rnorm(n, sd = 0.5)
  reg <- hsmm_fit(z, 2, emission_formula = ~ x, data = data.frame(x = x), starts = 1)
  expect_output(print(reg), "Emission regression, mean:")
  expect_output(print(summary(reg)), "Emission regression, state 2:")
  flat <- simulate(reg, nsim = 1, seed = 3, newdata = data.frame(x = rep(0, n)))
  path <- attr(flat, "states")[, 1]
  means <- as.vector(tapply(flat$sim_1, path, mean))
  expect_equal(means, unname(reg$natural$emission[, "mean:(Intercept)"]),
               tolerance = 0.3)
  expect_identical(length(residuals(reg)), n)
  # bootstrap refits keep the covariates
  boot <- confint(reg, c("mean[1]:x", "mean[2]:x"), method = "bootstrap", nsim = 2)
  expect_identical(attr(boot, "failed"), 0L)
  expect_error(simulate(reg, newdata = data.frame(x = 1:3)), "one row per time point",
               class = "quendal_argument_error")
  expect_error(simulate(fit, newdata = data.frame(x = x)), "no `emission_formula`",
               class = "quendal_argument_error")
})

test_that("the emission arguments are checked", {
  y <- cbind(a = rnorm(30), b = rpois(30, 3))
  cases <- list(
    list(args = list(y, 2, emission = list(a = "normal", c = "poisson")),
         error = "one family per column of `y`, named by the columns \\(a, b\\)"),
    list(args = list(y, 2, emission = list("normal", "poisson")),
         error = "one family per column"),
    list(args = list(y[, "a"], 2, emission = "mvnormal"),
         error = "needs `y` to be a matrix"),
    list(args = list(y, 2, emission = list(a = "normal", b = "mvnormal")),
         error = "a column of `y` takes a family of one variable"),
    list(args = list(y, 2, emission = hsmm_mvnormal(c("p", "q"))),
         error = "variables of `emission` \\(p, q\\) must be the columns of `y` \\(a, b\\)"),
    list(args = list(cbind(a = rnorm(30), b = -1), 2, emission = list(a = "normal",
                                                                        b = "poisson")),
         error = "values the poisson family of its column b cannot produce"),
    list(args = list(list(y, y[, 2:1]), 2, emission = "normal"),
         error = "all matrices with the same columns"),
    list(args = list(data.frame(a = 1:30, b = letters[1:30]), 2),
         error = "must have numeric columns"),
    list(args = list(y[, "a"], 2, emission_formula = ~ w, data = data.frame(x = 1:30)),
         error = "`emission_formula` cannot be evaluated in `data`"),
    list(args = list(y[, "a"], 2, emission_formula = ~ x, data = data.frame(x = 1:20)),
         error = "one row per time point"),
    list(args = list(y[, "a"], 2, emission_formula = y ~ x, data = data.frame(x = 1:30)),
         error = "one-sided formula"),
    list(args = list(y[, "a"] + 3, 2, emission = binomial_10, emission_formula = ~ x,
                     data = data.frame(x = 1:30)),
         error = "does not say which parameter is its mean"),
    list(args = list(y, 2, emission = "mvnormal", emission_formula = ~ x,
                     data = data.frame(x = 1:30)),
         error = "families of one variable"),
    list(args = list(y, 2, emission = list(a = "normal", b = "poisson"),
                     emission_formula = list(c = ~ x), data = data.frame(x = 1:30)),
         error = "named by columns of `y`"),
    list(args = list(y[, "a"], 2, emission_formula = ~ x, data = data.frame(x = c(NA, 1:29))),
         error = "missing at time 1"),
    list(args = list(y[, "a"], 2, emission_formula = ~ x + z,
                     data = data.frame(x = 1:30, z = 2 * (1:30))),
         error = "rank deficient"))
  for (cs in cases) {
    expect_error(do.call(hsmm_fit, cs$args), cs$error, class = "quendal_argument_error",
                 info = cs$error)
  }
  expect_error(hsmm_mvnormal(1), "two or more variables", class = "quendal_argument_error")
  expect_error(hsmm_family("x", c("a", "b"), dnorm, pnorm, rnorm, "identity", identity,
                           mean = "c"),
               "`mean` must be a function, the name of a parameter",
               class = "quendal_argument_error")
})

test_that("families say which parameter is their mean", {
  expect_identical(hsmm_normal()$mean$parameter, "mean")
  expect_identical(hsmm_poisson()$mean$link, "log")
  gamma_mean <- hsmm_gamma()$mean
  expect_equal(gamma_mean$natural(c(shape = 3, rate = 2)), 1.5)
  expect_equal(gamma_mean$set(1.5, list(shape = 3)), 2)
  expect_null(binomial_10$mean)
  exponential <- hsmm_family("exponential", "mean",
                             density = function(y, theta) dexp(y, 1 / theta[["mean"]]),
                             cdf = function(y, theta) pexp(y, 1 / theta[["mean"]]),
                             random = function(n, theta) rexp(n, 1 / theta[["mean"]]),
                             link = "log", start = function(y, K) cbind(mean = rep(mean(y), K)),
                             mean = "mean")
  expect_identical(exponential$mean$link, "log")
  # a regression of the user's family, its gradient by differences
  set.seed(909)
  x <- rnorm(60)
  y <- rexp(60, 1 / exp(0.5 + 0.7 * x))
  model <- hsmm_model(y, 1, exponential, emission_formula = ~ x, data = data.frame(x = x))
  expect_identical(model$names, c("log(mean[1]):(Intercept)", "log(mean[1]):x"))
  objective <- model_objective(model)
  par <- c(0.3, 0.4)
  differences <- vapply(1:2, function(j) {
    e <- replace(numeric(2), j, 1e-5)
    (objective$fn(par + e) - objective$fn(par - e)) / 2e-5
  }, numeric(1))
  expect_agree(objective$gr(par), differences, 1e-6)
})

test_that("compiled built-in families give what their R functions give, value for value", {
  set.seed(808)
  n <- 60
  series <- list(
    normal = c(rnorm(n / 2, -1), rnorm(n / 2, 2, 0.5)),
    poisson = rpois(n, rep(c(1, 12), each = n / 2)),
    gamma = rgamma(n, 2, rep(c(1, 0.1), each = n / 2)))
  # working parameters off the start: ordinary, far out on the log links
  # (spreads and means of 0 and Inf in doubles), and a missing stretch
  shifts <- list(ordinary = 0.3, huge = 800, tiny = -800)
  for (emission in names(series)) {
    for (missing in c(FALSE, TRUE)) {
      y <- series[[emission]]
      if (missing) y[c(1, 7:12, n)] <- NA
      model <- hsmm_model(y, 3, emission)
      expect_false(is.null(model$emission$compiled))
      r_model <- model
      r_model$emission$compiled <- NULL
      start <- random_start(model, c(2, 3, 4))
      rows <- series_rows(model, 1)
      for (shift in names(shifts)) {
        info <- paste(emission, shift, if (missing) "with missing values")
        # every working parameter of the third state moves by the shift
        w <- matrix(start[model$index$emission], 3)
        w[1:2, ] <- w[1:2, ] + rnorm(2 * ncol(w), sd = 0.2)
        w[3, ] <- w[3, ] + shifts[[shift]]
        par <- start
        par[model$index$emission] <- w
        at <- unpack(par, model)
        g_emis <- matrix(rnorm(n * 3), n)
        expect_identical(series_emission(at$theta, model, 1, rows),
                         suppressWarnings(series_emission(at$theta, r_model, 1, rows)),
                         info = info)
        expect_identical(suppressWarnings(emission_gradient(g_emis, at, model, 1, rows)),
                         suppressWarnings(emission_gradient(g_emis, at, r_model, 1, rows)),
                         info = info)
      }
      objective <- model_objective(model)
      r_objective <- model_objective(r_model)
      expect_identical(objective$fn(start), r_objective$fn(start), info = emission)
      expect_identical(objective$gr(start), r_objective$gr(start), info = emission)
    }
  }
  # the routines refuse what would read outside the series
  theta <- cbind(mean = c(0, 1), sd = c(1, 2))
  emission <- function(...) .Call("_Quendal_builtin_emission", ..., PACKAGE = "Quendal")
  expect_error(emission(1L, c(0.5, 1), theta, c(1L, NA), 3L), "within the series")
  expect_error(emission(1L, c(0.5, 1), theta, c(1L, 4L), 3L), "within the series")
  expect_error(emission(1L, c(0.5, 1), theta, NULL, 1L), "within the series")
  expect_error(emission(4L, c(0.5, 1), theta, NULL, 2L), "kind must be")
  expect_error(emission(2L, c(0.5, 1), theta, NULL, 2L), "one column per parameter")
  expect_error(.Call("_Quendal_builtin_gradient_sums", 1L, c(0.5, 1), theta, NULL, matrix(1, 2, 2),
                     matrix(1, 3, 2), PACKAGE = "Quendal"), "as many rows")
  # a built-in family whose density is replaced is the user's own
  scaled <- hsmm_normal()
  scaled$density <- function(y, theta) 2 * stats::dnorm(y, theta[["mean"]], theta[["sd"]])
  model <- hsmm_model(series$normal, 2, scaled)
  expect_null(model$emission$compiled)
  theta <- cbind(mean = c(-1, 2), sd = c(1, 0.5))
  expect_equal(series_emission(theta, model, 1)[, 2], 2 * dnorm(series$normal, 2, 0.5))
})

test_that("each kind of family answers the fit's questions itself", {
  set.seed(811)
  x <- rnorm(40)
  y <- cbind(a = rnorm(40, 2 * x), b = rpois(40, 3))
  frame <- data.frame(x = x)
  exponential <- hsmm_family("exponential", "rate",
                             density = function(y, theta) dexp(y, theta[["rate"]]),
                             cdf = function(y, theta) pexp(y, theta[["rate"]]),
                             random = function(n, theta) rexp(n, theta[["rate"]]), link = "log",
                             start = function(y, K) cbind(rate = rep(1 / mean(y), K)))
  cases <- list(
    list(info = "normal", y = y[, "a"], emission = "normal", compiled = TRUE, floors = 1,
         spread_start = TRUE, columns = integer(0), words = "normal", margins = "y"),
    list(info = "user's", y = abs(y[, "a"]) + 0.1, emission = exponential, compiled = FALSE,
         floors = 0, spread_start = FALSE, columns = integer(0), words = "exponential",
         margins = "y"),
    list(info = "regression", y = y[, "a"], emission = "normal", formula = ~ x,
         compiled = FALSE, floors = 1, spread_start = FALSE, columns = 1:2, words = "normal",
         margins = "y", tables = "mean"),
    list(info = "several", y = y, emission = list(a = "normal", b = "poisson"),
         compiled = FALSE, floors = 2, spread_start = FALSE, columns = integer(0),
         words = "normal + poisson (2 variables)", margins = c("a", "b")),
    list(info = "several, one regression", y = y, emission = list(a = "normal", b = "poisson"),
         formula = list(b = ~ x), compiled = FALSE, floors = 2, spread_start = FALSE,
         columns = 3:4, words = "normal + poisson (2 variables)", margins = c("a", "b"),
         tables = "log(lambda) of b"),
    list(info = "multivariate normal", y = y[, c("a", "a")] + rnorm(80),
         emission = "mvnormal", compiled = FALSE, floors = 2, spread_start = FALSE,
         columns = integer(0), words = "multivariate normal (2 variables)",
         margins = c("y1", "y2")))
  for (case in cases) {
    info <- case$info
    if (identical(case$info, "multivariate normal")) colnames(case$y) <- c("y1", "y2")
    model <- hsmm_model(case$y, 2, case$emission, emission_formula = case$formula,
                        data = if (!is.null(case$formula)) frame)
    family <- model$emission
    expect_identical(!is.null(family$compiled), case$compiled, info = info)
    expect_identical(length(model$spread_floor), as.integer(case$floors), info = info)
    expect_identical(takes_spread_start(family), case$spread_start, info = info)
    expect_identical(unname(regression_columns(family)), case$columns, info = info)
    expect_identical(emission_words(family), case$words, info = info)
    expect_identical(has_covariates(family), !is.null(case$formula), info = info)
    expect_identical(without_covariates(family)$parameters,
                     hsmm_model(case$y, 2, case$emission)$emission$parameters, info = info)
    theta <- unpack(random_start(model, c(3, 4)), model)$theta
    expect_identical(names(regression_tables(family, theta)), case$tables, info = info)
    margins <- variable_margins(family, theta, if (!is.null(case$formula)) cbind(1, 0.5))
    expect_identical(names(margins), case$margins, info = info)
    for (margin in margins) {
      expect_identical(colnames(margin$theta), margin$family$parameters, info = info)
      expect_null(margin$family$variables)
    }
    # one level per observed row, for the segmentations
    expect_length(row_levels(family, observed_values(model)), 40)
  }
  # a family made for other columns is refused, a single one serves every column
  expect_error(hsmm_model(y, 2, hsmm_mvnormal(c("u", "v"))), "must be the columns",
               class = "quendal_argument_error")
  expect_s3_class(for_variables(hsmm_poisson(), c("u", "v"), NULL), "hsmm_joint")
  expect_identical(collapsed_onto(hsmm_normal()), "a single value")
  expect_identical(collapsed_onto(hsmm_mvnormal()), "a single value or plane")
})
