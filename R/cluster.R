# Fits and intervals spread over the workers of a cluster from the parallel
# package: the series a fit keeps on the workers, and the requests to them.
#
# Requests go over the nodes' sockets in parallel's own messages, but not
# through its blocking receive: a worker that stops answering (stopped,
# hung, cut off) then ends the call after a time the user sets rather than
# after the socket's 30 days, and an interrupt leaves no worker owing an
# answer that the next call would take for its own.  A cluster whose state
# cannot be known after a fault is stopped, and the error says so.  Clusters
# of other nodes (MPI) go through parallel's functions, without these.

# ---------------------------------------------------------------------------
# What the workers hold and run
# ---------------------------------------------------------------------------

# Series held by cluster workers, by key, in each worker's copy of the
# package.
worker_store <- new.env(parent = emptyenv())

# What the workers run.  They are functions of the package namespace, so
# that sending them sends no data along.
worker_receive <- function(piece) {
  piece$model <- bare_model(piece$model)
  piece$rows <- observed_rows(piece$model)
  assign(piece$key, piece, envir = worker_store)
  NULL
}

worker_evaluate <- function(key, par, gradient) {
  piece <- get(key, envir = worker_store)
  list(ids = piece$ids,
       values = if (length(piece$ids)) series_values(par, piece$model, gradient = gradient,
                                                       rows = piece$rows))
}

worker_forget <- function(key) {
  if (exists(key, envir = worker_store)) rm(list = key, envir = worker_store)
  NULL
}

# What a worker runs for a cluster without sockets: `what` on the arguments
# of one job.
worker_apply <- function(args, what) do.call(what, args, quote = TRUE)

# ---------------------------------------------------------------------------
# Time limits and faults
# ---------------------------------------------------------------------------

# The longest a worker may take over one request by default, in seconds.
# An evaluation of a fit takes far less; a bootstrap refit or one
# parameter's profile of a long series may take minutes.
default_worker_timeout <- 3600

# After an interrupt, the longest the answers that the workers still owe
# are awaited (or the timeout, if shorter), in seconds.
settle_limit <- 10

# The time limit of a request, `getOption("quendal.worker_timeout")`.
worker_timeout <- function(call = NULL) {
  seconds <- getOption("quendal.worker_timeout", default_worker_timeout)
  if (!is_number_vector(seconds) || length(seconds) != 1L || is.na(seconds) || seconds <= 0) {
    argument_error(sprintf(paste("the option `quendal.worker_timeout` must be a positive number",
                                 "of seconds (or Inf), got %s"), describe(seconds)), call)
  }
  as.double(seconds)
}

# A fault of the cluster, of class "quendal_cluster_error" and
# "quendal_cluster_<kind>": "lost" (a worker's connection broke), "timeout"
# (a worker did not answer in time), "interrupted" (an interrupt found the
# workers in a state that could not be settled) or "stopped" (the cluster
# was stopped before).
cluster_fault <- function(message, kind) {
  structure(class = c(paste0("quendal_cluster_", kind), "quendal_cluster_error", "error",
                      "condition"),
            list(message = message, call = NULL))
}

# `cluster` as hsmm_fit() and confint() take it: NULL, or a cluster that is
# still open.  The time limit is checked here too, so that a wrong one is
# said before anything is sent.
check_cluster <- function(cluster, call) {
  if (is.null(cluster)) return(invisible(NULL))
  if (!inherits(cluster, "cluster")) {
    argument_error(sprintf(paste("`cluster` must be NULL or a cluster from",
                                 "parallel::makeCluster(), got %s"), describe(cluster)), call)
  }
  worker_timeout(call)
  refuse_stopped(cluster)
}

# The faults that stopped clusters, by the ids of their connections, so
# that a later call says why a cluster is closed even where the first error
# was caught on the way (a search goes on past a failed start).
stopped_by <- new.env(parent = emptyenv())

connection_id <- function(con) format(attr(con, "conn_id"))

