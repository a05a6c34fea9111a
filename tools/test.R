# Runs tests/testthat against the installed package, from the root of the
# source tree.  One line per test file, the details of every failure, error,
# warning and skip, then two closing lines:
#
#   testthat: 57 tests passed (412 expectations), 0 failed, 3 skipped
#   testthat: 57 passed, 0 failed, 3 skipped
#
# counting tests (test_that() blocks; a test fails on any failed expectation
# or error) and, in the first, the successful expectations.  The second is
# the plain form that CI reads.  The exit status is non-zero when any test
# fails.  The spinner is shown only on a terminal that can redraw a line.
#
# The heavy tests, in the files test-heavy-*.R (a build of the package with
# other compiler flags, a 4 GB argument), are left out: they would take
# minutes and gigabytes that a laptop should not need for the test command.
# `Rscript tools/test.R --heavy` runs them alone, with closing lines that
# begin "heavy tests:" instead.
args <- commandArgs(TRUE)
if (length(args) == 2L && args[1L] == "--shard") args <- paste0("--shard=", args[2L])
heavy <- identical(args, "--heavy")
# --shard i/n: every n-th test file from the i-th, in name order, so that
# n processes (valgrind's, in CI) can share the suite
shard <- if (length(args) == 1L && grepl("^--shard=?[0-9]+/[0-9]+$", args)) {
  as.integer(strsplit(sub("^--shard=?", "", args), "/")[[1L]])
}
if (length(args) && !heavy && (is.null(shard) || shard[1L] < 1L || shard[1L] > shard[2L])) {
  cat("usage: Rscript tools/test.R [--heavy | --shard i/n]\n", file = stderr())
  quit(status = 2)
}
Sys.setenv(NOT_CRAN = "true")  # run the slower tests that skip_on_cran() guards
library(testthat)
library(Quendal)
# testthat's progress reporter, except that off a terminal it draws no
# spinner frames and puts no blank line before each file's line.
FileReporter <- R6::R6Class("FileReporter", inherit = ProgressReporter,
  public = list(cr = function() if (self$dynamic) "\r" else ""))
reporter <- FileReporter$new(show_praise = FALSE, max_failures = Inf,
                             update_interval = if (cli::is_dynamic_tty()) 0.1 else Inf)
filter <- "^heavy-"
invert <- !heavy
if (!is.null(shard)) {
  files <- sort(sub("^test-(.*)\\.R$", "\\1",
                    list.files("tests/testthat", pattern = "^test-.*\\.R$")))
  files <- files[!startsWith(files, "heavy-")]
  mine <- files[seq_along(files) %% shard[2L] == shard[1L] %% shard[2L]]
  filter <- paste0("^(", paste(mine, collapse = "|"), ")$")  # names of letters, digits and -
  invert <- FALSE
}
res <- as.data.frame(test_dir("tests/testthat", filter = filter, invert = invert,
                              package = "Quendal", load_package = "installed",
                              reporter = reporter, stop_on_failure = FALSE))
failing <- res$failed > 0 | res$error
failed <- sum(failing)
skipped <- sum(res$skipped & !failing)
passed <- nrow(res) - failed - skipped
label <- if (heavy) "heavy tests" else "testthat"
cat(sprintf("\n%s: %d tests passed (%d expectations), %d failed, %d skipped\n",
            label, passed, sum(res$passed), failed, skipped))
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", label, passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
