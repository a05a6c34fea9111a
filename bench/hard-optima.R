# Series whose default fit once stopped short of the best optimum, and the
# long fits that made careful checks impractical: for each, the default
# fit's log-likelihood and CPU seconds against a search of many starts
# (`starts = 40`), and for the first state's distribution of a single
# series, how far the default fit's estimate is from its corner.
#
#   Rscript bench/hard-optima.R [quick]    (package installed; `quick`
#                                           leaves out the treering fits
#                                           and the profile intervals)
suppressMessages(library(Quendal))
quick <- identical(commandArgs(trailingOnly = TRUE), "quick")

log_returns <- function(x) as.vector(diff(log(x)))
dax <- log_returns(EuStockMarkets[, "DAX"])
# Yearly counts of British coal-mining disasters, 1851 to 1962 (Jarrett
# 1979), as in tests/testthat/test-intervals.R
coal <- c(4, 5, 4, 1, 0, 4, 3, 4, 0, 6, 3, 3, 4, 0, 2, 6, 3, 3, 5, 4, 5, 3, 1, 4, 4, 1, 5, 5,
          3, 4, 2, 5, 2, 2, 3, 4, 2, 1, 3, 2, 2, 1, 1, 1, 1, 3, 0, 0, 1, 0, 1, 1, 0, 0, 3, 1,
          0, 3, 2, 2, 0, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 2, 1, 0, 0, 0, 1, 1, 0, 2, 3, 3, 1, 1,
          2, 1, 1, 1, 1, 2, 4, 2, 0, 0, 0, 1, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1)
cases <- list(
  "DAX returns, K = 3 Poisson" =
    list(y = dax, K = 3, emission = "normal", sojourn = "poisson"),
  "coal, K = 2 non-parametric" =
    list(y = coal, K = 2, emission = "poisson", sojourn = hsmm_sojourn("nonparametric")),
  "DAX returns, K = 2 non-parametric" =
    list(y = dax, K = 2, emission = "normal", sojourn = hsmm_sojourn("nonparametric")))

cpu <- function(expr) unname(system.time(expr)[["user.self"]])
cat(sprintf("%-40s %12s %12s %8s %8s %10s\n", "series and model", "default", "40 starts", "gap",
            "cpu s", "init gap"))
for (name in names(cases)) {
  cs <- cases[[name]]
  set.seed(1)
  seconds <- cpu(fit <- suppressWarnings(hsmm_fit(cs$y, cs$K, emission = cs$emission,
                                                 sojourn = cs$sojourn, verbose = FALSE)))
  set.seed(1)
  long <- suppressWarnings(hsmm_fit(cs$y, cs$K, emission = cs$emission, sojourn = cs$sojourn,
                                    starts = 40, verbose = FALSE))
  init <- fit$natural$init_dist
  cat(sprintf("%-40s %12.3f %12.3f %8.3f %8.2f %10.2e\n", name, fit$loglik, long$loglik,
              max(long$loglik - fit$loglik, 0), seconds, 1 - max(init)))
}

# one in 30 simulated series of two overlapping states once missed
misses <- 0
for (seed in 1:30) {
  set.seed(seed)
  states <- hsmm_simulate(300, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(6, 9)))
  y <- rnorm(300, c(0, 1.2)[states], c(1, 1.3)[states])
  set.seed(1)
  fit <- suppressWarnings(hsmm_fit(y, 2, verbose = FALSE))
  set.seed(1)
  long <- suppressWarnings(hsmm_fit(y, 2, starts = 40, verbose = FALSE))
  if (long$loglik - fit$loglik > 0.01) {
    misses <- misses + 1
    cat(sprintf("simulated overlapping series, seed %d: %.3f below\n", seed, long$loglik - fit$loglik))
  }
}
cat(sprintf("simulated overlapping series: %d of 30 missed the best optimum\n", misses))

if (!quick) {
  tree <- as.vector(datasets::treering)
  cat(sprintf("treering (T = %d):\n", length(tree)))
  set.seed(1)
  seconds <- cpu(nb <- suppressWarnings(hsmm_fit(tree, 2, sojourn = "negbin", verbose = FALSE)))
  cat(sprintf("  K = 2 negative binomial, default: %.1f s (target 10 s), log-likelihood %.3f\n",
              seconds, nb$loglik))
  set.seed(1)
  seconds <- cpu(np <- suppressWarnings(hsmm_fit(tree, 2, verbose = FALSE,
                                                 sojourn = hsmm_sojourn("nonparametric",
                                                                        max_length = 15))))
  cat(sprintf("  K = 2 non-parametric (max_length 15), default: %.1f s (target 30 s), %.3f\n",
              seconds, np$loglik))
  seconds <- cpu(suppressWarnings(confint(nb, method = "profile")))
  cat(sprintf("  profile intervals of every parameter of the negative binomial fit: %.1f s",
              seconds), "(target 120 s)\n")
}
