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
  # The heaps of R and of the C library settle over the first few thousand
  # calls (by about 40 MB in a fresh process, depending on what ran
  # before); a leak would go on growing with the calls after that.
  run(4000)
  invisible(gc())
  before <- rss_mb()
  run(4000)
  invisible(gc())
  expect_lt(rss_mb() - before, 16)
})

test_that("the package's own routines give a result or an error for fuzzed arguments", {
  set.seed(1729)
  routines <- c("_Quendal_scale", "_Quendal_loglik", "_Quendal_log_scale", "_Quendal_posterior",
                "_Quendal_gradient", "_Quendal_viterbi")
  outcomes <- character(0)
  for (i in 1:1500) {
    kind <- if (i %% 2) "loop" else "iloop"
    a <- fuzz_args(kind)
    durations <- if (kind == "loop") list(pmf = a[[3]], surv = a[[4]]) else list(mean = a[[3]])
    class(durations) <- c(if (kind == "loop") "duration_table" else "duration_poisson",
                          "quendal_durations")
    # the kind and options the R functions would pass, decided before
    # the durations are fuzzed further
    given <- list(Quendal:::duration_kind(durations), Quendal:::sweep_options(durations))
    if (i %% 7 == 0) durations <- fuzz_value(2, 2, 2, 2)  # not even a list
    # the first sojourn's table, of any shape, now and then
    emis <- a[[length(a)]]
    first <- if (i %% 3 == 0) {
      rows <- NROW(emis)
      list(pmf = fuzz_value(rows, NCOL(emis), max(rows - 1, 0), NCOL(emis)),
           surv = fuzz_value(rows, NCOL(emis), sample(c(1, rows), 1), NCOL(emis)))
    } else if (i %% 13 == 0) {
      fuzz_value(2, 2, 2, 2)
    }
    args <- c(list(a[[1]], a[[2]], durations, emis), given, list(first))
    routine <- routines[i %% length(routines) + 1]
    result <- tryCatch(suppressWarnings(do.call(.Call, c(list(routine), args, PACKAGE = "Quendal"),
                                                quote = TRUE)),
                       error = identity)
    if (inherits(result, "condition")) {
      if (!inherits(result, "error")) fail(sprintf("call %d (%s): %s", i, routine, class(result)[1]))
      outcomes <- c(outcomes, "error")
    } else {
      outcomes <- c(outcomes, "ok")
    }
  }
  expect_gt(mean(outcomes == "ok"), 0.05)
  expect_gt(mean(outcomes == "error"), 0.05)
})
