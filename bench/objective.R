# What one evaluation of a fit's objective costs: the compiled objective
# (R/objective-compiled.R) against the R objective it replaces
# (model_objective() with options(quendal.compiled_objective = FALSE)), in
# one process, median CPU microseconds per call.  Each evaluation is at a
# point the objective has not just seen (the compiled one keeps its tables
# and emission matrices while their parameters stay the same), except in
# the column "fn+gr", a value and then the gradient at one point, as
# optim() asks for them.  "sweeps" is what the sweep routines alone take
# at the data start (value; gradient), the floor of an evaluation.  The
# values are checked to be identical first.
#
#   Rscript bench/objective.R        (from the repository root, package installed)
suppressMessages(library(Quendal))
here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))
q <- asNamespace("Quendal")

# The model hsmm_fit() would fit (without the search).
model_of <- function(y, n_states, emission = "normal", sojourn = "poisson") {
  hsmm_model(y, n_states, emission, sojourn)
}

simulated <- function(n, K, seed) {
  set.seed(seed)
  means <- list(c(10, 30), c(10, 30, 20))[[K - 1L]]
  trans <- matrix(1 / (K - 1), K, K)
  diag(trans) <- 0
  states <- hsmm_simulate(n, rep(1 / K, K), trans, duration_poisson(means))
  mu <- list(c(0, 2), c(0, 2, 4))[[K - 1L]]
  sd <- list(c(1, 1.5), c(1, 1, 1))[[K - 1L]]
  rnorm(n, mu[states], sd[states])
}

# A normal family of the user's: the same densities, in R, called back.
user_normal <- hsmm_family(
  "user normal", c("mean", "sd"),
  density = function(y, theta) dnorm(y, theta[["mean"]], theta[["sd"]]),
  cdf = function(y, theta) pnorm(y, theta[["mean"]], theta[["sd"]]),
  random = function(n, theta) rnorm(n, theta[["mean"]], theta[["sd"]]),
  link = c("identity", "log"), start = hsmm_normal()$start,
  gradient = function(y, theta) {
    z <- (y - theta[["mean"]]) / theta[["sd"]]
    f <- dnorm(y, theta[["mean"]], theta[["sd"]])
    cbind(mean = f * z / theta[["sd"]], sd = f * (z^2 - 1) / theta[["sd"]])
  },
  spread = function(theta) theta[["sd"]])

lognormal <- hsmm_sojourn("custom", parameters = c("meanlog", "logsd"),
  pmf = function(d, par) plnorm(d, par[1], exp(par[2])) - plnorm(d - 1, par[1], exp(par[2])),
  surv = function(d, par) plnorm(d - 1, par[1], exp(par[2]), lower.tail = FALSE),
  start = function(length) c(log(length), log(0.5)))

eruptions <- faithful$eruptions
long2 <- simulated(10000, 2, 1)
long3 <- simulated(10000, 3, 2)
cases <- list(
  "eruptions K=2 geometric" = model_of(eruptions, 2, sojourn = "geometric"),
  "eruptions K=2 Poisson" = model_of(eruptions, 2),
  "eruptions K=2 negbin" = model_of(eruptions, 2, sojourn = "negbin"),
  "eruptions K=3 geometric" = model_of(eruptions, 3, sojourn = "geometric"),
  "eruptions K=3 Poisson" = model_of(eruptions, 3),
  "eruptions K=3 negbin" = model_of(eruptions, 3, sojourn = "negbin"),
  "T=10000 K=2 geometric" = model_of(long2, 2, sojourn = "geometric"),
  "T=10000 K=2 Poisson" = model_of(long2, 2),
  "T=10000 K=3 geometric" = model_of(long3, 3, sojourn = "geometric"),
  "T=10000 K=3 Poisson" = model_of(long3, 3),
  "user family K=3 geometric" = model_of(eruptions, 3, emission = user_normal,
                                          sojourn = "geometric"),
  "user family K=3 Poisson" = model_of(eruptions, 3, emission = user_normal),
  "custom sojourn K=2" = model_of(eruptions, 2, sojourn = lognormal))

# The sweeps alone at par, for the value and for the gradient.
sweeps <- function(model, par) {
  at <- q$unpack(par, model)
  shared <- model$sojourn$shared(at$sojourn, model, derivatives = TRUE)
  durations <- model$sojourn$durations(shared, model, 1)
  # the generic's methods are the namespace's own, unregistered
  options <- evalq(objective_options(durations), list2env(list(durations = durations),
                                                          parent = q))
  emis <- q$series_emission(at$theta, model, 1)
  c(value = timed(function() {
      q$forward(at$init_dist, at$trans, durations, emis, model$n_states, "loglik",
                NULL, checked = TRUE, options = options)
    }, 0.2, 3),
    gradient = timed(function() q$objective_gradient(at$init_dist, at$trans, durations,
                                                     emis, options = options), 0.2, 3))
}

us <- function(x) sprintf("%8.1f", 1e6 * x)
cat("load:", system("uptime", intern = TRUE), "\n")
cat("median CPU microseconds per evaluation\n")
cat(sprintf("%-26s %9s %9s | %8s %8s %8s %8s | %8s %8s | %6s %6s\n", "model", "R value",
            "R grad", "value", "grad", "both", "fn+gr", "sweeps", "(grad)", "value", "grad"))
for (label in names(cases)) {
  model <- cases[[label]]
  start <- q$data_start(model)
  set.seed(3)
  points <- lapply(1:8, function(k) start + rnorm(length(start), sd = 0.05))
  reference <- local({
    old <- options(quendal.compiled_objective = FALSE)
    on.exit(options(old))
    q$model_objective(model)
  })
  compiled <- q$compiled_objective(model)
  for (p in points) {
    stopifnot(identical(compiled$fn(p), reference$fn(p)),
              identical(compiled$gr(p), reference$gr(p)))
  }
  # a fresh point at every call
  cycling <- function(f) {
    k <- 0L
    function() {
      k <<- k %% length(points) + 1L
      f(points[[k]])
    }
  }
  r_value <- timed(cycling(reference$fn), 0.2, 3)
  r_grad <- timed(cycling(reference$gr), 0.2, 3)
  value <- timed(cycling(compiled$fn), 0.2, 3)
  grad <- timed(cycling(compiled$gr), 0.2, 3)
  both <- timed(cycling(compiled$fn_gr), 0.2, 3)
  pair <- timed(cycling(function(p) {
    compiled$fn(p)
    compiled$gr(p)
  }), 0.2, 3)
  swept <- sweeps(model, start)
  cat(sprintf("%-26s %9s %9s | %8s %8s %8s %8s | %8s %8s | %5.1fx %5.1fx\n", label, us(r_value),
              us(r_grad), us(value), us(grad), us(both), us(pair), us(swept[["value"]]),
              us(swept[["gradient"]]), r_value / value, r_grad / grad))
}
cat("ratios: the R objective's time over the compiled one's (value; gradient)\n")