refuse_stopped <- function(cluster, cons = socket_cons(cluster)) {
  for (w in seq_along(cons)) {
    if (!connection_open(cons[[w]])) {
      why <- stopped_by[[connection_id(cons[[w]])]]
      what <- if (is.null(why)) sprintf("its connection to worker %d is closed", w)
              else paste("after this:", why)
      stop(cluster_fault(sprintf("`cluster` has been stopped (%s); make a new one with %s",
                                 what, "parallel::makeCluster()"), "stopped"))
    }
  }
  invisible(NULL)
}

# The connections of the nodes, when all are sockets; NULL otherwise.
socket_cons <- function(cluster) {
  cons <- vector("list", length(cluster))
  for (w in seq_along(cluster)) {
    node <- cluster[[w]]
    if (!is.list(node) || !inherits(node$con, "sockconn")) return(NULL)
    cons[[w]] <- node$con
  }
  cons
}

# Whether a connection is still the one it was: a closed connection's
# number may since have gone to another.
connection_open <- function(con) {
  as.integer(con) %in% getAllConnections() &&
    identical(attr(getConnection(con), "conn_id"), attr(con, "conn_id"))
}

cluster_open <- function(cluster) {
  cons <- socket_cons(cluster)
  all(vapply(cons, connection_open, TRUE))
}

# Gives up on the cluster of `run` after the fault `cause`: stops the
# workers that can still be told (those with no message half through) and
# closes every connection (a worker that reads the end of its connection
# quits too), then signals the fault.
give_up <- function(run, cause, kind) {
  run$stopped <- TRUE
  for (w in seq_along(run$cons)) {
    con <- run$cons[[w]]
    if (!connection_open(con)) next
    assign(connection_id(con), cause, envir = stopped_by)
    if (!run$in_transfer[w] && run$offset[w] == 0L) {
      done <- serialize(list(type = "DONE", data = NULL, tag = NULL), NULL, xdr = run$xdr[w])
      try(if (isTRUE(socketSelect(list(con), write = TRUE, timeout = 0))) writeBin(done, con),
          silent = TRUE)
    }
    try(close(con), silent = TRUE)
  }
  stop(cluster_fault(paste0(cause, ", so the cluster has been stopped; make a new one with ",
                            "parallel::makeCluster()"), kind))
}

# "worker 2 of `cluster` on localhost", or without `cluster`.
worker_words <- function(run, w, of = TRUE) {
  host <- run$cluster[[w]]$host
  sprintf("worker %d%s%s", w, if (of) " of `cluster`" else "",
          if (is.character(host) && length(host) == 1L) paste(" on", host) else "")
}

seconds_words <- function(seconds) {
  sprintf("%s second%s", format(seconds), if (seconds == 1) "" else "s")
}

lost <- function(run, w, e) {
  give_up(run, sprintf("a worker of `cluster` was lost (%s: %s)", worker_words(run, w, of = FALSE),
                       conditionMessage(e)), "lost")
}

# Within a run, a worker silent past its deadline; the caller says what it
# was waiting for (timed_out(), settle()).
silent <- function(w) {
  stop(structure(class = c("quendal_silent_worker", "condition"), list(worker = w, message = "",
                                                                        call = NULL)))
}

timed_out <- function(run, w) {
  give_up(run, sprintf(paste("%s did not answer within %s (the option",
                             "`quendal.worker_timeout`): it may be stopped, hung or cut off"),
                       worker_words(run, w), seconds_words(run$timeout)), "timeout")
}

# ---------------------------------------------------------------------------
# Requests
# ---------------------------------------------------------------------------

now <- function() proc.time()[["elapsed"]]

# A request longer than this is written a piece at a time, each when the
# socket can take it, so that a stopped reader holds up the write no longer
# than the time limit, and an interrupt between pieces leaves a message
# that can be finished.  A shorter one goes straight into the socket's
# buffer, which holds nothing else then: a worker reads the whole of a
# request before it answers, and gets the next one after that.
piece_size <- 65536L

