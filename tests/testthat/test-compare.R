# Comparing fits (anova(), hsmm_compare()) and the tidiers tidy() and
# glance(), against the quantities they are made of: logLik(), AIC(),
# BIC(), coef(), vcov(), the natural-scale estimates and confint().

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

# `expr` without the warnings that say the data do not determine a
# parameter, which some of the fits below have.
without_undetermined <- function(expr) {
  withCallingHandlers(expr, quendal_undetermined_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

# Fits of one short simulated series, made once: independent observations
# (1 state), geometric, Poisson and negative binomial sojourns with 2
# states, geometric with 3.
compare_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      set.seed(11)
      states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                              duration_poisson(c(6, 3)))
      y <- rnorm(120, c(0, 3)[states])
      fits <<- list(
        y = y,
        one = hsmm_fit(y, 1),
        geometric = hsmm_fit(y, 2, sojourn = "geometric", starts = 1),
        poisson = hsmm_fit(y, 2, sojourn = "poisson", starts = 1),
        # state 1 is at the Poisson limit, its size not determined
        negbin = without_undetermined(hsmm_fit(y, 2, sojourn = "negbin", starts = 1)),
        # a cycle through the three states, its other moves at 0
        three = suppressWarnings(hsmm_fit(y, 3, sojourn = "geometric", starts = 1)))
    }
    fits
  }
})

skip_many_fits <- function() {
  skip_on_cran()
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
}

test_that("anova() orders nested fits by df and tests each against the one before", {
  skip_many_fits()
  f <- compare_fits()
  one <- f$one
  geometric <- f$geometric
  negbin <- f$negbin
  table <- anova(negbin, one, geometric)
  expect_s3_class(table, c("anova", "data.frame"), exact = TRUE)
  expect_identical(rownames(table), c("one", "geometric", "negbin"))
  expect_identical(names(table), c("df", "logLik", "AIC", "BIC", "Chisq", "Df", "Pr(>Chi)"))
  ordered <- list(one, geometric, negbin)
  expect_equal(table$df, vapply(ordered, function(x) attr(logLik(x), "df"), numeric(1)))
  expect_equal(table$logLik, vapply(ordered, function(x) as.numeric(logLik(x)), numeric(1)))
  expect_equal(table$AIC, AIC(one, geometric, negbin)$AIC)
  expect_equal(table$BIC, BIC(one, geometric, negbin)$BIC)
  by_hand <- function(small, large) {
    statistic <- 2 * (large$loglik - small$loglik)
    added <- large$df - small$df
    c(statistic, added, pchisq(statistic, added, lower.tail = FALSE))
  }
  expect_true(all(is.na(unlist(table[1L, c("Chisq", "Df", "Pr(>Chi)")]))))
  # one state against two: the statistic, but no chi-squared p-value
  expect_equal(unlist(table[2L, c("Chisq", "Df")], use.names = FALSE),
               by_hand(one, geometric)[1:2])
  expect_true(is.na(table[["Pr(>Chi)"]][2L]))
  expect_equal(unlist(table[3L, c("Chisq", "Df", "Pr(>Chi)")], use.names = FALSE),
               by_hand(geometric, negbin))
  heading <- paste(attr(table, "heading"), collapse = "\n")
  expect_match(heading, "one: 1 state, normal emissions", fixed = TRUE)
  expect_match(heading, "negbin: 2 states, normal emissions, negative binomial sojourns",
               fixed = TRUE)
  expect_output(print(table), "Pr(>Chi)", fixed = TRUE)
})

test_that("anova() leaves the test out between fits of equal df, and labels rows", {
  skip_many_fits()
  f <- compare_fits()
  geometric <- f$geometric
  poisson <- f$poisson
  table <- anova(poisson, geometric)  # not nested, same df: order kept, no test
  expect_identical(rownames(table), c("poisson", "geometric"))
  expect_true(all(is.na(unlist(table[, c("Chisq", "Df", "Pr(>Chi)")]))))
  expect_identical(rownames(anova(f$one, larger = geometric)), c("f$one", "larger"))
  # expressions too long to read become "Model i"
  expect_identical(rownames(do.call(anova, list(f$one, geometric))), c("Model 1", "Model 2"))
})

