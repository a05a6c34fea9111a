#' Sojourns under way: the remaining length and the long-run state
#'
#' A series observed from an arbitrary time (an animal tagged
#' mid-behaviour, a patient enrolled mid-episode) starts inside a sojourn.
#' If the chain has been running long before the series begins, the state
#' at the first time point follows the long-run share of time in each
#' state, and what is left of the sojourn under way, counting the first
#' time point, follows the forward recurrence time.
#' `stationary_init()` gives the first, `duration_remaining()` the second,
#' for the argument `first` of [hsmm_loglik()] and the other functions of
#' the model.
#'
#' In a sojourn of length `D` in state `m`, the remaining length `R` from a
#' time point picked at random among all the chain's time points has
#' `P(R = r | m) = P(D >= r) / E[D]` and `P(R >= r | m) = sum over j >= r
#' of P(D >= j) / E[D]`.  The state at that time point is `m` with
#' probability `nu[m] E[D_m] / sum(nu * E[D])`, the share of time in `m`:
#' `nu` is the stationary distribution of `trans`, the chain of the
#' sojourns' states, and `E[D_m]` the mean sojourn length in `m`.  With
#' both, the series is a stretch of the stationary process: the states at
#' every time point have these shares (see the examples).  The sojourns
#' after the first are as always, and the last one is cut by the end of the
#' series as always.
#'
#' `duration_remaining()` is exact, with no maximum length: its table ends
#' where the survivor function of `durations` does, at a cost linear in
#' that length.  For a table, whose `surv` it reads, that is its last row
#' with a probability that is not 0, which must be followed by a row of 0,
#' or the mean length would be unknown: [duration_table()] with its default `surv`
#' gives that row when the columns of `pmf` sum to 1.  For `1 + Poisson`
#' lengths, it is where R's [ppois()] gives 0 (R's values, so that a
#' probability below the range of doubles is 0); with means by start time
#' it takes those of the first time point, `mean[1, ]`, at which the series
#' begins.  Each entry is that of the definition, rounded once: the tail
#' sums are formed from the longest lengths, in long double as [cumsum()]
#' forms them, and the mean length of Poisson sojourns is `1 + mean`
#' exactly.  A geometric length, having no memory, is its own remaining
#' length: `durations` comes back as it is.
#'
#' `stationary_init()` takes the stationary distribution of `trans` by
#' Grassmann, Taksar and Heyman's state reduction, which subtracts nothing
#' and so keeps the relative accuracy of even tiny probabilities.  When
#' some states cannot be reached from the others (transient states, which
#' have share 0), it is the distribution on the one closed class of states
#' that the chain ends in; with more than one such class the long-run share
#' depends on where the chain began, and that is an error.  So is a mean
#' sojourn length that is infinite (an infinite Poisson mean, `stay = 1`)
#' or unknown (a table with probability beyond its rows).  `NaN` passes,
#' as an optimiser's probe, and gives `NaN`.
#'
#' @param durations Sojourn lengths, from [duration_table()],
#'   [duration_poisson()] or [duration_geometric()].
#' @param trans Numeric `K x K` matrix: `trans[l, k]` is the probability
#'   that a sojourn in state `l` is followed by one in state `k`; each row
#'   sums to 1.
#'
#' @return `duration_remaining()`: a [duration_table()] of the remaining
#'   lengths, with `pmf` of as many rows as the longest sojourn whose
#'   probability is not 0 and `surv` of one more, a row of zeros; for
#'   geometric lengths, `durations` itself.  `stationary_init()`: a numeric
#'   vector with one entry per state, summing to 1, with the names of the
#'   columns of `trans`.
#' @seealso [hsmm_loglik()], whose `first` takes the remaining lengths;
#'   [hsmm_simulate()] to draw from the stationary process.
#' @examples
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' durations <- duration_poisson(c(20, 5))
#' stationary_init(trans, durations)  # 21 and 6 points a sojourn
#' remaining <- duration_remaining(durations)
#' head(remaining$pmf)
#'
#' # a series observed from an arbitrary time
#' set.seed(1)
#' y <- c(rnorm(8, 3), rnorm(20, 0), rnorm(6, 3), rnorm(25, 0))
#' emis <- cbind(dnorm(y, 0), dnorm(y, 3))
#' hsmm_loglik(stationary_init(trans, durations), trans, durations, emis, first = remaining)
#'
#' # a stretch of the stationary process: state 1 about 21/27 of the time
#' # at every time point
#' states <- replicate(500, hsmm_simulate(30, stationary_init(trans, durations), trans,
#'                                        durations, first = remaining))
#' rowMeans(states == 1)[c(1, 10, 30)]
#' @export
duration_remaining <- function(durations) {
  call <- sys.call()
  remaining_lengths(durations, call)
}

