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

# Small series for each family of R/family-*.R, two states, each with two
# missing rows, and covariates of the same length.
family_series <- local({
  set.seed(5)
  n <- 40
  state <- rep(1:2, each = 20)
  miss <- function(y) replace(y, c(7, 21), NA)
  positive <- rgamma(n, c(2, 5)[state], 1)
  counts <- rnbinom(n, mu = c(2, 9)[state], size = 2)
  counts[c(2, 5)] <- 0
  sizes <- sample(3:8, n, TRUE)
  list(n = n, sizes = sizes,
       data = data.frame(x = rnorm(n), o = runif(n, -0.2, 0.2)),
       positive = miss(positive),
       zeros = miss(replace(positive, c(3, 9, 30), 0)),
       unit = miss(rbeta(n, c(2, 5)[state], 3)),
       angle = miss((rnorm(n, c(0, 2)[state], c(0.3, 1)[state]) + pi) %% (2 * pi) - pi),
       counts = miss(counts),
       binary = miss(as.double(rbinom(n, 1, c(0.2, 0.7)[state]))),
       trials = miss(rbinom(n, 6, c(0.2, 0.7)[state])),
       by_row = miss(rbinom(n, sizes, c(0.2, 0.7)[state])),
       levels = miss(sample(1:3, n, TRUE)),
       student = miss(rt(n, 4) + c(0, 3)[state]))
})

# The R functions of the von Mises, Weibull and Student take some of their
# series by matrix products, which only the reference BLAS adds term by term
# as the compiled code does: with another, those agree to 1e-12 relative.
exact_series <- reference_blas()

# Each family with the series it takes; covariates go on the mean of those
# with one (neither the categorical nor the angles' families have).
family_cases <- with(family_series, list(
  list(info = "Bernoulli", y = binary, emission = "bernoulli", covariates = TRUE),
  list(info = "binomial of 6", y = trials, emission = hsmm_binomial(6), covariates = TRUE),
  list(info = "binomial, sizes by time point", y = by_row, emission = hsmm_binomial(sizes),
       covariates = TRUE),
  list(info = "categorical", y = levels, emission = hsmm_categorical(3), covariates = FALSE),
  list(info = "negative binomial", y = counts, emission = "negbin", covariates = TRUE),
  list(info = "zero-inflated Poisson", y = counts, emission = "zipoisson", covariates = TRUE),
  list(info = "zero-inflated negative binomial", y = counts, emission = "zinegbin",
       covariates = TRUE),
  list(info = "Student", y = student, emission = "student", covariates = TRUE),
  list(info = "log-normal", y = positive, emission = "lognormal", covariates = TRUE),
  list(info = "Weibull", y = positive, emission = "weibull", covariates = TRUE),
  list(info = "exponential", y = positive, emission = "exponential", covariates = TRUE),
  list(info = "beta", y = unit, emission = "beta", covariates = TRUE),
  list(info = "von Mises", y = angle, emission = "vonmises", covariates = FALSE),
  list(info = "wrapped Cauchy", y = angle, emission = "wrpcauchy", covariates = FALSE),
  list(info = "gamma with zeros", y = zeros, emission = hsmm_gamma(zero_mass = TRUE),
       covariates = TRUE),
  list(info = "Weibull with zeros", y = zeros, emission = hsmm_weibull(zero_mass = TRUE),
       covariates = TRUE),
  list(info = "log-normal with zeros", y = zeros, emission = hsmm_lognormal(zero_mass = TRUE),
       covariates = TRUE),
  list(info = "exponential with zeros", y = zeros,
       emission = hsmm_exponential(zero_mass = TRUE), covariates = TRUE)))

family_model <- function(case, covariates = FALSE) {
  if (!covariates) return(objective_model(case$y, 2, emission = case$emission))
  objective_model(case$y, 2, emission = case$emission, emission_formula = ~ x + offset(o),
               data = family_series$data, sojourn = "geometric")
}

