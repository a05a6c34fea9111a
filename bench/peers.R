# The whole fit against the figures of established packages, measured on
# this machine class and given here (the packages are not installed or
# run): for each model and length, the time of our default fit (its whole
# search) and of a fit from one start, against the fastest peer's fit from
# one start, and the ratios.  The peers start from the data: the states'
# means at quantiles of the series, every standard deviation sd(y) / 2,
# the probability of staying 0.9; our one-start fits start there too.
#
#   Rscript bench/peers.R [reps]      (package installed; default 3 reps,
#                                      medians of elapsed seconds)
#
# The series: normal emissions with means (0, 2), sd (1, 1.5) for K = 2
# and means (0, 2, 4), sd 1 for K = 3; each sojourn ends in a move to
# another state chosen uniformly; the hidden Markov models stay with
# probability (0.95, 0.9), and 0.9 in each of three states; the
# semi-Markov ones have sojourns of 1 + Poisson with means (10, 30) and
# (10, 30, 20).
suppressMessages(library(Quendal))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L

# the peers' one-start times (seconds) at T = 1,000 and 10,000
peers <- list(
  "HMM, K = 2" = list(K = 2, sojourn = "geometric", peer = c(0.014, 0.11), what = "Baum-Welch"),
  "HMM, K = 3" = list(K = 3, sojourn = "geometric", peer = c(0.020, 0.14), what = "Baum-Welch"),
  "HSMM Poisson, K = 2" = list(K = 2, sojourn = "poisson", peer = c(0.13, 1.29),
                               what = "EM, M = 200"),
  "HSMM Poisson, K = 3" = list(K = 3, sojourn = "poisson", peer = c(0.12, 1.41),
                               what = "EM, M = 200"))

simulate_series <- function(K, sojourn, n, seed) {
  set.seed(seed)
  trans <- matrix(1 / (K - 1), K, K)
  diag(trans) <- 0
  durations <- if (sojourn == "geometric") {
    duration_geometric(if (K == 2) c(0.95, 0.9) else rep(0.9, K))
  } else {
    duration_poisson(if (K == 2) c(10, 30) else c(10, 30, 20))
  }
  states <- hsmm_simulate(n, rep(1 / K, K), trans, durations)
  means <- if (K == 2) c(0, 2) else c(0, 2, 4)
  sds <- if (K == 2) c(1, 1.5) else rep(1, K)
  rnorm(n, means[states], sds[states])
}

# the peers' start: quantile means, sd(y) / 2, staying with probability
# 0.9 (for Poisson sojourns, the same mean length, 10)
data_start <- function(y, K, sojourn) {
  emission <- cbind(mean = unname(stats::quantile(y, (seq_len(K) - 0.5) / K)),
                    sd = stats::sd(y) / 2)
  list(emission = emission,
       sojourn = if (sojourn == "geometric") cbind(stay = rep(0.9, K)) else cbind(mean = rep(9, K)))
}

# the median elapsed seconds of `reps` calls of `f`
timed <- function(f) {
  stats::median(vapply(seq_len(reps), function(r) {
    gc()
    unname(system.time(suppressWarnings(f()))[["elapsed"]])
  }, numeric(1)))
}

cat(sprintf("%s, %s\n", R.version.string, format(Sys.time())))
cat(sprintf("%-22s %7s %10s %10s %8s %10s %8s %12s\n", "model", "T", "default s", "peer s",
            "ratio", "1 start s", "ratio", "loglik"))
for (name in names(peers)) {
  p <- peers[[name]]
  for (k in 1:2) {
    n <- c(1000L, 10000L)[k]
    y <- simulate_series(p$K, p$sojourn, n, seed = k)
    set.seed(1)
    fit <- suppressWarnings(hsmm_fit(y, p$K, sojourn = p$sojourn, verbose = FALSE))
    default_time <- timed(function() {
      set.seed(1)
      hsmm_fit(y, p$K, sojourn = p$sojourn, verbose = FALSE)
    })
    start <- data_start(y, p$K, p$sojourn)
    one_time <- timed(function() {
      hsmm_fit(y, p$K, sojourn = p$sojourn, start = start, verbose = FALSE)
    })
    cat(sprintf("%-22s %7d %10.3f %10.3f %7.1fx %10.3f %7.1fx %12.3f\n", name, n, default_time,
                p$peer[k], default_time / p$peer[k], one_time, one_time / p$peer[k], fit$loglik))
  }
}
cat("peers: the fastest one-start fit of established packages on this machine class",
    "(Baum-Welch for the hidden Markov models, EM at maximum sojourn M = 200 for the",
    "semi-Markov ones); targets: default fit no slower than the peer at T = 10,000 and",
    "within 3x at T = 1,000; one start at half the peer's time or less\n", sep = "\n")
