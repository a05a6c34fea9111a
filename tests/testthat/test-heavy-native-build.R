# The package built with -O3 -march=native (flags from a private Makevars,
# as a user's R might bring them) gives the same bits as this build, and
# contains no fused multiply-add.  The build takes minutes, so the test runs
# in its own step (tools/check-heavy.sh), not in the test command.

source_dir <- normalizePath(test_path("..", ".."), mustWork = FALSE)

test_that("an -O3 -march=native build gives identical results", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "not under a sanitizer or valgrind")
  skip_if_not(file.exists(file.path(source_dir, "inst", "include", "quendal", "forward.h")),
              "package source not available")
  work <- tempfile("native")
  dir.create(file.path(work, "lib"), recursive = TRUE)
  makevars <- file.path(work, "Makevars")
  flags <- "-O3 -march=native -ffp-contract=fast"
  writeLines(c(paste("CXXFLAGS =", flags), paste("CXX17FLAGS =", flags)), makevars)
  # build from a copy so that no object files are left in the source tree
  file.copy(source_dir, work, recursive = TRUE)
  copy <- file.path(work, basename(source_dir))
  unlink(list.files(file.path(copy, "src"), pattern = "\\.(o|so)$", full.names = TRUE))
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(file.path(work, "lib")), shQuote(copy)),
                 env = paste0("R_MAKEVARS_USER=", shQuote(makevars)), stdout = TRUE, stderr = TRUE)
  expect_true(any(grepl("-O3 -march=native", log, fixed = TRUE)), info = paste(log, collapse = "\n"))
  so <- file.path(work, "lib", "Quendal", "libs", "Quendal.so")
  expect_true(file.exists(so), info = paste(log, collapse = "\n"))

  # the same random cases through both builds
  cases <- file.path(work, "cases.rds")
  set.seed(2024)
  inputs <- lapply(1:40, function(i) {
    n_times <- sample(c(1:6, 30, 80), 1)
    n_states <- sample(c(1:6, 9, 17), 1)
    special <- i %% 3 == 0
    means <- matrix(runif(n_times * n_states, 0, 6), n_times, n_states)
    list(loop = list(rand_entries(n_states, special), rand_matrix(n_states, n_states, special),
                     rand_matrix(n_times, n_states, special), rand_matrix(n_times, n_states, special),
                     rand_matrix(n_times, n_states, special)),
         iloop = list(rand_entries(n_states, special), rand_matrix(n_states, n_states, special),
                      means, rand_matrix(n_times, n_states, special)),
         # the package's own sweeps: plain inputs, and inputs that overflow
         # the scaled recursion so that the wide numbers are used
         model = list(runif(n_states), rand_matrix(n_states, n_states),
                      if (i %% 2) list(pmf = rand_matrix(n_times, n_states), surv = rand_matrix(n_times, n_states))
                      else list(mean = if (i %% 4) means else means[1, ] * 40),
                      rand_matrix(n_times, n_states)^(if (i %% 5 == 0) 60 else 1),
                      # the kind of the durations and the sweep options
                      Quendal:::duration_code[[if (i %% 2) "table" else "poisson"]], 0L,
                      # the first sojourn's table, now and then
                      if (i %% 3 == 0) list(pmf = rand_matrix(n_times, n_states),
                                            surv = rand_matrix(n_times, n_states))))
  })
  # the compiled objective of a few fits' models (the outlines hold no
  # function that these call), at a few points
  eruptions <- faithful$eruptions
  x <- (faithful$waiting - mean(faithful$waiting)) / 10
  both <- cbind(level = eruptions, size = faithful$waiting)
  both[c(3, 40), "size"] <- NA
  models <- list(
    objective_model(eruptions, 3, sojourn = "negbin"),
    objective_model(eruptions, 2, sojourn = hsmm_sojourn("nonparametric", max_length = 5)),
    objective_model(eruptions, 3, sojourn = "geometric", transition_formula = ~ x,
                    data = data.frame(x = x)),
    objective_model(eruptions, 2, sojourn_formula = ~ x, data = data.frame(x = x)),
    objective_model(both, 2, emission = list(level = "normal", size = "gamma"),
                    emission_formula = list(level = ~ x), data = data.frame(x = x)))
  objectives <- lapply(models, function(model) {
    list(outline = Quendal:::compiled_objective_outline(model), points = points_about(model, 3))
  })
  inputs <- lapply(seq_along(inputs), function(i) {
    c(inputs[[i]], list(objective = if (i <= length(objectives)) objectives[[i]]))
  })
  saveRDS(inputs, cases)
  results <- file.path(work, "results.rds")
  sweeps <- c("_Quendal_scale", "_Quendal_log_scale", "_Quendal_posterior", "_Quendal_gradient",
              "_Quendal_viterbi")
  script <- sprintf(paste0(
    "library(Quendal, lib.loc = '%s'); inputs <- readRDS('%s'); ",
    "sweeps <- ", deparse1(sweeps), "; ",
    "out <- lapply(inputs, function(x) list(",
    "loop = do.call(.Call, c(list('_Quendal_loop'), x$loop, PACKAGE = 'Quendal')), ",
    "iloop = do.call(.Call, c(list('_Quendal_iloop'), x$iloop, PACKAGE = 'Quendal')), ",
    "sweeps = lapply(sweeps, function(r) do.call(.Call, c(list(r), x$model, PACKAGE = 'Quendal'))), ",
    "objective = if (!is.null(x$objective)) {",
    "  pointer <- .Call('_Quendal_objective', x$objective$outline, PACKAGE = 'Quendal'); ",
    "  lapply(x$objective$points, function(p) .Call('_Quendal_objective_evaluate', pointer, p, 3L, ",
    "                                                  PACKAGE = 'Quendal'))})); ",
    "saveRDS(out, '%s')"), file.path(work, "lib"), cases, results)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)))
  native <- readRDS(results)
  for (i in seq_along(inputs)) {
    expect_bitwise(native[[i]]$loop, do.call(call_loop, inputs[[i]]$loop), paste("loop case", i))
    expect_bitwise(native[[i]]$iloop, do.call(call_iloop, inputs[[i]]$iloop), paste("iloop case", i))
    here <- lapply(sweeps, function(r) do.call(.Call, c(list(r), inputs[[i]]$model, PACKAGE = "Quendal")))
    expect_identical(native[[i]]$sweeps, here, info = paste("sweeps, case", i))
    if (!is.null(inputs[[i]]$objective)) {
      objective <- Quendal:::compiled_objective(models[[i]])
      expect_identical(native[[i]]$objective, lapply(inputs[[i]]$objective$points, objective$fn_gr),
                       info = paste("objective, case", i))
    }
  }

  objdump <- Sys.which("objdump")
  if (nzchar(objdump)) {
    code <- system2(objdump, c("-d", shQuote(so)), stdout = TRUE)
    expect_false(any(grepl("\\bv?f(n)?m(add|sub)[0-9]{3}", code)), info = "fused multiply-add in the native build")
  }
  unlink(work, recursive = TRUE)
})
