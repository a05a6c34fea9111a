# What hsmm_loglik() adds to the bare routine: argument checks and the sum
# of the logarithms, at T = 272, K = 2 (the size of the faithful series),
# for both duration kinds, in one R process.  Goal: within 10%.
#
#   Rscript bench/overhead.R          (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

set.seed(5)
n_times <- 272
init_dist <- c(0.5, 0.5)
trans <- matrix(c(0, 1, 1, 0), 2)
emis <- matrix(runif(2 * n_times, 0.1, 1), n_times, 2)
pmf <- cbind(dpois(0:(n_times - 1), 3), dpois(0:(n_times - 1), 7))
surv <- survivor_table(pmf)
means <- matrix(c(3, 7), n_times, 2, byrow = TRUE)
tables <- duration_table(pmf, surv)
poisson <- duration_poisson(c(3, 7))

cases <- list(
  tables = list(
    bare = function() .Call("_Quendal_loop", init_dist, trans, pmf, surv, emis, PACKAGE = "Quendal"),
    ours = function() hsmm_loglik(init_dist, trans, tables, emis)),
  Poisson = list(
    bare = function() .Call("_Quendal_iloop", init_dist, trans, means, emis, PACKAGE = "Quendal"),
    ours = function() hsmm_loglik(init_dist, trans, poisson, emis)))

cat(sprintf("%-10s %12s %14s %8s\n", "durations", "bare (us)", "hsmm_loglik", "ratio"))
for (kind in names(cases)) {
  bare <- timed(cases[[kind]]$bare)
  ours <- timed(cases[[kind]]$ours)
  cat(sprintf("%-10s %12.1f %14.1f %7.2fx\n", kind, 1e6 * bare, 1e6 * ours, ours / bare))
}
