# Every .Call routine, and the R functions over them, on a corpus of inputs
# (several K and T, tables with and without zero tails, Poisson means by
# state and by start time, geometric sojourns, missing rows, values far
# outside the double range, a transition matrix per time point, every
# sweep option), run against two installed libraries, each in a process of
# its own; the results, errors included, must be identical().  For changes
# to the compiled code that must not change a bit:
#
#   Rscript tools/compare-routines.R LIB_BEFORE LIB_AFTER
#
# It adapts to the routines' arguments in either library: the sweep
# routines took the durations' marks as attributes (four arguments) before
# they took the kind and the options (six), and then the first sojourn's
# lengths (seven: NULL but in the cases of a first sojourn of its own,
# which a library without it leaves out and the comparison then skips).
args <- commandArgs(TRUE)

corpus <- function() {
  set.seed(20261231)
  no_self <- function(K) {
    if (K == 1) return(matrix(1, 1, 1))
    m <- matrix(runif(K * K), K)
    diag(m) <- 0
    m / rowSums(m)
  }
  table_of <- function(T, K, end = NULL) {
    pmf <- sapply(seq_len(K), function(m) {
      p <- dpois(0:(T - 2), 2 + 3 * m)
      if (!is.null(end)) p[-seq_len(min(end + m, T - 1))] <- 0
      p / max(sum(p), 1e-300)
    })
    pmf <- matrix(pmf, T - 1, K)
    surv <- rbind(1, 1 - apply(pmf, 2, cumsum))
    surv[surv < 0] <- 0
    structure(list(pmf = pmf, surv = surv), class = c("duration_table", "quendal_durations"))
  }
  poisson_of <- function(mean) structure(list(mean = mean), class = c("duration_poisson", "quendal_durations"))
  geometric_of <- function(prob) structure(list(prob = prob), class = c("duration_geometric", "quendal_durations"))
  cases <- list()
  add <- function(name, init, trans, durations, emis, first = NULL) {
    cases[[name]] <<- list(init_dist = init, trans = trans, durations = durations, emis = emis,
                           first = first)
  }
  for (K in c(1, 2, 3, 5, 9)) {
    for (T in c(1, 2, 12, 240)) {
      if (T < 2 && K > 3) next
      init <- rep(1 / K, K)
      trans <- no_self(K)
      emis <- matrix(runif(T * K, 0.05, 1), T, K)
      id <- sprintf("K%d T%d", K, T)
      if (T >= 2) {
        add(paste(id, "table"), init, trans, table_of(T, K), emis)
        add(paste(id, "table, zero tail"), init, trans, table_of(T, K, 4), emis)
        missing <- emis
        missing[seq(1, T, by = 3), ] <- 1
        add(paste(id, "table, missing rows"), init, trans, table_of(T, K, 6), missing)
      }
      add(paste(id, "Poisson"), init, trans, poisson_of(runif(K, 0.5, 9)), emis)
      add(paste(id, "Poisson, zero mean"), init, trans, poisson_of(c(0, runif(K - 1, 1, 4))), emis)
      add(paste(id, "Poisson by start"), init, trans, poisson_of(matrix(runif(T * K, 0.3, 12), T, K)), emis)
      add(paste(id, "Poisson by start, repeated"), init, trans,
          poisson_of(matrix(sample(c(1.5, 4), T * K, TRUE), T, K)), emis)
      add(paste(id, "Poisson, extreme emissions"), init, trans, poisson_of(runif(K, 1, 6)), emis^80)
      add(paste(id, "Poisson, tiny emissions"), init, trans, poisson_of(runif(K, 1, 6)), emis * 1e-300)
      add(paste(id, "geometric"), init, trans, geometric_of(runif(K, 0.5, 0.95)), emis)
      add(paste(id, "geometric, extreme"), init, trans, geometric_of(runif(K, 0.5, 0.95)), emis^200)
      if (T >= 2) {
        varying <- array(unlist(lapply(seq_len(T), function(t) no_self(K))), c(K, K, T))
        add(paste(id, "Poisson, trans by time"), init, varying, poisson_of(runif(K, 1, 6)), emis)
        add(paste(id, "table, trans by time"), init, varying, table_of(T, K, 5), emis)
        add(paste(id, "geometric, trans by time"), init, varying, geometric_of(runif(K, 0.5, 0.9)), emis)
      }
      add(paste(id, "Poisson, NaN emission"), init, trans, poisson_of(runif(K, 1, 6)),
          replace(emis, 1, NaN))
      add(paste(id, "Poisson, impossible"), init, trans, poisson_of(runif(K, 1, 6)),
          replace(emis, seq(1, length(emis), by = T), 0))
    }
  }
  # a rounded zero that the data demand (the rare fallback to every term)
  y <- 35 + rnorm(300, sd = 0.1)
  add("long sojourn the data demand", c(0.5, 0.5), no_self(2), poisson_of(c(3, 3)),
      cbind(dnorm(y, 0), dnorm(y, 35)))
  add("long sojourn, negligible ends", c(0.5, 0.5), no_self(2), poisson_of(c(3, 0.3)),
      cbind(dnorm(y, 0), dnorm(y, 35)))
  # the first sojourn's lengths of its own: a table that ends within the
  # series (or not), with each kind of the others'
  set.seed(20270101)
  first_table <- function(rows, K) {
    pmf <- matrix(runif(rows * K), rows, K)
    pmf <- sweep(pmf, 2, colSums(pmf), "/")
    surv <- pmax(rbind(1, 1 - apply(pmf, 2, cumsum)), 0)
    surv[rows + 1, ] <- 0  # the table's end
    structure(list(pmf = pmf, surv = surv), class = c("duration_table", "quendal_durations"))
  }
  for (K in c(1, 2, 3, 5)) {
    for (T in c(1, 2, 12, 240)) {
      init <- rep(1 / K, K)
      trans <- no_self(K)
      emis <- matrix(runif(T * K, 0.05, 1), T, K)
      for (rows in c(3, T + 4)) {
        first <- first_table(rows, K)
        id <- sprintf("K%d T%d, first of %d rows", K, T, rows)
        if (T >= 2) add(paste(id, "table"), init, trans, table_of(T, K, 4), emis, first)
        add(paste(id, "Poisson"), init, trans, poisson_of(runif(K, 0.5, 9)), emis, first)
        add(paste(id, "Poisson by start"), init, trans,
            poisson_of(matrix(runif(T * K, 0.3, 12), T, K)), emis, first)
        add(paste(id, "Poisson, extreme emissions"), init, trans, poisson_of(runif(K, 1, 6)),
            emis^80, first)
        if (T >= 2) {
          varying <- array(unlist(lapply(seq_len(T), function(t) no_self(K))), c(K, K, T))
          add(paste(id, "table, trans by time"), init, varying, table_of(T, K, 5), emis, first)
        }
      }
    }
  }
  cases
}

