# A longer fuzz run of both routines than the test suite's, with the same
# generators: every call must return a 1 x T double matrix or raise one of
# the documented conditions, and resident memory must stay flat.
#
#   Rscript tools/fuzz.R [calls] [seed]        (default 100000 calls, seed 1)
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[1]) else 100000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
library(Quendal)
sys.source("tests/testthat/helper-fuzz.R", envir = environment())
set.seed(seed)
outcomes <- c(ok = 0, error = 0)
rss <- numeric(0)
for (i in seq_len(calls)) {
  routine <- if (i %% 2) "loop" else "iloop"
  args_i <- fuzz_args(routine)
  outcome <- fuzz_call(routine, args_i)
  if (!outcome %in% names(outcomes)) {
    saveRDS(list(routine = routine, args = args_i), "fuzz-failure.rds")
    stop(sprintf("call %d (%s): %s; arguments saved in fuzz-failure.rds", i, routine, outcome))
  }
  outcomes[outcome] <- outcomes[outcome] + 1
  if (i %% (calls %/% 10) == 0) {
    invisible(gc())
    rss <- c(rss, rss_mb())
    cat(sprintf("%7d calls: %d results, %d documented conditions, resident %.1f MB\n",
                i, outcomes[["ok"]], outcomes[["error"]], rss[length(rss)]))
  }
}
# R's heap settles during the first calls; a leak keeps growing in the second half
growth <- rss[length(rss)] - rss[ceiling(length(rss) / 2)]
cat(sprintf("fuzz: %d calls, resident memory growth over the second half %.1f MB\n", calls, growth))
if (growth > 16) stop("resident memory grew with the number of calls")
