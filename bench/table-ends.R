# Tabulated sojourns whose sums end where their values become negligible
# (a fit's objective): the treering series (T = 7980), K = 2, negative
# binomial and non-parametric (max_length 15) sojourns.  For each: the
# default fit's CPU seconds and log-likelihood, the median CPU seconds of
# one value and one gradient of the objective at the optimum, and the
# largest relative difference of the value and gradient from the sums over
# the whole tables (series_values(exact = TRUE)), at the optimum and at
# the data start.
#
#   Rscript bench/table-ends.R        (package installed)
suppressMessages(library(Quendal))
q <- asNamespace("Quendal")
tree <- as.vector(datasets::treering)
cpu <- function(expr) unname(system.time(expr)[["user.self"]])
median_cpu <- function(f, n = 5) median(vapply(seq_len(n), function(i) cpu(f()), 0))
rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

ends_against_whole <- function(model, par) {
  value <- q$series_values(par, model)[[1]]
  whole <- q$series_values(par, model, exact = TRUE)[[1]]
  g <- q$series_values(par, model, gradient = TRUE)[[1]]
  g_whole <- q$series_values(par, model, gradient = TRUE, exact = TRUE)[[1]]
  c(value = rel(value, whole), gradient = rel(as.vector(g), as.vector(g_whole)))
}

cases <- list(negbin = "negbin",
              "nonparametric 15" = hsmm_sojourn("nonparametric", max_length = 15))
for (name in names(cases)) {
  set.seed(1)
  seconds <- cpu(fit <- suppressWarnings(hsmm_fit(tree, 2, sojourn = cases[[name]],
                                                  verbose = FALSE)))
  objective <- q$model_objective(fit$model)
  par <- fit$par
  # a point the objective has not just seen before each timed call
  nudge <- function(i) par * (1 + i * 1e-12)
  i <- 0
  value_s <- median_cpu(function() objective$fn(nudge(i <<- i + 1)))
  gradient_s <- median_cpu(function() objective$gr(nudge(i <<- i + 1)))
  close(objective)
  at_top <- ends_against_whole(fit$model, par)
  at_start <- ends_against_whole(fit$model, q$data_start(fit$model))
  cat(sprintf(paste("%-17s fit %6.1f s, log-likelihood %.6f; value %.3f s, gradient %.3f s;",
                    "against whole sums: value %.1e, gradient %.1e (optimum),",
                    "%.1e, %.1e (start)\n"),
              name, seconds, fit$loglik, value_s, gradient_s, at_top[["value"]],
              at_top[["gradient"]], at_start[["value"]], at_start[["gradient"]]))
}
