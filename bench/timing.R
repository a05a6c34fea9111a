# Shared by the benchmark scripts.

# Random model arguments after set.seed(seed): uniform initial
# distribution, random transition rows (without staying, with
# zero_diagonal), emissions uniform on 0.1 to 1.
random_model <- function(n_times, n_states, seed, zero_diagonal = FALSE) {
  set.seed(seed)
  trans <- matrix(runif(n_states^2), n_states)
  if (zero_diagonal) diag(trans) <- 0
  list(init_dist = rep(1 / n_states, n_states), trans = trans / rowSums(trans),
       emis = matrix(runif(n_times * n_states, 0.1, 1), n_times, n_states))
}

# Median CPU time per call over repeated runs of at least min_seconds.
timed <- function(f, min_seconds = 0.3, runs = 5) {
  f()
  one_run <- function() {
    calls <- 0
    started <- proc.time()[["user.self"]]
    repeat {
      f()
      calls <- calls + 1
      elapsed <- proc.time()[["user.self"]] - started
      if (elapsed >= min_seconds) return(elapsed / calls)
    }
  }
  median(vapply(seq_len(runs), function(i) one_run(), numeric(1)))
}
