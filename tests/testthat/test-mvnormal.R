# The multivariate normal at any scale: the closed-form maximum likelihood
# of one state, fits of several states to the daily returns of four stock
# indices (as they are and in percent: both once failed to factor a
# covariance), missing variables, the floor that keeps a state's
# covariance away from singular, the start, the gradient against central
# differences, and parameters outside the space that the optimiser may
# probe.

# R code over native code that other files check: far too slow under valgrind
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

returns <- as.matrix(diff(log(EuStockMarkets)))


# The log density of each row of `y` under N(mu, L L'), its missing
# variables left out, in plain R from the covariance.
reference_log_density <- function(y, mu, L) {
  Sigma <- L %*% t(L)
  apply(y, 1, function(row) {
    o <- !is.na(row)
    r <- row[o] - mu[o]
    S <- Sigma[o, o, drop = FALSE]
    -0.5 * sum(r * solve(S, r)) - 0.5 * as.numeric(determinant(S)$modulus) -
      sum(o) / 2 * log(2 * pi)
  })
}

# A state's parameters (a named vector) from its means and factor.
mvnormal_theta <- function(family, mu, L) {
  stats::setNames(c(mu, L[lower.tri(L, diag = TRUE)]), family$parameters)
}

# The covariance of each state of a fit, from its reported standard
# deviations and correlations.
fitted_covariances <- function(fit) {
  V <- length(fit$emission$variables)
  lapply(seq_len(fit$n_states), function(m) {
    values <- fit$natural$emission[m, ]
    s <- values[V + seq_len(V)]
    r <- diag(V)
    r[lower.tri(r)] <- values[-seq_len(2L * V)]  # cor(1,2), cor(1,3), ... by column
    r[upper.tri(r)] <- t(r)[upper.tri(r)]
    r * outer(s, s)
  })
}

test_that("one state is the closed-form maximum likelihood at any scale", {
  for (scale in c(1, 100)) {
    y <- returns * scale
    n <- nrow(y)
    mu <- colMeans(y)
    S <- crossprod(sweep(y, 2, mu)) / n
    loglik <- sum(reference_log_density(y, mu, t(chol(S))))
    fit <- hsmm_fit(y, 1, emission = "mvnormal")
    info <- sprintf("returns x %g", scale)
    expect_true(fit$converged, info = info)
    expect_length(fit$collapsed, 0L)
    expect_equal(fit$loglik, loglik, tolerance = 1e-10, info = info)
    # the means within a millionth of their standard errors
    expect_lt(max(abs(fit$natural$emission[1, 1:4] - mu) / sqrt(diag(S) / n)), 1e-6)
    expect_equal(fitted_covariances(fit)[[1]], S, tolerance = 1e-8, ignore_attr = TRUE,
                 info = info)
  }
})

