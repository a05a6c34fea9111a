# The search over starting values: optima reported from real use, which
# the default fit must reach whatever the random stream.

quiet_fit <- function(...) suppressWarnings(hsmm_fit(...))

test_that("default fits reach the best known optimum, whatever the random stream", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  discoveries <- as.vector(datasets::discoveries)
  nile <- as.vector(datasets::Nile)
  ftse <- datasets::EuStockMarkets[1:501, "FTSE"]
  smi <- datasets::EuStockMarkets[1:501, "SMI"]
  cases <- list(
    list(label = "discoveries, Poisson emissions and sojourns", seed = 1, best = -203.8177,
         fit = function() quiet_fit(discoveries, 2, emission = "poisson")),
    list(label = "discoveries, another stream", seed = 7, best = -203.8177,
         fit = function() quiet_fit(discoveries, 2, emission = "poisson")),
    list(label = "Nile, Poisson sojourns, two starts", seed = 1, best = -628.0702,
         fit = function() quiet_fit(nile, 2, starts = 2)),
    list(label = "Nile, negative binomial sojourns", seed = 1, best = -628.0702,
         fit = function() quiet_fit(nile, 2, sojourn = "negbin")),
    list(label = "Nile, geometric sojourns", seed = 1, best = -629.8045,
         fit = function() quiet_fit(nile, 2, sojourn = "geometric")),
    # every start from the data stops at -293.82; random ones find the best
    list(label = "diff(WWWusage), Poisson sojourns", seed = 3, best = -292.8745,
         fit = function() quiet_fit(diff(as.vector(datasets::WWWusage)), 2)),
    list(label = "diff(WWWusage), another stream", seed = 6, best = -292.8745,
         fit = function() quiet_fit(diff(as.vector(datasets::WWWusage)), 2)),
    # the lengths have no order in time, and optima lie within 3 of each
    # other: the hidden Markov fit's optimum itself leads to the best
    list(label = "rivers, gamma emissions", seed = 1, best = -985.2800,
         fit = function() quiet_fit(as.vector(datasets::rivers), 2, emission = "gamma")),
    # a brief third state at the turn of each cycle, from high to low
    list(label = "sqrt(sunspot.year), 3 states", seed = 1, best = -591.8020,
         fit = function() quiet_fit(sqrt(as.vector(datasets::sunspot.year)), 3)),
    list(label = "FTSE returns, 3 states", seed = 4, best = 1711.0460,
         fit = function() quiet_fit(diff(log(as.vector(ftse))), 3)),
    # the best differs from the optimum every start reaches only in four
    # months of state 2 between two runs of state 1
    list(label = "UKDriverDeaths / 10, 3 states", seed = 1, best = -854.8859,
         fit = function() quiet_fit(round(as.vector(datasets::UKDriverDeaths) / 10), 3,
                                    emission = "poisson")),
    # the high state of the 2-state fit cut in two on its path: its spikes
    # become a brief state of their own
    list(label = "diff(BJsales), 3 states, geometric sojourns", seed = 1, best = -245.3284,
         fit = function() quiet_fit(diff(as.vector(datasets::BJsales)), 3,
                                    sojourn = "geometric")),
    # every start stops at -246.67 or below; on the path of that optimum,
    # the brief runs of state 1 between two of state 3 made part of those
    # (-246.3368 before the search measured the parameters in units of
    # their scales)
    list(label = "diff(BJsales), 3 states", seed = 1, best = -246.2528,
         fit = function() quiet_fit(diff(as.vector(datasets::BJsales)), 3)),
    # the best optimum found first sends the high state straight to the
    # low one; loosened, its moves find the brief state in between
    list(label = "Nile, 3 states", seed = 2, best = -622.2330,
         fit = function() quiet_fit(nile, 3)),
    # a calm state and an agitated one about the same mean, which no cut
    # by level finds
    list(label = "beaver1 temperatures, Poisson sojourns", seed = 2, best = 57.6174,
         fit = function() quiet_fit(datasets::beaver1$temp, 2)),
    list(label = "beaver1 temperatures, negative binomial sojourns", seed = 2, best = 57.6174,
         fit = function() quiet_fit(datasets::beaver1$temp, 2, sojourn = "negbin")),
    # the Poisson fit sits where the likelihood is flat in the sizes: with
    # sizes at its means, it climbs to the best
    list(label = "sqrt(sunspot.month), negative binomial sojourns", seed = 1, best = -1233.9040,
         fit = function() quiet_fit(sqrt(as.vector(datasets::sunspot.month)[1:600]), 2,
                                    sojourn = "negbin")),
    # with three states, optima that a single start from the data reaches
    # and a few iterations rank low: a cut into 12 pieces (SMI), the data
    # start (sunspots), the high state of the 2-state fit split (ozone)
    list(label = "SMI returns, 3 states", seed = 1, best = 1759.6666,
         fit = function() quiet_fit(diff(log(as.vector(smi))), 3)),
    list(label = "sqrt(sunspot.month), 3 states", seed = 2, best = -1101.2219,
         fit = function() quiet_fit(sqrt(as.vector(datasets::sunspot.month)[1:600]), 3)),
    list(label = "ozone, gamma emissions, 3 states", seed = 1, best = -508.4511,
         fit = function() quiet_fit(as.vector(stats::na.omit(datasets::airquality$Ozone)), 3,
                                    emission = "gamma")),
    list(label = "precip, gamma emissions, 3 states, geometric sojourns", seed = 1,
         best = -265.2795,
         fit = function() quiet_fit(as.vector(datasets::precip), 3, emission = "gamma",
                                    sojourn = "geometric")))
  for (cs in cases) {
    set.seed(cs$seed)
    fit <- cs$fit()
    expect_lt(abs(fit$loglik - cs$best), 0.01, label = cs$label)
    expect_true(fit$converged, label = cs$label)
  }
  # the three long sojourns of the discoveries
  set.seed(3)
  fit <- quiet_fit(discoveries, 2, emission = "poisson")
  path <- rle(as.vector(hsmm_viterbi(fit)))
  expect_identical(path$lengths, c(24L, 49L, 27L))
  expect_equal(sort(unname(fit$natural$emission[, "lambda"])), c(2.11, 4.10), tolerance = 0.01)
  # with three states and the default `starts` (or more), every candidate
  # not drawn at random is optimised; with fewer, only that many
  set.seed(1)
  optimised <- function(fit) {
    drawn <- fit$candidates[!grepl("^random", fit$candidates$start), ]
    drawn$optimised[!grepl("merged|loosened", drawn$start)]
  }
  expect_true(all(optimised(quiet_fit(nile, 3))))
  expect_lt(sum(optimised(quiet_fit(nile, 3, starts = 3))), 4)
  expect_true(all(optimised(quiet_fit(nile, 3, starts = 20))))
})

