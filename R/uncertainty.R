# What the standard errors of a fit can and cannot say: the pieces of
# invert_hessian() (R/fit.R) that look at the model rather than at the
# Hessian alone.

# The reasons a parameter has no standard error, most telling first.
se_reasons <- c("alike", "censored", "wide", "corner", "boundary", "flat", "singular")

# The most telling of `reasons`, NA for none.
first_reason <- function(reasons) {
  reasons <- reasons[!is.na(reasons)]
  if (length(reasons) == 0L) NA_character_ else se_reasons[min(match(reasons, se_reasons))]
}

# The groups of working parameters that are log ratios of probabilities to
# a reference: each row of the transition matrix with two or more moves,
# the first state's distribution (estimated from several series; from a
# single one it is always at a corner), for non-parametric sojourns, the
# lengths of each state, and for a categorical emission, its levels in
# each state.  A group has `p`, the probabilities of its members;
# `index`, the working parameter of each member (NA for the reference);
# `natural`, their names in natural_coef(); `states`, the state each member
# stands for (NULL for lengths); `row`, the state whose row or lengths it
# is (NA for the first state).
softmax_groups <- function(par, model, at = unpack(par, model)) {
  # each part's groups, their positions in the part's working parameters
  # made positions in the whole vector
  placed <- function(groups, index) {
    lapply(groups, function(g) {
      g$index <- index[g$index]
      g
    })
  }
  c(placed(model$transitions$groups(at, model), model$index$trans),
    placed(model$init$groups(at$init_dist, model), model$index$init),
    if (!is.null(model$sojourn$groups)) {
      placed(model$sojourn$groups(unname(par[model$index$sojourn]), model), model$index$sojourn)
    },
    # the probabilities of the levels of a categorical emission, by state
    if (!is.null(model$emission$groups)) {
      placed(model$emission$groups(at$theta, model$n_states), model$index$emission)
    })
}

# The same groups with the largest probability of each as reference, and
# the matrix `a` that takes the working parameters so written to those of
# the fit (par = a %*% new, and a is its own inverse).  Fixing a move at a
# boundary then fixes that move alone: with a reference at the boundary,
# every log ratio of the group would be.
reference_change <- function(groups, n) {
  a <- diag(n)
  for (g in seq_along(groups)) {
    group <- groups[[g]]
    r <- which(is.na(group$index))
    s <- which.max(group$p)
    if (length(s) == 0L || s == r) next  # no largest where all are NaN
    at_s <- group$index[s]
    others <- group$index[-c(r, s)]
    # log(p_r / p_s) takes the place of log(p_s / p_r), and every other
    # log(p_k / p_r) is log(p_k / p_s) - log(p_r / p_s)
    a[at_s, at_s] <- -1
    a[others, at_s] <- -1
    group$index[r] <- at_s
    group$index[s] <- NA
    groups[[g]] <- group
  }
  list(matrix = a, groups = groups)
}

# x %*% a summing only the terms where `a` is not zero, so that a NaN in a
# column of `x` reaches only the columns that use it.
mix_columns <- function(x, a) {
  out <- x
  for (j in seq_len(ncol(a))) {
    used <- which(a[, j] != 0)
    if (length(used) == 1L && used == j && a[j, j] == 1) next
    out[, j] <- x[, used, drop = FALSE] %*% a[used, j]
  }
  out
}

# The state of each working parameter of the emissions, stored state by
# state within each parameter, and of the sojourns, as they say.
emission_states <- function(model) {
  rep_len(seq_len(model$n_states), length(model$index$emission))
}
sojourn_states <- function(model) model$sojourn$states(model)

# The working parameters whose scale is a log or logit of one natural
# parameter, where a standard error says the same in any units: an
# interval of plus or minus 2 standard errors spans a factor exp(4 se).
unit_free <- function(model) {
  out <- rep(FALSE, length(model$names))
  family <- model$emission
  if (is.null(family$report)) {
    links <- vapply(family$link, `[[`, character(1), "name")
    out[model$index$emission] <- rep(links %in% c("log", "logit"), each = model$n_states)
  }
  if (model$sojourn$unit_free) {
    working <- model$sojourn$natural_map(model)$working
    out[model$index$sojourn[working[!is.na(working)]]] <- TRUE
  }
  out
}

# States seen on the most probable path of every series only in sojourns
# cut by the end of their series (the first sojourn of a series starts
# with it and is whole): the data hold no sojourn of theirs in full, and
# bound its length from below only.
censored_states <- function(inputs, model) {
  K <- model$n_states
  if (K == 1L) return(integer(0))
  seen <- whole <- logical(K)
  for (i in seq_along(model$y)) {
    start <- model_start(inputs, i)
    path <- decode_series("viterbi", start$init_dist, model_trans(inputs, i),
                          inputs$durations[[i]], inputs$emis[[i]], start$first)
    runs <- rle(as.integer(path))$values
    runs <- runs[!is.na(runs)]
    seen[runs] <- TRUE
    whole[utils::head(runs, -1L)] <- TRUE
  }
  which(seen & !whole)
}