test_that("anova() tests only what is nested inside, and says what it does not test", {
  skip_many_fits()
  f <- compare_fits()
  set.seed(12)
  x <- rnorm(120)
  with_formula <- hsmm_fit(f$y, 2, sojourn_formula = ~ x, data = data.frame(x = x), starts = 1)
  fits <- c(f[c("one", "geometric", "poisson", "negbin", "three")],
            list(with_formula = with_formula))
  statistic <- function(small, large) 2 * (large$loglik - small$loglik)
  # each: the pair, whether its row has the statistic and the p-value, the
  # heading's first line, and what else it must and must not say
  cases <- list(
    list(pair = c("one", "geometric"), statistic = TRUE, p = FALSE,
         title = "no likelihood ratio test applies",
         says = c("different numbers of states", "chi-squared reference does not hold",
                  "AIC and BIC", "parametric bootstrap")),
    list(pair = c("geometric", "three"), statistic = TRUE, p = FALSE,
         title = "no likelihood ratio test applies", says = "different numbers of states"),
    list(pair = c("geometric", "poisson"), statistic = FALSE, p = FALSE,
         title = "no likelihood ratio test applies",
         says = c("are not nested (geometric and Poisson sojourns)", "AIC and BIC")),
    list(pair = c("geometric", "negbin"), statistic = TRUE, p = TRUE,
         title = "Likelihood ratio tests of nested models", says = character(0)),
    list(pair = c("poisson", "negbin"), statistic = TRUE, p = TRUE,
         title = "Likelihood ratio tests of nested models",
         says = "chi-squared p-value is conservative"),
    list(pair = c("poisson", "with_formula"), statistic = TRUE, p = TRUE,
         title = "Likelihood ratio tests of nested models", says = character(0)))
  for (case in cases) {
    info <- paste(case$pair, collapse = " against ")
    small <- fits[[case$pair[1]]]
    large <- fits[[case$pair[2]]]
    table <- anova(small, large)
    row <- unlist(table[2L, c("Chisq", "Df", "Pr(>Chi)")], use.names = FALSE)
    if (case$statistic) {
      expect_equal(row[1:2], c(statistic(small, large), large$df - small$df), info = info)
    } else {
      expect_true(all(is.na(row[1:2])), info = info)
    }
    if (case$p) {
      expect_equal(row[3], pchisq(row[1], row[2], lower.tail = FALSE), info = info)
    } else {
      expect_true(is.na(row[3]), info = info)
    }
    heading <- attr(table, "heading")
    expect_match(heading[1], case$title, fixed = TRUE, info = info)
    whole <- gsub("\\s+", " ", paste(heading, collapse = " "))
    for (words in case$says) expect_match(whole, words, fixed = TRUE, info = info)
    if (length(case$says) == 0L) expect_length(heading, 3L)
    # a heading never claims tests that are not there
    if (!case$p) expect_false(grepl("Likelihood ratio tests", whole), info = info)
  }
  # several at once: tests where they apply
  table <- anova(f$one, f$geometric, f$negbin)
  expect_match(attr(table, "heading")[1], "tests of nested models, where they apply")
  expect_output(print(table), "different numbers of states")
})