test_that("paths are merged, cut at the edges of runs and split as the moves say", {
  path <- c(1L, 1L, 2L, 1L, 3L, 3L, 1L, 2L, 2L, 1L, 1L)
  moves <- list(
    list(merge_runs(path, inner = 2L, outer = 1L), c(1L, 1L, 1L, 1L, 3L, 3L, 1L, 1L, 1L, 1L, 1L)),
    list(merge_runs(path, inner = 3L, outer = 1L), c(1L, 1L, 2L, 1L, 1L, 1L, 1L, 2L, 2L, 1L, 1L)),
    # a run at either end of the path lies between nothing
    list(merge_runs(path, inner = 1L, outer = 2L), path),
    list(merge_runs(1:2, inner = 1L, outer = 2L), 1:2),
    # only runs of two points or more lose an edge
    list(run_edges(path, state = 1L, end = "last", new = 4L),
         c(1L, 4L, 2L, 1L, 3L, 3L, 1L, 2L, 2L, 1L, 4L)),
    list(run_edges(path, state = 2L, end = "first", new = 4L),
         c(1L, 1L, 2L, 1L, 3L, 3L, 1L, 4L, 2L, 1L, 1L)))
  for (m in moves) expect_identical(m[[1]], m[[2]])
  # observations counted over the series, missing points skipped
  model <- list(observed_at = list(c(1L, 2L, 4L), c(1L, 3L)))
  expect_identical(put_observed(list(rep(1L, 4), rep(2L, 3)), model, c(3L, 5L), 9L),
                   list(c(1L, 1L, 1L, 9L), c(2L, 2L, 9L)))
  # by distance from the median of both series (3): the nearest two of
  # five observations in state 1; a missing point continues its run
  model <- list(y = list(c(3, 9, NA, 2.5), c(-4, 3.2)), observed_at = list(c(1L, 2L, 4L), 1:2),
                 n_times = c(4L, 2L), n_states = 2L, emission = hsmm_normal())
  expect_identical(spread_paths(model), list(c(1L, 2L, 2L, 2L), c(2L, 1L)))
})

