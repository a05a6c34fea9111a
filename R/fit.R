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
#' gamma), `g(mean[m](t)) = x(t)' beta[m] + offset(t)`, with coefficients
#' per state, a Markov-switching regression; the other parameters (`sd`,
#' `shape`) stay one per state.  The formula is evaluated in `data` as in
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
#' A normal or gamma state whose observations are all one value has a
#' likelihood that grows without bound as its spread shrinks: a constant
#' series, or more states than the data can fill, give such optima, whose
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
#' @param n_states Number of states.  With 1, the observations are
#'   independent draws from the emission family, with no sojourn, transition
#'   or first-state parameters: the baseline of [AIC()] and [BIC()]
#'   comparisons, with the same methods as any fit.
#' @param emission The distribution of the observations given the state:
#'   `"normal"`, `"poisson"`, `"gamma"` (partial names work) or a family
#'   from [hsmm_family()].  For several variables, one of these for every
#'   column, a list of them named by the columns, or `"mvnormal"`.
#' @param sojourn The distribution of sojourn lengths: `"poisson"`,
#'   `"negbin"` or `"geometric"`, see the model above, or a distribution
#'   from [hsmm_sojourn()]: one of these with another shift, a
#'   non-parametric one, or your own.
#' @param sojourn_formula A one-sided formula such as `~ x`, whose
#'   covariates act on the log mean of Poisson sojourns (only with
#'   `sojourn = "poisson"`); an `offset()` adds to the log mean.  Each row of
#'   its model matrix belongs to the time point at which a sojourn starts;
#'   missing covariates are an error.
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
#' @param fit `FALSE` to return the model without fitting it, as
#'   [hsmm_model()] gives it; the arguments of the search (`cluster`,
#'   `starts`, `start`, `control`, `verbose`) are then not used.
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
#'   errors), and `model`, the model fitted, as [hsmm_model()] gives it (the
#'   parts of the model and the map of the working parameters, which the
#'   methods read; a fit no longer has the `layout` of earlier versions).
#'   With `fit = FALSE`, that model alone.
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
                     verbose = interactive(), fit = TRUE) {
  call <- sys.call()
  model <- new_model(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
                     transition_formula, data, transitions, init_dist, call)
  if (!isTRUE(fit) && !isFALSE(fit)) {
    argument_error(sprintf("`fit` must be TRUE or FALSE, got %s", describe(fit)), call)
  }
  if (!fit) return(model)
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
  # more starts than the default never optimise fewer candidates from the data
  thorough <- is.null(starts) || starts >= default_starts(model)
  if (is.null(starts)) starts <- default_starts(model)
  user <- if (!is.null(start)) user_candidates(start, model, call)

  objective <- make_objective(model, cluster)
  on.exit(objective$close())
  check_units(model, objective, call)
  settings <- search_settings(starts, control, user, only_user,
                              if (verbose) fit_progress(environment()), cluster, thorough)
  found <- search_optimum(model, objective, settings, call)
  best <- found$best
  loglik <- sum_in_order(series_values(best$par, model, exact = TRUE))
  check_optimum(loglik, found, sum(lengths(model$observed_at)))
  curvature <- objective_hessian(best$par, objective, best$steps,
                                 first = if (is.numeric(control$ndeps)) control$ndeps else 1e-3)
  # the covariance of the parameters in units of their scale, then on
  # their own (Inf where beyond doubles, as for a mean in units of 1e200)
  uncertainty <- invert_hessian(curvature$hessian, best$par, model)
  natural <- natural_coef(best$par, model)
  natural_se <- uncertainty$natural_se
  uncertainty$vcov <- uncertainty$vcov * outer(model$scale, model$scale)

  fit <- structure(list(
    call = match.call(), y = model$y, n_states = model$n_states, emission = model$emission,
    sojourn = without_covariates(model$sojourn),
    sojourn_formula = model$formulas$sojourn,
    emission_formula = model$formulas$emission, transition_formula = model$formulas$transition,
    data = model$data, design = sojourn_matrices(model), tsp = model$tsp,
    transitions = if (model$n_states > 1L) model$transitions$matrix,
    fixed_init = model$init$fixed,
    par = best$par, vcov = uncertainty$vcov,
    natural = natural_parts(best$par, model), natural_coef = natural, natural_se = natural_se,
    loglik = loglik, df = length(best$par), nobs = sum(lengths(model$observed_at)),
    convergence = best$convergence, message = best$message, counts = best$counts,
    converged = best$convergence == 0L && length(best$collapsed) == 0L,
    collapsed = best$collapsed, starts = found$starts, candidates = found$candidates,
    notes = c(found$notes, uncertainty$notes), undetermined = uncertainty$undetermined,
    model = model),
    class = "hsmm_fit")
  warn_fit(fit, uncertainty)
  fit
}

