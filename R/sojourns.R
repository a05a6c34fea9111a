#' Sojourn distributions for hsmm_fit()
#'
#' The distribution of the length of a sojourn in each state, with
#' parameters that [hsmm_fit()] estimates, one set per state.  Like
#' emission families, each answers the questions a fit asks: its duration
#' tables and their derivatives, its starting values, its parameters on the
#' natural scale.
#'
#' @section Kinds:
#' A sojourn in state `m` lasts `shift + N` time points (at least `shift`),
#' where `N` is
#' * `"poisson"`: Poisson with mean `mean[m]`.  With `shift = 1` (the
#'   default) it may depend on covariates through the `sojourn_formula` of
#'   [hsmm_fit()], and it is computed with [duration_poisson()], whose cost
#'   follows the means.  With covariates each start time has a mean of its
#'   own; the fit then takes the probabilities from recurrences over each
#'   start's lengths, equal to R's [dpois()] and [ppois()] to rounding, and
#'   reports the exact log-likelihood at its optimum.
#' * `"negbin"`: negative binomial with size `size[m]` and mean `mu[m]`, as
#'   [dnbinom()] has them.  Size 1 is the geometric distribution, and the
#'   Poisson is its limit as the size grows.
#' * `"geometric"`: geometric, a sojourn going on after each time point
#'   with probability `stay[m]` (the shift is always 1), as
#'   [duration_geometric()] takes it: `N` is `rgeom(1, 1 - stay[m])`.  The
#'   ordinary hidden Markov model, computed as one.
#'
#' `"nonparametric"` gives every length up to `max_length` a free
#' probability, `pmf[d, m]`, and the rest, `tail[m]`, to longer sojourns,
#' whose length beyond `max_length` is geometric: it lasts one more point
#' with probability `stay[m]`.  No maximum is imposed on the data, and with
#' `pmf[d, m]` falling geometrically the model is the geometric one, which
#' it nests.  A probability estimated at 0 is at the boundary of the
#' parameter space and has no standard error.
#'
#' `"custom"` is your own distribution, with parameters on an unconstrained
#' scale (take `exp()` inside for a positive one): `pmf(d, par)` gives the
#' probabilities of the lengths `d` (whole numbers from 1) for the vector
#' `par` of one state, named by `parameters`; `surv(d, par)`, the
#' probabilities that a sojourn lasts `d` points or more (by default summed
#' from `pmf` over the lengths the series can hold, see [survivor_table()]);
#' `start(length)`, a parameter vector for a mean sojourn length `length`;
#' optionally `d_pmf(d, par)` and `d_surv(d, par)`, their derivatives, a
#' matrix with one column per parameter (by default central differences).
#'
#' @section Cost:
#' Every kind but geometric sojourns is computed from tables of lengths up
#' to that of the series, and the sweeps stop where those tables end in
#' zeros: the cost grows with the length of the series times the longest
#' sojourn whose probability is not zero in double precision.  A heavy tail
#' (a `"custom"` pmf that never reaches zero, a `stay` close to 1) makes it
#' grow with the square of the series' length.
#'
#' @param kind `"poisson"`, `"negbin"`, `"geometric"`, `"nonparametric"`
#'   or `"custom"`; partial names work.
#' @param shift For `"poisson"` and `"negbin"`: the shortest sojourn, a
#'   whole number from 1, fixed, not estimated.
#' @param max_length For `"nonparametric"`: the longest length with a
#'   probability of its own, shorter than the longest series fitted (a
#'   sojourn that lasts a whole series shows no length of its own).
#' @param pmf,surv,start,d_pmf,d_surv For `"custom"`: functions, see Kinds.
#' @param parameters For `"custom"`: the names of the parameters of a state.
#' @return An object of class `"hsmm_sojourn"`, for the `sojourn` argument
#'   of [hsmm_fit()].
#' @examples
#' hsmm_sojourn("negbin", shift = 2)
#' hsmm_sojourn("nonparametric", max_length = 10)
#'
#' # a discretised log-normal of your own, with parameters meanlog and
#' # log(sdlog)
#' lognormal <- hsmm_sojourn("custom", parameters = c("meanlog", "logsd"),
#'   pmf = function(d, par) {
#'     plnorm(d, par[1], exp(par[2])) - plnorm(d - 1, par[1], exp(par[2]))
#'   },
#'   surv = function(d, par) plnorm(d - 1, par[1], exp(par[2]), lower.tail = FALSE),
#'   start = function(length) c(log(length), log(0.5)))
#' set.seed(1)
#' states <- hsmm_simulate(200, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(9, 4)))
#' fit <- hsmm_fit(rnorm(200, c(0, 3)[states]), 2, sojourn = lognormal, starts = 1)
#' fit$natural$sojourn
#' @export
hsmm_sojourn <- function(kind = c("poisson", "negbin", "geometric", "nonparametric", "custom"),
                         shift = 1, max_length = 20, pmf = NULL, surv = NULL, start = NULL,
                         parameters = NULL, d_pmf = NULL, d_surv = NULL) {
  call <- sys.call()
  kind <- match_choice(kind, "kind", c("poisson", "negbin", "geometric", "nonparametric",
                                       "custom"), call)
  if (kind %in% c("poisson", "negbin")) shift <- check_count(shift, "shift", 1L, call)
  switch(kind,
    poisson = poisson_sojourn(shift),
    negbin = negbin_sojourn(shift),
    geometric = geometric_sojourn(),
    nonparametric = nonparametric_sojourn(check_count(max_length, "max_length", 1L, call)),
    custom = custom_sojourn(pmf, surv, start, parameters, d_pmf, d_surv, call))
}

#' @export
print.hsmm_sojourn <- function(x, ...) {
  cat("Sojourn distribution:", x$words, "\n")
  invisible(x)
}

