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
softmax_groups <- function(par, layout, model = unpack(par, layout)) {
  K <- layout$n_states
  groups <- list()
  if (K > 1L && is.null(layout$trans_design)) {
    used <- 0L
    for (l in seq_along(layout$moves)) {
      to <- layout$moves[[l]]
      if (length(to) < 2L) next
      free <- length(to) - 1L
      groups[[length(groups) + 1L]] <- list(
        p = model$trans[l, to], index = c(NA, layout$index$trans[used + seq_len(free)]),
        natural = sprintf("trans[%d,%d]", l, to), states = to, row = l)
      used <- used + free
    }
  }
  if (K > 1L && is.null(layout$init_fixed) && length(layout$y) > 1L) {
    groups[[length(groups) + 1L]] <- list(
      p = model$init_dist, index = c(NA, layout$index$init),
      natural = sprintf("init[%d]", seq_len(K)), states = seq_len(K), row = NA_integer_)
  }
  if (!is.null(layout$sojourn$groups)) {
    for (g in layout$sojourn$groups(unname(par[layout$index$sojourn]), layout)) {
      g$index <- layout$index$sojourn[g$index]
      groups[[length(groups) + 1L]] <- g
    }
  }
  # the probabilities of the levels of a categorical emission, by state
  if (!is.null(layout$family$groups)) {
    for (g in layout$family$groups(model$theta, K)) {
      g$index <- layout$index$emission[g$index]
      groups[[length(groups) + 1L]] <- g
    }
  }
  groups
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

# The state of each working parameter of the emissions and of the
# sojourns, stored state by state within each parameter, except the
# coefficients of a `sojourn_formula`, stored state after state.
emission_states <- function(layout) {
  rep_len(seq_len(layout$n_states), length(layout$index$emission))
}
sojourn_states <- function(layout) {
  n <- length(layout$index$sojourn)
  if (!is.null(layout$design)) rep(seq_len(layout$n_states), each = n / layout$n_states)
  else rep_len(seq_len(layout$n_states), n)
}

# The row of each transition coefficient of a `transition_formula`: row by
# row, move by move, covariate by covariate.
coefficient_rows <- function(layout) {
  p <- ncol(layout$trans_centre$x)
  unlist(lapply(seq_along(layout$moves), function(l) {
    rep(l, p * max(length(layout$moves[[l]]) - 1L, 0L))
  }))
}

# The working parameters whose scale is a log or logit of one natural
# parameter, where a standard error says the same in any units: an
# interval of plus or minus 2 standard errors spans a factor exp(4 se).
unit_free <- function(layout) {
  out <- rep(FALSE, length(layout$names))
  family <- layout$family
  if (is.null(family$report)) {
    links <- vapply(family$link, `[[`, character(1), "name")
    out[layout$index$emission] <- rep(links %in% c("log", "logit"), each = layout$n_states)
  }
  if (is.null(layout$design) && layout$sojourn$kind %in% c("poisson", "negbin", "geometric",
                                                           "nonparametric")) {
    working <- layout$sojourn$natural_map(layout)$working
    out[layout$index$sojourn[working[!is.na(working)]]] <- TRUE
  }
  out
}

# States seen on the most probable path of every series only in sojourns
# cut by the end of their series (the first sojourn of a series starts
# with it and is whole): the data hold no sojourn of theirs in full, and
# bound its length from below only.
censored_states <- function(model, layout) {
  K <- layout$n_states
  if (K == 1L) return(integer(0))
  seen <- whole <- logical(K)
  for (i in seq_along(layout$y)) {
    path <- decode_series("viterbi", model$init_dist, model_trans(model, i),
                          model$durations[[i]], model$emis[[i]])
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
alike_states <- function(model, layout, tolerance = 0.01) {
  K <- layout$n_states
  if (K == 1L) return(list())
  gap <- matrix(0, K, K)
  for (i in seq_along(layout$y)) {
    logs <- log(model$emis[[i]][layout$observed_at[[i]], , drop = FALSE])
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
structural_reasons <- function(layout, groups, alike, censored) {
  out <- rep(NA_character_, length(layout$names))
  out[layout$index$sojourn[sojourn_states(layout) %in% censored]] <- "censored"
  if (length(alike) == 0L) return(out)
  same <- unlist(alike)
  flag <- function(index) out[index[!is.na(index)]] <<- "alike"
  flag(layout$index$emission[emission_states(layout) %in% same])
  flag(layout$index$sojourn[sojourn_states(layout) %in% same])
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
  if (!is.null(layout$trans_design)) {
    # coefficients are log odds against a row's first move: a row that may
    # go to two states alike has none determined
    touched <- vapply(seq_along(layout$moves), function(l) {
      l %in% same || any(vapply(alike, function(set) sum(layout$moves[[l]] %in% set) >= 2L,
                                logical(1)))
    }, logical(1))
    flag(layout$index$trans[touched[coefficient_rows(layout)]])
  }
  out
}

# "a", "a and b", "a, b and c".
and_list <- function(x) {
  if (length(x) <= 1L) return(paste(x))
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# The first few of `names`, and how many more: "a, b, c and 5 more".
first_few <- function(names, few = 4L) {
  if (length(names) <= few + 1L) return(and_list(names))
  sprintf("%s and %d more", paste(names[seq_len(few)], collapse = ", "), length(names) - few)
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
observation_count <- function(layout) {
  sum(vapply(layout$y, function(s) sum(!is.na(s)), numeric(1)))
}
