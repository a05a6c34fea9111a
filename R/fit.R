#' Fit a hidden semi-Markov model by maximum likelihood
#'
#' Estimates the emission parameters of each state, the distribution of
#' sojourn lengths in each state (optionally with covariates acting on it),
#' the transitions between states and the distribution of the first state,
#' by maximising the exact likelihood of [hsmm_loglik()] with its exact
#' gradient from [hsmm_gradient()].
#'
#' @section The model:
#' A sojourn in state `m` lasts `1 + N` time points, where `N` is
#' * `sojourn = "poisson"`: Poisson with mean `mu[m](s)`, where
#'   `log mu[m](s) = x(s)' beta[m]` for a sojourn that starts at time `s`,
#'   with `x(s)` the row for time `s` of the model matrix of
#'   `sojourn_formula` in `data`.  Without a formula, one mean per state.
#' * `sojourn = "negbin"`: negative binomial with size `size[m]` and mean
#'   `mu[m]`, as [dnbinom()] has them.
#' * `sojourn = "geometric"`: geometric, a sojourn going on after each time
#'   point with probability `stay[m]`, as [duration_geometric()] takes it
#'   (`N` is `rgeom(1, 1 - stay[m])`); this is the ordinary hidden Markov
#'   model, and it is computed as one, in time proportional to `T K^2`.
#' * [hsmm_sojourn()] gives these with another shortest length (`shift`),
#'   non-parametric lengths (a free probability for each length up to a
#'   maximum, a geometric tail beyond) and distributions of your own.
#'
#' With two states, the states alternate.  With more, a sojourn is never
#' followed by another in the same state, and the probabilities of the
#' other states are free parameters; `transitions` may allow fewer moves,
#' whose probabilities stay zero.  The distribution of the first
#' sojourn's state is estimated too, unless `init_dist` fixes it; with a
#' single series its estimate is always a corner of the simplex (the
#' likelihood is linear in it), so its standard errors are `NA` then, with
#' a note but no warning.
#'
#' @section Several variables and covariates on the emissions:
#' With `y` a matrix or data frame (or a list of them), one column per
#' variable, `emission` takes one family per column, as a list named by the
#' columns (a single family or name serves every column).  The variables
#' are independent given the state: the emission density is the product of
#' theirs, and a missing value leaves its variable's factor out (a time
#' point with every variable missing is missing).  `emission = "mvnormal"`
#' (or [hsmm_mvnormal()]) instead gives the variables a normal distribution
#' with a full covariance matrix per state; a missing variable leaves the
#' marginal density of the others.  Parameters are named by their variable,
#' before the parameter: `volume:mean[2]`, `log(volume:sd[2])`; the
#' multivariate normal's Cholesky factor and correlations name both
#' variables: `chol(v,u)[2]`, `cor(u,v)[2]`.
#'
#' With `emission_formula = ~ x`, the mean of each state's distribution
#' depends on covariates through its family's link (see `mean` in
#' [hsmm_family()]: identity for the normal, log for the Poisson and the
#' gamma; [hsmm_families] for the others, among them logit for a
#' binomial's probability), `g(mean[m](t)) = x(t)' beta[m] + offset(t)`,
#' with coefficients per state, a Markov-switching regression; the other
#' parameters (`sd`, `shape`) stay one per state.  The formula is evaluated
#' in `data` as in
#' [glm()], so factors, interactions and `offset()` work; covariates may
#' not be missing.  The coefficients are named `mean[2]:x` for the normal,
#' `log(lambda[2]):x` for the Poisson (on the scale of the link, in
#' [coef()] and [summary()] alike), and [print()] and [summary()] show them
#' as a table per state.  With several variables, a single formula serves
#' every column whose family has a mean, and a list of formulas named by
#' columns gives each of those columns its own (the others have none); the
#' multivariate normal takes no formula.
#'
#' @section Covariates on the transitions:
#' With `transition_formula = ~ x`, the state that follows a sojourn
#' depends on covariates, through a multinomial logit for each state
#' that may move to two or more others.  For a sojourn in state `l` that
#' ends at time `t`, whose allowed moves are `k[1], k[2], ...` (every
#' other state, or those `transitions` allows), with `k[1]` the reference,
#' `P(next state k[j] | l, t) = exp(eta[j]) / sum_i exp(eta[i])`, where
#' `eta[1] = 0` and `eta[j] = x(t)' beta[l, k[j]] + offset(t)`, with
#' `x(t)` the row for time `t` of the model matrix of the formula in
#' `data`.  The covariates are read at `t`, the last time point of the
#' sojourn that ends; the next sojourn starts at `t + 1`.  A state with a
#' single move has no coefficients, and a model in which every state has
#' a single move (two states, or a cycle) takes no formula.  The formula
#' is evaluated as [glm()] does, so factors, interactions, `poly()` and
#' `offset()` work (an offset adds to the log odds of every move against
#' the reference), and new data keep the fit's factor levels and bases;
#' covariates may not be missing.  The coefficients are named
#' `trans[l,k]:x`, the coefficient of `x` in the log odds of a move from
#' `l` to `k` against the reference, on the same scale in [coef()] and
#' [summary()]; [print()] and [summary()] show them as a table per state.
#' `fit$natural$trans` is then the transition matrix at the mean
#' covariates (the mean row of the model matrix over every time point of
#' every series, so the share of each level of a factor, and the mean
#' offset), and `fit$natural$trans_regression` holds the coefficients, a
#' matrix for each state with one column per move after the reference.
#'
#' @section Parameters:
#' The optimiser works on an unconstrained working scale, which is that of
#' [coef()] and [vcov()]: emission parameters through their family's links
#' (`log(sd[2])` is the log of the standard deviation in state 2); sojourn
#' parameters as `log(dur_mean[m])`, or for covariates `log(dur_mean[m]):x`,
#' the coefficient of `x` in the log mean; `log(dur_size[m])`,
#' `log(dur_mu[m])` and `logit(dur_stay[m])`; transitions (three or more
#' states) as `log(trans[l,k]/trans[l,r])`, with the first state `r` that
#' `l` may move to as reference, or for covariates `trans[l,k]:x`, the
#' coefficient of `x` in that log ratio; the first state as
#' `log(init[m]/init[1])`.
#' `fit$natural_coef` and `fit$natural_se` hold the natural-scale values,
#' with standard errors by the delta method, and [summary()] shows them.
#'
#' @section Computation:
#' The objective is minus the sum over the series of [hsmm_loglik()], and
#' its gradient comes from [hsmm_gradient()] by the chain rule, both summed
#' series by series in their order.  It is minimised by [optim()] with
#' `method = "BFGS"`, on the working parameters in units of their scale
#' (`scale` of [hsmm_family()]: the spread of the data for a mean or
#' another parameter with the identity link, 1 for those on a log or logit
#' scale, sojourns, transitions and the first state), so that the fit,
#' its standard errors and its intervals are the same in any units of the
#' data: multiplying normal observations `y` by 1e-6 multiplies their
#' means and standard deviations, and the standard errors of these, by
#' 1e-6, adds `-n log(1e-6)` to the log-likelihood of `n` observations,
#' and changes nothing else.
#'
#' A likelihood with hidden states has local optima, so the fit searches
#' from many starting values, most of them taken from the data and from
#' simpler models rather than drawn at random:
#' * `"data"`: the emission family's `start()` on all observations, and
#'   sojourn lengths from the runs of the states those values suggest;
#' * `"segments n"`: the series cut into `n` pieces in all (from one to
#'   sixteen per state) where their level shifts most, by binary
#'   segmentation, the pieces grouped into states by their level, each
#'   state's parameters estimated from its pieces;
#' * `"spread"`, for a family with a spread of its own (`spread` of
#'   [hsmm_family()]; not for several variables or an
#'   `emission_formula`): each observation in state 1, 2, ... by how far
#'   it lies from the median of all observations, in groups of equal size,
#'   the nearest first, for states that differ in spread more than in
#'   level (a calm state and an agitated one about the same mean);
#' * `"hidden Markov"`: the fit with geometric sojourns (the ordinary
#'   hidden Markov model, cheap to fit), with the sojourns of its most
#'   probable state sequence; `"hidden Markov optimum"`: that fit itself,
#'   with sojourns of its mean lengths;
#' * the optima of the models that this one nests, which are always
#'   optimised further, so that the fit is never below theirs: for
#'   negative binomial sojourns, the `"geometric fit"` (size 1 is the same
#'   model) and the `"Poisson fit"` (its limit as the size grows, where
#'   the likelihood is flat in the sizes, so that the optimiser rarely
#'   leaves it: `"Poisson fit, sizes at the means"`, that fit with each
#'   size equal to its mean, is a further candidate); with a
#'   `sojourn_formula`, the `"no-covariate fit"`, and as further candidates
#'   the other optima its search reached (`"no-covariate optimum 2"`, ...),
#'   where each run of the costlier model starts near an optimum; with a
#'   `transition_formula`, the `"fixed-transitions fit"` (the same model
#'   with the slopes at 0);
#' * with three states or more, the hidden Markov fit with one state fewer
#'   (`K - 1` states, cheap to fit), extended by a state:
#'   `"2-state hidden Markov, state 1 split"`, ... (for three states): the
#'   observations of that state on the fit's most probable state sequence
#'   cut in two by the family's start, the new state a twin with the same
#'   sojourns and moves; `"2-state hidden Markov, state 1 split on the
#'   path"`, ...: the same cut made on the path, each observation going to
#'   the half that explains it better, with the sojourns and moves of the
#'   runs that gives; `"2-state hidden Markov, new state"`: a state at
#'   the observations the fit explains worst; `"2-state hidden Markov,
#'   last of 1"`, `"..., first of 1"`, ...: the last (first) point of each
#'   run of that state in a new state, a brief one between two others,
#'   such as the turn of a cycle.  With geometric sojourns
#'   that fit is the same model with one state fewer, which this one nests
#'   (a state that is never entered), so the labels read `"2-state fit,
#'   ..."`, and `"2-state fit"` itself, that state entered with
#'   probability `1e-8`, is always optimised: the fit is never below the
#'   one with a state fewer.  Other sojourns do not nest the hidden Markov
#'   model; to have that guarantee for them, give `start` the fit with one
#'   state fewer (below);
#' * `"random 1"`, ...: `starts - 1` random changes of the data start,
#'   drawn with R's random number generator, so [set.seed()] makes the fit
#'   reproducible;
#' * `"user"`: `start`, if given.
#'
#' When the series have up to 20,000 points times states in all (counted
#' as for the default `starts`), each candidate first gets a few
#' iterations of the optimiser and is ranked by where it got to; on longer
#' ones, and where nested optima are optimised anyway (they come from
#' searches of their own over the same kinds of candidates), by its value
#' at the start.  The best `starts` of them (counting the nested optima and
#' `start`) are optimised, and with the default `starts` or more, on
#' series of up to 6,000 points times states with three states or more,
#' every candidate not drawn at random too (unless nested optima are
#' optimised, whose searches did so): there the likelihood often has an
#' optimum that only one of them reaches, and that a few iterations do not
#' show.  The best optimum is kept: the first to convergence
#' (`control$reltol`), the others until a step gains less than `1e-8` of
#' the log-likelihood, and on to convergence if they end above the best.
#' The searches of nested models stop at `1e-6`: their optima are only
#' starts; but those of the models this one nests (whose optima it must
#' not end below) are, where this fit's search optimises every candidate
#' from the data, as thorough as a fit of their own, since a rougher
#' search may stop at another optimum, below which this fit would then
#' end.  With three states or more, a second round starts from the best
#' optimum, and another from the best of the others (labels ending
#' `", from the second optimum"`): `"transitions loosened"`, that
#' optimum with a fifth of each row of transition probabilities spread
#' evenly over its moves (and of the first state's distribution over the
#' states), where moves that went to 0 or 1 early get a second chance, is
#' always optimised; and the best ranked, as above, of its most probable
#' state sequence with the runs of one state that lie between two runs of
#' another made part of those (`"2 within 1 merged"`, ...), or from the
#' best optimum with the default `starts` or more on short series, all of
#' them: two optima often differ only in such brief visits.  A few Newton
#' steps, with the Hessian at the end, then finish the climb of the best
#' optimum where BFGS stops early on a flat ridge.  `fit$starts` lists the
#' starts optimised, and [print()] and [summary()] say how many reached the
#' best log-likelihood; `fit$candidates` lists every candidate.
#'
#' @section Collapsed states:
#' A normal or gamma state (or one of the continuous families of
#' [hsmm_families] that has a spread to shrink) whose observations are all
#' one value has a likelihood that grows without bound as its spread
#' shrinks: a constant series, or more states than the data can fill, give
#' such optima, whose
#' likelihood says nothing.  The fit keeps each state's standard deviation
#' above a floor, an eighth of the precision to which the data are
#' recorded (the smallest gap between two distinct values, or for a single
#' value the unit of its last decimal).  A state that ends within twice the
#' floor has collapsed: the fit then has `converged = FALSE`, `collapsed`
#' names the states, and a warning of class
#' `"quendal_unbounded_likelihood_warning"` says so.  Among the starts, an
#' optimum where no state collapsed is preferred to any where one did.  A family
#' of your own gets the same treatment when [hsmm_family()] is given its
#' `spread`.
#'
#' With several variables each has a floor of its own, from its own
#' recorded precision.  The multivariate normal's likelihood is unbounded
#' also when a state's observations lie on a hyperplane, one variable a
#' linear function of the others (a few time points in a state, days on
#' which no variable moved, a variable that is the sum of others), while
#' every standard deviation stays large.  Its floor therefore applies to
#' each variable's standard deviation given all the others, `1 /
#' sqrt(solve(Sigma)[j, j])`, at most its standard deviation and 0 exactly
#' when the covariance is singular; with every one above its floor, the
#' determinant of the covariance, the product of their squares or more, is
#' too, and the density stays bounded.
#'
#' @section Probing:
#' The optimiser may try parameters where a distribution function of
#' \pkg{stats} gives `NaN` with a warning; there the objective is infinite,
#' the optimiser steps back, and no warning reaches you.
#'
#' @section Standard errors:
#' Standard errors come from the Hessian, by central differences of the
#' analytic gradient in steps of a thousandth of each parameter's scale,
#' or of a hundredth of its standard error where that is smaller: many
#' observations make the log-likelihood curved on a far smaller scale
#' than the parameter's own (150 counts near 2e9 give their Poisson rate
#' a standard error of 2e-6 on the log scale).  Some parameters have an `NA` standard error
#' instead, and `fit$notes` (shown by [summary()]) says why, in the names
#' of `fit$natural_coef`:
#' * a parameter at a boundary of the parameter space (a probability within
#'   `1e-6` of 0 or 1, a sojourn mean below `1e-6`, a log sojourn parameter
#'   beyond +-15).  Only that one: the other probabilities of its row of
#'   transitions (or of the first state's distribution, or of the lengths
#'   of a non-parametric sojourn) keep theirs, with it held at the
#'   boundary, as if the model left that move out;
#' * one in a direction along which the Hessian is singular or not
#'   positive definite, or in which the log-likelihood is not curved;
#' * what the data do not determine: the sojourn parameters of a state
#'   that the most probable state sequence shows only in sojourns cut by
#'   the end of a series (they bound its sojourns from below only), and a
#'   log or logit parameter whose standard error on that scale is above 5
#'   (a Wald interval would span more than 8 orders of magnitude); the
#'   profile intervals of [confint.hsmm_fit()] follow the log-likelihood
#'   there, one-sided where the data bound a parameter from one side;
#'   `fit$undetermined` names these;
#' * the parameters of states the data cannot tell apart, whose emission
#'   densities differ by less than `0.01` in log-likelihood over all the
#'   observations (such as two Poisson states with means near 0 on counts
#'   that are all zero), in `fit$undetermined` too.
#'
#' The others are conditional on them.  `vcov()` has `NA` in the rows and
#' columns of working parameters without standard error, which for log
#' ratios are also those with a move at the boundary in their ratio.  Each
#' of these cases gives a warning of its own class, under
#' `"quendal_warning"`: `"quendal_standard_error_warning"`,
#' `"quendal_undetermined_warning"` and `"quendal_indistinguishable_warning"`,
#' with the parameters (`parameters`) or states (`states`) as a field of
#' the condition; so do a model with more parameters than the data have
#' observations (`"quendal_overparameterised_warning"`) and an optimiser
#' that did not converge (`"quendal_convergence_warning"`).  The first
#' state of a single series is always at a corner, which is expected and
#' only noted.
#'
#' @section Several series and several cores:
#' With a list of series, the series are independent and share every
#' parameter.  Given a `cluster` from the \pkg{parallel} package (on one
#' machine or several, each with Quendal installed), the series are sent to
#' its workers once, and each evaluation sends only the parameters and
#' gets back one log-likelihood and gradient per series, which are summed
#' in series order: the fit is identical to the one without the cluster.
#' To use the cores of your own machine, make a local cluster:
#' ```
#' cl <- parallel::makeCluster(parallel::detectCores())
#' fit <- hsmm_fit(series, 3, cluster = cl)
#' parallel::stopCluster(cl)
#' ```
#' This pays when there are several long series; a single series is never
#' split.  The workers need Quendal installed, and the functions of a family
#' of your own must not rely on variables of your session, which the
#' workers do not have.
#'
#' A worker that does not answer a request (to take its series, or to
#' evaluate the log-likelihood at one point; in [confint()], one
#' parameter's profile or one bootstrap refit) within
#' `getOption("quendal.worker_timeout")` seconds, by default 3600, ends the
#' call with an error of class `quendal_cluster_error` that names it: it may
#' be stopped, hung, or on a machine cut off.  Set the option lower to learn
#' of such a worker sooner, or higher (`Inf` waits as long as it takes) for
#' refits that take longer.  That error, or a worker lost, stops the whole
#' cluster; used again, it gives an error of class `quendal_cluster_stopped`
#' that says why.  An interrupt (Ctrl-C) leaves the cluster as it was: the
#' answers that the workers still owe are read and dropped, for at most 10
#' seconds (or the time limit, if shorter), and the series sent to them are
#' forgotten; what cannot be settled in that time stops the cluster, with
#' an error of class `quendal_cluster_interrupted`.  An error raised on a
#' worker (by a family of your own, say) comes back as an error of class
#' `quendal_worker_error`, and the cluster stays usable.  Clusters of nodes
#' other than sockets (MPI) are used through \pkg{parallel} as they are,
#' without the time limit.
#'
#' @param y A numeric vector (or a [ts()]), the series, or a list of them,
#'   independent series that share the parameters.  `NA` marks a missing
#'   observation, which says nothing about the state.  For several observed
#'   variables, a numeric matrix or data frame with one named column per
#'   variable (or a list of them, all with the same columns), see above.
#'   For the categorical family, a factor (or a factor column of a data
#'   frame), whose levels `fit$y` holds as their numbers.
#' @param n_states Number of states.  With 1, the observations are
#'   independent draws from the emission family, with no sojourn, transition
#'   or first-state parameters: the baseline of [AIC()] and [BIC()]
#'   comparisons, with the same methods as any fit.
#' @param emission The distribution of the observations given the state:
#'   `"normal"`, `"poisson"`, `"gamma"` ([hsmm_family()]), `"bernoulli"`,
#'   `"categorical"` (for a factor `y`), `"negbin"`, `"zipoisson"`,
#'   `"zinegbin"`, `"student"`, `"lognormal"`, `"weibull"`,
#'   `"exponential"`, `"beta"`, `"vonmises"`, `"wrpcauchy"`
#'   ([hsmm_families]; partial names work where they are unique), or a
#'   family from a constructor such as [hsmm_binomial()] or
#'   [hsmm_family()].  For several variables, one of these for every
#'   column, a list of them named by the columns, or `"mvnormal"`.
#' @param sojourn The distribution of sojourn lengths: `"poisson"`,
#'   `"negbin"` or `"geometric"`, see the model above, or a distribution
#'   from [hsmm_sojourn()]: one of these with another shift, a
#'   non-parametric one, or your own.
#' @param sojourn_formula A one-sided formula such as `~ x`, whose
#'   covariates act on the log mean of Poisson sojourns (only with
#'   `sojourn = "poisson"`).  Each row of its model matrix belongs to the
#'   time point at which a sojourn starts; missing covariates are an error.
#' @param emission_formula A one-sided formula such as `~ x`, whose
#'   covariates act on the emission means of every state, with
#'   coefficients per state; for several variables, also a list of
#'   formulas named by columns.  See above.
#' @param transition_formula A one-sided formula such as `~ x`, whose
#'   covariates act on the transition probabilities of every state that
#'   may move to two or more others, through a multinomial logit; each row
#'   of its model matrix belongs to the time point at which a sojourn
#'   ends.  See above.
#' @param data A data frame with the variables of `sojourn_formula`,
#'   `emission_formula` and `transition_formula`, one
#'   row per time point of the series, or for several series a list of data
#'   frames, one per series.  Without it, the variables are taken from the
#'   environment of the formula.
#' @param transitions `NULL` (every move to another state), or a `K x K`
#'   matrix of 0s and 1s: `transitions[l, k]` is 1 when a sojourn in state
#'   `l` may be followed by one in state `k`.  Its diagonal is 0 and each
#'   row allows at least one move; a row with a single move has no free
#'   parameter.  For example, `1 -> 2 -> 3 -> 1` is a cycle:
#'   `transitions = matrix(c(0, 0, 1, 1, 0, 0, 0, 1, 0), 3)`.
#' @param init_dist `NULL` to estimate the distribution of the first
#'   sojourn's state, or `K` probabilities that fix it.
#' @param cluster `NULL`, or a cluster made by [parallel::makeCluster()] to
#'   spread the series over, see above (section "Several series and several
#'   cores", which also says how faults of the cluster end a fit).
#' @param starts Number of starting values optimised to convergence, at
#'   least 1: the most promising of the candidates described under
#'   Computation.  By default 5; 10 where each costs little, when the
#'   series have at most 400 points times states in all; with three
#'   states or more, whose likelihoods have more optima, 6,000 divided by
#'   the points times states, from 5 to 15, and up to 6,000 points times
#'   states every candidate not drawn at random as well; and fewer where
#'   each costs more: 3 beyond 50,000 points times states, 2 beyond
#'   150,000, where a `sojourn_formula` makes each point count 10 times
#'   (each start time then has a Poisson mean of its own).  Fewer than the
#'   default cost less, with three states or more on short series half
#'   or less, as only the best-ranked candidates are optimised; they may
#'   then stop short of the best optimum, which `print()` of the fit and
#'   `$starts` let you judge.
#' @param start Your own starting values: an earlier fit, or a list like
#'   its `natural`, with any of `emission` (a matrix with one row per state
#'   and one column per parameter of the family), `sojourn` (as in
#'   `fit$natural`: columns `mean`, `size` and `mu`, or `stay` (a column
#'   `prob`, the probability of an end, is refused: give `stay = 1 - prob`),
#'   or the coefficient matrix with a `sojourn_formula`; a table of another
#'   kind gives its mean lengths, through its column `length`), `trans` and
#'   `init_dist`; what is left out comes from the data.  With `start` and
#'   without `starts`, the fit starts from `start` alone, as [glm()] and
#'   [nls()] do; with `starts` too, `start` joins the search.  A fit with
#'   one state fewer (and two or more) is extended by a state, as the
#'   hidden Markov fit is under Computation: `"user, state 1 split"`, ...,
#'   `"user, new state"` and `"user"`, the new state never entered, which
#'   is always optimised, so that the fit is never below the one you give,
#'   whatever its sojourns (of the same kind as this model's, the
#'   extension has the very same likelihood, to within `1e-8` per
#'   sojourn).  Its emission parameters must be those of this model.
#' @param control A list of control settings for [optim()]; by default
#'   `maxit = 500` and `reltol = 1e-10`.  `parscale` is on the working
#'   scale, and `ndeps`, if given, replaces the thousandth of each
#'   parameter's scale with which the Hessian's differences begin.
#' @param verbose Whether to show progress, with a bar that appears once the
#'   fit has run for two seconds; by default in interactive sessions only.
#'
#' @return An object of class `"hsmm_fit"`, a list with, among others:
#'   `call`, `y` (the list of series: vectors, or matrices with one column
#'   per variable), `tsp` (for each series, its [tsp()]
#'   if it was a [ts()], else `NULL`), `n_states`, `emission` (the family),
#'   `sojourn` (the distribution, from [hsmm_sojourn()]), `sojourn_formula`,
#'   `emission_formula`, `transition_formula`,
#'   `data`, `design` (the model matrices by
#'   series, or `NULL`), `transitions` (the 0/1 matrix of allowed moves),
#'   `fixed_init` (`init_dist` if given), `par` and `vcov` (working scale, as [coef()] and
#'   [vcov()]), `natural` (a list of `emission`, a matrix with one row per
#'   state and one column per parameter, regression coefficients included,
#'   or for the multivariate normal the means, standard deviations and
#'   correlations; `sojourn`, one row per state with the mean sojourn `length`,
#'   or the coefficient matrix for covariates; `trans`, with a
#'   `transition_formula` the matrix at the mean covariates, and then
#'   `trans_regression`, see above; `init_dist`),
#'   `natural_coef` and `natural_se`, `loglik`, `df` (number of free
#'   parameters), `nobs` (observed points), `convergence`, `message` and
#'   `counts` from [optim()], `converged` (`FALSE` also when a state
#'   collapsed), `collapsed` (the states that collapsed onto a single
#'   value, see above), `starts` (a data frame with a row for each start
#'   optimised to convergence: `start`, where it came from, as named under
#'   Computation; `loglik`, the log-likelihood it reached; `collapsed`,
#'   whether a state collapsed there), `candidates` (a row for every
#'   candidate of the search: `start`; `loglik`, at the start, or after
#'   its first few iterations where they rank the candidates; `optimised`,
#'   whether it is among `starts`), `notes` and `undetermined` (the
#'   natural-scale parameters the data do not determine, see Standard
#'   errors).
#' @seealso [summary.hsmm_fit()] and the other methods;
#'   [hsmm_family()] for emission families.
#' @examples
#' set.seed(1)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(9, 4)))
#' y <- rnorm(200, c(0, 3)[states])
#' fit <- hsmm_fit(y, 2, starts = 2)
#' fit
#' summary(fit)
#'
#' # counts, with negative binomial sojourns
#' counts <- rpois(200, c(2, 8)[states])
#' hsmm_fit(counts, 2, emission = "poisson", sojourn = "negbin", starts = 1)
#'
#' # both variables together, independent given the state
#' both <- cbind(level = y, count = counts)
#' hsmm_fit(both, 2, emission = list(level = "normal", count = "poisson"), starts = 1)
#'
#' # a regression on a covariate whose slope switches with the state
#' x <- runif(200)
#' z <- rnorm(200, ifelse(states == 1, 2 * x, 3 - x), 0.3)
#' hsmm_fit(z, 2, emission_formula = ~ x, data = data.frame(x = x), starts = 1)
#'
#' # three states, where a covariate at the end of a sojourn in state 1
#' # decides whether state 2 or state 3 follows
#' set.seed(2)
#' u <- rnorm(300)
#' odds <- exp(2 * u)
#' trans <- array(c(0, 1, 1, 0, 0, 0, 0, 0, 0), c(3, 3, 300))
#' trans[1, 2, ] <- 1 / (1 + odds)
#' trans[1, 3, ] <- odds / (1 + odds)
#' path <- hsmm_simulate(300, c(1, 0, 0), trans, duration_poisson(c(3, 3, 3)))
#' w <- rnorm(300, c(0, 3, 6)[path])
#' hsmm_fit(w, 3, transition_formula = ~ u, data = data.frame(u = u),
#'          transitions = rbind(c(0, 1, 1), c(1, 0, 0), c(1, 0, 0)), starts = 1)
#' @export
hsmm_fit <- function(y, n_states, emission = "normal",
                     sojourn = c("poisson", "negbin", "geometric"), sojourn_formula = NULL,
                     emission_formula = NULL, transition_formula = NULL, data = NULL,
                     transitions = NULL, init_dist = NULL,
                     cluster = NULL, starts = NULL, start = NULL, control = list(),
                     verbose = interactive()) {
  call <- sys.call()
  series_tsp <- lapply(if (is_series_list(y)) y else list(y),
                       function(s) if (stats::is.ts(s)) stats::tsp(s))
  # a factor is a categorical variable, as the numbers of its levels
  encoded <- encode_categories(y, emission, call)
  y <- check_fit_series(encoded$y, call)
  emission <- encoded$emission
  n_states <- check_count(n_states, "n_states", 1L, call)
  check_observed(y, n_states, call)
  family <- emission_family(emission, series_variables(y), call)
  sojourn <- as_sojourn(sojourn, call)
  if (!is.null(sojourn$check) && n_states > 1L) sojourn$check(series_lengths(y), call)
  if (!is.null(sojourn_formula) && !sojourn$covariates) {
    argument_error(sprintf(paste("`sojourn_formula` works with Poisson sojourns of shift 1",
                                 "only, got %s sojourns: %s"), sojourn$label, sojourn$words), call)
  }
  if (n_states == 1L) {
    if (!is.null(sojourn_formula)) {
      argument_error("`sojourn_formula` needs at least 2 states, got `n_states = 1`", call)
    }
    sojourn <- no_sojourn()  # one state never changes: the observations are independent
  }
  design <- sojourn_design(sojourn_formula, data, series_lengths(y), call)
  emitted <- emission_design(emission_formula, data, family, series_lengths(y), call)
  family <- emitted$family
  moves <- check_transitions(transitions, n_states, call)
  trans_design <- transition_design(transition_formula, data, moves, series_lengths(y), call)
  if (n_states == 1L && !is.null(init_dist)) {
    argument_error("`init_dist` needs at least 2 states, got `n_states = 1`", call)
  }
  init_fixed <- check_init_dist(init_dist, n_states, call)
  check_cluster(cluster, call)
  only_user <- !is.null(start) && is.null(starts)
  if (!is.null(starts)) starts <- check_count(starts, "starts", 1L, call)
  if (!is.list(control)) {
    argument_error(sprintf("`control` must be a list of settings for optim(), got %s",
                           describe(control)), call)
  }
  if (!isTRUE(verbose) && !isFALSE(verbose)) {
    argument_error(sprintf("`verbose` must be TRUE or FALSE, got %s", describe(verbose)), call)
  }
  check_support(family, y, call, design = emitted$design)
  check_series_range(y, call)
  layout <- new_layout(y, n_states, family, sojourn, design, emitted$design, moves, init_fixed,
                       trans_design)
  # more starts than the default never optimise fewer candidates from the data
  thorough <- is.null(starts) || starts >= default_starts(layout)
  if (is.null(starts)) starts <- default_starts(layout)
  user <- if (!is.null(start)) user_candidates(start, layout, call)

  objective <- make_objective(layout, cluster)
  on.exit(objective$close())
  check_units(layout, objective, call)
  settings <- search_settings(starts, control, user, only_user,
                              if (verbose) fit_progress(environment()), cluster, thorough)
  found <- search_optimum(layout, objective, settings, call)
  best <- found$best
  best$par <- wrap_angles(best$par, layout)
  loglik <- sum_in_order(series_values(best$par, layout, exact = TRUE))
  check_optimum(loglik, found, sum(lengths(layout$observed_at)))
  curvature <- objective_hessian(best$par, objective, best$steps,
                                 first = if (is.numeric(control$ndeps)) control$ndeps else 1e-3)
  # the covariance of the parameters in units of their scale, then on
  # their own (Inf where beyond doubles, as for a mean in units of 1e200)
  uncertainty <- invert_hessian(curvature$hessian, best$par, layout)
  natural <- natural_coef(best$par, layout)
  natural_se <- uncertainty$natural_se
  uncertainty$vcov <- uncertainty$vcov * outer(layout_scale(layout), layout_scale(layout))

  fit <- structure(list(
    call = match.call(), y = y, n_states = n_states, emission = family, sojourn = sojourn,
    sojourn_formula = sojourn_formula, emission_formula = emission_formula,
    transition_formula = if (!is.null(trans_design)) transition_formula, data = data,
    design = design, tsp = series_tsp,
    transitions = if (n_states > 1L) moves_matrix(moves), fixed_init = init_fixed,
    par = best$par, vcov = uncertainty$vcov,
    natural = natural_parts(best$par, layout), natural_coef = natural, natural_se = natural_se,
    loglik = loglik, df = length(best$par), nobs = sum(lengths(layout$observed_at)),
    convergence = best$convergence, message = best$message, counts = best$counts,
    converged = best$convergence == 0L && length(best$collapsed) == 0L,
    collapsed = best$collapsed, starts = found$starts, candidates = found$candidates,
    notes = c(found$notes, uncertainty$notes), undetermined = uncertainty$undetermined,
    layout = layout),
    class = "hsmm_fit")
  warn_fit(fit, uncertainty)
  fit
}