# The sojourn distribution that `sojourn` names, or `sojourn` itself (one
# with covariates as it was before them: its formula gives them again).
as_sojourn <- function(sojourn, call) {
  if (inherits(sojourn, "hsmm_sojourn")) return(without_covariates(sojourn))
  if (is.character(sojourn) && length(sojourn) == 1L && sojourn == "none") return(no_sojourn())
  kind <- match_choice(sojourn, "sojourn", c("poisson", "negbin", "geometric"), call,
                       or = " or a distribution from hsmm_sojourn()")
  hsmm_sojourn(kind)
}

# A sojourn distribution: `kind`, `label` (for "... sojourns") and `words`
# (how long a sojourn lasts) name it, and `shift` is its shortest length.
# What the fit and its search ask of it:
#   with_covariates        NULL, or for a kind that takes a
#                          `sojourn_formula`, a function of its design that
#                          gives the kind with covariates;
#   hidden_markov          whether it is the geometric kind, with which the
#                          model is the ordinary hidden Markov model;
#   known                  whether it is a kind whose nestings (nests(),
#                          below) are all known, so that another kind is
#                          not nested in it;
#   unit_free              whether its working parameters are logs or
#                          logits of one natural parameter each (or depend
#                          on several), whose standard errors say the same
#                          in any units;
#   cost                   the cost of an evaluation per point and state,
#                          against that of a Poisson mean shared by every
#                          start time;
#   key                    what names it among the nested models of a
#                          search (with the number of states);
#   compiled               its kind in the compiled objective
#                          (`sojourn_code`, R/enum.R), or NULL: called back
#                          in R (R/objective-compiled.R);
# and its functions answer, for the working sojourn parameters `w` of a
# fit's `model`:
#   names(model)           the names of the working parameters;
#   shared(w, model, derivatives)
#                          what all series share: `durations`, or for
#                          covariates the coefficients `beta`; with
#                          `derivatives`, `d`, the derivative of the tables
#                          for each working parameter (see table_shared());
#   durations(shared, model, i)   the durations of series `i`;
#   gradient(g, shared, model, i, durations)
#                          the derivative of the log-likelihood of series
#                          `i` from its gradient `g` by hsmm_gradient();
#   start(lengths, model)  working parameters for mean lengths by state;
#   lengths(w, model)      the mean length by state;
#   natural(w, model)      the natural parameters, a named vector;
#   table(w, model)        the same by state, for fit$natural (one row per
#                          state, or for covariates one column);
#   table_states(table, states)  that table for the states `states`;
#   natural_map(model)     for each natural parameter, the position in `w`
#                          of the working one it is a monotone function of,
#                          and that function (NA and NULL where it depends
#                          on several);
#   states(model), natural_states(model)
#                          the state of each working and each natural
#                          parameter;
#   boundary(w, model)     which working parameters are at a boundary;
#   reach(model, reach)    how far a step of the optimiser may move each
#                          working parameter (see run_optimiser());
#   check(n_times, call)   optional: an argument error when the series, of
#                          lengths `n_times`, cannot determine the sojourns;
#   groups(w, model)       optional: the working parameters that are log
#                          ratios of probabilities to a reference, as
#                          softmax_groups() has them, `index` their positions
#                          in `w`;
#   from_natural(given, model)
#                          working parameters from a table like table(),
#                          or NULL when it is not of this kind;
#   first_sojourns(w, model, derivatives)
#                          for the stationary start: list(durations =
#                          function(i, durations), the whole lengths of the
#                          first sojourn of series `i` whose durations are
#                          `durations` (i NULL: at the centre of the
#                          design), as stationary_init() and
#                          duration_remaining() take them; gradient =
#                          function(g_survivor, g_lengths, i, durations),
#                          the derivative with respect to `w` from those
#                          with respect to the survivor function of those
#                          lengths (a matrix, lengths by state) and their
#                          means; by_series, whether they differ between
#                          series).  The kinds with a closed-form mean
#                          length give their tables for the longest
#                          series, that mean and the survivor's sum beyond
#                          (head_first_sojourns(), R/first-sojourn.R); by
#                          default, the tables of shared() extended to
#                          where they end (table_first_sojourns());
#   nests(model)           the simpler models this one nests exactly, as
#                          list(sojourn, label, to_working = function(w_nested)),
#                          and where the nested model is a limit, `inside`,
#                          list(label, to_working): a point off that limit,
#                          where the optimiser can move.
# A new kind is one constructor here; the defaults below answer for most.
new_sojourn <- function(kind, label, words, ..., shift = 1L, with_covariates = NULL,
                        hidden_markov = FALSE, known = TRUE, unit_free = known, cost = 1,
                        key = paste(kind, shift), compiled = NULL) {
  own <- list(...)
  natural <- own$natural
  defaults <- list(
    states = function(model) rep_len(state_index(model), length(model$index$sojourn)),
    # from the names of the natural parameters, "...[m]" or "...[d,m]"
    natural_states = function(model) {
      named <- names(natural(rep(0, length(model$index$sojourn)), model))
      suppressWarnings(as.integer(sub("^.*\\[(.*,)?([0-9]+)\\]$", "\\2", named)))
    },
    reach = function(model, reach) reach,
    table_states = function(table, states) table[states, , drop = FALSE],
    first_sojourns = function(w, model, derivatives = FALSE) {
      table_first_sojourns(own$shared, w, model, derivatives)
    })
  own <- c(own, defaults[setdiff(names(defaults), names(own))])
  structure(c(list(kind = kind, label = label, words = words, shift = shift,
                   covariates = !is.null(with_covariates), with_covariates = with_covariates,
                   hidden_markov = hidden_markov, known = known, unit_free = unit_free,
                   cost = cost, key = key, compiled = compiled), own),
            class = "hsmm_sojourn")
}

