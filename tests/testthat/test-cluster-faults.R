# Faults of a cluster under a fit or confint(): an interrupt, a worker that
# stops answering, a worker's own error, a cluster used after it was
# stopped.  The interrupts and stopped workers are real: each runs in a
# child R process that makes its own PSOCK cluster and writes what happened
# to files, while this process sends the signals and cleans up whatever is
# left.

skip_without_processes <- function() {
  skip_if(nzchar(Sys.getenv("QUENDAL_SANITIZER")), "no worker processes under instrumentation")
  skip_on_cran()
  skip_on_os("windows")  # signals
}

# What every child runs first: the package, tell(name, value) to hand a
# value to this process (written whole, then renamed, so that it is never
# read half written), outcome(expr) to record how a call ended and how long
# it took, and the child's own process id.
child_prelude <- quote({
  library(Quendal)
  tell <- function(name, value) {
    path <- file.path(dir, name)
    saveRDS(value, paste0(path, ".part"))
    invisible(file.rename(paste0(path, ".part"), path))
  }
  outcome <- function(expr) {
    began <- proc.time()[["elapsed"]]
    out <- tryCatch({
      expr
      list(class = "done", message = "")
    }, interrupt = function(i) list(class = "interrupt", message = ""),
    error = function(e) list(class = class(e), message = conditionMessage(e)))
    out$seconds <- proc.time()[["elapsed"]] - began
    out
  }
  tell("child", Sys.getpid())
})

# Starts `body` (a quoted block) in a child Rscript with this session's
# libraries, and returns the directory it talks through (`dir` there).
start_child <- function(body) {
  dir <- tempfile("cluster-faults-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  blocks <- c(as.list(child_prelude)[-1], as.list(body)[-1])
  writeLines(c(sprintf("dir <- %s", deparse(dir)),
               vapply(blocks, function(e) paste(deparse(e), collapse = "\n"), "")), script)
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = file.path(dir, "output.txt"), stderr = file.path(dir, "output.txt"),
          env = paste0("R_LIBS=", shQuote(libraries)))
  dir
}

# Waits for the first file of `dir` whose name matches `pattern`; its name,
# or NULL after `seconds` (a child that hangs fails the test, it does not
# hang the suite).
wait_for_file <- function(dir, pattern, seconds = 60) {
  deadline <- Sys.time() + seconds
  repeat {
    found <- list.files(dir, pattern = pattern)
    if (length(found)) return(found[1L])
    if (Sys.time() > deadline) return(NULL)
    Sys.sleep(0.02)
  }
}

# The value the child told under `name`; an error of the test, with the
# child's output, if it never came.
told <- function(dir, name, seconds = 60) {
  found <- wait_for_file(dir, paste0("^", name, "$"), seconds)
  if (is.null(found)) {
    output <- file.path(dir, "output.txt")
    stop(sprintf("the child did not tell `%s` within %d seconds; its output:\n%s", name, seconds,
                 if (file.exists(output)) paste(readLines(output), collapse = "\n") else ""),
         call. = FALSE)
  }
  readRDS(file.path(dir, found))
}

# Whether `pid` is still one of ours: the child or a PSOCK worker, not a
# process that got the number after ours ended.
ours <- function(pid) {
  args <- suppressWarnings(system2("ps", c("-o", "args=", "-p", pid), stdout = TRUE,
                                   stderr = FALSE))
  length(args) > 0L && grepl("workRSOCK|cluster-faults-", args[1L])
}