emission_form_of <- function(model) {
  outline <- Quendal:::compiled_objective_outline(model)
  names(Quendal:::emission_form)[Quendal:::emission_form == outline$emission$form]
}

test_that("every family is compiled, and is the R objective, alone and with covariates", {
  for (case in family_cases) {
    for (covariates in unique(c(FALSE, case$covariates))) {
      info <- paste(case$info, if (covariates) "with covariates")
      model <- family_model(case, covariates)
      expect_identical(emission_form_of(model), "variables", info = info)
      expect_same_objective(model, points_about(model, 2), info = info,
                            exact = exact_series)
    }
  }
})

test_that("families by variable are compiled together, with covariates on some", {
  s <- family_series
  # a track of two series: steps with zeros, angles, counts, counts out of
  # sizes by time point, levels
  track <- function(rows) {
    y <- with(s, cbind(step = zeros, angle = angle, count = counts, success = by_row,
                       behaviour = levels))[rows, ]
    y[2, "angle"] <- NA
    y[4, c("step", "count")] <- NA
    y[6, ] <- NA
    y
  }
  rows <- list(1:22, 23:40)
  y <- lapply(rows, track)
  data <- lapply(rows, function(r) s$data[r, ])
  emission <- list(step = hsmm_gamma(zero_mass = TRUE), angle = "vonmises", count = "zinegbin",
                   success = hsmm_binomial(lapply(rows, function(r) s$sizes[r])),
                   behaviour = hsmm_categorical(3))
  cases <- list(
    list(info = "steps with zeros and angles",
         args = list(lapply(y, function(m) m[, 1:2]), 2, emission = emission[1:2])),
    list(info = "five families",
         args = list(y, 2, emission = emission)),
    list(info = "five families, covariates on three",
         args = list(y, 2, emission = emission, sojourn = "geometric", data = data,
                     emission_formula = list(step = ~ x, count = ~ x + offset(o),
                                             success = ~ x))),
    list(info = "Weibull with zeros, Student, beta",
         args = list(with(s, cbind(a = zeros, b = student, c = unit)), 3,
                     emission = list(a = hsmm_weibull(zero_mass = TRUE), b = "student",
                                     c = "beta"))))
  for (case in cases) {
    model <- do.call(objective_model, case$args)
    expect_identical(emission_form_of(model), "variables", info = case$info)
    expect_same_objective(model, points_about(model, 2), info = case$info,
                          exact = exact_series)
  }
})

test_that("the families' series and their large parameters are R's", {
  # the emission parameters set (working values) at each point; spread
  # floors lowered where the point would otherwise be below them
  set.seed(9)
  n <- 30
  miss <- function(y) replace(y, c(4, 17), NA)
  angles <- miss((rnorm(n, 0, 0.02) + pi) %% (2 * pi) - pi)
  log_k <- log(c(1, 49.999, 50, 50.001, 300, 1e5))
  cases <- list(
    # besselI() below a concentration of 50, the asymptotic series from 50
    list(info = "von Mises concentrations", y = angles, emission = "vonmises", at = 3:4,
         values = lapply(log_k, function(k) c(k, k + 0.5))),
    # the digammas' gap by its series from 100 degrees of freedom
    list(info = "Student degrees of freedom", y = miss(rt(n, 4)), emission = "student",
         at = 5:6, values = lapply(log(c(2, 99.9, 100, 1e4, 1e9)), function(k) c(k, k + 0.3))),
    # the spread's series from a shape of 20
    list(info = "Weibull shapes", y = miss(replace(rweibull(n, 40, 2), c(3, 8), 0)),
         emission = hsmm_weibull(zero_mass = TRUE), at = 1:2,
         values = lapply(log(c(0.5, 19.99, 20, 40, 100)), function(k) c(k, k + 0.01))),
    # the size's score by its series where the size outgrows the counts
    list(info = "negative binomial sizes", y = miss(rpois(n, 3)), emission = "zinegbin",
         at = 3:4, values = lapply(log(c(0.01, 1, 100, 1e3, 1e5, 1e9)), function(k) c(k, k + 0.3))),
    list(info = "wrapped Cauchy near 1", y = angles, emission = "wrpcauchy", at = 3:4,
         values = lapply(c(3, 10, 20, 36, 40), function(r) c(r, r + 0.3))),
    list(info = "beta shapes", y = miss(rbeta(n, 2, 3)), emission = "beta", at = 1:4,
         values = lapply(c(-30, -3, 3, 10), function(k) c(k, k + 0.3, k, k - 0.2))))
  for (case in cases) {
    model <- objective_model(case$y, 2, emission = case$emission)
    if (!is.null(model$spread_floor)) model$spread_floor[] <- 1e-12
    start <- Quendal:::data_start(model)
    points <- lapply(case$values, function(v) replace(start, model$index$emission[case$at], v))
    expect_same_objective(model, points, info = case$info, exact = exact_series)
  }
})

