#' Simulate the state sequence of a hidden semi-Markov model
#'
#' Draws a series of `n` hidden states: the first sojourn's state from
#' `init_dist`, each sojourn's length from `durations` and each next state
#' from the row of `trans` of the state before it, until `n` time points
#' are covered.  The last sojourn is cut at `n`.  With an array of
#' transition matrices, a sojourn that ends at time `t` is followed by a
#' draw from row `l` of `trans[, , t]`.
#'
#' Draws use R's random number generator, so [set.seed()] reproduces them.
#' The arguments' values are checked as by [hsmm_loglik()]: `init_dist` and
#' each row of `trans` (of each of its first `n - 1` matrices, the ones a
#' sojourn can end at) hold probabilities that sum to 1 within `1e-8`, and
#' errors about values have class `"quendal_value_error"`.  Unlike there,
#' `NaN` is an error too, and so is an infinite Poisson mean: nothing can
#' be drawn from them.
#'
#' With [duration_table()], a sojourn in state `m` lasts `d` points with
#' probability `pmf[d, m]`; `surv` is not used.  The probability the table
#' leaves out, `1` minus the sum of the column as [survivor_table()] takes
#' it, is that of a sojourn longer than the table.  Such a sojourn is cut
#' at `n` when the table covers the rest of the series, and is an error
#' otherwise: a table with at least `n - 1` rows, the number that
#' [hsmm_loglik()] needs for `n` points, always covers it.
#'
#' With [duration_poisson()], a sojourn in state `m` that starts at time
#' `s` lasts `1 + N` points, `N` drawn by [rpois()] with mean `mean[m]` or,
#' for a matrix, `mean[s, m]`; the matrix needs at least `n` rows.
#'
#' With [duration_geometric()], a sojourn in state `m` lasts `1 + N`
#' points, `N` drawn by [rgeom()] with probability `1 - stay[m]`; with
#' `stay[m] = 1` it never ends.
#'
#' Both ends of the series: the first sojourn starts at time 1, and its
#' length is drawn from `first` when given, as any other sojourn's from
#' `durations` (Poisson means by start time: those of time 1); the last is
#' cut at `n`.  With `init_dist = stationary_init(trans, durations)` and
#' `first = duration_remaining(durations)`, the series is a stretch of the
#' stationary process, as if the chain had run long before time 1: the
#' state at every time point follows the long-run share of time, and the
#' first sojourn the remaining length of the sojourn under way.
#'
#' @param n Number of time points: a single whole number from 0 to
#'   `.Machine$integer.max`.
#' @inheritParams hsmm_scale
#' @param durations Sojourn lengths, from [duration_table()],
#'   [duration_poisson()] or [duration_geometric()].
#' @param first The first sojourn's lengths: `NULL`, as the others', or a
#'   description of their own, from [duration_remaining()],
#'   [duration_table()], [duration_poisson()] or [duration_geometric()],
#'   drawn as `durations` are.
#'
#' @return An integer vector of length `n`, the state (`1` to `K`) at each
#'   time point.
#' @seealso [hsmm_loglik()] and [hsmm_viterbi()] for the other direction.
#' @importFrom stats rpois rgeom
#' @examples
#' set.seed(1)
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' states <- hsmm_simulate(80, c(0.5, 0.5), trans, duration_poisson(c(20, 15)))
#' rle(states)
#'
#' # observations given the states, and the path decoded from them
#' y <- rnorm(80, c(0, 3)[states])
#' emis <- cbind(dnorm(y, 0), dnorm(y, 3))
#' decoded <- hsmm_viterbi(c(0.5, 0.5), trans, duration_poisson(c(20, 15)), emis)
#' mean(decoded == states)
#'
#' # tabulated sojourn lengths of 1 to 4 points
#' pmf <- cbind(c(0.1, 0.2, 0.3, 0.4), c(0.5, 0.5, 0, 0))
#' hsmm_simulate(20, c(1, 0), trans, duration_table(pmf))
#'
#' # a stretch of the stationary process: the chain ran long before time 1
#' durations <- duration_poisson(c(20, 15))
#' hsmm_simulate(80, stationary_init(trans, durations), trans, durations,
#'               first = duration_remaining(durations))
#' @export
hsmm_simulate <- function(n, init_dist, trans, durations, first = NULL) {
  call <- sys.call()
  # !isTRUE(): NA and NaN fail the comparisons without an unclassed error
  if (!(is.double(n) || is.integer(n)) || length(n) != 1L || is.object(n) ||
      !isTRUE(n >= 0 && n <= .Machine$integer.max && n == trunc(n))) {
    got <- if ((is_number_vector(n) || identical(n, NA)) && length(n) == 1L) format(n)
           else describe(n)
    argument_error(sprintf("`n` must be a whole number from 0 to .Machine$integer.max (%d), got %s",
                           .Machine$integer.max, got), call)
  }
  n <- as.integer(n)
  if (n == 0L) {
    check_model(init_dist, trans, call, slices = 0L)
    return(integer(0))
  }
  if (is.list(trans) && !is.object(trans)) {
    argument_error("`trans` must be a matrix or an array for one series, got a list", call)
  }
  # a sojourn can end at times 1 to n - 1: those matrices of an array are
  # used, and their number is a shape, said before any value
  if (is_number_array3(trans) && dim(trans)[3L] < n - 1L) {
    argument_error(sprintf(paste("`trans` must have a matrix for each of the first `n - 1` time",
                                 "points (%d), got %d"), n - 1L, dim(trans)[3L]), call)
  }
  n_states <- check_model(init_dist, trans, call, slices = n - 1L)
  by_time <- !is.matrix(trans)
  check_drawable(init_dist, "init_dist", call)
  check_drawable(if (by_time) trans[, , seq_len(n - 1L), drop = FALSE] else trans, "trans", call)
  draw_length <- length_sampler(durations, n, n_states, call)
  draw_first <- first_sampler(first, durations, n, n_states, call)

  # One entry per sojourn; there are at most n.
  states <- lengths <- integer(n)
  next_state <- lapply(seq_len(n_states), function(l) {
    if (by_time) {
      # the matrix of the time the sojourn ends
      return(function(t) {
        if (sum(trans[l, , t]) > 0) sample.int(n_states, 1L, prob = trans[l, , t])
      })
    }
    if (sum(trans[l, ]) > 0) {
      draw <- batched(function(size) sample.int(n_states, size, TRUE, trans[l, ]))
      function(t) draw()
    }
  })
  state <- sample.int(n_states, 1L, prob = init_dist)
  start <- 1L
  i <- 0L
  repeat {
    i <- i + 1L
    len <- if (i == 1L && !is.null(draw_first)) draw_first(state) else draw_length(state, start)
    states[i] <- state
    if (len > n - start) {  # reaches the end of the series
      lengths[i] <- n - start + 1L
      break
    }
    lengths[i] <- as.integer(len)
    start <- start + lengths[i]
    following <- if (!is.null(next_state[[state]])) next_state[[state]](start - 1L)
    if (is.null(following)) {
      argument_error(sprintf(paste("a sojourn in state %d ended at time %d of %d, but row %d of",
                                   "`trans` has no positive entry: the chain cannot move on"),
                             state, start - 1L, n, state), call)
    }
    state <- following
  }
  rep.int(states[seq_len(i)], lengths[seq_len(i)])
}

