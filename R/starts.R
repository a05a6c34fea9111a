# Starting values and the search for the best optimum.
#
# A likelihood with hidden states has many local optima, and which one an
# optimiser reaches depends on where it starts.  The search draws up a pool
# of candidates, most of them from the data and from cheaper models rather
# than from chance, screens them, and optimises the most promising to
# convergence (with three states or more on short series, by default all
# but those drawn by chance):
#   "data"            the family's start() on all observations, with the
#                     sojourns of the runs it suggests;
#   "segments n"      the series cut into n pieces where their level
#                     shifts most, the pieces grouped into states by level;
#   "spread"          the observations grouped into states by their
#                     distance from the median;
#   "hidden Markov"   the ordinary hidden Markov fit (geometric sojourns)
#                     and the sojourns of its most probable path;
#   "hidden Markov optimum"  that fit itself, with sojourns of its mean
#                     lengths;
#   "... fit"         the optimum of a model that this one nests (Poisson
#                     and geometric sojourns in negative binomial ones, the
#                     model without its sojourn covariates), where this
#                     model has the same likelihood or nearly;
#   "Poisson fit, sizes at the means"  the Poisson optimum off the limit of
#                     large sizes, where the likelihood is flat in them;
#   "no-covariate optimum i"  the other optima the search of the model
#                     without sojourn covariates reached;
#   "2-state ..."     with three states or more, the hidden Markov fit with
#                     one state fewer, extended by a state (with geometric
#                     sojourns, a model that this one nests): a state
#                     split, the worst explained or the most typical
#                     values, the ends of runs;
#   "random i"        random changes of the data start;
#   "user"            the `start` of hsmm_fit().

# ---------------------------------------------------------------------------
# The search
# ---------------------------------------------------------------------------

# The number of starts optimised to convergence by default: more where
# each costs little (short series, whose likelihoods often have several
# optima that the starts from the data all miss, the more so with more
# states), fewer where each costs more.
default_starts <- function(model) {
  size <- search_size(model)
  if (size > 150000) return(2L)
  if (size > 50000) return(3L)
  # with three states or more, about as much work in all up to 15 starts
  if (model$n_states >= 3L) return(as.integer(min(15, max(5, round(6000 / size)))))
  if (size > 400) 5L else 10L
}

# The cost of an evaluation, in points times states: with sojourn
# covariates, each start time has its own Poisson mean, whose
# probabilities (from recurrences, objective_options()) and sweeps cost about
# 10 times those of a mean shared by the series.
search_size <- function(model) {
  sum(model$n_times) * model$n_states * model$sojourn$cost
}

# Finds the best optimum of `objective` over the candidates of `model`, as
# `control` (fit_control()) says.  `found` keeps the optima of simpler
# models found so far, by sojourn and number of states (and the
# segmentations by number of states), shared by the searches of a fit.
# Returns an "hsmm_search": `best`, the optim() result of the best start;
# `starts`, the table of starts optimised (label, log-likelihood reached,
# whether a state collapsed); `candidates`, every candidate (label, its
# log-likelihood at the start or after its first few iterations, whether
# it was optimised); `notes`; and `others`, the other optima found, best
# first.
search_optimum <- function(model, objective, control, found = new.env(parent = emptyenv())) {
  call <- control$call
  # the workers make the fit's objective while its nested searches run here
  if (!is.null(call)) {
    collect <- warm_workers(objective)
    on.exit(collect(), add = TRUE)
  }
  drawn <- if (control$only_user) control$user else start_candidates(model, control, found)
  pool <- valued_candidates(drawn, objective, model)
  notes <- if (length(pool$skipped) > 0L) {
    sprintf("start \"%s\": the log-likelihood is not finite there; skipped", pool$skipped)
  }
  pool <- pool$usable
  if (length(pool) == 0L) {
    argument_error(paste("no starting value gives a finite log-likelihood: check that `y` suits",
                         "`emission`"), call)
  }
  screened <- screen_candidates(pool, model, objective, control)
  chosen <- screened[vapply(screened, `[[`, logical(1), "chosen")]
  results <- vector("list", length(chosen))
  # The first start (those always optimised come first, then the best
  # ranked) goes on to the full tolerance, the others stop sooner: one that
  # then ends above the best goes on too.  A nested search only finds
  # starts, which the search of the model nesting it optimises further.
  full <- rough <- control$optim
  rough$reltol <- max(full$reltol, if (control$nested) 1e-6 else 1e-8)
  if (control$nested) full <- rough
  settle <- function(result) {
    names(result$par) <- model$names
    result$collapsed <- collapsed_states(result$par, model)
    result
  }
  best <- NULL
  # The runs of a batch of starts are independent and go to the plan's
  # workers (one future each), unless the objective's sums are spread
  # already or the search is small (spreads_runs()).  Which runs go on to
  # the full tolerance depends on the best so far, in the order of the
  # starts: that is decided here in order, from runs made ahead on the
  # workers for every start that may need one (a run not made ahead is
  # made when needed), so that the optimum and the table of starts are the
  # same under every plan.  Here, the runs are made one by one as before,
  # and the progress bar moves with each.
  here <- !spreads_runs(model, objective)
  target <- objective_for_items(objective, here)
  runs <- function(items) {
    work_map(items, "start_run", objective = target, model = model, here = here)
  }
  item <- function(result, optim) {
    list(par = result$par, parscale = result$parscale, value = result$value, optim = optim)
  }
  first_items <- function(ks) {
    lapply(ks, function(k) item(chosen[[k]], if (k == 1L) full else rough))
  }
  optimise <- function(ks) {
    # a start the same as one before it, with the same settings, runs the
    # same: its first run is that one's
    items <- first_items(ks)
    first_of <- first_alike(items)
    firsts <- vector("list", length(ks))
    if (!here) {
      own <- which(first_of == seq_along(ks))
      firsts[own] <- lapply(runs(items[own]), settle)
      firsts <- firsts[first_of]
    }
    goes_further <- function(k, result) {
      k > 1L && rough$reltol > full$reltol && better_optimum(result, best)
    }
    # runs ahead for the starts that may go further: those better than
    # every first run before them (a further run only climbs higher)
    ahead <- vector("list", length(ks))
    if (!here) {
      guess <- best
      wanted <- integer(0)
      for (i in seq_along(ks)) {
        better <- is.null(guess) || better_optimum(firsts[[i]], guess)
        if (better && ks[i] > 1L && rough$reltol > full$reltol) wanted <- c(wanted, i)
        if (better) guess <- firsts[[i]]
      }
      ahead[wanted] <- lapply(runs(lapply(firsts[wanted], item, optim = full)), settle)
    }
    for (i in seq_along(ks)) {
      if (is.null(firsts[[first_of[i]]])) firsts[[i]] <- settle(runs(items[i])[[1L]])
      result <- firsts[[first_of[i]]]
      if (goes_further(ks[i], result)) {
        further <- if (!is.null(ahead[[i]])) ahead[[i]]
                   else settle(runs(list(item(result, full)))[[1L]])
        further$counts <- further$counts + result$counts
        result <- further
      }
      results[[ks[i]]] <<- result
      if (is.null(best) || better_optimum(result, best)) best <<- result
      done <- sprintf("start %d of %d, best log-likelihood %.2f", ks[i], length(chosen),
                      -best$value)
      report(control, done)
      if (!is.null(progress)) progress(done, amount = if (ks[i] <= counted) 1 else 0)
    }
  }
  # progress of the fit's own starts, which the user's progressr handlers show
  progress <- if (!is.null(control$call)) work_progress(length(chosen))
  counted <- length(chosen)
  # (here under every plan, so that the optimum and the starts are the same)
  stand_in <- stand_in_model(model)
  if (is.null(stand_in)) {
    optimise(seq_along(chosen))
  } else {
    # Each start first runs on the stand-in, whose values cost a fraction;
    # the best of their ends, one per optimum, go on to the model itself
    cheap <- model_objective(stand_in, control)
    on.exit(close(cheap), add = TRUE)
    # from a uniform first state: the pieces' first states are many, and a
    # start at a corner (one series' optimum) would stay there
    froms <- lapply(chosen, function(p) replace(p$par, model$index$init, 0))
    # a start the same as one before (segmentations that agree) runs the same
    twins <- first_alike(froms, function(a, b) identical(unname(a), unname(b)))
    ends <- vector("list", length(chosen))
    for (k in seq_along(chosen)) {
      report(control, sprintf("start %d of %d, on the series in pieces", k, length(chosen)))
      ends[[k]] <- if (twins[k] < k) ends[[twins[k]]]
                   else settle(run_optimiser(froms[[k]], cheap, rough, model))
    }
    going <- stand_in_survivors(ends)
    # from `par` on the model: the first to the full tolerance, the others
    # on to it if they end above the best; `frame`, whether in the stand-in's
    # units there
    go_on <- function(k, par, first, frame = TRUE) {
      from <- best_corner(par, objective, model)
      units <- if (frame) stand_in_frame(from$par, cheap, model)
      run <- function(par, value, optim) {
        if (is.null(units)) run_optimiser(par, objective, optim, model, value = value)
        else run_in_frame(par, objective, optim, model, units, value)
      }
      result <- settle(run(from$par, from$value, if (first) full else rough))
      if (!first && rough$reltol > full$reltol && better_optimum(result, best)) {
        further <- settle(run(result$par, result$value, full))
        further$counts <- further$counts + result$counts
        result <- further
      }
      result$counts <- result$counts + ends[[k]]$counts
      results[[k]] <<- result
      if (is.null(best) || better_optimum(result, best)) best <<- result
    }
    for (i in seq_along(going)) go_on(going[i], ends[[going[i]]]$par, i == 1L)
    # a start always optimised (a nested model's optimum, which the fit must
    # not end below) that is still above the best goes on from itself
    for (k in which(vapply(chosen, `[[`, logical(1), "always"))) {
      if (!(k %in% going) && chosen[[k]]$value < best$value) {
        go_on(k, chosen[[k]]$par, FALSE, frame = FALSE)
        going <- c(going, k)
      }
    }
    # The others: where one ended at the optimum of the stand-in that one
    # which went on ended at, the model's optimum it leads to; otherwise
    # where it ended, valued on the model itself
    for (k in setdiff(seq_along(chosen), going)) {
      same <- going[abs(ends[[k]]$value - vapply(ends[going], `[[`, numeric(1), "value")) <= 0.01]
      if (length(same)) {
        results[[k]] <- results[[same[1L]]]
      } else {
        from <- best_corner(ends[[k]]$par, objective, model)
        ends[[k]]$par <- from$par
        ends[[k]]$value <- from$value
        results[[k]] <- settle(ends[[k]])
      }
    }
    if (!is.null(progress)) progress(amount = counted)
  }
  # A second round (see second_round_candidates()) from the best optimum
  # and from the best other one, whose neighbours may be higher still: the
  # rough nested searches, which only give starts, go without it
  origins <- if (!control$only_user && !control$nested) second_round_origins(results, best)
  for (i in seq_along(origins)) {
    again <- second_round_candidates(origins[[i]]$par, model,
                                     if (i > 1L) ", from the second optimum" else "")
    again <- valued_candidates(again, objective, model)$usable
    if (length(again) == 0L) next
    one_more <- control
    one_more$starts <- 1L
    one_more$thorough <- control$thorough && i == 1L
    again <- screen_candidates(again, model, objective, one_more)
    screened <- c(screened, again)
    again <- again[vapply(again, `[[`, logical(1), "chosen")]
    first <- length(chosen)
    chosen <- c(chosen, again)
    length(results) <- length(chosen)
    optimise(first + seq_along(again))
  }
  # the Newton steps of the polish in the stand-in's curvature, where there
  # is one: its Hessian costs a fraction and differs from the model's at
  # the cuts alone, so the steps still converge, on the model's gradient
  best <- polish_optimum(best, objective, model, control$optim$maxit,
                         curvature = if (!is.null(stand_in)) cheap else objective)
  starts <- data.frame(
    start = vapply(chosen, `[[`, character(1), "label"),
    loglik = vapply(results, function(r) -r$value, numeric(1)),
    collapsed = vapply(results, function(r) length(r$collapsed) > 0L, logical(1)),
    stringsAsFactors = FALSE)
  candidates <- data.frame(
    start = vapply(screened, `[[`, character(1), "label"),
    loglik = -vapply(screened, `[[`, numeric(1), "value"),
    optimised = vapply(screened, `[[`, logical(1), "chosen"),
    stringsAsFactors = FALSE)
  # the other optima found, best first, one per log-likelihood (within 0.01)
  others <- list()
  for (k in order(vapply(results, `[[`, numeric(1), "value"))) {
    seen <- c(best$value, vapply(others, `[[`, numeric(1), "value"))
    if (all(abs(results[[k]]$value - seen) > 0.01)) others <- c(others, results[k])
  }
  structure(list(best = best, starts = starts, candidates = candidates, notes = notes,
                 others = others), class = "hsmm_search")
}