test_that("the families' probes out of range are R's, and spreads below floors Inf", {
  for (case in family_cases) {
    model <- family_model(case)
    compiled <- Quendal:::compiled_objective(model)
    reference <- r_objective(model)
    start <- Quendal:::data_start(model)
    # each parameter of the first state, then all of them, set to each value
    first <- model$index$emission[seq(1, length(model$index$emission), 2)]
    probes <- unlist(lapply(c(-800, 800, Inf, -Inf, NaN), function(value) {
      c(lapply(first, function(j) replace(start, j, value)), list(replace(start, first, value)))
    }), recursive = FALSE)
    differ <- 0L
    for (p in probes) {
      expect_silent(both <- compiled$fn_gr(p))
      expect_silent(value <- compiled$fn(p))
      if (!same_values(value, reference$fn(p)) || !same_values(both$value, value) ||
          !same_values(both$gradient, reference$gr(p))) {
        differ <- differ + 1L
      }
    }
    expect_identical(differ, 0L, info = case$info)
    if (is.null(model$spread_floor)) next
    # a floor above every state's spread
    model$spread_floor[] <- 1e6
    expect_identical(Quendal:::compiled_objective(model)$fn(start), Inf, info = case$info)
    expect_same_objective(model, list(start), info = paste(case$info, "below the floor"))
  }
})

test_that("a family whose functions were replaced is called back in R", {
  s <- family_series
  replaced <- function(family, field, value) {
    family[[field]] <- value
    family
  }
  wrap <- function(f) function(...) f(...)
  negbin <- hsmm_negbin()
  gamma <- hsmm_gamma(zero_mass = TRUE)
  weibull <- hsmm_weibull()
  binomial <- hsmm_binomial(6)
  vonmises <- hsmm_vonmises()
  squared <- Quendal:::make_link(list(to_natural = function(w) w^2, dnatural = function(w) 2 * w,
                                      to_working = sqrt), NULL)
  cases <- list(
    list(info = "a density", y = s$counts,
         emission = replaced(negbin, "density", wrap(negbin$density))),
    list(info = "a point mass's gradient", y = s$zeros,
         emission = replaced(gamma, "gradient", wrap(gamma$gradient))),
    list(info = "a spread", y = s$positive,
         emission = replaced(weibull, "spread", wrap(weibull$spread))),
    list(info = "a link", y = s$angle,
         emission = replaced(vonmises, "link",
                             replace(vonmises$link, "concentration", list(squared)))),
    list(info = "a mean", y = s$trials,
         emission = replaced(binomial, "mean",
                             replace(binomial$mean, "set", list(function(mu, own) mu)))))
  for (case in cases) {
    model <- objective_model(case$y, 2, emission = case$emission)
    expect_identical(emission_form_of(model), "callback", info = case$info)
    expect_same_objective(model, points_about(model, 2), info = case$info)
  }
  # one such variable among compiled ones sends them all to R
  model <- objective_model(cbind(a = s$zeros, b = s$angle), 2,
                         emission = list(a = hsmm_gamma(zero_mass = TRUE),
                                         b = cases[[4]]$emission))
  expect_identical(emission_form_of(model), "callback")
  expect_same_objective(model, points_about(model, 2), info = "by variable")
  # a saved model of the new families stays compiled
  model <- objective_model(cbind(a = s$zeros, b = s$angle), 2,
                         emission = list(a = hsmm_gamma(zero_mass = TRUE), b = "vonmises"))
  restored <- unserialize(serialize(model, NULL))
  expect_identical(emission_form_of(restored), "variables")
  p <- Quendal:::data_start(model)
  reference <- r_objective(model)
  expect_identical(Quendal:::compiled_objective(restored)$fn_gr(p),
                   list(value = reference$fn(p), gradient = reference$gr(p)))
})

