# Long calls let R handle a pending interrupt (here a time limit) and unwind
# cleanly; the next call is unaffected.

long_calls <- list(
  loop = function() {
    n <- 60000
    call_loop(1, matrix(1), matrix(0.01, n, 1), matrix(1, n, 1), matrix(runif(n), n, 1))
  },
  iloop = function() {
    n <- 20000
    call_iloop(c(0.5, 0.5), matrix(0.5, 2, 2), matrix(runif(2 * n, 1, 10), n, 2),
               matrix(runif(2 * n), n, 2))
  }
)

test_that("a time limit stops a long call, and the next call works", {
  for (name in names(long_calls)) {
    setTimeLimit(elapsed = 0.3)
    outcome <- tryCatch({
      long_calls[[name]]()
      "completed"
    }, interrupt = function(c) "interrupted", error = function(e) "error")
    setTimeLimit()
    expect_true(outcome %in% c("interrupted", "error"), info = name)
    expect_bitwise(call_loop(c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), matrix(c(0.5, 0.25), 1),
                             matrix(c(1, 0.5, 1, 0.75), 2), matrix(c(0.5, 0.25, 0.25, 0.5), 2)),
                   matrix(c(2.6666666666666665, 2.5263157894736845), 1))
  }
})