state_index <- function(model) seq_len(model$n_states)

# A boundary: a log mean below log(1e-6) or far out.
near_zero_or_huge <- function(log_mean) log_mean < log(1e-6) | log_mean > 15

near_edge <- function(p) p < 1e-6 | p > 1 - 1e-6

# Mean lengths of at least `shift + 0.5` and at most 1000 (and the longest
# series): the cost of an evaluation grows with the sojourn lengths, as far
# as the square of the series' length, and the optimiser goes further
# where the data ask for it.
start_lengths <- function(lengths, model, shift = 1L) {
  pmin(pmax(lengths, shift + 0.5), max(shift + 2, min(model$n_max, 1000)))
}

has_columns <- function(given, ...) all(c(...) %in% colnames(given))

poisson_sojourn <- function(shift) {
  plain <- shift == 1L
  words <- if (plain) "1 + Poisson(mean)" else sprintf("%d + Poisson(mean)", shift)
  shared <- function(w, model, derivatives = FALSE) {
    if (plain) return(list(durations = new_duration_poisson(exp(w))))
    table_shared(lapply(exp(w), function(mean) poisson_columns(mean, shift, model$n_max,
                                                               derivatives)), derivatives)
  }
  new_sojourn("poisson", "Poisson", words, shift = shift,
    compiled = if (plain) "poisson" else "shifted_poisson",
    with_covariates = if (plain) poisson_regression_sojourn,
    names = function(model) sprintf("log(dur_mean[%d])", state_index(model)),
    shared = shared,
    durations = function(shared, model, i) shared$durations,
    gradient = function(g, shared, model, i, durations) {
      if (!plain) return(table_gradient(g, shared))
      g$mean * durations$mean
    },
    start = function(lengths, model) log(start_lengths(lengths, model, shift) - shift),
    lengths = function(w, model) shift + exp(w),
    natural = function(w, model) stats::setNames(exp(w), sprintf("dur_mean[%d]", state_index(model))),
    table = function(w, model) cbind(mean = exp(w), length = shift + exp(w)),
    natural_map = function(model) {
      n <- length(model$index$sojourn)
      list(working = seq_len(n), transform = rep(list(exp), n))
    },
    boundary = function(w, model) near_zero_or_huge(w),
    from_natural = function(given, model) if (has_columns(given, "mean")) log(given[, "mean"]),
    first_sojourns = function(w, model, derivatives = FALSE) {
      mean <- exp(w)
      if (!plain) {
        # shift + mean, and beyond the tables a Poisson count is its own
        # size-biased count less one
        n <- max(as.integer(model$n_max), 2L)
        model$n_max <- n
        tail <- vapply(mean, function(u) {
          upper <- function(k) stats::ppois(k, u, lower.tail = FALSE)
          count_tail_beyond(n, shift, u, upper, upper, function(k) u / (k + 2))
        }, numeric(1))
        return(head_first_sojourns(shared(w, model, derivatives), shift + mean, tail, mean))
      }
      # every series has the same means: their probabilities once
      density <- NULL
      list(durations = function(i, durations) new_duration_poisson(mean),
           gradient = function(g_survivor, g_lengths, i, durations) {
             if (is.null(density) || nrow(density) != nrow(g_survivor)) {
               density <<- poisson_first_density(nrow(g_survivor), mean)
             }
             poisson_first_gradient(g_survivor, g_lengths, mean, density)
           })
    },
    nests = function(model) list())
}

# 1 + Poisson lengths whose log mean is `x(s)' beta[m] + offset(s)` for a
# sojourn in state m that starts at time s, with `x(s)` the row for time s
# of the model matrix of the sojourn formula (`model$designs$sojourn`, of
# which `design` is the fit's own); the working parameters are the
# coefficients, state after state.  Each start time has a mean of its own,
# whose probabilities the objective takes from recurrences.
poisson_regression_sojourn <- function(design) {
  plain <- poisson_sojourn(1L)
  covariates <- design$columns
  design_of <- function(model) model$designs$sojourn
  by_state <- function(w, model) matrix(w, ncol = model$n_states)
  # the offset of all rows, or 0
  offset_of <- function(design) {
    offset <- unlist(design$offset)
    if (is.null(offset)) 0 else offset
  }
  each_state <- function(model) rep(state_index(model), each = length(covariates))
  sojourn <- new_sojourn("poisson", "Poisson",
                         sprintf("%s, log(mean) %s", plain$words, deparse1(design$formula)),
                         unit_free = FALSE, cost = 10, key = "poisson regression",
                         compiled = "poisson_regression",
    names = function(model) {
      as.vector(outer(covariates, state_index(model), function(x, m) {
        sprintf("log(dur_mean[%d]):%s", m, x)
      }))
    },
    shared = function(w, model, derivatives = FALSE) list(beta = by_state(w, model)),
    durations = function(shared, model, i) {
      rows <- design_rows(design_of(model), i)
      eta <- rows$x %*% shared$beta
      if (!is.null(rows$offset)) eta <- eta + rows$offset
      new_duration_poisson(exp(eta))
    },
    gradient = function(g, shared, model, i, durations) {
      as.vector(crossprod(design_rows(design_of(model), i)$x, g$mean * durations$mean))
    },
    # the coefficients that give every start time the mean length asked for,
    # or as near as the covariates allow: the intercept, with slopes 0
    start = function(lengths, model) {
      log_mean <- log(start_lengths(lengths, model, 1L) - 1)
      x <- design_matrix(design_of(model))
      offset <- offset_of(design_of(model))
      as.vector(vapply(log_mean, function(v) {
        stats::lm.fit(x, rep(v, nrow(x)) - offset)$coefficients
      }, numeric(ncol(x))))
    },
    # at the centre of the design
    lengths = function(w, model) {
      centre <- design_of(model)$centre
      eta <- drop(centre$x %*% by_state(w, model))
      1 + exp(if (is.null(centre$offset)) eta else eta + centre$offset)
    },
    natural = function(w, model) stats::setNames(w, model$names[model$index$sojourn]),
    table = function(w, model) {
      matrix(w, ncol = model$n_states,
             dimnames = list(covariates, sprintf("state %d", state_index(model))))
    },
    table_states = function(table, states) table[, states, drop = FALSE],
    natural_map = function(model) {
      n <- length(model$index$sojourn)
      list(working = seq_len(n), transform = rep(list(identity), n))
    },
    states = each_state,
    natural_states = each_state,
    boundary = function(w, model) rep(FALSE, length(w)),
    # a coefficient moves by at most `reach` over its covariate's largest value
    reach = function(model, reach) {
      largest <- apply(abs(design_matrix(design_of(model))), 2, max)
      rep(reach / pmax(largest, 1e-8), model$n_states)
    },
    # the coefficient matrix of a fit with these covariates
    from_natural = function(given, model) {
      if (identical(dim(given), c(length(covariates), model$n_states)) &&
          is.null(colnames(given)) || identical(rownames(given), covariates)) {
        as.vector(given)
      }
    },
    # the means of the series' first time point, where its first sojourn
    # is under way; at the centre of the design for i = NULL
    first_sojourns = function(w, model, derivatives = FALSE) {
      list(by_series = TRUE,
           durations = function(i, durations) {
             if (is.null(i)) return(new_duration_poisson(sojourn$lengths(w, model) - 1))
             new_duration_poisson(durations$mean[1L, ])
           },
           gradient = function(g_survivor, g_lengths, i, durations) {
             at_start <- poisson_first_gradient(g_survivor, g_lengths, durations$mean[1L, ])
             as.vector(outer(design_rows(design_of(model), i)$x[1L, ], at_start))
           })
    },
    nests = function(model) list())
  sojourn$base <- plain
  class(sojourn) <- c("sojourn_poisson_regression", class(sojourn))
  sojourn
}

