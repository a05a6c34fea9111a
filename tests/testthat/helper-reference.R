# Plain-R references of both recursions: scalar arithmetic, one operation at a
# time, in the order and grouping the kernels promise.  They take arguments
# that are already double and large enough.

ref_forward <- function(init_dist, trans, pmf, surv, emis) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  seg_end <- matrix(0, n_times, n_states)
  seg_start <- matrix(0, n_times, n_states)
  norm_terms <- matrix(0, n_times, n_states)
  scale <- numeric(n_times)
  seg_start[1, ] <- init_dist
  for (t in seq_len(n_times) - 1L) {
    last <- t == n_times - 1L
    for (m in seq_len(n_states)) {
      seg_lik <- emis[t + 1L, m]
      for (s in t:0) {
        d <- t - s
        if (s < t) seg_lik <- (seg_lik * emis[s + 1L, m]) * scale[s + 1L]
        start <- seg_start[s + 1L, m]
        if (!last) {
          seg_end[t + 1L, m] <- (start * pmf(d, s, m)) * seg_lik + seg_end[t + 1L, m]
          norm_terms[t + 1L, m] <- (start * surv(d, s, m)) * seg_lik + norm_terms[t + 1L, m]
        } else {
          term <- (start * surv(d, s, m)) * seg_lik
          seg_end[t + 1L, m] <- term + seg_end[t + 1L, m]
          norm_terms[t + 1L, m] <- term + norm_terms[t + 1L, m]
        }
      }
    }
    even <- 0
    odd <- 0
    for (j in seq_len(n_states)) {
      if (j %% 2 == 1) even <- norm_terms[t + 1L, j] + even
      else odd <- norm_terms[t + 1L, j] + odd
    }
    scale[t + 1L] <- 1 / (even + odd)
    seg_end[t + 1L, ] <- seg_end[t + 1L, ] * scale[t + 1L]
    if (!last) {
      for (k in seq_len(n_states)) for (l in seq_len(n_states)) {
        seg_start[t + 2L, k] <- trans[l, k] * seg_end[t + 1L, l] + seg_start[t + 2L, k]
      }
    }
  }
  matrix(scale, nrow = 1)
}

ref_loop <- function(init_dist, trans, dur_pmf, dur_surv, emis) {
  ref_forward(as.double(init_dist), trans, function(d, s, m) dur_pmf[d + 1L, m],
              function(d, s, m) dur_surv[d + 1L, m], emis)
}

# The duration tables as the Poisson kernel defines them: the point
# probability added to a zero cell, the upper tail plus that cell added to
# another zero cell.
ref_poisson_tables <- function(dur_mean, n_times, n_states) {
  pmf <- surv <- array(0, c(n_times, n_times, n_states))
  for (m in seq_len(n_states)) for (s in seq_len(n_times)) {
    d <- seq_len(n_times - s + 1L) - 1L
    mu <- dur_mean[s, m]
    p <- suppressWarnings(dpois(d, mu)) + 0
    q <- suppressWarnings(ppois(d, mu, lower.tail = FALSE))
    pmf[d + 1L, s, m] <- p
    surv[d + 1L, s, m] <- (q + p) + 0
  }
  list(pmf = pmf, surv = surv)
}

ref_iloop <- function(init_dist, trans, dur_mean, emis) {
  tab <- ref_poisson_tables(dur_mean, nrow(emis), length(init_dist))
  ref_forward(as.double(init_dist), trans, function(d, s, m) tab$pmf[d + 1L, s + 1L, m],
              function(d, s, m) tab$surv[d + 1L, s + 1L, m], emis)
}

# Likelihood by brute force: every way of cutting 1..n_times into sojourns and
# giving each a state.  closed(len, start, m) and open(len, start, m) are the
# probabilities of a sojourn that ends after len points or is still running.
brute_force_lik <- function(init_dist, trans, emis, closed, open) {
  n_times <- nrow(emis)
  n_states <- length(init_dist)
  total <- 0
  walk <- function(start, prev, weight) {
    for (m in seq_len(n_states)) {
      w <- weight * (if (is.null(prev)) init_dist[m] else trans[prev, m])
      for (len in seq_len(n_times - start + 1L)) {
        times <- start:(start + len - 1L)
        we <- w * prod(emis[times, m])
        if (start + len - 1L == n_times) {
          total <<- total + we * open(len, start, m)
        } else {
          walk(start + len, m, we * closed(len, start, m))
        }
      }
    }
  }
  walk(1L, NULL, 1)
  total
}

