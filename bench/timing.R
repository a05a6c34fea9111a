# Shared by the benchmark scripts.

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