gone_within <- function(pids, seconds) {
  deadline <- Sys.time() + seconds
  while (any(vapply(pids, ours, TRUE))) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

# Continues and kills whatever the child left, whatever happened.
clean_up <- function(dir) {
  pids <- unlist(lapply(c("workers", "child"), function(name) {
    path <- file.path(dir, name)
    if (file.exists(path)) unlist(readRDS(path))
  }))
  left <- Filter(ours, pids)
  if (length(left)) {
    tools::pskill(left, tools::SIGCONT)
    tools::pskill(left, tools::SIGKILL)
  }
  unlink(dir, recursive = TRUE)
}

# A fit on a 2-worker cluster whose first density on each worker takes a
# second and drops a file "busy-<pid>" as it starts, so that this process
# can signal while the workers owe answers.  The child tells "result" with
# the outcome of that fit, of a second fit on the same cluster (and whether
# it equals the fit without a cluster), what the workers answer then and
# what they still hold.
interrupted_fit <- quote({
  cluster <- parallel::makeCluster(2)
  tell("workers", unlist(parallel::clusterCall(cluster, Sys.getpid)))
  options(quendal.worker_timeout = timeout)
  slow <- local({
    where <- dir
    master <- Sys.getpid()
    normal <- hsmm_normal()
    hsmm_family("slow normal", c("mean", "sd"), function(y, theta) {
      if (Sys.getpid() != master && is.null(getOption("quendal.test.slept"))) {
        options(quendal.test.slept = TRUE)
        file.create(file.path(where, paste0("busy-", Sys.getpid())))
        Sys.sleep(1)
      }
      stats::dnorm(y, theta[["mean"]], theta[["sd"]])
    }, normal$cdf, normal$random, c("identity", "log"), normal$start)
  })
  set.seed(1)
  series <- list(c(rnorm(60), rnorm(60, 3)), c(rnorm(50, 3), rnorm(50)))
  first <- outcome(hsmm_fit(series, 2, emission = slow, starts = 2, cluster = cluster))
  set.seed(2)
  again <- tryCatch(hsmm_fit(series, 2, starts = 1, cluster = cluster), error = function(e) e)
  set.seed(2)
  alone <- hsmm_fit(series, 2, starts = 1)
  open <- !inherits(again, "error")
  tell("result", list(
    first = first,
    again = if (open) list(class = "done", message = "")
            else list(class = class(again), message = conditionMessage(again)),
    same = open && identical(coef(again), coef(alone)) && identical(again$loglik, alone$loglik),
    answers = if (open) unlist(parallel::clusterCall(cluster, Sys.getpid)),
    sums = if (open) unlist(parallel::clusterEvalQ(cluster, 1 + 1)),
    held = if (open) parallel::clusterCall(cluster, function() ls(Quendal:::worker_store))))
  if (open) parallel::stopCluster(cluster)
})

test_that("an interrupt during a cluster fit leaves the cluster as it was, holding nothing", {
  skip_without_processes()
  dir <- start_child(as.call(c(as.name("{"), quote(timeout <- 20),
                               as.list(interrupted_fit)[-1])))
  on.exit(clean_up(dir), add = TRUE)
  child <- told(dir, "child")
  workers <- told(dir, "workers")
  expect_false(is.null(wait_for_file(dir, "^busy-")))
  tools::pskill(child, tools::SIGINT)
  result <- told(dir, "result")
  expect_identical(result$first$class, "interrupt")
  # the answers owed were read and dropped: the next fit is the fit
  # without a cluster, and the workers answer their own calls
  expect_identical(result$again$class, "done")
  expect_true(result$same)
  expect_identical(result$answers, workers)
  expect_identical(result$sums, c(2, 2))
  # the interrupted fit's series were forgotten
  expect_identical(result$held, list(character(0), character(0)))
})

test_that("an interrupt that a stopped worker keeps from settling stops the cluster and says so", {
  skip_without_processes()
  dir <- start_child(as.call(c(as.name("{"), quote(timeout <- 2),
                               as.list(interrupted_fit)[-1])))
  on.exit(clean_up(dir), add = TRUE)
  child <- told(dir, "child")
  told(dir, "workers")
  busy <- wait_for_file(dir, "^busy-")
  expect_false(is.null(busy))
  stopped <- as.integer(sub("^busy-", "", busy))
  tools::pskill(stopped, tools::SIGSTOP)
  tools::pskill(child, tools::SIGINT)
  result <- told(dir, "result")
  expect_true(all(c("quendal_cluster_interrupted", "quendal_cluster_error") %in%
                    result$first$class))
  expect_match(result$first$message, paste(
    "interrupted while the workers of `cluster` were busy, and worker [12] on localhost did",
    "not finish within 2 seconds, so the cluster has been stopped; make a new one"))
  expect_true(all(c("quendal_cluster_stopped", "quendal_cluster_error") %in%
                    result$again$class))
  expect_match(result$again$message, "`cluster` has been stopped (after this: interrupted",
               fixed = TRUE)
  # continued, the stopped worker finds its connection closed and quits
  tools::pskill(stopped, tools::SIGCONT)
  expect_true(gone_within(stopped, 20))
})

test_that("a stopped worker ends a fit, a profile and a bootstrap after the time limit", {
  skip_without_processes()
  dir <- start_child(quote({
    clusters <- replicate(3, parallel::makeCluster(2), simplify = FALSE)
    tell("workers", lapply(clusters, function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))))
    set.seed(3)
    series <- list(c(rnorm(40), rnorm(40, 3)), c(rnorm(30, 3), rnorm(30)))
    fit <- hsmm_fit(series, 2, starts = 1)
    tell("ready", TRUE)
    while (!file.exists(file.path(dir, "go"))) Sys.sleep(0.02)
    options(quendal.worker_timeout = 1)
    tell("result", list(
      fit = outcome(hsmm_fit(series, 2, starts = 1, cluster = clusters[[1]])),
      again = outcome(hsmm_fit(series, 2, starts = 1, cluster = clusters[[1]])),
      profile = outcome(confint(fit, method = "profile", cluster = clusters[[2]])),
      bootstrap = outcome(confint(fit, method = "bootstrap", nsim = 4, cluster = clusters[[3]]))))
  }))
  on.exit(clean_up(dir), add = TRUE)
  workers <- told(dir, "workers")
  told(dir, "ready")
  stopped <- vapply(workers, `[[`, 0L, 2L)
  tools::pskill(stopped, tools::SIGSTOP)
  writeLines("go", file.path(dir, "go"))
  result <- told(dir, "result")
  for (call in c("fit", "profile", "bootstrap")) {
    got <- result[[call]]
    expect_true(all(c("quendal_cluster_timeout", "quendal_cluster_error") %in% got$class),
                info = call)
    expect_match(got$message, paste(
      "worker 2 of `cluster` on localhost did not answer within 1 second (the option",
      "`quendal.worker_timeout`): it may be stopped, hung or cut off, so the cluster has been",
      "stopped; make a new one with parallel::makeCluster()"), fixed = TRUE, info = call)
    # it waited the time limit, and not the socket's 30 days
    expect_gte(got$seconds, 1)
    expect_lt(got$seconds, 30)
  }
  expect_true(all(c("quendal_cluster_stopped", "quendal_cluster_error") %in% result$again$class))
  expect_match(result$again$message,
               "`cluster` has been stopped (after this: worker 2 of `cluster` on localhost did",
               fixed = TRUE)
  tools::pskill(stopped, tools::SIGCONT)
  expect_true(gone_within(unlist(workers), 20))
})