has_covariates.sojourn_poisson_regression <- function(part) TRUE
without_covariates.sojourn_poisson_regression <- function(part) part$base

negbin_sojourn <- function(shift) {
  words <- sprintf("%d + negative binomial(size, mu)", shift)
  shared <- function(w, model, derivatives = FALSE) {
    K <- model$n_states
    table_shared(Map(function(size, mu) {
      negbin_columns(size, mu, shift, model$n_max, derivatives)
    }, exp(w[seq_len(K)]), exp(w[K + seq_len(K)])), derivatives, by_parameter = TRUE)
  }
  new_sojourn("negbin", "negative binomial", words, shift = shift, compiled = "negbin",
    names = function(model) {
      states <- state_index(model)
      c(sprintf("log(dur_size[%d])", states), sprintf("log(dur_mu[%d])", states))
    },
    shared = shared,
    durations = function(shared, model, i) shared$durations,
    gradient = function(g, shared, model, i, durations) table_gradient(g, shared),
    start = function(lengths, model) {
      c(rep(log(2), model$n_states), log(start_lengths(lengths, model, shift) - shift))
    },
    lengths = function(w, model) shift + exp(w[model$n_states + state_index(model)]),
    natural = function(w, model) {
      states <- state_index(model)
      stats::setNames(exp(w), c(sprintf("dur_size[%d]", states), sprintf("dur_mu[%d]", states)))
    },
    table = function(w, model) {
      K <- model$n_states
      cbind(size = exp(w[seq_len(K)]), mu = exp(w[K + seq_len(K)]),
            length = shift + exp(w[K + seq_len(K)]))
    },
    natural_map = function(model) {
      n <- 2L * model$n_states
      list(working = seq_len(n), transform = rep(list(exp), n))
    },
    boundary = function(w, model) {
      K <- model$n_states
      c(abs(w[seq_len(K)]) > 15, near_zero_or_huge(w[K + seq_len(K)]))
    },
    from_natural = function(given, model) {
      if (has_columns(given, "size", "mu")) log(c(given[, "size"], given[, "mu"]))
    },
    # the mean length is shift + mu, whose derivative with respect to
    # log(mu) is mu; beyond the tables, N' of size + 1 and mean mu (size +
    # 1) / size is the size-biased count less one
    first_sojourns = function(w, model, derivatives = FALSE) {
      K <- model$n_states
      size <- exp(w[seq_len(K)])
      mu <- exp(w[K + seq_len(K)])
      n <- max(as.integer(model$n_max), 2L)
      model$n_max <- n
      tail <- vapply(seq_len(K), function(m) {
        s <- size[[m]]
        u <- mu[[m]]
        count_tail_beyond(n, shift, u,
          function(k) stats::pnbinom(k, s, mu = u, lower.tail = FALSE),
          function(k) stats::pnbinom(k, s + 1, mu = u + u / s, lower.tail = FALSE),
          # P(N = j + 1) / P(N = j) = q (j + s) / (j + 1), q = u / (s + u)
          function(k) u / (s + u) * max(1, (k + 1 + s) / (k + 2)))
      }, numeric(1))
      head_first_sojourns(shared(w, model, derivatives), shift + mu, tail, c(numeric(K), mu))
    },
    nests = function(model) {
      K <- model$n_states
      # Poisson is the limit of a large size, where the likelihood is flat
      # in the size: off it, sizes equal to the means double the variances
      out <- list(list(sojourn = poisson_sojourn(shift), label = "Poisson fit",
                       to_working = function(w) c(rep(log(1e6), K), w),
                       inside = list(label = "Poisson fit, sizes at the means",
                                     to_working = function(w) c(w, w))))
      if (shift == 1L) {
        # 1 + NegBin(1, mu) is geometric with stay = mu / (1 + mu), so that
        # logit(stay) = log(mu): the same model
        out <- c(list(list(sojourn = geometric_sojourn(), label = "geometric fit",
                           to_working = function(w) c(rep(0, K), w))), out)
      }
      out
    })
}