#' @rdname duration_remaining
#' @export
stationary_init <- function(trans, durations) {
  call <- sys.call()
  if (!is_number_matrix(trans) || nrow(trans) != ncol(trans) || nrow(trans) < 1L) {
    got <- if (is_number_array3(trans)) "an array of matrices" else describe(trans)
    argument_error(sprintf(paste("`trans` must be a square numeric matrix, one row and column per",
                                 "state (the long-run share needs one matrix), got %s"), got),
                   call)
  }
  n_states <- nrow(trans)
  check_trans_values(trans, "trans", call)
  lengths <- mean_lengths(durations, n_states, call)
  share <- stationary_of(trans, call) * lengths
  out <- share / sum(share)
  names(out) <- colnames(trans)
  out
}

# ---------------------------------------------------------------------------
# Remaining lengths
# ---------------------------------------------------------------------------

# The rows of a survivor table up to the last that is not 0 in some column
# (NaN counts as not 0); at least one.
table_support <- function(surv) {
  used <- which(rowSums(surv != 0 | is.na(surv)) > 0)
  max(c(1L, used))
}

# Column sums in long double, as sum() forms them.
colSums_long <- function(x) vapply(seq_len(ncol(x)), function(m) sum(x[, m]), numeric(1))

# A table whose survivor function must end within its rows: its last row 0
# in every column (a column with NaN is NaN throughout, and passes).
ends_in_zero <- function(surv, what, call) {
  last <- surv[nrow(surv), ]
  open <- which(!is.na(last) & last != 0)
  if (length(open) == 0L) return(invisible())
  value_error(sprintf(paste("`surv` of `%s` must end in a row of 0, the table's end: its last row",
                            "(%d) is %s for state %d, the probability of lasting longer than the",
                            "table, so the mean sojourn length is not known (add rows, or let",
                            "duration_table() form `surv` from a `pmf` that sums to 1)"),
                      what, nrow(surv), format_number(last[[open[[1L]]]]), open[[1L]]), call)
}

# The remaining lengths of sojourns whose survivor function is `surv` (rows
# 1 .. L, P(D >= d), 0 beyond L) and whose mean lengths are `mean_length`:
# pmf[r] = surv[r] / E, surv[r] of the result the tail sum from r over E,
# from the longest lengths, with a closing row of 0.  Row 1 of the survivor
# is exactly 1, as survivor_table() has it.
remaining_of <- function(surv, mean_length) {
  n <- nrow(surv)
  pmf <- surv / rep(mean_length, each = n)
  tail <- matrix(0, n + 1L, ncol(surv))
  for (m in seq_len(ncol(surv))) {
    column <- c(rev(cumsum(rev(surv[, m]))) / mean_length[[m]], 0)
    column <- pmin(column, 1)
    if (!is.na(column[[1L]])) column[[1L]] <- 1
    tail[, m] <- column
  }
  if (!is.null(colnames(surv))) dimnames(tail) <- list(NULL, colnames(surv))
  new_duration_table(pmf, tail)
}

# The means a Poisson first sojourn takes: one per state, or those of the
# first time point of a matrix by start time.
poisson_first_means <- function(mean, call) {
  if (is_number_matrix(mean) && nrow(mean) >= 1L) return(mean[1L, ])
  if (is_number_vector(mean) && length(mean) >= 1L) return(mean)
  argument_error(sprintf(paste("`mean` must be a numeric vector with one entry per state or a",
                               "numeric matrix with one column per state, got %s"),
                         describe(mean)), call)
}

# P(1 + N >= d), N Poisson, as R gives it, for d = 1 up to the last d at
# which it is not 0 for some state (a matrix, one column per state).  The
# end is found by doubling a step past the mean, then the values are taken
# once each: linear in the length.  NaN means give NaN columns of the
# others' length.
poisson_survivor <- function(mean) {
  tail_at <- function(d, mu) stats::ppois(d - 2, mu, lower.tail = FALSE)
  ends <- vapply(mean, function(mu) {
    if (is.na(mu)) return(1)
    from <- floor(mu) + 2
    step <- floor(16 + 8 * sqrt(mu))
    while (tail_at(from + step, mu) > 0) step <- 2 * step
    from + step
  }, numeric(1))
  d <- seq_len(max(ends))
  surv <- vapply(mean, function(mu) tail_at(d, mu), numeric(length(d)))
  surv <- matrix(surv, length(d))
  if (!is.null(names(mean))) dimnames(surv) <- list(NULL, names(mean))
  surv[seq_len(table_support(surv)), , drop = FALSE]
}

