#' Quendal: exact fitting and decoding of hidden semi-Markov models
#'
#' A hidden semi-Markov model explains a series of `T` observations by a
#' hidden chain of `K` states in which each state persists for a sojourn of
#' explicitly modelled length before the chain moves on.  Quendal fits such
#' models by maximum likelihood ([hsmm_fit()]), with the exact likelihood
#' and no maximum sojourn length, decodes the states, and checks and
#' compares the fits with the tools of \pkg{stats}.  The likelihood and the
#' decoding are also plain functions, for models of your own.
#'
#' @section The model:
#' The series is cut into sojourns.  The first starts at time 1, in state
#' `m` with probability `init_dist[m]`.  A sojourn in state `m` that starts
#' at time `s` lasts exactly `d` time points with probability `pmf[d, m]`
#' (at least `d` with probability `surv[d, m]`), which may depend on `s`
#' through covariates; when it ends, the next sojourn starts, in state `k`
#' with probability `trans[l, k]` if this one was in state `l`.  Given the
#' states, the observations are independent, and `emis[t, m]` is the
#' density or probability of the observation at time `t` in state `m`.
#' The last sojourn need not end with the series: it enters with the
#' probability of lasting at least as long as observed.  The likelihood
#' sums over every way of cutting the series into sojourns and assigning
#' them states.  A series observed from an arbitrary time begins inside a
#' sojourn instead: the functions of the model take the first sojourn's
#' lengths apart (`first`), usually the remaining length of a sojourn
#' under way ([duration_remaining()]) with the long-run share of time in
#' each state as `init_dist` ([stationary_init()]).
#'
#' In [hsmm_fit()], a sojourn lasts `1 + N` points, `N` Poisson
#' (`mu[m](s)`, log-linear in covariates of the start time `s`), negative
#' binomial or geometric (the ordinary hidden Markov model); `trans` has a
#' zero diagonal (with two states, the states alternate); and `emis[t, m]`
#' is the emission family's density of `y[t]` with the parameters of state
#' `m`: normal, Poisson, gamma ([hsmm_family()]), those of counts,
#' categories, positive values and angles of [hsmm_families], or your own.
#'
#' @section Workflow:
#' \describe{
#'   \item{Fit}{[hsmm_fit()]: `fit <- hsmm_fit(y, n_states = 2)`, for a
#'     numeric vector, a [ts()] or a list of series; `print(fit)` and
#'     `summary(fit)` show the estimates, with standard errors.}
#'   \item{Look}{`plot(fit)` ([plot.hsmm_fit()]): the series by decoded
#'     state, the posterior state probabilities, the sojourn lengths.}
#'   \item{Decode}{`hsmm_viterbi(fit)`, the most probable state sequence;
#'     `hsmm_posterior(fit)`, the probability of each state at each time
#'     ([hsmm_posterior.hsmm_fit()]).}
#'   \item{Check}{`residuals(fit)` ([residuals.hsmm_fit()]), normal
#'     pseudo-residuals; `simulate(fit)` ([simulate.hsmm_fit()]), new
#'     series from the fit.}
#'   \item{Compare}{`AIC()`, `BIC()` and `logLik()` across fits with other
#'     numbers of states or sojourn models; `confint(fit)`
#'     ([confint.hsmm_fit()]) for the parameters.}
#' }
#' `vignette("getting-started", package = "Quendal")` goes through these
#' steps on real data.
#'
#' @section Likelihoods for a model of your own:
#' With the model's parts in hand, [hsmm_loglik()] gives the
#' log-likelihood, [hsmm_scale()] the scaling factors of the forward
#' recursion, [hsmm_gradient()] its derivatives, [hsmm_posterior()] and
#' [hsmm_viterbi()] the decoding, and [hsmm_simulate()] a state sequence.
#' Sojourn lengths come as tables ([duration_table()], with
#' [survivor_table()] for `surv`), as one point plus a Poisson count whose
#' mean may change with the start time ([duration_poisson()]), or as
#' geometric lengths ([duration_geometric()]); the first sojourn's may be
#' its own, as for a series that begins inside a sojourn
#' ([duration_remaining()], [stationary_init()]).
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
#' with no maximum sojourn length, for every kind of durations, and cost
#' about as much as a few log-likelihoods.  [hsmm_simulate()] draws state
#' sequences from the model.
#'
#' @seealso [hsmm_fit()] to begin with;
#'   `vignette("getting-started", package = "Quendal")`;
#'   `demo("faithful", package = "Quendal")` fits three models to the
#'   Old Faithful eruption durations with [hsmm_loglik()] and [optim()].
#' @useDynLib Quendal, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
