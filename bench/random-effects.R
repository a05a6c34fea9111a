# Random intercepts on the sojourn means: 40 individuals x 300 points, two
# normal states, log sojourn means shifted by each individual's effect
# b ~ N(0, 0.3^2).
#   1. The time of a default fit with the effect against the same fit
#      without it (goal: within 10 times), with Laplace's approximation
#      (control = list(nodes = 1)), and with a second effect, on the
#      emission means.
#   2. A study of the standard deviation: series simulated from the truth
#      and fitted with the effect, the bias of its estimate and the
#      coverage of its 95% Wald (log scale) and profile intervals (goal:
#      about 0.95; with R replicates its own standard error is about
#      sqrt(0.05 * 0.95 / R), 0.03 for 50).
#
#   Rscript bench/random-effects.R [replicates] [cores]   (default 50, 2)
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 50L
cores <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L

n_id <- 40L
n <- 300L
truth <- list(sd = 0.3, dur_mean = c(8, 4), mean = c(0, 3))

simulate_individuals <- function(seed) {
  set.seed(seed)
  ids <- sprintf("id%02d", seq_len(n_id))
  b <- rnorm(n_id, 0, truth$sd)
  y <- lapply(b, function(bi) {
    path <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(exp(bi) * truth$dur_mean))
    rnorm(n, truth$mean[path])
  })
  list(y = y, b = b, data = lapply(ids, function(i) data.frame(id = rep(i, n))))
}

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

# 1. timing
s <- simulate_individuals(1)
invisible(hsmm_fit(s$y[1:2], 2, verbose = FALSE))  # warm up
without <- elapsed(hsmm_fit(s$y, 2, verbose = FALSE))
with <- elapsed(hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data, verbose = FALSE))
laplace <- elapsed(hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data,
                            control = list(nodes = 1), verbose = FALSE))
cat(sprintf("%d individuals x %d points, K = 2, a random intercept on the sojourn means (sd %.2f)\n",
            n_id, n, truth$sd))
cat(sprintf("  fit without the effect:          %6.2f s\n", without$seconds))
cat(sprintf("  fit with it, 9 nodes (default):  %6.2f s  (%.1f times)  sd %.4f, logLik %.3f\n",
            with$seconds, with$seconds / without$seconds, with$value$natural$random$sd,
            with$value$loglik))
cat(sprintf("  fit with it, Laplace (1 node):   %6.2f s  (%.1f times)  sd %.4f, logLik %.3f\n",
            laplace$seconds, laplace$seconds / without$seconds,
            laplace$value$natural$random$sd, laplace$value$loglik))
cat(sprintf("  log-likelihood without the effect: %.3f\n", without$value$loglik))
# effects on the sojourns and the emissions of the same individuals: a
# 9 x 9 grid of nodes (the emission effect's truth is 0 here)
both <- elapsed(hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), emission_formula = ~ (1 | id),
                         data = s$data, verbose = FALSE))
cat(sprintf("  fit with effects on sojourns and emissions: %6.2f s  (%.1f times)  sd %s\n",
            both$seconds, both$seconds / without$seconds,
            paste(format(both$value$natural$random$sd, digits = 4), collapse = ", ")))

# 2. the study
one_replicate <- function(r) {
  s <- simulate_individuals(1000L + r)
  fit <- tryCatch(suppressWarnings(
    hsmm_fit(s$y, 2, sojourn_formula = ~ (1 | id), data = s$data, verbose = FALSE)),
    error = function(e) NULL)
  if (is.null(fit)) return(rep(NA_real_, 7L))
  name <- "sd[sojourn | id]"
  wald <- confint(fit, name)
  profile <- confint(fit, name, method = "profile")
  c(sd = fit$natural$random$sd, se = fit$natural_se[[name]], wald, profile,
    converged = fit$converged)
}
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(replicates), one_replicate, mc.cores = cores,
                              mc.set.seed = FALSE)
results <- do.call(rbind, results)
colnames(results) <- c("sd", "se", "wald_lower", "wald_upper", "profile_lower",
                       "profile_upper", "converged")
ok <- stats::complete.cases(results[, 1:2])
r <- results[ok, , drop = FALSE]
covers <- function(lower, upper) mean(lower <= truth$sd & truth$sd <= upper, na.rm = TRUE)
cat(sprintf("\nStudy: %d replicates (%d fitted, %d converged), %.0f s on %d cores\n", replicates,
            sum(ok), sum(r[, "converged"] == 1), proc.time()[["elapsed"]] - started, cores))
cat(sprintf("  sd: truth %.3f, mean estimate %.4f, bias %+.4f (%+.1f%%), its Monte Carlo se %.4f\n",
            truth$sd, mean(r[, "sd"]), mean(r[, "sd"]) - truth$sd,
            100 * (mean(r[, "sd"]) - truth$sd) / truth$sd, sd(r[, "sd"]) / sqrt(nrow(r))))
cat(sprintf("  spread of the estimates %.4f, mean standard error %.4f\n", sd(r[, "sd"]),
            mean(r[, "se"])))
cat(sprintf("  coverage of the 95%% intervals: Wald %.3f, profile %.3f (its se %.3f)\n",
            covers(r[, "wald_lower"], r[, "wald_upper"]),
            covers(r[, "profile_lower"], r[, "profile_upper"]),
            sqrt(0.05 * 0.95 / nrow(r))))
