# Work spread over the user's future plan: the starts of a search, the
# profiles and refits of confint(), the replicates of a study, and the
# sums of a fit's objective over its series.  The package never sets the
# plan; a plan of one worker (sequential, the default) runs everything
# here, with no futures at all, so that it costs what a plain loop costs.
# The work items carry no random numbers of their own: what is random is
# drawn here before dispatch, or, for work that draws (a study's refits),
# from streams made here for each item (item_seeds()) that every path
# sets alike, so that results are the same under every plan and with
# `cluster =`.

# The size of a search (search_size(): points times states, times the
# sojourns' cost) from which its optimisations go to the plan's workers:
# below, the runs are short, and the many rounds of a search (screening,
# nested searches, the second round; some 60 ms each on local workers)
# gain nothing (one series, 16 starts, 4 workers: 1500 points times 2
# states 9.4 s against 8.5 s; 3000 times 2, 16.1 s against 10.7 s).
# `options(quendal.spread_size =)` changes it.
spread_size <- function() getOption("quendal.spread_size", 5000)

# Whether the optimisations of a search of `model` on `objective` go to the
# plan's workers: not where its sums are spread already, not on a plan of
# one worker, not for a small search, and not where a value of the
# objective costs less than spread_seconds() (a cheap model of a big one:
# the hidden Markov and Poisson searches nested in a fit with negative
# binomial sojourns, whose runs are shorter than the futures that would
# carry them).  Either way the results are the same.
spreads_runs <- function(model, objective) {
  !isTRUE(objective$spread) && search_size(model) >= spread_size() && plan_workers() > 1L &&
    value_seconds(objective) >= spread_seconds()
}

# The least time a value of the objective takes, measured by its search,
# for runs that go to workers: 3 ms.  A run of the optimiser takes some
# hundred values and gradients, a future on a local worker some 60 ms (one
# series of 3000 points, two states, on 4 workers: the nested hidden
# Markov and Poisson searches, 0.1 and 2 ms a value, took 5.3 s spread
# against 2.4 s here; negative binomial sojourns, 9 ms a value, gain
# 2.9 times).  `options(quendal.spread_seconds =)` changes it.
spread_seconds <- function() getOption("quendal.spread_seconds", 0.003)

# The seconds a value of `objective` takes, as its search measured them
# (note_value_seconds()), or Inf where not measured.  The last few
# objectives' are kept, by key.
value_seconds <- function(objective) {
  key <- objective$key
  if (is.null(key) || is.null(value_costs[[key]])) Inf else value_costs[[key]]
}

note_value_seconds <- function(objective, seconds) {
  key <- objective$key
  if (is.null(key)) return(invisible())
  known <- ls(value_costs)
  if (length(known) >= 50L) rm(list = known, envir = value_costs)
  assign(key, seconds, envir = value_costs)
  invisible()
}

value_costs <- new.env(parent = emptyenv())

# The number of workers of the user's plan.
plan_workers <- function() {
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (is.na(workers) || workers < 1) 1L else workers
}

# `fun(x, ...)` for each element `x` of `X`, in the order of `X`: here when
# the plan has one worker (or there is one item), otherwise one future per
# item (`chunk = 1`, each item of its own length, such as an optimisation),
# per `chunk` items, or (NULL) about four futures per worker, for many
# items alike in cost (refits).  `cluster`, a cluster from the parallel package,
# takes the items instead, through run_on_workers() and its fault
# handling; `here`, run them here whatever the plan.  `seeds`, one random
# stream per item (item_seeds()), set before each item's work.
work_map <- function(X, fun, ..., cluster = NULL, seeds = NULL, chunk = 1L, here = FALSE) {
  if (!length(X)) return(list())
  more <- list(...)
  if (!is.null(cluster)) {
    jobs <- lapply(seq_along(X), function(i) list(X[[i]], fun, more, seeds[[i]]))
    return(run_on_workers(cluster, work_item, jobs))
  }
  if (here || plan_workers() <= 1L || length(X) == 1L) {
    return(lapply(seq_along(X), function(i) work_item(X[[i]], fun, more, seeds[[i]])))
  }
  # future.apply moves the random state on by a step where it seeds: put
  # back, as the other paths leave it
  if (!is.null(seeds)) {
    saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  }
  future.apply::future_lapply(X, remote_item, fun = fun, more = more, future.seed = seeds,
                              future.chunk.size = chunk, future.scheduling = 4,
                              future.packages = "Quendal",
                              future.stdout = FALSE, future.label = "Quendal-%d")
}

# What a future runs: work_item() looked up on the worker.  A function of
# the package namespace as the future's function costs some 0.15 s more a
# future than this one, of the base environment; so does one of its
# functions as `fun`, which travels by name.
remote_item <- function(x, fun, more) {
  get("work_item", envir = asNamespace("Quendal"))(x, fun, more)
}
environment(remote_item) <- baseenv()

# One item of work_map(): `fun(x, ...)`, with the item's stream set if it
# has one, and the caller's random state as it was afterwards.
work_item <- function(x, fun, more, seed = NULL) {
  if (!is.null(seed)) {
    restore <- saved_random_state()
    on.exit(restore())
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", seed, envir = globalenv())
  }
  if (is.character(fun)) fun <- get(fun, envir = asNamespace("Quendal"))
  do.call(fun, c(list(x), more), quote = TRUE)
}

