# Runs tests/testthat against the installed package and closes with one
# summary line, counting tests; the exit status is non-zero when any fails.
Sys.setenv(NOT_CRAN = "true")  # run the slower tests that skip_on_cran() guards
library(testthat)
library(Quendal)
res <- as.data.frame(test_dir("tests/testthat", package = "Quendal",
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
failed <- sum(res$failed > 0 | res$error)
skipped <- sum(res$skipped & !(res$failed > 0 | res$error))
cat(sprintf("\ntestthat: %d passed, %d failed, %d skipped\n",
            nrow(res) - failed - skipped, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
