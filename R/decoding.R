#' Posterior state probabilities of a hidden semi-Markov model
#'
#' The probability of each state at each time point given the whole series,
#' from a forward and a backward sweep over every start and end of a
#' sojourn.
#'
#' Both sweeps run in double precision first and, where a value leaves the
#' range in which nothing can be lost, again on numbers that carry their
#' own exponents, so the posterior is right where the scaled recursion of
#' [hsmm_scale()] would leave the range of doubles.  As for
#' [hsmm_loglik()], each sweep sums only over the sojourns whose duration
#' probabilities are not exactly zero, in time linear in the length of the
#' series; the second run, with Poisson lengths, sums over every start and
#' end time (see the cost section of [hsmm_loglik()]).
#' Like [hsmm_loglik()], the function checks the type, shape and values of
#' its arguments (probabilities in `[0, 1]` with rows summing to 1,
#' emissions not negative; see there), with errors of class
#' `"quendal_argument_error"`.  When no labelled segmentation has positive
#' probability (an observation impossible under the model, for which
#' [hsmm_loglik()] is `-Inf`), every entry is `NaN`; `NaN` inputs, which
#' pass the checks, give `NaN` too.
#'
#' With [duration_geometric()] the sweeps are the forward and backward
#' recursions of the ordinary hidden Markov model, in time proportional to
#' `T K^2`, over doubles first and with exponents of their own when a value
#' leaves the range where doubles lose nothing.
#'
#' With `first`, the first sojourn's lengths are its own, as for a series
#' observed from an arbitrary time, which begins inside a sojourn (see
#' [hsmm_loglik()] for both ends of the series and the cost).
#'
#' @param init_dist Numeric vector, one entry per state: the probability
#'   that the first sojourn is in each state.  Its length sets the number of
#'   states `K`.  This is the argument on which the generic dispatches.
#' @param ... For the generic, arguments of the method.  The default method
#'   takes none beyond those documented here.
#' @param emis Numeric matrix with one row per time point and one column per
#'   state: `emis[t, m]` is the density or probability of the observation at
#'   time `t` in state `m`.  A missing observation is a row of ones; `NA` is
#'   an error.  Also a list of such matrices, independent series that share
#'   the other parameters: the result is then a list with one result per
#'   series, with the names of the list.
#' @inheritParams hsmm_scale
#'
#' @return A numeric `T x K` matrix, with the row and column names of
#'   `emis`: entry `[t, m]` is the probability that the chain is in state
#'   `m` at time `t`, given all `T` observations.  Each row sums to 1.  For
#'   a list of series, a list of such matrices.
#' @seealso [hsmm_viterbi()] for the most probable state sequence,
#'   [hsmm_gradient()], whose `emis` part times `emis` is the posterior.
#' @examples
#' set.seed(1)
#' y <- c(rnorm(30, 0), rnorm(20, 3), rnorm(30, 0))
#' emis <- cbind(dnorm(y, 0), dnorm(y, 3))
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' durations <- duration_poisson(c(20, 15))
#' posterior <- hsmm_posterior(c(0.5, 0.5), trans, durations, emis)
#' round(posterior[28:33, ], 3)
#' range(rowSums(posterior))
#'
#' # two independent series: a list of two matrices
#' lapply(hsmm_posterior(c(0.5, 0.5), trans, durations, list(emis, emis[1:40, ])), dim)
#' @export
hsmm_posterior <- function(init_dist, ...) UseMethod("hsmm_posterior")

#' @rdname hsmm_posterior
#' @export
hsmm_posterior.default <- function(init_dist, trans, durations, emis, first = NULL, ...) {
  call <- method_call(hsmm_posterior)
  check_unused(substitute(list(...)), call)
  decode("posterior", init_dist, trans, durations, emis, call, first)
}