test_that("requests give what parallel's calls give, long ones written a piece at a time", {
  skip_without_processes()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  limit <- socketTimeout(cluster[[1]]$con)
  pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
  expect_identical(unlist(Quendal:::on_every_worker(cluster, Sys.getpid)), pids)
  expect_identical(Quendal:::on_each_worker(cluster, function(x) x + Sys.getpid(), list(1, 2)),
                   list(pids[[1]] + 1, pids[[2]] + 2))
  # more jobs than workers, NULL values among them
  jobs <- c(1:7, NA)
  expect_identical(Quendal:::over_workers(cluster, jobs, function(x, y) if (!is.na(x)) x * y,
                                          y = 10),
                   c(as.list(1:7 * 10), list(NULL)))
  expect_identical(Quendal:::over_workers(cluster, jobs, function(x, y) if (!is.na(x)) x * y,
                                          y = 10),
                   Quendal:::run_through_parallel(cluster, function(x, y) if (!is.na(x)) x * y,
                                                  lapply(jobs, function(x) list(x, y = 10)),
                                                  NULL))
  # 1.6 MB each way, in pieces of 64 KiB
  long <- runif(2e5)
  expect_identical(Quendal:::over_workers(cluster, list(long, rev(long)), identity),
                   list(long, rev(long)))
  # the sockets keep their own limits
  expect_identical(socketTimeout(cluster[[1]]$con), limit)
})

test_that("an error on the workers comes back as one, and leaves the cluster in step", {
  skip_without_processes()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  normal <- hsmm_normal()
  master <- Sys.getpid()
  broken <- hsmm_family("broken", c("mean", "sd"), function(y, theta) {
    if (Sys.getpid() != master) stop("no densities here")
    stats::dnorm(y, theta[["mean"]], theta[["sd"]])
  }, normal$cdf, normal$random, c("identity", "log"), normal$start)
  series <- list(c(rnorm(40), rnorm(40, 3)), c(rnorm(30, 3), rnorm(30)))
  expect_error(hsmm_fit(series, 2, emission = broken, starts = 1, cluster = cluster),
               "worker [12] of `cluster` on localhost failed: .*no densities here",
               class = "quendal_worker_error")
  # both workers failed; each answer was read, and the fit's series forgotten
  expect_identical(parallel::clusterEvalQ(cluster, 1 + 1), list(2, 2))
  held <- function() parallel::clusterCall(cluster, function() ls(Quendal:::worker_store))
  expect_identical(held(), list(character(0), character(0)))
  # the second worker cannot take its series: the first forgets its own
  parallel::clusterCall(cluster[2], function() lockEnvironment(Quendal:::worker_store))
  expect_error(hsmm_fit(series, 2, starts = 1, cluster = cluster),
               "worker 2 of `cluster` on localhost failed: .*locked environment",
               class = "quendal_worker_error")
  expect_identical(held(), list(character(0), character(0)))
})

test_that("a cluster stopped before the call, or a wrong time limit, is said at once", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  # whole sojourns of both states, so that the fit determines every parameter
  set.seed(301)
  series <- rnorm(100, rep(c(0, 3, 0, 3, 0), each = 20))
  fit <- hsmm_fit(series, 2, starts = 1)
  unused <- structure(list(), class = c("SOCKcluster", "cluster"))
  old <- options(quendal.worker_timeout = NULL)
  on.exit(options(old))
  for (limit in list(-1, 0, "60", c(1, 2), NA_real_)) {
    options(quendal.worker_timeout = limit)
    expect_error(hsmm_fit(series, 2, cluster = unused),
                 "option `quendal.worker_timeout` must be a positive number of seconds",
                 class = "quendal_argument_error", info = deparse(limit))
    expect_error(confint(fit, method = "bootstrap", cluster = unused),
                 "option `quendal.worker_timeout`", class = "quendal_argument_error")
  }
  options(quendal.worker_timeout = NULL)
  skip_without_processes()
  cluster <- parallel::makeCluster(1)
  parallel::stopCluster(cluster)
  expect_error(hsmm_fit(series, 2, cluster = cluster),
               "`cluster` has been stopped (its connection to worker 1 is closed)", fixed = TRUE,
               class = "quendal_cluster_stopped")
  expect_error(confint(fit, method = "profile", cluster = cluster),
               class = "quendal_cluster_stopped")
})