# The working parameter is logit(stay), stay the probability that a sojourn
# goes on, as duration_geometric() takes it; the probability of an end is
# plogis(-w), accurate near 1 too.
geometric_sojourn <- function() {
  new_sojourn("geometric", "geometric", "1 + geometric(stay)", hidden_markov = TRUE,
    compiled = "geometric",
    names = function(model) sprintf("logit(dur_stay[%d])", state_index(model)),
    shared = function(w, model, derivatives = FALSE) {
      list(durations = new_duration_geometric(stats::plogis(w)), end = stats::plogis(-w))
    },
    durations = function(shared, model, i) shared$durations,
    # stay = plogis(w): d stay / dw = stay (1 - stay)
    gradient = function(g, shared, model, i, durations) g$stay * durations$stay * shared$end,
    start = function(lengths, model) -stats::qlogis(1 / start_lengths(lengths, model)),
    lengths = function(w, model) 1 / stats::plogis(-w),
    natural = function(w, model) {
      stats::setNames(stats::plogis(w), sprintf("dur_stay[%d]", state_index(model)))
    },
    table = function(w, model) cbind(stay = stats::plogis(w), length = 1 / stats::plogis(-w)),
    natural_map = function(model) {
      n <- model$n_states
      list(working = seq_len(n), transform = rep(list(stats::plogis), n))
    },
    boundary = function(w, model) near_edge(stats::plogis(w)),
    from_natural = function(given, model) {
      if (has_columns(given, "stay")) stats::qlogis(given[, "stay"])
    },
    # no memory: the first sojourn's lengths are the others'; E = 1 / (1 -
    # stay), whose derivative with respect to logit(stay) is stay / (1 - stay)
    first_sojourns = function(w, model, derivatives = FALSE) {
      list(durations = function(i, durations) {
             if (is.null(durations)) new_duration_geometric(stats::plogis(w)) else durations
           },
           gradient = function(g_survivor, g_lengths, i, durations) {
             g_lengths * stats::plogis(w) / stats::plogis(-w)
           })
    },
    nests = function(model) list())
}

# One state never changes: its sojourns do not enter the likelihood.
no_sojourn <- function() {
  nothing <- function(...) numeric(0)
  new_sojourn("none", "no", "none", known = FALSE, compiled = "none",
    names = function(model) character(0),
    shared = function(w, model, derivatives = FALSE) {
      list(durations = new_duration_geometric(0.5))
    },
    durations = function(shared, model, i) shared$durations,
    gradient = nothing, start = nothing, lengths = nothing, natural = nothing,
    table = function(w, model) NULL,
    natural_map = function(model) list(working = integer(0), transform = list()),
    boundary = function(w, model) logical(0), from_natural = function(given, model) NULL,
    nests = function(model) list())
}

