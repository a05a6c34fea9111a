# Sojourn distributions as objects: their tables, gradients, nesting and fits.

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

lognormal_sojourn <- function(with_derivatives = FALSE) {
  pmf <- function(d, par) plnorm(d, par[1], exp(par[2])) - plnorm(d - 1, par[1], exp(par[2]))
  surv <- function(d, par) plnorm(d - 1, par[1], exp(par[2]), lower.tail = FALSE)
  d_surv <- if (with_derivatives) function(d, par) {
    z <- (log(pmax(d - 1, 1e-300)) - par[1]) / exp(par[2])
    density <- ifelse(d > 1, dnorm(z), 0)
    cbind(density / exp(par[2]), density * z)
  }
  d_pmf <- if (with_derivatives) function(d, par) {
    ds <- d_surv(c(d, max(d) + 1), par)
    ds[seq_along(d), , drop = FALSE] - ds[seq_along(d) + 1L, , drop = FALSE]
  }
  hsmm_sojourn("custom", parameters = c("meanlog", "logsd"), pmf = pmf, surv = surv,
               start = function(length) c(log(length), log(0.5)), d_pmf = d_pmf,
               d_surv = d_surv)
}

test_that("the tables of each kind are distributions of the lengths they describe", {
  model <- list(n_states = 2L, n_max = 400L)
  cases <- list(
    list(sojourn = hsmm_sojourn("poisson", shift = 3), w = log(c(4, 9)),
         pmf = function(d, m) dpois(d - 3, c(4, 9)[m])),
    list(sojourn = hsmm_sojourn("negbin", shift = 2), w = log(c(0.8, 5, 6, 3)),
         pmf = function(d, m) dnbinom(d - 2, c(0.8, 5)[m], mu = c(6, 3)[m])),
    list(sojourn = hsmm_sojourn("nonparametric", max_length = 4),
         w = c(log(c(0.1, 0.3) / 0.2), log(c(0.4, 0.1) / 0.2), log(c(0.1, 0.2) / 0.2),
               log(c(0.2, 0.2) / 0.2), qlogis(c(0.5, 0.9))),
         pmf = function(d, m) {
           p <- rbind(c(0.1, 0.4, 0.1, 0.2), c(0.3, 0.1, 0.2, 0.2))[m, ]
           stay <- c(0.5, 0.9)[m]
           ifelse(d <= 4, p[pmin(d, 4)], 0.2 * (1 - stay) * stay^(d - 5))
         }),
    list(sojourn = lognormal_sojourn(), w = c(log(5), log(10), log(0.4), log(0.3)),
         pmf = function(d, m) {
           meanlog <- log(c(5, 10))[m]
           sdlog <- c(0.4, 0.3)[m]
           plnorm(d, meanlog, sdlog) - plnorm(d - 1, meanlog, sdlog)
         }))
  for (cs in cases) {
    tables <- cs$sojourn$shared(cs$w, model)$durations
    for (m in 1:2) {
      info <- paste(cs$sojourn$kind, "state", m)
      expect_equal(tables$pmf[, m], cs$pmf(1:399, m), tolerance = 1e-12, info = info)
      # surv[d] - surv[d + 1] is the probability of length d, surv[1] is 1
      expect_equal(-diff(tables$surv[, m]), tables$pmf[, m], tolerance = 1e-12, info = info)
      expect_identical(tables$surv[1, m], 1, info = info)
    }
    lengths <- cs$sojourn$lengths(cs$w, model)
    expect_equal(lengths, colSums(tables$surv), tolerance = 1e-6, info = cs$sojourn$kind)
  }
})

test_that("the gradient of every new sojourn kind agrees with central differences", {
  set.seed(41)
  y <- list(c(rnorm(12), rnorm(9, 3), rnorm(15)), c(rnorm(7, 3), rnorm(20)))
  cases <- list(
    list(sojourn = hsmm_sojourn("poisson", shift = 2), K = 2),
    list(sojourn = hsmm_sojourn("negbin", shift = 3), K = 3),
    list(sojourn = hsmm_sojourn("nonparametric", max_length = 5), K = 2),
    list(sojourn = hsmm_sojourn("nonparametric", max_length = 3), K = 3),
    list(sojourn = lognormal_sojourn(), K = 2),
    list(sojourn = lognormal_sojourn(with_derivatives = TRUE), K = 2))
  for (cs in cases) {
    model <- hsmm_model(y, cs$K, sojourn = cs$sojourn)
    objective <- model_objective(model)
    par <- random_start(model, runif(cs$K, 3, 6))
    expect_gradient(objective, par, info = cs$sojourn$words)
  }
})