test_that("a model is never fitted below the models it nests", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(11)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 3)))
  y <- rpois(300, c(2, 6)[states])
  x <- rnorm(300)
  fits <- lapply(c(poisson = "poisson", geometric = "geometric", negbin = "negbin"),
                 function(s) quiet_fit(y, 2, emission = "poisson", sojourn = s))
  expect_gte(fits$negbin$loglik, max(fits$poisson$loglik, fits$geometric$loglik) - 1e-6)
  covariate <- quiet_fit(y, 2, emission = "poisson", sojourn_formula = ~ x,
                         data = data.frame(x = x))
  expect_gte(covariate$loglik, fits$poisson$loglik - 1e-6)
  expect_true(all(c("geometric fit", "Poisson fit") %in% fits$negbin$starts$start))
  expect_true("no-covariate fit" %in% covariate$starts$start)
  # with three states, the Poisson fit's best comes from its second round,
  # which the search nested in the negative binomial fit needs as well (it
  # enters the Poisson optimum at sizes of 1e6, a few 1e-6 from the limit)
  nile <- as.vector(datasets::Nile)
  set.seed(1)
  poisson <- quiet_fit(nile, 3)
  set.seed(1)
  negbin <- quiet_fit(nile, 3, sojourn = "negbin")
  expect_gte(negbin$loglik, poisson$loglik - 1e-4)
})

test_that("one state more: the smaller fit extended, never entering the new state, is nested", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(21)
  trans <- matrix(c(0, .6, .4, .5, 0, .5, .7, .3, 0), 3, byrow = TRUE)
  states <- hsmm_simulate(400, rep(1 / 3, 3), trans, duration_poisson(c(6, 4, 8)))
  y <- rnorm(400, c(0, 2.5, 5)[states])
  for (sojourn in c("poisson", "negbin", "geometric")) {
    small <- quiet_fit(y, 2, sojourn = sojourn, starts = 2)
    bigger <- quiet_fit(y, 3, sojourn = sojourn, start = small)
    # a state entered with probability 1e-8 costs at most 1e-8 per sojourn
    extended <- user_candidates(small, bigger$model, NULL)
    exact <- extended[[which(vapply(extended, `[[`, character(1), "label") == "user")]]
    objective <- model_objective(bigger$model)
    expect_lt(abs(-objective$fn(exact$par) - small$loglik), 1e-5, label = sojourn)
    expect_gte(bigger$loglik, small$loglik - 1e-6, label = sojourn)
    expect_true("user" %in% bigger$starts$start, label = sojourn)
    expect_true(all(c("user, state 1 split", "user, state 2 split", "user, new state",
                      "user, last of 1", "user, first of 2", "user, state 1 split on the path") %in%
                      bigger$candidates$start),
                label = sojourn)
    # and the third state is real: each mean within four standard errors
    expect_lt(max(abs(sort(bigger$natural$emission[, "mean"]) - c(0, 2.5, 5))), 4 / sqrt(100),
              label = sojourn)
  }
  # with geometric sojourns, the default search nests its own 2-state fit
  set.seed(1)
  geometric_2 <- quiet_fit(y, 2, sojourn = "geometric")
  geometric_3 <- quiet_fit(y, 3, sojourn = "geometric")
  expect_true("2-state fit" %in% geometric_3$starts$start)
  expect_gte(geometric_3$loglik, geometric_2$loglik - 1e-6)
  # other sojourns get the extended hidden Markov fit among the candidates
  poisson_3 <- quiet_fit(y, 3)
  expect_true(all(sprintf("2-state hidden Markov, %s", c("state 1 split", "state 2 split",
                                                         "new state")) %in%
                    poisson_3$candidates$start))
  expect_identical(poisson_3$candidates$start[poisson_3$candidates$optimised],
                   poisson_3$starts$start)
  expect_error(hsmm_fit(rpois(400, 3), 3, emission = "poisson", start = small),
               "emission parameters", class = "quendal_argument_error")
})