# The optimum of a search must have a finite log-likelihood, at least that
# of the best start it optimised (of those where no state collapsed, for
# an optimum where none did): anything else is a fault of the search,
# which no fit may report as converged.  `size`, the number of observed
# time points.
check_optimum <- function(loglik, found, size) {
  starts <- found$starts
  proper <- length(found$best$collapsed) == 0L
  reached <- starts$loglik[!proper | !starts$collapsed]
  best_start <- if (length(reached)) max(reached) else -Inf
  # the objective's sums end where the exact log-likelihood's terms are
  # negligible (objective_durations()): equal to rounding
  if (is.finite(loglik) && loglik >= best_start - 1e-8 * (size + abs(best_start))) {
    return(invisible())
  }
  stop(structure(class = c("quendal_fit_error", "error", "condition"), list(
    message = sprintf(paste("the search for the maximum likelihood ended at a log-likelihood of",
                            "%s, %s: a fault of the optimisation, not a fit; please report it",
                            "(with `y` in other units, for instance scaled to a spread",
                            "near 1, the fit may succeed)"),
                      format(loglik, digits = 8),
                      if (!is.finite(loglik)) "which is not finite"
                      else sprintf("below %s, that of the best of its starts (\"%s\")",
                                   format(best_start, digits = 8),
                                   starts$start[match(best_start, starts$loglik)])),
    call = NULL)))
}

# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

# The series as a list of double vectors, or of double matrices with one
# named column per variable; `name` is the argument that gave them.
check_fit_series <- function(y, call, name = "y") {
  series <- if (is_series_list(y)) y else list(y)
  if (length(series) == 0L) {
    argument_error(sprintf("`%s` must hold at least one series, got an empty list", name), call)
  }
  for (i in seq_along(series)) {
    s <- series[[i]]
    if (stats::is.ts(s) && is.null(dim(s))) s <- as.vector(s)
    where <- if (is_series_list(y)) sprintf("series %d of `%s`", i, name) else sprintf("`%s`", name)
    if (is.data.frame(s) || is.matrix(s)) {
      s <- check_variables(s, where, call)
    } else if (!(is.numeric(s) || is.logical(s) && all(is.na(s))) || !is.null(dim(s)) ||
               is.object(s)) {
      argument_error(sprintf(paste("%s must be a numeric vector, or a matrix or data frame with",
                                   "one column per variable, got %s"), where, describe(s)), call)
    }
    if (NROW(s) < 2L) {
      argument_error(sprintf("%s must have at least 2 time points, got %d", where, NROW(s)),
                     call)
    }
    if (any(is.infinite(s)) || any(is.nan(s))) {
      argument_error(sprintf("%s has infinite or NaN values; use NA for missing observations",
                             where), call)
    }
    series[[i]] <- if (is.matrix(s)) s else as.double(s)
  }
  shapes <- vapply(series, function(s) paste(colnames(s), collapse = "\r"), character(1))
  if (length(unique(shapes)) > 1L) {
    argument_error(paste("the series of `y` must all be vectors, or all matrices with the same",
                         "columns"), call)
  }
  series
}

