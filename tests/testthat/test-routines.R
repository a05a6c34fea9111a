# What R sees of the two .Call routines: registration, argument conversion,
# the shape of the result and the conditions raised.

routines <- list(loop = list(call = call_loop, args = loop_args),
                 iloop = list(call = call_iloop, args = iloop_args))

test_that("the registration table is in name order, iloop with 4 arguments and loop with 5", {
  calls <- getDLLRegisteredRoutines("Quendal")$.Call
  expect_identical(names(calls), sort(names(calls), method = "radix"))
  expect_identical(calls[["_Quendal_iloop"]]$numParameters, 4L)
  expect_identical(calls[["_Quendal_loop"]]$numParameters, 5L)
  # the package's own routines, used by its R functions
  expect_setequal(names(calls), c("_Quendal_builtin_emission", "_Quendal_builtin_gradient_sums",
                                  "_Quendal_gradient", "_Quendal_gradient_support",
                                  "_Quendal_hmm_forward", "_Quendal_hmm_smooth", "_Quendal_hmm_viterbi",
                                  "_Quendal_iloop", "_Quendal_log_scale",
                                  "_Quendal_loglik", "_Quendal_loop", "_Quendal_negbin_columns",
                                  "_Quendal_objective", "_Quendal_objective_evaluate",
                                  "_Quendal_objective_release", "_Quendal_posterior",
                                  "_Quendal_predictive", "_Quendal_scale", "_Quendal_viterbi"))
  expect_length(getDLLRegisteredRoutines("Quendal")$.C, 0)
})

test_that("R refuses a wrong number of arguments before the routine runs", {
  a <- loop_args()
  expect_error(.Call("_Quendal_loop", a$init_dist, a$trans, a$dur_pmf, a$dur_surv, PACKAGE = "Quendal"),
               "Incorrect number of arguments \\(4\\), expecting 5")
  expect_error(do.call(call_loop, c(a, list(a$emis))), "Incorrect number of arguments \\(6\\), expecting 5")
  b <- iloop_args()
  expect_error(do.call(call_iloop, b[1:3]), "Incorrect number of arguments \\(3\\), expecting 4")
  expect_error(do.call(call_iloop, c(b, 1)), "Incorrect number of arguments \\(5\\), expecting 4")
})

test_that("the result is a 1 x T double matrix with only its dim attribute", {
  for (r in routines) {
    scale <- do.call(r$call, r$args())
    expect_identical(typeof(scale), "double")
    expect_identical(attributes(scale), list(dim = c(1L, 4L)))
  }
})

test_that("logical, integer, complex and raw arguments are coerced to double", {
  for (name in names(routines)) {
    r <- routines[[name]]
    base <- r$args()
    expected <- do.call(r$call, base)
    for (pos in seq_along(base)) {
      for (type in c("logical", "integer", "complex", "raw")) {
        args <- base
        x <- args[[pos]]
        # values that survive the round trip through each type
        x[] <- if (type %in% c("logical", "raw")) as.numeric(x > 0.45) else round(x * 3)
        args[[pos]] <- x
        want <- do.call(r$call, args)
        args[[pos]] <- switch(type, logical = x > 0, integer = `storage.mode<-`(x, "integer"),
                              complex = x + 0i, raw = `dim<-`(as.raw(x), dim(x)))
        expect_bitwise(do.call(r$call, args), want, paste(name, pos, type))
      }
    }
    expect_bitwise(do.call(r$call, base), expected)
  }
})

test_that("init_dist may have any shape and is read in column-major order", {
  a <- loop_args()
  want <- do.call(call_loop, a)
  for (shape in list(c(1, 2), c(2, 1), c(1, 2, 1))) {
    a$init_dist <- array(c(0.3, 0.7), shape)
    expect_bitwise(do.call(call_loop, a), want)
  }
  # four states from a 2 x 2 matrix
  b <- list(init_dist = matrix(c(0.1, 0.2, 0.3, 0.4), 2), trans = matrix(0.25, 4, 4),
            dur_pmf = matrix(0.5, 2, 4), dur_surv = matrix(c(1, 0.5, 0.25), 3, 4),
            emis = rand_matrix(3, 4))
  expect_bitwise(do.call(call_loop, b), do.call(call_loop, modifyList(b, list(init_dist = c(0.1, 0.2, 0.3, 0.4)))))
})

