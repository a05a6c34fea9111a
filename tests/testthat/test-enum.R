# The codes that R and the compiled code share have one source,
# inst/include/quendal/codes.h; tools/enum.R writes R/enum.R from it.

test_that("R/enum.R holds the codes of the compiled code's header", {
  root <- test_path("..", "..")
  generator <- file.path(root, "tools", "enum.R")
  skip_if_not(file.exists(generator), "package source not available")
  tools <- new.env()
  sys.source(generator, tools)
  # the header installed with the package, which the library was built from
  header <- system.file("include", "quendal", "codes.h", package = "Quendal", mustWork = TRUE)
  codes <- tools$enum_codes(header)
  expect_setequal(names(codes), c("family_code", "duration_code", "sweep_flag", "forward_output",
                                  "emission_form", "sojourn_code", "transition_code",
                                  "objective_output"))
  for (name in names(codes)) {
    expect_identical(get(name, envir = asNamespace("Quendal")), codes[[name]], info = name)
  }
  # and the file in the source tree is the generator's output, unedited
  source_enum <- file.path(root, "R", "enum.R")
  skip_if_not(file.exists(source_enum), "package source not available")
  expect_identical(readLines(source_enum), tools$enum_source(codes))
})

test_that("the compiled code reads the codes as R writes them", {
  model <- list(init_dist = c(0.4, 0.6), trans = matrix(c(0, 1, 1, 0), 2),
                emis = matrix(c(0.2, 0.5, 0.9, 0.4, 0.7, 0.1), 3))
  table <- duration_table(cbind(c(0.5, 0.5), c(0.2, 0.8)))
  poisson <- duration_poisson(c(2, 3))
  geometric <- duration_geometric(c(0.6, 0.7))
  scale <- function(durations, kind) {
    .Call("_Quendal_scale", model$init_dist, model$trans, durations, model$emis, kind, 0L, NULL,
          PACKAGE = "Quendal")
  }
  code <- Quendal:::duration_code
  expect_identical(Quendal:::duration_kind(table), code[["table"]])
  expect_identical(Quendal:::duration_kind(poisson), code[["poisson"]])
  expect_identical(Quendal:::duration_kind(geometric), code[["geometric"]])
  expect_identical(Quendal:::duration_kind(unclass(table)), NA_integer_)
  expect_identical(scale(table, code[["table"]]),
                   hsmm_scale(model$init_dist, model$trans, table, model$emis))
  expect_identical(scale(poisson, code[["poisson"]]),
                   hsmm_scale(model$init_dist, model$trans, poisson, model$emis))
  # a kind the exact recursion has not: R says what is wrong
  for (kind in list(code[["geometric"]], NA_integer_, 1, 9L)) {
    expect_null(scale(table, kind))
  }
  expect_error(.Call("_Quendal_posterior", model$init_dist, model$trans, table, model$emis, 9L, 0L,
                     NULL, PACKAGE = "Quendal"), "kind must be")
  expect_error(.Call("_Quendal_posterior", model$init_dist, model$trans, table, model$emis,
                     code[["table"]], NA_integer_, NULL, PACKAGE = "Quendal"), "options must be")
  # the sweep flags, as the marks on the durations give them
  flags <- Quendal:::sweep_flag
  marked <- structure(poisson, whole_sweeps = TRUE, negligible_ends = TRUE)
  expect_identical(Quendal:::sweep_options(marked), flags[["whole"]] + flags[["negligible_ends"]])
  expect_identical(Quendal:::sweep_options(poisson), 0L)
  # the forward outputs of the hidden Markov routine
  output <- Quendal:::forward_output
  hmm_forward <- function(what) {
    .Call("_Quendal_hmm_forward", model$init_dist, model$trans, geometric$stay, model$emis, what,
          PACKAGE = "Quendal")
  }
  expect_identical(hmm_forward(output[["loglik"]]),
                   hsmm_loglik(model$init_dist, model$trans, geometric, model$emis))
  expect_identical(hmm_forward(output[["log_scale"]]), log(hmm_forward(output[["scale"]])))
  expect_identical(dim(hmm_forward(output[["predictive"]])), c(3L, 2L))
  expect_error(hmm_forward(5L), "what must be")
})