test_that("the negative binomial tails' derivative in the size holds for sizes far below the mean", {
  # such sizes decay so slowly that the tail beyond the table holds much of
  # the derivative: against central differences of pnbinom() in log(size)
  n <- 60L
  h <- 1e-5
  for (cs in list(c(size = 1e-4, mu = 30), c(size = 1e-5, mu = 300), c(size = 0.01, mu = 5),
                  c(size = 0.5, mu = 8))) {
    columns <- negbin_columns(cs[["size"]], cs[["mu"]], 1L, n, derivatives = TRUE)
    tail <- function(log_size) {
      stats::pnbinom(seq_len(n - 1L) - 1L, exp(log_size), mu = cs[["mu"]], lower.tail = FALSE)
    }
    reference <- c(0, (tail(log(cs[["size"]]) + h) - tail(log(cs[["size"]]) - h)) / (2 * h))
    expect_equal(columns$d_surv[, 1], reference, tolerance = 1e-7, info = paste(cs, collapse = " "))
  }
})

test_that("negative binomial columns are R's dnbinom() and pnbinom(), value for value", {
  # tables that end within the series and run past it, sizes near the
  # Poisson limit and far below the mean, means of 0, series of 1 to 3
  # points, and random parameters
  cases <- rbind(c(size = 2, mu = 3, n = 60), c(5e4, 0.07, 272), c(0.37, 0.73, 272),
                 c(0.05, 0.017, 272), c(1e-4, 30, 60), c(1e-5, 300, 60), c(200, 1e4, 50),
                 c(1, 0, 20), c(3, 2, 1), c(3, 2, 2), c(3, 2, 3), c(1e8, 4, 400))
  set.seed(77)
  random <- cbind(size = exp(runif(60, -8, 12)), mu = exp(runif(60, -6, 7)),
                  n = sample(c(2:6, 40, 300, 2000), 60, TRUE))
  # (R's cbind() names the dimensions of empty matrices)
  values <- function(columns) lapply(columns, function(v) `dimnames<-`(v, NULL))
  for (cs in split(rbind(cases, random), seq_len(nrow(cases) + nrow(random)))) {
    info <- paste(signif(cs, 4), collapse = " ")
    n <- as.integer(cs[[3]])
    for (derivatives in c(FALSE, TRUE)) {
      expect_identical(values(negbin_columns(cs[[1]], cs[[2]], 1L, n, derivatives)),
                       values(reference_negbin_columns(cs[[1]], cs[[2]], n, derivatives)),
                       info = info)
    }
  }
})

test_that("a model and the model it nests have the same likelihood at the nested optimum", {
  set.seed(42)
  y <- list(c(rnorm(20), rnorm(8, 3), rnorm(25), rnorm(10, 3)))
  geometric <- hsmm_model(y, 2, sojourn = "geometric")
  w_geometric <- c(-0.7, 0.4)
  par <- c(0, 3, 0, 0, w_geometric, 0.3)
  value <- model_objective(geometric)$fn(par)
  for (sojourn in list(hsmm_sojourn("nonparametric", max_length = 6), hsmm_sojourn("negbin"))) {
    model <- hsmm_model(y, 2, sojourn = sojourn)
    nest <- Filter(function(n) n$sojourn$kind == "geometric", sojourn$nests(model))[[1]]
    nested_par <- c(0, 3, 0, 0, nest$to_working(w_geometric), 0.3)
    expect_equal(model_objective(model)$fn(nested_par), value, tolerance = 1e-12,
                 info = sojourn$kind)
  }
  # a shifted Poisson is a table of dpois(d - shift)
  model <- hsmm_model(y, 2, sojourn = hsmm_sojourn("poisson", shift = 4))
  emis <- cbind(dnorm(y[[1]], 0), dnorm(y[[1]], 3))
  n <- length(y[[1]])
  pmf <- cbind(dpois(1:n - 4, 6), dpois(1:n - 4, 2))
  expect_equal(-model_objective(model)$fn(c(0, 3, 0, 0, log(c(6, 2)), 0)),
               hsmm_loglik(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_table(pmf), emis),
               tolerance = 1e-12)
})