# A free probability for each length up to `max_length` and a geometric
# tail beyond.  The working parameters of a state are the log ratios of
# those probabilities to the mass of the tail, and logit(stay), stored
# parameter by parameter: all states' first length, then their second, ...
nonparametric_sojourn <- function(max_length) {
  M <- max_length
  words <- sprintf("a free probability for each length up to %d, geometric beyond", M)
  by_state <- function(w, model) matrix(w, nrow = model$n_states)
  shared <- function(w, model, derivatives = FALSE) {
    w <- by_state(w, model)
    table_shared(lapply(seq_len(nrow(w)), function(m) {
      nonparametric_columns(w[m, ], model$n_max, derivatives)
    }), derivatives, by_parameter = TRUE)
  }
  new_sojourn("nonparametric", "non-parametric", words, compiled = "nonparametric",
    # a length the longest series cannot show in full, with a sojourn that
    # ends within it, looks like any longer one: its probability is not
    # determined
    check = function(n_times, call) {
      longest <- max(n_times)
      if (M < longest) return(invisible())
      argument_error(sprintf(paste("`max_length` of the non-parametric sojourn (%d) must be",
                                   "shorter than the longest series (%d points): a sojourn of",
                                   "%d points or more cannot end within it, so the data cannot",
                                   "tell those lengths apart"), M, longest, longest), call)
    },
    names = function(model) {
      states <- state_index(model)
      c(as.vector(outer(states, seq_len(M), function(m, d) {
        sprintf("log(dur_pmf[%d,%d]/dur_tail[%d])", d, m, m)
      })), sprintf("logit(dur_stay[%d])", states))
    },
    shared = shared,
    durations = function(shared, model, i) shared$durations,
    gradient = function(g, shared, model, i, durations) table_gradient(g, shared),
    start = function(lengths, model) {
      lengths <- start_lengths(lengths, model)
      w <- t(vapply(lengths, function(len) {
        # a rounded Poisson shape, every length possible
        p <- c(stats::dpois(seq_len(M) - 1, len - 1), stats::ppois(M - 1, len - 1, FALSE))
        p <- pmax(p, 1e-3)
        c(log(p[seq_len(M)] / p[M + 1L]), stats::qlogis(1 - 1 / max(len - M, 2)))
      }, numeric(M + 1L)))
      as.vector(w)
    },
    lengths = function(w, model) {
      w <- by_state(w, model)
      vapply(seq_len(nrow(w)), function(m) {
        p <- softmax_last(w[m, seq_len(M)])
        stay <- stats::plogis(w[m, M + 1L])
        sum(seq_len(M) * p[seq_len(M)]) + p[M + 1L] * (M + 1 / (1 - stay))
      }, numeric(1))
    },
    natural = function(w, model) {
      states <- state_index(model)
      table <- nonparametric_table(by_state(w, model), M)
      stats::setNames(c(table[, seq_len(M)], table[, "tail"], table[, "stay"]),
                      c(as.vector(outer(states, seq_len(M), function(m, d) {
                        sprintf("dur_pmf[%d,%d]", d, m)
                      })), sprintf("dur_tail[%d]", states), sprintf("dur_stay[%d]", states)))
    },
    table = function(w, model) {
      table <- nonparametric_table(by_state(w, model), M)
      cbind(table, length = sojourn_lengths_of(table, M))
    },
    natural_map = function(model) {
      K <- model$n_states
      list(working = c(rep(NA_integer_, K * (M + 1L)), K * M + seq_len(K)),
           transform = c(vector("list", K * (M + 1L)), rep(list(stats::plogis), K)))
    },
    boundary = function(w, model) {
      w <- by_state(w, model)
      edge <- t(apply(w, 1L, function(v) {
        p <- softmax_last(v[seq_len(M)])
        c(near_edge(p[seq_len(M)]) | near_edge(p[M + 1L]), near_edge(stats::plogis(v[M + 1L])))
      }))
      as.vector(matrix(edge, nrow = model$n_states))
    },
    # the lengths of each state, log ratios to the tail, for the standard
    # errors (softmax_groups()); `index` is the position in `w`
    groups = function(w, model) {
      K <- model$n_states
      lapply(seq_len(K), function(m) {
        list(p = softmax_last(by_state(w, model)[m, seq_len(M)]),
             index = c(K * (seq_len(M) - 1L) + m, NA),
             natural = c(sprintf("dur_pmf[%d,%d]", seq_len(M), m), sprintf("dur_tail[%d]", m)),
             states = NULL, row = m)
      })
    },
    # E = sum over d <= M of d p[d] + tail (M + 1 / (1 - stay)), and
    # beyond n > M lengths the survivor function tail stay^(d - M - 1)
    # sums to tail stay^(n - M) / (1 - stay); 1 - stay is plogis(-v), exact
    # near 1 too
    first_sojourns = function(w, model, derivatives = FALSE) {
      K <- model$n_states
      v <- by_state(w, model)
      n <- max(as.integer(model$n_max), 2L)
      model$n_max <- n
      p <- t(apply(v, 1L, function(x) softmax_last(x[seq_len(M)])))
      p <- matrix(p, nrow = K)
      stay <- stats::plogis(v[, M + 1L])
      end <- stats::plogis(-v[, M + 1L])
      tail <- p[, M + 1L]
      cost <- cbind(outer(rep(1, K), seq_len(M)), M + 1 / end)  # the length of each part
      mean <- rowSums(p * cost)
      beyond <- vapply(seq_len(K), function(m) {
        later <- if (n < M) sum(tail[[m]] + rev(cumsum(rev(p[m, seq_len(M)])))[(n + 1L):M]) else 0
        later + tail[[m]] * stay[[m]]^max(n - M, 0) / end[[m]]
      }, numeric(1))
      d_mean <- c(as.vector(p[, seq_len(M), drop = FALSE] *
                              (outer(rep(1, K), seq_len(M)) - mean)),
                  tail * stay / end)
      tables <- shared(w, model, derivatives)
      head_first_sojourns(tables, mean, beyond, d_mean)
    },
    from_natural = function(given, model) {
      if (!has_columns(given, as.character(seq_len(M)), "tail", "stay")) return(NULL)
      p <- pmax(given[, as.character(seq_len(M)), drop = FALSE], 1e-8)
      tail <- pmax(given[, "tail"], 1e-8)
      as.vector(cbind(log(p / tail), stats::qlogis(given[, "stay"])))
    },
    nests = function(model) {
      # geometric lengths: pmf[d] = (1 - stay) stay^(d - 1), tail stay^M,
      # and beyond it a sojourn goes on with probability stay
      list(list(sojourn = geometric_sojourn(), label = "geometric fit", to_working = function(w) {
        end <- stats::plogis(-w)
        log_stay <- stats::plogis(w, log.p = TRUE)
        as.vector(cbind(outer(log(end), rep(1, M)) +
                          outer(log_stay, seq_len(M) - 1 - M), w))
      }))
    })
}

# Probabilities from log ratios to the last entry, which is the reference.
softmax_last <- function(eta) {
  z <- exp(c(eta, 0) - max(eta, 0))
  z / sum(z)
}

# The natural parameters of non-parametric sojourns, one row per state:
# the probability of each length up to M, the tail and stay.
nonparametric_table <- function(w, M) {
  out <- t(apply(w, 1L, function(v) c(softmax_last(v[seq_len(M)]), stats::plogis(v[M + 1L]))))
  out <- matrix(out, nrow = nrow(w))
  dimnames(out) <- list(NULL, c(seq_len(M), "tail", "stay"))
  out
}

sojourn_lengths_of <- function(table, M) {
  drop(table[, seq_len(M), drop = FALSE] %*% seq_len(M)) +
    table[, "tail"] * (M + 1 / (1 - table[, "stay"]))
}