# The caller's random state and generator, and a function that puts them
# back as they were (no state where there was none).
saved_random_state <- function() {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  kind <- RNGkind()
  function() {
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (had) assign(".Random.seed", saved, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }
}

# `n` independent L'Ecuyer-CMRG streams from the caller's random state
# (which moves on by one draw), as future.apply makes them.
item_seeds <- function(n) {
  first <- sample.int(.Machine$integer.max, 1L)
  restore <- saved_random_state()
  on.exit(restore())
  RNGkind("L'Ecuyer-CMRG")
  set.seed(first)
  seed <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    seed <- parallel::nextRNGStream(seed)
    seeds[[i]] <- seed
  }
  seeds
}

# Progress of parallel work through progressr, which the user's handlers
# show (nothing without them): a function of a message that counts one
# step, or does nothing where progressr is silenced by
# `options(quendal.progress = FALSE)`.
work_progress <- function(steps, envir = parent.frame()) {
  if (isFALSE(getOption("quendal.progress", TRUE)) || steps < 1L) return(NULL)
  progressr::progressor(steps = steps, envir = envir)
}

# ---------------------------------------------------------------------------
# An objective that workers rebuild
# ---------------------------------------------------------------------------

# Work items that evaluate a fit's objective on a worker take its model,
# not its closures (which may hold compiled state): the worker makes the
# objective itself, once per model, and keeps it while it lives.
portable_objective <- function(objective) {
  list(key = objective$key, model = objective$model)
}

objective_here <- function(portable) {
  if (!is.null(portable$objective)) return(portable$objective)
  key <- paste0("objective_", portable$key)
  if (!exists(key, envir = worker_store, inherits = FALSE)) {
    # one model at a time per worker: the last one is forgotten
    rm(list = grep("^objective_", ls(worker_store), value = TRUE), envir = worker_store)
    assign(key, model_objective(portable$model), envir = worker_store)
  }
  get(key, envir = worker_store, inherits = FALSE)
}

# The objective as a work item takes it: itself where the work runs here
# (`here`, or the plan has one worker), its model where it goes to workers.
objective_for_items <- function(objective, here = FALSE) {
  if (here || plan_workers() <= 1L || is.null(objective$model)) {
    return(list(objective = objective))
  }
  portable_objective(objective)
}

# A unique key for what workers keep of a fit.
work_key <- function(what) {
  key_counter$n <- key_counter$n + 1
  sprintf("%s_%d_%s_%.0f", what, Sys.getpid(), format(as.numeric(Sys.time()) * 1e6, digits = 22),
          key_counter$n)
}

key_counter <- new.env(parent = emptyenv())
key_counter$n <- 0

# ---------------------------------------------------------------------------
# A fit's sums over its series on the plan's workers
# ---------------------------------------------------------------------------

# The size (search_size()) from which a fit of several series sums its
# objective on the plan's workers: an evaluation must outweigh a round of
# futures, some 15 ms each for a local worker (`options(quendal.sum_size =)`
# changes it).  A fit of one series never spreads its sums.
sum_size <- function() getOption("quendal.sum_size", 250000)

spreads_sums <- function(model, control) {
  is.null(control$cluster) && length(model$y) > 1L && plan_workers() > 1L &&
    search_size(model) >= sum_size()
}

# The series cut into one chunk per worker (at most one per series),
# balanced by cost (the square of each series' length, as for a cluster),
# and the evaluator over them.  Each evaluation is one future per chunk,
# carrying the working parameters alone: a worker keeps the chunks it has
# been sent (the last few fits' worth), and one that does not hold a chunk
# says so, and is sent it; where workers keep nothing between futures (a
# scheduler's), every chunk travels with its future from then on.
plan_evaluator <- function(model) {
  n_chunks <- min(length(model$y), plan_workers())
  load <- numeric(n_chunks)
  owner <- integer(length(model$y))
  for (i in order(-model$n_times)) {
    owner[i] <- which.min(load)
    load[owner[i]] <- load[owner[i]] + model$n_times[i]^2
  }
  key <- work_key("sums")
  chunks <- lapply(seq_len(n_chunks), function(w) {
    mine <- which(owner == w)
    list(key = paste0(key, "_", w), ids = mine, model = model_subset(model, mine))
  })
  # a future may go to any free worker: each may have to be sent each
  # chunk once before they all hold what they get
  travel <- FALSE
  misses <- 0
  function(par, gradient, at = NULL) {
    pieces <- if (travel) chunks else vector("list", n_chunks)
    returned <- work_map(seq_len(n_chunks), "chunk_values", key = key, par = par,
                         gradient = gradient, pieces = pieces)
    missing <- which(vapply(returned, is.null, TRUE))
    if (length(missing)) {
      misses <<- misses + length(missing)
      if (misses > n_chunks * (n_chunks + 1)) travel <<- TRUE
      again <- work_map(missing, "chunk_values", key = key, par = par, gradient = gradient,
                        pieces = chunks)
      returned[missing] <- again
    }
    values <- vector("list", length(model$y))
    for (chunk in returned) values[chunk$ids] <- chunk$values
    values
  }
}

# On a worker: the values of chunk `w` at `par`, from the chunk kept or
# from `pieces[[w]]`; NULL when it has neither.
chunk_values <- function(w, key, par, gradient, pieces) {
  name <- paste0(key, "_", w)
  if (!exists(name, envir = worker_store, inherits = FALSE)) {
    piece <- pieces[[w]]
    if (is.null(piece)) return(NULL)
    # the chunks of the last few fits are kept
    kept <- worker_store$chunk_names
    if (length(kept) >= 8L) {
      rm(list = intersect(kept[1L], ls(worker_store)), envir = worker_store)
      kept <- kept[-1L]
    }
    worker_receive(piece)
    worker_store$chunk_names <- c(kept, name)
  }
  worker_evaluate(name, par, gradient)
}
