# Transitions between sojourns and the first state.
#
# Row l of the transition matrix puts its probability on the states that a
# sojourn in l may move to, `moves[[l]]` (by default every other state),
# through a softmax with the first of them as reference; a row with a single
# move has no free parameter.  The first state's distribution is either
# estimated (a softmax with state 1 as reference) or fixed by the user.
#
# The transitions of a model are an object (class "hsmm_transitions") with
# the protocol of the sojourns (R/sojourns.R): `moves`, `matrix` (the 0/1
# matrix of allowed moves), `words` (for print()), `by_time` (whether the
# matrices change with the time point), `compiled` (its kind in the
# compiled objective, `transition_code`, or NULL), and functions of the working
# transition parameters `w` of a `model`:
#   names(model)            the names of the working parameters;
#   unpack(w, model)        `trans`, the matrix (with covariates, at the
#                           centre of the design), and `coef`, the
#                           coefficients by row where there are covariates;
#   series(at, model, i)    the matrix, or K x K x T array, of series `i`,
#                           from unpack()'s `at`;
#   gradient(g_trans, trans, model, i)
#                           the derivative of the log-likelihood of series
#                           `i`, from that with respect to its `trans`;
#   working(trans, model)   working parameters that give the matrix `trans`
#                           (or come as near as the covariates allow);
#   natural(at, w, model)   the natural parameters, a named vector;
#   table(at, model)        the coefficient tables for `fit$natural`, or NULL;
#   boundary(at, model)     which working parameters are at a boundary;
#   groups(at, model)       the rows that are log ratios of probabilities,
#                           as softmax_groups() has them (`index` in `w`);
#   natural_map(model)      as for sojourns: for each natural parameter, the
#                           working one it is a monotone function of;
#   from_natural(given, model)
#                           working parameters from the coefficient tables
#                           of another fit, or NULL;
#   alike(model, alike)     the working parameters that states the data
#                           cannot tell apart leave undetermined, beyond
#                           those of the groups.
# A new transition model is one constructor here.  The first state is an
# object too (class "hsmm_init"), below.

new_transitions <- function(class, moves, words, ..., by_time = FALSE) {
  structure(list(moves = moves, matrix = moves_matrix(moves), words = words,
                 by_time = by_time,
                 compiled = if (class %in% names(transition_code)) class, ...),
            class = c(class, "hsmm_transitions"))
}

# The transitions of `moves`, with the design of `transition_formula` or
# NULL.
make_transitions <- function(moves, design = NULL) {
  if (!is.null(design)) return(covariate_moves(moves, design))
  if (all(lengths(moves) <= 1L)) return(fixed_moves(moves))
  free_moves(moves)
}

# Every state with a single move (two states, a cycle): no parameters.
fixed_moves <- function(moves) {
  K <- length(moves)
  nothing <- function(...) NULL
  new_transitions("fixed_moves", moves,
    if (K == 2L) "the states alternate"
    else if (K > 2L) sprintf("%d of the %d moves to another state", K, K * (K - 1L))
    else "none",
    names = function(model) character(0),
    unpack = function(w, model) list(trans = transition_matrix(w, moves)),
    series = function(at, model, i) at$trans,
    gradient = nothing, working = nothing, natural = nothing, table = nothing,
    boundary = function(at, model) logical(0),
    groups = function(at, model) list(),
    natural_map = function(model) list(working = integer(0), transform = list()),
    from_natural = nothing,
    alike = function(model, alike) integer(0))
}

# Free probabilities of the moves of each row, log ratios to its first.
free_moves <- function(moves) {
  K <- length(moves)
  rows <- free_rows(moves)
  new_transitions("free_moves", moves,
    if (all(lengths(moves) == K - 1L)) "every move to another state"
    else sprintf("%d of the %d moves to another state", sum(lengths(moves)), K * (K - 1L)),
    names = function(model) trans_parameter_names(moves),
    unpack = function(w, model) list(trans = transition_matrix(w, moves)),
    series = function(at, model, i) at$trans,
    gradient = function(g_trans, trans, model, i) trans_gradient(g_trans, trans, moves),
    working = function(trans, model) trans_working(trans, moves),
    natural = function(at, w, model) trans_natural(at$trans, moves),
    table = function(at, model) NULL,
    boundary = function(at, model) as.logical(trans_boundary(at$trans, moves)),
    groups = function(at, model) {
      used <- 0L
      lapply(rows, function(l) {
        to <- moves[[l]]
        free <- length(to) - 1L
        group <- list(p = at$trans[l, to], index = c(NA, used + seq_len(free)),
                      natural = sprintf("trans[%d,%d]", l, to), states = to, row = l)
        used <<- used + free
        group
      })
    },
    natural_map = function(model) {
      n <- sum(lengths(moves)[rows])
      list(working = rep(NA_integer_, n), transform = vector("list", n))
    },
    from_natural = function(given, model) NULL,
    alike = function(model, alike) integer(0))
}