# Sets of two or more states whose emission densities differ, summed over
# every observation of every series, by less than `tolerance` in
# log-likelihood: no assignment of the observations to one or the other
# changes the likelihood by more, so the data cannot tell them apart.
alike_states <- function(inputs, model, tolerance = 0.01) {
  K <- model$n_states
  if (K == 1L) return(list())
  gap <- matrix(0, K, K)
  for (i in seq_along(model$y)) {
    logs <- log(inputs$emis[[i]][model$observed_at[[i]], , drop = FALSE])
    for (k in seq_len(K - 1L)) {
      for (l in (k + 1L):K) {
        if (gap[k, l] >= tolerance) next
        d <- abs(logs[, k] - logs[, l])
        gap[k, l] <- gap[k, l] + sum(d[!is.nan(d)])  # NaN: both impossible
      }
    }
  }
  # sets of states linked by pairs alike
  set <- seq_len(K)
  for (k in seq_len(K - 1L)) {
    for (l in (k + 1L):K) {
      if (gap[k, l] < tolerance) set[set == set[l]] <- set[k]
    }
  }
  sets <- unname(split(seq_len(K), set))
  sets[lengths(sets) >= 2L]
}

# Which working parameters (in the coordinates of `groups`, from
# reference_change()) are of states that the data cannot tell apart
# (`alike`, sets of states) or are the sojourn parameters of states seen
# only in sojourns cut by the end of a series (`censored`): "alike",
# "censored" or NA for each.  The parameters of states alike are their
# emission and sojourn parameters, their rows of transitions, and the
# moves into them from a row (or a first state) that may go to two of
# them, whose split between those is not determined; with one of them the
# reference of that row, every move of the row.
structural_reasons <- function(model, groups, alike, censored) {
  out <- rep(NA_character_, length(model$names))
  out[model$index$sojourn[sojourn_states(model) %in% censored]] <- "censored"
  if (length(alike) == 0L) return(out)
  same <- unlist(alike)
  flag <- function(index) out[index[!is.na(index)]] <<- "alike"
  flag(model$index$emission[emission_states(model) %in% same])
  flag(model$index$sojourn[sojourn_states(model) %in% same])
  for (g in groups) {
    if (is.null(g$states)) next
    if (!is.na(g$row) && g$row %in% same) {
      flag(g$index)
      next
    }
    for (set in alike) {
      inside <- g$states %in% set
      if (sum(inside) < 2L) next
      flag(if (any(inside & is.na(g$index))) g$index else g$index[inside])
    }
  }
  flag(model$index$trans[model$transitions$alike(model, alike)])
  out
}

# The notes on the natural-scale parameters without standard error, one
# per reason; `reason` is named by parameter.
standard_error_notes <- function(reason, alike, censored, sojourn_names) {
  by <- function(r) names(reason)[!is.na(reason) & reason == r]
  notes <- character(0)
  for (set in alike) {
    notes <- c(notes, sprintf(paste(
      "the data cannot tell %s apart: their emission densities differ by less than 0.01",
      "in log-likelihood over all the observations; their parameters have no standard",
      "errors (consider fewer states)"), sprintf("states %s", and_list(set))))
  }
  for (m in censored) {
    mine <- intersect(by("censored"), sojourn_names(m))
    if (length(mine) == 0L) next
    notes <- c(notes, sprintf(paste(
      "the data do not determine %s: state %d is seen only in a sojourn cut by the end of the",
      "series, which bounds its length from below only; no standard error (the profile",
      "interval of confint(method = \"profile\") is one-sided)"), and_list(mine), m))
  }
  if (length(by("wide"))) {
    notes <- c(notes, sprintf(paste(
      "the data do not determine %s: %s standard error on the working scale is above 5,",
      "where a Wald interval would span more than 8 orders of magnitude; no standard error",
      "(confint(method = \"profile\") follows the log-likelihood instead)"),
      and_list(by("wide")), if (length(by("wide")) == 1L) "its" else "their"))
  }
  if (length(by("boundary"))) {
    notes <- c(notes, sprintf(paste(
      "%s at a boundary of the parameter space: no standard error, and the other parameters",
      "are given with %s held there"),
      if (length(by("boundary")) == 1L) paste(by("boundary"), "is")
      else paste(and_list(by("boundary")), "are"),
      if (length(by("boundary")) == 1L) "it" else "them"))
  }
  if (length(by("flat"))) {
    notes <- c(notes, sprintf("the log-likelihood is not curved in %s: no standard error",
                              and_list(by("flat"))))
  }
  if (length(by("singular"))) {
    notes <- c(notes, sprintf(paste("the Hessian is singular or not positive definite in the",
                                    "direction of %s: no standard error"),
                              and_list(by("singular"))))
  }
  if (length(by("corner"))) {
    notes <- c(notes, paste("with a single series the distribution of the first state is",
                            "estimated at a corner of the simplex, as expected"))
  }
  notes
}

# The number of observed values of the series (each variable of each
# time point).
observation_count <- function(model) {
  sum(vapply(model$y, function(s) sum(!is.na(s)), numeric(1)))
}
