# Fits and intervals spread over the workers of a cluster from the parallel
# package: the series a fit keeps on the workers, and the calls to them.

# Series held by cluster workers, by key, in each worker's copy of the
# package.
worker_store <- new.env(parent = emptyenv())

# What the workers run.  They are functions of the package namespace, so
# that sending them sends no data along.
worker_receive <- function(piece) {
  piece$rows <- observed_rows(piece$layout)
  assign(piece$key, piece, envir = worker_store)
  NULL
}

worker_evaluate <- function(key, par, gradient) {
  piece <- get(key, envir = worker_store)
  list(ids = piece$ids,
       values = if (length(piece$ids)) series_values(par, piece$layout, gradient = gradient,
                                                       rows = piece$rows))
}

worker_forget <- function(key) {
  if (exists(key, envir = worker_store)) rm(list = key, envir = worker_store)
  NULL
}

# `expr`, a call to the workers of `cluster`.  A worker that died, before
# or during the call, breaks its connection, and the cluster cannot be
# used again: it is stopped, and the error says what happened and what to
# do.  Errors that the workers raise themselves pass through.
on_cluster <- function(cluster, expr) {
  tryCatch(expr, error = function(e) {
    if (!grepl("connection|SIGPIPE", conditionMessage(e))) stop(e)
    for (node in cluster) {
      try(suppressWarnings(parallel::stopCluster(structure(list(node), class = class(cluster)))),
          silent = TRUE)
      if (!is.null(node$con)) try(close(node$con), silent = TRUE)
    }
    stop(structure(class = c("quendal_cluster_error", "error", "condition"), list(
      message = sprintf(paste("a worker of `cluster` was lost (%s), so the cluster has been",
                              "stopped; make a new one with parallel::makeCluster() and fit",
                              "again"), conditionMessage(e)),
      call = NULL)))
  })
}

# Sends the series to the workers once, balanced by the cost of each
# (proportional to its squared length), and returns the evaluator.
cluster_evaluator <- function(layout, cluster) {
  n_workers <- length(cluster)
  load <- numeric(n_workers)
  owner <- integer(length(layout$y))
  for (i in order(-layout$n_times)) {
    owner[i] <- which.min(load)
    load[owner[i]] <- load[owner[i]] + layout$n_times[i]^2
  }
  key <- sprintf("fit_%d_%s", Sys.getpid(), format(as.numeric(Sys.time()) * 1e6, digits = 22))
  pieces <- lapply(seq_len(n_workers), function(w) {
    mine <- which(owner == w)
    own <- layout
    own$y <- layout$y[mine]
    own$observed_at <- layout$observed_at[mine]
    own$n_times <- layout$n_times[mine]
    if (!is.null(layout$design)) own$design <- layout$design[mine]
    if (!is.null(layout$emission_design)) own$emission_design <- layout$emission_design[mine]
    if (!is.null(layout$trans_design)) own$trans_design <- layout$trans_design[mine]
    list(key = key, ids = mine, layout = own)
  })
  on_cluster(cluster, parallel::clusterApply(cluster, pieces, worker_receive))
  # the workers unpack `par` themselves
  evaluate <- function(par, gradient, model = NULL) {
    returned <- on_cluster(cluster, parallel::clusterCall(cluster, worker_evaluate, key, par,
                                                          gradient))
    values <- vector("list", length(layout$y))
    for (worker in returned) values[worker$ids] <- worker$values
    values
  }
  attr(evaluate, "close") <- function() {
    try(parallel::clusterCall(cluster, worker_forget, key), silent = TRUE)
  }
  evaluate
}