# A multinomial logit by time point for the rows with two or more moves
# (see the covariates below), whose design is `model$designs$transition`
# (`design`, the fit's own, names the formula).
covariate_moves <- function(moves, design) {
  K <- length(moves)
  design_of <- function(model) model$designs$transition
  # the row of each coefficient: row by row, move by move, covariate by covariate
  coefficient_rows <- function(model) {
    p <- length(design_of(model)$columns)
    unlist(lapply(seq_along(moves), function(l) rep(l, p * max(length(moves[[l]]) - 1L, 0L))))
  }
  plain <- free_moves(moves)
  new_transitions("covariate_moves", moves,
                  paste0(plain$words, ", multinomial logit ", deparse1(design$formula)),
                  by_time = TRUE,
    names = function(model) trans_coefficient_names(moves, design_of(model)$columns),
    unpack = function(w, model) {
      centre <- design_of(model)$centre
      coef <- trans_coefficients(w, moves, ncol(centre$x))
      list(trans = transition_array(coef, moves, centre$x, centre$offset)[, , 1L], coef = coef)
    },
    series = function(at, model, i) {
      d <- design_rows(design_of(model), i)
      transition_array(at$coef, moves, d$x, d$offset)
    },
    gradient = function(g_trans, trans, model, i) {
      transition_array_gradient(g_trans, trans, moves, design_rows(design_of(model), i)$x)
    },
    working = function(trans, model) trans_coefficients_from(trans, moves, design_of(model)),
    natural = function(at, w, model) stats::setNames(unname(w), model$names[model$index$trans]),
    table = function(at, model) {
      trans_regression_tables(at$coef, moves, design_of(model)$columns)
    },
    # a coefficient has no boundary
    boundary = function(at, model) rep(FALSE, length(model$index$trans)),
    groups = function(at, model) list(),
    natural_map = function(model) {
      n <- length(model$index$trans)
      list(working = seq_len(n), transform = rep(list(identity), n))
    },
    # the coefficient tables of a fit with the same covariates and moves
    # (`trans_regression` of `fit$natural`); NULL for anything else, whose
    # transition matrix then serves as the start
    from_natural = function(given, model) {
      if (is.null(given)) return(NULL)
      coefficients <- unlist(lapply(given, as.vector))
      names <- unlist(lapply(names(given), function(state) {
        table <- given[[state]]
        l <- sub("state ", "", state, fixed = TRUE)
        k <- sub("state ", "", colnames(table), fixed = TRUE)
        as.vector(outer(rownames(table), k, function(x, k) sprintf("trans[%s,%s]:%s", l, k, x)))
      }))
      wanted <- model$names[model$index$trans]
      if (!identical(names, wanted) || !is.numeric(coefficients) ||
          any(!is.finite(coefficients))) {
        return(NULL)
      }
      unname(coefficients)
    },
    # coefficients are log odds against a row's first move: a row that may
    # go to two states alike has none determined
    alike = function(model, alike) {
      same <- unlist(alike)
      touched <- vapply(seq_along(moves), function(l) {
        l %in% same || any(vapply(alike, function(set) sum(moves[[l]] %in% set) >= 2L,
                                  logical(1)))
      }, logical(1))
      which(touched[coefficient_rows(model)])
    })
}

has_covariates.covariate_moves <- function(part) TRUE
without_covariates.covariate_moves <- function(part) free_moves(part$moves)

