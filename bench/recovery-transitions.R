# Simulation study of covariates on the transitions (`transition_formula`)
# with hsmm_study(): series simulated from known models and fitted again
# (from the truth), to see whether the coefficients are unbiased and
# whether their Wald intervals (those of confint()) cover the truth as
# often as they claim.  The covariates are drawn once per model and held
# fixed across replicates; every series starts in state 1.
#   - three states, every move allowed: from each state, the log odds of
#     the second move against the first are linear in a covariate x;
#   - three states where only state 1 chooses (2 or 3, by x and a factor
#     with two levels), states 2 and 3 always go back to 1.
# The covariate is read at the last time point of each sojourn that ends.
# Prints, for each coefficient, the truth, the mean estimate, its bias, the
# spread of the estimates against the mean standard error, the coverage of
# the 95% intervals (goal: about 0.95; with R replicates its own standard
# error is about sqrt(0.05 * 0.95 / R)) and the refits that converged.
# The refits follow the future plan, with the same figures under any.
#
#   Rscript bench/recovery-transitions.R [replicates] [length]   (default 100, 1500)
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 1500L

# The truth's coefficients as fit$natural$trans_regression has them: for
# each state that chooses, a matrix of covariates x moves after the first.
regression_of <- function(moves, coefficients, covariates) {
  out <- lapply(seq_along(moves), function(l) {
    b <- coefficients[[l]]
    if (is.null(b)) return(NULL)
    matrix(b, nrow(b), dimnames = list(covariates, sprintf("state %d", moves[[l]][-1L])))
  })
  names(out) <- sprintf("state %d", seq_along(moves))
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
  model <- hsmm_model(rnorm(n), 3, transition_formula = study$formula, data = frame,
                      transitions = study$transitions, init_dist = c(1, 0, 0))
  covariates <- colnames(stats::model.matrix(study$formula, frame))
  truth <- truth_of(study$moves, study$coefficients, covariates)
  result <- hsmm_study(model, replicates, truth = list(
    emission = cbind(mean = study$means, sd = 1), sojourn = cbind(mean = study$sojourn_means - 1),
    trans_regression = regression_of(study$moves, study$coefficients, covariates)))
  stopifnot(all.equal(result$truth[names(truth)], truth))
  summary(result)$table[names(truth), ]
}

cat(sprintf("%d replicates of %d points each\n", replicates, n))
for (name in names(studies)) {
  started <- proc.time()[["elapsed"]]
  result <- run_study(studies[[name]], seed = match(name, names(studies)))
  cat(sprintf("\n%s (%.0f s)\n", name, proc.time()[["elapsed"]] - started))
  print(result, digits = 3)
}
