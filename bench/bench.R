# Compares the package's routines with the straightforward kernels in
# yardstick.cpp, in one R process on the same inputs: checks that the results
# are identical and prints the speed-up and the nanoseconds per cell (one
# (t, s, m) term: K x T (T + 1) / 2 per call).
#
#   Rscript bench/bench.R            (from the repository root, package installed)
suppressMessages({
  library(Quendal)
  library(Rcpp)
})
here <- if (file.exists("bench/yardstick.cpp")) "bench" else "."
sourceCpp(file.path(here, "yardstick.cpp"), rebuild = FALSE)

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
flags <- strsplit(sub(".*: ", "", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1]), " ")[[1]]
width <- if ("avx512f" %in% flags) "AVX-512 (8 doubles)" else if ("avx2" %in% flags) "AVX2 (4 doubles)" else "SSE2 (2 doubles)"
cat(sub(".*: ", "processor: ", cpu), "\nvector width:", width, "\n\n")

# Mean time per call over as many calls as fit in min_seconds (at least one).
timed <- function(f, min_seconds = 0.5) {
  invisible(gc())
  calls <- 0
  started <- proc.time()[["elapsed"]]
  repeat {
    value <- f()
    calls <- calls + 1
    elapsed <- proc.time()[["elapsed"]] - started
    if (elapsed >= min_seconds) break
  }
  list(value = value, seconds = elapsed / calls)
}

model <- function(n_times, n_states, seed = 1) {
  set.seed(seed)
  trans <- matrix(runif(n_states^2), n_states)
  trans <- trans / rowSums(trans)
  list(init_dist = rep(1 / n_states, n_states), trans = trans,
       emis = matrix(runif(n_times * n_states, 0.1, 1), n_times, n_states))
}

run_case <- function(label, n_times, n_states, ours, yard) {
  a <- timed(ours)
  b <- timed(yard)
  cells <- n_states * n_times * (n_times + 1) / 2
  same <- identical(a$value, b$value, num.eq = FALSE)
  cat(sprintf("%-52s identical %-5s  yardstick %8.3f s  ours %8.4f s  ratio %7.1fx  %6.2f ns/cell\n",
              label, same, b$seconds, a$seconds, b$seconds / a$seconds, 1e9 * a$seconds / cells))
  invisible(same)
}

tabulated <- function(n_times, n_states) {
  m <- model(n_times, n_states)
  pmf <- sapply(seq_len(n_states), function(k) dpois(0:(n_times - 1), 5 + 3 * k))
  surv <- survivor_table(pmf)
  run_case(sprintf("tabulated, T = %d, K = %d", n_times, n_states), n_times, n_states,
           function() .Call("_Quendal_loop", m$init_dist, m$trans, pmf, surv, m$emis, PACKAGE = "Quendal"),
           function() yardstick_loop(m$init_dist, m$trans, pmf, surv, m$emis))
}

poisson <- function(n_times, n_states, mean, label) {
  m <- model(n_times, n_states)
  run_case(sprintf("Poisson, T = %d, K = %d, %s", n_times, n_states, label), n_times, n_states,
           function() .Call("_Quendal_iloop", m$init_dist, m$trans, mean, m$emis, PACKAGE = "Quendal"),
           function() yardstick_iloop(m$init_dist, m$trans, mean, m$emis))
}

ok <- c(
  tabulated(4000, 1),
  tabulated(4000, 2),
  tabulated(4000, 4),
  tabulated(2000, 16),
  poisson(1500, 2, matrix(c(3, 7), 1500, 2, byrow = TRUE), "constant means"),
  { set.seed(2); poisson(3000, 2, matrix(runif(6000, 1, 10), 3000, 2), "means uniform on 1..10") }
)

# Poisson means that do not change with the start time run on one table,
# as tabulated durations do: the same distribution through both routines.
m <- model(1500, 2)
means <- matrix(c(3, 7), 1500, 2, byrow = TRUE)
pmf <- cbind(dpois(0:1499, 3), dpois(0:1499, 7)) + 0
surv <- cbind(ppois(0:1499, 3, lower.tail = FALSE), ppois(0:1499, 7, lower.tail = FALSE)) + pmf + 0
a <- timed(function() .Call("_Quendal_iloop", m$init_dist, m$trans, means, m$emis, PACKAGE = "Quendal"))
b <- timed(function() .Call("_Quendal_loop", m$init_dist, m$trans, pmf, surv, m$emis, PACKAGE = "Quendal"))
ok <- c(ok, identical(a$value, b$value))
cat(sprintf("%-52s identical %-5s  tables   %8.4f s  Poisson %8.4f s  Poisson / tables %.2fx\n",
            "constant Poisson means against tables, T = 1500, K = 2", identical(a$value, b$value),
            b$seconds, a$seconds, a$seconds / b$seconds))

# A long series: only ours (full tables would need 16 T^2 K bytes).
peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}
current_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
n_long <- 20000
m <- model(n_long, 2)
set.seed(3)
means <- matrix(runif(2 * n_long, 1, 10), n_long, 2)
invisible(gc())
before <- current_rss_mb()
reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
seconds <- system.time(
  long <- .Call("_Quendal_iloop", m$init_dist, m$trans, means, m$emis, PACKAGE = "Quendal"))[["elapsed"]]
peak <- peak_rss_mb() - before
cat(sprintf("%-52s %s  ours %8.2f s  peak memory of the call %s (full tables: %.1f GB)  %.2f ns/cell\n",
            sprintf("Poisson, T = %d, K = 2, varying means", n_long),
            if (all(is.finite(long))) "finite" else "NOT FINITE", seconds,
            if (reset) sprintf("%.0f MB", peak) else "unknown", 16 * n_long^2 * 2 / 1e9,
            1e9 * seconds / (2 * n_long * (n_long + 1) / 2)))
if (!all(ok)) stop("results differ from the yardstick")
