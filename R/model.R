# hsmm_fit() and the model it fits.  The fit is a short driver over four
# stages, each of which can be called and tested alone: the model
# (hsmm_model() here: every argument checked once, the parts, the designs
# of the formulas and the map of the working parameters), its objective
# (model_objective(), R/objective.R), the search for its best optimum
# (search_optimum(), R/starts.R) and the fit object (new_hsmm_fit(),
# R/fit.R).  Refits (the nested models of the search, new series, the
# bootstrap) start from a model, never from the arguments of hsmm_fit()
# again.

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
#' sojourn's state is estimated too, unless `init_dist` fixes it (or
#' makes it the long-run share of time, below); with a
#' single series its estimate is always a corner of the simplex (the
#' likelihood is linear in it), so its standard errors are `NA` then, with
#' a note but no warning.
#'
#' @section Series that begin inside a sojourn:
#' By default every series begins with a whole sojourn, whose state has
#' the distribution `init_dist` (estimated or fixed), and its last
#' sojourn is cut by the end of the series (right-censored: it has lasted
#' at least the points left).  A series observed from an arbitrary time
#' (an animal tagged mid-behaviour, a patient enrolled mid-episode) begins
#' inside a sojourn instead; taking its first sojourn as whole biases the
#' sojourn lengths down.  With `init_dist = "stationary"` both ends are
#' censored: the chain is taken to have run long before the series began,
#' so that the state at its first time point follows the long-run share
#' of time, `stationary_init(trans, durations)`, and the first sojourn's
#' remaining length `r` (counting the first time point) has `P(r) = P(D >=
#' r) / E[D]`, `duration_remaining(durations)`; the sojourns after it are
#' as always, and the last is cut by the end as always.  The share and the
#' remaining lengths follow from the transitions and the sojourns at the
#' current parameters, with no parameters of their own: `coef()` and
#' `confint()` have no `init` terms, and `fit$natural$init_dist` is the
#' share at the estimates.  Every sojourn kind takes it; with geometric
#' sojourns it is the usual stationary start of the hidden Markov chain,
#' whose first sojourn is geometric as the others are.  The first sojourn
#' needs the sojourn distribution only up to the length of the series,
#' with its mean length and the sum of its survivor function beyond: for
#' Poisson, negative binomial (`shift + mu`) and non-parametric sojourns
#' (a geometric tail) in closed form, with no maximum length and at the
#' cost of the other sojourns' tables, however long the sojourns.  A custom
#' distribution has no closed form: its tables are extended to where its
#' probabilities end, at most 65,536 lengths; beyond that (probabilities
#' that never reach 0) the share is not defined: an error at the starting
#' values, a likelihood of 0 where the optimiser's steps go.  With a
#' `sojourn_formula`, each series' first sojourn has the means of its
#' first time point, and with a `transition_formula` the share is that of
#' the transition matrix of the first time point; `fit$natural$init_dist`
#' is then the share at the mean covariates.  [simulate()] of such a fit
#' draws from the stationary process, and decoding, residuals and
#' forecasts start each series as the fit does.  The objective is then
#' computed in R (the compiled objective does not have this start), with
#' its exact gradient through the stationary distribution, the mean
#' lengths and the remaining lengths.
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
#' @section Stages:
#' A fit runs in stages that the package builds on: the model, as
#' [hsmm_model()] (or `fit = FALSE`) returns it, with every argument that
#' describes it checked once; its objective, minus the log-likelihood of
#' every series; the search for its best optimum over the starts described
#' below; and the fit object, with the standard errors from the Hessian at
#' that optimum.  The fit keeps the model as `fit$model`, from which its
#' methods decode new series, forecast, simulate and refit (the profiles
#' and the bootstrap of [confint()]) without calling `hsmm_fit()` again.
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
#'   typical values"`: a state at the values that one state for all
#'   explains best (as many as a state would have if all were equal), put
#'   in it on the path, for series that stand still on some days;
#'   `"2-state hidden Markov, last of 1"`, `"..., first of 1"`, ...: the last (first) point of each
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
#' show.  Non-parametric sojourns have optima that differ only in which
#' lengths carry mass, which a few iterations do not rank either: their
#' fits optimise two candidates more than `starts` says.  The best optimum is kept: the first to convergence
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
#' Negative binomial and non-parametric sojourns have tails that end only
#' where doubles do, so that a value on a long series costs the square of
#' its length.  On series of `getOption("quendal.stand_in_length", 4000)`
#' points or more (without covariates, of one variable), each start is therefore first optimised on the series cut
#' into pieces of an eighth of that length, whose likelihood differs only
#' at the cuts; the best of those optima, one per log-likelihood within 1
#' of the best, go on to the series themselves, in the units where the
#' pieces' Hessian there is the identity, and the starts that reached one
#' of those optima on the pieces are listed with its log-likelihood.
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
#' @section Fitting many series:
#' Parallel work follows the plan of the \pkg{future} package, which you
#' choose and Quendal never sets: `future::plan(multisession)` for the cores
#' of your machine, `future::plan(cluster, workers = c("host1", "host2"))`
#' for machines reached over SSH, or a scheduler through
#' \pkg{future.batchtools} (`future::plan(future.batchtools::batchtools_slurm,
#' template = "slurm.tmpl")`).  Under the default `plan(sequential)`
#' everything runs in your session, as a plain loop.  On a plan of several
#' workers:
#' * the optimisations of the search (each start one future, and the short
#'   runs that rank the candidates) and those of the searches of nested
#'   models go to the workers, for searches of at least
#'   `getOption("quendal.spread_size", 5000)` points times states (times
#'   10 with sojourn covariates) whose objective takes at least
#'   `getOption("quendal.spread_seconds", 0.005)` seconds a value (as the
#'   search measures it at its first candidates; the candidates' values
#'   and the gradients of the Hessian go to the workers then too, a few
#'   futures per worker); smaller ones cost less than a future's round
#'   trip and stay here.  Each worker is sent the model (the series and
#'   the designs) once, while the fit's nested searches run in your
#'   session, and keeps it (the last three models); each future then
#'   carries a starting point and returns the optimiser's result.  Where
#'   workers keep nothing between futures (a scheduler's jobs), the model
#'   travels with every future;
#' * a fit of several series of at least
#'   `getOption("quendal.sum_size", 250000)` points times states sums its
#'   log-likelihood over the series on the workers instead: the series are
#'   cut into one chunk per worker, balanced by cost; each worker is sent a
#'   chunk once and keeps it (the chunks of the last few fits), and each
#'   evaluation sends the parameters and returns one log-likelihood (and
#'   gradient) per series.  Where workers keep nothing between futures (a
#'   scheduler's jobs), the chunk travels with every future;
#' * `confint(method = "profile")` sends each parameter's profile, and
#'   `confint(method = "bootstrap")` and [hsmm_study()] a few refits at a
#'   time, with the fit.
#'
#' Random numbers are drawn in your session before the work is sent (the
#' random starts, the bootstrap's series, a study's series and the streams
#' of its refits), and results are gathered in the order of the work, so
#' that `set.seed(1); hsmm_fit(...)` gives identical estimates, tables of
#' starts and intervals under every plan and with `cluster =`.  Progress
#' (starts done with the best log-likelihood so far, refits done) is
#' reported through \pkg{progressr}: wrap the call in
#' `progressr::with_progress()`, or set `progressr::handlers(global = TRUE)`;
#' nothing is shown otherwise, and `options(quendal.progress = FALSE)`
#' turns it off.  The workers need Quendal installed, and the functions of
#' a family of your own must not rely on variables of your session.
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
#' @section Latent classes of series:
#' Many series often come from individuals that differ: with `classes =
#' M`, each series belongs to one of `M` latent classes, with probabilities
#' `class[1], ..., class[M]` estimated (as `log(class[m]/class[1])`), and
#' each class has sojourn parameters of its own; with `classes_vary =
#' c("sojourn", "emission")` its own emission parameters too.  The other
#' parameters (the transitions, the first state, and the emissions unless
#' they vary) are shared.  The likelihood of a series is the exact mixture
#' over the classes, `sum_m class[m] L_m(series)`, with `L_m` its
#' likelihood under class `m`'s parameters, formed in log space (so that
#' long series do not underflow); its gradient is each class's, weighted by
#' the series' class posterior.  The search starts from the fit with one
#' class (its own search, as above, `starts` and `start` included): the
#' classes' sojourn parameters spread apart by fixed and by random amounts,
#' and the classes fitted to groups of series ranked by how much longer
#' their sojourns would be; each start is optimised, and the best optimum
#' kept.  The classes are ordered by the mean sojourn of state 1 (by the
#' first emission parameter where only the emissions vary), the shortest
#' first, so that their labels do not switch between fits.  The fit is of
#' class `"hsmm_class_fit"` (see [hsmm_class_fit-methods]); `fit$classes`
#' holds `probabilities` (a data frame of `estimate` and `se`, by the delta
#' method), `posterior` (a matrix with a row per series, named by the
#' series' names, and a column per class: each series' class probabilities
#' given its observations, rows summing to 1) and `loglik` (each series'
#' log-likelihood under each class); `fit$natural` one list of natural
#' parameters per class (`"class 1"`, ...) and the `probabilities`;
#' `fit$one_class` the log-likelihood and parameters of the one-class fit.
#' Standard errors come from the Hessian as above (by differences of the
#' analytic gradient), those of the probabilities by the delta method; a
#' parameter at a boundary (as above, for each class) has none, with a
#' note.  Classes that coincide at the optimum, or one whose probability
#' falls below `1e-6`, give a warning of class
#' `"quendal_indistinguishable_warning"`: the data do not tell that many
#' classes apart.  The fit is never below the one-class fit, which is among
#' its starts (every class at that optimum).
#' Decoding, forecasts, residuals and simulations take each series in its
#' most probable class; `classes = 1` is the ordinary fit.  A `cluster` is
#' not used with classes; the one-class search follows the future plan as
#' any fit does, and the classes are optimised in your session.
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
#'   `sojourn = "poisson"`); an `offset()` adds to the log mean.  Each row of
#'   its model matrix belongs to the time point at which a sojourn starts;
#'   missing covariates are an error.
#' @param emission_formula A one-sided formula such as `~ x`, whose
#'   covariates act on the emission means of every state, with
#'   coefficients per state; for several variables, also a list of
#'   formulas named by columns.  See above.  Each of the three formulas
#'   may carry a random intercept `(1 | id)`, see "Random effects across
#'   individuals".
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
#'   sojourn's state, `K` probabilities that fix it, or `"stationary"`
#'   for series observed from arbitrary times, each a stretch of the
#'   stationary process: its first sojourn left-censored (under way when
#'   the series begins), its last right-censored as always (see "Series
#'   that begin inside a sojourn").
#' @param cluster `NULL`, or a cluster made by [parallel::makeCluster()] to
#'   spread the series over, see above (section "Several series and several
#'   cores", which also says how faults of the cluster end a fit).  It takes
#'   the place of the plan: the sums over the series go to its workers with
#'   its time limits and fault handling, and the starts run here.  A future
#'   plan is the more general way (section "Fitting many series").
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
#'   `maxit = 500` and `reltol = 1e-10`; and `nodes`, the number of
#'   quadrature nodes of a random effect (see "Random effects across
#'   individuals").  `parscale` is on the working
#'   scale, and `ndeps`, if given, replaces the thousandth of each
#'   parameter's scale with which the Hessian's differences begin.
#' @param verbose Whether to show progress, with a bar that appears once the
#'   fit has run for two seconds; by default in interactive sessions only.
#' @param fit `FALSE` to return the model without fitting it, as
#'   [hsmm_model()] gives it; the arguments of the search (`cluster`,
#'   `starts`, `start`, `control`, `verbose`) are then not used.
#' @param classes The number of latent classes of series, a whole number
#'   from 1 (the default: no classes) to the number of series; see "Latent
#'   classes of series".
#' @param classes_vary The parts whose parameters differ by class:
#'   `"sojourn"` (the default), `"emission"`, or both.
#'
#' @return An object of class `"hsmm_fit"`, a list with, among others:
#'   `call`, `y` (the list of series: vectors, or matrices with one column
#'   per variable), `tsp` (for each series, its [tsp()]
#'   if it was a [ts()], else `NULL`), `n_states`, `emission` (the family),
#'   `sojourn` (the distribution, from [hsmm_sojourn()]), `sojourn_formula`,
#'   `emission_formula`, `transition_formula`,
#'   `data`, `design` (the model matrices by
#'   series, or `NULL`), `transitions` (the 0/1 matrix of allowed moves),
#'   `fixed_init` (`init_dist` if probabilities), `par` and `vcov` (working scale, as [coef()] and
#'   [vcov()]), `natural` (a list of `emission`, a matrix with one row per
#'   state and one column per parameter, regression coefficients included,
#'   or for the multivariate normal the means, standard deviations and
#'   correlations; `sojourn`, one row per state with the mean sojourn `length`,
#'   or the coefficient matrix for covariates; `trans`, with a
#'   `transition_formula` the matrix at the mean covariates, and then
#'   `trans_regression`, see above; `init_dist`, with
#'   `init_dist = "stationary"` the long-run share at the estimates),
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
#'   With `fit = FALSE`, that model alone.  With `classes` of two or more,
#'   an object of class `"hsmm_class_fit"` (see "Latent classes of
#'   series"), or with `fit = FALSE` the `"hsmm_class_model"`, the model
#'   without classes as `base` and the map of the class model's
#'   parameters.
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
#' # the two halves as series observed from arbitrary times
#' hsmm_fit(list(y[1:100], y[101:200]), 2, init_dist = "stationary", starts = 1)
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
#'
#' # series of two kinds of individuals, with short and with long sojourns
#' set.seed(3)
#' individual <- function(means) {
#'   path <- hsmm_simulate(100, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(means))
#'   rnorm(100, c(0, 3)[path])
#' }
#' many <- c(lapply(1:4, function(i) individual(c(2, 2))),
#'           lapply(1:4, function(i) individual(c(10, 10))))
#' classed <- hsmm_fit(many, 2, classes = 2, starts = 1)
#' classed
#' round(classed$classes$posterior, 2)
#' @export
hsmm_fit <- function(y, n_states, emission = "normal",
                     sojourn = c("poisson", "negbin", "geometric"), sojourn_formula = NULL,
                     emission_formula = NULL, transition_formula = NULL, data = NULL,
                     transitions = NULL, init_dist = NULL,
                     cluster = NULL, starts = NULL, start = NULL, control = list(),
                     verbose = interactive(), fit = TRUE, classes = 1,
                     classes_vary = "sojourn") {
  call <- sys.call()
  model <- new_model(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
                     transition_formula, data, transitions, init_dist, call)
  model <- with_classes(model, classes, classes_vary, call)  # R/classes.R
  if (!isTRUE(fit) && !isFALSE(fit)) {
    argument_error(sprintf("`fit` must be TRUE or FALSE, got %s", describe(fit)), call)
  }
  if (!fit) return(model)  # the seam: the model, not fitted
  if (inherits(model, "hsmm_class_model")) {
    if (!is.null(cluster)) {
      argument_error("`cluster` cannot be used with `classes`; use a future plan instead", call)
    }
    control <- fit_control(control, starts, start, verbose, NULL, model$base, call)
    return(fit_classes(model, control, match.call()))
  }
  control <- fit_control(control, starts, start, verbose, cluster, model, call)
  objective <- model_objective(model, control)
  on.exit(close(objective))
  check_units(model, objective, call)
  search <- search_optimum(model, objective, control)
  fitted <- new_hsmm_fit(model, objective, search, control, match.call())
  if (!is.null(model$random)) fitted <- random_effect_fit(model, fitted, control, match.call())
  fitted
}