# For each of `items`, the index of the first that is the `same` as it
# (itself where none before is): starts that agree run once.
first_alike <- function(items, same = identical) {
  vapply(seq_along(items), function(i) {
    Position(function(it) same(it, items[[i]]), items)
  }, integer(1))
}

# A stand-in for the first runs of a search: the model on its series cut
# into pieces of about an eighth of `stand_in_length()` (500 points),
# where a series is that long (4000 points) or longer and its sojourns
# tabulated.  The tails of negative binomial and non-parametric sojourns
# (a size below 1, a long geometric tail) end only where the doubles do,
# so that a value costs the square of the series' length (treering, 7980
# points, 2 states, at the negative binomial optimum: 70 ms, against 9 ms
# with Poisson sojourns); in pieces, the sum of their squares.  Its
# likelihood differs only at the cuts, where a sojourn ends and another
# begins, and its optima lie where the model's do, for a start to go on
# from.  Pieces of 1000 points cost twice as much for the same optima.
# NULL where there is no such stand-in (covariates, several variables,
# short series, sojourns not among `kinds`).  Its runs stay in this
# process, under every plan.
stand_in_model <- function(model, kinds = c("negbin", "nonparametric", "shifted_poisson")) {
  long <- stand_in_length()
  if (!isTRUE(model$sojourn$compiled %in% kinds) || max(model$n_times) < long) return(NULL)
  if (!all(vapply(model$designs, is.null, logical(1)))) return(NULL)
  if (!all(vapply(model$y, function(s) is.null(dim(s)), logical(1)))) return(NULL)
  piece <- max(long %/% 8, 2)
  pieces <- unlist(lapply(model$y, function(s) {
    n <- length(s)
    if (n < long) return(list(s))
    cuts <- floor(seq(0, n, length.out = n %/% piece + 1L))
    lapply(seq_len(length(cuts) - 1L), function(i) s[(cuts[i] + 1L):cuts[i + 1L]])
  }), recursive = FALSE)
  # each piece needs an observed value
  if (!all(vapply(pieces, function(s) any(!is.na(s)), logical(1)))) return(NULL)
  model_for_data(model, pieces)
}

# The length from which a series' search runs on a stand-in first
# (stand_in_model()): `options(quendal.stand_in_length =)`, 4000 points.
stand_in_length <- function() getOption("quendal.stand_in_length", 4000)

# Which runs on the stand-in go on to the model itself: the best end, and
# each other end within 1 of it in log-likelihood, one per optimum (0.01
# apart); ends where no state collapsed first, as better_optimum() ranks.
stand_in_survivors <- function(ends) {
  values <- vapply(ends, `[[`, numeric(1), "value")
  proper <- vapply(ends, function(r) length(r$collapsed) == 0L, logical(1))
  pool <- if (any(proper)) which(proper) else seq_along(ends)
  pool <- pool[order(values[pool])]
  going <- integer(0)
  for (k in pool) {
    if (values[k] - values[pool[1L]] > 1) break
    if (all(abs(values[k] - values[going]) > 0.01)) going <- c(going, k)
  }
  going
}

# The units for a run on the model from `par`, the end of a run on its
# stand-in: those in which the stand-in's Hessian there is the identity
# (its eigenvalues at least 1e-6 of the largest), so that BFGS, which
# starts from the identity, takes nearly Newton's steps from the first
# instead of learning the curvature over some hundred; for parameters at
# a boundary, their scales, as in run_optimiser(); the first state of a
# single series stays at its corner.  A matrix whose columns are the
# units, on the working scale; NULL where the Hessian is not usable.
stand_in_frame <- function(par, cheap, model) {
  n <- length(par)
  scale <- cheap$scale
  boundary <- at_boundary(par, model)
  fixed <- if (model$init$at_corner(model)) model$index$init else integer(0)
  free <- setdiff(which(!boundary), fixed)
  edge <- setdiff(which(boundary), fixed)
  if (length(free) == 0L) return(NULL)
  hessian <- tryCatch(objective_hessian(par, cheap)$hessian[free, free, drop = FALSE],
                      error = function(e) NULL)
  if (is.null(hessian) || any(!is.finite(hessian))) return(NULL)
  e <- eigen(hessian, symmetric = TRUE)
  top <- max(e$values)
  if (!is.finite(top) || !(top > 0)) return(NULL)
  curvature <- pmax(e$values, 1e-6 * top)
  root <- matrix(0, n, length(free) + length(edge))
  root[free, seq_along(free)] <- scale[free] *
    (e$vectors %*% (t(e$vectors) / sqrt(curvature)))
  root[cbind(edge, length(free) + seq_along(edge))] <- scale[edge]
  root
}

