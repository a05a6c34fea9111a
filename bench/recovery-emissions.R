# Coverage of the Wald intervals of fits with several variables and with
# covariates on the emissions, by simulation: for each model, `reps` series
# of `n` points are simulated and fitted, and the share of 95% intervals
# (estimate +- 1.96 standard errors, natural scale) that hold the truth is
# printed per parameter, with the share of fits that converged.
#
#   Rscript bench/recovery-emissions.R [reps] [n]
#
# By default 100 replicates of 600 points, which takes a while (several
# fits per replicate, one core); `Rscript bench/recovery-emissions.R 10 300`
# is a quick look.

suppressPackageStartupMessages(library(Quendal))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 600L

alternate <- matrix(c(0, 1, 1, 0), 2)
durations <- duration_poisson(c(8, 5))

models <- list(
  "multivariate normal" = list(
    truth = c(`u:mean[1]` = 0, `u:mean[2]` = 2, `v:mean[1]` = 0, `v:mean[2]` = -1.5,
              `u:sd[1]` = 1, `u:sd[2]` = sqrt(0.5), `v:sd[1]` = 1, `v:sd[2]` = sqrt(0.8),
              `cor(u,v)[1]` = 0.6, `cor(u,v)[2]` = -0.2 / sqrt(0.4),
              `dur_mean[1]` = 8, `dur_mean[2]` = 5),
    simulate = function(states) {
      factors <- list(t(chol(matrix(c(1, 0.6, 0.6, 1), 2))),
                      t(chol(matrix(c(0.5, -0.2, -0.2, 0.8), 2))))
      means <- rbind(c(0, 0), c(2, -1.5))
      y <- t(vapply(states, function(s) means[s, ] + factors[[s]] %*% rnorm(2), numeric(2)))
      colnames(y) <- c("u", "v")
      list(y = y)
    },
    fit = function(data) hsmm_fit(data$y, 2, emission = "mvnormal", starts = 2)),
  "normal and Poisson" = list(
    truth = c(`level:mean[1]` = 0, `level:mean[2]` = 1.5, `level:sd[1]` = 1,
              `level:sd[2]` = 0.6, `count:lambda[1]` = 2, `count:lambda[2]` = 6,
              `dur_mean[1]` = 8, `dur_mean[2]` = 5),
    simulate = function(states) {
      list(y = cbind(level = rnorm(length(states), c(0, 1.5)[states], c(1, 0.6)[states]),
                     count = rpois(length(states), c(2, 6)[states])))
    },
    fit = function(data) {
      hsmm_fit(data$y, 2, emission = list(level = "normal", count = "poisson"), starts = 2)
    }),
  "switching normal regression" = list(
    truth = c(`mean[1]:(Intercept)` = 1, `mean[2]:(Intercept)` = 2, `mean[1]:x` = 1.5,
              `mean[2]:x` = -1, `sd[1]` = 0.5, `sd[2]` = 0.5,
              `dur_mean[1]` = 8, `dur_mean[2]` = 5),
    simulate = function(states) {
      x <- rnorm(length(states))
      list(y = ifelse(states == 1, 1 + 1.5 * x, 2 - x) + rnorm(length(states), sd = 0.5),
           data = data.frame(x = x))
    },
    fit = function(data) {
      hsmm_fit(data$y, 2, emission_formula = ~ x, data = data$data, starts = 2)
    }),
  "Poisson regression with an offset" = list(
    truth = c(`log(lambda[1]):(Intercept)` = 0.5, `log(lambda[2]):(Intercept)` = 1.5,
              `log(lambda[1]):x` = 0.4, `log(lambda[2]):x` = -0.3,
              `dur_mean[1]` = 8, `dur_mean[2]` = 5),
    simulate = function(states) {
      x <- rnorm(length(states))
      exposure <- runif(length(states), 0.5, 2)
      eta <- ifelse(states == 1, 0.5 + 0.4 * x, 1.5 - 0.3 * x) + log(exposure)
      list(y = rpois(length(states), exp(eta)), data = data.frame(x = x, exposure = exposure))
    },
    fit = function(data) {
      hsmm_fit(data$y, 2, emission = "poisson", emission_formula = ~ x + offset(log(exposure)),
               data = data$data, starts = 2)
    }))

set.seed(20261214)
cat(sprintf("%d replicates of %d points; 95%% Wald intervals\n", reps, n))
for (name in names(models)) {
  model <- models[[name]]
  covered <- matrix(NA, reps, length(model$truth), dimnames = list(NULL, names(model$truth)))
  converged <- logical(reps)
  started <- Sys.time()
  for (r in seq_len(reps)) {
    states <- hsmm_simulate(n, c(0.5, 0.5), alternate, durations)
    fit <- tryCatch(suppressWarnings(model$fit(model$simulate(states))),
                    error = function(e) NULL)
    if (is.null(fit)) next
    converged[r] <- fit$converged
    est <- fit$natural_coef[names(model$truth)]
    se <- fit$natural_se[names(model$truth)]
    covered[r, ] <- abs(est - model$truth) <= 1.96 * se
  }
  cat(sprintf("\n%s: %d of %d converged, %.0f s\n", name, sum(converged), reps,
              as.numeric(difftime(Sys.time(), started, units = "secs"))))
  print(round(colMeans(covered, na.rm = TRUE), 3))
}
