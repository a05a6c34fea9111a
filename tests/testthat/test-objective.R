# A fit's objective in compiled code (R/objective-compiled.R,
# inst/include/quendal/objective.h): its value and gradient are those of
# the R objective (model_objective() with the compiled one switched off) to
# the bit, for every compiled part and the parts called back in R; its
# gradient agrees with differences; the object survives collection and a
# saved session.  These run under valgrind: the models are small.

eruptions <- faithful$eruptions[1:80]
wait <- (faithful$waiting[1:80] - mean(faithful$waiting)) / 10

# Two series with missing rows, their covariates, and counts and positive
# values of the same lengths.
two_series <- function() {
  set.seed(11)
  a <- eruptions[1:45]
  b <- eruptions[46:80]
  a[c(4, 5, 30)] <- NA
  b[c(1, 35)] <- NA
  list(a, b)
}
two_frames <- function() {
  set.seed(12)
  lapply(c(45L, 35L), function(n) {
    data.frame(x = rnorm(n), f = factor(sample(c("p", "q", "r"), n, TRUE)),
               o = runif(n, -0.3, 0.3))
  })
}

# A normal family of the user's, with its own gradient, and one whose
# density warns and gives NA where its parameter leaves the unit interval.
user_normal <- hsmm_family(
  "my normal", c("mu", "sigma"),
  density = function(y, theta) dnorm(y, theta[["mu"]], theta[["sigma"]]),
  cdf = function(y, theta) pnorm(y, theta[["mu"]], theta[["sigma"]]),
  random = function(n, theta) rnorm(n, theta[["mu"]], theta[["sigma"]]),
  link = c("identity", "log"),
  start = function(y, n_states) cbind(mu = seq(min(y), max(y), length.out = n_states),
                                       sigma = rep(sd(y) / 2, n_states)),
  gradient = function(y, theta) {
    z <- (y - theta[["mu"]]) / theta[["sigma"]]
    f <- dnorm(y, theta[["mu"]], theta[["sigma"]])
    cbind(f * z / theta[["sigma"]], f * (z^2 - 1) / theta[["sigma"]])
  },
  spread = function(theta) theta[["sigma"]])

lognormal <- hsmm_sojourn("custom", parameters = c("meanlog", "logsd"),
  pmf = function(d, par) plnorm(d, par[1], exp(par[2])) - plnorm(d - 1, par[1], exp(par[2])),
  surv = function(d, par) plnorm(d - 1, par[1], exp(par[2]), lower.tail = FALSE),
  start = function(length) c(log(length), log(0.5)))