# BFGS from `par` (where the objective is `value`) on z, par + frame z, as
# run_optimiser() runs it otherwise: on the objective less `value` and the
# number of observed values, the sojourn parameters within reach of the
# best point so far, the lowest point evaluated as the result.
run_in_frame <- function(par, objective, control, model, frame, value) {
  offset <- value + objective$size
  guarded <- within_reach(objective, model, par)
  guarded$value(par, value)
  at <- function(z) par + as.vector(frame %*% z)
  fn <- function(z) {
    if (all(z == 0)) return(value - offset)
    guarded$value(at(z)) - offset
  }
  gr <- function(z) as.vector(crossprod(frame, objective$gr(at(z))))
  control$parscale <- NULL
  result <- stats::optim(numeric(ncol(frame)), fn, gr, method = "BFGS", control = control)
  lowest <- guarded$lowest()
  result$par <- lowest$par
  result$value <- lowest$value
  result
}

# The objective as a run of the optimiser from `par` sees it: Inf where a
# step takes the sojourn parameters beyond `reach` of the lowest point so
# far (sojourn_reach()), whose tables would grow without bound; `value(p,
# v)` the objective at `p` (`v` where known), `lowest()` the lowest point
# valued, list(par, value).
within_reach <- function(objective, model, par, reach = 3) {
  sojourn <- model$index$sojourn
  reach <- sojourn_reach(model, reach)
  anchor <- par[sojourn]
  lowest <- Inf
  lowest_par <- par
  list(
    value = function(p, v = NULL) {
      if (any(abs(p[sojourn] - anchor) > reach)) return(Inf)
      if (is.null(v)) v <- objective$fn(p)
      if (v < lowest) {
        lowest <<- v
        lowest_par <<- p
        anchor <<- p[sojourn]
      }
      v
    },
    lowest = function() list(par = lowest_par, value = lowest))
}

# `par` with the first state's distribution at its best corner (a single
# series, see polish_optimum()) where that is higher than `value`, the
# objective at `par`, and the objective there: list(par, value).
best_corner <- function(par, objective, model, value = objective$fn(par)) {
  for (corner in model$init$corners(model)) {
    trial <- par
    trial[model$index$init] <- corner
    v <- objective$fn(trial)
    if (is.finite(v) && v < value) {
      par <- trial
      value <- v
    }
  }
  list(par = par, value = value)
}

# One run of the optimiser from `item` (its point `par`, its value and
# scales where known, the settings `optim`), on `objective` as
# objective_for_items() gives it.
start_run <- function(item, objective, model) {
  run_optimiser(item$par, objective_here(objective), item$optim, model,
                parscale = item$parscale, value = item$value)
}

# The candidates of `pool` with their values: those where the
# log-likelihood is finite (`usable`), and the labels of the others.
valued_candidates <- function(pool, objective, model) {
  values <- candidate_values(lapply(pool, `[[`, "par"), objective, model)
  for (k in seq_along(pool)) pool[[k]]$value <- values[[k]]
  usable <- vapply(pool, function(p) is.finite(p$value), logical(1))
  list(usable = pool[usable], skipped = vapply(pool[!usable], `[[`, character(1), "label"))
}

# The objective at each of `points`: the first two here, timed, as what a
# value costs decides where the search's runs go (spreads_runs()); the
# others on the plan's workers where the runs go, a few futures per worker
# (16 series x 3000 points, 27 candidates: 2.1 s here).
candidate_values <- function(points, objective, model) {
  values <- numeric(length(points))
  seconds <- Inf
  for (k in seq_len(min(2L, length(points)))) {
    timed <- proc.time()[["elapsed"]]
    values[k] <- objective$fn(points[[k]])
    # the least of the two: the first value may pay for setting up
    seconds <- min(seconds, proc.time()[["elapsed"]] - timed)
  }
  if (length(points)) note_value_seconds(objective, seconds)
  rest <- seq_along(points)[-(1:2)]
  if (length(rest) && spreads_runs(model, objective)) {
    # values alike in cost: one group per worker and one here
    values[rest] <- unlist(work_map(points[rest], "value_at",
                                    objective = objective_for_items(objective),
                                    chunk = "worker"))
  } else {
    for (k in rest) values[k] <- objective$fn(points[[k]])
  }
  values
}

# The objective at `par`, on a worker.
value_at <- function(par, objective) objective_here(objective)$fn(par)

# Where the second round starts: the best optimum of the first, and the
# best of the others that is proper and more than 0.01 below it.
second_round_origins <- function(results, best) {
  proper <- Filter(function(r) length(r$collapsed) == 0L && r$value - best$value > 0.01,
                   results)
  if (length(proper) == 0L) return(list(best))
  list(best, proper[[which.min(vapply(proper, `[[`, numeric(1), "value"))]])
}

# A proper optimum beats one where a state collapsed onto a single value,
# whose likelihood says little; otherwise the higher log-likelihood wins.
better_optimum <- function(a, b) {
  a_proper <- length(a$collapsed) == 0L
  b_proper <- length(b$collapsed) == 0L
  if (a_proper != b_proper) return(a_proper)
  a$value < b$value
}

# Marks the candidates to optimise to convergence (`chosen`): those marked
# `always`, and the best of the others, `starts` in all (at least one of
# the others); in a thorough search (thorough_for()), also every other
# candidate not drawn by chance: their
# likelihoods have optima that only one of those reaches, and that a few
# iterations do not show.  Where the series are short, each candidate
# first gets a short run of the optimiser, and the ranking is by where it
# got to (the run goes on from there, and `value` is its end); on long
# series, where that would cost several fits, by the value at the start.
screen_candidates <- function(pool, model, objective, control) {
  always <- vapply(pool, `[[`, logical(1), "always")
  wanted <- max(control$starts - sum(always), 1L)
  # non-parametric sojourns have optima that differ only in which lengths
  # carry mass, which a few iterations do not rank: two more go on (on
  # the DAX returns with 2 states, the best comes from the 6th and 7th)
  if (identical(model$sojourn$kind, "nonparametric") && !control$nested) wanted <- wanted + 2L
  for (k in seq_along(pool)) pool[[k]]$chosen <- always[k]
  others <- which(!always)
  if (length(others) <= wanted) {
    for (k in others) pool[[k]]$chosen <- TRUE
    return(pool[c(which(always), others)])
  }
  # Optima of nested models with as many states come from searches of
  # their own over the same candidates, with short runs: where they are
  # optimised, the value at the start ranks the others.
  searched <- vapply(pool, function(p) isTRUE(p$searched), logical(1))
  short <- search_size(model) <= 20000 && !any(searched)
  if (short) {
    # the short runs are independent: on the plan's workers, as the starts
    here <- !spreads_runs(model, objective)
    brief <- utils::modifyList(control$optim, list(maxit = 5L))
    items <- lapply(pool[others], function(p) list(par = p$par, value = p$value, optim = brief))
    # On a long series with Poisson sojourns, a start with long sojourns
    # (segments of thousands of points) takes the sweeps over every length
    # in its gradient, at the square of the series' length: the short runs
    # go on its pieces (stand_in_model()), whose squares sum to a fraction,
    # from a uniform first state, and their ends are valued on the model
    # (their runs stay in this process, as the stand-in's).
    pieces <- stand_in_model(model, "poisson")
    if (!is.null(pieces)) {
      cheap <- model_objective(pieces, control)
      on.exit(close(cheap), add = TRUE)
      here <- TRUE
    }
    # a candidate the same as one before (segmentations that agree) runs
    # the same: its run is that one's
    first_of <- first_alike(items, function(a, b) {
      identical(unname(a$par), unname(b$par)) && identical(a$value, b$value)
    })
    screened <- vector("list", length(items))
    if (!here) {
      own <- which(first_of == seq_along(items))
      screened[own] <- work_map(items[own], "start_run",
                                objective = objective_for_items(objective), model = model)
    }
  }
  for (k in seq_along(others)) {
    j <- others[k]
    report(control, sprintf("screening start %d of %d", k, length(others)))
    if (short) {
      if (is.null(screened[[first_of[k]]])) {
        screened[[k]] <- if (is.null(pieces)) {
          start_run(items[[k]], list(objective = objective), model)
        } else {
          from <- items[[k]]$par
          from[model$index$init] <- 0
          end <- best_corner(run_optimiser(from, cheap, brief, model)$par, objective, model)
          # the pieces' run may end below its start on the model
          if (end$value < items[[k]]$value) end else items[[k]]
        }
      }
      run <- screened[[first_of[k]]]
      pool[[j]]$par <- run$par
      pool[[j]]$value <- run$value
    }
    pool[[j]]$proper <- length(collapsed_states(pool[[j]]$par, model)) == 0L
  }
  values <- vapply(pool[others], `[[`, numeric(1), "value")
  proper <- vapply(pool[others], `[[`, logical(1), "proper")
  ranked <- others[order(!proper, values)]
  for (j in ranked[seq_len(wanted)]) pool[[j]]$chosen <- TRUE
  # where nested optima are optimised, their searches were the thorough ones
  if (thorough_for(model, control) && !any(searched)) {
    for (j in others) if (!pool[[j]]$chance) pool[[j]]$chosen <- TRUE
  }
  # those always optimised first, then the others best first
  pool[c(which(always), ranked)]
}