#' The model that hsmm_fit() would fit
#'
#' Checks the arguments of [hsmm_fit()] that describe the model, as
#' [lme4::lFormula()] does for a mixed model, and returns the model without
#' fitting it: the series, the emission family, the sojourn distribution,
#' the transitions and the first state, the model matrices of the formulas
#' and the working parameters the fit would estimate.
#' `hsmm_fit(..., fit = FALSE)` returns the same.
#'
#' @inheritParams hsmm_fit
#' @return An object of class `"hsmm_model"`, whose [print()] method says
#'   what would be fitted.  A list with, among others: `y` (the list of
#'   series), `tsp`, `n_states`, `emission` (the family, with covariates
#'   where `emission_formula` gives them), `sojourn`, `transitions` and
#'   `init` (the parts of the model), `designs` (the model matrices of the
#'   formulas), `formulas`, `data`, `names` (of the working parameters, as
#'   [coef()] of the fit names them) and `index` (their positions by part).
#'   Its fields are for reading: the fit builds on them as they are.  With
#'   `classes` of two or more, an `"hsmm_class_model"`: that model as
#'   `base`, with `n_classes`, `vary` and the `names` of the class model's
#'   working parameters.
#' @seealso [hsmm_fit()]
#' @examples
#' set.seed(1)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(9, 4)))
#' y <- rnorm(200, c(0, 3)[states])
#' hsmm_model(y, 2, sojourn = "negbin")
#'
#' # three states, the third entered only from the second
#' hsmm_model(y, 3, transitions = rbind(c(0, 1, 0), c(1, 0, 1), c(1, 0, 0)))
#' @export
hsmm_model <- function(y, n_states, emission = "normal",
                       sojourn = c("poisson", "negbin", "geometric"), sojourn_formula = NULL,
                       emission_formula = NULL, transition_formula = NULL, data = NULL,
                       transitions = NULL, init_dist = NULL, classes = 1,
                       classes_vary = "sojourn") {
  call <- sys.call()
  model <- new_model(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
                     transition_formula, data, transitions, init_dist, call)
  with_classes(model, classes, classes_vary, call)
}