# A matrix or data frame of several variables as a double matrix with
# named columns (y1, y2, ... where it has none).
check_variables <- function(s, where, call) {
  numeric_column <- function(v) (is.numeric(v) || is.logical(v) && all(is.na(v))) && !is.object(v)
  columns <- if (is.data.frame(s)) as.list(s) else list(unclass(s))
  if (!all(vapply(columns, numeric_column, logical(1))) || ncol(s) < 1L) {
    argument_error(sprintf("%s must have numeric columns, one per variable, got %s", where,
                           describe(s)), call)
  }
  out <- matrix(as.double(as.matrix(s)), nrow(s), ncol(s))
  names <- colnames(s)
  if (is.null(names)) names <- sprintf("y%d", seq_len(ncol(s)))
  if (anyNA(names) || any(names == "") || anyDuplicated(names)) {
    argument_error(sprintf("the columns of %s must have distinct names", where), call)
  }
  colnames(out) <- names
  out
}

# The number of time points of each series.
series_lengths <- function(y) vapply(y, NROW, integer(1))

# The time points of a series with at least one observed variable.
observed_times <- function(s) {
  if (is.matrix(s)) which(rowSums(!is.na(s)) > 0) else which(!is.na(s))
}

# At least one observed value per state, for the starting values.
check_observed <- function(y, n_states, call) {
  n_observed <- sum(vapply(y, function(s) length(observed_times(s)), numeric(1)))
  if (n_observed < n_states) {
    argument_error(sprintf("`y` has %d observed values, fewer than the %d states", n_observed,
                           n_states), call)
  }
}