# Whether a search of `model` is thorough: with the default `starts` or
# more, on short series with three states or more, where likelihoods have
# optima that only one candidate reaches, it optimises every candidate not
# drawn by chance, and nested searches whose optima bound the fit run as a
# fit's own.
thorough_for <- function(model, control) {
  isTRUE(control$thorough) && model$n_states >= 3L && search_size(model) <= 6000
}

# How far each working parameter moves in the first step of a run, at
# most, in units of its scale: 0.09 (0.3^2) for one with the identity
# link (a mean, a coefficient: its scale is the spread of the data, and a
# state's mean that leaps by a whole spread overshoots), 1 for the others
# (log and logit links, sojourns, transitions, the first state).
first_move <- function(model) {
  links <- vapply(model$emission$link, `[[`, character(1), "name")
  out <- rep(1, length(model$names))
  out[model$index$emission] <- rep(ifelse(links == "identity", 0.09, 1), each = model$n_states)
  out
}

# BFGS from `par`, on the working parameters in units of their scale (u =
# par / scale, see parameter_scale()), and on the objective less its value
# at `par` and less the number of observed values: negative, and growing
# as the run descends, so that optim()'s relative tolerance weighs each
# gain against that number (and the gain so far), never against a value
# that may lie near 0, and alike in any units of the data, which add a
# constant to the objective.  Then nothing the search does depends on the
# units.  Its first step is minus the gradient, which on a long series
# is large enough to throw the sojourn means out to where every
# evaluation costs the square of the series' length; scaled by the
# gradient at the start (or by `parscale`, on u), each parameter first
# moves by about first_move() units of its scale.  Later steps may still
# leap where the quasi-Newton matrix is poor, so the sojourn parameters
# move by at most `reach` from the best point so far: beyond, the
# objective is infinite and the line search steps back.  This bounds each
# step, not where the optimiser may go.  A coefficient of a covariate
# moves by `reach` over the covariate's largest value.  `value`, the
# objective at `par` if known, and the gradient there are not computed
# again when optim() asks for them.  A `control$parscale` of the user's
# is on the working scale.
#
# The result is the lowest point the objective was evaluated at, with its
# value: optim() returns the last point it tried, which may differ from
# that in steps it deems too small to count.
run_optimiser <- function(par, objective, control, model, reach = 3, parscale = NULL,
                          value = NULL) {
  scale <- objective$scale
  if (is.null(value)) value <- objective$fn(par)
  offset <- (if (is.finite(value)) value else 0) + objective$size
  start <- par / scale
  start_gradient <- NULL
  if (is.null(control$parscale)) {
    if (is.null(parscale)) {
      start_gradient <- objective$gr(par) * scale
      parscale <- ifelse(is.finite(start_gradient),
                         sqrt(first_move(model) / pmax(abs(start_gradient), 1)), 1)
    }
    control$parscale <- parscale
  } else {
    control$parscale <- control$parscale / scale
  }
  guarded <- within_reach(objective, model, par, reach)
  # optim() scales `u` and back, which may change its last bits
  at_start <- function(u) all(abs(u - start) <= 1e-12 * pmax(abs(start), 1))
  # optim() asks for them once, first: then they are forgotten, so that
  # later evaluations are not compared with the start
  fn <- function(u) {
    p <- if (at_start(u)) par else u * scale
    v <- guarded$value(p, if (!is.null(value) && at_start(u)) value)
    value <<- NULL
    v - offset
  }
  gr <- function(u) {
    g <- if (!is.null(start_gradient) && at_start(u)) start_gradient
         else objective$gr(u * scale) * scale
    start_gradient <<- NULL
    g
  }
  result <- stats::optim(start, fn, gr, method = "BFGS", control = control)
  lowest <- guarded$lowest()
  if (is.finite(lowest$value)) {
    result$par <- lowest$par
    result$value <- lowest$value
  } else {
    result$par <- result$par * scale
    result$value <- result$value + offset
  }
  result$parscale <- control$parscale
  result
}

# How far a step may move each sojourn parameter (see run_optimiser()):
# `reach`, or as the sojourn says (for a coefficient of a covariate,
# `reach` over the covariate's largest value).
sojourn_reach <- function(model, reach = 3) model$sojourn$reach(model, reach)

# BFGS stops once a step gains less than its tolerance, which on a flat
# ridge can leave 1e-4 of log-likelihood or more unclimbed: then two
# searches of the same model (a fit and the search nested in a bigger
# model's) end at different points of one optimum.  A few Newton steps,
# with the Hessian at the end, finish the climb in the directions where
# the log-likelihood is clearly curved (on the parameters in units of
# their scale, as the optimiser sees them); parameters at a boundary
# stay, and the others do not go to one.  The result keeps the steps of
# that Hessian (`steps`), for the standard errors at the optimum.
polish_optimum <- function(result, objective, model, maxit, steps = 5L, curvature = objective) {
  par <- result$par
  free <- which(!at_boundary(par, model))
  # a run cut short by control$maxit stays where it stopped (optim() says
  # that maxit = 0 converged)
  if (length(free) == 0L || !is.finite(result$value) || result$convergence != 0L ||
      maxit < 1) {
    return(result)
  }
  value <- result$value
  # With a single series the likelihood is linear in the distribution of
  # the first state, and highest at a corner, which BFGS only approaches
  # (the log ratios grow without bound): the best corner, as
  # par_from_parts() makes one (1e-8 elsewhere), if it is higher.
  cornered <- best_corner(par, objective, model, value)
  par <- cornered$par
  value <- cornered$value
  scale <- objective$scale[free]
  curvature <- objective_hessian(par, curvature)
  result$steps <- curvature$steps
  hessian <- curvature$hessian[free, free, drop = FALSE]
  finish <- function() {
    result$par <- par
    result$value <- value
    result$collapsed <- collapsed_states(par, model)
    result
  }
  if (any(!is.finite(hessian))) return(finish())
  e <- eigen(hessian, symmetric = TRUE)
  curved <- e$values > 1e-8 * max(e$values)
  if (!any(curved)) return(finish())
  inverse <- e$vectors[, curved, drop = FALSE] %*%
    (t(e$vectors[, curved, drop = FALSE]) / e$values[curved])
  reach <- sojourn_reach(model)
  sojourn <- match(model$index$sojourn, free)
  within_reach <- function(step) {
    moved <- step[sojourn]
    all(is.na(moved) | abs(moved) <= reach)
  }
  for (i in seq_len(steps)) {
    step <- -as.vector(inverse %*% (objective$gr(par)[free] * scale)) * scale
    if (!all(is.finite(step))) break
    start_value <- value
    for (shrink in c(1, 0.5, 0.25)) {
      trial <- par
      trial[free] <- trial[free] + shrink * step
      if (any(at_boundary(trial, model)[free])) next
      v <- objective$fn(trial)
      if (is.finite(v) && v < value) {
        par <- trial
        value <- v
        break
      }
    }
    if (!(start_value - value > 1e-12 * objective$size)) break
  }
  # Along a direction where the log-likelihood is flat to within 1e-8 of
  # its largest curvature, Newton's steps do not go; a ridge that still
  # rises there (towards the limit of a size) is followed, in steps of 1,
  # 2 and 4 along its slope (in units of the scales), while each gains
  # more than the tolerance of the optimiser and before any parameter
  # reaches a boundary or a sojourn parameter moves further than
  # run_optimiser() would let it.
  if (any(!curved)) {
    flat <- e$vectors[, !curved, drop = FALSE]
    slope <- -as.vector(flat %*% crossprod(flat, objective$gr(par)[free] * scale))
    length_of <- sqrt(sum(slope^2))
    if (is.finite(length_of) && length_of > 0) {
      direction <- slope / length_of * scale
      origin <- par
      for (stretch in c(1, 2, 4)) {
        if (!within_reach(stretch * direction)) break
        trial <- origin
        trial[free] <- trial[free] + stretch * direction
        if (any(at_boundary(trial, model)[free])) break
        v <- objective$fn(trial)
        if (!(is.finite(v) && value - v > 1e-10 * objective$size)) break
        par <- trial
        value <- v
      }
    }
  }
  finish()
}

# `searched`: the optimum of a nested model with as many states, whose
# search screened the same kinds of candidates; `chance`: drawn at random.
candidate <- function(label, par, always = FALSE, searched = FALSE, chance = FALSE) {
  list(label = label, par = par, always = always, searched = searched, chance = chance)
}

report <- function(control, what) if (!is.null(control$progress)) control$progress(what)