# hsmm_model(), for the user's call `call`, which errors show.
new_model <- function(y, n_states, emission, sojourn, sojourn_formula, emission_formula,
                      transition_formula, data, transitions, init_dist, call) {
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
  # random intercepts (1 | id) leave the formulas here (R/random-effects.R)
  split <- random_terms(list(sojourn = sojourn_formula, emission = emission_formula,
                             transition = transition_formula), data, length(y), call)
  sojourn_formula <- split$formulas$sojourn
  transition_formula <- split$formulas$transition
  emission_formula <- split$formulas$emission
  if ("emission" %in% split$random$part && is.null(emission_formula) &&
      !mean_is_parameter(family)) {
    emission_formula <- stats::as.formula(~ 1, env = globalenv())
  }
  if (!is.null(sojourn_formula) && is.null(sojourn$with_covariates)) {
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
  if (!is.null(design)) sojourn <- sojourn$with_covariates(design)
  emitted <- emission_design(emission_formula, data, family, series_lengths(y), call)
  moves <- check_transitions(transitions, n_states, call)
  trans_design <- transition_design(transition_formula, data, moves, series_lengths(y), call)
  if (n_states == 1L && !is.null(init_dist)) {
    argument_error("`init_dist` needs at least 2 states, got `n_states = 1`", call)
  }
  init <- check_init_dist(init_dist, n_states, call)
  check_support(emitted$family, y, call, design = emitted$design)
  check_series_range(y, call)
  model <- assemble_model(y, n_states, emitted$family, sojourn,
                          make_transitions(moves, trans_design),
                          init,
                          list(sojourn = design, emission = emitted$design,
                               transition = trans_design))
  if (!is.null(model$init[["check"]])) model$init$check(model, call)
  model$tsp <- series_tsp
  model$formulas <- list(sojourn = sojourn_formula, emission = emission_formula,
                         transition = if (!is.null(trans_design)) transition_formula)
  model$data <- data
  if (!is.null(split$random)) model$random <- random_effect(split$random, model, call)
  model
}

#' @export
print.hsmm_model <- function(x, ...) {
  K <- x$n_states
  cat(sprintf("Hidden semi-Markov model to fit: %s, %s emissions", n_word(K, "state"),
              emission_words(x$emission)), "\n", sep = "")
  if (K > 1L) {
    cat("  sojourns:     ", x$sojourn$words, "\n", sep = "")
    cat("  transitions:  ", x$transitions$words, "\n", sep = "")
    cat("  first state:  ", x$init$words, "\n", sep = "")
  }
  if (!is.null(x$formulas$emission)) {
    cat("  emission covariates: ", paste(vapply(
      if (inherits(x$formulas$emission, "formula")) list(x$formulas$emission)
      else x$formulas$emission, deparse1, character(1)), collapse = "; "), "\n", sep = "")
  }
  if (!is.null(x$random)) {
    cat(sprintf("  random intercept: (1 | %s) on the %s, %s\n", x$random$group,
                and_list(paste0(x$random$part, "s")),
                n_word(length(x$random$members), "individual")))
  }
  lengths <- x$n_times
  cat(sprintf("  series:       %s of %s time points, %d observed\n",
              n_word(length(lengths), "series", "series"),
              if (length(unique(lengths)) == 1L) lengths[1L]
              else paste(range(lengths), collapse = " to "),
              sum(lengths(x$observed_at))))
  cat(sprintf("  parameters:   %d (%s)\n", length(x$names), first_few(x$names)))
  invisible(x)
}

# ---------------------------------------------------------------------------
# What the search asks of every part
# ---------------------------------------------------------------------------

# Whether a part has covariates (a design of its own), and the same part
# without them: the simpler model it nests, with the slopes at 0.
has_covariates <- function(part) UseMethod("has_covariates")
has_covariates.default <- function(part) FALSE

without_covariates <- function(part) UseMethod("without_covariates")
without_covariates.default <- function(part) part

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

# Observations the family cannot produce, such as negative counts; a family
# whose support depends on the rows of the emission design (a binomial's
# sizes) reads them from `design`.
check_support <- function(family, y, call, name = "y", design = NULL) {
  if (is.null(family$support)) return(invisible())
  for (i in seq_along(y)) {
    values <- y[[i]]
    where <- if (length(y) > 1L) sprintf("series %d of `%s`", i, name) else sprintf("`%s`", name)
    supported <- if (takes_rows(family) && !is.null(design)) {
      family$support(values, design_x(design, i))
    } else family$support(values)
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

# ---------------------------------------------------------------------------
# The model and its parameters
# ---------------------------------------------------------------------------

# The model from its parts: the series `y`, the emission family, the
# sojourn distribution, the transitions and the first state, and the
# designs (a list of `sojourn`, `emission` and `transition`, from
# R/design.R, NULL where the model has no such formula), with where each
# parameter sits in the working vector; `emission_scale`, that of
# data_scale() if known (the same series and family).
assemble_model <- function(y, n_states, family, sojourn, transitions, init, designs = list(),
                           emission_scale = NULL) {
  K <- n_states
  designs <- list(sojourn = designs$sojourn, emission = designs$emission,
                  transition = designs$transition)
  # whether the family runs in compiled code, decided once
  family$compiled <- compiled_family(family)
  # what the parts need to name their parameters
  outline <- list(n_states = K, designs = designs)
  groups <- list(emission = parameter_labels(family, seq_len(K)),
                 sojourn = sojourn$names(outline), trans = transitions$names(outline),
                 init = init$names(outline))
  ends <- cumsum(lengths(groups))
  index <- Map(function(n, end) seq_len(n) + end - n, lengths(groups), ends)
  model <- structure(list(
    y = y, n_states = K, emission = family, sojourn = sojourn, transitions = transitions,
    init = init, designs = designs, names = unlist(groups, use.names = FALSE), index = index),
    class = "hsmm_model")
  with_scales(with_series(model, y), emission_scale)
}

# `model` for the series `y`: what it knows of them besides their values.
with_series <- function(model, y) {
  model$y <- y
  model$observed_at <- lapply(y, observed_times)
  model$n_times <- series_lengths(y)
  model$n_max <- max(model$n_times)
  model
}

# The scales of the parameters and the floors on the spreads, which come
# from the observations of the model's series.
with_scales <- function(model, emission_scale = NULL) {
  model$spread_floor <- spread_floor(model$emission, model$y)
  model$emission_scale <- if (is.null(emission_scale)) data_scale(model) else emission_scale
  model$scale <- parameter_scale(model)
  model
}

# The same model for other series `y` (a list, as check_fit_series() gives
# it), with the designs `designs` of their covariates (a list of
# `sojourn`, `emission` and `transition`, each NULL where the model has no
# such formula): for decoding new series and forecasts (the series
# extended).  The parameters, their names and the covariates at which
# `fit$natural$trans` is given stay, and so do the scales of the
# parameters and the floors on the spreads, which only the search needs;
# with `refit`, these are the new series' own, as a fit of them has them
# (the bootstrap).
model_for_data <- function(model, y, designs = list(), refit = FALSE) {
  model$designs <- list(sojourn = designs$sojourn, emission = designs$emission,
                        transition = designs$transition)
  model <- with_series(model, y)
  if (refit) model <- with_scales(model)
  model
}

# A model nested in `model`, for the search: with `n_states` states (the
# every move allowed and the first state estimated where that is not the
# model's number), other sojourns (which keep the model's sojourn
# covariates if they have any), other transitions (by default the model's
# without covariates) or another first state.  The series, the emission
# family and its scales stay.
update_model <- function(model, n_states = model$n_states, sojourn = model$sojourn,
                         transitions = if (n_states == model$n_states) {
                           without_covariates(model$transitions)
                         } else make_transitions(default_moves(n_states)),
                         init = if (n_states == model$n_states) model$init
                                else init_for_states(model$init)) {
  nested <- assemble_model(model$y, n_states, model$emission, sojourn, transitions, init,
                           list(sojourn = if (has_covariates(sojourn)) model$designs$sojourn,
                                emission = model$designs$emission),
                           emission_scale = model$emission_scale)
  nested[c("tsp", "data")] <- model[c("tsp", "data")]
  nested
}

# The model of the series `series` alone, the rest as it is: what the
# workers of a cluster hold of a fit.  The tables of the sojourns keep the
# length of the longest series of the whole model, so that each series has
# the same durations, and the same log-likelihood, on a worker as without
# the cluster.
model_subset <- function(model, series) {
  model$y <- model$y[series]
  model$observed_at <- model$observed_at[series]
  model$n_times <- model$n_times[series]
  for (part in names(model$designs)) {
    if (!is.null(model$designs[[part]])) {
      model$designs[[part]] <- design_subset(model$designs[[part]], series)
    }
  }
  model
}

# The scale of each emission parameter for the observations of a model
# (family_scale()); the models of the nested models of a search share it.
data_scale <- function(model) {
  observed <- observed_data(model)
  family_scale(model$emission, observed$y, observed$x)
}

# The scale of each working parameter, in whose units the optimiser
# measures it (par / scale): the emission family's for the emission
# parameters of every state, and 1 for sojourns, transitions and the first
# state, whose working values do not depend on the data's units.
parameter_scale <- function(model) {
  out <- rep(1, length(model$names))
  out[model$index$emission] <- rep(model$emission_scale, each = model$n_states)
  out
}

# The states whose emission collapsed onto a single value: their spread is
# within twice the floor, a quarter of the recorded precision, below which
# the objective does not go.  There the likelihood grows without bound as
# the spread shrinks, so such an optimum is an artefact of the floor.
collapsed_states <- function(par, model) {
  if (is.null(model$spread_floor)) return(integer(0))
  which(rowSums(spread_margin(par, model, 2) <= 0, na.rm = TRUE) > 0)
}

# The spread of each state (a row) of each variable (a column) less
# `times` its floor; NA for a variable without a floor.  The spread is the
# family's: for the multivariate normal, each variable's standard deviation
# given the others.  `theta`, the natural emission parameters at `par`, if
# known.
spread_margin <- function(par, model, times = 1, theta = emission_natural(par, model)) {
  floor <- model$spread_floor
  below_any <- function(s) {
    # a spread the family cannot compute (NaN) is below any floor
    s[is.na(s) & !is.na(floor)] <- -Inf
    s
  }
  spreads <- if (!is.null(model$emission$compiled)) {
    below_any(model$emission$spread(theta))  # one spread, every state at once
  } else {
    vapply(seq_len(nrow(theta)), function(m) below_any(model$emission$spread(theta[m, ])),
           numeric(length(floor)))
  }
  matrix(spreads, nrow(theta), length(floor), byrow = TRUE) -
    rep(times * floor, each = nrow(theta))
}

# `par` with the working means of angles (family$angles) wrapped into
# (-pi, pi]: the likelihood is periodic in them, so this changes nothing
# but what is reported, and the optimiser never met an edge.
wrap_angles <- function(par, model) {
  angles <- match(model$emission$angles, model$emission$parameters)
  if (length(angles) == 0L) return(par)
  K <- model$n_states
  at <- model$index$emission[as.vector(outer(seq_len(K), (angles - 1L) * K, `+`))]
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
# transitions, `coef` holds their coefficients by row, and `trans` is the
# matrix at the mean covariates (the transitions' series() gives those of
# a series).
unpack <- function(par, model) {
  w <- emission_working(par, model)
  theta <- emission_natural(par, model, w)
  sojourn <- par[model$index$sojourn]
  trans <- model$transitions$unpack(unname(par[model$index$trans]), model)
  at <- list(w = w, theta = theta, sojourn = unname(sojourn), trans = trans$trans,
             coef = trans$coef)
  # a stationary first state follows from the transitions and sojourns
  at$init_dist <- model$init$unpack(par[model$index$init], model, at)
  at
}

# The emission parameters at working parameters `par`, a row per state:
# working (`w`) and natural.
emission_working <- function(par, model) {
  matrix(par[model$index$emission], model$n_states,
         dimnames = list(NULL, model$emission$parameters))
}

emission_natural <- function(par, model, w = emission_working(par, model)) {
  theta <- w
  for (j in seq_len(ncol(w))) theta[, j] <- model$emission$link[[j]]$to_natural(w[, j])
  theta
}

# What the likelihood functions take at working parameters `par` of
# `model`: init_dist, trans (a list of the matrices or, with covariates on
# the transitions, arrays by series: see model_trans()), and by series the
# durations and the emission matrices (missing observations as rows of
# ones); with theta, the emission parameters by state.
likelihood_inputs <- function(model, par) {
  at <- unpack(par, model)
  shared <- model$sojourn$shared(at$sojourn, model)
  series <- seq_along(model$y)
  inputs <- list(init_dist = at$init_dist,
       trans = if (!model$transitions$by_time) at$trans
               else lapply(series, function(i) model$transitions$series(at, model, i)),
       durations = lapply(series, function(i) model$sojourn$durations(shared, model, i)),
       emis = lapply(series, function(i) series_emission(at$theta, model, i)),
       theta = at$theta)
  inputs$starts <- series_starts(model, at, inputs)
  inputs
}

# The transitions of series `i` from likelihood_inputs().
model_trans <- function(inputs, i) if (is.list(inputs$trans)) inputs$trans[[i]] else inputs$trans

# The first state's distribution and the first sojourn's lengths (NULL:
# those of the others) of series `i` from likelihood_inputs().
model_start <- function(inputs, i) {
  if (is.null(inputs$starts)) return(list(init_dist = inputs$init_dist, first = NULL))
  inputs$starts[[i]]
}

# Those of every series, or NULL where the first state is the same
# distribution for all and the first sojourn as the others.
series_starts <- function(model, at, inputs) {
  prepare <- model$init[["prepare"]]
  if (is.null(prepare)) return(NULL)
  start_of <- prepare(at, model, FALSE)
  lapply(seq_along(model$y), function(i) {
    start_of(i, model_trans(inputs, i), inputs$durations[[i]])[c("init_dist", "first")]
  })
}