# ---------------------------------------------------------------------------
# The long-run share of time
# ---------------------------------------------------------------------------

# The mean sojourn length in each state: a table's sum of its survivor
# function (which must end within its rows), 1 + mean for Poisson lengths
# (the first time point's means), 1 / (1 - stay) for geometric ones.
mean_lengths <- function(durations, n_states, call) {
  lengths <- state_mean_lengths(durations, n_states, call)
  infinite <- which(lengths == Inf)
  if (length(infinite) > 0L) {
    value_error(sprintf(paste("the mean sojourn length in state %d is infinite: the long-run",
                              "share of time is not defined"), infinite[[1L]]), call)
  }
  lengths
}

# The stationary distribution of the chain of sojourn states: 0 on the
# transient states, and on the one closed class by state reduction (GTH):
# each state in turn is taken out, its row's moves spread over the others
# in proportion, every step a sum of products of non-negative numbers; the
# distribution then follows back from the first state.  NaN in `trans`
# gives NaN.
stationary_of <- function(trans, call) {
  n <- nrow(trans)
  if (anyNA(trans)) return(rep(NaN, n))
  closed <- closed_classes(trans > 0)
  if (length(closed) > 1L) {
    argument_error(sprintf(paste("`trans` has %d closed classes of states (%s): the long-run",
                                 "share of time depends on the state the chain began in"),
                           length(closed),
                           paste(vapply(closed, function(c) paste(c, collapse = ", "), ""),
                                 collapse = "; ")), call)
  }
  states <- closed[[1L]]
  p <- trans[states, states, drop = FALSE]
  k <- length(states)
  if (k > 1L) {
    for (last in k:2) {
      keep <- seq_len(last - 1L)
      out <- sum(p[last, keep])
      p[keep, last] <- p[keep, last] / out
      p[keep, keep] <- p[keep, keep] + outer(p[keep, last], p[last, keep])
    }
  }
  x <- numeric(k)
  x[[1L]] <- 1
  if (k > 1L) for (j in 2:k) x[[j]] <- sum(x[seq_len(j - 1L)] * p[seq_len(j - 1L), j])
  nu <- numeric(n)
  nu[states] <- x / sum(x)
  nu
}

# The closed communicating classes of the directed graph `edges` (a
# logical matrix, edges[l, k] for a move from l to k), each a sorted vector
# of states: a class is closed when no move leaves it.
closed_classes <- function(edges) {
  n <- nrow(edges)
  reach <- edges | diag(n) > 0
  # transitive closure, by squaring: at most log2(n) + 1 products
  repeat {
    wider <- (reach %*% reach) > 0
    if (identical(wider, reach)) break
    reach <- wider
  }
  both <- reach & t(reach)
  classes <- unique(lapply(seq_len(n), function(i) which(both[i, ])))
  Filter(function(states) all(!reach[states, -states, drop = FALSE]), classes)
}

# ---------------------------------------------------------------------------
# The argument `first` of the functions of the model
# ---------------------------------------------------------------------------

# The first sojourn's lengths of one series of `n_times` points, checked
# for shape (their values were judged by the constructor): NULL, or a
# description of any kind.  A table needs the rows of any other, T - 1 of
# `pmf` and T of `surv`, unless it ends before: a last row of `surv` of 0,
# and `pmf` up to the row before it.  Poisson means may be a matrix by
# start time, of which the first row is used.
check_first <- function(first, n_times, n_states, call, series = NULL) {
  if (is.null(first)) return(invisible())
  check_first_lengths(first, n_times, n_states, call, series)
  invisible(first)
}

# The first sojourn's lengths of each series of the list `emis`: NULL or
# one description for all of them, or a list with one (or NULL) per series.
first_by_series <- function(first, emis, call) {
  if (is.null(first) || inherits(first, "quendal_durations")) return(rep(list(first), length(emis)))
  if (!is.list(first) || is.object(first) || length(first) != length(emis)) {
    argument_error(sprintf(paste("`first` must be NULL, describe the first sojourn's lengths, or",
                                 "be a list with one description (or NULL) per series (%d), got",
                                 "%s"), length(emis), describe(first)), call)
  }
  first
}

