# Fits on the user's future plan: elapsed seconds on 1, 2 and 4 local
# workers (plan(sequential), then plan(multisession, workers = w)) and the
# speed-ups, with a check that every plan gives the same log-likelihood.
#   - 16 series of 3000 points, two states, negative binomial sojourns
#     (fits of several series: the optimisations of the search on the
#     workers, or, past quendal.sum_size, the sums over the series);
#   - one series of 3000 points with 16 starts;
#   - with `big`: 1,000 series of 2,000 points, two states, Poisson
#     sojourns, on 4 workers: elapsed time and the peak memory of this
#     process (VmHWM), which holds the series and the model;
#   - with `before LIB`: the first fit under the sequential plan with the
#     installation in LIB (the code before the plan's work) against this
#     one, each the lowest of three runs in a fresh process.
#
#   Rscript bench/scaling.R [big] [before LIB]
suppressMessages(library(Quendal))
library(future)

args <- commandArgs(trailingOnly = TRUE)
big <- "big" %in% args
before <- if ("before" %in% args) args[[match("before", args) + 1L]]

cat(sprintf("%d cores; R %s; future %s, future.apply %s\n", parallel::detectCores(),
            getRversion(), packageVersion("future"), packageVersion("future.apply")))

simulated <- function(n_series, n, sojourn, seed) {
  set.seed(seed)
  durations <- if (sojourn == "negbin") {
    duration_table(cbind(dnbinom(0:(n - 1), 3, mu = 9), dnbinom(0:(n - 1), 2, mu = 5)))
  } else {
    duration_poisson(c(9, 5))
  }
  lapply(seq_len(n_series), function(i) {
    states <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), durations)
    rnorm(n, c(0, 2)[states])
  })
}

elapsed <- function(expr) {
  gc()
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(seconds = proc.time()[["elapsed"]] - started, value = value)
}

on_workers <- function(label, fit_it) {
  rows <- list()
  reference <- NULL
  for (workers in c(1L, 2L, 4L)) {
    if (workers == 1L) plan(sequential) else plan(multisession, workers = workers)
    # the workers start before the clock does
    if (workers > 1L) invisible(future.apply::future_lapply(seq_len(workers), identity))
    run <- elapsed(suppressWarnings(fit_it()))
    loglik <- as.numeric(logLik(run$value))
    if (is.null(reference)) reference <- run$value
    same <- identical(coef(run$value), coef(reference)) &&
      identical(logLik(run$value), logLik(reference))
    rows[[workers]] <- data.frame(workers = workers, seconds = round(run$seconds, 1),
                                  speed_up = NA_real_, loglik = round(loglik, 3),
                                  identical = same)
  }
  plan(sequential)
  table <- do.call(rbind, rows)
  table$speed_up <- round(table$seconds[1L] / table$seconds, 2)
  cat("\n", label, "\n", sep = "")
  print(table, row.names = FALSE)
  invisible(table)
}

many <- simulated(16, 3000, "negbin", 1)
on_workers("16 series x 3000 points, negative binomial sojourns (default search)", function() {
  set.seed(1)
  hsmm_fit(many, 2, sojourn = "negbin", verbose = FALSE)
})

one <- simulated(1, 3000, "negbin", 2)[[1L]]
on_workers("1 series x 3000 points, negative binomial sojourns, 16 starts", function() {
  set.seed(1)
  hsmm_fit(one, 2, sojourn = "negbin", starts = 16, verbose = FALSE)
})

if (!is.null(before)) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(Quendal))",
    "set.seed(1)",
    "d <- cbind(dnbinom(0:2999, 3, mu = 9), dnbinom(0:2999, 2, mu = 5))",
    "y <- lapply(1:16, function(i) {",
    "  s <- hsmm_simulate(3000, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_table(d))",
    "  rnorm(3000, c(0, 2)[s])})",
    "t <- system.time({set.seed(1); f <- suppressWarnings(hsmm_fit(y, 2, sojourn = 'negbin', verbose = FALSE))})",
    "cat(t[['elapsed']], format(as.numeric(logLik(f)), digits = 17), '\\n')"), script)
  timing <- function(lib) {
    runs <- vapply(1:3, function(i) {
      out <- system2("Rscript", script, stdout = TRUE, env = paste0("R_LIBS=", lib))
      as.numeric(strsplit(trimws(out[length(out)]), " ")[[1L]][1L])
    }, numeric(1))
    min(runs)
  }
  now <- .libPaths()[1L]
  old <- timing(before)
  new <- timing(now)
  cat(sprintf("\nsequential plan, 16 series x 3000: before %.1f s (%s), now %.1f s (%s): %+.1f%%\n",
              old, before, new, now, 100 * (new / old - 1)))
}

if (big) {
  series <- simulated(1000, 2000, "poisson", 3)
  peak_mb <- function() {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024
  }
  plan(multisession, workers = 4)
  invisible(future.apply::future_lapply(1:4, identity))
  run <- elapsed(suppressWarnings(hsmm_fit(series, 2, sojourn = "poisson", verbose = FALSE)))
  plan(sequential)
  cat(sprintf(paste("\n1000 series x 2000 points, Poisson sojourns, 4 workers: %.0f s,",
                    "log-likelihood %.3f, peak memory of this process %.0f MB\n"),
              run$seconds, as.numeric(logLik(run$value)), peak_mb()))
}