# Bitwise equality: also tells -0 from +0.
expect_bitwise <- function(object, expected, info = NULL) {
  ok <- identical(object, expected, num.eq = FALSE)
  if (!ok && is.numeric(object) && is.numeric(expected) && length(object) == length(expected)) {
    i <- which(!mapply(identical, as.vector(object), as.vector(expected), MoreArgs = list(num.eq = FALSE)))
    msg <- sprintf("first difference at %d: %.17g vs %.17g", i[1], object[i[1]], expected[i[1]])
  } else {
    msg <- "objects differ"
  }
  expect(ok, paste(c(info, msg), collapse = ": "))
  invisible(object)
}

# Random entries with, optionally, zeros, negatives, NaN and infinities.
rand_entries <- function(n, special = FALSE) {
  x <- runif(n)
  if (special && n > 0) {
    kind <- sample(c("plain", "zero", "negative", "nan", "inf"), n, replace = TRUE,
                   prob = c(0.8, 0.06, 0.06, 0.04, 0.04))
    x[kind == "zero"] <- 0
    x[kind == "negative"] <- -x[kind == "negative"]
    x[kind == "nan"] <- NaN
    x[kind == "inf"] <- Inf
  }
  x
}
rand_matrix <- function(rows, cols, special = FALSE) {
  matrix(rand_entries(rows * cols, special), rows, cols)
}

# A proper duration table for n_times durations: pmf rows sum below one, and
# surv(0) = 1, surv(d) = surv(d - 1) - pmf(d - 1).
rand_durations <- function(n_times, n_states) {
  pmf <- matrix(runif(n_times * n_states), n_times, n_states)
  pmf <- sweep(pmf, 2, colSums(pmf) * 1.1, "/")
  surv <- rbind(1, 1 - apply(pmf, 2, cumsum))[seq_len(n_times), , drop = FALSE]
  list(pmf = pmf, surv = surv)
}

call_loop <- function(...) .Call("_Quendal_loop", ..., PACKAGE = "Quendal")
call_iloop <- function(...) .Call("_Quendal_iloop", ..., PACKAGE = "Quendal")

# The next double above a positive x.
nextafter_up <- function(x) x + 2^(floor(log2(x)) - 52)

# Calls check(n_times, n_states, special, extra_rows, extra_cols, info) for
# every combination of the given sizes, without and with special values,
# with a random number (0 to 2) of extra rows and columns for the arguments
# that may be larger than needed.
for_each_random_shape <- function(times, states, check) {
  shapes <- expand.grid(n_times = times, n_states = states)
  for (i in seq_len(nrow(shapes))) for (special in c(FALSE, TRUE)) {
    info <- sprintf("T = %d, K = %d, special = %s", shapes$n_times[i], shapes$n_states[i], special)
    check(shapes$n_times[i], shapes$n_states[i], special, sample(0:2, 1), sample(0:2, 1), info)
  }
}

# Whether this processor has AVX-512, where the kernels run eight lanes
# (both sums of up to four states in one vector, or eight states).  Read
# from the processor's flags, which only Linux lists in /proc/cpuinfo.
has_avx512 <- function() {
  info <- "/proc/cpuinfo"
  file.exists(info) && any(grepl("\\bavx512f\\b", readLines(info, warn = FALSE)))
}

# The scaling factors from loop() or iloop(), the routines or their
# references, with one mean per state given as a matrix by start time.
scale_by <- function(model, loop, iloop) {
  d <- model$durations
  n_times <- nrow(model$emis)
  if (inherits(d, "duration_table")) {
    return(loop(model$init_dist, model$trans, d$pmf, d$surv, model$emis))
  }
  mean <- if (is.matrix(d$mean)) d$mean else matrix(d$mean, n_times, length(d$mean), byrow = TRUE)
  iloop(model$init_dist, model$trans, mean, model$emis)
}

# The scaling factors of the kernels behind hsmm_scale(), summing every
# start time.
routine_scale <- function(model) scale_by(model, call_loop, call_iloop)