test_that("several states fit the returns as they are and in percent, under several seeds", {
  window <- returns[1:120, ]  # with two days on which no index moved
  one_state <- hsmm_fit(window, 1, emission = "mvnormal")$loglik
  cases <- list(list(K = 2, scale = 1, seed = 1), list(K = 2, scale = 100, seed = 2),
                list(K = 3, scale = 1, seed = 3), list(K = 3, scale = 100, seed = 4))
  for (cs in cases) {
    info <- sprintf("K = %d, returns x %g, seed %d", cs$K, cs$scale, cs$seed)
    set.seed(cs$seed)
    warned <- list()
    fit <- withCallingHandlers(
      hsmm_fit(window * cs$scale, cs$K, emission = "mvnormal", starts = 2),
      warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_true(is.finite(fit$loglik), info = info)
    expect_gt(fit$loglik + nrow(window) * 4 * log(cs$scale), one_state)
    # every state's covariance is positive definite, its conditional
    # standard deviations on or above the floor; a state that collapsed
    # onto the days without a move is said to have done so
    for (S in fitted_covariances(fit)) expect_gt(min(eigen(S, only.values = TRUE)$values), 0)
    expect_true(all(spread_margin(fit$par, fit$model) >= 0), info = info)
    collapsed <- vapply(warned, inherits, logical(1), "quendal_unbounded_likelihood_warning")
    expect_identical(any(collapsed), length(fit$collapsed) > 0L, info = info)
    expect_identical(fit$converged, length(fit$collapsed) == 0L, info = info)
  }
})

test_that("rows with missing variables have the marginal density of the others", {
  family <- hsmm_mvnormal(colnames(returns))
  y <- returns[1:12, ]
  # every kind of pattern: none, one, two and three variables missing
  y[2, "SMI"] <- y[3, "DAX"] <- y[4, "FTSE"] <- NA
  y[5, c("DAX", "CAC")] <- y[6, c("SMI", "FTSE")] <- NA
  y[7, c("DAX", "SMI", "FTSE")] <- y[8, c("SMI", "CAC", "FTSE")] <- NA
  S <- stats::cov(returns[1:300, ])
  L <- t(chol(S))
  L[2, 1] <- -L[2, 1]  # not the factor of the returns' covariance
  mu <- c(1e-3, -5e-4, 0, 2e-3)
  theta <- mvnormal_theta(family, mu, L)
  expect_equal(log(family$density(y, theta)), reference_log_density(y, mu, L),
               tolerance = 1e-12)
  # a fit of raw returns with missing values
  window <- returns[1:100, ]
  set.seed(11)
  window[sample(length(window), 30)] <- NA
  one <- hsmm_fit(window, 1, emission = "mvnormal")
  fitted <- one$natural$emission[1, ]
  at_fit <- reference_log_density(window, fitted[1:4], t(chol(fitted_covariances(one)[[1]])))
  expect_equal(one$loglik, sum(at_fit), tolerance = 1e-10)
  set.seed(12)
  two <- suppressWarnings(hsmm_fit(window, 2, emission = "mvnormal", starts = 1))
  expect_true(is.finite(two$loglik))
  expect_gt(two$loglik, one$loglik)
})

test_that("the gradient agrees with central differences on raw returns", {
  y <- returns[1:120, ]
  y[c(3, 40), "SMI"] <- NA
  y[10, c("DAX", "FTSE")] <- NA
  y[77, c("DAX", "SMI", "CAC")] <- NA
  model <- hsmm_model(y, 2, "mvnormal")
  objective <- model_objective(model)
  set.seed(21)
  par <- data_start(model)
  identity <- grepl("mean|chol", model$names) & !grepl("^log", model$names)
  emission <- model$index$emission
  par[emission] <- par[emission] + rnorm(length(emission), sd = ifelse(identity[emission],
                                                                        1e-3, 0.1))
  # steps in proportion to each parameter's scale: a hundredth of a
  # percent of a return, 1e-5 on a log scale
  h <- ifelse(identity, 1e-7, 1e-5)
  differences <- vapply(seq_along(par), function(j) {
    up <- down <- par
    up[j] <- par[j] + h[j]
    down[j] <- par[j] - h[j]
    (objective$fn(up) - objective$fn(down)) / (2 * h[j])
  }, numeric(1))
  expect_true(is.finite(objective$fn(par)))
  expect_agree(objective$gr(par), differences, 1e-6)
})

test_that("the density's gradient is exact where the density is subnormal or 0", {
  family <- hsmm_mvnormal(4)
  sd <- 1e-12
  theta <- mvnormal_theta(family, rep(0, 4), diag(sd, 4))
  # log densities of about -730 (a subnormal density), and far below
  distance <- sqrt(2 * (730 + 4 * log(1 / sd) - 2 * log(2 * pi)))
  y <- rbind(c(distance * sd, 0, 0, 0), c(0, 1e3 * sd, 0, 0))
  logf <- rowSums(matrix(dnorm(y, 0, sd, log = TRUE), 2))
  expect_lt(logf[1], -720)
  g <- family$gradient(y, theta)
  # d f / d mean = f (y - mean) / sd^2, taken in logarithms (a ratio: so
  # small a number would pass any absolute tolerance)
  expect_equal(g[1, 1] / exp(logf[1] + log(y[1, 1] / sd^2)), 1, tolerance = 1e-12)
  expect_gt(g[1, 1], .Machine$double.xmin)
  expect_identical(g[2, ], rep(0, ncol(g)))
  expect_identical(family$density(y, theta)[2], 0)
})

test_that("a state whose observations lie on a point or a plane stops at the floor", {
  set.seed(31)
  # `w = u + v` exactly, recorded to two decimals: every marginal standard
  # deviation is large, but none of u, v and w given the others
  u <- round(rnorm(80), 2)
  v <- round(rnorm(80), 2)
  plane <- cbind(u = u, v = v, w = u + v)
  # a state about 0, and one that sits on a single point
  point <- rbind(round(cbind(u = rnorm(60), v = rnorm(60), w = rnorm(60)), 2),
                 matrix(c(5, 4, 6), 30, 3, byrow = TRUE))
  cases <- list(list(info = "a plane", y = plane, K = 1), list(info = "a point", y = point, K = 2))
  for (cs in cases) {
    set.seed(32)
    expect_warning(fit <- hsmm_fit(cs$y, cs$K, emission = "mvnormal", starts = 1),
                   class = "quendal_unbounded_likelihood_warning")
    expect_length(fit$collapsed, 1L)
    expect_false(fit$converged, info = cs$info)
    expect_true(is.finite(fit$loglik), info = cs$info)
    state <- fit$collapsed
    margin <- spread_margin(fit$par, fit$model)
    expect_true(all(margin >= 0), info = cs$info)
    expect_true(any(margin[state, ] <= fit$model$spread_floor), info = cs$info)
    # on the plane every marginal standard deviation stays far above it
    if (cs$K == 1) expect_gt(min(fit$natural$emission[1, 4:6]), 0.5)
  }
})

test_that("the start is a positive definite factor at any scale", {
  family <- hsmm_mvnormal(colnames(returns))
  y <- returns[1:300, ]
  unit <- family$start(y, 3)
  lower <- lower.tri(diag(4), diag = TRUE)
  for (scale in c(1e-150, 1e-6, 1e6, 1e150)) {
    scaled <- family$start(y * scale, 3)
    expect_equal(scaled / scale, unit, tolerance = 1e-12, info = sprintf("x %g", scale))
    for (m in 1:3) {
      s <- family$spread(scaled[m, ])
      expect_true(all(is.finite(s) & s > 0), info = sprintf("x %g", scale))
    }
  }
  # pairwise covariances from different rows need not make a covariance:
  # here u and v move together, v and w too, but u and w oppositely
  set.seed(41)
  z <- rnorm(90)
  y <- cbind(u = z, v = z + rnorm(90, sd = 0.1), w = z + rnorm(90, sd = 0.1))
  y[1:30, "w"] <- y[31:60, "u"] <- y[61:90, "v"] <- NA
  y[61:90, "w"] <- -y[61:90, "w"]
  pairwise <- stats::cov(y, use = "pairwise.complete.obs")
  expect_lt(min(eigen(pairwise, only.values = TRUE)$values), 0)
  family <- hsmm_mvnormal(colnames(y))
  theta <- family$start(y, 1)
  L <- matrix(0, 3, 3)
  L[lower.tri(L, diag = TRUE)] <- theta[1, -(1:3)]
  expect_true(all(diag(L) > 0))
  expect_true(all(is.finite(family$density(y, theta[1, ]))))
})

test_that("parameters outside the space give an infinite objective, not an error", {
  y <- returns[1:60, ]
  y[5, "CAC"] <- NA
  model <- hsmm_model(y, 2, "mvnormal")
  objective <- model_objective(model)
  par <- data_start(model)
  diagonal <- which(grepl("^log\\(chol\\(DAX,DAX", model$names))[1L]
  off <- which(model$names == "chol(SMI,DAX)[1]")
  mean <- which(model$names == "CAC:mean[2]")
  probes <- list(list(diagonal, -800), list(diagonal, 800), list(diagonal, 700),
                 list(off, 1e300), list(off, Inf), list(off, NaN), list(mean, -Inf),
                 list(mean, 1e308))
  for (probe in probes) {
    p <- par
    p[probe[[1]]] <- probe[[2]]
    info <- sprintf("%s = %g", model$names[probe[[1]]], probe[[2]])
    value <- objective$fn(p)
    expect_true(identical(value, Inf) || is.finite(value), info = info)
    expect_no_error(objective$gr(p))
  }
})