test_that("hsmm_fit takes sojourn distributions, and a string names the same one", {
  set.seed(43)
  states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(c(6, 3)))
  y <- rnorm(150, c(0, 3)[states])
  # Poisson sojourns: the sizes go to their bound, without standard errors
  by_name <- suppressWarnings(hsmm_fit(y, 2, sojourn = "negbin", starts = 1))
  by_object <- suppressWarnings(hsmm_fit(y, 2, sojourn = hsmm_sojourn("negbin"), starts = 1))
  expect_identical(by_object$loglik, by_name$loglik)
  expect_identical(by_object$natural, by_name$natural)
  expect_s3_class(by_name$sojourn, "hsmm_sojourn")
  expect_output(print(by_name$sojourn), "1 \\+ negative binomial")

  shifted <- hsmm_fit(y, 2, sojourn = hsmm_sojourn("poisson", shift = 2), starts = 1)
  expect_output(print(shifted), "2 \\+ Poisson")
  expect_equal(unname(shifted$natural$sojourn[, "length"]),
               2 + unname(shifted$natural$sojourn[, "mean"]))
  # the shortest sojourn the model allows is 2 points: the decoded path has no shorter run
  runs <- rle(as.vector(hsmm_viterbi(shifted)))
  expect_gte(min(head(runs$lengths, -1)[-1]), 2)
  expect_length(simulate(shifted, seed = 1)$sim_1, 150)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(shifted))
  expect_true(all(is.finite(confint(shifted, parm = c("dur_mean[1]", "dur_mean[2]")))))

  errors <- list(
    list(call = quote(hsmm_fit(y, 2, sojourn = "weibull")), error = "hsmm_sojourn"),
    list(call = quote(hsmm_fit(y, 2, sojourn = "negbin", sojourn_formula = ~ x,
                               data = data.frame(x = y))), error = "shift 1"),
    list(call = quote(hsmm_fit(y, 2, sojourn = hsmm_sojourn("poisson", shift = 2),
                               sojourn_formula = ~ x, data = data.frame(x = y))),
         error = "2 \\+ Poisson"),
    list(call = quote(hsmm_sojourn("poisson", shift = 0)), error = "`shift`"),
    list(call = quote(hsmm_sojourn("nonparametric", max_length = 1.5)), error = "`max_length`"),
    list(call = quote(hsmm_sojourn("custom", pmf = dpois)), error = "`start`"),
    list(call = quote(hsmm_sojourn("custom", pmf = dpois, start = identity)),
         error = "`parameters`"))
  for (e in errors) {
    expect_error(eval(e$call), e$error, class = "quendal_argument_error", info = deparse1(e$call))
  }
})

test_that("a bimodal non-parametric sojourn is recovered within its standard errors", {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(44)
  M <- 6
  p1 <- c(0.05, 0.4, 0.05, 0.05, 0.1, 0.3)  # lengths 2 and 6 most often
  truth <- cbind(c(p1, 0.05), c(0.1, 0.2, 0.3, 0.2, 0.1, 0.05, 0.05))
  pmf <- rbind(truth[1:M, ], truth[M + 1, ] * 0.5 * 0.5^(0:199) %o% c(1, 1))
  states <- hsmm_simulate(2500, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_table(pmf))
  y <- rnorm(2500, c(0, 4)[states])
  fit <- hsmm_fit(y, 2, sojourn = hsmm_sojourn("nonparametric", max_length = M), starts = 1,
                  start = list(emission = cbind(mean = c(0, 4), sd = c(1, 1))))
  expect_true(fit$converged)
  estimate <- fit$natural$sojourn[, as.character(1:M)]
  se <- matrix(fit$natural_se[sprintf("dur_pmf[%d,%d]", rep(1:M, each = 2), rep(1:2, M))], 2)
  z <- (estimate - t(truth[1:M, ])) / se
  expect_true(all(abs(z) < 3.5), info = paste(round(z, 2), collapse = " "))
  # the two modes of state 1 are found
  expect_identical(order(-estimate[1, ])[1:2], c(2L, 6L))
  expect_output(print(summary(fit)), "dur_pmf\\[6,1\\]")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(fit, which = 3))
})

test_that("a sojourn distribution of your own fits, with or without its derivatives", {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(45)
  lengths <- ceiling(rlnorm(80, rep(log(c(8, 4)), 40), 0.3))
  states <- rep(rep(1:2, 40), lengths)
  y <- rnorm(length(states), c(0, 3)[states])
  differences <- hsmm_fit(y, 2, sojourn = lognormal_sojourn(), starts = 1)
  exact <- hsmm_fit(y, 2, sojourn = lognormal_sojourn(TRUE), starts = 1)
  expect_equal(exact$loglik, differences$loglik, tolerance = 1e-6)
  expect_equal(unname(exact$natural$sojourn[, "meanlog"]), log(c(8, 4)), tolerance = 0.1)
  expect_true(all(is.finite(exact$natural_se[grep("^dur_", names(exact$natural_se))])))
})