# ---------------------------------------------------------------------------
# The candidates
# ---------------------------------------------------------------------------

start_candidates <- function(model, control, found) {
  observed <- observed_data(model)
  data_theta <- family_start(model$emission, observed$y, model$n_states, observed$x)
  data_lengths <- data_lengths(model, data_theta)
  pool <- list(candidate("data", par_from_parts(model, data_theta, data_lengths)))
  # one state: the emission family's own likelihood, with one optimum as a rule
  if (model$n_states == 1L) return(c(pool, control$user))
  # the same for every search of a fit with this number of states
  key <- paste("segments", model$n_states)
  if (is.null(found[[key]])) found[[key]] <- segment_paths(model)
  segments <- found[[key]]
  for (n in names(segments)) {
    pool <- c(pool, list(candidate(paste("segments", n),
                                   par_from_states(model, segments[[n]], data_theta))))
  }
  spread <- spread_paths(model)
  if (!is.null(spread)) {
    pool <- c(pool, list(candidate("spread", par_from_states(model, spread, data_theta))))
  }
  pool <- c(pool, nested_candidates(model, control, found))
  for (k in seq_len(max(control$starts - 1L, 0L))) {
    pool <- c(pool, list(candidate(sprintf("random %d", k), random_start(model, data_lengths),
                                   chance = TRUE)))
  }
  c(pool, control$user)
}

# The optima of simpler models, as starts of this one: the hidden Markov
# fit for sojourns that are not geometric, and the models this one nests,
# whose optima are always optimised further, so that the fit is never
# below theirs; with three states or more, the hidden Markov fit with one
# state fewer, extended by a state.
nested_candidates <- function(model, control, found) {
  # `nested`, a model nested in this one (update_model()); `bound`: whether
  # its optimum is always optimised further, so that this fit ends above it
  inner <- function(nested, label, bound = FALSE) {
    # The search of a model whose optimum bounds this fit is as thorough as
    # a fit of its own where this one's is: a rougher search may stop at
    # another optimum, and this fit with it.  The others are rough: they
    # only give starts.
    thorough <- bound && thorough_for(nested, control)
    key <- paste(nested$sojourn$key, nested$n_states)
    cached <- found[[key]]
    if (!is.null(cached) && (cached$thorough || !thorough)) return(cached)
    inner_control <- nested_control(control, thorough, label)
    objective <- model_objective(nested, inner_control)
    on.exit(close(objective))
    search <- search_optimum(nested, objective, inner_control, found)
    out <- list(model = nested, par = search$best$par,
                others = lapply(search$others, `[[`, "par"), thorough = thorough)
    found[[key]] <- out
    out
  }
  sojourn <- model$sojourn
  if (has_covariates(model$transitions)) {
    # the same model with fixed transitions is this one with slopes 0
    plain <- inner(update_model(model), "fixed-transitions fit", bound = TRUE)
    at <- unpack(plain$par, plain$model)
    par <- par_from_parts(model, at$theta, NULL, at$trans, at$init_dist,
                          sojourn = unname(plain$par[plain$model$index$sojourn]))
    return(list(candidate("fixed-transitions fit", par, always = TRUE, searched = TRUE)))
  }
  if (has_covariates(sojourn)) {
    # its optimum, always optimised, and the other optima its search found:
    # from those, each of this model's costly runs starts at a local
    # optimum of the cheaper model rather than far from any
    bare <- without_covariates(sojourn)
    plain <- inner(update_model(model, sojourn = bare), paste(bare$label, "fit"), bound = TRUE)
    extend <- function(par) {
      at <- unpack(par, plain$model)
      lengths <- plain$model$sojourn$lengths(at$sojourn, plain$model)
      par_from_parts(model, at$theta, lengths, at$trans, at$init_dist)
    }
    out <- list(candidate("no-covariate fit", extend(plain$par), always = TRUE, searched = TRUE))
    for (k in seq_along(plain$others)) {
      out <- c(out, list(candidate(sprintf("no-covariate optimum %d", k + 1L),
                                   extend(plain$others[[k]]), searched = TRUE)))
    }
    return(out)
  }
  out <- fewer_states_candidates(model, inner)
  if (sojourn$hidden_markov) return(out)
  nests <- sojourn$nests(model)
  nests_hmm <- any(vapply(nests, function(nest) nest$sojourn$hidden_markov, logical(1)))
  hmm <- inner(update_model(model, sojourn = geometric_sojourn()), "hidden Markov fit",
               bound = nests_hmm)
  at <- unpack(hmm$par, hmm$model)
  paths <- most_probable_paths(at, hmm$model)
  lengths <- hmm$model$sojourn$lengths(at$sojourn, hmm$model)
  out <- c(out, list(
    candidate("hidden Markov", par_from_states(model, paths, at$theta)),
    candidate("hidden Markov optimum", par_from_parts(model, at$theta, lengths, at$trans,
                                                      at$init_dist))))
  for (nest in nests) {
    optimum <- if (nest$sojourn$hidden_markov) hmm
               else inner(update_model(model, sojourn = nest$sojourn), nest$label, bound = TRUE)
    nested <- unpack(optimum$par, optimum$model)
    par <- par_from_parts(model, nested$theta, NULL, nested$trans, nested$init_dist,
                          sojourn = nest$to_working(nested$sojourn))
    out <- c(out, list(candidate(nest$label, par, always = TRUE, searched = TRUE)))
    if (!is.null(nest$inside)) {
      par[model$index$sojourn] <- nest$inside$to_working(nested$sojourn)
      out <- c(out, list(candidate(nest$inside$label, par, searched = TRUE)))
    }
  }
  out
}

# With three states or more, the hidden Markov fit with one state fewer,
# extended by a state (see extension_candidates()).  It costs a search of
# the cheapest model, shared by the searches of a fit.  Geometric sojourns
# make that fit the same model with one state fewer, which this one nests:
# its extension by a state never entered is then always optimised.
fewer_states_candidates <- function(model, inner) {
  K <- model$n_states
  if (K < 3L) return(list())
  nested <- model$sojourn$hidden_markov
  smaller <- inner(update_model(model, K - 1L, geometric_sojourn()),
                   sprintf("%d-state hidden Markov fit", K - 1L), bound = nested)
  label <- sprintf(if (nested) "%d-state fit" else "%d-state hidden Markov", K - 1L)
  extension_candidates(model, smaller$model, smaller$par, label, nested)
}

# Working parameters from natural ones: emission parameters `theta` (K x
# p), mean sojourn `lengths` (or the working sojourn parameters
# `sojourn`), transitions and first state (default: uniform).
par_from_parts <- function(model, theta, lengths, trans = NULL, init_dist = NULL,
                           sojourn = NULL) {
  K <- model$n_states
  family <- model$emission
  w <- theta
  for (j in seq_len(ncol(w))) w[, j] <- family$link[[j]]$to_working(theta[, j])
  if (is.null(sojourn)) sojourn <- model$sojourn$start(lengths, model)
  trans_w <- if (is.null(trans)) numeric(length(model$index$trans))
             else model$transitions$working(trans, model)
  stats::setNames(c(as.vector(w), sojourn, trans_w, model$init$working(init_dist, model)),
                  model$names)
}

# Working parameters from a state path per series: each state's emission
# parameters from its own observations (from `fallback`, a K x p matrix,
# for a state with fewer than two distinct values), the mean length of its
# runs, and transitions counted between runs.
par_from_states <- function(model, states, fallback) {
  K <- model$n_states
  theta <- fallback
  observed <- observed_data(model)
  assigned <- unlist(Map(function(s, at) s[at], states, model$observed_at))
  for (m in seq_len(K)) {
    rows <- which(assigned == m)
    mine <- take_rows(observed$y, rows)
    if (n_rows(unique(mine)) >= 2L) {
      # a family of the user's may not start a single state: then the fallback
      own <- tryCatch(family_start(model$emission, mine, 1L, take_rows(observed$x, rows)),
                      error = function(e) NULL)
      if (!is.null(own) && all(is.finite(own))) theta[m, ] <- own
    }
  }
  runs <- state_runs(states, model)
  trans <- if (K > 2L) {
    counts <- matrix(0.5, K, K)
    for (s in states) {
      r <- rle(s)$values
      if (length(r) > 1L) {
        for (j in seq_len(length(r) - 1L)) counts[r[j], r[j + 1L]] <- counts[r[j], r[j + 1L]] + 1
      }
    }
    diag(counts) <- 0
    counts / rowSums(counts)
  }
  par_from_parts(model, theta, runs, trans)
}

# The mean length of the runs of each state; 5 for a state without any.
state_runs <- function(states, model) {
  runs <- do.call(rbind, lapply(states, function(s) {
    r <- rle(s)
    data.frame(state = r$values, length = r$lengths)
  }))
  vapply(seq_len(model$n_states), function(m) {
    len <- mean(runs$length[runs$state == m])
    if (is.na(len)) 5 else len
  }, numeric(1))
}

