# Geometric sojourns, computed as the ordinary hidden Markov model, in one R
# process:
#   - hsmm_loglik() at T = 10,000, K = 3 (goal: at most 3 ms), and the same
#     model given as tables by length, which costs T^2 K;
#   - hsmm_fit(sojourn = "geometric") on a simulated two-state normal series
#     of 10,000 points (goal: at most 0.5 s) and, unless "--short" is given,
#     of 1,000,000 points (goal: at most a minute, and at most 500 MB of
#     peak memory for the process, VmHWM).
#
#   Rscript bench/geometric.R [--short]     (from the repository root, package installed)
suppressMessages(library(Quendal))

here <- if (file.exists("bench/timing.R")) "bench" else "."
source(file.path(here, "timing.R"))
short <- "--short" %in% commandArgs(trailingOnly = TRUE)

# Peak resident memory of this process so far, in MB (Linux).
peak_mb <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  line <- grep("^VmHWM:", status, value = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

elapsed <- function(expr) {
  started <- proc.time()
  value <- expr
  used <- proc.time() - started
  list(value = value, cpu = used[["user.self"]] + used[["sys.self"]], wall = used[["elapsed"]])
}

m <- random_model(10000, 3, 1)
stay <- c(0.9, 0.8, 0.95)
geo <- duration_geometric(stay)
d <- seq_len(10000)
tables <- duration_table(outer(d[-10000], stay, function(d, p) p^(d - 1) * (1 - p)),
                         outer(d, stay, function(d, p) p^(d - 1)))
geo_time <- timed(function() hsmm_loglik(m$init_dist, m$trans, geo, m$emis))
table_time <- timed(function() hsmm_loglik(m$init_dist, m$trans, tables, m$emis), runs = 3)
cat(sprintf("hsmm_loglik(), T = 10000, K = 3: geometric %.3f ms%s, as tables %.1f ms (%.0fx)\n",
            1e3 * geo_time, if (geo_time <= 0.003) "" else " (above the goal of 3 ms)",
            1e3 * table_time, table_time / geo_time))
cat(sprintf("  log-likelihoods %.10f and %.10f\n",
            hsmm_loglik(m$init_dist, m$trans, geo, m$emis),
            hsmm_loglik(m$init_dist, m$trans, tables, m$emis)))
rm(tables)

fit_case <- function(n_times, goal_seconds) {
  set.seed(2)
  states <- hsmm_simulate(n_times, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_geometric(c(0.95, 0.9)))
  y <- rnorm(n_times, c(0, 2)[states])
  gc()
  run <- elapsed(hsmm_fit(y, 2, sojourn = "geometric", starts = 1))
  fit <- run$value
  cat(sprintf(paste("hsmm_fit(sojourn = \"geometric\"), T = %d, K = 2: %.2f s elapsed",
                    "(%.2f s CPU)%s; %d function and %d gradient evaluations\n"),
              n_times, run$wall, run$cpu,
              if (run$wall <= goal_seconds) "" else sprintf(" (above the goal of %g s)", goal_seconds),
              fit$counts[[1]], fit$counts[[2]]))
  cat(sprintf("  P(a sojourn goes on) %s (truth 0.95, 0.9), log-likelihood %.4f\n",
              paste(format(fit$natural$sojourn[, "stay"], digits = 4), collapse = ", "),
              fit$loglik))
}

fit_case(10000, 0.5)
if (!short) {
  fit_case(1000000, 60)
  cat(sprintf("peak memory of the process (VmHWM): %.0f MB\n", peak_mb()))
}
