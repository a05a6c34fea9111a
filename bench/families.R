# The cost of each emission family in a fit: the time of one evaluation of
# the objective and its gradient (what the optimiser asks for at each
# step), for a series of `n` points and two states, with the family in
# compiled code (the default) and called back in R
# (options(quendal.compiled_objective = FALSE)), median CPU milliseconds;
# the two are checked to give identical values and gradients first.  With
# Poisson sojourns the sweeps take most of an evaluation; geometric ones
# leave the emissions' share.  The normal, Poisson and gamma have compiled
# densities in R's objective too: their rows are the yardstick.  Then
# the default fit of a movement track of `n` steps and turning angles
# (steps gamma with a point mass at 0, angles von Mises), both ways.
#
#   Rscript bench/families.R [n]        (from the repository root, package installed)

suppressPackageStartupMessages(library(Quendal))
here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))
q <- asNamespace("Quendal")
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
  "lognormal, zero mass" = list(hsmm_lognormal(zero_mass = TRUE), rlnorm(n, c(0, 1)[s]) * zero()),
  weibull = list("weibull", rweibull(n, 2, c(1, 3)[s])),
  "weibull, zero mass" = list(hsmm_weibull(zero_mass = TRUE), rweibull(n, 2, c(1, 3)[s]) * zero()),
  exponential = list("exponential", rexp(n, c(1, 0.2)[s])),
  "exponential, zero mass" = list(hsmm_exponential(zero_mass = TRUE),
                                  rexp(n, c(1, 0.2)[s]) * zero()),
  beta = list("beta", rbeta(n, c(2, 5)[s], 3)),
  vonmises = list("vonmises", hsmm_vonmises()$random(n, c(mean = 0, concentration = 2))),
  # concentrations from 50 on take the asymptotic series of I0 and I1
  "vonmises, concentration 80" =
    list("vonmises", hsmm_vonmises()$random(n, c(mean = 0, concentration = 80)),
         at = function(par, model) replace(par, model$index$emission[3:4], log(c(60, 80)))),
  wrpcauchy = list("wrpcauchy", hsmm_wrpcauchy()$random(n, c(mean = 0, rho = 0.5))))

model_of <- function(case, sojourn) {
  hsmm_model(case[[2L]], 2L, case[[1L]], sojourn = sojourn)
}

# The objective of `model`, compiled or R's.
objective_of <- function(model, compiled) {
  old <- options(quendal.compiled_objective = if (!compiled) FALSE)
  on.exit(options(old))
  q$model_objective(model)
}

evaluations <- function(sojourn) lapply(cases, function(case) {
  model <- model_of(case, sojourn)
  compiled <- objective_of(model, TRUE)
  r <- objective_of(model, FALSE)
  set.seed(2)
  par <- q$random_start(model, c(10, 15))
  if (!is.null(case$at)) par <- case$at(par, model)
  same <- identical(compiled$fn(par), r$fn(par)) && identical(compiled$gr(par), r$gr(par))
  # a new point each time, as the compiled objective keeps its emission
  # matrices while the parameters stay
  time_of <- function(objective) {
    k <- 0
    timed(function() {
      k <<- k + 1
      p <- par + 1e-9 * k
      objective$fn(p)
      objective$gr(p)
    })
  }
  code <- q$compiled_objective_outline(model)$emission$form
  form <- names(q$emission_form)[q$emission_form == code]
  after <- time_of(compiled)
  before <- time_of(r)
  data.frame(form = form, identical = same, `R ms` = round(1000 * before, 2),
             `compiled ms` = round(1000 * after, 2), ratio = round(before / after, 1),
             check.names = FALSE)
})
for (sojourn in c("poisson", "geometric")) {
  cat(sprintf(paste("%d points, 2 states, %s sojourns: one evaluation of the objective and its",
                    "gradient, R's families against compiled ones\n\n"), n, sojourn))
  print(do.call(rbind, stats::setNames(evaluations(sojourn), names(cases))))
  cat("\n")
}

# A movement track: steps (some 0) and turning angles, two behaviours.
set.seed(3)
steps <- rgamma(n, c(2, 4)[s], c(4, 1)[s])
steps[runif(n) < c(0.1, 0.02)[s]] <- 0
angles <- vapply(s, function(m) {
  hsmm_vonmises()$random(1, c(mean = 0, concentration = c(0.5, 4)[m]))
}, numeric(1))
track <- cbind(step = steps, angle = angles)
emission <- list(step = hsmm_gamma(zero_mass = TRUE), angle = "vonmises")
fit_of <- function(compiled) {
  old <- options(quendal.compiled_objective = if (!compiled) FALSE)
  on.exit(options(old))
  set.seed(4)
  seconds <- system.time(fit <- hsmm_fit(track, 2, emission = emission))[["elapsed"]]
  list(fit = fit, seconds = seconds)
}
after <- fit_of(TRUE)
before <- fit_of(FALSE)
cat(sprintf("the default fit of a track of %d steps and angles (gamma with zeros, von Mises):\n", n))
cat(sprintf("  R's families %.1f s, compiled %.1f s: %.1f times faster; log-likelihoods %s\n",
            before$seconds, after$seconds, before$seconds / after$seconds,
            if (identical(logLik(before$fit), logLik(after$fit))) "identical"
            else sprintf("%.10g and %.10g", logLik(before$fit), logLik(after$fit))))
