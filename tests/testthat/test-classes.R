# Latent classes of series: the mixture likelihood against per-class
# log-likelihoods summed in plain R, its gradient against differences,
# recovery of two classes, the methods of a class fit and the errors.

# R code over native code that other files check.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

class_series <- function(n, means, levels = c(0, 3)) {
  path <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(means))
  rnorm(n, levels[path])
}

# The log-likelihood of each series in each class, from hsmm_loglik() with
# the class's parameters written out, and the mixture in log space.
reference_mixture <- function(par, classed, y) {
  M <- classed$n_classes
  ll <- sapply(seq_len(M), function(m) {
    p <- Quendal:::class_par(par, classed, m)
    mu <- p[c("mean[1]", "mean[2]")]
    sd <- exp(p[c("log(sd[1])", "log(sd[2])")])
    init <- c(1, exp(p[["log(init[2]/init[1])"]]))
    durations <- duration_poisson(exp(p[c("log(dur_mean[1])", "log(dur_mean[2])")]))
    vapply(y, function(s) {
      hsmm_loglik(init / sum(init), matrix(c(0, 1, 1, 0), 2), durations,
                  cbind(dnorm(s, mu[1], sd[1]), dnorm(s, mu[2], sd[2])))
    }, numeric(1))
  })
  logits <- par[grepl("^log\\(class", names(par))]
  log_p <- c(0, logits) - log(sum(exp(c(0, logits))))
  joint <- ll + rep(log_p, each = length(y))
  sum(apply(joint, 1, function(r) max(r) + log(sum(exp(r - max(r))))))
}

set.seed(391)
short_long <- c(lapply(1:3, function(i) class_series(60, c(2, 3))),
                lapply(1:2, function(i) class_series(60, c(9, 12))),
                list(class_series(3000, c(5, 5))))  # a series whose likelihoods underflow

test_that("the class model's log-likelihood is the mixture of the per-class log-likelihoods", {
  for (case in list(list(M = 2, vary = "sojourn"), list(M = 3, vary = c("sojourn", "emission")))) {
    classed <- hsmm_model(short_long, 2, classes = case$M, classes_vary = case$vary)
    expect_s3_class(classed, "hsmm_class_model")
    objective <- Quendal:::class_objective(classed)
    for (draw in 1:3) {
      par <- setNames(rnorm(length(classed$names), sd = 0.3), classed$names)
      means <- grepl("dur_mean", classed$names)
      par[means] <- log(runif(sum(means), 1, 15))
      reference <- reference_mixture(par, classed, short_long)
      expect_lt(reference, -4000)  # each series' likelihood far below the doubles
      info <- sprintf("%d classes varying %s, draw %d", case$M, paste(case$vary, collapse = "+"),
                      draw)
      expect_equal(-objective$fn(par), reference, tolerance = 1e-10, info = info)
      expect_equal(-objective$fn_gr(par)$value, reference, tolerance = 1e-10, info = info)
      exact <- Quendal:::class_mixture(Quendal:::class_logliks(par, classed),
                                       Quendal:::class_probabilities(par, classed))
      expect_equal(sum(exact$loglik), reference, tolerance = 1e-10, info = info)
      expect_equal(rowSums(exact$posterior), rep(1, length(short_long)), tolerance = 1e-12)
    }
    close(objective)
  }
})

test_that("the class model's gradient agrees with central differences", {
  short <- short_long[1:5]
  for (case in list(list(M = 2, vary = "sojourn", sojourn = "poisson"),
                    list(M = 3, vary = c("sojourn", "emission"), sojourn = "poisson"),
                    list(M = 2, vary = "emission", sojourn = "negbin"))) {
    classed <- hsmm_model(short, 2, sojourn = case$sojourn, classes = case$M,
                          classes_vary = case$vary)
    objective <- Quendal:::class_objective(classed)
    par <- setNames(rnorm(length(classed$names), sd = 0.3), classed$names)
    means <- grepl("dur_(mean|mu)", classed$names)
    par[means] <- log(runif(sum(means), 2, 10))
    expect_gradient(objective, par, 1e-6,
                    info = paste(case$M, "classes varying", paste(case$vary, collapse = "+")))
    expect_identical(objective$fn_gr(par)$gradient, objective$gr(par))
    close(objective)
  }
})

set.seed(392)
recovery_truth <- rep(1:2, c(8, 12))
recovery_y <- lapply(recovery_truth, function(k) class_series(200, list(c(2, 3), c(10, 14))[[k]]))
names(recovery_y) <- sprintf("animal %02d", seq_along(recovery_y))
recovery_fit <- hsmm_fit(recovery_y, 2, classes = 2, starts = 1, verbose = FALSE)