# A distribution of your own, by its pmf and upper tail.
custom_sojourn <- function(pmf, surv, start, parameters, d_pmf, d_surv, call) {
  need_function <- function(f, name, required = TRUE) {
    if (is.null(f) && !required) return(invisible())
    if (!is.function(f)) {
      argument_error(sprintf("`%s` must be a function for a \"custom\" sojourn, got %s", name,
                             describe(f)), call)
    }
  }
  need_function(pmf, "pmf")
  need_function(start, "start")
  need_function(surv, "surv", FALSE)
  need_function(d_pmf, "d_pmf", FALSE)
  need_function(d_surv, "d_surv", FALSE)
  if (!is.character(parameters) || length(parameters) == 0L || anyNA(parameters) ||
      anyDuplicated(parameters)) {
    argument_error(sprintf(paste("`parameters` must name the parameters of a \"custom\" sojourn,",
                                 "got %s"), describe(parameters)), call)
  }
  p <- length(parameters)
  by_state <- function(w, model) {
    matrix(w, nrow = model$n_states, dimnames = list(NULL, parameters))
  }
  new_sojourn("custom", "custom",
              sprintf("your own distribution (%s)", paste(parameters, collapse = ", ")),
              known = FALSE,
    names = function(model) {
      as.vector(outer(state_index(model), parameters, function(m, q) {
        sprintf("dur_%s[%d]", q, m)
      }))
    },
    shared = function(w, model, derivatives = FALSE) {
      w <- by_state(w, model)
      table_shared(lapply(seq_len(nrow(w)), function(m) {
        custom_columns(w[m, ], model$n_max, pmf, surv, d_pmf, d_surv, derivatives)
      }), derivatives, by_parameter = TRUE)
    },
    durations = function(shared, model, i) shared$durations,
    gradient = function(g, shared, model, i, durations) table_gradient(g, shared),
    start = function(lengths, model) {
      lengths <- start_lengths(lengths, model)
      as.vector(t(vapply(lengths, function(len) {
        value <- as.double(start(len))
        if (length(value) != p) {
          stop(sprintf("`start` of the custom sojourn must give %d parameters, got %d", p,
                       length(value)), call. = FALSE)
        }
        value
      }, numeric(p))))
    },
    lengths = function(w, model) {
      sojourn_lengths_from(table_shared(lapply(seq_len(model$n_states), function(m) {
        custom_columns(by_state(w, model)[m, ], model$n_max, pmf, surv, NULL, NULL, FALSE)
      }), FALSE)$durations)
    },
    natural = function(w, model) stats::setNames(w, model$names[model$index$sojourn]),
    table = function(w, model) {
      table <- by_state(w, model)
      cbind(table, length = sojourn_lengths_from(table_shared(lapply(
        seq_len(nrow(table)), function(m) {
          custom_columns(table[m, ], model$n_max, pmf, surv, NULL, NULL, FALSE)
        }), FALSE)$durations))
    },
    natural_map = function(model) {
      n <- length(model$index$sojourn)
      list(working = seq_len(n), transform = rep(list(identity), n))
    },
    boundary = function(w, model) rep(FALSE, length(w)),
    from_natural = function(given, model) {
      if (has_columns(given, parameters)) as.vector(given[, parameters, drop = FALSE])
    },
    nests = function(model) list())
}

# The mean length of each state from its tables, as far as they go:
# E(L) = sum over d of P(L >= d).
sojourn_lengths_from <- function(durations) colSums(durations$surv)

# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------

# The duration tables of all states from their columns, each a list of
# `pmf` (lengths 1 to n - 1) and `surv` (1 to n), and with `derivatives`,
# matrices `d_pmf` and `d_surv` with one column per parameter of the state.
# `d` lists, for each working parameter in the order of the fit, its state
# and the derivatives of that state's columns: parameter by parameter
# (`by_parameter`: all states' first parameter, then their second, ...).
table_shared <- function(columns, derivatives, by_parameter = TRUE) {
  pmf <- vapply(columns, `[[`, numeric(length(columns[[1L]]$pmf)), "pmf")
  surv <- vapply(columns, `[[`, numeric(length(columns[[1L]]$surv)), "surv")
  out <- list(durations = new_duration_table(matrix(pmf, ncol = length(columns)),
                                             matrix(surv, ncol = length(columns))))
  if (!derivatives) return(out)
  K <- length(columns)
  p <- ncol(columns[[1L]]$d_pmf)
  states <- if (by_parameter) rep(seq_len(K), p) else rep(seq_len(K), each = p)
  parameters <- if (by_parameter) rep(seq_len(p), each = K) else rep(seq_len(p), K)
  out$d <- Map(function(m, j) {
    list(state = m, pmf = columns[[m]]$d_pmf[, j], surv = columns[[m]]$d_surv[, j])
  }, states, parameters)
  out
}

# The derivative of the log-likelihood with respect to each working
# parameter of tabulated sojourns, from the gradient `g` with respect to
# the tables.
table_gradient <- function(g, shared) {
  vapply(shared$d, function(d) {
    rows_pmf <- seq_along(d$pmf)
    rows_surv <- seq_along(d$surv)
    sum(g$pmf[rows_pmf, d$state] * d$pmf) + sum(g$surv[rows_surv, d$state] * d$surv)
  }, numeric(1))
}

# Shifts columns of lengths from 1 to lengths from `shift`: a sojourn
# cannot be shorter.
shift_columns <- function(columns, shift) {
  if (shift == 1L) return(columns)
  k <- shift - 1L
  pad <- function(x, value) c(rep(value, k), x)[seq_along(x)]
  pad_rows <- function(x) rbind(matrix(0, k, ncol(x)), x)[seq_len(nrow(x)), , drop = FALSE]
  out <- list(pmf = pad(columns$pmf, 0), surv = pad(columns$surv, 1))
  if (!is.null(columns$d_pmf)) {
    out$d_pmf <- pad_rows(columns$d_pmf)
    out$d_surv <- pad_rows(columns$d_surv)
  }
  out
}