# The sweep options a case is run with, as marks on the durations.
marks <- list(none = character(0), whole = "whole_sweeps", recurrence = "values_by_recurrence",
              negligible = "negligible_ends")

run_library <- function(lib, out) {
  library(Quendal, lib.loc = lib)
  ns <- asNamespace("Quendal")
  calls <- getDLLRegisteredRoutines("Quendal")$.Call
  n_parameters <- calls[["_Quendal_posterior"]]$numParameters
  new_style <- n_parameters >= 6L
  kind_of <- function(d) {
    if (inherits(d, "duration_table")) 1L else if (inherits(d, "duration_poisson")) 2L else NA_integer_
  }
  flags_of <- function(d) {
    sum(c(1L, 2L, 4L)[c(!is.null(attr(d, "whole_sweeps", exact = TRUE)),
                        !is.null(attr(d, "values_by_recurrence", exact = TRUE)),
                        !is.null(attr(d, "negligible_ends", exact = TRUE)))])
  }
  sweep <- function(routine, x) {
    a <- list(x$init_dist, x$trans, x$durations, x$emis)
    if (new_style) a <- c(a, list(kind_of(x$durations), flags_of(x$durations)))
    if (n_parameters >= 7L) a <- c(a, list(x$first))
    do.call(.Call, c(list(paste0("_Quendal_", routine)), a, PACKAGE = "Quendal"))
  }
  hmm_what <- function(what) {
    if (new_style) c(scale = 1L, log_scale = 2L, loglik = 3L, predictive = 4L)[[what]] else what
  }
  safely <- function(expr) {
    tryCatch(expr, error = function(e) list(error = class(e), message = conditionMessage(e)))
  }
  results <- list()
  for (name in names(cases <- corpus())) {
    x0 <- cases[[name]]
    if (!is.null(x0$first) && n_parameters < 7L) next
    geometric <- inherits(x0$durations, "duration_geometric")
    for (mark in names(marks)) {
      if (geometric && mark != "none") next
      x <- x0
      for (m in marks[[mark]]) attr(x$durations, m) <- TRUE
      key <- paste(name, mark, sep = " / ")
      r <- list()
      if (geometric) {
        for (what in c("scale", "log_scale", "loglik", "predictive")) {
          r[[paste0("hmm_forward ", what)]] <- safely(.Call("_Quendal_hmm_forward", x$init_dist, x$trans,
                                                            x$durations$prob, x$emis, hmm_what(what),
                                                            PACKAGE = "Quendal"))
        }
        for (g in c(FALSE, TRUE)) {
          r[[paste("hmm_smooth", g)]] <- safely(.Call("_Quendal_hmm_smooth", x$init_dist, x$trans,
                                                      x$durations$prob, x$emis, g, PACKAGE = "Quendal"))
        }
        r$hmm_viterbi <- safely(.Call("_Quendal_hmm_viterbi", x$init_dist, x$trans, x$durations$prob,
                                      x$emis, PACKAGE = "Quendal"))
      } else {
        for (routine in c("scale", "loglik", "log_scale", "posterior", "gradient", "gradient_support",
                          "predictive", "viterbi")) {
          r[[routine]] <- safely(sweep(routine, x))
        }
      }
      # the R functions over them
      model <- c(list(x$init_dist, x$trans, x$durations, x$emis),
                 if (!is.null(x$first)) list(first = x$first))
      r$hsmm_loglik <- safely(do.call(hsmm_loglik, model))
      r$hsmm_scale <- safely(do.call(hsmm_scale, model))
      r$hsmm_scale_log <- safely(do.call(hsmm_scale, c(model, log = TRUE)))
      r$hsmm_posterior <- safely(do.call(hsmm_posterior, model))
      r$hsmm_viterbi <- safely(do.call(hsmm_viterbi, model))
      r$hsmm_gradient <- safely(do.call(hsmm_gradient, model))
      # the kernels, on every case they take
      if (mark == "none" && is.matrix(x$trans)) {
        if (inherits(x$durations, "duration_table")) {
          r$loop <- safely(.Call("_Quendal_loop", x$init_dist, x$trans, x$durations$pmf,
                                 x$durations$surv, x$emis, PACKAGE = "Quendal"))
        } else if (is.matrix(x$durations$mean)) {
          r$iloop <- safely(.Call("_Quendal_iloop", x$init_dist, x$trans, x$durations$mean, x$emis,
                                  PACKAGE = "Quendal"))
        }
      }
      results[[key]] <- r
    }
  }
  # the kernels' refusals: too few rows, too many states
  bad <- list(list(0.5, matrix(1), matrix(0.5, 2, 1), matrix(1, 3, 1), matrix(1, 3, 1)),
              list(c(0.5, 0.5), diag(2), matrix(0.5, 1, 2), matrix(1, 2, 2), matrix(1, 3, 2)),
              list(numeric(0), matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 1, 0), matrix(0, 1, 0)))
  refusals <- list()
  for (i in seq_along(bad)) {
    refusals[[paste("loop", i)]] <- safely(do.call(.Call, c("_Quendal_loop", bad[[i]], PACKAGE = "Quendal")))
    refusals[[paste("iloop", i)]] <- safely(do.call(.Call, c("_Quendal_iloop", bad[[i]][-4], PACKAGE = "Quendal")))
  }
  results$refusals <- refusals
  # the compiled families and negative binomial columns
  set.seed(3)
  y <- rnorm(40)
  theta <- cbind(c(0, 2, -1), c(1, 0.5, 2))
  families <- list()
  emis <- .Call("_Quendal_builtin_emission", 1L, y, theta, NULL, 40L, PACKAGE = "Quendal")
  families$normal <- emis
  families$normal_sums <- .Call("_Quendal_builtin_gradient_sums", 1L, y, theta, NULL,
                                matrix(runif(120), 40), emis, PACKAGE = "Quendal")
  families$poisson <- safely(.Call("_Quendal_builtin_emission", 2L, rpois(30, 4), cbind(c(2, 6)), NULL,
                                   30L, PACKAGE = "Quendal"))
  families$gamma <- safely(.Call("_Quendal_builtin_emission", 3L, rgamma(30, 2), cbind(c(2, 6), c(1, 3)),
                                 NULL, 30L, PACKAGE = "Quendal"))
  families$unknown <- safely(.Call("_Quendal_builtin_emission", 4L, y, theta, NULL, 40L, PACKAGE = "Quendal"))
  for (size in c(0.5, 2, 40)) {
    families[[paste("negbin", size)]] <- safely(.Call("_Quendal_negbin_columns", size, 7, 200, TRUE,
                                                      PACKAGE = "Quendal"))
  }
  results$families <- families
  saveRDS(results, out)
}