#' @export
print.hsmm_transitions <- function(x, ...) {
  cat("Transitions:", x$words, "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# The first state
# ---------------------------------------------------------------------------
#
# An object (class "hsmm_init") with `fixed` (the distribution, or NULL
# where it is estimated), `words`, and functions of the working parameters
# of the first state of a `model`, as the transitions have them: names(),
# unpack(w, model) (the distribution), gradient(g, p) (from the derivative
# with respect to the distribution `p`), working(p, model), natural(p,
# model), boundary(p, model), groups(p, model), and at_corner(model) and
# corners(model): with a single series the likelihood is linear in the
# distribution, whose estimate is then always a corner of the simplex, and
# the working parameters of each corner.

new_init <- function(class, words, fixed = NULL, ...) {
  structure(list(words = words, fixed = fixed, ...), class = c(class, "hsmm_init"))
}

# Estimated, with state 1 as reference.
estimated_init <- function() {
  new_init("estimated_init", "estimated",
    names = function(model) sprintf("log(init[%d]/init[1])", seq_len(model$n_states)[-1L]),
    unpack = function(w, model, at) softmax(unname(w)),
    gradient = function(g, p) softmax_gradient(g, p),
    # uniform without `p`; probabilities kept away from 0
    working = function(p, model) {
      if (is.null(p)) return(numeric(model$n_states - 1L))
      p <- pmax(p, 1e-8)
      log(p[-1L] / p[1L])
    },
    natural = function(p, model) {
      if (model$n_states > 1L) stats::setNames(p, sprintf("init[%d]", seq_len(model$n_states)))
    },
    boundary = function(p, model) {
      if (length(model$y) == 1L) return(rep(TRUE, model$n_states - 1L))
      near_edge(p[-1L]) | near_edge(p[1L])
    },
    groups = function(p, model) {
      K <- model$n_states
      if (K == 1L || length(model$y) == 1L) return(list())
      list(list(p = p, index = c(NA, seq_len(K - 1L)), natural = sprintf("init[%d]", seq_len(K)),
                states = seq_len(K), row = NA_integer_))
    },
    at_corner = function(model) length(model$y) == 1L,
    # each corner as par_from_parts() makes one: 1e-8 elsewhere
    corners = function(model) {
      K <- model$n_states
      if (length(model$y) > 1L || K == 1L) return(list())
      lapply(seq_len(K), function(k) {
        corner <- replace(rep(1e-8, K), k, 1)
        log(corner[-1L] / corner[1L])
      })
    })
}

# A first state with no parameters of its own: its answers to the
# questions about parameters, with the others in `...`.
parameterless_init <- function(class, words, ...) {
  nothing <- function(...) NULL
  new_init(class, words, ...,
    names = function(model) character(0),
    gradient = nothing, natural = nothing,
    working = function(p, model) numeric(0),
    boundary = function(p, model) logical(0),
    groups = function(p, model) list(),
    at_corner = function(model) FALSE,
    corners = function(model) list())
}

# Fixed by the user: no parameters.
fixed_init <- function(p) {
  parameterless_init("fixed_init", paste("fixed at", paste(format(p), collapse = ", ")),
                     fixed = p, unpack = function(w, model, at) p)
}

# The long-run share of time, the chain having run long before the series
# began: no parameters of its own.  The state at each series' first time
# point follows the stationary distribution of the transitions (those of
# its first time point, where covariates give a matrix by time) weighted
# by the mean sojourn lengths, and the first sojourn's remaining length
# the forward recurrence time of the sojourns of the series' start
# (stationary_init() and duration_remaining(), R/first-sojourn.R); the
# sojourns' first_sojourns() give those lengths.  `prepare(at, model,
# derivatives)` gives a function of a series (its index, transitions and
# durations) with its `init_dist`, `first` and, with `derivatives`, the
# chain rule from the sweeps' derivatives to those of the transitions and
# the sojourns (stationary_gradient()).  `unpack()` gives the share at the
# centre of the designs, which the fit reports.  No compiled form: the
# objective is R's.
stationary_start <- function() {
  parameterless_init("stationary_start", "stationary (the long-run share of time)",
                     compiled = FALSE, shown = TRUE,
    unpack = function(w, model, at) {
      firsts <- model$sojourn$first_sojourns(at$sojourn, model, FALSE)
      series_start(at$trans, firsts$durations(NULL, NULL), model$n_states)$init_dist
    },
    prepare = function(at, model, derivatives) {
      firsts <- model$sojourn$first_sojourns(at$sojourn, model, derivatives)
      by_series <- isTRUE(firsts$by_series) || isTRUE(model$transitions$by_time)
      kept <- NULL
      function(i, trans, durations) {
        start <- if (!by_series && !is.null(kept)) kept else {
          first_trans <- if (is.matrix(trans)) trans else trans[, , 1L]
          series_start(first_trans, firsts$durations(i, durations), model$n_states)
        }
        if (!by_series) kept <<- start
        if (derivatives) {
          start$gradient <- function(g) stationary_gradient(g, start, firsts, i, durations)
        }
        start
      }
    },
    # sojourns whose share is not defined even at the data's start
    check = function(model, call) {
      at <- unpack(data_start(model), model)
      if (!anyNA(at$init_dist)) return(invisible())
      argument_error(sprintf(paste("`init_dist = \"stationary\"` needs the mean length of the %s",
                                   "sojourns, which is not known at the starting values: their",
                                   "probabilities must reach 0 within %d lengths (a distribution",
                                   "with a lighter tail, or the default `init_dist`)"),
                             model$sojourn$label, whole_longest), call)
    })
}

# The first state of a nested model with another number of states: the
# stationary start stays; any other is estimated.
init_for_states <- function(init) UseMethod("init_for_states")
init_for_states.default <- function(init) estimated_init()
init_for_states.stationary_start <- function(init) init

#' @export
print.hsmm_init <- function(x, ...) {
  cat("First state:", x$words, "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# The arithmetic of the moves
# ---------------------------------------------------------------------------

# Every other state: a sojourn is never followed by one in the same state.
default_moves <- function(K) lapply(seq_len(K), function(l) setdiff(seq_len(K), l))

# The names of the working transition parameters.
trans_parameter_names <- function(moves) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) >= 2L) sprintf("log(trans[%d,%d]/trans[%d,%d])", l, to[-1L], l, to[1L])
  }))
}

