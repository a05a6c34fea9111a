# The cost of latent classes of series: hsmm_fit(classes = 2) against the
# same fit with one class, 40 series x 300 points, K = 2, normal emissions,
# Poisson sojourns (half the series with means 4, half with 10), and one
# evaluation of the class objective (value and gradient) against the
# ordinary one.
#   Rscript bench/classes.R
library(Quendal)
set.seed(39)
individual <- function(n, means) {
  path <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(means))
  rnorm(n, c(0, 2)[path])
}
y <- c(lapply(1:20, function(i) individual(300, c(4, 4))),
       lapply(1:20, function(i) individual(300, c(10, 10))))
one <- system.time(plain <- hsmm_fit(y, 2, verbose = FALSE))[["elapsed"]]
two <- system.time(classed <- hsmm_fit(y, 2, classes = 2, verbose = FALSE))[["elapsed"]]
cat(sprintf("one class: %.2f s, log-likelihood %.2f\n", one, plain$loglik))
cat(sprintf("two classes: %.2f s (%.1fx), log-likelihood %.2f\n", two, two / one,
            classed$loglik))
cat(sprintf("series in their true class: %d of 40\n",
            sum(max.col(classed$classes$posterior) == rep(1:2, each = 20))))
objective <- Quendal:::class_objective(classed$model)
each <- system.time(for (k in 1:20) objective$fn_gr(classed$par))[["elapsed"]] / 20
close(objective)
cat(sprintf("one value and gradient of the class objective: %.1f ms\n", 1000 * each))
ordinary <- Quendal:::model_objective(plain$model)
alone <- system.time(for (k in 1:20) ordinary$fn_gr(plain$par))[["elapsed"]] / 20
close(ordinary)
cat(sprintf("the same of the ordinary objective: %.1f ms (%.1fx)\n", 1000 * alone, each / alone))