test_that("bad arguments raise Rcpp's conditions; the leftmost decides", {
  not_matrix <- list(cls = "Rcpp::not_a_matrix", msg = "Not a matrix.")
  incompatible <- function(type) {
    list(cls = "Rcpp::not_compatible",
         msg = sprintf("Not compatible with requested type: [type=%s; target=double].", type))
  }
  bad_values <- list(
    list(value = c(0.5, 0.5), matrix_only = TRUE, want = not_matrix),
    list(value = array(0.5, c(2, 2, 2)), matrix_only = TRUE, want = not_matrix),
    list(value = matrix("a", 2, 2), want = incompatible("character")),
    list(value = c("a", "b"), want = incompatible("character")),
    list(value = data.frame(a = 1:2, b = 1:2), want = incompatible("list")),
    list(value = NULL, want = incompatible("NULL")),
    list(value = list(1, 2), want = incompatible("list")),
    list(value = sum, want = incompatible("builtin")),
    list(value = globalenv(), want = incompatible("environment"))
  )
  for (name in names(routines)) {
    r <- routines[[name]]
    n_args <- length(r$args())
    for (bad in bad_values) for (pos in seq_len(n_args)) {
      if (isTRUE(bad$matrix_only) && pos == 1) next
      args <- r$args()
      args[pos] <- list(bad$value)
      # a later bad argument never changes the message
      if (pos < n_args) args[[n_args]] <- "later"
      err <- tryCatch(do.call(r$call, args), error = identity)
      expect_identical(class(err), c(bad$want$cls, "C++Error", "error", "condition"))
      expect_identical(conditionMessage(err), bad$want$msg)
    }
  }
})

test_that("kernel errors are catchable by class and ignore a caller's stop()", {
  stop <- function(...) "intercepted"
  a <- loop_args()
  a$emis <- a$emis[, 1, drop = FALSE]
  for (cls in c("std::out_of_range", "C++Error", "error")) {
    caught <- tryCatch(do.call(call_loop, a), condition = function(e) if (inherits(e, cls)) "caught")
    expect_identical(caught, "caught")
  }
  err <- tryCatch(do.call(call_loop, a), error = identity)
  expect_identical(conditionMessage(err), "Mat::operator(): index out of bounds")
})

test_that("a failed call leaves its arguments unchanged and the next call unaffected", {
  for (r in routines) {
    good <- r$args()
    want <- do.call(r$call, good)
    bad <- good
    bad$emis <- bad$emis[, 1, drop = FALSE] > 0.5  # logical, and too narrow
    snapshot <- lapply(bad, function(x) x + 0)
    expect_error(do.call(r$call, bad), class = "std::out_of_range")
    expect_identical(lapply(bad, function(x) x + 0), snapshot)
    expect_bitwise(do.call(r$call, good), want)
    expect_identical(good, r$args())
  }
})

test_that("the library exports the entry points and both kernels by name", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Quendal"]][["path"]]
  symbols <- system2(nm, c("-DC", "--defined-only", shQuote(so)), stdout = TRUE)
  for (name in c("R_init_Quendal", "_Quendal_loop", "_Quendal_iloop",
                 paste0("loop(arma::Row<double> const&, arma::Mat<double> const&, ",
                        "arma::Mat<double> const&, arma::Mat<double> const&, arma::Mat<double> const&)"),
                 paste0("iloop(arma::Row<double> const&, arma::Mat<double> const&, ",
                        "arma::Mat<double> const&, arma::Mat<double> const&)"))) {
    expect_true(any(endsWith(symbols, paste(" T", name))), info = name)
  }
})

test_that("the core's headers include nothing of R, Rcpp or Armadillo", {
  # installed with the package, as another package's compiled code would
  # find them
  dir <- system.file("include", "quendal", package = "Quendal", mustWork = TRUE)
  headers <- list.files(dir, pattern = "\\.h$", full.names = TRUE)
  expect_true(length(headers) >= 10)
  for (header in headers) {
    includes <- grep("^\\s*#\\s*include", readLines(header), value = TRUE)
    expect_false(any(grepl("<R[._A-Za-z]|Rcpp|[Aa]rmadillo|Rinternals|Rmath", includes)),
                 info = basename(header))
  }
})