# The durations and the first sojourn's lengths of one checked series of
# `n_times` points as the routines take them: the first as NULL when its
# lengths are the others' (no `first`, or geometric lengths of the same
# `stay` as geometric `durations`: the ordinary hidden Markov model), else
# as a table; geometric `durations` then become a table too, of T rows,
# since the hidden Markov sweeps know no first sojourn of its own.
sojourn_lengths <- function(durations, first, n_times) {
  if (is.null(first) || as_the_others(first, durations)) {
    return(list(durations = durations, first = NULL))
  }
  list(durations = with_first_sojourn(durations, n_times), first = first_table(first, n_times))
}

# Geometric lengths as a table of T rows: P(L = d) = stay^(d - 1) (1 -
# stay) by dgeom(), P(L >= d) = stay^(d - 1).
geometric_table <- function(stay, n_times) {
  d <- seq_len(n_times)
  pmf <- lapply(stay, function(p) stats::dgeom(d[-n_times] - 1, 1 - p))
  surv <- lapply(stay, function(p) p^(d - 1))
  new_duration_table(matrix(unlist(pmf), n_times - 1L, length(stay)),
                     matrix(unlist(surv), n_times, length(stay)))
}

# The derivatives of the log-likelihood with respect to geometric `stay`
# from those with respect to its table of T rows (geometric_table()):
# d P(L >= d) / d stay = (d - 1) stay^(d - 2), and d P(L = d) / d stay =
# (d - 1) stay^(d - 2) (1 - stay) - stay^(d - 1).
stay_gradient <- function(g_pmf, g_surv, stay) {
  n_times <- nrow(g_surv)
  d <- seq_len(n_times)
  vapply(seq_along(stay), function(m) {
    p <- stay[[m]]
    grow <- ifelse(d == 1L, 0, (d - 1) * p^(d - 2))
    sum(g_surv[, m] * grow) +
      sum(g_pmf[seq_len(n_times - 1L), m] * (grow[-n_times] * (1 - p) - p^(d[-n_times] - 1)))
  }, numeric(1))
}

# The same for Poisson means from their table (first_table()):
# d P(N = d - 1) / d mean = P(N = d - 2) - P(N = d - 1) and
# d P(N >= d - 1) / d mean = P(N = d - 2).  A matrix by start time has its
# first row's derivative, the others 0.
mean_gradient <- function(g_pmf, g_surv, mean) {
  n_times <- nrow(g_surv)
  d <- seq_len(n_times)
  used <- if (is.matrix(mean)) mean[1L, ] else mean
  g <- vapply(seq_along(used), function(m) {
    below <- stats::dpois(d - 2, used[[m]])
    at <- stats::dpois(d[-n_times] - 1, used[[m]])
    sum(g_surv[, m] * below) + sum(g_pmf[seq_len(n_times - 1L), m] * (below[-n_times] - at))
  }, numeric(1))
  if (!is.matrix(mean)) return(g)
  out <- 0 * mean
  out[1L, ] <- g
  out
}

# ---------------------------------------------------------------------------
# What each kind of durations answers about a first sojourn
# ---------------------------------------------------------------------------
#
# By S3 methods on the kinds of R/durations.R:
#   remaining_lengths(d, call)   the remaining length of the sojourn under
#                                way (duration_remaining());
#   state_mean_lengths(d, n_states, call)
#                                the mean sojourn length in each state;
#   check_first_lengths(first, n_times, n_states, call, series)
#                                the shapes of a first sojourn's lengths;
#   as_the_others(first, durations)
#                                whether they are those of `durations`
#                                (geometric lengths of the same `stay`);
#   with_first_sojourn(d, n_times)
#                                `d` as the sweeps take them beside a first
#                                sojourn of its own (geometric ones, which
#                                the hidden Markov sweeps take, as a table);
#   first_table(first, n_times)  the table the routines read;
#   first_gradient(part, first)  the first sojourn's part of a gradient in
#                                the terms of the description given;
#   first_start(first)           the lengths of a sojourn that starts at
#                                time 1 (Poisson means by start time: those
#                                of the first row).

remaining_lengths <- function(durations, call) UseMethod("remaining_lengths")
remaining_lengths.default <- function(durations, call) not_durations(durations, call)

# Geometric lengths have no memory: what remains is the whole.
remaining_lengths.duration_geometric <- function(durations, call) durations

