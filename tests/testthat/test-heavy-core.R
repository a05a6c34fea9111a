# The core (inst/include/quendal/) compiled without R: a plain C++ compiler,
# no R, Rcpp or Armadillo headers, a tiny model checked against every
# segmentation (tools/core/check.sh).  A heavy test: it compiles a program.

test_that("the core compiles and runs without R", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "not under a sanitizer or valgrind")
  script <- test_path("..", "..", "tools", "core", "check.sh")
  skip_if_not(file.exists(script), "package source not available")
  out <- suppressWarnings(system2("bash", shQuote(script), stdout = TRUE, stderr = TRUE))
  expect_identical(attr(out, "status"), NULL, info = paste(out, collapse = "\n"))
  expect_identical(tail(out, 1), "core without R: ok", info = paste(out, collapse = "\n"))
})
