# Simulation study of the sojourn distributions of hsmm_sojourn() and of
# restricted transitions: series simulated from known models and fitted
# again, to see whether the estimates are unbiased and whether their Wald
# intervals (from the Hessian, the delta method on the natural scale)
# cover the truth as often as they claim.
#   - a bimodal non-parametric sojourn (lengths 2 and 6 most often in
#     state 1), two normal states;
#   - Poisson sojourns of at least 3 points (shift 3);
#   - three states on a cycle 1 -> 2 -> 3 -> 1, negative binomial sojourns.
# Prints, for each parameter, the truth, the mean estimate, the spread of
# the estimates against the mean standard error, and the coverage of the
# 95% intervals (goal: about 0.95; with R replicates its own standard error
# is about sqrt(0.05 * 0.95 / R)).
#
#   Rscript bench/recovery-sojourns.R [replicates] [length]   (default 100, 2000)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2000L

alternate <- matrix(c(0, 1, 1, 0), 2)
cycle3 <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)
bimodal <- cbind(c(0.05, 0.4, 0.05, 0.05, 0.1, 0.3), c(0.1, 0.2, 0.3, 0.2, 0.1, 0.05))
tail_pmf <- function(tail, stay, lengths) tail * (1 - stay) * stay^(lengths - 1)

studies <- list(
  nonparametric = list(
    K = 2, trans = alternate, means = c(0, 4), transitions = NULL,
    sojourn = hsmm_sojourn("nonparametric", max_length = 6),
    durations = duration_table(rbind(bimodal, outer(1:400, 1:2, function(j, m) {
      tail_pmf(0.05, 0.5, j)
    }))),
    truth = c(`dur_pmf[2,1]` = 0.4, `dur_pmf[6,1]` = 0.3, `dur_pmf[3,2]` = 0.3,
              `dur_stay[1]` = 0.5)),
  shifted_poisson = list(
    K = 2, trans = alternate, means = c(0, 2), transitions = NULL,
    sojourn = hsmm_sojourn("poisson", shift = 3),
    durations = duration_table(cbind(dpois(1:n - 3, 5), dpois(1:n - 3, 2))),
    truth = c(`dur_mean[1]` = 5, `dur_mean[2]` = 2, `mean[2]` = 2)),
  cycle = list(
    K = 3, trans = cycle3, means = c(0, 2, 4), transitions = cycle3,
    sojourn = hsmm_sojourn("negbin"),
    durations = duration_table(sapply(1:3, function(m) {
      dnbinom(0:(n - 1), c(2, 4, 1.5)[m], mu = c(6, 3, 9)[m])
    })),
    truth = c(`dur_mu[1]` = 6, `dur_mu[2]` = 3, `dur_mu[3]` = 9, `dur_size[2]` = 4)))

run_study <- function(study, seed) {
  set.seed(seed)
  estimates <- ses <- matrix(NA_real_, replicates, length(study$truth),
                             dimnames = list(NULL, names(study$truth)))
  for (r in seq_len(replicates)) {
    states <- hsmm_simulate(n, rep(1 / study$K, study$K), study$trans, study$durations)
    y <- rnorm(n, study$means[states])
    fit <- tryCatch(suppressWarnings(hsmm_fit(
      y, study$K, sojourn = study$sojourn, transitions = study$transitions, starts = 1,
      start = list(emission = cbind(mean = study$means, sd = 1)), verbose = FALSE)),
      error = function(e) NULL)
    if (is.null(fit) || !fit$converged) next
    estimates[r, ] <- fit$natural_coef[names(study$truth)]
    ses[r, ] <- fit$natural_se[names(study$truth)]
  }
  coverage_table(estimates, ses, study$truth)
}

cat(sprintf("%d replicates of %d points each\n", replicates, n))
for (name in names(studies)) {
  started <- proc.time()[["elapsed"]]
  result <- run_study(studies[[name]], seed = match(name, names(studies)))
  cat(sprintf("\n%s (%.0f s)\n", name, proc.time()[["elapsed"]] - started))
  print(result, digits = 3)
}
