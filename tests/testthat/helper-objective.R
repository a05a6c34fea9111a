# Helpers of the tests of a fit's objective.

# The model hsmm_fit() would fit, without the search.
objective_model <- function(y, n_states, emission = "normal", sojourn = "poisson",
                            sojourn_formula = NULL, emission_formula = NULL,
                            transition_formula = NULL, data = NULL, transitions = NULL,
                            init_dist = NULL) {
  hsmm_model(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
             transition_formula, data, transitions, init_dist)
}

# The objective in R of a model (the compiled one switched off).
r_objective <- function(model) {
  withr::with_options(list(quendal.compiled_objective = FALSE),
                      Quendal:::model_objective(model))
}

# Identical, NA and NaN alike: R's arithmetic may carry either where the
# compiled code has NaN.  With `exact = FALSE`, equal to 1e-12 relative.
same_values <- function(object, expected, exact = TRUE) {
  if (!identical(is.na(object), is.na(expected))) return(FALSE)
  object <- object[!is.na(object)]
  expected <- expected[!is.na(expected)]
  if (exact) return(identical(object, expected))
  isTRUE(all.equal(object, expected, tolerance = 1e-12))
}

expect_same_values <- function(object, expected, info = NULL, exact = TRUE) {
  expect(same_values(object, expected, exact),
         sprintf("%s: %s differs from %s", paste(info, collapse = " "),
                 paste(format(object, digits = 17), collapse = " "),
                 paste(format(expected, digits = 17), collapse = " ")))
}

# Whether R's matrix products are those of the reference BLAS (or R's own,
# the same code), which adds the terms of a product of a model matrix and
# coefficients column by column, as the compiled code does: an optimised
# BLAS may add them otherwise, and the values of models with covariates
# then agree to rounding only.
reference_blas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  !nzchar(blas) || grepl("libRblas|/blas/libblas|libblas\\.so", blas) &&
    !grepl("openblas|mkl|atlas|blis", blas, ignore.case = TRUE)
}

# The compiled objective's value, gradient and both in one call against
# the R objective's at each point of `points`; and those of another, asked
# for the gradient first (the compiled objective keeps tables and emission
# matrices from one evaluation to the next while their parameters stay the
# same).  One expectation, which names what differs.
expect_same_objective <- function(model, points, info = NULL,
                                  exact = is.null(model$designs$sojourn) &&
                                    is.null(model$designs$transition) &&
                                    is.null(model$designs$emission) || reference_blas()) {
  compiled <- Quendal:::compiled_objective(model)
  other <- Quendal:::compiled_objective(model)
  reference <- r_objective(model)
  differ <- character(0)
  same <- function(object, expected, what) {
    if (!same_values(object, expected, exact)) differ <<- c(differ, what)
  }
  for (k in seq_along(points)) {
    p <- points[[k]]
    at <- paste("point", k)
    value <- reference$fn(p)
    gradient <- reference$gr(p)
    same(other$gr(p), gradient, paste(at, "gradient first"))
    same(other$fn(p), value, paste(at, "then value"))
    same(compiled$fn(p), value, paste(at, "value"))
    same(compiled$gr(p), gradient, paste(at, "gradient"))
    both <- compiled$fn_gr(p)
    same(both$value, value, paste(at, "value of both"))
    same(both$gradient, gradient, paste(at, "gradient of both"))
  }
  expect(length(differ) == 0L, sprintf("%s: the compiled objective differs (%s)", info,
                                       paste(differ, collapse = "; ")))
  invisible(compiled)
}

# The data start of a model and `n - 1` points about it.
points_about <- function(model, n = 3, sd = 0.3, seed = 1) {
  start <- Quendal:::data_start(model)
  set.seed(seed)
  c(list(start), lapply(seq_len(n - 1L), function(k) start + stats::rnorm(length(start), sd = sd)))
}
