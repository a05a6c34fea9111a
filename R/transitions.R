# Transitions between sojourns and the first state.
#
# Row l of the transition matrix puts its probability on the states that a
# sojourn in l may move to, `moves[[l]]` (by default every other state),
# through a softmax with the first of them as reference; a row with a single
# move has no free parameter.  The first state's distribution is either
# estimated (a softmax with state 1 as reference) or fixed by the user.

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

# A fixed distribution of the first state, or NULL to estimate it.
check_init_dist <- function(init_dist, K, call) {
  if (is.null(init_dist)) return(NULL)
  if (!is_number_vector(init_dist) || length(init_dist) != K || any(!is.finite(init_dist)) ||
      any(init_dist < 0) || abs(sum(init_dist) - 1) > 1e-8) {
    argument_error(sprintf("`init_dist` must be %d probabilities that sum to 1, got %s", K,
                           describe(init_dist)), call)
  }
  as.double(init_dist) / sum(init_dist)
}