test_that("nesting() knows which models are nested in which", {
  fit <- function(K, sojourn = "poisson", emission = hsmm_normal(), formula = NULL,
                  transitions = NULL, data = NULL) {
    list(n_states = K, emission = emission, sojourn = as_sojourn(sojourn, NULL),
         sojourn_formula = formula, emission_formula = NULL, transition_formula = NULL,
         data = data, fixed_init = NULL,
         transitions = if (is.null(transitions)) moves_matrix(default_moves(K)) else transitions)
  }
  frame <- data.frame(x = 1:3, z = 3:1)
  cycle <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)
  cases <- list(
    list(fit(1), fit(2), "states"),
    list(fit(1), fit(3, "negbin"), "states"),
    list(fit(1), fit(1, emission = hsmm_poisson()), "not nested"),
    list(fit(1), fit(2, emission = hsmm_gamma()), "not nested"),
    list(fit(2, "geometric"), fit(2, "negbin"), "nested"),
    list(fit(2, "geometric"), fit(2, hsmm_sojourn("nonparametric", max_length = 5)), "nested"),
    list(fit(2, "poisson"), fit(2, "negbin"), "boundary"),
    list(fit(2, hsmm_sojourn("poisson", shift = 2)), fit(2, hsmm_sojourn("negbin", shift = 2)),
         "boundary"),
    list(fit(2, "geometric"), fit(2, hsmm_sojourn("negbin", shift = 2)), "not nested"),
    list(fit(2, "poisson"), fit(2, "geometric"), "not nested"),
    list(fit(2, "poisson"), fit(2, hsmm_sojourn("nonparametric", max_length = 5)), "not nested"),
    list(fit(2), fit(2, formula = ~ x, data = frame), "nested"),
    list(fit(2, formula = ~ x, data = frame), fit(2, formula = ~ x + z, data = frame), "nested"),
    list(fit(2, formula = ~ x, data = frame), fit(2, formula = ~ z, data = frame), "unknown"),
    list(fit(2, formula = ~ x, data = frame), fit(2), "unknown"),
    list(fit(2, "geometric"), fit(3, "geometric"), "states"),
    list(fit(2, "poisson"), fit(3, "negbin"), "states"),
    list(fit(2, "geometric"), fit(3, "geometric", transitions = cycle), "unknown"),
    list(fit(3, "geometric", transitions = cycle), fit(3, "geometric"), "boundary"),
    list(fit(2), fit(2), "same"))
  for (case in cases) {
    info <- paste(model_words(case[[1]]), "in", model_words(case[[2]]))
    expect_identical(nesting(case[[1]], case[[2]])$relation, case[[3]], info = info)
  }
})

test_that("anova() warns when a larger fit has a lower log-likelihood than the smaller", {
  skip_many_fits()
  f <- compare_fits()
  geometric <- f$geometric
  short_of_optimum <- f$negbin
  short_of_optimum$loglik <- geometric$loglik - 1
  expect_warning(table <- anova(geometric, short_of_optimum), "lower log-likelihood")
  expect_equal(table$Chisq[2L], -2)
  expect_silent(anova(geometric, f$negbin))
})

test_that("anova() and hsmm_compare() refuse what they cannot compare", {
  skip_many_fits()
  f <- compare_fits()
  one <- f$one
  y <- f$y
  changed <- y
  changed[5] <- changed[5] + 1
  gap <- y
  gap[5] <- NA
  counts <- rpois(120, 3)
  cases <- list(
    list(call = quote(anova(one)), error = "two or more fits.*got only `one`"),
    list(call = quote(anova(one, lm(y ~ 1))),
         error = "`lm\\(y ~ 1\\)` must be a fit from hsmm_fit\\(\\), got an object of class \"lm\""),
    list(call = quote(anova(one, list(1))), error = "must be a fit from hsmm_fit\\(\\), got a list"),
    list(call = quote(anova(one, hsmm_fit(y[-1], 1))), error = "other data.*other lengths",
         class = "quendal_different_data"),
    list(call = quote(anova(one, hsmm_fit(changed, 1))), error = "other data.*other values",
         class = "quendal_different_data"),
    list(call = quote(anova(one, hsmm_fit(gap, 1))), error = "119 observations against 120",
         class = "quendal_different_data"),
    list(call = quote(anova(one, hsmm_fit(list(y, y), 1))), error = "2 series against 1 series",
         class = "quendal_different_data"),
    list(call = quote(hsmm_compare(one, hsmm_fit(changed, 1))), error = "other data",
         class = "quendal_different_data"),
    list(call = quote(hsmm_compare(hsmm_fit(counts, 1), hsmm_fit(counts, 1, emission = "poisson"))),
         error = "probabilities and densities"),
    list(call = quote(hsmm_compare()), error = "at least one fit"),
    list(call = quote(hsmm_compare(one, sort = "AICc")), error = "`sort` must be one of"))
  for (case in cases) {
    info <- deparse1(case$call)
    err <- expect_error(eval(case$call), case$error, class = "quendal_argument_error", info = info)
    if (!is.null(case$class)) expect_s3_class(err, case$class)
    expect_identical(err$call[[1L]], case$call[[1L]], info = info)
  }
})