# The transition matrix at working parameters `eta`.
transition_matrix <- function(eta, moves) {
  K <- length(moves)
  if (K == 1L) return(matrix(1))
  trans <- matrix(0, K, K)
  used <- 0L
  for (l in seq_len(K)) {
    to <- moves[[l]]
    free <- length(to) - 1L
    trans[l, to] <- softmax(eta[used + seq_len(free)])
    used <- used + free
  }
  trans
}

# Working parameters of a transition matrix, the probabilities of the
# allowed moves kept away from 0.
trans_working <- function(trans, moves) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) < 2L) return(NULL)
    p <- pmax(trans[l, to], 1e-8)
    log(p[-1L] / p[1L])
  }))
}

# Derivative with respect to the log ratios of a softmax, from that with
# respect to the probabilities `p` (reference first).
softmax_gradient <- function(g, p) {
  (p * (g - sum(p * g)))[-1L]
}

trans_gradient <- function(g_trans, trans, moves) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) >= 2L) softmax_gradient(g_trans[l, to], trans[l, to])
  }))
}

# The estimated transition probabilities, named "trans[l,k]", row by row:
# the rows with more than one move.
trans_natural <- function(trans, moves) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) >= 2L) stats::setNames(trans[l, to], sprintf("trans[%d,%d]", l, to))
  }))
}

# Which working transition parameters are at a boundary: a probability of
# the row within 1e-6 of 0 or 1.
trans_boundary <- function(trans, moves) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) >= 2L) near_edge(trans[l, to[-1L]]) | near_edge(trans[l, to[1L]])
  }))
}

# The allowed moves from a user's 0/1 matrix `transitions`, or the default.
check_transitions <- function(transitions, K, call) {
  if (is.null(transitions)) return(default_moves(K))
  if (K == 1L) argument_error("`transitions` needs at least 2 states, got `n_states = 1`", call)
  if (is.logical(transitions) && is.matrix(transitions)) transitions <- transitions * 1
  if (!is_number_matrix(transitions) || !identical(dim(transitions), as.integer(c(K, K))) ||
      anyNA(transitions) || !all(transitions %in% c(0, 1))) {
    argument_error(sprintf("`transitions` must be a %d x %d matrix of 0s and 1s, got %s", K, K,
                           describe(transitions)), call)
  }
  if (any(diag(transitions) != 0)) {
    argument_error(sprintf(paste("`transitions` must have 0 on its diagonal (a sojourn ends",
                                 "with a move to another state), got 1 in row %d"),
                           which(diag(transitions) != 0)[1L]), call)
  }
  stuck <- which(rowSums(transitions) == 0)
  if (length(stuck) > 0L) {
    argument_error(sprintf(paste("`transitions` must allow at least one move from each state,",
                                 "got none from state %d"),
                           stuck[1L]), call)
  }
  lapply(seq_len(K), function(l) which(transitions[l, ] == 1))
}

# The 0/1 matrix of allowed moves.
moves_matrix <- function(moves) {
  K <- length(moves)
  out <- matrix(0, K, K)
  for (l in seq_len(K)) out[l, moves[[l]]] <- 1
  out
}