# The state of every time point of a series of `n`, from the states of
# the observed ones: a missing observation continues the run before it
# (or starts the series in the state that follows).
carry_forward <- function(observed_states, observed_at, n) {
  if (length(observed_at) == 0L) return(rep(1L, n))
  last <- findInterval(seq_len(n), observed_at)
  observed_states[pmax(last, 1L)]
}

# The data start: the family's start() on all observations, and the mean
# lengths of the runs of the states they suggest.
data_start <- function(model) {
  observed <- observed_data(model)
  theta <- family_start(model$emission, observed$y, model$n_states, observed$x)
  par_from_parts(model, theta, data_lengths(model, theta))
}

data_lengths <- function(model, theta) {
  states <- lapply(seq_along(model$y), function(i) {
    at <- model$observed_at[[i]]
    emis <- series_emission(theta, model, i)[at, , drop = FALSE]
    carry_forward(max.col(emis, ties.method = "first"), at, model$n_times[i])
  })
  state_runs(states, model)
}

# A random start: the family's start() on a bootstrap sample of the
# observations, sojourns of mean `lengths`, and random changes of the
# parameters other than the emissions'.
random_start <- function(model, lengths) {
  observed <- observed_data(model)
  n <- n_rows(observed$y)
  rows <- sample.int(n, n, replace = TRUE)
  theta <- family_start(model$emission, take_rows(observed$y, rows), model$n_states,
                        take_rows(observed$x, rows))
  par <- par_from_parts(model, theta, lengths)
  jitter <- c(rep(0, length(model$index$emission)),
              rep(0.5, length(par) - length(model$index$emission)))
  par + stats::rnorm(length(par), sd = jitter)
}

# Every observation of every series, in order, without the missing ones
# (values, or rows of several variables), with the rows of the emission
# design (x, NULL without covariates).
observed_data <- function(model) {
  rows <- observed_rows(model)
  list(y = bind_rows(lapply(rows, `[[`, "y")), x = bind_rows(lapply(rows, `[[`, "x")))
}

observed_values <- function(model) observed_data(model)$y

family_start <- function(family, values, K, x = NULL) {
  theta <- if (is.null(x)) family$start(values, K) else family$start(values, K, x)
  p <- length(family$parameters)
  if (!is.numeric(theta) || length(theta) != K * p) {
    stop(sprintf("the start() of the %s family must return a %d x %d matrix", family$name, K, p),
         call. = FALSE)
  }
  matrix(theta, K, p, dimnames = list(NULL, family$parameters))
}

# ---------------------------------------------------------------------------
# Segmentation
# ---------------------------------------------------------------------------

# How many pieces to cut the series into: from one per state to sixteen
# per state, as far as pieces of 3 points allow.
segment_counts <- function(model) {
  K <- model$n_states
  most <- floor(sum(lengths(model$observed_at)) / 3)
  counts <- unique(c(K, K + 1L, 2L * K, 4L * K, 16L * K))
  counts[counts <= most]
}

# A state path per series for each number of pieces of segment_counts()
# (named by it): the series cut into about that many pieces in all (in
# proportion to their lengths), by binary segmentation of the observed
# values, and the pieces grouped into K states by their means, lowest
# first; left out where that gives fewer pieces than states.  Binary
# segmentation adds one cut at a time, so the cuts into fewer pieces are
# the first of those into the most.
segment_paths <- function(model) {
  counts <- segment_counts(model)
  if (length(counts) == 0L) return(list())
  observed <- lengths(model$observed_at)
  shares <- lapply(counts, function(n) pmax(1L, round(n * observed / sum(observed))))
  most <- do.call(pmax, shares)
  levels <- observed_levels(model)
  cuts <- lapply(seq_along(levels), function(i) {
    if (length(levels[[i]]) > 0L) binary_segments(levels[[i]], most[i])
  })
  paths <- lapply(shares, function(share) segment_states(model, share, levels, cuts))
  names(paths) <- counts
  paths[!vapply(paths, is.null, logical(1))]
}

# The state paths of segment_paths() for `share` pieces of each series:
# the first `share - 1` of its `cuts`; NULL with fewer pieces than states.
segment_states <- function(model, share, levels, cuts) {
  K <- model$n_states
  pieces <- lapply(seq_along(model$y), function(i) {
    values <- levels[[i]]
    if (length(values) == 0L) return(NULL)
    mine <- sort(utils::head(cuts[[i]], share[i] - 1L))
    ends <- c(mine, length(values))
    starts <- c(1L, mine + 1L)
    data.frame(series = i, from = starts, to = ends,
               mean = vapply(seq_along(ends), function(j) mean(values[starts[j]:ends[j]]),
                             numeric(1)),
               size = ends - starts + 1L)
  })
  pieces <- do.call(rbind, pieces)
  if (nrow(pieces) < K) return(NULL)
  group <- group_levels(pieces$mean, pieces$size, K)
  lapply(seq_along(model$y), function(i) {
    mine <- pieces$series == i
    observed_states <- rep(group[mine], pieces$size[mine])
    carry_forward(observed_states, model$observed_at[[i]], model$n_times[i])
  })
}

# States by distance from the centre: where the states of a family with a
# spread of its own differ in spread more than in level (a calm state and
# an agitated one about the same mean), a cut by level misses them.  Each
# observation goes to the K-quantile group of its distance from the median
# of all observations, the nearest first.  NULL for several variables or
# covariates on the emissions, whose centre is not one number.
spread_paths <- function(model) {
  if (!takes_spread_start(model$emission)) return(NULL)
  values <- observed_values(model)
  distance <- abs(values - stats::median(values))
  group <- pmin(ceiling(rank(distance, ties.method = "first") * model$n_states /
                          length(distance)), model$n_states)
  group <- by_series(as.integer(group), model)
  lapply(seq_along(model$y), function(i) {
    carry_forward(group[[i]], model$observed_at[[i]], model$n_times[i])
  })
}

# The observed values of each series, or for several variables the level
# of each observed row (row_level() over all series together).
observed_levels <- function(model) {
  by_series(row_levels(model$emission, observed_values(model)), model)
}

# `x`, one entry per observed point of all series in order, split by series.
by_series <- function(x, model) {
  split(x, factor(rep(seq_along(model$y), lengths(model$observed_at)),
                  levels = seq_along(model$y)))
}

# Where to cut `values` into `n` pieces of at least 3 points, greedily: each
# cut is the one, in any piece, that most reduces the sum of squares
# about the pieces' means.  Returns the positions after which to cut.
# Each piece is measured in units of a power of 2 near its largest value
# (`unit`, as its log2), so that no square overflows, and gains are
# compared in the units of the largest piece with a gain: dividing by a
# power of 2 is exact, so the cuts are those of the sums of squares
# themselves wherever these are finite.
binary_segments <- function(values, n, shortest = 3L) {
  best_cut <- function(from, to) {
    x <- values[from:to]
    len <- length(x)
    if (len < 2L * shortest) return(c(gain = 0, unit = 0, at = NA))
    unit <- log2(power_of_two(x))
    x <- x / 2^unit
    k <- shortest:(len - shortest)
    left <- cumsum(x)[k]
    total <- sum(x)
    gain <- (left / k - (total - left) / (len - k))^2 * k * (len - k) / len
    j <- which.max(gain)
    c(gain = gain[j], unit = unit, at = from + k[j] - 1L)
  }
  pieces <- data.frame(from = 1L, to = length(values))
  found <- best_cut(1L, length(values))
  pieces$gain <- found[["gain"]]
  pieces$unit <- found[["unit"]]
  pieces$at <- found[["at"]]
  cuts <- integer(0)
  while (length(cuts) < n - 1L) {
    open <- !is.na(pieces$gain) & pieces$gain > 0
    if (!any(open)) break
    common <- max(pieces$unit[open])
    j <- which.max(ifelse(open, pieces$gain * 4^(pieces$unit - common), 0))
    at <- pieces$at[j]
    cuts <- c(cuts, at)
    halves <- data.frame(from = c(pieces$from[j], at + 1L), to = c(at, pieces$to[j]))
    found <- mapply(best_cut, halves$from, halves$to)
    halves$gain <- found["gain", ]
    halves$unit <- found["unit", ]
    halves$at <- found["at", ]
    pieces <- rbind(pieces[-j, ], halves)
  }
  as.integer(cuts)
}