#' Most probable state sequence of a hidden semi-Markov model
#'
#' The Viterbi path: the labelled segmentation of the series into sojourns
#' that has the largest joint probability with the observations, written
#' as one state per time point.
#'
#' The maximum is exact, over every segmentation of the series: there is no
#' maximum sojourn length.  The cost is on the order of `T D K + T K^2`
#' operations, where `D` is the longest sojourn whose probability is not
#' zero as a double: the number of rows of a table up to its last non-zero
#' value, or, for Poisson sojourns, the point where R's `dpois()` and
#' `ppois()` give 0 (about 250 time points for a mean of 5).  That is
#' linear in `T` for a series longer than `D`, and `T^2 K` otherwise.  A
#' table's zeros rule the longer sojourns out.  Poisson probabilities there
#' are only too small for a double, so a longer sojourn could still be the
#' best one where the data favour one state strongly enough for long
#' enough; a bound on every such sojourn ending at a time point shows that
#' none of them can win, and where it cannot show this the search goes on
#' over every start of the sojourns ending there, in that state, at a cost
#' on the order of `T` for that time point alone.  The path is therefore
#' that of a search over every segmentation.  The probability of a
#' segmentation
#' is that of the likelihood: the first sojourn's state from `init_dist`,
#' each sojourn's length from `durations` (the first's from `first` when
#' given, at the cost of its support) and its successor from `trans`, and
#' the last sojourn counted with the probability of lasting at least as
#' long as observed.  The path maximises over segmentations, not over
#' state sequences: when `trans` allows a state to follow itself, one run
#' of a state in the path may be several sojourns, and the probability of
#' the run sums over all of them.
#'
#' The recursion works in logarithms and cannot over- or underflow.  Where
#' several segmentations are equally probable, the path is chosen by these
#' rules, in this order: a sojourn ending at time `t` takes the latest
#' start, that is the shortest sojourn; a new sojourn's predecessor is the
#' state of smallest index; and the last sojourn, after the latest start,
#' is in the state of smallest index.
#'
#' With [duration_geometric()] the sweep is that of the ordinary hidden
#' Markov model, in time proportional to `T K^2`: from one time point to the
#' next, a run of state `l` either goes on (probability `stay[l]`) or ends
#' and starts again in `l` (`(1 - stay[l]) * trans[l, l]`), and the
#' segmentation maximum takes the larger; the tie rules are the same, a
#' sojourn starting again counting as the later start.
#'
#' @inheritParams hsmm_posterior
#'
#' @return An integer vector with one state (`1` to `K`) per time point,
#'   with attribute `"log_prob"`: the natural logarithm of the joint
#'   probability (density) of the path's segmentation and the observations,
#'   at most [hsmm_loglik()].  When no segmentation has positive
#'   probability, the states are `NA` and `"log_prob"` is `-Inf`.  For a
#'   list of series, a list of such vectors.
#' @seealso [hsmm_posterior()] for the probability of each state at each
#'   time point.
#' @examples
#' set.seed(1)
#' y <- c(rnorm(30, 0), rnorm(20, 3), rnorm(30, 0))
#' emis <- cbind(dnorm(y, 0), dnorm(y, 3))
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' path <- hsmm_viterbi(c(0.5, 0.5), trans, duration_poisson(c(20, 15)), emis)
#' rle(as.vector(path))
#' attr(path, "log_prob")
#' @export
hsmm_viterbi <- function(init_dist, ...) UseMethod("hsmm_viterbi")

#' @rdname hsmm_viterbi
#' @export
hsmm_viterbi.default <- function(init_dist, trans, durations, emis, first = NULL, ...) {
  call <- method_call(hsmm_viterbi)
  check_unused(substitute(list(...)), call)
  decode("viterbi", init_dist, trans, durations, emis, call, first)
}