test_that("the compiled objective is the R objective, for every part and combinations", {
  series <- two_series()
  frames <- two_frames()
  set.seed(13)
  counts <- list(rpois(45, rep(c(2, 8), c(20, 25))), rpois(35, 5))
  counts[[1]][c(3, 40)] <- NA
  several <- lapply(seq_along(series), function(i) {
    s <- cbind(level = series[[i]], count = counts[[i]], size = series[[i]] + 1)
    s[2, "count"] <- NA
    s[6, ] <- NA
    s
  })
  data <- data.frame(wait = wait, f = factor(rep_len(c("a", "b", "c"), 80)), o = wait / 4)
  cycle <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)
  cases <- list(
    list(info = "normal, geometric", args = list(eruptions, 2, sojourn = "geometric")),
    list(info = "normal, geometric, 3 states", args = list(eruptions, 3, sojourn = "geometric")),
    list(info = "normal, Poisson", args = list(eruptions, 2)),
    list(info = "normal, Poisson, 3 states", args = list(eruptions, 3)),
    list(info = "normal, negative binomial", args = list(eruptions, 2, sojourn = "negbin")),
    list(info = "gamma, shifted Poisson",
         args = list(eruptions, 2, emission = "gamma", sojourn = hsmm_sojourn("poisson", shift = 2))),
    list(info = "gamma, shifted negative binomial",
         args = list(eruptions, 3, emission = "gamma", sojourn = hsmm_sojourn("negbin", shift = 3))),
    list(info = "normal, non-parametric",
         args = list(eruptions, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 5))),
    list(info = "Poisson counts, 3 states", args = list(counts, 3, emission = "poisson")),
    list(info = "one state", args = list(eruptions, 1)),
    list(info = "Poisson sojourns with covariates",
         args = list(eruptions, 2, sojourn_formula = ~ wait + f, data = data)),
    list(info = "transitions with covariates, a factor and an offset",
         args = list(eruptions, 3, transition_formula = ~ wait + f + offset(o), data = data)),
    list(info = "transitions with covariates, geometric",
         args = list(eruptions, 3, sojourn = "geometric", transition_formula = ~ wait, data = data,
                     transitions = rbind(c(0, 1, 1), c(1, 0, 0), c(1, 1, 0)))),
    list(info = "a cycle", args = list(eruptions, 3, transitions = cycle)),
    list(info = "a fixed first state", args = list(eruptions, 3, init_dist = c(0.2, 0.8, 0))),
    list(info = "two series with missing rows", args = list(series, 3, sojourn = "negbin")),
    list(info = "two series, all covariates",
         args = list(series, 3, sojourn_formula = ~ x, emission_formula = ~ x + f + offset(o),
                     transition_formula = ~ x, data = frames)),
    list(info = "normal regression with a factor and an offset",
         args = list(series, 2, emission_formula = ~ x + f + offset(o), data = frames)),
    list(info = "Poisson regression with an offset",
         args = list(counts, 2, emission = "poisson", emission_formula = ~ x + offset(o),
                     data = frames, sojourn = "geometric")),
    list(info = "gamma regression",
         args = list(series, 2, emission = "gamma", emission_formula = ~ x, data = frames)),
    list(info = "three variables with missing values",
         args = list(several, 2, emission = list(level = "normal", count = "poisson",
                                                 size = "gamma"))),
    list(info = "three variables, covariates on two",
         args = list(several, 2, emission = list(level = "normal", count = "poisson",
                                                 size = "gamma"),
                     emission_formula = list(level = ~ x + f, count = ~ offset(o)),
                     data = frames, sojourn = "geometric")),
    # called back in R
    list(info = "a family of the user's", args = list(eruptions, 2, emission = user_normal)),
    list(info = "a family without gradient, several series",
         args = list(lapply(counts, function(s) pmin(s, 10)), 2, emission = binomial_10,
                     sojourn = "geometric")),
    list(info = "a user's column among built-in ones",
         args = list(several, 2, emission = list(level = user_normal, count = "poisson",
                                                 size = "gamma"))),
    list(info = "multivariate normal",
         args = list(lapply(several, function(s) s[, c("level", "size")]), 2,
                     emission = "mvnormal")),
    list(info = "a custom sojourn", args = list(eruptions, 2, sojourn = lognormal)),
    list(info = "a custom sojourn and a user's family",
         args = list(series, 2, emission = user_normal, sojourn = lognormal)))
  for (case in cases) {
    model <- do.call(objective_model, case$args)
    expect_same_objective(model, points_about(model, 2), info = case$info)
  }
})

test_that("the compiled parts are chosen once, and R's functions where there are none", {
  form <- function(...) {
    spec <- Quendal:::compiled_objective_spec(objective_model(...))
    c(emission = names(Quendal:::emission_form)[Quendal:::emission_form == spec$emission$form],
      sojourn = names(Quendal:::sojourn_code)[Quendal:::sojourn_code == spec$sojourn$code])
  }
  expect_identical(form(eruptions, 2), c(emission = "single", sojourn = "poisson"))
  expect_identical(form(eruptions, 2, emission_formula = ~ wait, data = data.frame(wait = wait),
                        sojourn = "geometric"),
                   c(emission = "variables", sojourn = "geometric"))
  expect_identical(form(eruptions, 2, emission = user_normal, sojourn = lognormal),
                   c(emission = "callback", sojourn = "callback"))
  # a built-in family whose link was replaced has no compiled form
  relinked <- hsmm_normal()
  relinked$link$sd <- Quendal:::make_link(list(to_natural = function(w) w^2,
                                               dnatural = function(w) 2 * w,
                                               to_working = sqrt), NULL)
  expect_identical(form(eruptions, 2, emission = relinked)[["emission"]], "callback")
  model <- objective_model(eruptions, 2, emission = relinked)
  expect_same_objective(model, list(Quendal:::data_start(model)), info = "replaced link")
  # the fit's objective: compiled here, R's on a cluster's workers
  model <- objective_model(eruptions, 2)
  expect_true(Quendal:::model_objective(model)$compiled)
  expect_false(r_objective(model)$compiled)
})

