# Simulation study of covariates on the transitions (`transition_formula`):
# series simulated from known models and fitted again, to see whether the
# coefficients are unbiased and whether their Wald intervals (from the
# Hessian) cover the truth as often as they claim.
#   - three states, every move allowed: from each state, the log odds of
#     the second move against the first are linear in a covariate x;
#   - three states where only state 1 chooses (2 or 3, by x and a factor
#     with two levels), states 2 and 3 always go back to 1.
# The covariate is read at the last time point of each sojourn that ends.
# Prints, for each parameter, the truth, the mean estimate, the spread of
# the estimates against the mean standard error, and the coverage of the
# 95% intervals (goal: about 0.95; with R replicates its own standard error
# is about sqrt(0.05 * 0.95 / R)).
#
#   Rscript bench/recovery-transitions.R [replicates] [length]   (default 100, 1500)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1500L

# The K x K x n transition arrays of a multinomial logit per row: `moves`
# the allowed moves by row (the first the reference), `coefficients` a
# matrix per row with free moves (covariates x moves after the first).
logit_array <- function(moves, coefficients, x) {
  K <- length(moves)
  out <- array(0, c(K, K, nrow(x)))
  for (l in seq_len(K)) {
    to <- moves[[l]]
    if (length(to) == 1L) {
      out[l, to, ] <- 1
      next
    }
    odds <- exp(cbind(0, x %*% coefficients[[l]]))
    out[l, to, ] <- t(odds / rowSums(odds))
  }
  out
}

# The truth named as the fit names its coefficients.
truth_of <- function(moves, coefficients, covariates) {
  unlist(lapply(seq_along(moves), function(l) {
    b <- coefficients[[l]]
    if (is.null(b)) return(NULL)
    to <- moves[[l]][-1L]
    stats::setNames(as.vector(b), as.vector(outer(covariates, to, function(x, k) {
      sprintf("trans[%d,%d]:%s", l, k, x)
    })))
  }))
}

star <- matrix(c(0, 1, 1, 1, 0, 0, 1, 0, 0), 3, byrow = TRUE)
studies <- list(
  every_move = list(
    transitions = NULL, formula = ~ x,
    moves = list(c(2L, 3L), c(1L, 3L), c(1L, 2L)),
    coefficients = list(cbind(c(-0.5, 1.5)), cbind(c(0.5, -1)), cbind(c(0, 0.8))),
    covariates = function(n) data.frame(x = rnorm(n)),
    means = c(0, 2.5, 5), sojourn_means = c(4, 3, 5)),
  factor_and_slope = list(
    transitions = star, formula = ~ x + g,
    moves = list(c(2L, 3L), 1L, 1L),
    coefficients = list(cbind(c(0.3, 1.2, -1)), NULL, NULL),
    covariates = function(n) data.frame(x = rnorm(n), g = factor(sample(c("a", "b"), n, TRUE))),
    means = c(0, 2.5, 5), sojourn_means = c(4, 3, 5)))

run_study <- function(study, seed) {
  set.seed(seed)
  frame <- study$covariates(n)
  x <- stats::model.matrix(study$formula, frame)
  truth <- truth_of(study$moves, study$coefficients, colnames(x))
  trans <- logit_array(study$moves, study$coefficients, x)
  durations <- duration_poisson(study$sojourn_means - 1)
  estimates <- ses <- matrix(NA_real_, replicates, length(truth),
                             dimnames = list(NULL, names(truth)))
  for (r in seq_len(replicates)) {
    states <- hsmm_simulate(n, c(1, 0, 0), trans, durations)
    y <- rnorm(n, study$means[states])
    fit <- tryCatch(suppressWarnings(hsmm_fit(
      y, 3, transition_formula = study$formula, data = frame,
      transitions = study$transitions, starts = 1,
      start = list(emission = cbind(mean = study$means, sd = 1)), verbose = FALSE)),
      error = function(e) NULL)
    if (is.null(fit) || !fit$converged) next
    estimates[r, ] <- fit$natural_coef[names(truth)]
    ses[r, ] <- fit$natural_se[names(truth)]
  }
  coverage_table(estimates, ses, truth)
}

cat(sprintf("%d replicates of %d points each\n", replicates, n))
for (name in names(studies)) {
  started <- proc.time()[["elapsed"]]
  result <- run_study(studies[[name]], seed = match(name, names(studies)))
  cat(sprintf("\n%s (%.0f s)\n", name, proc.time()[["elapsed"]] - started))
  print(result, digits = 3)
}