# The model matrices of the sojourn covariates by series, as fits have
# always given them to users, or NULL.
sojourn_matrices <- function(model) {
  x <- model$designs$sojourn$x
  if (!is.null(x)) names(x) <- seq_along(x)
  x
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
  # negligible (objective_options()): equal to rounding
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
# Standard errors
# ---------------------------------------------------------------------------

# Working parameters at a boundary of the parameter space: a probability
# within 1e-6 of 0 or 1 (links "logit", and the softmax groups, where a
# probability near 0 in the reference entry puts every ratio of the group
# at a boundary), a sojourn mean below 1e-6 or a log sojourn parameter
# beyond +-15, and the first state
# of a single series.
at_boundary <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  out <- stats::setNames(rep(FALSE, length(par)), model$names)
  logit_links <- vapply(model$emission$link, `[[`, character(1), "name") == "logit"
  out[model$index$emission] <- as.vector(near_edge(at$theta) &
                                            rep(logit_links, each = K))
  out[model$index$sojourn] <- model$sojourn$boundary(at$sojourn, model)
  out[model$index$trans] <- model$transitions$boundary(at, model)
  out[model$index$init] <- model$init$boundary(at$init_dist, model)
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
invert_hessian <- function(hessian, par, model) {
  names <- model$names
  n <- length(par)
  inputs <- likelihood_inputs(model, par)
  change <- reference_change(softmax_groups(par, model, inputs), n)
  a <- change$matrix
  groups <- change$groups
  hessian <- (hessian + t(hessian)) / 2
  hessian <- t(mix_columns(t(mix_columns(hessian, a)), a))
  in_group <- seq_len(n) %in% unlist(lapply(groups, `[[`, "index"))

  reason <- rep(NA_character_, n)
  boundary <- at_boundary(par, model)
  for (g in groups) {
    free <- !is.na(g$index)
    boundary[g$index[free]] <- near_edge(g$p[free]) %in% TRUE
  }
  reason[boundary %in% TRUE] <- "boundary"
  if (model$init$at_corner(model)) reason[model$index$init] <- "corner"
  alike <- alike_states(inputs, model)
  censored <- setdiff(censored_states(inputs, model), unlist(alike))
  structural <- structural_reasons(model, groups, alike, censored)
  reason[!is.na(structural)] <- structural[!is.na(structural)]
  open <- is.na(reason)
  flat <- open & !(is.finite(diag(hessian)) & diag(hessian) > 0)
  flat <- flat | (open & rowSums(!is.finite(hessian[, open & !flat, drop = FALSE])) > 0)
  reason[flat] <- "flat"

  # Scaled to unit diagonal, the Hessian's eigenvalues do not depend on the
  # units of the parameters; a tiny one is a direction the data do not
  # determine, and the parameter that weighs most in it goes.  Then a log
  # or logit with a standard error above 5 goes, the largest first.
  wide_scale <- unit_free(model)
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
  natural <- natural_coef(par, model)
  jacobian <- mix_columns(natural_jacobian(par, model, natural), a)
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
    names(natural)[names(natural) %in% natural_sojourn_names(model, m)]
  }
  notes <- standard_error_notes(natural_reason, alike, censored, sojourn_names)
  values <- observation_count(model)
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
natural_sojourn_names <- function(model, m) {
  w <- rep(0, length(model$index$sojourn))
  names(model$sojourn$natural(w, model))[model$sojourn$natural_states(model) %in% m]
}

# The natural-scale estimates as a named vector: emission parameters,
# sojourn parameters, transitions (three states or more), first state.
natural_coef <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  states <- seq_len(K)
  emission <- stats::setNames(as.vector(reported_emission(model$emission, at$theta)),
                              report_labels(model$emission, states))
  sojourn <- model$sojourn$natural(at$sojourn, model)
  trans <- model$transitions$natural(at, par[model$index$trans], model)
  c(emission, sojourn, trans, model$init$natural(at$init_dist, model))
}

# The derivatives of natural_coef() with respect to the working
# parameters in units of their scale (par / scale), by central differences
# in steps relative to each parameter's scale: a row per natural
# parameter.  `value` is natural_coef(par, model).
natural_jacobian <- function(par, model, value = natural_coef(par, model)) {
  scale <- model$scale
  jacobian <- vapply(seq_along(par), function(j) {
    h <- 1e-6 * max(scale[[j]], abs(par[[j]]))
    up <- down <- par
    up[j] <- par[[j]] + h
    down[j] <- par[[j]] - h
    (natural_coef(up, model) - natural_coef(down, model)) / ((up[[j]] - down[[j]]) / scale[[j]])
  }, numeric(length(value)))
  matrix(jacobian, length(value))
}

# The natural-scale estimates by kind, for printing and for users.
natural_parts <- function(par, model) {
  K <- model$n_states
  at <- unpack(par, model)
  state_names <- sprintf("state %d", seq_len(K))
  emission <- reported_emission(model$emission, at$theta)
  rownames(emission) <- state_names
  sojourn <- model$sojourn$table(at$sojourn, model)
  # one row per state, or for covariates one row per coefficient
  if (!is.null(sojourn) && is.null(rownames(sojourn))) rownames(sojourn) <- state_names
  trans <- at$trans
  dimnames(trans) <- list(state_names, state_names)
  out <- list(emission = emission, sojourn = sojourn, trans = trans,
              init_dist = stats::setNames(at$init_dist, state_names))
  out$trans_regression <- model$transitions$table(at, model)
  out
}

# Warnings the user can act on, each of its own class.  Standard errors
# are not worth a word when a state collapsed.
warn_fit <- function(fit, uncertainty) {
  if (length(fit$collapsed) > 0L) {
    states <- fit$collapsed
    onto <- collapsed_onto(fit$emission)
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