# What one run of requests is doing, worker by worker: the job each is on
# (0 when it owes nothing), the time by which it must have answered, the
# request still to be written and how much of it was written, and whether
# a read or write of its socket is under way.  An interrupt can come inside
# one (R's socket waits do not hold it back), and a message left half
# through can be neither finished nor skipped.  The last request made is
# kept, for workers that get the same one.
new_run <- function(cluster, cons, timeout) {
  n <- length(cluster)
  run <- new.env(parent = emptyenv())
  run$cluster <- cluster
  run$cons <- cons
  run$xdr <- !vapply(cluster, inherits, TRUE, "SOCK0node")
  run$timeout <- timeout
  run$job <- integer(n)
  run$deadline <- rep(Inf, n)
  run$unsent <- vector("list", n)
  run$offset <- integer(n)
  run$in_transfer <- logical(n)
  run$last <- list(args = NULL, xdr = NA, bytes = NULL)
  run$stopped <- FALSE
  run
}

# Bounds each read and write of the run's sockets by `seconds` (a message
# half through when a worker stops), and returns the limits they had.
bound_sockets <- function(run, seconds) {
  if (!is.finite(seconds)) return(NULL)
  limits <- numeric(length(run$cons))
  for (w in seq_along(limits)) limits[w] <- socketTimeout(run$cons[[w]], max(ceiling(seconds), 1))
  limits
}

restore_sockets <- function(run, limits) {
  if (run$stopped) return(invisible(NULL))
  for (w in seq_along(limits)) socketTimeout(run$cons[[w]], limits[w])
}

# parallel's message for a call of `fun` on `args`.
request <- function(run, fun, args, xdr) {
  last <- run$last
  if (!identical(last$xdr, xdr) || !identical(last$args, args)) {
    last <- list(args = args, xdr = xdr,
                 bytes = serialize(list(type = "EXEC", tag = NULL,
                                        data = list(fun = fun, args = args, return = TRUE,
                                                    tag = NULL)),
                                   NULL, xdr = xdr))
    run$last <- last
  }
  last$bytes
}

# Writes what is left of worker `w`'s request by `deadline`.
write_rest <- function(run, w, deadline) {
  con <- run$cons[[w]]
  repeat {
    bytes <- run$unsent[[w]]
    if (is.null(bytes)) return(invisible(NULL))
    if (length(bytes) > piece_size) {
      left <- deadline - now()
      if (left <= 0) silent(w)
      if (!isTRUE(socketSelect(list(con), write = TRUE, timeout = if (is.finite(left)) left))) {
        next
      }
    }
    suspendInterrupts({
      from <- run$offset[w]
      to <- min(length(bytes), from + piece_size)
      run$in_transfer[w] <- TRUE
      failure <- tryCatch({
        writeBin(if (from == 0L && to == length(bytes)) bytes else bytes[(from + 1L):to], con)
        NULL
      }, error = function(e) e)
      if (!is.null(failure)) {
        if (now() >= deadline) silent(w) else lost(run, w, failure)
      }
      run$in_transfer[w] <- FALSE
      if (to == length(bytes)) {
        run$unsent[w] <- list(NULL)
        run$offset[w] <- 0L
      } else {
        run$offset[w] <- to
      }
    })
  }
}

# Reads the next message of worker `w` by `deadline` (at once if `ready`),
# and returns the value it carries: a worker's error as a "try-error".
read_message <- function(run, w, deadline, ready = FALSE) {
  con <- run$cons[[w]]
  while (!ready) {
    left <- deadline - now()
    if (left <= 0) silent(w)
    ready <- isTRUE(socketSelect(list(con), timeout = if (is.finite(left)) left))
  }
  suspendInterrupts({
    run$in_transfer[w] <- TRUE
    received <- tryCatch(unserialize(con), error = function(e) e)
    if (inherits(received, "error")) {
      if (now() >= deadline) silent(w) else lost(run, w, received)
    }
    run$in_transfer[w] <- FALSE
  })
  if (!is.list(received) || !identical(received$type, "VALUE")) {
    lost(run, w, simpleError("it sent something other than an answer"))
  }
  received$value
}

