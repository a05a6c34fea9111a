# The package's warnings and what it says of fits the data cannot support:
# every warning classed, short and in the names summary() uses; more
# parameters than observations, states alike and undetermined parameters
# said, without astronomical standard errors.

# `expr` and the warnings it gave, muffled.
with_warnings <- function(expr) {
  said <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    said[[length(said) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

warning_classes <- function(warnings) vapply(warnings, function(w) class(w)[1L], character(1))

test_that("every warning of the package goes through package_warning(), under quendal_warning", {
  namespace <- asNamespace("Quendal")
  calls_warning <- vapply(ls(namespace, all.names = TRUE), function(name) {
    f <- get(name, envir = namespace)
    is.function(f) && name != "package_warning" && "warning" %in% all.names(body(f))
  }, logical(1))
  expect_identical(names(calls_warning)[calls_warning], character(0))
  w <- tryCatch(package_warning("a message", class = "quendal_test_warning", extra = 1),
                warning = identity)
  expect_identical(class(w), c("quendal_test_warning", "quendal_warning", "warning", "condition"))
  expect_identical(w$extra, 1)
})

test_that("fits the data cannot support say so, in classed warnings and notes", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; R-only work")
  set.seed(31)
  nine <- rnorm(9)
  cases <- list(
    list(label = "4 states on 9 points", fit = quote(hsmm_fit(nine, 4)),
         classes = "quendal_overparameterised_warning",
         note = "23 free parameters for 9 observations: more parameters than observations",
         message = "more parameters \\(23\\) than the data have observations \\(9\\)"),
    list(label = "all-zero counts", fit = quote(hsmm_fit(rep(0, 50), 2, emission = "poisson")),
         classes = "quendal_indistinguishable_warning",
         note = "the data cannot tell states 1 and 2 apart",
         message = "cannot tell states 1 and 2 apart"),
    list(label = "a constant series", fit = quote(hsmm_fit(rep(3.2, 50), 2, starts = 2)),
         classes = "quendal_unbounded_likelihood_warning",
         message = "collapsed onto a single value"))
  for (case in cases) {
    set.seed(32)
    made <- with_warnings(eval(case$fit))
    fit <- made$value
    classes <- warning_classes(made$warnings)
    expect_true(all(vapply(made$warnings, inherits, logical(1), "quendal_warning")),
                label = case$label)
    expect_true(all(case$classes %in% classes), label = case$label)
    said <- made$warnings[[match(case$classes[1L], classes)]]
    expect_match(conditionMessage(said), case$message, label = case$label)
    if (!is.null(case$note)) {
      expect_true(any(grepl(case$note, fit$notes, fixed = TRUE)), label = case$label)
    }
    # no standard error is astronomical: none of a log or logit above 5
    se <- sqrt(diag(vcov(fit)))[unit_free(fit$model)]
    expect_true(all(is.na(se) | se <= 5), label = case$label)
  }
})

test_that("states the data cannot tell apart have no standard errors", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(33)
  made <- with_warnings(hsmm_fit(rep(0, 50), 2, emission = "poisson"))
  fit <- made$value
  alike <- made$warnings[warning_classes(made$warnings) == "quendal_indistinguishable_warning"]
  expect_length(alike, 1L)
  expect_identical(alike[[1]]$states, 1:2)
  expect_true(all(is.na(fit$natural_se)))
  expect_true(all(is.na(vcov(fit))))
  expect_setequal(fit$undetermined, c("lambda[1]", "lambda[2]", "dur_mean[1]", "dur_mean[2]"))
  expect_warning(confint(fit), class = "quendal_undetermined_warning")

  # alike_states() on emission densities: columns 1 and 3 differ by 0.004
  # in log-likelihood over the series, 2 and 4 by 0.02, 2 by far from 1
  model <- hsmm_model(list(rnorm(4), rnorm(4)), 4)
  base <- matrix(c(0.2, 0.3, 0.25, 0.1), 4, 4)
  emis <- base
  emis[, 2] <- c(0.5, 0.5, 0.5, 0.5)
  emis[, 3] <- base[, 1] * exp(0.0005)
  emis[, 4] <- emis[, 2] * exp(0.0025)
  inputs <- list(emis = list(emis, emis))
  expect_identical(alike_states(inputs, model), list(c(1L, 3L)))
  expect_identical(alike_states(inputs, model, tolerance = 0.05), list(c(1L, 3L), c(2L, 4L)))
  # both impossible at a point is no difference
  emis[1, ] <- 0
  expect_identical(alike_states(list(emis = list(emis, emis)), model), list(c(1L, 3L)))
})

test_that("the warnings of a non-parametric fit are short, in the names of summary()", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(34)
  states <- hsmm_simulate(30, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(5, 3)))
  y <- rnorm(30, c(0, 3)[states])
  made <- with_warnings(hsmm_fit(y, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 8),
                                 starts = 2))
  fit <- made$value
  expect_true(all(vapply(made$warnings, inherits, logical(1), "quendal_warning")))
  for (w in made$warnings) {
    message <- conditionMessage(w)
    expect_lt(nchar(message), 300)
    expect_false(grepl("log(", message, fixed = TRUE), label = message)
    expect_true(all(w$parameters %in% rownames(summary(fit)$coefficients)), label = message)
    expect_true(all(is.na(fit$natural_se[w$parameters])), label = message)
  }
  missing <- unlist(lapply(made$warnings, `[[`, "parameters"))
  init <- c("init[1]", "init[2]")
  expect_setequal(c(missing, init), names(fit$natural_se)[is.na(fit$natural_se)])
  # the count and the first few, when there are many
  many <- made$warnings[[match("quendal_standard_error_warning", warning_classes(made$warnings))]]
  if (length(many$parameters) > 5L) {
    expect_match(conditionMessage(many), sprintf("%d parameters: ", length(many$parameters)))
    expect_match(conditionMessage(many), sprintf("and %d more", length(many$parameters) - 4L))
  }

  # lengths that the longest series cannot show in full cannot be told apart
  long <- list(rnorm(40), rnorm(25))
  expect_argument_errors(list(
    list(quote(hsmm_fit(y, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 50))),
         paste("`max_length` of the non-parametric sojourn (50) must be shorter than the",
               "longest series (30 points)")),
    list(quote(hsmm_fit(y, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 30))),
         "(30) must be shorter than the longest series (30 points)"),
    list(quote(hsmm_fit(long, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 40))),
         "(40) must be shorter than the longest series (40 points)")))
})