# The best grouping of weighted 1-D values into `k` groups of neighbours
# (least squares, by dynamic programming); groups numbered from the lowest.
# The values are divided by a power of 2 near the largest, so that their
# squares cannot overflow: the same groups where they do not.
group_levels <- function(x, w, k) {
  o <- order(x)
  xs <- x[o] / power_of_two(x)
  ws <- w[o]
  n <- length(xs)
  cw <- c(0, cumsum(ws))
  cx <- c(0, cumsum(ws * xs))
  cxx <- c(0, cumsum(ws * xs^2))
  cost <- function(i, j) {  # values i..j
    sw <- cw[j + 1L] - cw[i]
    sx <- cx[j + 1L] - cx[i]
    max(cxx[j + 1L] - cxx[i] - sx^2 / sw, 0)
  }
  best <- matrix(Inf, k, n)
  from <- matrix(0L, k, n)
  for (j in seq_len(n)) best[1L, j] <- cost(1L, j)
  for (g in seq_len(k)[-1L]) {
    for (j in g:n) {
      i <- g:j
      total <- best[g - 1L, i - 1L] + vapply(i, cost, numeric(1), j = j)
      at <- which.min(total)
      best[g, j] <- total[at]
      from[g, j] <- i[at]
    }
  }
  group <- integer(n)
  j <- n
  for (g in k:1) {
    i <- if (g == 1L) 1L else from[g, j]
    group[i:j] <- g
    j <- i - 1L
  }
  out <- integer(n)
  out[o] <- group
  out
}

# ---------------------------------------------------------------------------
# One state more
# ---------------------------------------------------------------------------

# Candidates for `model` from a model with one state fewer, at working
# parameters `par` of `small` (a model of the same series), each labelled
# after `label`:
#   "<label>, state m split"  the observations of state m on the most
#                             probable path of `small`, cut in two by the
#                             family's start(); the new state is a twin of
#                             m, with its sojourns and moves;
#   "<label>, state m split on the path"
#                             the same cut, each observation of m on the
#                             path to the half that explains it better,
#                             sojourns and moves from the runs;
#   "<label>, new state"      a state at the observations that `small`
#                             explains worst, entered from every state;
#   "<label>, last of m", "<label>, first of m"
#                             the last (first) point of every run of state
#                             m on those paths, of two points or more, in
#                             a new state: a brief state between two
#                             others, such as the turn of a cycle;
#   "<label>"                 with `nested`, that state never entered (with
#                             probability 1e-8): the likelihood of `small`,
#                             to within 1e-8 per sojourn, where `model`
#                             has sojourns of the same kind; always
#                             optimised.
extension_candidates <- function(model, small, par, label, nested = FALSE) {
  K <- model$n_states
  family <- model$emission
  at <- unpack(par, small)
  at$sojourn_table <- small$sojourn$table(at$sojourn, small)
  at$table_states <- small$sojourn$table_states
  observed <- observed_data(model)
  paths <- most_probable_paths(at, small)
  assigned <- unlist(Map(function(s, where) s[where], paths, model$observed_at))
  density <- numeric(length(assigned))
  for (m in seq_len(K - 1L)) {
    rows <- which(assigned == m)
    density[rows] <- family_density(family, take_rows(observed$y, rows), at$theta[m, ],
                                    take_rows(observed$x, rows))
  }
  make <- function(suffix, theta, parent, enter, always = FALSE) {
    parts <- grown_parts(at, parent, theta, enter)
    sojourn <- user_sojourn(parts$sojourn, model, NULL)
    par <- par_from_parts(model, parts$theta, sojourn$lengths, parts$trans, parts$init_dist,
                          sojourn = sojourn$working)
    if (all(is.finite(par))) list(candidate(paste0(label, suffix), par, always))
  }
  out <- list()
  for (m in seq_len(K - 1L)) {
    rows <- which(assigned == m)
    mine <- take_rows(observed$y, rows)
    if (n_rows(unique(mine)) < 2L) next
    x <- take_rows(observed$x, rows)
    # a family of the user's may not start two states: then no split
    two <- tryCatch(family_start(family, mine, 2L, x), error = function(e) NULL)
    if (is.null(two) || !all(is.finite(two))) next
    theta <- rbind(at$theta, two[2L, ])
    theta[m, ] <- two[1L, ]
    out <- c(out, make(sprintf(", state %d split", m), theta, m, "twin"))
    # the same cut on the paths: each observation of m goes to the half
    # that explains it better, and the runs give the sojourns and moves
    upper <- family_density(family, mine, two[2L, ], x) >
      family_density(family, mine, two[1L, ], x)
    if (any(upper) && !all(upper)) {
      divided <- put_observed(paths, model, rows[upper], K)
      out <- c(out, list(candidate(sprintf("%s, state %d split on the path", label, m),
                                   par_from_states(model, divided, theta))))
    }
  }
  for (m in seq_len(K - 1L)) {
    for (end in c("last", "first")) {
      edged <- lapply(paths, run_edges, state = m, end = end, new = K)
      if (identical(edged, paths)) next
      fallback <- at$theta[c(seq_len(K - 1L), m), , drop = FALSE]
      out <- c(out, list(candidate(sprintf("%s, %s of %d", label, end, m),
                                   par_from_states(model, edged, fallback))))
    }
  }
  # the most typical values (best explained by one state for all), as
  # many, a state of their own on the paths: where many values lie close
  # together (a series that stands still on some days), the optima give
  # them a narrow state that none of the splits here reaches
  one <- tryCatch(family_start(family, observed$y, 1L, observed$x), error = function(e) NULL)
  if (!is.null(one) && all(is.finite(one))) {
    typical <- family_density(family, observed$y, one[1L, ], observed$x)
    typical <- order(typical, decreasing = TRUE)[seq_len(ceiling(length(typical) / K))]
    fallback <- rbind(at$theta, one[1L, ])
    out <- c(out, list(candidate(paste0(label, ", typical values"),
                                 par_from_states(model, put_observed(paths, model, typical, K),
                                                 fallback))))
  }
  # the worst explained: as many as a state would have if all were equal
  worst <- order(density)[seq_len(ceiling(length(density) / K))]
  added <- tryCatch(family_start(family, take_rows(observed$y, worst), 1L,
                                 take_rows(observed$x, worst)), error = function(e) NULL)
  if (!is.null(added) && all(is.finite(added))) {
    theta <- rbind(at$theta, added[1L, ])
    parent <- as.integer(names(which.max(table(assigned[worst]))))
    out <- c(out, make(", new state", theta, parent, 1 / K))
    if (nested) out <- c(out, make("", theta, parent, 1e-8, always = TRUE))
  }
  out
}

# Candidates from the optimum of `model`'s model at `par`, with three
# states or more:
#   "transitions loosened"  the optimum with a fifth of each row of moves
#                     (and of the first state's distribution) spread
#                     evenly: moves that went to 0 or 1 while the states
#                     took their roles get a second chance; always
#                     optimised;
#   "m within n merged"  on the most probable path, every run of m that
#                     lies between two runs of n made part of n.  Two
#                     optima often differ only there: one gives a brief
#                     visit a state of its own, the other counts it as
#                     part of its neighbours.
second_round_candidates <- function(par, model, suffix = "") {
  K <- model$n_states
  # covariates on the transitions would lose their slopes in a matrix
  if (K < 3L || has_covariates(model$transitions)) return(list())
  at <- unpack(par, model)
  even <- model$transitions$matrix
  even <- even / pmax(rowSums(even), 1)
  loosened <- par_from_parts(model, at$theta, NULL, 0.8 * at$trans + 0.2 * even,
                             0.8 * at$init_dist + 0.2 / K,
                             sojourn = par[model$index$sojourn])
  out <- list(candidate(paste0("transitions loosened", suffix), loosened, always = TRUE))
  paths <- most_probable_paths(at, model)
  for (m in seq_len(K)) {
    for (n in seq_len(K)[-m]) {
      merged <- lapply(paths, merge_runs, inner = m, outer = n)
      if (identical(merged, paths)) next
      out <- c(out, list(candidate(sprintf("%d within %d merged%s", m, n, suffix),
                                   par_from_states(model, merged, at$theta))))
    }
  }
  out
}

# `path` with each run of `inner` between two runs of `outer` made part of
# `outer`.
merge_runs <- function(path, inner, outer) {
  runs <- rle(path)
  n <- length(runs$values)
  if (n < 3L) return(path)
  between <- 1L + which(runs$values[2:(n - 1L)] == inner & runs$values[1:(n - 2L)] == outer &
                          runs$values[3:n] == outer)
  runs$values[between] <- outer
  inverse.rle(runs)
}

# `paths` (one per series, every time point) with the observations
# numbered `rows` (among the observed points of all series, in order) in
# state `state`.
put_observed <- function(paths, model, rows, state) {
  before <- c(0L, cumsum(lengths(model$observed_at)))
  for (i in seq_along(paths)) {
    mine <- rows[rows > before[i] & rows <= before[i + 1L]] - before[i]
    paths[[i]][model$observed_at[[i]][mine]] <- state
  }
  paths
}

# `path` with the last (`end = "last"`) or first point of each run of
# `state` that has two points or more put in state `new`.
run_edges <- function(path, state, end, new) {
  runs <- rle(path)
  last <- cumsum(runs$lengths)
  at <- if (end == "last") last else last - runs$lengths + 1L
  path[at[runs$values == state & runs$lengths > 1L]] <- new
  path
}