test_that("one state more: the most typical values get a state of their own", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  # two regimes of spread, and a tenth of the days where the series stands
  # still (as the DAX on holidays): a narrow state that no split reaches
  set.seed(3)
  regime <- rep(rep(1:2, 10), each = 30)
  y <- rnorm(600, 0, c(1, 3)[regime])
  y[sample.int(600, 60)] <- round(rnorm(60, 0, 0.01), 3)
  small <- quiet_fit(y, 2, sojourn = "geometric", starts = 2)
  model <- hsmm_fit(y, 3, fit = FALSE)
  extended <- user_candidates(small, model, NULL)
  labels <- vapply(extended, `[[`, character(1), "label")
  typical <- extended[[which(labels == "user, typical values")]]
  theta <- unpack(typical$par, model)$theta
  # its state: the 200 values nearest the centre, narrower than both regimes
  central <- sort(abs(y - mean(y)))[200]
  expect_lt(theta[3, "sd"], min(theta[1:2, "sd"]) / 2)
  expect_lt(abs(theta[3, "mean"] - mean(y)), central)
  expect_lt(theta[3, "sd"], central)
})

test_that("a short burst of the second state is found whatever the random stream", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  set.seed(2)
  states <- rep(1, 2000)
  states[1001:1005] <- 2
  y <- rnorm(2000, c(0, 4)[states])
  found <- vapply(1:2, function(seed) {
    set.seed(seed)
    fit <- quiet_fit(y, 2)
    c(fit$loglik, unname(fit$natural$emission[, "mean"]))
  }, numeric(3))
  expect_lt(max(abs(found[, 1] - found[, 2])), 0.01)
  expect_lt(max(abs(found[2:3, 1] - c(0, 4))), 0.1)
})