remaining_lengths.duration_table <- function(durations, call) {
  surv <- durations$surv
  if (!is_number_matrix(surv) || nrow(surv) < 1L) {
    argument_error(sprintf("`surv` must be a numeric matrix with one column per state, got %s",
                           describe(surv)), call)
  }
  ends_in_zero(surv, "durations", call)
  remaining_of(surv[seq_len(table_support(surv)), , drop = FALSE], colSums_long(surv))
}

remaining_lengths.duration_poisson <- function(durations, call) {
  mean <- poisson_first_means(durations$mean, call)
  if (any(mean == Inf, na.rm = TRUE)) {
    value_error(paste("`mean` must be finite: a sojourn of infinite mean length has no",
                      "remaining length"), call)
  }
  remaining_of(poisson_survivor(mean), 1 + mean)
}

# A table's sum of its survivor function (which must end within its rows),
# 1 + mean for Poisson lengths (the first time point's means), 1 / (1 -
# stay) for geometric ones.
state_mean_lengths <- function(durations, n_states, call) UseMethod("state_mean_lengths")
state_mean_lengths.default <- function(durations, n_states, call) not_durations(durations, call)

state_mean_lengths.duration_table <- function(durations, n_states, call) {
  surv <- durations$surv
  if (!is_number_matrix(surv) || ncol(surv) != n_states || nrow(surv) < 1L) {
    argument_error(sprintf(paste("`surv` must be a numeric matrix with one column per state of",
                                 "`trans` (%d), got %s"), n_states, describe(surv)), call)
  }
  ends_in_zero(surv, "durations", call)
  colSums_long(surv)
}

state_mean_lengths.duration_poisson <- function(durations, n_states, call) {
  mean <- poisson_first_means(durations$mean, call)
  if (length(mean) != n_states) {
    argument_error(sprintf(paste("`mean` must have one entry per state of `trans` (%d), or be a",
                                 "matrix with one column per state, got %s"),
                           n_states, describe(durations$mean)), call)
  }
  1 + mean
}

state_mean_lengths.duration_geometric <- function(durations, n_states, call) {
  stay <- durations$stay
  if (!is_number_vector(stay) || length(stay) != n_states) {
    argument_error(sprintf("`stay` must have one entry per state of `trans` (%d), got %s",
                           n_states, describe(stay)), call)
  }
  1 / (1 - stay)
}

check_first_lengths <- function(first, n_times, n_states, call, series = NULL) {
  UseMethod("check_first_lengths")
}

check_first_lengths.default <- function(first, n_times, n_states, call, series = NULL) {
  argument_error(in_series(sprintf(paste("`first` must be NULL (the first sojourn's lengths as",
                                         "the others') or describe them, made with",
                                         "duration_remaining(), duration_table(),",
                                         "duration_poisson() or duration_geometric(), got %s"),
                                   describe(first)), series), call)
}

check_first_lengths.duration_table <- function(first, n_times, n_states, call, series = NULL) {
  pmf <- first$pmf
  surv <- first$surv
  if (!is_number_matrix(surv) || ncol(surv) != n_states || nrow(surv) < 1L) {
    argument_error(in_series(sprintf(paste("`surv` of `first` must be a numeric matrix with",
                                           "one column per state of `init_dist` (%d), got %s"),
                                     n_states, describe(surv)), series), call)
  }
  last <- surv[nrow(surv), ]
  ended <- nrow(surv) < n_times && !anyNA(last) && all(last == 0)
  if (nrow(surv) < n_times && !ended) {
    argument_error(in_series(sprintf(paste("`surv` of `first` must have at least T = %d rows",
                                           "(lengths 1 to T, for the rows of `emis`), or end",
                                           "in a row of 0 (the first sojourn lasts no longer),",
                                           "got %d rows, the last not 0"),
                                     n_times, nrow(surv)), series), call)
  }
  check_matrix(pmf, "pmf` of `first", min(n_times, nrow(surv)) - 1L, n_states,
               "lengths up to T - 1, or to where `surv` of `first` ends", per_state,
               at_least_rows = TRUE, call = call, series = series)
}

check_first_lengths.duration_poisson <- function(first, n_times, n_states, call, series = NULL) {
  mean <- first$mean
  if (!(is_number_matrix(mean) && ncol(mean) == n_states && nrow(mean) >= 1L) &&
      !(is_number_vector(mean) && length(mean) == n_states)) {
    bad_mean(mean, n_states, call, series)
  }
}