# The next answer of a worker on a job: list(worker, job, value).
next_answer <- function(run) {
  repeat {
    busy <- which(run$job > 0L)
    first <- busy[which.min(run$deadline[busy])]
    left <- run$deadline[first] - now()
    if (left <= 0) timed_out(run, first)
    ready <- socketSelect(run$cons[busy], timeout = if (is.finite(left)) left)
    if (any(ready)) break
  }
  w <- busy[which(ready)[1L]]
  value <- withCallingHandlers(read_message(run, w, run$deadline[w], ready = TRUE),
                               quendal_silent_worker = function(s) timed_out(run, w))
  job <- run$job[w]
  run$job[w] <- 0L
  list(worker = w, job = job, value = value)
}

# After an interrupt: every worker that owes an answer gets the rest of a
# request half written, then a request to send back a token; its messages
# are read and dropped up to the token.  A worker interrupted too (Ctrl-C
# reaches the workers of a local cluster) drops its job and answers the
# token at once.  What cannot be settled within `settle_limit` seconds, or
# a second interrupt, stops the cluster, with an error that says so;
# otherwise the interrupt goes on as it came.
settle <- function(run) {
  torn <- which(run$in_transfer)
  if (length(torn)) {
    give_up(run, sprintf("interrupted while a message to or from %s was half through",
                         worker_words(run, torn[1L])), "interrupted")
  }
  # a request of which nothing was written is dropped
  for (w in which(run$job > 0L & run$offset == 0L & !vapply(run$unsent, is.null, TRUE))) {
    run$unsent[w] <- list(NULL)
    run$job[w] <- 0L
  }
  owing <- which(run$job > 0L)
  if (!length(owing)) return(invisible(NULL))
  limit <- min(settle_limit, run$timeout)
  deadline <- now() + limit
  bound_sockets(run, limit)
  token <- sprintf("settled %d %s", Sys.getpid(), format(as.numeric(Sys.time()) * 1e6, digits = 22))
  problem <- tryCatch({
    for (w in owing) {
      write_rest(run, w, deadline)
      run$unsent[w] <- list(request(run, identity, list(token), run$xdr[w]))
      write_rest(run, w, deadline)
    }
    for (w in owing) {
      while (!identical(read_message(run, w, deadline), token)) NULL
      run$job[w] <- 0L
    }
    NULL
  }, quendal_silent_worker = function(s) {
    sprintf("%s did not finish within %s", worker_words(run, s$worker, of = FALSE),
            seconds_words(limit))
  }, interrupt = function(i) "interrupted again")
  if (!is.null(problem)) {
    give_up(run, sprintf("interrupted while the workers of `cluster` were busy, and %s", problem),
            "interrupted")
  }
  invisible(NULL)
}