test_that("states collapsed onto one value make the fit unconverged, with a classed warning", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; too slow under valgrind")
  cases <- list(
    list(label = "a constant series", y = rep(3.2, 50), K = 2),
    list(label = "3 points, 2 states", y = c(1.2, 3.4, 2.2), K = 2),
    list(label = "a constant gamma series", y = rep(2, 40), K = 2, emission = "gamma"))
  for (cs in cases) {
    set.seed(1)
    caught <- NULL
    fit <- withCallingHandlers(
      hsmm_fit(cs$y, cs$K, emission = if (is.null(cs$emission)) "normal" else cs$emission,
               starts = 2),
      quendal_unbounded_likelihood_warning = function(w) {
        caught <<- w
        invokeRestart("muffleWarning")
      },
      warning = function(w) invokeRestart("muffleWarning"))
    expect_false(fit$converged, label = cs$label)
    expect_true(length(fit$collapsed) > 0L, label = cs$label)
    expect_false(is.null(caught), label = cs$label)
    expect_s3_class(caught, "quendal_warning")
    expect_identical(caught$states, fit$collapsed, label = cs$label)
    expect_match(conditionMessage(caught), "the emission of states? [0-9]", label = cs$label)
    expect_true(is.finite(fit$loglik) && fit$loglik < 1e3, label = cs$label)
    expect_output(print(fit), "collapsed onto a single value")
  }
  # more states than the data can fill: the search may also find a proper
  # optimum that never enters some states, at the boundary; either way the
  # user is told
  set.seed(1)
  said <- character(0)
  fit <- withCallingHandlers(hsmm_fit(c(0.3, 1.9, -0.4, 2.5, 1.1, 0.8), 5, starts = 2),
                             warning = function(w) {
                               said <<- c(said, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(length(fit$collapsed) > 0L || any(grepl("consider fewer states", said)))
  # a proper optimum wins over a collapsed one
  a <- list(value = -100, collapsed = 2L)
  b <- list(value = 50, collapsed = integer(0))
  expect_true(better_optimum(b, a))
  expect_false(better_optimum(a, b))
})

test_that("the floor on the spread comes from the recorded precision", {
  expect_equal(recorded_precision(c(1.25, 1.5, 1.25, 2)), 0.25)
  expect_equal(recorded_precision(c(3.2, 3.2)), 0.1)
  expect_equal(recorded_precision(c(5, 5, 5)), 1)
  model <- hsmm_model(c(1, 1.5, 3), 2)
  expect_equal(model$spread_floor, 0.5 / 8)
  model <- hsmm_model(c(1, 4, 2), 2, "poisson")
  expect_null(model$spread_floor)
})

test_that("probing outside the valid range prints nothing", {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "many fits; no native code of its own")
  dax <- as.vector(diff(log(datasets::EuStockMarkets[1:600, "DAX"])))
  from_stats <- character(0)
  set.seed(1)
  withCallingHandlers(hsmm_fit(dax, 2, sojourn = "negbin", starts = 2),
                      warning = function(w) {
                        from_stats <<- c(from_stats, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_false(any(grepl("NaN", from_stats)))
  # the package's own warnings (here: one state of the two lasts the whole
  # series, whose sojourns the data do not determine) are not probing
  set.seed(1)
  expect_silent(withCallingHandlers(
    hsmm_fit(rpois(200, 3), 2, emission = "poisson", sojourn = "geometric", starts = 2),
    quendal_warning = function(w) invokeRestart("muffleWarning")))
})

test_that("start = steers the optimiser from an earlier fit or natural values", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; too slow under valgrind")
  set.seed(5)
  states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(7, 4)))
  y <- rnorm(200, c(0, 3)[states])
  fit <- quiet_fit(y, 2, starts = 2)
  again <- quiet_fit(y, 2, start = fit)
  expect_identical(again$starts$start, "user")
  expect_lt(abs(again$loglik - fit$loglik), 1e-6)
  # natural values, in part; another sojourn kind gives its mean lengths
  partial <- quiet_fit(y, 2, start = list(emission = cbind(mean = c(0, 3), sd = c(1, 1))))
  expect_lt(abs(partial$loglik - fit$loglik), 1e-3)
  negbin <- quiet_fit(y, 2, sojourn = "negbin", start = fit)
  expect_gte(negbin$loglik, fit$loglik - 1e-3)
  joined <- quiet_fit(y, 2, start = fit, starts = 2)
  expect_true("user" %in% joined$starts$start)
  expect_gt(nrow(joined$starts), 1L)

  bad <- list(
    list(start = list(emission = matrix(1, 3, 2)), error = "start\\$emission.*2 x 2"),
    list(start = list(trans = diag(2)), error = "start\\$trans"),
    list(start = list(init_dist = c(-1, 2)), error = "start\\$init_dist"),
    list(start = list(sojourn = cbind(size = c(1, 2))), error = "start\\$sojourn"),
    list(start = list(means = 1), error = "`start` must be a fit"),
    list(start = "fit", error = "`start` must be a fit"))
  for (b in bad) {
    expect_error(hsmm_fit(y, 2, start = b$start), b$error, class = "quendal_argument_error")
  }
})

test_that("print and summary say how many starts reached the best optimum", {
  starts <- data.frame(start = c("data", "segments 2", "random 1"),
                       loglik = c(-10, -10.004, -12.5), collapsed = FALSE)
  expect_identical(starts_words(starts, 4),
                   paste("2 of 3 starts reached the best log-likelihood (within 0.01);",
                         "the others stopped 2.5 below."))
  starts$loglik[2] <- -11
  expect_match(starts_words(starts, 4), "1 of 3 .* stopped 1 to 2.5 below")
  starts$collapsed[3] <- TRUE
  starts$loglik[3] <- 100
  expect_match(starts_words(starts, 4), "1 of 3 .*stopped 1 below; 1 collapsed")
  expect_identical(starts_words(starts[1, ], 4), "Optimised from 1 start.")
})

test_that("progress shows only when asked for", {
  y <- c(rnorm(30), rnorm(30, 3))
  set.seed(1)
  messages <- capture.output(
    printed <- capture.output(fit <- suppressWarnings(hsmm_fit(y, 2, starts = 1,
                                                                   verbose = FALSE))),
    type = "message")
  expect_identical(c(printed, messages), character(0))
  withr_options <- options(cli.progress_show_after = 0)
  on.exit(options(withr_options))
  set.seed(1)
  shown <- capture.output(fit <- suppressWarnings(hsmm_fit(y, 2, starts = 1, verbose = TRUE)),
                          type = "message")
  expect_true(any(grepl("start 1 of", shown)))
  expect_error(hsmm_fit(y, 2, verbose = NA), "`verbose` must be TRUE or FALSE")
})

test_that("one state is the model of independent observations, with the usual methods", {
  set.seed(12)
  y <- rnorm(150, 2, 1.5)
  fit <- hsmm_fit(y, 1)
  sd_ml <- sqrt(mean((y - mean(y))^2))
  expect_equal(unname(fit$natural$emission[1, ]), c(mean(y), sd_ml), tolerance = 1e-5)
  expect_equal(fit$loglik, sum(dnorm(y, mean(y), sd_ml, log = TRUE)), tolerance = 1e-9)
  expect_identical(fit$df, 2L)
  expect_equal(AIC(fit), -2 * fit$loglik + 4)
  expect_true(fit$converged)
  expect_equal(sqrt(diag(vcov(fit)))[["mean[1]"]], sd_ml / sqrt(150), tolerance = 1e-3)
  expect_output(print(fit), "One state: independent normal observations")
  expect_output(print(summary(fit)), "mean\\[1\\]")
  expect_equal(residuals(fit), qnorm(pnorm(y, mean(y), sd_ml)), tolerance = 1e-6)
  expect_true(all(hsmm_viterbi(fit) == 1L))
  expect_identical(dim(simulate(fit, nsim = 2, seed = 1)), c(150L, 2L))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
  counts <- rpois(100, 3)
  poisson <- hsmm_fit(counts, 1, emission = "poisson")
  expect_equal(unname(poisson$natural$emission[1, 1]), mean(counts), tolerance = 1e-6)
  expect_error(hsmm_fit(y, 1, sojourn_formula = ~ x, data = data.frame(x = y)),
               "needs at least 2 states")
})

test_that("confint: Wald on the working scale, profile and bootstrap against closed forms", {
  set.seed(13)
  y <- rnorm(80, 1, 2)
  fit <- hsmm_fit(y, 1)
  n <- length(y)
  s <- sqrt(mean((y - mean(y))^2))
  z <- qnorm(0.975)
  wald <- confint(fit)
  expect_identical(dimnames(wald), list(c("mean[1]", "sd[1]"), c("2.5 %", "97.5 %")))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(wald["mean[1]", ], mean(y) + c(-1, 1) * z * se[["mean[1]"]], tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(wald["sd[1]", ], exp(log(s) + c(-1, 1) * z * se[["log(sd[1])"]]),
               tolerance = 1e-4, ignore_attr = TRUE)
  # the profile log-likelihood of a normal mean and standard deviation
  profile <- confint(fit, method = "profile")
  q <- qchisq(0.95, 1)
  expect_equal(profile["mean[1]", ], mean(y) + c(-1, 1) * s * sqrt(exp(q / n) - 1),
               tolerance = 1e-4, ignore_attr = TRUE)
  drop <- function(sigma) n * log(sigma / s) + n * s^2 / (2 * sigma^2) - n / 2 - q / 2
  expect_equal(profile["sd[1]", ], c(uniroot(drop, c(s / 3, s))$root,
                                     uniroot(drop, c(s, 3 * s))$root),
               tolerance = 1e-4, ignore_attr = TRUE)
  expect_identical(confint(fit, "sd[1]", level = 0.9, method = "profile")[1, 1] > s * 0.8, TRUE)
  expect_error(confint(fit, level = 2), "`level`", class = "quendal_argument_error")
  expect_error(confint(fit, "rate"), "`parm`", class = "quendal_argument_error")
  expect_error(confint(fit, method = "exact"), "`method`", class = "quendal_argument_error")
  # the bootstrap, reproducible, and near the exact interval of the mean
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; too slow under valgrind")
  set.seed(1)
  boot <- confint(fit, method = "bootstrap", nsim = 200)
  set.seed(1)
  expect_identical(confint(fit, method = "bootstrap", nsim = 200), boot)
  expect_identical(attr(boot, "failed"), 0L)
  exact <- mean(y) + c(-1, 1) * qt(0.975, n - 1) * sd(y) / sqrt(n)
  expect_lt(max(abs(boot["mean[1]", ] - exact)), 0.15)

})

test_that("confint keeps probabilities and spreads in range; a cluster changes nothing", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "many fits; too slow under valgrind")
  set.seed(14)
  trans <- matrix(c(0, .7, .3, .5, 0, .5, .4, .6, 0), 3, byrow = TRUE)
  states <- hsmm_simulate(240, c(1, 0, 0), trans, duration_poisson(c(5, 3, 4)))
  y <- rnorm(240, c(0, 3, 6)[states])
  fit <- suppressWarnings(hsmm_fit(y, 3, starts = 2))
  wald <- confint(fit)
  probabilities <- grepl("^trans|^init", rownames(wald))
  expect_true(all(wald[probabilities, ] >= 0 & wald[probabilities, ] <= 1, na.rm = TRUE))
  expect_true(all(wald[grepl("^sd|^dur_mean", rownames(wald)), ] > 0))
  profile <- confint(fit, c("dur_mean[1]", "mean[2]"), method = "profile")
  estimates <- fit$natural_coef[c("dur_mean[1]", "mean[2]")]
  expect_true(all(profile[, 1] < estimates & estimates < profile[, 2]))
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "no worker processes under instrumentation")
  skip_on_cran()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  set.seed(2)
  here <- confint(fit, method = "bootstrap", nsim = 6)
  set.seed(2)
  expect_identical(confint(fit, method = "bootstrap", nsim = 6, cluster = cluster), here)
})