# A single whole number, at least `lowest`.
check_count <- function(x, name, lowest, call) {
  if (!is_number_vector(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < lowest) {
    got <- if (is_number_vector(x) && length(x) == 1L) format(x) else describe(x)
    argument_error(sprintf("`%s` must be a whole number, %d or more, got %s", name, lowest, got),
                   call)
  }
  as.integer(x)
}

# match.arg() with the package's error; `or` names what else `x` may be.
match_choice <- function(x, name, choices, call, or = "") {
  if (identical(x, choices)) return(choices[1L])
  chosen <- if (is.character(x) && length(x) == 1L && !is.na(x)) {
    tryCatch(match.arg(x, choices), error = function(e) NULL)
  }
  if (is.null(chosen)) {
    argument_error(sprintf("`%s` must be one of %s%s, got %s", name,
                           paste(sprintf("\"%s\"", choices), collapse = ", "), or,
                           if (is.character(x) && length(x) == 1L) sprintf("\"%s\"", x)
                           else describe(x)), call)
  }
  chosen
}

# Observations the family cannot produce, such as negative counts; a
# family with data by row (the sizes of a binomial) sees the rows of the
# emission `design` too.
check_support <- function(family, y, call, name = "y", design = NULL) {
  if (is.null(family$support)) return(invisible())
  for (i in seq_along(y)) {
    values <- y[[i]]
    where <- if (length(y) > 1L) sprintf("series %d of `%s`", i, name) else sprintf("`%s`", name)
    supported <- if (takes_rows(family) && !is.null(design)) family$support(values, design[[i]])
                 else family$support(values)
    if (is.matrix(values)) {
      bad <- which(!is.na(values) & !supported, arr.ind = TRUE)
      if (nrow(bad) > 0L) {
        v <- bad[1L, 2L]
        argument_error(sprintf(paste("%s has values the %s family of its column %s cannot",
                                     "produce, such as %s at time %d"), where,
                               family$parts[[v]]$name, colnames(values)[v],
                               format(values[bad[1L, 1L], v]), bad[1L, 1L]), call)
      }
      next
    }
    bad <- which(!is.na(values) & !supported)
    if (length(bad) > 0L) {
      argument_error(sprintf("%s has values the %s family cannot produce, such as %s at time %d",
                             where, family$name, format(values[bad[1L]]), bad[1L]), call)
    }
  }
  invisible()
}

# Values whose differences overflow cannot be fitted: no density of them
# can be computed.
check_series_range <- function(y, call) {
  values <- do.call(rbind, lapply(y, as.matrix))
  for (v in seq_len(ncol(values))) {
    ends <- suppressWarnings(range(values[, v], na.rm = TRUE))
    if (all(is.finite(ends)) && !is.finite(ends[2L] - ends[1L])) {
      argument_error(sprintf(paste("`y`%s ranges from %s to %s, a difference beyond the largest",
                                   "double (%s): no density can be computed over it; divide",
                                   "`y` by a power of ten"),
                             if (ncol(values) > 1L) sprintf(" (column %s)", colnames(values)[v])
                             else "", format(ends[1L]), format(ends[2L]),
                             format(.Machine$double.xmax)), call)
    }
  }
  invisible()
}

# Where the spread of the data is far from 1 (beyond 2^+-60, about
# 1e+-18), the derivatives of a family's densities (of the order of
# 1 / spread^2 for a location) may leave the range of doubles: the
# gradient of the log-likelihood is then wrong, and the search would stop
# wherever it starts.  There the analytic gradient at the data start must
# agree with differences of the objective; otherwise the data cannot be
# fitted in these units.
check_units <- function(layout, objective, call) {
  spread <- layout$emission_scale[layout$emission_scale != 1]
  if (length(spread) == 0L || all(abs(log2(spread)) <= 60)) return(invisible())
  par <- data_start(layout)
  emission <- layout$index$emission
  scale <- objective$scale[emission]
  value <- objective$fn(par)
  if (!is.finite(value)) return(invisible())
  analytic <- tryCatch(objective$gr(par)[emission] * scale, error = function(e) NA)
  h <- 1e-4
  differences <- vapply(seq_along(emission), function(k) {
    up <- down <- par
    up[emission[k]] <- par[emission[k]] + h * scale[k]
    down[emission[k]] <- par[emission[k]] - h * scale[k]
    (objective$fn(up) - objective$fn(down)) / (2 * h)
  }, numeric(1))
  usable <- is.finite(differences)
  # differences of values of the order of n log(spread) carry rounding of
  # about 1e-12 of that, and curvature over the step: far below these
  if (all(is.finite(analytic[usable])) &&
      all(abs(analytic - differences)[usable] <=
            1e-2 * pmax(abs(analytic), abs(differences))[usable] + 1e-6 * objective$size)) {
    return(invisible())
  }
  worst <- which.max(abs(log(spread)))
  column <- if (is_multivariate(layout$family)) {
    sprintf(" (column %s)", sub(":.*", "", names(spread)[worst]))
  } else ""
  argument_error(sprintf(paste("`y`%s has a spread of about %s: in these units the derivatives",
                               "of the %s densities leave the range of double precision, and",
                               "the likelihood cannot be climbed; divide `y` by a power of ten",
                               "(the fit is the same in the new units)"),
                         column, format(spread[[worst]], digits = 2), layout$family$name), call)
}

# The model matrices of the sojourn covariates, one per series, or NULL
# when the means do not depend on the start time.
sojourn_design <- function(formula, data, n_times, call) {
  if (is.null(formula)) return(NULL)
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    argument_error(sprintf("`sojourn_formula` must be a one-sided formula such as ~ x, got %s",
                           if (inherits(formula, "formula")) deparse1(formula)
                           else describe(formula)), call)
  }
  terms <- stats::terms(formula)
  if (length(attr(terms, "term.labels")) == 0L && attr(terms, "intercept") == 1L) return(NULL)
  several <- length(n_times) > 1L
  if (is.null(data)) {
    if (several) {
      argument_error(paste("`data` must be a list of data frames, one per series, for a",
                           "`sojourn_formula` with several series"), call)
    }
    frames <- list(NULL)
  } else {
    frames <- if (is.data.frame(data)) list(data) else data
    if (!is.list(frames) || length(frames) != length(n_times) ||
        !all(vapply(frames, is.data.frame, logical(1)))) {
      argument_error(sprintf(paste("`data` must be %s, got %s"),
                             if (several) sprintf("a list of %d data frames, one per series",
                                                  length(n_times))
                             else "a data frame", describe(data)), call)
    }
  }
  model <- tryCatch({
    combined <- if (is.null(frames[[1L]])) NULL else do.call(rbind, unname(frames))
    stats::model.frame(formula, combined, na.action = stats::na.pass)
  }, error = function(e) {
    argument_error(sprintf("`sojourn_formula` cannot be evaluated in `data`: %s",
                           conditionMessage(e)), call)
  })
  if (nrow(model) != sum(n_times)) {
    argument_error(sprintf(paste("`data` must have one row per time point of the series (%s),",
                                 "got %d in all"), paste(n_times, collapse = ", "),
                           nrow(model)), call)
  }
  if (several) {
    rows <- vapply(frames, nrow, integer(1))
    if (!identical(rows, as.integer(n_times))) {
      argument_error(sprintf(paste("data frame %d of `data` has %d rows, for a series of %d",
                                   "time points"), which(rows != n_times)[1L],
                             rows[rows != n_times][1L], n_times[rows != n_times][1L]), call)
    }
  }
  x <- stats::model.matrix(attr(model, "terms"), model)
  if (anyNA(x)) {
    argument_error(sprintf(paste("the covariates of `sojourn_formula` are missing at time %d:",
                                 "a sojourn may start at any time point and needs them"),
                           which(rowSums(is.na(x)) > 0)[1L]), call)
  }
  if (qr(x)$rank < ncol(x)) {
    argument_error("the model matrix of `sojourn_formula` is rank deficient", call)
  }
  series <- rep(seq_along(n_times), n_times)
  lapply(split(seq_len(nrow(x)), series), function(rows) x[rows, , drop = FALSE])
}

# ---------------------------------------------------------------------------
# The parameter vector
# ---------------------------------------------------------------------------

# Everything the likelihood needs besides the parameters, and where each
# parameter sits in the working vector; `emission_scale`, that of
# data_scale() if known (the same series and family).
new_layout <- function(y, n_states, family, sojourn, design, emission_design = NULL,
                       moves = NULL, init_fixed = NULL, trans_design = NULL,
                       emission_scale = NULL) {
  K <- n_states
  states <- seq_len(K)
  emission <- parameter_labels(family, states)
  sojourn <- as_sojourn(sojourn, sys.call())
  sojourn_names <- sojourn$names(list(n_states = K, design = design))
  if (is.null(moves)) moves <- default_moves(K)
  trans_names <- if (is.null(trans_design)) trans_parameter_names(moves)
                 else trans_coefficient_names(moves, colnames(trans_design$series[[1L]]$x))
  init_names <- if (is.null(init_fixed)) sprintf("log(init[%d]/init[1])", states[-1L])
  groups <- list(emission = emission, sojourn = sojourn_names, trans = trans_names,
                 init = init_names)
  ends <- cumsum(lengths(groups))
  index <- Map(function(n, end) seq_len(n) + end - n, lengths(groups), ends)
  observed_at <- lapply(y, observed_times)
  n_times <- series_lengths(y)
  layout <- list(y = y, observed_at = observed_at, n_times = n_times,
       n_max = max(n_times), n_states = K, family = family, sojourn = sojourn,
       design = design, emission_design = emission_design, moves = moves,
       trans_design = trans_design$series,
       trans_terms = if (!is.null(trans_design)) trans_design[c("terms", "xlevels")],
       trans_centre = if (!is.null(trans_design)) design_centre(trans_design$series),
       init_fixed = init_fixed, names = unlist(groups, use.names = FALSE), index = index,
       spread_floor = spread_floor(family, y), builtin = builtin_kind(family))
  layout$emission_scale <- if (is.null(emission_scale)) data_scale(layout) else emission_scale
  layout$scale <- parameter_scale(layout)
  layout
}

# The scale of each emission parameter for the observations of a layout
# (family_scale()); the layouts of the nested models of a search share it.
data_scale <- function(layout) {
  observed <- observed_data(layout)
  family_scale(layout$family, observed$y, observed$x)
}

# The scale of each working parameter, in whose units the optimiser
# measures it (par / scale): the emission family's for the emission
# parameters of every state, and 1 for sojourns, transitions and the first
# state, whose working values do not depend on the data's units.
parameter_scale <- function(layout) {
  out <- rep(1, length(layout$names))
  out[layout$index$emission] <- rep(layout$emission_scale, each = layout$n_states)
  out
}

# The floor on the spread of each state, an eighth of the recorded
# precision, for families that say their spread; with several variables,
# one per variable (NA for those without).
spread_floor <- function(family, y) {
  if (is.null(family$spread)) return(NULL)
  if (!is_multivariate(family)) {
    return(recorded_precision(unlist(lapply(y, function(s) s[!is.na(s)]))) / 8)
  }
  floors <- vapply(seq_along(family$variables), function(v) {
    if (!is.null(family$parts) && is.null(family$parts[[v]]$spread)) return(NA_real_)
    values <- unlist(lapply(y, function(s) s[!is.na(s[, v]), v]))
    if (length(values) == 0L) NA_real_ else recorded_precision(values) / 8
  }, numeric(1))
  if (all(is.na(floors))) NULL else floors
}

# The precision to which the observations are recorded: the smallest gap
# between two distinct values, or for a single value, the unit of its last
# significant digit (of 15), 1 for zero.
recorded_precision <- function(values) {
  distinct <- sort(unique(values))
  if (length(distinct) > 1L) return(min(diff(distinct)))
  v <- abs(distinct)
  if (v == 0) return(1)
  # the unit of the first digit, as a power of 10 that need not be exact
  first <- floor(log10(v))
  for (k in 0:14) {
    unit <- 10^(first - k)
    if (abs(round(v / unit) * unit - v) <= 1e-12 * v) return(unit)
  }
  10^(first - 14)
}

# The states whose emission collapsed onto a single value: their spread is
# within twice the floor, a quarter of the recorded precision, below which
# the objective does not go.  There the likelihood grows without bound as
# the spread shrinks, so such an optimum is an artefact of the floor.
collapsed_states <- function(par, layout) {
  if (is.null(layout$spread_floor)) return(integer(0))
  which(rowSums(spread_margin(par, layout, 2) <= 0, na.rm = TRUE) > 0)
}

# The spread of each state (a row) of each variable (a column) less
# `times` its floor; NA for a variable without a floor.  The spread is the
# family's: for the multivariate normal, each variable's standard deviation
# given the others.  `theta`, the natural emission parameters at `par`, if
# known.
spread_margin <- function(par, layout, times = 1, theta = emission_natural(par, layout)) {
  floor <- layout$spread_floor
  below_any <- function(s) {
    # a spread the family cannot compute (NaN) is below any floor
    s[is.na(s) & !is.na(floor)] <- -Inf
    s
  }
  spreads <- if (!is.null(layout$builtin)) {
    below_any(layout$family$spread(theta))  # one spread, every state at once
  } else {
    vapply(seq_len(nrow(theta)), function(m) below_any(layout$family$spread(theta[m, ])),
           numeric(length(floor)))
  }
  matrix(spreads, nrow(theta), length(floor), byrow = TRUE) -
    rep(times * floor, each = nrow(theta))
}