# The first state: estimated (NULL), stationary, or fixed by `init_dist`.
check_init_dist <- function(init_dist, K, call) {
  if (is.null(init_dist)) return(estimated_init())
  if (is.character(init_dist)) {
    if (length(init_dist) == 1L && !is.na(init_dist) && nzchar(init_dist) &&
        startsWith("stationary", init_dist)) {
      return(stationary_start())
    }
    argument_error(sprintf(paste("`init_dist` must be NULL, \"stationary\" or %d probabilities",
                                 "that sum to 1, got %s"), K, describe(init_dist)), call)
  }
  if (!is_number_vector(init_dist) || length(init_dist) != K || any(!is.finite(init_dist)) ||
      any(init_dist < 0) || abs(sum(init_dist) - 1) > 1e-8) {
    argument_error(sprintf("`init_dist` must be %d probabilities that sum to 1, got %s", K,
                           describe(init_dist)), call)
  }
  fixed_init(as.double(init_dist) / sum(init_dist))
}

# ---------------------------------------------------------------------------
# Covariates on the transitions
# ---------------------------------------------------------------------------
#
# With a `transition_formula`, row l moves to `to = moves[[l]]` at the end
# of a sojourn at time t with probabilities softmax(eta_t), where
# eta_t[k] = x_t' beta[l, k] + offset_t for the moves after the first and 0
# for the first, the reference.  The coefficients sit in the working vector
# row by row, move by move, covariate by covariate.

# The states with a free row: two or more moves.
free_rows <- function(moves) which(lengths(moves) >= 2L)

# The names of the transition coefficients, "trans[l,k]:x".
trans_coefficient_names <- function(moves, covariates) {
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) >= 2L) {
      as.vector(outer(covariates, to[-1L], function(x, k) sprintf("trans[%d,%d]:%s", l, k, x)))
    }
  }))
}

# The coefficients of each row, a (covariates x moves after the first)
# matrix, NULL for a row without free parameter; `beta` is the transition
# part of the working vector.
trans_coefficients <- function(beta, moves, n_covariates) {
  used <- 0L
  lapply(moves, function(to) {
    free <- length(to) - 1L
    if (free < 1L) return(NULL)
    b <- matrix(beta[used + seq_len(n_covariates * free)], n_covariates, free)
    used <<- used + n_covariates * free
    b
  })
}

# The probabilities of a row's moves (reference first, one column each) at
# each row of the model matrix `x`.
move_probabilities <- function(b, x, offset) {
  eta <- x %*% b
  if (!is.null(offset)) eta <- eta + offset
  eta <- cbind(0, eta)
  top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
  z <- exp(eta - top)
  z / rowSums(z)
}

# The transition matrix at each row of `x`: a K x K x T array whose slice t
# is used when a sojourn ends at time t.
transition_array <- function(coefficients, moves, x, offset = NULL) {
  K <- length(moves)
  out <- array(0, c(K, K, nrow(x)))
  for (l in seq_len(K)) {
    to <- moves[[l]]
    out[l, to, ] <- if (length(to) == 1L) 1 else t(move_probabilities(coefficients[[l]], x, offset))
  }
  out
}

# The derivative with respect to the coefficients, from `g_trans`, that with
# respect to each entry of the array `trans` (as hsmm_gradient() gives it):
# for row l at time t, the softmax's chain rule, then summed over time
# with the covariates as weights.
transition_array_gradient <- function(g_trans, trans, moves, x) {
  n <- dim(trans)[3L]
  unlist(lapply(seq_along(moves), function(l) {
    to <- moves[[l]]
    if (length(to) < 2L) return(NULL)
    p <- matrix(trans[l, to, ], length(to), n)
    g <- matrix(g_trans[l, to, ], length(to), n)
    d <- p * (g - rep(colSums(p * g), each = length(to)))
    crossprod(x, t(d[-1L, , drop = FALSE]))
  }))
}

# Coefficients that give the transition matrix `trans` at every time
# point, or as near as the model matrix of `design` allows (least squares
# on the log ratios): the intercept, with slopes 0, where there is one.
trans_coefficients_from <- function(trans, moves, design) {
  x <- design_matrix(design)
  offset <- unlist(design$offset)
  if (is.null(offset)) offset <- 0
  ratios <- trans_working(trans, moves)
  as.vector(vapply(ratios, function(v) {
    stats::lm.fit(x, rep(v, nrow(x)) - offset)$coefficients
  }, numeric(ncol(x))))
}

# The transition coefficients by row (for print() and `fit$natural`): a
# matrix per state with free moves, one row per covariate and one column
# per move after the reference.
trans_regression_tables <- function(coefficients, moves, covariates) {
  tables <- lapply(seq_along(moves), function(l) {
    b <- coefficients[[l]]
    if (is.null(b)) return(NULL)
    dimnames(b) <- list(covariates, sprintf("state %d", moves[[l]][-1L]))
    b
  })
  names(tables) <- sprintf("state %d", seq_along(moves))
  tables[!vapply(tables, is.null, logical(1))]
}