test_that("a long series' search runs on the series in pieces first and ends at its own optimum", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(21)
  states <- hsmm_simulate(800, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 9)))
  y <- rnorm(800, c(0, 1.5)[states], c(1, 0.8)[states])
  old <- options(quendal.stand_in_length = 400)
  on.exit(options(old))
  # pieces of an eighth of that length, in order, for tabulated sojourns only
  model <- hsmm_fit(y, 2, sojourn = "negbin", fit = FALSE)
  pieces <- Quendal:::stand_in_model(model)
  expect_identical(lengths(pieces$y), rep(50L, 16))
  expect_identical(unlist(pieces$y), y)
  expect_identical(pieces$scale, model$scale)
  expect_null(Quendal:::stand_in_model(hsmm_fit(y, 2, sojourn = "poisson", fit = FALSE)))
  expect_null(Quendal:::stand_in_model(hsmm_fit(y[1:399], 2, sojourn = "negbin", fit = FALSE)))
  # the same optimum as the search on the whole series alone
  fits <- lapply(c(400, Inf), function(long) {
    options(quendal.stand_in_length = long)
    set.seed(3)
    quiet_fit(y, 2, sojourn = "negbin")
  })
  # (to a flat ridge's rounding: state 2 near the Poisson limit of large sizes)
  expect_lt(abs(fits[[1]]$loglik - fits[[2]]$loglik), 1e-4)
  expect_equal(fits[[1]]$natural$emission, fits[[2]]$natural$emission, tolerance = 1e-4)
  expect_equal(fits[[1]]$natural$sojourn[, "mu"], fits[[2]]$natural$sojourn[, "mu"],
               tolerance = 1e-4)
  expect_identical(fits[[1]]$starts$start, fits[[2]]$starts$start)
  expect_gte(fits[[1]]$loglik, max(fits[[1]]$starts$loglik) - 1e-8)
})