test_that("hsmm_compare() gives the AIC() and BIC() of each fit, sorted", {
  skip_many_fits()
  f <- compare_fits()
  one <- f$one
  geometric <- f$geometric
  poisson <- f$poisson
  negbin <- f$negbin
  table <- hsmm_compare(one, geometric, poisson, negbin, sort = "none")
  expect_identical(rownames(table), c("one", "geometric", "poisson", "negbin"))
  expect_identical(names(table), c("df", "logLik", "AIC", "BIC", "delta_AIC", "delta_BIC",
                                   "converged"))
  aic <- AIC(one, geometric, poisson, negbin)
  bic <- BIC(one, geometric, poisson, negbin)
  expect_equal(table$df, aic$df)
  expect_equal(table$AIC, aic$AIC)
  expect_equal(table$BIC, bic$BIC)
  expect_equal(table$logLik, vapply(list(one, geometric, poisson, negbin),
                                    function(x) as.numeric(logLik(x)), numeric(1)))
  expect_equal(table$delta_AIC, aic$AIC - min(aic$AIC))
  expect_equal(table$delta_BIC, bic$BIC - min(bic$BIC))
  expect_identical(table$converged, rep(TRUE, 4))
  by_aic <- hsmm_compare(one, geometric, poisson, negbin)
  expect_identical(rownames(by_aic), rownames(aic)[order(aic$AIC)])
  by_bic <- hsmm_compare(list(a = one, b = geometric, c = poisson, d = negbin), sort = "BIC")
  expect_identical(rownames(by_bic), c("a", "b", "c", "d")[order(bic$BIC)])
  expect_identical(rownames(hsmm_compare(list(one, geometric), sort = "none")),
                   c("Model 1", "Model 2"))
})

test_that("tidy() gives the natural and working estimates, with confint()'s intervals", {
  skip_many_fits()
  f <- compare_fits()
  for (fit in f[c("one", "poisson", "negbin", "three")]) {
    info <- describe_fit(fit)
    natural <- tidy(fit)
    expect_identical(names(natural), c("component", "term", "estimate", "std.error"), info = info)
    expect_identical(natural$term, names(fit$natural_coef), info = info)
    expect_identical(natural$estimate, unname(fit$natural_coef), info = info)
    expect_identical(natural$std.error, unname(fit$natural_se), info = info)
    working <- tidy(fit, scale = "working")
    expect_identical(working$term, names(coef(fit)), info = info)
    expect_identical(working$estimate, unname(coef(fit)), info = info)
    expect_identical(working$std.error, unname(sqrt(diag(vcov(fit)))), info = info)

    with_ci <- without_undetermined(tidy(fit, conf.int = TRUE, conf.level = 0.9))
    expect_identical(names(with_ci), c("component", "term", "estimate", "std.error",
                                       "conf.low", "conf.high"), info = info)
    bounds <- without_undetermined(confint(fit, level = 0.9))
    expect_identical(with_ci$conf.low, unname(bounds[, 1]), info = info)
    expect_identical(with_ci$conf.high, unname(bounds[, 2]), info = info)
    working_ci <- tidy(fit, conf.int = TRUE, conf.level = 0.9, scale = "working")
    z <- qnorm(0.95)
    expect_equal(working_ci$conf.low, working$estimate - z * working$std.error, info = info)
    expect_equal(working_ci$conf.high, working$estimate + z * working$std.error, info = info)
    # a standard deviation's interval is that of its log, mapped back
    sd <- natural$term == "sd[1]"
    expect_equal(c(with_ci$conf.low[sd], with_ci$conf.high[sd]),
                 exp(unlist(working_ci[working_ci$term == "log(sd[1])",
                                       c("conf.low", "conf.high")], use.names = FALSE)),
                 info = info)
  }
})