check_first_lengths.duration_geometric <- function(first, n_times, n_states, call,
                                                   series = NULL) {
  if (!is_number_vector(first$stay) || length(first$stay) != n_states) {
    bad_stay(first$stay, n_states, call, series)
  }
}

as_the_others <- function(first, durations) UseMethod("as_the_others")
as_the_others.default <- function(first, durations) FALSE
as_the_others.duration_geometric <- function(first, durations) {
  identical(duration_kind(durations), duration_code[["geometric"]]) &&
    identical(as.double(first$stay), as.double(durations$stay))
}

with_first_sojourn <- function(durations, n_times) UseMethod("with_first_sojourn")
with_first_sojourn.default <- function(durations, n_times) durations
with_first_sojourn.duration_geometric <- function(durations, n_times) {
  geometric_table(durations$stay, n_times)
}

# A table as it is, Poisson and geometric lengths as R gives their
# probabilities for lengths 1 to T.
first_table <- function(first, n_times) UseMethod("first_table")
first_table.duration_table <- function(first, n_times) first
first_table.duration_geometric <- function(first, n_times) geometric_table(first$stay, n_times)
first_table.duration_poisson <- function(first, n_times) {
  mean <- first_start(first)$mean
  d <- seq_len(n_times)
  pmf <- lapply(mean, function(mu) stats::dpois(d[-n_times] - 1, mu))
  surv <- lapply(mean, function(mu) stats::ppois(d - 2, mu, lower.tail = FALSE))
  new_duration_table(matrix(unlist(pmf), n_times - 1L, length(mean)),
                     matrix(unlist(surv), n_times, length(mean)))
}

# A table's cells, Poisson means or geometric `stay`, each with the names
# of its argument.
first_gradient <- function(part, first) UseMethod("first_gradient", first)
first_gradient.duration_table <- function(part, first) {
  list(pmf = names_of(part$pmf, first$pmf), surv = names_of(part$surv, first$surv))
}
first_gradient.duration_geometric <- function(part, first) {
  list(stay = names_of(stay_gradient(part$pmf, part$surv, first$stay), first$stay))
}
first_gradient.duration_poisson <- function(part, first) {
  list(mean = names_of(mean_gradient(part$pmf, part$surv, first$mean), first$mean))
}

first_start <- function(first) UseMethod("first_start")
first_start.default <- function(first) first
first_start.duration_poisson <- function(first) {
  if (is_number_matrix(first$mean) && nrow(first$mean) >= 1L) first$mean <- first$mean[1L, ]
  first
}

# ---------------------------------------------------------------------------
# The stationary start of a fit
# ---------------------------------------------------------------------------

# The start of a series under the stationary start (stationary_start(),
# R/transitions.R): `init_dist`, stationary_init() of `trans` and the
# whole sojourn lengths `whole` (durations that end, as the sojourns'
# first_sojourns() give them), and `first`, duration_remaining() of them,
# with what the chain rule needs (`nu`, the stationary distribution of
# `trans`; `lengths`, the mean lengths).  Where the share is not defined
# (NaN parameters, an infinite mean length, lengths that do not end, a
# chain with several closed classes, as an optimiser's probe may give), a
# start of NaN, whose likelihood is NaN.
series_start <- function(trans, whole, n_states) {
  undefined <- list(init_dist = rep(NaN, n_states), first = NULL, defined = FALSE)
  if (is.null(whole) || anyNA(trans)) return(undefined)
  lengths <- state_mean_lengths(whole, n_states, NULL)
  if (anyNA(lengths) || any(lengths == Inf) || length(closed_classes(trans > 0)) != 1L) {
    return(undefined)
  }
  nu <- stationary_of(trans, NULL)
  share <- nu * lengths
  list(init_dist = share / sum(share), first = remaining_lengths(whole, NULL), defined = TRUE,
       trans = trans, nu = nu, lengths = lengths, fundamental = fundamental_of(trans, nu))
}

# Z = (I - P + 1 nu)^-1, for the derivative of the stationary distribution
# (stationary_gradient()); NaN where it is singular.
fundamental_of <- function(trans, nu) {
  K <- nrow(trans)
  tryCatch(solve(diag(K) - trans + outer(rep(1, K), nu)), error = function(e) matrix(NaN, K, K))
}