test_that("the screening runs a candidate the same as one before once, and long Poisson series on their pieces", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(21)
  states <- hsmm_simulate(800, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 9)))
  y <- rnorm(800, c(0, 1.5)[states], c(1, 0.8)[states])
  model <- hsmm_fit(y, 2, sojourn = "poisson", fit = FALSE)
  objective <- Quendal:::model_objective(model)
  on.exit(close(objective), add = TRUE)
  control <- Quendal:::fit_control(starts = 1L, model = model)
  set.seed(4)
  drawn <- Quendal:::start_candidates(model, control, new.env(parent = emptyenv()))[1:3]
  twin <- drawn[[1L]]
  twin$label <- "twin"
  pool <- Quendal:::valued_candidates(c(drawn, list(twin)), objective, model)$usable
  # the twin's short run is its original's, whatever comes between them
  screen <- function(pool) {
    screened <- Quendal:::screen_candidates(pool, model, objective, control)
    names(screened) <- vapply(screened, `[[`, character(1), "label")
    screened
  }
  with_twin <- screen(pool)
  alone <- screen(pool[-4L])
  for (label in names(alone)) {
    expect_identical(with_twin[[label]][c("par", "value")], alone[[label]][c("par", "value")])
  }
  expect_identical(with_twin$twin[c("par", "value")], with_twin[[pool[[1L]]$label]][c("par", "value")])
  # long enough for pieces, their ends valued on the model: the same optimum
  old <- options(quendal.stand_in_length = 400)
  on.exit(options(old), add = TRUE)
  pieces <- Quendal:::stand_in_model(model, "poisson")
  expect_identical(unlist(pieces$y), y)
  ends <- screen(pool)
  for (end in ends) {
    expect_identical(end$value, objective$fn(end$par))
    expect_lte(end$value, pool[[match(end$label, vapply(pool, `[[`, character(1), "label"))]]$value)
  }
  fits <- lapply(c(400, Inf), function(long) {
    options(quendal.stand_in_length = long)
    set.seed(3)
    quiet_fit(y, 2, sojourn = "poisson")
  })
  expect_lt(abs(fits[[1]]$loglik - fits[[2]]$loglik), 1e-6)
  expect_equal(fits[[1]]$natural$emission, fits[[2]]$natural$emission, tolerance = 1e-4)
})
