# Series that begin inside a sojourn: the first sojourn's lengths of their
# own (the remaining length of a sojourn under way, duration_remaining())
# are summed apart from the others', at the cost of their support, so a
# call costs what it costs without them.  Prints, for K = 3 and Poisson
# sojourn means (5, 10, 20) (a remaining-length table of 375 rows) and
# for tables of 60 rows (not the gradient, whose derivatives with respect
# to every cell of a table cost T^2), the time of each function with the
# stationary start against the same call without `first` [goal: ratio
# near 1, the same at T = 10,000 and 100,000].
#
#   Rscript bench/first-sojourn.R   (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))

series <- function(n_times, durations, seed) {
  set.seed(seed)
  K <- 3
  trans <- matrix(0.5, K, K)
  diag(trans) <- 0
  state <- hsmm_simulate(n_times, stationary_init(trans, durations), trans, durations,
                         first = duration_remaining(durations))
  y <- rnorm(n_times, 2 * (state - 1))
  list(trans = trans, durations = durations, emis = sapply(1:3, function(m) dnorm(y, 2 * (m - 1))))
}

# zeros beyond row 60, as a series of T points needs T - 1 rows
tables <- duration_table(sapply(c(4, 9, 15), function(mu) {
  p <- dnbinom(0:59, size = 3, mu = mu)
  c(p / sum(p), numeric(1e5 - 60))
}))
for (kind in list(list("Poisson means (5, 10, 20)", duration_poisson(c(5, 10, 20))),
                  list("negative binomial tables of 60 rows", tables))) {
  first <- duration_remaining(kind[[2]])
  cat(sprintf("K = 3, %s (first sojourn's table: %d rows)\n", kind[[1]], nrow(first$pmf)))
  cat(sprintf("  %-16s %8s %12s %12s %8s\n", "", "T", "without", "stationary", "ratio"))
  long <- series(100000, kind[[2]], 1)
  short <- long
  short$emis <- long$emis[1:10000, ]
  init <- stationary_init(long$trans, long$durations)
  # (the gradient of tables with respect to every cell costs T^2: left out)
  functions <- c("hsmm_loglik", "hsmm_posterior",
                 if (inherits(kind[[2]], "duration_poisson")) "hsmm_gradient", "hsmm_viterbi")
  for (f in functions) {
    fun <- get(f)
    for (a in list(short, long)) {
      without <- timed(function() fun(init, a$trans, a$durations, a$emis))
      with <- timed(function() fun(init, a$trans, a$durations, a$emis, first = first))
      cat(sprintf("  %-16s %8d %10.4f s %10.4f s %7.3fx\n", f, nrow(a$emis), without, with,
                  with / without))
    }
  }
}