# `par` with the working means of angles (family$angles) wrapped into
# (-pi, pi]: the likelihood is periodic in them, so this changes nothing
# but what is reported, and the optimiser never met an edge.
wrap_angles <- function(par, layout) {
  angles <- match(layout$family$angles, layout$family$parameters)
  if (length(angles) == 0L) return(par)
  K <- layout$n_states
  at <- layout$index$emission[as.vector(outer(seq_len(K), (angles - 1L) * K, `+`))]
  par[at] <- wrap_angle(par[at])
  par
}

# Probabilities from log ratios to a reference entry, which comes first.
softmax <- function(eta) {
  z <- exp(c(0, eta) - max(0, eta))
  z / sum(z)
}

# The model at working parameters `par`: natural emission parameters,
# sojourn parameters, transitions and first state.  With covariates on the
# transitions, `trans_coef` holds their coefficients by row, and `trans`
# is the matrix at the mean covariates (series_trans() gives those of a
# series).
unpack <- function(par, layout) {
  w <- emission_working(par, layout)
  theta <- emission_natural(par, layout, w)
  sojourn <- par[layout$index$sojourn]
  trans_w <- unname(par[layout$index$trans])
  trans_coef <- NULL
  if (is.null(layout$trans_design)) {
    trans <- transition_matrix(trans_w, layout$moves)
  } else {
    centre <- layout$trans_centre
    trans_coef <- trans_coefficients(trans_w, layout$moves, ncol(centre$x))
    trans <- transition_array(trans_coef, layout$moves, centre$x, centre$offset)[, , 1L]
  }
  init_dist <- if (is.null(layout$init_fixed)) softmax(unname(par[layout$index$init]))
               else layout$init_fixed
  list(w = w, theta = theta, sojourn = unname(sojourn), trans = trans, trans_coef = trans_coef,
       init_dist = init_dist)
}

# The emission parameters at working parameters `par`, a row per state:
# working (`w`) and natural.
emission_working <- function(par, layout) {
  matrix(par[layout$index$emission], layout$n_states,
         dimnames = list(NULL, layout$family$parameters))
}

emission_natural <- function(par, layout, w = emission_working(par, layout)) {
  theta <- w
  for (j in seq_len(ncol(w))) theta[, j] <- layout$family$link[[j]]$to_natural(w[, j])
  theta
}

# The transitions of series `i` under `model` (from unpack()): the matrix,
# or with covariates the K x K x T array of the matrices by time point.
series_trans <- function(model, layout, i) {
  if (is.null(layout$trans_design)) return(model$trans)
  d <- layout$trans_design[[i]]
  transition_array(model$trans_coef, layout$moves, d$x, d$offset)
}

# The derivative of the log-likelihood of series `i` with respect to the
# working transition parameters, from that with respect to `trans`.
series_trans_gradient <- function(g_trans, trans, layout, i) {
  if (is.null(layout$trans_design)) return(trans_gradient(g_trans, trans, layout$moves))
  transition_array_gradient(g_trans, trans, layout$moves, layout$trans_design[[i]]$x)
}

# ---------------------------------------------------------------------------
# Emissions
# ---------------------------------------------------------------------------

# The observed rows of series `i`: their times `at`, whether they are all
# of them, and the observations and emission covariates there.  The
# objective takes them once, not at every evaluation.
series_rows <- function(layout, i) {
  at <- layout$observed_at[[i]]
  list(at = at, all = length(at) == layout$n_times[i], y = take_rows(layout$y[[i]], at),
       x = take_rows(layout$emission_design[[i]], at))
}

observed_rows <- function(layout) lapply(seq_along(layout$y), series_rows, layout = layout)

# The emission matrix of series `i`: densities in the observed rows, ones
# in the missing ones.
series_emission <- function(theta, layout, i, rows = series_rows(layout, i)) {
  if (!is.null(layout$builtin) && is.null(rows$x)) {
    return(.Call(`_Quendal_builtin_emission`, layout$builtin, rows$y, theta,
                 if (!rows$all) rows$at, layout$n_times[i]))
  }
  emis <- matrix(1, layout$n_times[i], layout$n_states)
  for (m in seq_len(layout$n_states)) {
    density <- family_density(layout$family, rows$y, theta[m, ], rows$x)
    if (rows$all) emis[, m] <- density else emis[rows$at, m] <- density
  }
  emis
}

# For a family without a gradient of its own: the derivative of the
# density of each value of `y` with respect to each working parameter of
# one state, by central differences on the working scale, with steps
# relative to each parameter's `scale` (that of family_scale()).
difference_gradient <- function(family, y, theta, w, x = NULL, scale = rep(1, length(w))) {
  p <- length(w)
  n <- n_rows(y)
  natural_at <- function(w) {
    vapply(seq_len(p), function(j) family$link[[j]]$to_natural(w[[j]]), numeric(1))
  }
  d <- matrix(0, n, p)
  for (j in seq_len(p)) {
    h <- 1e-5 * max(scale[[j]], abs(w[[j]]))
    up <- down <- w
    up[j] <- w[[j]] + h
    down[j] <- w[[j]] - h
    theta_up <- stats::setNames(natural_at(up), names(theta))
    theta_down <- stats::setNames(natural_at(down), names(theta))
    d[, j] <- (family_density(family, y, theta_up, x) -
                 family_density(family, y, theta_down, x)) / (2 * h)
  }
  d
}

# The derivative of the log-likelihood of series `i` with respect to the
# emission parameters, from the derivative `g_emis` with respect to its
# emission matrix `emis` (from series_emission()); missing rows contribute
# nothing.
emission_gradient <- function(g_emis, model, layout, i, rows = series_rows(layout, i),
                              emis = series_emission(model$theta, layout, i, rows)) {
  y <- rows$y
  x <- rows$x
  family <- layout$family
  if (!is.null(layout$builtin) && is.null(x)) {
    sums <- builtin_gradient_sums(layout, y, model$theta, rows, g_emis, emis)
    return(as.vector(sums * link_derivatives(family, model$w)))
  }
  g_emis <- if (rows$all) g_emis else g_emis[rows$at, , drop = FALSE]
  # where a state's density is 0 its derivative is too (of far smaller
  # order), whatever the family's formula gives there (0 * Inf)
  zero <- (if (rows$all) emis else emis[rows$at, , drop = FALSE]) == 0
  n <- nrow(g_emis)
  p <- ncol(model$w)
  out <- model$w
  if (is.null(family$gradient)) {
    scale <- if (is.null(layout$emission_scale)) rep(1, p) else layout$emission_scale
    for (m in seq_len(layout$n_states)) {
      out[m, ] <- colSums(g_emis[, m] * difference_gradient(family, y, model$theta[m, ],
                                                            model$w[m, ], x, scale))
    }
    return(as.vector(out))
  }
  # the family's own gradient, chained with the links once summed
  links <- link_derivatives(family, model$w)
  for (m in seq_len(layout$n_states)) {
    d <- family_gradient(family, y, model$theta[m, ], x)
    if (!is.matrix(d) || !identical(dim(d), c(n, p))) d <- matrix(d, n, p)
    d[which(zero[, m]), ] <- 0
    out[m, ] <- colSums(g_emis[, m] * d) * links[m, ]
  }
  as.vector(out)
}

# The gradient sums of a built-in family (_Quendal_builtin_gradient_sums),
# with each state's densities multiplied by a power of 2 near its spread
# and `g_emis` divided by it.  A density is of the order of 1 / spread
# and its derivatives of 1 / spread^2, which leave the range of doubles
# for spreads beyond about 1e+-154, while the sums stay of the order of
# 1 / spread; the product of the two is the same, and so are the sums
# wherever the unscaled ones are finite.  A state whose sums are not finite
# (an observation so far from its mean that the density is 0 and the
# square of its distance Inf) is summed over its rows of positive density:
# the derivative is 0 where the density is.
builtin_gradient_sums <- function(layout, y, theta, rows, g_emis, emis) {
  kind <- layout$builtin
  at <- if (!rows$all) rows$at
  unit <- if (is.null(layout$family$spread)) rep(1, nrow(theta))
          else vapply(layout$family$spread(theta), power_of_two, numeric(1))
  if (any(unit != 1)) {
    emis <- emis * rep(unit, each = nrow(emis))
    g_emis <- g_emis / rep(unit, each = nrow(g_emis))
  }
  sums <- .Call(`_Quendal_builtin_gradient_sums`, kind, y, theta, at, g_emis, emis)
  for (m in which(rowSums(!is.finite(sums)) > 0)) {
    where <- if (is.null(at)) seq_along(y) else at
    positive <- which(emis[where, m] != 0)
    sums[m, ] <- .Call(`_Quendal_builtin_gradient_sums`, kind, y[positive],
                       theta[m, , drop = FALSE], where[positive],
                       g_emis[, m, drop = FALSE], emis[, m, drop = FALSE])
  }
  sums
}

# The derivative of each natural emission parameter with respect to its
# working one, at working parameters `w` (a row per state).
link_derivatives <- function(family, w) {
  K <- nrow(w)
  matrix(vapply(seq_len(ncol(w)), function(j) rep_len(family$link[[j]]$dnatural(w[, j]), K),
                numeric(K)), K, ncol(w))
}

# ---------------------------------------------------------------------------
# Transitions and the first state
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# The log-likelihood and its gradient, series by series
# ---------------------------------------------------------------------------

# The log-likelihood of each series in `series` at `par`, or with
# `gradient`, its gradient with the log-likelihood as attribute "loglik".
# Poisson durations are summed as the objective sums them
# (objective_durations()) unless `exact`.
series_values <- function(par, layout, series = seq_along(layout$y), gradient = FALSE,
                          exact = FALSE, rows = NULL, model = unpack(par, layout)) {
  sojourn <- layout$sojourn
  shared <- sojourn$shared(model$sojourn, layout, derivatives = gradient)
  lapply(series, function(i) {
    own <- if (is.null(rows)) series_rows(layout, i) else rows[[i]]
    durations <- sojourn$durations(shared, layout, i)
    if (!exact) durations <- objective_durations(durations)
    emis <- series_emission(model$theta, layout, i, own)
    trans <- series_trans(model, layout, i)
    if (!gradient) {
      return(forward(model$init_dist, trans, durations, emis, layout$n_states, "loglik",
                     call = NULL, checked = TRUE))
    }
    # the durations' derivatives are 0 where their tables are, so the
    # gradient is needed inside their support only
    g <- objective_gradient(model$init_dist, trans, durations, emis)
    structure(c(emission_gradient(g$emis, model, layout, i, own, emis),
                sojourn$gradient(g, shared, layout, i, durations),
                series_trans_gradient(g$trans, trans, layout, i),
                if (is.null(layout$init_fixed)) softmax_gradient(g$init_dist, model$init_dist)),
              loglik = g$loglik)
  })
}