test_that("tidy() says which part of the model each parameter belongs to", {
  skip_many_fits()
  f <- compare_fits()
  cases <- list(
    list(fit = f$one, natural = c(emission = 2), working = c(emission = 2)),
    list(fit = f$poisson, natural = c(emission = 4, sojourn = 2, initial = 2),
         working = c(emission = 4, sojourn = 2, initial = 1)),
    list(fit = f$negbin, natural = c(emission = 4, sojourn = 4, initial = 2),
         working = c(emission = 4, sojourn = 4, initial = 1)),
    list(fit = f$three, natural = c(emission = 6, sojourn = 3, transition = 6, initial = 3),
         working = c(emission = 6, sojourn = 3, transition = 3, initial = 2)))
  counts <- function(component) {
    n <- table(factor(component, c("emission", "sojourn", "transition", "initial")))
    n[n > 0]
  }
  for (case in cases) {
    info <- describe_fit(case$fit)
    natural <- tidy(case$fit)
    working <- tidy(case$fit, scale = "working")
    expect_equal(c(counts(natural$component)), case$natural, info = info)
    expect_equal(c(counts(working$component)), case$working, info = info)
    # the order of the parameters: components in blocks
    expect_false(is.unsorted(match(natural$component, names(case$natural))), info = info)
    expect_true(all(grepl("^(trans|init)\\[", natural$term[natural$component %in%
                                                            c("transition", "initial")])),
                info = info)
    expect_true(all(grepl("^(dur_|log\\(dur_)", natural$term[natural$component == "sojourn"])),
                info = info)
  }
})

test_that("glance() gives one row of the fit's logLik(), AIC(), BIC() and model", {
  skip_many_fits()
  f <- compare_fits()
  cases <- list(list(fit = f$one, sojourn = "none"), list(fit = f$negbin, sojourn = "negbin"),
                list(fit = f$three, sojourn = "geometric"))
  for (case in cases) {
    fit <- case$fit
    row <- glance(fit)
    expect_identical(names(row), c("logLik", "AIC", "BIC", "nobs", "df", "converged",
                                   "n_states", "sojourn", "emission"))
    expect_identical(nrow(row), 1L)
    expect_equal(row$logLik, as.numeric(logLik(fit)))
    expect_equal(row$AIC, AIC(fit))
    expect_equal(row$BIC, BIC(fit))
    expect_identical(row$nobs, 120L)
    expect_identical(row$df, as.integer(attr(logLik(fit), "df")))
    expect_identical(row$converged, fit$converged)
    expect_identical(row$n_states, fit$n_states)
    expect_identical(row$sojourn, case$sojourn)
    expect_identical(row$emission, "normal")
  }
})

test_that("tidy() and glance() are the generics package's, exported, and check arguments", {
  expect_true(all(c("tidy", "glance") %in% getNamespaceExports("Quendal")))
  expect_identical(Quendal::tidy, generics::tidy)
  expect_identical(Quendal::glance, generics::glance)
  skip_many_fits()
  fit <- compare_fits()$poisson
  expect_error(tidy(fit, scale = "log"), "`scale` must be one of", class = "quendal_argument_error")
  expect_error(tidy(fit, conf.int = "yes"), "`conf.int` must be TRUE or FALSE",
               class = "quendal_argument_error")
  expect_error(tidy(fit, conf.int = TRUE, conf.level = 95), "`conf.level` must be a number",
               class = "quendal_argument_error")
})