# The derivatives of a series' log-likelihood through its stationary start,
# from `g`, the sweeps' (objective_gradient() with the start's `init_dist`
# and `first`): list(trans, the K x K addition to the derivative with
# respect to the first time point's transitions; sojourn, the addition to
# the sojourns' working parameters).  With share = nu * E, the derivative
# goes to nu and the mean lengths E; nu (I - P) = 0 with sum(nu) = 1 gives
# d nu = nu dP Z, Z = (I - P + 1 nu)^-1, so that the derivative with
# respect to P[l, k] is nu[l] (Z g_nu)[k].  The remaining lengths
# pmf[r] = S[r] / E and surv[r] = (E - sum over j < r of S[j]) / E, S the
# survivor function of the sojourns, go to S and E; the sojourns'
# first_sojourns() chain these to their parameters.
stationary_gradient <- function(g, start, firsts, i, durations) {
  K <- length(start$init_dist)
  if (!isTRUE(start$defined)) {
    return(list(trans = matrix(NaN, K, K),
                sojourn = firsts$gradient(matrix(NaN, 1L, K), rep(NaN, K), i, durations)))
  }
  lengths <- start$lengths
  g_init <- as.vector(g$init_dist)
  g_share <- (g_init - sum(start$init_dist * g_init)) / sum(start$nu * lengths)
  g_nu <- g_share * lengths
  g_lengths <- g_share * start$nu
  g_survivor <- matrix(0, 0L, K)
  if (!is.null(g$first)) {
    pmf <- start$first$pmf
    surv <- start$first$surv
    g_pmf <- matrix(g$first$pmf, nrow(pmf))
    g_surv <- matrix(g$first$surv, nrow(surv))[-1L, , drop = FALSE]  # row 1 is 1
    later <- g_surv
    for (m in seq_len(K)) later[, m] <- rev(cumsum(rev(g_surv[, m])))
    g_survivor <- (g_pmf - later[seq_len(nrow(pmf)), , drop = FALSE]) / rep(lengths, each = nrow(pmf))
    g_lengths <- g_lengths + (colSums(g_surv * (1 - surv[-1L, , drop = FALSE])) -
                                colSums(g_pmf * pmf)) / lengths
  }
  list(trans = outer(start$nu, drop(start$fundamental %*% g_nu)),
       sojourn = firsts$gradient(g_survivor, g_lengths, i, durations))
}

# ---------------------------------------------------------------------------
# The first sojourn of kinds with a closed-form mean
# ---------------------------------------------------------------------------

# A sojourn distribution as far as a series of `n` points needs it for its
# first sojourn: the survivor function S(d) = P(D >= d) for d = 1 .. n
# (`surv`, one column per state), the sum of the rest, `tail`, the sum of
# S(d) over d > n, and the mean length `mean`, E[D], the sum of all of
# them.  Only the fit's stationary start makes these (the kinds'
# first_sojourns()), for series_start(): the remaining length r of the
# sojourn under way has P(r) = S(r) / E and P(R >= r) = (tail + sum over
# r <= j <= n of S(j)) / E, whatever the length of the distribution.
new_duration_head <- function(surv, tail, mean) {
  structure(list(surv = surv, tail = tail, mean = mean), class = "duration_head")
}

state_mean_lengths.duration_head <- function(durations, n_states, call) durations$mean

# The remaining lengths 1 .. n: pmf up to n - 1 and surv up to n, each
# tail sum formed from the longest lengths (the tail beyond n first).
remaining_lengths.duration_head <- function(durations, call) {
  surv <- durations$surv
  n <- nrow(surv)
  mean <- durations$mean
  pmf <- surv[-n, , drop = FALSE] / rep(mean, each = n - 1L)
  later <- vapply(seq_len(ncol(surv)), function(m) {
    column <- rev(cumsum(c(durations$tail[[m]], rev(surv[, m]))))[seq_len(n)] / mean[[m]]
    column <- pmin(column, 1)
    if (!is.na(column[[1L]])) column[[1L]] <- 1
    column
  }, numeric(n))
  new_duration_table(pmf, matrix(later, n))
}

# The first sojourns of a tabulated kind whose mean length has a closed
# form: its tables `tables` for the longest series (shared(), with
# derivatives for the gradient), the mean length of each state, the sum
# of each survivor function beyond the tables (`tail`) and the derivative
# of the mean lengths with respect to each working parameter (`d_mean`,
# in the order of `tables$d`).  The cost is that of the tables, however
# long the sojourns.
head_first_sojourns <- function(tables, mean, tail, d_mean) {
  surv <- tables$durations$surv
  head <- new_duration_head(surv, tail, mean)
  list(durations = function(i, durations) head,
       gradient = function(g_survivor, g_lengths, i, durations) {
         vapply(seq_along(tables$d), function(j) {
           d <- tables$d[[j]]
           rows <- seq_len(min(nrow(g_survivor), length(d$surv)))
           sum(g_survivor[rows, d$state] * d$surv[rows]) + g_lengths[[d$state]] * d_mean[[j]]
         }, numeric(1))
       })
}