# The most probable state path of each series under the model of `small`.
most_probable_paths <- function(at, small) {
  shared <- small$sojourn$shared(at$sojourn, small)
  lapply(seq_along(small$y), function(i) {
    as.vector(decode_series("viterbi", at$init_dist, at$trans,
                            small$sojourn$durations(shared, small, i),
                            series_emission(at$theta, small, i)))
  })
}

# The parts of a model with one state more (state K) than `model`: the
# emission parameters `theta` (K rows), and the sojourns of state
# `parent` for state K.  With `enter = "twin"`, state K shares the moves
# into `parent` half and half, and the twins move to each other with
# probability 1 / (K - 1), otherwise as `parent` did; with a probability
# `enter`, every state moves to K with that probability, the first state
# is K with it, and K moves to every other state alike.
grown_parts <- function(at, parent, theta, enter) {
  small <- nrow(at$trans)
  K <- small + 1L
  old <- seq_len(small)
  trans <- matrix(0, K, K)
  trans[old, old] <- at$trans
  init <- c(at$init_dist, 0)
  if (identical(enter, "twin")) {
    trans[, K] <- trans[, parent] <- trans[, parent] / 2
    trans[K, ] <- trans[parent, ]
    to_twin <- 1 / small
    trans[c(parent, K), ] <- (1 - to_twin) * trans[c(parent, K), ]
    trans[parent, K] <- trans[K, parent] <- to_twin
    init[K] <- init[parent] <- init[parent] / 2
  } else {
    trans[old, ] <- (1 - enter) * trans[old, ]
    trans[old, K] <- enter
    trans[K, old] <- 1 / small
    init <- c((1 - enter) * at$init_dist, enter)
  }
  table <- at$sojourn_table
  sojourn <- at$table_states(table, c(old, parent))
  list(theta = theta, sojourn = sojourn, trans = trans, init_dist = init)
}

# ---------------------------------------------------------------------------
# The user's start
# ---------------------------------------------------------------------------

# The candidates from the user's `start`: working parameters from it
# (user_start()), or where it is a fit with one state fewer (two or
# more), its extensions by a state, the one that never enters the new
# state always optimised, under the label "user".
user_candidates <- function(start, model, call) {
  K <- model$n_states
  if (inherits(start, "hsmm_fit") && start$n_states >= 2L && start$n_states == K - 1L) {
    return(extension_candidates(model, fewer_states_model(start, model, call), start$par,
                                "user", nested = TRUE))
  }
  list(candidate("user", user_start(start, model, call), always = TRUE))
}

# The model of `fit`, a fit with one state fewer, on the series of
# `model`: its emission parameters must be those of `model`, and its
# sojourn covariates, if any, among those of `model`.
fewer_states_model <- function(fit, model, call) {
  if (!identical(fit$emission$parameters, model$emission$parameters)) {
    argument_error(sprintf(paste("`start`, a fit with one state fewer, must have the emission",
                                 "parameters of this model (%s), got %s"),
                           paste(model$emission$parameters, collapse = ", "),
                           paste(fit$emission$parameters, collapse = ", ")), call)
  }
  covariates <- fit$model$designs$sojourn$columns
  if (!is.null(covariates) && !identical(covariates, model$designs$sojourn$columns)) {
    argument_error(sprintf(paste("`start`, a fit with one state fewer, has sojourn covariates",
                                 "(%s) that this model does not have"),
                           paste(covariates, collapse = ", ")), call)
  }
  model_for_data(fit$model, model$y, list(sojourn = if (!is.null(covariates)) model$designs$sojourn,
                                         emission = model$designs$emission))
}

# Working parameters from `start`: an earlier fit, or a list like its
# `natural` (emission, sojourn, trans, init_dist), any of which may be left
# out and is then taken from the data.  Sojourns of another kind than the
# model's, or without its covariates, give their mean lengths.
user_start <- function(start, model, call) {
  K <- model$n_states
  if (inherits(start, "hsmm_fit")) start <- start$natural
  parts <- c("emission", "sojourn", "trans", "trans_regression", "init_dist")
  if (!is.list(start) || is.null(names(start)) || !all(names(start) %in% parts)) {
    argument_error(sprintf(paste("`start` must be a fit from hsmm_fit() or a list with some of",
                                 "%s, as `fit$natural`, got %s"),
                           paste(parts, collapse = ", "), describe(start)), call)
  }
  family <- model$emission
  observed <- observed_data(model)
  theta <- family_start(family, observed$y, K, observed$x)
  if (!is.null(start$emission)) {
    given <- start$emission
    if (!is.null(family$unreport) && identical(colnames(given), colnames(
          reported_emission(family, theta)))) {
      given <- t(apply(as.matrix(given), 1L, family$unreport))
    }
    if (!is.numeric(given) || !identical(dim(as.matrix(given)), c(K, length(family$parameters)))) {
      argument_error(sprintf(paste("`start$emission` must be a %d x %d matrix, one row per state",
                                   "and one column per parameter (%s), got %s"), K,
                             length(family$parameters), paste(family$parameters, collapse = ", "),
                             describe(given)), call)
    }
    theta[] <- as.matrix(given)
  }
  sojourn <- if (is.null(start$sojourn)) list(lengths = rep(5, K))
             else user_sojourn(start$sojourn, model, call)
  # exactly `trans`: `$` would take `trans_regression` for it
  trans <- start[["trans"]]
  if (K == 1L) trans <- start$init_dist <- NULL  # nothing to start with one state
  if (!is.null(trans)) {
    if (!is.numeric(trans) || !identical(dim(trans), c(K, K)) || any(!is.finite(trans)) ||
        any(trans < 0) || any(rowSums(trans) - diag(trans) <= 0)) {
      argument_error(sprintf(paste("`start$trans` must be a %d x %d matrix of probabilities,",
                                   "with some probability off the diagonal in each row, got %s"),
                             K, K, describe(trans)), call)
    }
  }
  init <- start$init_dist
  if (!is.null(init) && (!is.numeric(init) || length(init) != K || any(!is.finite(init)) ||
                         any(init < 0) || sum(init) <= 0)) {
    argument_error(sprintf("`start$init_dist` must be %d probabilities, got %s", K,
                           describe(init)), call)
  }
  par <- par_from_parts(model, theta, sojourn$lengths, trans,
                        if (!is.null(init)) init / sum(init), sojourn = sojourn$working)
  given <- model$transitions$from_natural(start$trans_regression, model)
  if (!is.null(given)) par[model$index$trans] <- given
  if (any(!is.finite(par))) {
    argument_error(sprintf("`start` has parameters outside their range: %s",
                           paste(model$names[!is.finite(par)], collapse = ", ")), call)
  }
  par
}

# The sojourn part of a user's start: list(working =) the model's own
# working parameters when `given` is of the model's kind, otherwise
# list(lengths =) mean lengths by state.
user_sojourn <- function(given, model, call) {
  K <- model$n_states
  given <- as.matrix(given)
  columns <- colnames(given)
  wrong <- function() {
    argument_error(sprintf(paste("`start$sojourn` must be like the `sojourn` of `fit$natural`:",
                                 "%d rows with columns such as \"mean\", \"size\" and \"mu\",",
                                 "or \"stay\", or a coefficient matrix with one column per",
                                 "state; got %s"), K, describe(given)), call)
  }
  if (!is.numeric(given)) wrong()
  # the model's own kind: a table of its states, or its coefficients
  own <- model$sojourn$from_natural(given, model)
  if (!is.null(own) && length(own) == length(model$index$sojourn)) {
    return(list(working = unname(own)))
  }
  if (nrow(given) != K) wrong()
  has <- function(...) all(c(...) %in% columns)
  if (has("prob")) {
    # the former geometric column, the probability of an end
    argument_error(paste("`start$sojourn` has a column \"prob\", which geometric sojourns no",
                         "longer have: give the probability that a sojourn goes on, `stay = 1 -",
                         "prob`"), call)
  }
  lengths <- if (has("length")) given[, "length"] else if (has("mean")) 1 + given[, "mean"]
             else if (has("mu")) 1 + given[, "mu"] else if (has("stay")) 1 / (1 - given[, "stay"])
             else wrong()
  list(lengths = unname(lengths))
}

# Progress of a fit on the console, with cli: shown once the fit has run
# for a couple of seconds.
fit_progress <- function(envir) {
  format <- "Fitting {cli::pb_spin} {cli::pb_extra$what} [{cli::pb_elapsed}]"
  bar <- cli::cli_progress_bar(total = NA, clear = TRUE, format = format, .envir = envir,
                               extra = list(what = "looking for starting values"))
  function(what) cli::cli_progress_update(id = bar, extra = list(what = what), .envir = envir)
}