test_that("messages name the class of an object given where numbers were expected", {
  cases <- list(
    list(factor(c("a", "b", "a")), "a factor of length 3"),
    list(factor(1:2, ordered = TRUE), "an ordered factor of length 2"),
    list(as.Date("2020-01-01") + 0:4, "a Date vector of length 5"),
    list(as.POSIXct("2020-01-01", tz = "UTC") + 1:3, "a date-time (POSIXt) vector of length 3"),
    list(as.difftime(1:2, units = "days"), "a difftime vector of length 2"),
    list(table(c(1, 1, 2)), "an object of class \"table\" (a 1-dimensional integer array)"),
    list(structure(list(a = 1), class = "lm"), "an object of class \"lm\""),
    list(1:3, "an integer vector of length 3"),
    list(matrix(0, 2, 3), "a double matrix 2 x 3"),
    list(data.frame(a = 1), "a data frame"))
  for (case in cases) expect_identical(describe(case[[1]]), case[[2]])
  sizes <- factor(c("small", "large", "small", "large"))
  days <- as.Date("2021-03-01") + 0:9
  expect_argument_errors(list(
    list(quote(hsmm_fit(sizes, 2)), "got a factor of length 4"),
    list(quote(hsmm_fit(days, 2)), "got a Date vector of length 10")))
})