test_that("two classes of series with short and long sojourns are recovered", {
  fit <- recovery_fit
  expect_s3_class(fit, "hsmm_class_fit")
  expect_true(fit$converged)
  posterior <- fit$classes$posterior
  expect_identical(dimnames(posterior), list(names(recovery_y), c("class 1", "class 2")))
  expect_equal(unname(rowSums(posterior)), rep(1, 20), tolerance = 1e-12)
  # the classes ordered by the first state's mean sojourn: class 1 the short one
  expect_gte(mean(max.col(posterior) == recovery_truth), 0.9)
  probabilities <- fit$classes$probabilities
  expect_true(all(abs(probabilities$estimate - c(8, 12) / 20) <= 2 * probabilities$se))
  expect_equal(sum(probabilities$estimate), 1)
  coefs <- fit$natural_coef
  se <- fit$natural_se
  truth <- c("class1:dur_mean[1]" = 2, "class1:dur_mean[2]" = 3, "class2:dur_mean[1]" = 10,
             "class2:dur_mean[2]" = 14)
  expect_true(all(abs(coefs[names(truth)] - truth) <= 3 * se[names(truth)]))
  # the classes beat one class, with every parameter counted
  expect_gt(fit$loglik, fit$one_class$loglik + 10)
  expect_identical(attr(logLik(fit), "df"), length(coef(fit)))
  expect_identical(fit$df, 10L)
  expect_identical(names(coef(fit)), rownames(vcov(fit)))
})

test_that("a class fit decodes, forecasts and simulates each series in its class", {
  fit <- recovery_fit
  classes <- max.col(fit$classes$posterior)
  paths <- hsmm_viterbi(fit)
  expect_named(paths, names(recovery_y))
  for (i in c(1, 20)) {
    p <- Quendal:::class_par(fit$par, fit$model, classes[i])
    sd <- exp(p[c("log(sd[1])", "log(sd[2])")])
    init <- c(1, exp(p[["log(init[2]/init[1])"]]))
    emis <- cbind(dnorm(recovery_y[[i]], p[["mean[1]"]], sd[1]),
                  dnorm(recovery_y[[i]], p[["mean[2]"]], sd[2]))
    durations <- duration_poisson(exp(p[c("log(dur_mean[1])", "log(dur_mean[2])")]))
    path <- hsmm_viterbi(init / sum(init), matrix(c(0, 1, 1, 0), 2), durations, emis)
    expect_identical(as.vector(paths[[i]]), as.vector(path))
    expect_equal(hsmm_posterior(fit)[[i]],
                 hsmm_posterior(init / sum(init), matrix(c(0, 1, 1, 0), 2), durations, emis),
                 tolerance = 1e-12, ignore_attr = TRUE)
  }
  # new series get their most probable class, and the fit's own series its own
  expect_equal(as.numeric(logLik(fit, newdata = recovery_y)), fit$loglik, tolerance = 1e-10)
  expect_identical(as.vector(hsmm_viterbi(fit, newdata = recovery_y[[20]])),
                   as.vector(paths[[20]]))
  forecast <- predict(fit, n.ahead = 3, series = 20)
  expect_identical(forecast$class, classes[20])
  expect_identical(forecast$series, 20)
  expect_equal(unname(rowSums(forecast$state)), rep(1, 3), tolerance = 1e-12)
  sims <- simulate(fit, nsim = 3, seed = 7)
  expect_length(sims, 20)
  expect_identical(dim(attr(sims, "classes")), c(20L, 3L))
  expect_true(all(attr(sims, "classes") %in% 1:2))
  expect_identical(dim(sims[[1]]), c(200L, 3L))
  expect_identical(simulate(fit, nsim = 3, seed = 7), sims)
  expect_length(residuals(fit), 20)
  expect_equal(fitted(fit)[[20]], rowSums(hsmm_posterior(fit)[[20]] *
                                            rep(fit$natural[["class 1"]]$emission[, "mean"],
                                                each = 200)), tolerance = 1e-12)
  expect_identical(rownames(confint(fit)), names(coef(fit)))
  printed <- paste(capture.output(print(fit)), collapse = "\n")
  for (words in c("2 latent classes of series, each with its own sojourn parameters",
                  "Class probabilities", "Class 2", "one class:")) {
    expect_match(printed, words, fixed = TRUE)
  }
  summarised <- paste(capture.output(print(summary(fit))), collapse = "\n")
  for (words in c("class2:dur_mean[1]", "class[2]", "One class: log-likelihood")) {
    expect_match(summarised, words, fixed = TRUE)
  }
})