if (length(args) == 3 && args[[1]] == "--run") {
  run_library(args[[2]], args[[3]])
} else if (length(args) == 2) {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  outs <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
  for (i in 1:2) {
    status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--run", args[[i]], outs[[i]]))
    if (status != 0) stop("the run against ", args[[i]], " failed")
  }
  before <- readRDS(outs[[1]])
  after <- readRDS(outs[[2]])
  # the cases of a first sojourn of its own, where only one library has it
  only <- setdiff(union(names(before), names(after)), intersect(names(before), names(after)))
  stopifnot(all(grepl(", first of ", only, fixed = TRUE)))
  if (length(only)) {
    cat(sprintf("%d cases of a first sojourn of its own left out: one library has none\n",
                length(only)))
  }
  before <- before[setdiff(names(before), only)]
  after <- after[names(before)]
  differing <- character(0)
  calls <- 0L
  for (key in names(before)) {
    stopifnot(identical(names(before[[key]]), names(after[[key]])))
    for (part in names(before[[key]])) {
      calls <- calls + 1L
      if (!identical(before[[key]][[part]], after[[key]][[part]])) {
        differing <- c(differing, paste(key, part, sep = ": "))
      }
    }
  }
  cat(sprintf("%d cases, %d results compared with identical(): %d differ\n",
              length(before), calls, length(differing)))
  if (length(differing)) {
    cat(paste0("  ", head(differing, 40), "\n"), sep = "")
    quit(status = 1)
  }
} else {
  cat("usage: Rscript tools/compare-routines.R LIB_BEFORE LIB_AFTER\n", file = stderr())
  quit(status = 2)
}