# The durations as the objective of a fit takes them, for its value and
# its gradient alike; the log-likelihood reported at the optimum is the
# exact one.  Poisson means that change with the start time would cost
# R's dpois() and ppois() for every duration of every start, far more than
# the sweeps themselves: they take the same probabilities, equal to a few
# units in the last place, from recurrences over each start's durations.
# Means shared by the start times have R's values, but their sums first
# end where the probabilities become negligible (below e^-100) rather than
# 0 in doubles, while the terms left out are shown negligible: the sums of
# a state with a mean of 0.3 then read 29 durations, not 147.  Equal to
# the whole sums to rounding.
objective_durations <- function(durations) {
  if (inherits(durations, "duration_poisson")) {
    if (is.matrix(durations$mean)) attr(durations, "values_by_recurrence") <- TRUE
    else attr(durations, "negligible_ends") <- TRUE
  }
  durations
}

# Sums in series order, so that the order of the workers does not matter.
sum_in_order <- function(values) {
  total <- values[[1L]]
  for (value in values[-1L]) total <- total + value
  as.vector(total)
}

# The objective, minus the log-likelihood, and its gradient, evaluated here
# or on the workers of `cluster`; close() forgets the series on the workers.
make_objective <- function(layout, cluster) {
  # in compiled code where the series are here (R/objective-compiled.R)
  if (is.null(cluster)) {
    compiled <- compiled_objective(layout)
    if (!is.null(compiled)) return(compiled)
  }
  # `model`, the model at `par` if unpacked already
  evaluate <- if (is.null(cluster)) {
    rows <- observed_rows(layout)
    function(par, gradient, model = NULL) {
      if (is.null(model)) model <- unpack(par, layout)
      series_values(par, layout, gradient = gradient, rows = rows, model = model)
    }
  } else {
    cluster_evaluator(layout, cluster)
  }
  # The optimiser's probes outside the valid range give NaN with a warning
  # from stats, or spreads below the floor: the objective is Inf there,
  # without a word.
  fn <- function(par) {
    model <- NULL
    if (!is.null(layout$spread_floor)) {
      model <- unpack(par, layout)
      if (!isTRUE(all(spread_margin(par, layout, theta = model$theta) >= 0, na.rm = TRUE))) {
        return(Inf)
      }
    }
    value <- -sum_in_order(suppressWarnings(evaluate(par, FALSE, model)))
    if (is.finite(value)) value else Inf
  }
  gr <- function(par) -sum_in_order(suppressWarnings(evaluate(par, TRUE)))
  # `scale`, the units in which optimisers measure the parameters, and
  # `size`, the number of observed values, against which they measure
  # gains (see run_optimiser())
  list(fn = fn, gr = gr, close = if (is.null(cluster)) function() NULL else attr(evaluate, "close"),
       scale = layout_scale(layout), size = observed_size(layout))
}

# The scale of each working parameter of a layout (1 for a fit made before
# there were scales).
layout_scale <- function(layout) {
  if (is.null(layout$scale)) rep(1, length(layout$names)) else layout$scale
}

# The number of observed values of a layout: every variable counts.
observed_size <- function(layout) {
  sum(vapply(layout$y, function(s) sum(!is.na(s)), numeric(1)))
}

# ---------------------------------------------------------------------------
# Standard errors
# ---------------------------------------------------------------------------

# Log sojourn means at 0 (below 1e-6, where the likelihood is flat) or at
# infinity.

# Working parameters at a boundary of the parameter space: a probability
# within 1e-6 of 0 or 1 (links "logit", and the softmax groups, where a
# probability near 0 in the reference entry puts every ratio of the group
# at a boundary), a sojourn mean below 1e-6 or a log sojourn parameter
# beyond +-15, and the first state
# of a single series.
at_boundary <- function(par, layout) {
  K <- layout$n_states
  model <- unpack(par, layout)
  out <- stats::setNames(rep(FALSE, length(par)), layout$names)
  logit_links <- vapply(layout$family$link, `[[`, character(1), "name") == "logit"
  out[layout$index$emission] <- as.vector(near_edge(model$theta) &
                                            rep(logit_links, each = K))
  out[layout$index$sojourn] <- layout$sojourn$boundary(model$sojourn, layout)
  group <- function(p) near_edge(p[-1L]) | near_edge(p[1L])
  # a coefficient has no boundary
  if (is.null(layout$trans_design)) {
    out[layout$index$trans] <- as.logical(trans_boundary(model$trans, layout$moves))
  }
  # with a single series the likelihood is linear in the distribution of
  # the first state, whose estimate is then always a corner
  if (is.null(layout$init_fixed)) {
    out[layout$index$init] <- if (length(layout$y) == 1L) TRUE else group(model$init_dist)
  }
  out
}

# The Hessian of the objective at `par` with respect to the working
# parameters in units of their scale (u = par / scale, as optimisers see
# them), by central differences of its analytic gradient, with a step per
# parameter: first `first` times the parameter's scale (or `steps`, those
# of a Hessian near `par`), shrunk tenfold while the gradient on either
# side is not finite; then, where the log-likelihood is curved on a
# smaller scale, a hundredth of the parameter's standard error given the
# others.  Many observations make that far smaller than the parameter's
# own scale (150 counts about 2e9 give their Poisson rate a standard error
# of 2e-6 on the log scale), and a step beyond it puts the densities out
# of range.  In units of the scales, the Hessian holds numbers that do
# not depend on the data's units, which those of `par` itself may not
# even be able to represent (order 1 / spread^2 for a mean).  Returns the
# Hessian and the steps taken (on the scale of `par`).
objective_hessian <- function(par, objective, steps = NULL, first = 1e-3) {
  n <- length(par)
  scale <- objective$scale
  gradient <- function(p) {
    g <- tryCatch(objective$gr(p), error = function(e) NULL)
    if (length(g) == n) g * scale else rep(NA_real_, n)
  }
  column <- function(j, h) {
    up <- down <- par
    up[j] <- par[[j]] + h
    down[j] <- par[[j]] - h
    (gradient(up) - gradient(down)) / ((up[[j]] - down[[j]]) / scale[[j]])
  }
  if (is.null(steps)) steps <- rep_len(first, n) * scale
  hessian <- matrix(NA_real_, n, n)
  for (j in seq_len(n)) {
    for (attempt in 1:8) {
      d <- column(j, steps[[j]])
      if (all(is.finite(d))) break
      steps[j] <- steps[[j]] / 10
    }
    hessian[, j] <- d
  }
  curvature <- diag(hessian)
  se <- rep(NA_real_, n)
  curved <- is.finite(curvature) & curvature > 0
  se[curved] <- scale[curved] / sqrt(curvature[curved])
  for (j in which(is.finite(se) & 1e-2 * se < steps / 4)) {
    d <- column(j, 1e-2 * se[[j]])
    if (all(is.finite(d))) {
      steps[j] <- 1e-2 * se[[j]]
      hessian[, j] <- d
    }
  }
  list(hessian = (hessian + t(hessian)) / 2, steps = steps)
}

# The covariance matrix of the working parameters from the Hessian of the
# objective, and the standard errors of the natural-scale parameters by the
# delta method, NA where there is none, with notes saying why (see
# se_reasons): parameters of states the data cannot tell apart, sojourn
# parameters of a state seen only in sojourns cut by the end of a series,
# a log or logit whose standard error would make a Wald interval span more
# than 8 orders of magnitude, the first state of a single series, a
# boundary of the parameter space, a log-likelihood not curved in it, or a
# direction where the Hessian is singular.  The others are conditional on
# those.
#
# Log ratios of probabilities are inverted with the largest probability of
# their group as reference (reference_change()), so that a move at a
# boundary holds only itself fixed: the other moves of its row keep their
# standard errors, given it.  `vcov` is then written back in the fit's
# own working parameters.  The Hessian, and so `vcov`, are in units of each
# parameter's scale (par / scale), in which every entry stays within the
# range of doubles whatever the units of the data; softmax groups have
# scale 1, so the reference change is the same in either units.
invert_hessian <- function(hessian, par, layout) {
  names <- layout$names
  n <- length(par)
  model <- fit_model(NULL, par, layout)
  change <- reference_change(softmax_groups(par, layout, model), n)
  a <- change$matrix
  groups <- change$groups
  hessian <- (hessian + t(hessian)) / 2
  hessian <- t(mix_columns(t(mix_columns(hessian, a)), a))
  in_group <- seq_len(n) %in% unlist(lapply(groups, `[[`, "index"))

  reason <- rep(NA_character_, n)
  boundary <- at_boundary(par, layout)
  for (g in groups) {
    free <- !is.na(g$index)
    boundary[g$index[free]] <- near_edge(g$p[free]) %in% TRUE
  }
  reason[boundary %in% TRUE] <- "boundary"
  if (is.null(layout$init_fixed) && length(layout$y) == 1L) reason[layout$index$init] <- "corner"
  alike <- alike_states(model, layout)
  censored <- setdiff(censored_states(model, layout), unlist(alike))
  structural <- structural_reasons(layout, groups, alike, censored)
  reason[!is.na(structural)] <- structural[!is.na(structural)]
  open <- is.na(reason)
  flat <- open & !(is.finite(diag(hessian)) & diag(hessian) > 0)
  flat <- flat | (open & rowSums(!is.finite(hessian[, open & !flat, drop = FALSE])) > 0)
  reason[flat] <- "flat"

  # Scaled to unit diagonal, the Hessian's eigenvalues do not depend on the
  # units of the parameters; a tiny one is a direction the data do not
  # determine, and the parameter that weighs most in it goes.  Then a log
  # or logit with a standard error above 5 goes, the largest first.
  wide_scale <- unit_free(layout)
  vcov <- matrix(0, n, n)
  repeat {
    keep <- is.na(reason)
    if (!any(keep)) break
    h <- hessian[keep, keep, drop = FALSE]
    scale <- 1 / sqrt(diag(h))
    scaled <- h * outer(scale, scale)
    e <- eigen(scaled, symmetric = TRUE)
    smallest <- length(e$values)
    if (e$values[smallest] <= 1e-8) {
      reason[which(keep)[which.max(abs(e$vectors[, smallest]))]] <- "singular"
      next
    }
    v <- solve(scaled) * outer(scale, scale)
    se <- sqrt(diag(v))
    wide <- wide_scale[keep] & se > 5
    if (any(wide)) {
      reason[which(keep)[which.max(ifelse(wide, se, -Inf))]] <- "wide"
      next
    }
    vcov[keep, keep] <- v
    break
  }
  known <- is.na(reason)
  natural <- natural_coef(par, layout)
  jacobian <- mix_columns(natural_jacobian(par, layout, natural), a)
  natural_reason <- natural_se_reasons(natural, jacobian, reason, in_group, groups)
  names(natural_reason) <- names(natural)
  # each row in units of a power of 2 near its largest entry, so that a
  # variance beyond the range of doubles (a mean in units of 1e200) still
  # gives its standard error
  unit <- apply(jacobian, 1L, power_of_two)
  natural_se <- unit * sqrt(pmax(rowSums(((jacobian / unit) %*% vcov) * (jacobian / unit)), 0))
  natural_se[!is.na(natural_reason)] <- NA
  names(natural_se) <- names(natural)

  # back to the fit's working parameters: NA wherever one without a
  # standard error enters
  vcov <- a %*% vcov %*% t(a)
  unknown <- rowSums(abs(a[, !known, drop = FALSE]) > 0) > 0
  vcov[unknown, ] <- NA
  vcov[, unknown] <- NA
  dimnames(vcov) <- list(names, names)

  sojourn_names <- function(m) {
    names(natural)[names(natural) %in% natural_sojourn_names(layout, m)]
  }
  notes <- standard_error_notes(natural_reason, alike, censored, sojourn_names)
  values <- observation_count(layout)
  if (n > values) {
    notes <- c(notes, sprintf(paste("the model has %d free parameters for %d observations:",
                                    "more parameters than observations"), n, values))
  }
  by <- function(r) names(natural)[!is.na(natural_reason) & natural_reason %in% r]
  list(vcov = vcov, natural_se = natural_se, notes = notes, reasons = natural_reason,
       unusual = by(c("boundary", "flat", "singular")),
       undetermined = by(c("alike", "censored", "wide")),
       alike = alike, overparameterised = if (n > values) c(parameters = n, observations = values))
}