# A function that returns one draw at each call, taken from batches of
# draw_many(size): one call of sample.int() for many draws rather than one
# each, which for a long table of weights is much faster.  Batches double
# in size, from 16 up to 4096, so few draws are made that are not used.
batched <- function(draw_many) {
  batch <- integer(0)
  used <- 0L
  size <- 16L
  function() {
    if (used == length(batch)) {
      batch <<- draw_many(size)
      used <<- 0L
      size <<- min(2L * size, 4096L)
    }
    used <<- used + 1L
    batch[[used]]
  }
}

# Probabilities to draw from, checked as values already: NaN (or NA),
# which the checks let pass, cannot be drawn from.
check_drawable <- function(x, name, call) {
  if (!anyNA(x)) return(invisible(x))
  value_error(sprintf("`%s` must hold probabilities to simulate from, got NA or NaN entries",
                      name), call)
}

# The first sojourn's sampler, a function of its state, or NULL when its
# lengths are drawn as the others' (no `first`, or geometric lengths of
# the same `stay` as geometric `durations`).  Poisson means by start time
# give those of time 1, whatever the number of rows.
first_sampler <- function(first, durations, n, n_states, call) {
  if (is.null(first)) return(NULL)
  if (!inherits(first, "quendal_durations")) check_first(first, n, n_states, call)
  if (as_the_others(first, durations)) return(NULL)
  draw <- length_sampler(first_start(first), n, n_states, call)
  function(state) draw(state, 1L)
}

