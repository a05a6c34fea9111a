# hsmm_fit() maximises the likelihood with BFGS and the analytic gradient of
# hsmm_gradient().  This compares it with the same optimisation driven by
# optim()'s own numerical gradient (central differences, two evaluations of
# the log-likelihood per parameter), in one R process, from the same start:
#   - the demo's covariate model: Old Faithful eruptions, two states,
#     Poisson sojourns whose log mean is linear in the preceding wait;
#   - four states on a simulated series of 500 points, Poisson sojourns.
# Prints the CPU time of one evaluation of the objective and of each kind
# of gradient, and of each whole optimisation, the ratio (goal: the
# analytic fit at least 5x faster) and the log-likelihood each reaches,
# which should be the same optimum.
#
#   Rscript bench/fit.R          (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

cpu <- function(expr) {
  started <- proc.time()[["user.self"]]
  value <- expr
  list(value = value, seconds = proc.time()[["user.self"]] - started)
}

# The optimisation of hsmm_fit(), from its first start (the one computed
# from the data), with the given gradient: the analytic one, or NULL for
# optim()'s differences.
optimise <- function(model, gradient) {
  objective <- Quendal:::model_objective(model)
  start <- Quendal:::data_start(model)
  control <- list(maxit = 500L, reltol = 1e-10)  # hsmm_fit()'s defaults
  gr <- if (gradient) objective$gr
  tryCatch(stats::optim(start, objective$fn, gr, method = "BFGS", control = control),
           error = function(e) list(value = NA_real_, convergence = NA_integer_,
                                    counts = c(NA, NA), message = conditionMessage(e)))
}

run_case <- function(label, ...) {
  set.seed(1)
  whole <- cpu(suppressWarnings(hsmm_fit(..., starts = 1)))  # standard errors are not the point
  fit <- whole$value
  model <- fit$model
  objective <- Quendal:::model_objective(model)
  n_par <- length(fit$par)
  per_fn <- timed(function() objective$fn(fit$par))
  per_gr <- timed(function() objective$gr(fit$par))
  analytic <- cpu(optimise(model, TRUE))
  numeric <- cpu(optimise(model, FALSE))
  cat(sprintf("%s: %d parameters, %d time points\n", label, n_par, sum(model$n_times)))
  cat(sprintf("  one evaluation: log-likelihood %.2f ms, analytic gradient %.2f ms (%.1fx the",
              1e3 * per_fn, 1e3 * per_gr, per_gr / per_fn),
      sprintf("log-likelihood), numerical gradient ~%.2f ms (%d log-likelihoods)\n",
              1e3 * 2 * n_par * per_fn, 2 * n_par))
  show <- function(name, run) {
    r <- run$value
    cat(sprintf("  %-26s %8.2f s  %4s function and %4s gradient evaluations  log-lik %.6f%s\n",
                name, run$seconds, r$counts[1], r$counts[2], -r$value,
                if (is.na(r$convergence)) paste0("  FAILED: ", r$message)
                else if (r$convergence != 0) sprintf("  (convergence code %d)", r$convergence)
                else ""))
  }
  cat("  (optim() counts the evaluations of its line search; those of its numerical gradient are not\n",
      "  counted)\n", sep = "")
  show("BFGS, analytic gradient", analytic)
  show("BFGS, numerical gradient", numeric)
  cat(sprintf("  %-26s %8.2f s  (with the Hessian for the standard errors)  log-lik %.6f\n",
              "hsmm_fit(starts = 1)", whole$seconds, fit$loglik))
  ratio <- numeric$seconds / analytic$seconds
  cat(sprintf("  speed-up of the analytic gradient: %.1fx%s; log-likelihoods differ by %.2g\n\n",
              ratio, if (ratio >= 5) "" else " (below the goal of 5x)",
              abs(analytic$value$value - numeric$value$value)))
  invisible(ratio)
}

# The demo's covariate model.
eruptions <- datasets::faithful$eruptions
waiting <- datasets::faithful$waiting
covariates <- data.frame(wait = (c(mean(waiting), head(waiting, -1)) - mean(waiting)) / 10)
ratios <- c(faithful = run_case("Old Faithful, 2 states, Poisson sojourns ~ wait",
                                eruptions, 2, sojourn = "poisson", sojourn_formula = ~ wait,
                                data = covariates))

# Four states on a simulated series.
set.seed(42)
n_times <- 500
trans <- matrix(c(0, 0.5, 0.3, 0.2,
                  0.3, 0, 0.5, 0.2,
                  0.2, 0.3, 0, 0.5,
                  0.5, 0.2, 0.3, 0), 4, byrow = TRUE)
states <- hsmm_simulate(n_times, rep(0.25, 4), trans, duration_poisson(c(6, 10, 4, 8)))
y <- rnorm(n_times, c(0, 2, 4, 6)[states], 0.8)
ratios <- c(ratios, simulated = run_case("Simulated, 4 states, Poisson sojourns", y, 4,
                                         sojourn = "poisson"))

cat(sprintf("smallest speed-up: %.1fx\n", min(ratios)))
