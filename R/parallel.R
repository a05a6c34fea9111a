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
# for runs that go to workers: 5 ms.  A run of the optimiser takes some
# hundred values and gradients, a future on a local worker some 60 ms (one
# series of 3000 points, two states, on 4 workers: the nested hidden
# Markov and Poisson searches, 0.1 and 2 ms a value, took 5.3 s spread
# against 2.4 s here; negative binomial sojourns, 9 ms a value, gain
# 2.9 times).  The hidden Markov search nested in a fit of 16 series x
# 3000 points, 2 ms a value, timed at 3 ms or more on a loaded machine
# and went, 0.8 s against 0.4 s here.  `options(quendal.spread_seconds =)`
# changes it.
spread_seconds <- function() getOption("quendal.spread_seconds", 0.005)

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
# per `chunk` items, one per worker and a share here ("worker", for a few
# items alike in cost: values, gradients; alongside()), or (NULL) about
# four futures per worker, for many items alike in cost (refits).
# `meanwhile`, a function called here once, while the futures of a share
# run (first, where there are none).  `cluster`, a cluster from the parallel package,
# takes the items instead, through run_on_workers() and its fault
# handling; `here`, run them here whatever the plan.  `seeds`, one random
# stream per item (item_seeds()), set before each item's work.
work_map <- function(X, fun, ..., cluster = NULL, seeds = NULL, chunk = 1L, here = FALSE,
                     meanwhile = NULL) {
  more <- list(...)
  on_plan <- is.null(cluster) && !here && plan_workers() > 1L && length(X) > 1L &&
    identical(chunk, "worker") && is.null(seeds)
  if (!on_plan && !is.null(meanwhile)) meanwhile()
  if (!length(X)) return(list())
  if (!is.null(cluster)) {
    sent <- sendable(more)
    jobs <- lapply(seq_along(X), function(i) list(X[[i]], fun, sent, seeds[[i]]))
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
  futures <- function(items, more) {
    future.apply::future_lapply(X[items], remote_item, fun = fun, more = more,
                                future.seed = if (!is.null(seeds)) seeds[items],
                                future.chunk.size = if (!identical(chunk, "worker")) chunk,
                                future.scheduling = if (identical(chunk, "worker")) 1 else 4,
                                future.packages = "Quendal",
                                future.stdout = FALSE, future.label = "Quendal-%d")
  }
  # objectives that the workers hold go by key alone (a model in every
  # future costs some 40 ms of this process' time); a worker that does not
  # hold one says so, and its items go again with the model
  sent <- sendable(more)
  light <- lighter_objectives(sent)
  values <- if (on_plan) {
    alongside(X, fun, more, light$more, meanwhile)
  } else {
    futures(seq_along(X), light$more)
  }
  missing <- which(vapply(values, inherits, TRUE, "quendal_missing_objective"))
  if (length(missing)) {
    note_misses(light$keys, length(missing))
    values[missing] <- futures(missing, sent)
  }
  held_by_workers(portable_keys(more))
  values
}

# Items alike in cost (values, gradients) in one group per worker and one
# here, the smallest: the futures go first, and this process works on its
# share while they run (16 series x 3000 points, 4 workers: the 18
# gradients of a Hessian in 4 rounds instead of 5).
alongside <- function(X, fun, more, sent, meanwhile = NULL) {
  lanes <- min(length(X), plan_workers() + 1L)
  sizes <- rep(length(X) %/% lanes, lanes) + (seq_len(lanes) <= length(X) %% lanes)
  groups <- split(seq_along(X), rep(seq_len(lanes), sizes))
  started <- lapply(groups[-lanes], function(items) {
    future::future(quote(lapply(x, remote_item, fun = fun, more = more)), substitute = FALSE,
                   globals = list(x = X[items], remote_item = remote_item, fun = fun,
                                  more = sent),
                   packages = "Quendal", stdout = FALSE, label = "Quendal-share")
  })
  mine <- tryCatch({
    if (!is.null(meanwhile)) meanwhile()
    lapply(X[groups[[lanes]]], work_item, fun = fun, more = more)
  },
                   error = function(e) {
                     for (f in started) try(future::value(f), silent = TRUE)
                     stop(e)
                   })
  c(unlist(unname(lapply(started, future::value)), recursive = FALSE), mine)
}

# `more` as it goes to workers: objectives without this process' own.
sendable <- function(more) {
  for (k in seq_along(more)) {
    if (inherits(more[[k]], "quendal_portable")) more[[k]]$local <- NULL
  }
  more
}

# What a future runs: work_item() looked up on the worker.  A function of
# the package namespace as the future's function costs some 0.15 s more a
# future than this one, of the base environment; so does one of its
# functions as `fun`, which travels by name.  An objective the worker was
# to hold but does not comes back as the condition that says so.
remote_item <- function(x, fun, more) {
  tryCatch(get("work_item", envir = asNamespace("Quendal"))(x, fun, more),
           quendal_missing_objective = function(condition) condition)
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
# objective itself, once per model, and keeps it while it lives (the last
# few models'), so that later items need only its key.
# `local`, the objective itself, for the items done here, never sent
# (sendable()).
portable_objective <- function(objective) {
  structure(list(key = objective$key, model = objective$model, local = objective),
            class = "quendal_portable")
}

objective_here <- function(portable) {
  if (!is.null(portable$objective)) return(portable$objective)
  if (!is.null(portable$local)) return(portable$local)
  key <- paste0("objective_", portable$key)
  if (!exists(key, envir = worker_store, inherits = FALSE)) {
    if (is.null(portable$model)) {
      stop(structure(class = c("quendal_missing_objective", "error", "condition"),
                     list(message = "this worker does not hold the objective", call = NULL)))
    }
    # the last three models are kept: a fit's nested searches and its own
    kept <- worker_store$objective_names
    if (length(kept) >= 3L) {
      rm(list = intersect(kept[1L], ls(worker_store)), envir = worker_store)
      kept <- kept[-1L]
    }
    assign(key, model_objective(portable$model), envir = worker_store)
    worker_store$objective_names <- c(kept, key)
  }
  get(key, envir = worker_store, inherits = FALSE)
}

# In this process, the keys of the objectives that the plan's workers were
# sent (their models went to every future of a batch), and how many of
# their items came back for want of them: where workers keep nothing
# between futures (a scheduler's), models go with every item after a few.
held_keys <- new.env(parent = emptyenv())

portable_keys <- function(more) {
  keys <- vapply(Filter(function(x) inherits(x, "quendal_portable"), more),
                 function(x) x$key, character(1))
  unname(keys)
}

held_by_workers <- function(keys) {
  fresh <- setdiff(keys, ls(held_keys))
  if (!length(fresh)) return(invisible())
  known <- ls(held_keys)
  if (length(known) >= 50L) rm(list = known, envir = held_keys)
  for (key in fresh) assign(key, 0, envir = held_keys)
  invisible()
}

note_misses <- function(keys, n) {
  for (key in intersect(keys, ls(held_keys))) {
    assign(key, get(key, envir = held_keys) + n, envir = held_keys)
  }
}

# `more` with the models of the objectives the workers hold left out (and
# their keys), those that have missed too often kept whole.
lighter_objectives <- function(more) {
  keys <- character()
  limit <- plan_workers() * (plan_workers() + 1)
  for (k in seq_along(more)) {
    x <- more[[k]]
    if (inherits(x, "quendal_portable") && exists(x$key, envir = held_keys, inherits = FALSE) &&
        get(x$key, envir = held_keys) <= limit) {
      x$model <- NULL
      more[k] <- list(x)
      keys <- c(keys, x$key)
    }
  }
  list(more = more, keys = keys)
}

# Futures that load the package on each of the plan's workers and make
# `objective` there while this process goes on with what stays here (the
# nested searches of a fit, whose values are cheap): the workers are then
# ready when the fit's own runs come, instead of each taking the model and
# making the objective in the first future it gets.  Returns a function
# that collects them.
warm_workers <- function(objective) {
  workers <- plan_workers()
  if (workers <= 1L || is.null(objective$model) || isTRUE(objective$spread) ||
      search_size(objective$model) < spread_size()) {
    return(function() invisible())
  }
  more <- list(objective = portable_objective(objective))
  started <- lapply(seq_len(workers), function(i) {
    tryCatch(future::future(remote_item(NULL, "warm_objective", more), substitute = TRUE,
                            globals = list(remote_item = remote_item, more = more),
                            packages = "Quendal", stdout = FALSE, label = "Quendal-warm"),
             error = function(e) NULL)
  })
  held_by_workers(more$objective$key)
  function() {
    for (f in started) if (!is.null(f)) tryCatch(future::value(f), error = function(e) NULL)
    invisible()
  }
}

warm_objective <- function(x, objective) {
  objective_here(objective)
  NULL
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
