#' Quendal: scaled forward recursion for hidden semi-Markov models
#'
#' A hidden semi-Markov model explains a series of `T` observations by a
#' hidden chain of `K` states in which each state persists for a sojourn of
#' explicitly modelled length before the chain moves on.  Quendal evaluates
#' its likelihood by the scaled forward recursion, in compiled code, exactly
#' to the bit and fast enough to sit inside [stats::optim()].
#'
#' @section The model:
#' \describe{
#'   \item{`init_dist`}{the probability that the first sojourn is in each
#'     state.}
#'   \item{`trans`}{`trans[l, k]`, the probability that a sojourn in state
#'     `l` is followed by one in state `k`.}
#'   \item{`durations`}{how long a sojourn lasts: a table by length
#'     ([duration_table()]: `pmf[d, m]`, exactly `d` points, and
#'     `surv[d, m]`, at least `d` points; [survivor_table()] builds the
#'     second from the first) or one point plus a Poisson count whose mean
#'     may change with the start time ([duration_poisson()]), which lets a
#'     covariate act on the sojourn lengths.}
#'   \item{`emis`}{`emis[t, m]`, the density or probability of the
#'     observation at time `t` given state `m`.}
#' }
#'
#' @section What is computed:
#' The forward recursion is normalised at every time point; the
#' normalisers' reciprocals are the scaling factors that [hsmm_scale()]
#' returns.  For a proper model the reciprocal of the factor at time `t` is
#' the probability of the observation at `t` given the earlier ones, so the
#' log-likelihood ([hsmm_loglik()]) is minus the sum of the logarithms of
#' the factors.  The sojourn that covers the last time point need not end
#' there: it enters with the probability of lasting at least as long as
#' observed.
#'
#' There is no maximum sojourn length, yet each time point looks back only
#' over the start times whose sojourns can still be running: those whose
#' duration probabilities are not exactly zero as doubles.  For a table
#' that is where its columns end in zeros; for `1 + Poisson(mean)` lengths
#' it is where R's `dpois()` and `ppois()` give 0 (from 254 points for a
#' mean of 5, 376 for a mean of 20, 958 for a mean of 200).  A call then
#' costs on the order of `T D K + T K^2` operations for a support of `D`
#' points, linear in the length `T` of the series, and `O(T K)` memory.
#' Leaving those terms out changes nothing: the factors are identical, bit
#' for bit, to those of the sums over every start time wherever these are
#' finite.
#'
#' Where the factors leave the range of doubles (an observation impossible
#' under the model, or one whose density given the earlier ones is below
#' about `1e-308`), the series is run again on numbers that carry their own
#' exponent; see [hsmm_scale()].
#'
#' @section Decoding, gradients and simulation:
#' A backward sweep over the same quantities gives the posterior
#' probability of each state at each time ([hsmm_posterior()]) and the
#' derivative of the log-likelihood with respect to every input
#' ([hsmm_gradient()]); a max-product sweep gives the most probable state
#' sequence over all segmentations ([hsmm_viterbi()]).  All three are exact,
#' with no maximum sojourn length, for both kinds of durations, and cost
#' about as much as a few log-likelihoods.  [hsmm_simulate()] draws state
#' sequences from the model.
#'
#' @section Low-level routines:
#' The functions above check their arguments and then call the registered
#' routine `_Quendal_scale` (four arguments: `init_dist`, `trans`, the
#' `durations` object itself and `emis`), which returns the scaling factors
#' as a double vector, and, when those are not all usable, `_Quendal_log_scale`
#' (the same arguments), which returns their logarithms; `_Quendal_posterior`,
#' `_Quendal_gradient` and `_Quendal_viterbi` take the same four arguments.  The routines
#' `_Quendal_loop` (five arguments: `init_dist`, `trans`, `dur_pmf`,
#' `dur_surv`, `emis`) and `_Quendal_iloop` (four: `init_dist`, `trans`,
#' `dur_mean`, a matrix by start time, and `emis`) compute the fast factors
#' from the tables or the means themselves and return them as a `1 x T`
#' matrix.
#' The routines raise C++ conditions (class `"C++Error"`) for arguments
#' that are too small.
#'
#' @seealso `demo("faithful", package = "Quendal")` fits three models to the
#'   Old Faithful eruption durations.
#' @keywords internal
#' @useDynLib Quendal, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