# Runs `fun` on the workers of `cluster` once for each element of `jobs`
# (lists of arguments) and returns the values in the order of `jobs`.  A
# worker has one request at a time; `worker_of` gives the worker of each
# job, or NULL for the first that is free.  A fault of the cluster stops
# it, with an error of class "quendal_cluster_error"; an error that a
# worker raises comes back here once the others have answered, and the
# cluster stays usable.
run_on_workers <- function(cluster, fun, jobs, worker_of = NULL) {
  if (!length(jobs)) return(list())
  cons <- socket_cons(cluster)
  if (is.null(cons)) return(run_through_parallel(cluster, fun, jobs, worker_of))
  refuse_stopped(cluster, cons)
  run <- new_run(cluster, cons, worker_timeout())
  limits <- bound_sockets(run, run$timeout)
  on.exit(restore_sockets(run, limits))
  values <- vector("list", length(jobs))
  to_send <- seq_along(jobs)
  failure <- NULL
  withCallingHandlers({
    repeat {
      for (w in which(run$job == 0L)) {
        if (!is.null(failure) || !length(to_send)) break
        mine <- if (is.null(worker_of)) to_send[1L] else to_send[worker_of[to_send] == w][1L]
        if (is.na(mine)) next
        to_send <- to_send[to_send != mine]
        bytes <- request(run, fun, jobs[[mine]], run$xdr[w])
        suspendInterrupts({
          run$job[w] <- mine
          run$deadline[w] <- now() + run$timeout
          run$unsent[w] <- list(bytes)
        })
        withCallingHandlers(write_rest(run, w, run$deadline[w]),
                            quendal_silent_worker = function(s) timed_out(run, w))
      }
      if (all(run$job == 0L)) break
      answer <- next_answer(run)
      if (inherits(answer$value, "try-error")) {
        if (is.null(failure)) failure <- answer
      } else {
        values[answer$job] <- list(answer$value)
      }
    }
  }, interrupt = function(i) settle(run))
  if (!is.null(failure)) {
    stop(structure(class = c("quendal_worker_error", "error", "condition"), list(
      message = sprintf("%s failed: %s", worker_words(run, failure$worker),
                        sub("\n$", "", as.character(failure$value))),
      call = NULL)))
  }
  values
}

# Clusters of other nodes: parallel's own calls, which wait as long as
# their connections do.
run_through_parallel <- function(cluster, fun, jobs, worker_of) {
  if (!is.null(worker_of)) cluster <- cluster[worker_of]
  parallel::clusterApply(cluster, jobs, worker_apply, what = fun)
}

# The same call on every worker.
on_every_worker <- function(cluster, fun, ...) {
  run_on_workers(cluster, fun, rep(list(list(...)), length(cluster)), seq_along(cluster))
}

# One call on each worker, with the arguments `args[[w]]` on worker `w`.
on_each_worker <- function(cluster, fun, args) {
  run_on_workers(cluster, fun, lapply(args, list), seq_along(cluster))
}

# `fun(x, ...)` for each element `x` of `X`, on whichever worker is free.
over_workers <- function(cluster, X, fun, ...) {
  more <- list(...)
  run_on_workers(cluster, fun, lapply(X, function(x) c(list(x), more)))
}

# ---------------------------------------------------------------------------
# A fit's objective on the workers
# ---------------------------------------------------------------------------

# Sends the series to the workers once, balanced by the cost of each
# (proportional to its squared length), and returns the evaluator.
cluster_evaluator <- function(model, cluster) {
  n_workers <- length(cluster)
  load <- numeric(n_workers)
  owner <- integer(length(model$y))
  for (i in order(-model$n_times)) {
    owner[i] <- which.min(load)
    load[owner[i]] <- load[owner[i]] + model$n_times[i]^2
  }
  key <- sprintf("fit_%d_%s", Sys.getpid(), format(as.numeric(Sys.time()) * 1e6, digits = 22))
  pieces <- lapply(seq_len(n_workers), function(w) {
    mine <- which(owner == w)
    list(key = key, ids = mine, model = model_subset(model, mine))
  })
  # stopped on the way (an interrupt, a worker's error), the objective that
  # would forget the series is never made: the workers that took theirs
  # forget them here
  received <- FALSE
  on.exit(if (!received && cluster_open(cluster)) {
    try(on_every_worker(cluster, worker_forget, key), silent = TRUE)
  })
  on_each_worker(cluster, worker_receive, pieces)
  received <- TRUE
  # the workers unpack `par` themselves
  evaluate <- function(par, gradient, at = NULL) {
    returned <- on_every_worker(cluster, worker_evaluate, key, par, gradient)
    values <- vector("list", length(model$y))
    for (worker in returned) values[worker$ids] <- worker$values
    values
  }
  # after a fault that stopped the cluster, its workers have quit
  attr(evaluate, "close") <- function() {
    if (cluster_open(cluster)) try(on_every_worker(cluster, worker_forget, key), silent = TRUE)
  }
  evaluate
}