test_that("each kind says what the search and the standard errors ask of it", {
  set.seed(43)
  y <- list(c(rnorm(20), rnorm(12, 3), rnorm(18)), c(rnorm(15, 3), rnorm(10)))
  cases <- list(
    list(sojourn = "poisson", hidden_markov = FALSE, unit_free = TRUE, nests = character(0)),
    list(sojourn = "geometric", hidden_markov = TRUE, unit_free = TRUE, nests = character(0)),
    list(sojourn = "negbin", hidden_markov = FALSE, unit_free = TRUE,
         nests = c("geometric fit", "Poisson fit")),
    list(sojourn = hsmm_sojourn("negbin", shift = 2), hidden_markov = FALSE, unit_free = TRUE,
         nests = "Poisson fit"),
    list(sojourn = hsmm_sojourn("nonparametric", max_length = 4), hidden_markov = FALSE,
         unit_free = TRUE, nests = "geometric fit"),
    list(sojourn = lognormal_sojourn(), hidden_markov = FALSE, unit_free = FALSE,
         nests = character(0)))
  for (case in cases) {
    model <- hsmm_model(y, 3, sojourn = case$sojourn)
    sojourn <- model$sojourn
    info <- sojourn$words
    expect_identical(sojourn$hidden_markov, case$hidden_markov, info = info)
    expect_identical(sojourn$unit_free, case$unit_free, info = info)
    expect_identical(vapply(sojourn$nests(model), `[[`, "", "label"), case$nests, info = info)
    expect_false(has_covariates(sojourn), info = info)
    # the state of each parameter, as the names say
    w <- sojourn$start(c(3, 5, 4), model)
    natural <- sojourn$natural(w, model)
    states <- sojourn$natural_states(model)
    expect_identical(length(states), length(natural), info = info)
    for (m in 1:3) {
      expect_true(all(grepl(sprintf("\\[(.*,)?%d\\]$", m), names(natural)[states == m])),
                  info = info)
    }
    expect_identical(sojourn$states(model), rep_len(1:3, length(w)), info = info)
    # a table of the model's own kind gives its working parameters back
    table <- sojourn$table(w, model)
    own <- sojourn$from_natural(table, model)
    if (!is.null(own)) expect_equal(unname(own), w, tolerance = 1e-6, info = info)
  }
  # Poisson sojourns with covariates: a constructor of their own
  frames <- list(data.frame(x = rnorm(50), f = factor(rep(c("a", "b"), 25))),
                 data.frame(x = rnorm(25), f = factor(rep(c("a", "b"), length.out = 25))))
  model <- hsmm_model(y, 2, sojourn_formula = ~ x + f, data = frames)
  sojourn <- model$sojourn
  expect_s3_class(sojourn, "sojourn_poisson_regression")
  expect_true(has_covariates(sojourn))
  expect_identical(without_covariates(sojourn)$words, "1 + Poisson(mean)")
  expect_identical(sojourn$words, "1 + Poisson(mean), log(mean) ~x + f")
  expect_identical(sojourn$cost, 10)
  expect_identical(sojourn$states(model), rep(1:2, each = 3))
  expect_identical(sojourn$natural_states(model), rep(1:2, each = 3))
  w <- sojourn$start(c(4, 7), model)
  # the start's intercepts give every sojourn the lengths asked for
  expect_equal(unname(w[c(2, 3, 5, 6)]), numeric(4), tolerance = 1e-12)
  expect_equal(sojourn$lengths(w, model), c(4, 7))
  table <- sojourn$table(w, model)
  expect_identical(dimnames(table), list(c("(Intercept)", "x", "fb"), c("state 1", "state 2")))
  expect_identical(sojourn$from_natural(table, model), w)
  expect_identical(sojourn$table_states(table, c(1, 2, 2)), table[, c(1, 2, 2)])
  expect_length(sojourn$reach(model, 3), 6)
  # a fit keeps the sojourns as they were asked for, and its model those with
  # the covariates
  fit <- hsmm_fit(y, 2, sojourn_formula = ~ x + f, data = frames, starts = 1)
  expect_identical(fit$sojourn$words, "1 + Poisson(mean)")
  expect_s3_class(fit$model$sojourn, "sojourn_poisson_regression")
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "Sojourn lengths, 1 + Poisson(mean), log(mean) ~x + f:", fixed = TRUE)
})