# Why each natural-scale parameter has no standard error, NA where it has
# one: the most telling reason of the working parameters without one that
# it depends on (`jacobian`, in the coordinates of `groups`).  A
# probability of a group that is not itself at a boundary does not depend
# on the moves of its group held at one.
natural_se_reasons <- function(natural, jacobian, reason, in_group, groups) {
  members <- unlist(lapply(groups, `[[`, "natural"))
  held <- in_group & !is.na(reason) & reason == "boundary"
  vapply(seq_along(natural), function(k) {
    member <- names(natural)[k] %in% members
    edge <- member && isTRUE(near_edge(natural[[k]]))
    blocking <- !is.na(reason) & !(member && !edge & held)
    depends <- blocking & !(jacobian[k, ] %in% 0)
    first_reason(c(if (edge) "boundary", reason[depends]))
  }, character(1))
}

# The names in natural_coef() of the sojourn parameters of state `m`.
natural_sojourn_names <- function(layout, m) {
  if (!is.null(layout$design)) {
    return(layout$names[layout$index$sojourn[sojourn_states(layout) == m]])
  }
  w <- rep(0, length(layout$index$sojourn))
  all <- names(layout$sojourn$natural(w, layout))
  all[grepl(sprintf("\\[(.*,)?%d\\]$", m), all)]
}

# The natural-scale estimates as a named vector: emission parameters,
# sojourn parameters, transitions (three states or more), first state.
natural_coef <- function(par, layout) {
  K <- layout$n_states
  model <- unpack(par, layout)
  states <- seq_len(K)
  emission <- stats::setNames(as.vector(reported_emission(layout$family, model$theta)),
                              report_labels(layout$family, states))
  sojourn <- layout$sojourn$natural(model$sojourn, layout)
  trans <- if (is.null(layout$trans_design)) trans_natural(model$trans, layout$moves)
           else stats::setNames(unname(par[layout$index$trans]), layout$names[layout$index$trans])
  init <- if (K > 1L && is.null(layout$init_fixed)) {
    stats::setNames(model$init_dist, sprintf("init[%d]", states))
  }
  c(emission, sojourn, trans, init)
}

# The derivatives of natural_coef() with respect to the working
# parameters in units of their scale (par / scale), by central differences
# in steps relative to each parameter's scale: a row per natural
# parameter.  `value` is natural_coef(par, layout).
natural_jacobian <- function(par, layout, value = natural_coef(par, layout)) {
  scale <- layout_scale(layout)
  jacobian <- vapply(seq_along(par), function(j) {
    h <- 1e-6 * max(scale[[j]], abs(par[[j]]))
    up <- down <- par
    up[j] <- par[[j]] + h
    down[j] <- par[[j]] - h
    (natural_coef(up, layout) - natural_coef(down, layout)) / ((up[[j]] - down[[j]]) / scale[[j]])
  }, numeric(length(value)))
  matrix(jacobian, length(value))
}

# The natural-scale estimates by kind, for printing and for users.
natural_parts <- function(par, layout) {
  K <- layout$n_states
  model <- unpack(par, layout)
  state_names <- sprintf("state %d", seq_len(K))
  emission <- reported_emission(layout$family, model$theta)
  rownames(emission) <- state_names
  sojourn <- layout$sojourn$table(model$sojourn, layout)
  if (is.null(layout$design) && !is.null(sojourn)) rownames(sojourn) <- state_names
  trans <- model$trans
  dimnames(trans) <- list(state_names, state_names)
  out <- list(emission = emission, sojourn = sojourn, trans = trans,
              init_dist = stats::setNames(model$init_dist, state_names))
  if (!is.null(layout$trans_design)) {
    out$trans_regression <- trans_regression_tables(model$trans_coef, layout$moves,
                                                    colnames(layout$trans_centre$x))
  }
  out
}

# Warnings the user can act on, each of its own class.  Standard errors
# are not worth a word when a state collapsed.
warn_fit <- function(fit, uncertainty) {
  if (length(fit$collapsed) > 0L) {
    states <- fit$collapsed
    onto <- if (is.null(fit$emission$variables)) "a single value" else "a single value or plane"
    package_warning(sprintf(paste("the emission of %s collapsed onto %s, where the likelihood is",
                                  "unbounded: the fit is not a proper optimum (its spread",
                                  "stopped at the floor, an eighth of the precision to which",
                                  "the data are recorded); try fewer states"),
                            if (length(states) == 1L) sprintf("state %d", states)
                            else sprintf("states %s", and_list(states)), onto),
                    class = "quendal_unbounded_likelihood_warning", states = states)
  } else if (fit$convergence != 0L) {
    package_warning(sprintf(paste("optim() did not converge (code %d%s): try a larger",
                                  "`control$maxit` or more `starts`"), fit$convergence,
                            if (is.null(fit$message)) "" else paste(":", fit$message)),
                    class = "quendal_convergence_warning")
  }
  counts <- uncertainty$overparameterised
  if (!is.null(counts)) {
    package_warning(sprintf(paste("the model has more parameters (%d) than the data have",
                                  "observations (%d), which cannot determine them all;",
                                  "consider fewer states or a simpler sojourn model"),
                            counts[["parameters"]], counts[["observations"]]),
                    class = "quendal_overparameterised_warning")
  }
  if (length(fit$collapsed) > 0L) return(invisible())
  for (set in uncertainty$alike) {
    package_warning(sprintf(paste("the data cannot tell states %s apart (their emissions are",
                                  "the same at every observation): their parameters have no",
                                  "standard errors; consider fewer states"), and_list(set)),
                    class = "quendal_indistinguishable_warning", states = set)
  }
  # those of states alike are in the warning above
  undetermined <- names(uncertainty$reasons)[uncertainty$reasons %in% c("censored", "wide")]
  if (length(undetermined) > 0L) {
    package_warning(sprintf(paste("the data do not determine %s: no standard %s; see `$notes`",
                                  "of the fit, and confint(method = \"profile\")"),
                            first_few(undetermined),
                            if (length(undetermined) == 1L) "error" else "errors"),
                    class = "quendal_undetermined_warning", parameters = undetermined)
  }
  unusual <- uncertainty$unusual
  if (length(unusual) > 0L) {
    package_warning(sprintf(paste("no standard %s for %s (a boundary of the parameter space or",
                                  "a singular Hessian); see `$notes` of the fit, and consider",
                                  "fewer states or a simpler sojourn model"),
                            if (length(unusual) == 1L) "error" else "errors",
                            if (length(unusual) > 5L) {
                              sprintf("%d parameters: %s", length(unusual), first_few(unusual))
                            } else and_list(unusual)),
                    class = "quendal_standard_error_warning", parameters = unusual)
  }
  invisible()
}

# The model of a fit at working parameters `par`, as the likelihood
# functions take it: init_dist, trans (with covariates on the transitions,
# a list of the arrays by series: see model_trans()), and by series the durations and the
# emission matrices (missing observations as rows of ones); with theta, the
# emission parameters by state.  `layout` may be that of other series
# (new_layout_for()).
fit_model <- function(object, par = object$par, layout = object$layout) {
  model <- unpack(par, layout)
  shared <- layout$sojourn$shared(model$sojourn, layout)
  series <- seq_along(layout$y)
  list(init_dist = model$init_dist,
       trans = if (is.null(layout$trans_design)) model$trans
               else lapply(series, function(i) series_trans(model, layout, i)),
       durations = lapply(series, function(i) layout$sojourn$durations(shared, layout, i)),
       emis = lapply(series, function(i) series_emission(model$theta, layout, i)),
       theta = model$theta)
}

# The transitions of series `i` of a model from fit_model().
model_trans <- function(model, i) if (is.list(model$trans)) model$trans[[i]] else model$trans
