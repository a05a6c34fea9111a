# The negative binomial sojourn columns in plain R, as the package first
# computed them: R's dnbinom() and pnbinom() up to where they end, and the
# derivative in log(size) summed from far out.  The compiled columns must
# give these values exactly.
reference_negbin_columns <- function(size, mu, n, derivatives) {
  end <- reference_negbin_end(size, mu, n - 1L)
  x <- seq_len(end) - 1L
  pmf <- numeric(n - 1L)
  surv <- c(1, numeric(n - 1L))
  pmf[x + 1L] <- stats::dnbinom(x, size, mu = mu)
  keep <- x + 2L <= n
  surv[x[keep] + 2L] <- stats::pnbinom(x[keep], size, mu = mu, lower.tail = FALSE)
  out <- list(pmf = pmf, surv = surv)
  if (derivatives) {
    k <- seq_len(n - 1L) - 1L
    size_part <- reference_negbin_size_derivative(size, mu, n, end, pmf)
    out$d_pmf <- cbind(size_part$pmf, pmf * size * (k - mu) / (mu + size))
    out$d_surv <- cbind(size_part$surv, c(0, mu * pmf * (size + k) / (size + mu)))
  }
  out
}

# Tail sums of the derivative from far enough out that the rest is below
# 1e-17 of the last term, or minus the sums of the head where most of the
# mass lies beyond the table or summing from far out would cost too much.
reference_negbin_size_derivative <- function(size, mu, n, end, pmf) {
  x <- seq_len(n - 1L) - 1L
  head_sums <- function() {
    d_near <- reference_d_log_size(x, pmf, size, mu)
    list(pmf = d_near, surv = c(0, -cumsum(d_near)))
  }
  if (stats::pnbinom(n - 2L, size, mu = mu) < 0.5) return(head_sums())
  spread <- sqrt(mu + mu^2 / size)
  last <- ceiling(max(n, mu + 10 * spread) + 40 / log1p(size / mu))
  if (end < n - 1L) last <- end
  if (!is.finite(last) || last - n > 10 * n + 1e4) return(head_sums())
  far <- 0:last
  d_far <- reference_d_log_size(far, stats::dnbinom(far, size, mu = mu), size, mu)
  tail_sum <- rev(cumsum(rev(d_far)))
  list(pmf = c(d_far, numeric(n))[x + 1L], surv = c(0, c(tail_sum, numeric(n))[x + 2L]))
}

reference_d_log_size <- function(k, pmf, size, mu) {
  d <- size * pmf * (digamma(k + size) - digamma(size) + log(size / (size + mu)) +
                       (mu - k) / (size + mu))
  d[pmf == 0] <- 0
  d
}

# The first count from which dnbinom() and the upper tail before it are
# both 0, by looking at every count: no search to share a fault with.
reference_negbin_end <- function(size, mu, n) {
  if (!is.finite(size) || !is.finite(mu) || size <= 0 || mu < 0) return(n)
  k <- 0:n
  zero <- stats::dnbinom(k, size, mu = mu) == 0 &
    stats::pnbinom(k - 1, size, mu = mu, lower.tail = FALSE) == 0
  nonzero <- which(!zero)
  if (length(nonzero) == 0L) return(0L)
  min(n, max(nonzero))
}