#' Gradient of the log-likelihood of a hidden semi-Markov model
#'
#' The derivative of the log-likelihood with respect to every number of
#' every argument, from the same forward and backward sweeps as
#' [hsmm_posterior()].
#'
#' The log-likelihood is taken as a function of the raw numbers given, each
#' on its own: `init_dist` and the rows of `trans` must sum to one where it
#' is evaluated (see [hsmm_loglik()]), but the derivative with respect to
#' a probability is not projected onto the probability simplex, nor is the
#' derivative with respect to `pmf` carried over to `surv`.  A gradient with
#' respect to parameters follows by the chain rule.  For instance, with
#' `emis[t, m] = dnorm(y[t], mu[m], sd[m])`, the derivative with respect to
#' `mu[m]` is `sum(g$emis[, m] * emis[, m] * (y - mu[m]) / sd[m]^2)`; and
#' when `surv` is built from `pmf` by [survivor_table()], as
#' [duration_table()] does by default, and the table leaves some
#' probability to sojourns longer than itself, then
#' `surv[j, m] = 1 - sum(pmf[seq_len(j - 1), m])`, so the derivative with
#' respect to `pmf[d, m]` is `g$pmf[d, m]` minus the sum of
#' `g$surv[j, m]` over the rows `j > d`.
#'
#' Each derivative is computed from probabilities of segmentations with
#' the entry's own factor left out, without dividing by the entry, so it is
#' finite at a zero entry too: there it is the derivative on the
#' non-negative side.
#'
#' Cost.  Like [hsmm_posterior()], in time linear in the length of the
#' series, except for tables: the derivative with respect to a cell of
#' `pmf` or `surv` beyond where the table ends in zeros is not zero, and
#' computing it for every cell costs on the order of `T^2 K` operations.
#' ([hsmm_fit()], whose tables have derivative 0 wherever they are 0,
#' computes the gradient inside the support only.)  Where the data are impossible under the model,
#' `loglik` is `-Inf` and every other part is `NaN`.
#'
#' @inheritParams hsmm_posterior
#'
#' @return A list, for a list of series a list of such lists, one per
#'   series:
#' \describe{
#'   \item{`loglik`}{the log-likelihood, as [hsmm_loglik()] gives it up to
#'     rounding.}
#'   \item{`init_dist`}{a vector like `init_dist`: the derivative with
#'     respect to `init_dist[m]`, the probability of the observations given
#'     that the first sojourn is in state `m`, over the likelihood.}
#'   \item{`trans`}{a `K x K` matrix: the derivative with respect to
#'     `trans[l, k]`, the sum over the time points `t < T` of the
#'     probability that a sojourn in `l` ends at `t`, a sojourn in `k`
#'     starts at `t + 1` and the observations occur, with the factor
#'     `trans[l, k]` left out, over the likelihood.  Times `trans` it is the
#'     expected number of moves from `l` to `k`.  For an array of matrices,
#'     an array like it: entry `[l, k, t]` is the term of time `t` (0 for
#'     the last time point).}
#'   \item{`emis`}{a `T x K` matrix: the derivative with respect to
#'     `emis[t, m]`.  `emis * g$emis` is the posterior of
#'     [hsmm_posterior()].}
#'   \item{`pmf`, `surv`}{(tabulated durations) matrices like those of
#'     `durations`: the derivative with respect to `pmf[d, m]` (sojourns of
#'     exactly `d` points that end before the last time point) and with
#'     respect to `surv[d, m]` (the last sojourn, when it has lasted `d`
#'     points at time `T`).  Rows beyond `T - 1` of `pmf` and beyond `T`
#'     of `surv` are not used and have derivative 0.  With `first`, the
#'     first sojourn is not among them.}
#'   \item{`stay`}{(geometric durations) like the `stay` of `durations`: the
#'     derivative with respect to the probability that a sojourn in each
#'     state lasts one more point.  These are computed by the hidden Markov
#'     recursions, in time proportional to `T K^2`; with a `first` of
#'     lengths of its own, by the chain rule from the tables of `T` rows
#'     that the lengths are then taken as (see [hsmm_loglik()]).}
#'   \item{`mean`}{(Poisson durations) like the `mean` of `durations`: for a
#'     matrix, the derivative with respect to `mean[s, m]`, the mean of a
#'     sojourn in `m` starting at time `s`, 0 in rows beyond `T`; for a
#'     vector, the derivative with respect to the mean shared by all
#'     start times.  With `first`, no sojourn of `durations` starts at the
#'     first time point: its row is 0, and a vector sums the others.}
#'   \item{`first`}{(with `first`) the derivatives with respect to the first
#'     sojourn's lengths, in the parts of the description given: `pmf` and
#'     `surv` of a table, every cell (a cell of `pmf` beyond `T - 1`, or of
#'     `surv` other than row `T`, which the first sojourn cannot reach,
#'     has 0, and so has any row beyond `T`); `mean` of Poisson lengths
#'     (for a matrix, in its first row); `stay` of geometric ones.  The
#'     derivative of `duration_remaining(durations)` with respect to the
#'     parameters of `durations` is not included: chain it with these.
#'     Absent when `first` is geometric with the `stay` of geometric
#'     `durations` (the hidden Markov model itself, whose `stay` covers
#'     both).}
#' }
#' Vectors and matrices carry the names and dimnames of the arguments they
#' belong to.
#' @seealso [hsmm_loglik()], [hsmm_posterior()]
#' @examples
#' set.seed(1)
#' y <- c(rnorm(30, 0), rnorm(20, 3), rnorm(30, 0))
#' mu <- c(0, 3)
#' emis <- cbind(dnorm(y, mu[1]), dnorm(y, mu[2]))
#' trans <- matrix(c(0, 1, 1, 0), 2)
#' durations <- duration_poisson(c(20, 15))
#' g <- hsmm_gradient(c(0.5, 0.5), trans, durations, emis)
#' g$mean
#'
#' # emissions times their derivative are the posterior
#' all.equal(emis * g$emis, hsmm_posterior(c(0.5, 0.5), trans, durations, emis))
#'
#' # the derivative with respect to the emission means, by the chain rule,
#' # against a difference quotient
#' colSums(g$emis * emis * (y - rep(mu, each = length(y))))
#' loglik_mu <- function(mu) {
#'   hsmm_loglik(c(0.5, 0.5), trans, durations, cbind(dnorm(y, mu[1]), dnorm(y, mu[2])))
#' }
#' (loglik_mu(mu + c(1e-6, 0)) - loglik_mu(mu - c(1e-6, 0))) / 2e-6
#' @export
hsmm_gradient <- function(init_dist, ...) UseMethod("hsmm_gradient")

