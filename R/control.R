# How a fit searches: a classed control object (as lmerControl() is for
# lme4), made once by hsmm_fit() from its arguments, which the objective
# and the search read.

# The control of a fit of `model`: `optim`, the settings of optim() (by
# default `maxit = 500` and `reltol = 1e-10`, and the user's `control`);
# `ndeps`, the first step of the Hessian's differences in units of each
# parameter's scale; `starts`, the number of starts optimised to
# convergence, and `thorough`, whether that is the default or more (see
# thorough_for()); `user`, the candidates from the user's `start` (NULL
# without), and `only_user`, whether they are all there is (a `start`
# without `starts`); `progress`, NULL or a function that shows what is
# being done (a bar tied to the frame `envir`); `cluster`, NULL or the
# cluster the series are spread over; `nested`, whether the search is a
# rough one of a model nested in the fit's (nested_control()); `call`, the
# user's call, which errors show.  How long a worker may take over a
# request is the option `quendal.worker_timeout`, read at each request
# (R/cluster.R).
fit_control <- function(control = list(), starts = NULL, start = NULL, verbose = FALSE,
                        cluster = NULL, model = NULL, call = NULL, envir = parent.frame()) {
  check_cluster(cluster, call)
  only_user <- !is.null(start) && is.null(starts)
  if (!is.null(starts)) starts <- check_count(starts, "starts", 1L, call)
  if (!is.list(control)) {
    argument_error(sprintf("`control` must be a list of settings for optim(), got %s",
                           describe(control)), call)
  }
  if (!isTRUE(verbose) && !isFALSE(verbose)) {
    argument_error(sprintf("`verbose` must be TRUE or FALSE, got %s", describe(verbose)), call)
  }
  # more starts than the default never optimise fewer candidates from the data
  thorough <- is.null(starts) || starts >= default_starts(model)
  if (is.null(starts)) starts <- default_starts(model)
  nodes <- check_nodes(control$nodes, call)
  control$nodes <- NULL
  structure(list(
    optim = utils::modifyList(list(maxit = 500L, reltol = 1e-10), control), nodes = nodes,
    ndeps = if (is.numeric(control$ndeps)) control$ndeps else 1e-3,
    starts = starts, thorough = thorough,
    user = if (!is.null(start)) user_candidates(start, model, call), only_user = only_user,
    progress = if (verbose) fit_progress(envir), cluster = cluster, nested = FALSE,
    call = call), class = "hsmm_control")
}

# The control of the search of a model nested in the fit's: the same
# settings without the user's start, `thorough` as the search of a fit of
# its own or rough (only its starts are wanted), its progress labelled.
nested_control <- function(control, thorough, label) {
  control$user <- NULL
  control$only_user <- FALSE
  control$nested <- !thorough
  control$thorough <- thorough
  control$call <- NULL
  progress <- control$progress
  control$progress <- if (!is.null(progress)) function(what) progress(paste0(label, ": ", what))
  control
}

#' @export
print.hsmm_control <- function(x, ...) {
  cat(sprintf("Control of a fit: %s optimised to convergence%s%s; optim() %s\n",
              n_word(x$starts, "start"), if (x$thorough) ", thorough" else "",
              if (!is.null(x$cluster)) sprintf(", over %s", n_word(length(x$cluster), "worker"))
              else "",
              paste(sprintf("%s = %s", names(x$optim), vapply(x$optim, format, "")),
                    collapse = ", ")))
  invisible(x)
}