test_that("probes outside the valid range are Inf as in R, without warnings", {
  series <- two_series()
  several <- lapply(series, function(s) cbind(level = s, size = s + 1))
  several[[1]][7, "size"] <- NA
  # the emission parameters that are means (or intercepts) and spreads
  cases <- list(
    list(info = "one family", model = objective_model(eruptions, 2, sojourn = "negbin"),
         means = 1:2, sd = 3:4),
    list(info = "a regression",
         model = objective_model(eruptions, 2, sojourn = "geometric", emission_formula = ~ wait,
                               data = data.frame(wait = wait)), means = 1:2, sd = 5:6),
    list(info = "two variables",
         model = objective_model(several, 2, emission = list(level = "normal", size = "gamma")),
         means = 1:2, sd = 3:4))
  for (case in cases) {
    model <- case$model
    compiled <- Quendal:::compiled_objective(model)
    reference <- r_objective(model)
    start <- Quendal:::data_start(model)
    sd <- model$index$emission[case$sd]
    means <- model$index$emission[case$means]
    sojourn <- model$index$sojourn
    probes <- list(
      "a spread below its floor" = replace(start, sd[1], log(model$spread_floor[[1]] / 2)),
      "a spread that is not finite" = replace(start, sd[2], 800),
      "a mean far off" = replace(start, means[1], 1e300),
      "means that are not finite" = replace(start, means, c(Inf, -Inf)),
      "sojourn parameters beyond the range" =
        replace(start, sojourn, rep_len(c(800, -800, 800, 1), length(sojourn))),
      "NaN" = replace(start, sojourn[1], NaN))
    differ <- warned <- character(0)
    silently <- function(expr, label) {
      withCallingHandlers(expr, warning = function(w) {
        warned <<- c(warned, label)
        invokeRestart("muffleWarning")
      })
    }
    for (label in names(probes)) {
      p <- probes[[label]]
      value <- silently(compiled$fn(p), label)
      gradient <- silently(compiled$gr(p), label)
      both <- silently(compiled$fn_gr(p), label)
      if (!same_values(value, reference$fn(p)) || !same_values(gradient, reference$gr(p)) ||
          !same_values(both$value, value) || !same_values(both$gradient, gradient)) {
        differ <- c(differ, label)
      }
    }
    expect_identical(differ, character(0), info = case$info)
    expect_identical(warned, character(0), info = case$info)
    expect_identical(compiled$fn(probes[[1]]), Inf, info = case$info)
  }
  # a user's family whose density warns, and gives NA, outside its range
  binomial_na <- binomial_10
  binomial_na$density <- function(y, theta) {
    prob <- theta[["prob"]]
    if (prob > 0.95) return(rep(NA_real_, length(y)))
    if (prob > 0.85) log(-1)
    dbinom(y, 10, prob)
  }
  set.seed(3)
  counts <- rbinom(60, 10, rep(c(0.2, 0.7), each = 30))
  for (sojourn in c("geometric", "poisson")) {
    model <- objective_model(counts, 2, emission = binomial_na, sojourn = sojourn)
    compiled <- Quendal:::compiled_objective(model)
    reference <- r_objective(model)
    p <- Quendal:::data_start(model)
    p[2] <- stats::qlogis(0.9)
    expect_silent(value <- compiled$fn(p))
    expect_same_values(value, reference$fn(p), info = sojourn)
    expect_silent(gradient <- compiled$gr(p))
    expect_same_values(gradient, reference$gr(p), info = sojourn)
    p[2] <- 5  # a probability of 0.993: NA densities
    expect_same_values(compiled$gr(p), reference$gr(p), info = sojourn)
    if (sojourn == "geometric") {
      expect_same_values(compiled$fn(p), reference$fn(p), info = sojourn)
    } else {
      # the exact recursion refuses NA, in either
      expect_error(reference$fn(p), class = "quendal_missing_data")
      expect_error(compiled$fn(p), class = "quendal_missing_data")
    }
  }
})