# Columns of `shift + Poisson(mean)` lengths for series of up to `n`
# points, with the derivative with respect to log(mean).
poisson_columns <- function(mean, shift, n, derivatives) {
  end <- table_end(function(k) stats::dpois(k, mean),
                   function(k) stats::ppois(k, mean, lower.tail = FALSE),
                   floor(mean) + 1, n - 1L)
  x <- seq_len(end) - 1L
  pmf <- numeric(n - 1L)
  surv <- c(1, numeric(n - 1L))
  pmf[x + 1L] <- stats::dpois(x, mean)
  keep <- x + 2L <= n
  surv[x[keep] + 2L] <- stats::ppois(x[keep], mean, lower.tail = FALSE)
  out <- list(pmf = pmf, surv = surv)
  if (derivatives) {
    k <- seq_len(n - 1L) - 1L
    out$d_pmf <- matrix(pmf * (k - mean))
    # d/d log(mean) of P(N > k) is mean * dpois(k, mean)
    out$d_surv <- matrix(c(0, mean * pmf))
  }
  shift_columns(out, shift)
}

# Columns of `shift + NegBin(size, mu)` lengths for series of up to `n`
# points: pmf[d] = dnbinom(d - 1) and surv[d] = P(length >= d), the upper
# tail of pnbinom(), exact rather than 1 minus a sum, both up to where R's
# values end.  Derivatives with respect to log(size) and log(mu).  In
# compiled code, as R's own functions give them (src/negbin.cpp).
negbin_columns <- function(size, mu, shift, n, derivatives) {
  shift_columns(.Call(`_Quendal_negbin_columns`, size, mu, n, derivatives), shift)
}

# The first count k from which `density(k)` and `upper(k - 1)` (the
# probability of exceeding k - 1) are both exactly 0, searched from `from`,
# past the mode, where both only shrink: the step doubles, then halves.
# `n` when that is not below `n`.
table_end <- function(density, upper, from, n) {
  if (!is.finite(from)) return(n)
  zero_at <- function(k) density(k) == 0 && upper(k - 1) == 0
  if (from >= n) return(n)
  # most tables of short series end with the series: one look says so
  if (!zero_at(n)) return(n)
  if (zero_at(from)) return(from)
  below <- 0
  above <- 16
  while (from + above < n && !zero_at(from + above)) {
    below <- above
    above <- 2 * above
  }
  if (from + above >= n) above <- n - from
  while (above - below > 1) {
    mid <- floor((below + above) / 2)
    if (zero_at(from + mid)) above <- mid else below <- mid
  }
  from + above
}

# Columns of non-parametric lengths for series of up to `n` points, from
# the working parameters `v` of one state (log ratios to the tail, then
# logit(stay)).
nonparametric_columns <- function(v, n, derivatives) {
  M <- length(v) - 1L
  p <- softmax_last(v[seq_len(M)])
  tail <- p[M + 1L]
  stay <- stats::plogis(v[M + 1L])
  d <- seq_len(n)
  beyond <- pmax(d - M, 0)  # j for d = M + j
  # the tail: P(L >= M + j) = tail stay^(j - 1), P(L = M + j) = that (1 - stay)
  surv_tail <- tail * stay^(beyond - 1)
  surv <- ifelse(d <= M, tail + rev(cumsum(rev(c(p[seq_len(M)], 0))))[pmin(d, M + 1L)],
                 surv_tail)
  pmf_all <- ifelse(d <= M, c(p[seq_len(M)], numeric(n))[d],
                    surv_tail * stats::plogis(-v[M + 1L]))
  out <- list(pmf = pmf_all[seq_len(n - 1L)], surv = pmin(surv, 1))
  out$surv[1L] <- 1
  if (!derivatives) return(out)
  # d/d eta_k: -p_k times the column, plus p_k where length k is counted
  d_pmf <- vapply(seq_len(M), function(k) {
    -p[k] * out$pmf + p[k] * (seq_len(n - 1L) == k)
  }, numeric(n - 1L))
  d_surv <- vapply(seq_len(M), function(k) -p[k] * out$surv + p[k] * (d <= k), numeric(n))
  # d/d logit(stay), with j the steps beyond M
  j <- beyond
  go_pmf <- ifelse(d <= M, 0, pmf_all * ((j - 1) * (1 - stay) - stay))[seq_len(n - 1L)]
  go_surv <- ifelse(d <= M, 0, surv_tail * (j - 1) * (1 - stay))
  out$d_pmf <- cbind(matrix(d_pmf, n - 1L), go_pmf)
  out$d_surv <- cbind(matrix(d_surv, n), go_surv)
  out
}

# Columns of a custom distribution from the parameters `par` of one state;
# derivatives by central differences where the user gave none.
custom_columns <- function(par, n, pmf, surv, d_pmf, d_surv, derivatives) {
  d_all <- seq_len(n)
  column_pmf <- function(par) as.double(pmf(seq_len(n - 1L), par))
  column_surv <- function(par) {
    if (is.null(surv)) return(survivor_table(c(column_pmf(par), 0))[d_all, 1L])
    value <- as.double(surv(d_all, par))
    value[1L] <- 1
    value
  }
  out <- list(pmf = column_pmf(par), surv = column_surv(par))
  if (length(out$pmf) != n - 1L || length(out$surv) != n) {
    stop("the `pmf` and `surv` of the custom sojourn must give one value per length",
         call. = FALSE)
  }
  if (!derivatives) return(out)
  differences <- function(f) {
    vapply(seq_along(par), function(j) {
      h <- 1e-5 * max(1, abs(par[[j]]))
      up <- down <- par
      up[j] <- par[[j]] + h
      down[j] <- par[[j]] - h
      (f(up) - f(down)) / (2 * h)
    }, numeric(length(f(par))))
  }
  out$d_pmf <- if (!is.null(d_pmf)) matrix(d_pmf(seq_len(n - 1L), par), n - 1L)
               else matrix(differences(column_pmf), n - 1L)
  out$d_surv <- if (!is.null(d_surv)) {
    value <- matrix(d_surv(d_all, par), n)
    value[1L, ] <- 0
    value
  } else matrix(differences(column_surv), n)
  out
}