test_that("confint() gives natural-scale intervals by default", {
  skip_many_fits()
  fit <- compare_fits()$negbin
  # the size of state 1 is at the Poisson limit, which the data bound from
  # below only: no Wald interval, and a word saying so
  warned <- expect_warning(bounds <- confint(fit), "dur_size\\[1\\]",
                           class = "quendal_undetermined_warning")
  expect_identical(warned$parameters, "dur_size[1]")
  expect_true(all(is.na(bounds["dur_size[1]", ])))
  expect_identical(rownames(bounds), names(fit$natural_coef))
  z <- qnorm(0.975)
  # parameters with a log link: the Wald interval of the log, mapped back
  # (not dur_size[1], whose likelihood rises towards the Poisson limit:
  # where the fit stops along it, and whether it sees any curvature there,
  # is a matter of tolerances)
  for (name in c("sd[1]", "sd[2]", "dur_size[2]", "dur_mu[2]")) {
    working <- sprintf("log(%s)", name)
    expected <- exp(coef(fit)[[working]] + c(-1, 1) * z * sqrt(vcov(fit)[working, working]))
    expect_equal(unname(bounds[name, ]), expected, info = name)
    expect_true(bounds[name, 1] < fit$natural_coef[[name]] &&
                  fit$natural_coef[[name]] < bounds[name, 2], info = name)
  }
})

test_that("augment() adds the decoding, fitted values and residuals to the data", {
  set.seed(61)
  states <- hsmm_simulate(80, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  y <- ts(rnorm(80, c(0, 3)[states]), start = c(1990, 1), frequency = 4)
  fit <- hsmm_fit(y, 2, starts = 1)
  a <- augment(fit)
  expect_identical(names(a), c(".time", "y", ".state", ".posterior_1", ".posterior_2",
                               ".fitted", ".resid"))
  expect_equal(a$.time, as.vector(time(y)))
  expect_equal(a$y, as.vector(y))
  expect_equal(a$.state, as.vector(hsmm_viterbi(fit)))
  expect_equal(unname(as.matrix(a[c(".posterior_1", ".posterior_2")])),
               unname(unclass(hsmm_posterior(fit))[, 1:2]))
  expect_equal(a$.fitted, as.vector(fitted(fit)))
  expect_equal(a$.resid, as.vector(residuals(fit)))

  # several series with covariates: one block per series, the covariates beside
  x <- list(rnorm(40), rnorm(30))
  # noise without states: its standard errors are missing, with a warning
  two <- suppressWarnings(hsmm_fit(list(a = rnorm(40), b = rnorm(30, 2)), 2,
                                   sojourn_formula = ~ x,
                                   data = lapply(x, function(v) data.frame(x = v)), starts = 1))
  b <- augment(two)
  expect_identical(nrow(b), 70L)
  expect_identical(unique(b$.series), c("a", "b"))
  expect_equal(b$x, unlist(x))
  expect_error(augment(two, 1), class = "quendal_argument_error")
})

test_that("augment() gives a column per variable for fits of several variables", {
  set.seed(62)
  states <- hsmm_simulate(60, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  y <- cbind(a = rnorm(60, c(0, 3)[states]), b = rnorm(60, c(1, -1)[states]))
  fit <- hsmm_fit(y, 2, starts = 1)
  a <- augment(fit)
  expect_identical(names(a), c(".time", "a", "b", ".state", ".posterior_1", ".posterior_2",
                               ".fitted_a", ".fitted_b", ".resid_a", ".resid_b"))
  expect_equal(as.matrix(a[c(".fitted_a", ".fitted_b")]), unclass(fitted(fit)),
               ignore_attr = TRUE)
  expect_equal(as.matrix(a[c(".resid_a", ".resid_b")]), unclass(residuals(fit)),
               ignore_attr = TRUE)
})
