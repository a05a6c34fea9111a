# Series observed from arbitrary times: windows of 80 points cut at random
# times from one long simulated chain (2 states, normal emissions, Poisson
# sojourns), fitted together as several series with the default start
# (each series begins with a whole sojourn, the first state estimated) and
# with init_dist = "stationary" (the long-run share of time and the
# remaining length of the sojourn under way).  Prints, for each start, the
# mean estimate of each sojourn mean over the replicates, its bias and
# the standard error of that bias, the mean of the fits' own standard
# errors, and the CPU seconds of a fit [goal: the stationary start's bias
# within two of its standard errors of 0; the default start's biased
# down, as its first sojourns are cut].
#
#   Rscript bench/first-sojourn-fit.R [reps] [windows] [negbin]
#
# (from the repository root, package installed; by default 20 replicates
# of 25 windows; `negbin` fits negative binomial sojourns instead, to
# chains with Poisson ones, whose sojourn means are `mu`).
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 20L
n_windows <- if (length(args) >= 2L) as.integer(args[[2L]]) else 25L
sojourn <- if ("negbin" %in% args) "negbin" else "poisson"
width <- 80L
truth <- c(20, 8)  # the Poisson means: sojourns of 21 and 9 points on average
trans <- matrix(c(0, 1, 1, 0), 2)
durations <- duration_poisson(truth)
means <- c(0, 2)

one_replicate <- function(seed) {
  set.seed(seed)
  n <- 200000L
  states <- hsmm_simulate(n, stationary_init(trans, durations), trans, durations,
                          first = duration_remaining(durations))
  y <- rnorm(n, means[states])
  from <- sample.int(n - width, n_windows)
  windows <- lapply(from, function(s) y[s + seq_len(width) - 1L])
  fit_one <- function(init_dist) {
    time <- system.time(fit <- hsmm_fit(windows, 2, sojourn = sojourn, init_dist = init_dist,
                                        starts = 1, verbose = FALSE))[["user.self"]]
    names <- if (sojourn == "poisson") c("dur_mean[1]", "dur_mean[2]")
             else c("dur_mu[1]", "dur_mu[2]")
    list(estimate = unname(fit$natural_coef[names]), se = unname(fit$natural_se[names]),
         seconds = time)
  }
  list(default = fit_one(NULL), stationary = fit_one("stationary"))
}

results <- lapply(seq_len(reps), function(r) suppressWarnings(one_replicate(1000 + r)))

cat(sprintf(paste("%d replicates of %d windows of %d points (2 states, normal emissions,",
                  "%s sojourns; true means %s)\n\n"),
            reps, n_windows, width, if (sojourn == "poisson") "Poisson" else "negative binomial",
            paste(truth, collapse = ", ")))
cat(sprintf("%-11s %-6s %9s %8s %9s %9s %8s\n", "start", "state", "estimate", "bias",
            "bias s.e.", "fit s.e.", "CPU s"))
for (start in c("default", "stationary")) {
  estimates <- t(vapply(results, function(r) r[[start]]$estimate, numeric(2)))
  ses <- t(vapply(results, function(r) r[[start]]$se, numeric(2)))
  seconds <- median(vapply(results, function(r) r[[start]]$seconds, numeric(1)))
  for (m in 1:2) {
    bias <- mean(estimates[, m]) - truth[m]
    cat(sprintf("%-11s %-6d %9.3f %8.3f %9.3f %9.3f %8.2f\n", start, m, mean(estimates[, m]),
                bias, stats::sd(estimates[, m]) / sqrt(reps), mean(ses[, m], na.rm = TRUE),
                seconds))
  }
}