test_that("a compiled family's outline that does not hold together is refused", {
  s <- family_series
  outline_of <- function(y, emission) {
    Quendal:::compiled_objective_outline(objective_model(y, 2, emission = emission))
  }
  build <- function(outline) .Call("_Quendal_objective", outline, PACKAGE = "Quendal")
  track <- outline_of(cbind(a = s$zeros, b = s$angle),
                   list(a = hsmm_gamma(zero_mass = TRUE), b = "vonmises"))
  expect_true(inherits(build(track), "externalptr"))
  normal <- outline_of(s$student, "normal")
  normal$emission$form <- Quendal:::emission_form[["variables"]]
  normal$emission$variables[[1]][c("zero_mass", "levels", "size", "size_column")] <-
    list(FALSE, 0L, NA_real_, -1L)
  binomial <- outline_of(s$trials, hsmm_binomial(6))
  categorical <- outline_of(s$levels, hsmm_categorical(3))
  cases <- list(
    list("no Bessel series", track, function(x) {
      x$emission$bessel1 <- x$emission$bessel1[-1]
      x
    }, "Bessel series"),
    list("no Weibull series", outline_of(s$positive, "weibull"), function(x) {
      x$emission$weibull_gap <- NULL
      x
    }, "series of its spread"),
    list("a point mass at 0 of the normal", normal, function(x) {
      x$emission$variables[[1]]$zero_mass <- TRUE
      x
    }, "positive families"),
    list("a binomial without its trials", binomial, function(x) {
      x$emission$variables[[1]]$size <- NA_real_
      x
    }, "number of trials"),
    list("covariates on the categorical", categorical, function(x) {
      x$emission$variables[[1]]$coefficients <- 1L
      x$emission$variables[[1]]$columns <- 0L
      x
    }, "no covariates"),
    list("sizes by row from a missing column", outline_of(s$by_row, hsmm_binomial(s$sizes)),
         function(x) {
           x$emission$variables[[1]]$size_column <- 5L
           x
         }, "column is missing"))
  for (case in cases) {
    expect_error(build(case[[3]](case[[2]])), case[[4]], info = case[[1]])
  }
})

test_that("the compiled parts are chosen once, and R's functions where there are none", {
  form <- function(...) {
    outline <- Quendal:::compiled_objective_outline(objective_model(...))
    c(emission = names(Quendal:::emission_form)[Quendal:::emission_form == outline$emission$form],
      sojourn = names(Quendal:::sojourn_code)[Quendal:::sojourn_code == outline$sojourn$code])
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
  outline <- Quendal:::compiled_objective_outline(restored)
  expect_identical(outline$emission$form, Quendal:::emission_form[["single"]])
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
  pointer <- .Call("_Quendal_objective", Quendal:::compiled_objective_outline(model),
                   PACKAGE = "Quendal")
  expect_error(.Call("_Quendal_objective_evaluate", pointer, p[-1], 1L, PACKAGE = "Quendal"),
               "par must have")
  expect_error(.Call("_Quendal_objective_evaluate", pointer, p, 4L, PACKAGE = "Quendal"),
               "what must be")
})
