# Arguments too long for the 32-bit indices of the compiled code.  The test
# allocates 4 GB, so it runs in its own step (tools/check-heavy.sh), not in
# the test command.

test_that("an argument too long for 32-bit indices is refused before any copy", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "a 4 GB vector under instrumentation")
  # 4 GB of raw; coercing it to double would need 34 GB more
  huge <- raw(2^32 + 1)
  a <- loop_args()
  for (pos in c(1, 5)) {
    args <- a
    args[[pos]] <- huge
    err <- tryCatch(do.call(call_loop, args), error = identity)
    expect_identical(class(err), c("std::length_error", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err),
                     paste(names(a)[pos], "has 4294967297 elements, more than the 4294967295",
                           "that 32-bit indices can address"))
  }
  b <- iloop_args()
  b$dur_mean <- huge
  err <- tryCatch(do.call(call_iloop, b), error = identity)
  expect_match(conditionMessage(err), "^dur_mean has 4294967297 elements")
  rm(huge)
  invisible(gc())
})