# Sum over d > n of P(shift + N >= d) for a count N of mean `mean` whose
# upper tail P(N > k) is `upper(k)` and whose size-biased count less one,
# N' (P(N' = k) = (k + 1) P(N = k + 1) / mean), has the upper tail
# `upper_biased(k)`.  With m = n - shift, that is E[(N - m)^+] = mean -
# m for m <= 0, else mean P(N' >= m) - m P(N > m): the difference of two
# tails, used where the second is at most half the first (no digit lost).
# Else, far beyond the mean, the tails P(N > k) are summed from k = m,
# until what is left is provably below 2^-64 of the sum: `ratio(k)`
# bounds P(N = j + 1) / P(N = j) for every j > k, and so P(N > j + 1) /
# P(N > j), and where it is below 1 the rest after P(N > k) is at most
# P(N > k) ratio / (1 - ratio).  NaN where the parameters are.
count_tail_beyond <- function(n, shift, mean, upper, upper_biased, ratio) {
  m <- n - shift
  if (is.na(mean) || mean == Inf) return(mean)
  if (m <= 0) return(mean - m)
  first <- mean * upper_biased(m - 1)
  second <- m * upper(m)
  if (is.na(first) || is.na(second)) return(NaN)
  if (second <= first / 2) return(first - second)
  total <- 0
  from <- m
  step <- 64
  repeat {
    values <- upper(from + seq_len(step) - 1)
    if (anyNA(values)) return(NaN)
    total <- total + sum(values)
    last <- values[[step]]
    if (last == 0) break
    rho <- ratio(from + step - 1)
    if (rho < 1 && last * rho / (1 - rho) <= total * 2^-64) break
    from <- from + step
    step <- 2 * step
  }
  total
}

whole_longest <- 65536L

# The whole tables of tabulated sojourns whose mean length has no closed
# form (custom ones), from their `shared()` (R/sojourns.R)
# at working parameters `w`: lengths up to where the survivor function is 0
# in every state, doubling from the longest series, at most `longest`
# (beyond it, the mean length is taken as unknown: NULL).
whole_tables <- function(shared, w, model, derivatives, longest = whole_longest) {
  n <- max(as.integer(model$n_max), 2L)
  repeat {
    model$n_max <- n
    tables <- shared(w, model, FALSE)
    surv <- tables$durations$surv
    last <- surv[nrow(surv), ]
    if (all(last == 0 | is.na(last))) break
    if (n >= longest) return(NULL)
    n <- as.integer(min(2 * n, longest))
  }
  if (derivatives) tables <- shared(w, model, TRUE)
  tables
}

# The first sojourns of tabulated kinds: their whole tables, the same for
# every series, and the chain rule from the derivatives with respect to
# the survivor function (`g_survivor`, lengths by state) and the mean
# lengths (`g_lengths`), E = sum(surv), to the working parameters.
table_first_sojourns <- function(shared, w, model, derivatives) {
  whole <- whole_tables(shared, w, model, derivatives)
  list(durations = function(i, durations) whole$durations,
       gradient = function(g_survivor, g_lengths, i, durations) {
         if (is.null(whole$d)) return(rep(NaN, length(w)))
         vapply(whole$d, function(d) {
           rows <- seq_len(min(nrow(g_survivor), length(d$surv)))
           sum(g_survivor[rows, d$state] * d$surv[rows]) + g_lengths[[d$state]] * sum(d$surv)
         }, numeric(1))
       })
}

# The same for 1 + Poisson lengths of means `mean`, with respect to their
# logs: S[r] = P(N >= r - 1), whose derivative is mean dpois(r - 2, mean),
# and E = 1 + mean.
poisson_first_gradient <- function(g_survivor, g_lengths, mean,
                                   density = poisson_first_density(nrow(g_survivor), mean)) {
  vapply(seq_along(mean), function(m) {
    mean[[m]] * (sum(g_survivor[, m] * density[, m]) + g_lengths[[m]])
  }, numeric(1))
}

# dpois(r - 2, mean) for r = 1 .. n, one column per state.
poisson_first_density <- function(n, mean) {
  r <- seq_len(n)
  matrix(vapply(mean, function(u) stats::dpois(r - 2, u), numeric(n)), n)
}
