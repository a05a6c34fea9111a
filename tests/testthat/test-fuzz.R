# Random values in every argument position: each call returns a 1 x T double
# matrix or raises one of the documented conditions, and memory stays flat.

test_that("fuzzed arguments give a result or a documented condition", {
  set.seed(8128)
  outcomes <- character(0)
  for (i in 1:3000) {
    routine <- if (i %% 2) "loop" else "iloop"
    outcome <- fuzz_call(routine, fuzz_args(routine))
    if (!outcome %in% c("ok", "error")) fail(sprintf("call %d (%s): %s", i, routine, outcome))
    outcomes <- c(outcomes, outcome)
  }
  # both paths are exercised
  expect_gt(mean(outcomes == "ok"), 0.05)
  expect_gt(mean(outcomes == "error"), 0.05)
})

test_that("memory does not grow with the number of calls", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "memory is measured without instrumentation")
  set.seed(496)
  run <- function(n) for (i in seq_len(n)) {
    routine <- if (i %% 2) "loop" else "iloop"
    fuzz_call(routine, fuzz_args(routine))
  }
  run(1000)
  invisible(gc())
  before <- rss_mb()
  run(4000)
  invisible(gc())
  expect_lt(rss_mb() - before, 16)
})