test_that("the class model says what would be fitted, and names its parameters", {
  classed <- hsmm_fit(short_long[1:4], 2, classes = 3, fit = FALSE)
  expect_s3_class(classed, "hsmm_class_model")
  printed <- capture.output(print(classed))
  expect_length(grep("parameters:", printed), 1)
  expect_match(paste(printed, collapse = "\n"), paste(
    "classes:      3 latent classes of series, each with its own sojourn parameters",
    "parameters:   13 in all", sep = "\n  "), fixed = TRUE)
  expect_identical(classed$names[6:13], c(
    "class1:log(dur_mean[1])", "class1:log(dur_mean[2])", "class2:log(dur_mean[1])",
    "class2:log(dur_mean[2])", "class3:log(dur_mean[1])", "class3:log(dur_mean[2])",
    "log(class[2]/class[1])", "log(class[3]/class[1])"))
})

test_that("one class is the ordinary fit, identical", {
  y <- short_long[1:4]
  expect_identical(hsmm_model(y, 2, classes = 1), hsmm_model(y, 2))
  plain <- hsmm_fit(y, 2, starts = 1, verbose = FALSE)
  one <- hsmm_fit(y, 2, starts = 1, classes = 1, classes_vary = c("sojourn", "emission"),
                  verbose = FALSE)
  expect_s3_class(one, "hsmm_fit")
  expect_identical(one[names(one) != "call"], plain[names(plain) != "call"])
})

test_that("bad class designs are classed errors naming the argument", {
  y <- short_long[1:3]
  cases <- list(
    list(args = list(classes = 0), says = "`classes` must be a whole number, 1 or more, got 0"),
    list(args = list(classes = 1.5), says = "`classes` must be a whole number"),
    list(args = list(classes = "2"), says = "`classes` must be a whole number"),
    list(args = list(classes = c(2, 3)), says = "`classes` must be a whole number"),
    list(args = list(classes = NA_real_), says = "`classes` must be a whole number"),
    list(args = list(classes = 4), says = "`classes` must be at most the number of series, 3"),
    list(args = list(classes = 2, classes_vary = "transition"),
         says = "`classes_vary` must name the parts that differ by class"),
    list(args = list(classes = 2, classes_vary = character(0)), says = "`classes_vary` must"),
    list(args = list(classes = 2, classes_vary = 1), says = "`classes_vary` must"),
    list(args = list(n_states = 1, classes = 2),
         says = "`classes_vary = \"sojourn\"` leaves no parameter to differ by class"),
    list(args = list(classes = 2, sojourn_formula = ~ (1 | id),
                     data = lapply(1:3, function(i) data.frame(id = rep(i, length(y[[i]]))))),
         says = "`classes` must be 1 in a model with a random intercept (1 | id)"))
  for (case in cases) {
    args <- utils::modifyList(list(y = y, n_states = 2), case$args)
    for (f in list(hsmm_model, hsmm_fit)) {
      expect_error(do.call(f, args), case$says, fixed = TRUE, class = "quendal_argument_error")
    }
  }
  expect_error(hsmm_fit(y, 2, classes = 2, cluster = structure(list(), class = "cluster")),
               class = "quendal_argument_error")
})

test_that("classes the data do not tell apart are said so, with a warning of its class", {
  # the same series four times: no mixture of classes beats the best class alone
  set.seed(393)
  alike <- rep(list(class_series(100, c(4, 4))), 4)
  expect_warning(fit <- hsmm_fit(alike, 2, classes = 2, starts = 1, verbose = FALSE),
                 "the data do not tell the 2 classes apart",
                 class = "quendal_indistinguishable_warning")
  # never below the fit with one class
  expect_gte(fit$loglik, fit$one_class$loglik - 1e-8)
})

test_that("class fits compare with fits of fewer classes, without a chi-squared p-value", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(11)
  y <- lapply(1:8, function(i) {
    s <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                       duration_poisson(if (i <= 4) c(3, 3) else c(15, 15)))
    rnorm(150, c(0, 3)[s])
  })
  one <- hsmm_fit(y, 2, sojourn = "poisson", starts = 1)
  two <- hsmm_fit(y, 2, sojourn = "poisson", classes = 2, starts = 1)
  for (table in list(anova(one, two), anova(two, one))) {
    expect_equal(rownames(table), c("one", "two"))
    expect_true(is.na(table[["Pr(>Chi)"]][2L]))
    expect_match(paste(attr(table, "heading"), collapse = "\n"), "fewer latent classes")
  }
  expect_equal(hsmm_compare(one, two)$df, sort(c(one$df, two$df), decreasing = TRUE))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(two, series = 6))
  expect_error(plot(two, series = 9), class = "quendal_argument_error")
})