#' @rdname hsmm_gradient
#' @export
hsmm_gradient.default <- function(init_dist, trans, durations, emis, first = NULL, ...) {
  call <- method_call(hsmm_gradient)
  check_unused(substitute(list(...)), call)
  decode("gradient", init_dist, trans, durations, emis, call, first)
}

# The worker behind the three: checks the arguments as hsmm_loglik() does
# (every series of a list before any is decoded) and runs the routine `what`
# on each series.  `call` is the user's call, which errors show.
decode <- function(what, init_dist, trans, durations, emis, call, first = NULL) {
  n_states <- check_model(init_dist, trans, call)
  trans <- trans_by_series(trans, emis, call)
  if (!is_series_list(emis)) {
    n_times <- check_series(durations, emis, n_states, call, trans = trans)
    check_first(first, n_times, n_states, call)
    return(decode_series(what, init_dist, trans, durations, emis, first))
  }
  durations <- durations_by_series(durations, emis, call)
  first <- first_by_series(first, emis, call)
  for (i in seq_along(emis)) {
    n_times <- check_series(durations[[i]], emis[[i]], n_states, call, series = i,
                            trans = trans[[i]])
    check_first(first[[i]], n_times, n_states, call, series = i)
  }
  out <- vector("list", length(emis))
  for (i in seq_along(emis)) {
    out[[i]] <- decode_series(what, init_dist, trans[[i]], durations[[i]], emis[[i]], first[[i]])
  }
  names(out) <- names(emis)
  out
}