test_that("the compiled gradient agrees with central differences", {
  cases <- list(
    list(info = "negative binomial, 3 states", model = objective_model(eruptions, 3, sojourn = "negbin")),
    list(info = "non-parametric",
         model = objective_model(eruptions, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 4))),
    list(info = "covariates everywhere",
         model = objective_model(eruptions, 3, sojourn_formula = ~ wait, emission_formula = ~ wait,
                               transition_formula = ~ wait, data = data.frame(wait = wait))))
  for (case in cases) {
    objective <- Quendal:::compiled_objective(case$model)
    p <- points_about(case$model, 2, sd = 0.1)[[2]]
    expect_gradient(objective, p, tolerance = 1e-5, info = case$info)
  }
})

test_that("the compiled objective outlives collection, its release, and a saved session", {
  model <- objective_model(eruptions, 2, sojourn = "negbin")
  objective <- Quendal:::compiled_objective(model)
  p <- Quendal:::data_start(model)
  value <- objective$fn(p)
  gradient <- objective$gr(p)
  gc()
  expect_identical(objective$fn(p), value)
  # released, it is built again from the model it keeps
  objective$close()
  expect_identical(objective$gr(p), gradient)
  # a saved objective comes back with a NULL address, and is rebuilt
  restored <- unserialize(serialize(objective, NULL))
  expect_identical(restored$fn(p), value)
  expect_identical(restored$fn_gr(p), list(value = value, gradient = gradient))
  # so is one that calls R's functions of a family and a sojourn
  model <- objective_model(eruptions, 2, emission = user_normal, sojourn = lognormal)
  objective <- Quendal:::compiled_objective(model)
  p <- Quendal:::data_start(model)
  restored <- unserialize(serialize(objective, NULL))
  expect_identical(restored$gr(p), objective$gr(p))
  # a saved fit's model gives the same compiled objective
  model <- objective_model(eruptions, 2, sojourn = "negbin")
  restored <- unserialize(serialize(model, NULL))
  spec <- Quendal:::compiled_objective_spec(restored)
  expect_identical(spec$emission$form, Quendal:::emission_form[["single"]])
  p <- Quendal:::data_start(model)
  expect_identical(Quendal:::model_objective(restored)$fn_gr(p),
                   list(value = value, gradient = gradient))
  rm(objective, restored)
  gc()
  # an error in R's functions of a family ends the evaluation, and the
  # next one works
  failing <- user_normal
  fail <- TRUE
  failing$density <- function(y, theta) {
    if (fail) stop("no density here")
    dnorm(y, theta[["mu"]], theta[["sigma"]])
  }
  model <- objective_model(eruptions, 2, emission = failing, sojourn = "negbin")
  objective <- Quendal:::compiled_objective(model)
  expect_error(objective$gr(p), "no density here")
  fail <- FALSE
  expect_identical(objective$gr(p), r_objective(model)$gr(p))
  # what is not its pointer is refused
  evaluate <- function(pointer) {
    .Call("_Quendal_objective_evaluate", pointer, p, 1L, PACKAGE = "Quendal")
  }
  expect_error(evaluate(NULL), "pointer made by")
  expect_error(evaluate(new("externalptr")), "pointer made by")
  pointer <- .Call("_Quendal_objective", Quendal:::compiled_objective_spec(model),
                   PACKAGE = "Quendal")
  expect_error(.Call("_Quendal_objective_evaluate", pointer, p[-1], 1L, PACKAGE = "Quendal"),
               "par must have")
  expect_error(.Call("_Quendal_objective_evaluate", pointer, p, 4L, PACKAGE = "Quendal"),
               "what must be")
})
