# Simulation study of the sojourn distributions of hsmm_sojourn() and of
# restricted transitions with hsmm_study(): series simulated from known
# models and fitted again (from the truth), to see whether the estimates
# are unbiased and whether their Wald intervals (those of confint())
# cover the truth as often as they claim.
#   - a bimodal non-parametric sojourn (lengths 2 and 6 most often in
#     state 1), two normal states;
#   - Poisson sojourns of at least 3 points (shift 3);
#   - three states on a cycle 1 -> 2 -> 3 -> 1, negative binomial sojourns.
# Prints, for each parameter, the truth, the mean estimate, its bias, the
# spread of the estimates against the mean standard error, the coverage of
# the 95% intervals (goal: about 0.95; with R replicates its own standard
# error is about sqrt(0.05 * 0.95 / R)) and the refits that converged.
# The refits follow the future plan, with the same figures under any.
#
#   Rscript bench/recovery-sojourns.R [replicates] [length]   (default 100, 2000)
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2000L

alternate <- matrix(c(0, 1, 1, 0), 2)
cycle3 <- matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)
# lengths 2 and 6 most often in state 1; beyond 6, a geometric tail of 0.05
bimodal <- rbind(c(0.05, 0.4, 0.05, 0.05, 0.1, 0.3), c(0.1, 0.2, 0.3, 0.2, 0.1, 0.05))
colnames(bimodal) <- 1:6

# Each study: the model and its truth in the form of fit$natural (every
# state alike at the first time point), and the parameters shown.
studies <- list(
  nonparametric = list(
    K = 2, sojourn = hsmm_sojourn("nonparametric", max_length = 6), transitions = NULL,
    truth = list(emission = cbind(mean = c(0, 4), sd = 1),
                 sojourn = cbind(bimodal, tail = 0.05, stay = 0.5)),
    shown = c("dur_pmf[2,1]", "dur_pmf[6,1]", "dur_pmf[3,2]", "dur_stay[1]")),
  shifted_poisson = list(
    K = 2, sojourn = hsmm_sojourn("poisson", shift = 3), transitions = NULL,
    truth = list(emission = cbind(mean = c(0, 2), sd = 1), sojourn = cbind(mean = c(5, 2))),
    shown = c("dur_mean[1]", "dur_mean[2]", "mean[2]")),
  cycle = list(
    K = 3, sojourn = hsmm_sojourn("negbin"), transitions = cycle3,
    truth = list(emission = cbind(mean = c(0, 2, 4), sd = 1),
                 sojourn = cbind(size = c(2, 4, 1.5), mu = c(6, 3, 9))),
    shown = c("dur_mu[1]", "dur_mu[2]", "dur_mu[3]", "dur_size[2]")))

run_study <- function(study, seed) {
  set.seed(seed)
  # a placeholder series: only its length counts
  model <- hsmm_model(rnorm(n), study$K, sojourn = study$sojourn, transitions = study$transitions)
  result <- hsmm_study(model, replicates, truth = study$truth)
  summary(result)$table[study$shown, ]
}

cat(sprintf("%d replicates of %d points each\n", replicates, n))
for (name in names(studies)) {
  started <- proc.time()[["elapsed"]]
  result <- run_study(studies[[name]], seed = match(name, names(studies)))
  cat(sprintf("\n%s (%.0f s)\n", name, proc.time()[["elapsed"]] - started))
  print(result, digits = 3)
}