# One checked series, with the first sojourn's lengths (NULL: the others').
decode_series <- function(what, init_dist, trans, durations, emis, first = NULL) {
  given <- durations
  lengths <- sojourn_lengths(durations, first, nrow(emis))
  durations <- lengths$durations
  table_first <- lengths$first
  if (identical(duration_kind(durations), duration_code[["geometric"]])) {
    return(decode_geometric(what, init_dist, trans, durations, emis))
  }
  switch(what,
    posterior = {
      posterior <- sweep_call(`_Quendal_posterior`, init_dist, trans, durations, emis, table_first)
      names_of(posterior, emis)
    },
    viterbi = sweep_call(`_Quendal_viterbi`, init_dist, trans, durations, emis, table_first),
    gradient = {
      grad <- sweep_call(`_Quendal_gradient`, init_dist, trans, durations, emis, table_first)
      if (!identical(duration_kind(given), duration_kind(durations))) {
        # geometric lengths taken as a table (with_first_sojourn()): their
        # `stay`, by the chain rule
        stay <- stay_gradient(grad$pmf, grad$surv, given$stay)
        grad <- c(grad[c("loglik", "init_dist", "trans", "emis")], list(stay = stay),
                  grad["first"])
      }
      parts <- c(list(init_dist = init_dist, trans = trans, emis = emis), unclass(given))
      for (part in setdiff(names(grad), c("loglik", "first"))) {
        grad[[part]] <- names_of(grad[[part]], parts[[part]])
      }
      if (!is.null(grad$first)) grad$first <- first_gradient(grad$first, first)
      grad
    })
}

# The same for geometric sojourns, by the hidden Markov recursions.
decode_geometric <- function(what, init_dist, trans, durations, emis) {
  stay <- durations$stay
  switch(what,
    posterior = names_of(.Call(`_Quendal_hmm_smooth`, init_dist, trans, stay, emis, FALSE), emis),
    viterbi = .Call(`_Quendal_hmm_viterbi`, init_dist, trans, stay, emis),
    gradient = {
      grad <- stay_named(.Call(`_Quendal_hmm_smooth`, init_dist, trans, stay, emis, TRUE))
      given <- list(init_dist = init_dist, trans = trans, emis = emis, stay = stay)
      for (part in setdiff(names(grad), "loglik")) {
        grad[[part]] <- names_of(grad[[part]], given[[part]])
      }
      grad
    })
}

# The routine calls the geometric parameter `prob`; the package calls it
# `stay`, with the same meaning.
stay_named <- function(grad) {
  names(grad)[names(grad) == "prob"] <- "stay"
  grad
}

# The gradient of a fit's objective, its parts unnamed: with respect to a
# table only inside its support (0 beyond, where the table is 0), in time
# linear in the series, for tables whose derivatives are 0 there too, as
# the fits' are.  `first`, the first sojourn's lengths (see
# sojourn_lengths()), has its table's derivatives in the part `first`
# (inside its support too); geometric `durations` with a `first` of another
# law are taken as a table, whose parts `pmf` and `surv` come back.
# `options`, the objective's sweep options.
objective_gradient <- function(init_dist, trans, durations, emis, first = NULL,
                               options = sweep_options(durations)) {
  if (!is.null(first)) {
    lengths <- sojourn_lengths(durations, first, nrow(emis))
    durations <- lengths$durations
    first <- lengths$first
  }
  if (identical(duration_kind(durations), duration_code[["geometric"]])) {
    return(stay_named(.Call(`_Quendal_hmm_smooth`, init_dist, trans, durations$stay, emis, TRUE)))
  }
  sweep_call(`_Quendal_gradient_support`, init_dist, trans, durations, emis, first,
             options = options)
}

# The one-step-ahead state probabilities of one series (T x K): entry [t, m]
# is P(state m at t | the observations before t), NaN in the rows after
# the data become impossible.  For pseudo-residuals.  `first` as for
# decode_series().
predictive_probs <- function(init_dist, trans, durations, emis, first = NULL) {
  if (!is.null(first)) {
    lengths <- sojourn_lengths(durations, first, nrow(emis))
    durations <- lengths$durations
    first <- lengths$first
  }
  if (identical(duration_kind(durations), duration_code[["geometric"]])) {
    return(.Call(`_Quendal_hmm_forward`, init_dist, trans, durations$stay, emis,
                 forward_output[["predictive"]]))
  }
  sweep_call(`_Quendal_predictive`, init_dist, trans, durations, emis, first)
}

# `value` with the names or dimnames of `given`, whose shape it has.
names_of <- function(value, given) {
  if (!is.null(dim(given))) {
    if (!is.null(dimnames(given))) dimnames(value) <- dimnames(given)
  } else if (!is.null(names(given))) {
    names(value) <- names(given)
  }
  value
}
