# The cost of each emission family in a fit: the time of one evaluation of
# the objective and its gradient (what the optimiser asks for at each
# step), for a series of `n` points, two states and Poisson sojourns, and
# its ratio to that of the normal, whose densities and gradient sums come
# from compiled code.  The other families are R code; the ratios show what
# moving one into compiled code would gain.
#
#   Rscript bench/families.R [n]        (from the repository root, package installed)

suppressPackageStartupMessages(library(Quendal))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5000L

set.seed(1)
s <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(10, 15)))
zero <- function() rbinom(n, 1, 0.9)
cases <- list(
  normal = list("normal", rnorm(n, c(0, 3)[s])),
  poisson = list("poisson", rpois(n, c(2, 8)[s])),
  gamma = list("gamma", rgamma(n, 2, c(2, 0.5)[s])),
  "gamma, zero mass" = list(hsmm_gamma(zero_mass = TRUE), rgamma(n, 2, c(2, 0.5)[s]) * zero()),
  bernoulli = list("bernoulli", rbinom(n, 1, c(0.2, 0.7)[s])),
  "binomial, sizes by point" = local({
    size <- sample(1:20, n, replace = TRUE)
    list(hsmm_binomial(size), rbinom(n, size, c(0.2, 0.7)[s]))
  }),
  categorical = list(hsmm_categorical(3), sample.int(3, n, replace = TRUE)),
  negbin = list("negbin", rnbinom(n, mu = c(2, 8)[s], size = 3)),
  zipoisson = list("zipoisson", rpois(n, c(2, 8)[s]) * zero()),
  zinegbin = list("zinegbin", rnbinom(n, mu = c(2, 8)[s], size = 3) * zero()),
  student = list("student", c(0, 3)[s] + rt(n, 5)),
  lognormal = list("lognormal", rlnorm(n, c(0, 1)[s])),
  weibull = list("weibull", rweibull(n, 2, c(1, 3)[s])),
  exponential = list("exponential", rexp(n, c(1, 0.2)[s])),
  beta = list("beta", rbeta(n, c(2, 5)[s], 3)),
  vonmises = list("vonmises", hsmm_vonmises()$random(n, c(mean = 0, concentration = 2))),
  wrpcauchy = list("wrpcauchy", hsmm_wrpcauchy()$random(n, c(mean = 0, rho = 0.5))))

# Mean seconds per evaluation of the objective and its gradient.
evaluation_time <- function(case) {
  model <- hsmm_model(case[[2L]], 2L, case[[1L]], sojourn = "poisson")
  objective <- Quendal:::model_objective(model)
  par <- Quendal:::random_start(model, c(10, 15))
  calls <- 0
  started <- proc.time()[["elapsed"]]
  repeat {
    objective$fn(par)
    objective$gr(par)
    calls <- calls + 1
    elapsed <- proc.time()[["elapsed"]] - started
    if (elapsed >= 0.5) break
  }
  elapsed / calls
}

seconds <- vapply(cases, evaluation_time, numeric(1))
cat(sprintf("%d points, 2 states, Poisson sojourns: one evaluation of the objective and its gradient\n\n",
            n))
print(data.frame(milliseconds = round(1000 * seconds, 2),
                 `ratio to normal` = round(seconds / seconds[["normal"]], 2), check.names = FALSE))
