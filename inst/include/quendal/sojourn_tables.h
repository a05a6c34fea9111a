// The columns of a fit's tabulated sojourns, one state's lengths for series
// of up to n points: pmf[d] = P(L = d + 1) (n - 1 values) and surv[d] =
// P(L >= d + 1) (n values), with their derivatives with respect to the
// state's working parameters.  Negative binomial (1 + NegBin(size, mu),
// working log(size) and log(mu)), Poisson (1 + Poisson(mean), working
// log(mean)) and non-parametric lengths (a probability for each length up
// to M, a geometric tail beyond), shifted to a shortest length of their
// own.  The values are those of the R code (R/sojourns.R) and of R's own
// distribution functions (host.h), the same arithmetic in the same order,
// sums in long double as R's sum() and cumsum() add them.
#ifndef QUENDAL_SOJOURN_TABLES_H
#define QUENDAL_SOJOURN_TABLES_H

#include "exact_fp.h"

#include "host.h"
#include "poisson_durations.h"
#include "r_values.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace quendal {
namespace tables {

// One state's columns; the derivatives column-major, a column per working
// parameter of the state, empty without derivatives.
struct Columns {
  std::vector<double> pmf, surv;
  std::vector<double> d_pmf, d_surv;
  std::size_t parameters = 0;  // columns of the derivatives
  double end = 0.0;            // where R's values end (negative binomial)

  void reset(std::size_t n, std::size_t p, bool derivatives) {
    pmf.assign(n - 1, 0.0);
    surv.assign(n, 0.0);
    parameters = p;
    d_pmf.clear();
    d_surv.clear();
    if (derivatives) reset_derivatives();
  }
  void reset_derivatives() {
    d_pmf.assign(pmf.size() * parameters, 0.0);
    d_surv.assign(surv.size() * parameters, 0.0);
  }
  bool derivatives() const { return !d_surv.empty(); }
};

// Lengths from `shift` on rather than from 1 (shift_columns() of
// R/sojourns.R): shift - 1 leading lengths of probability 0 (surv 1,
// derivatives 0), the columns cut to their length.
inline void shift_columns(Columns& c, int shift) {
  if (shift <= 1) return;
  const std::size_t k = std::size_t(shift - 1);
  const auto pad = [k](std::vector<double>& x, std::size_t rows, std::size_t cols, double value) {
    for (std::size_t j = 0; j < cols; ++j) {
      double* col = x.data() + j * rows;
      for (std::size_t r = rows; r-- > 0;) col[r] = r >= k ? col[r - k] : value;
    }
  };
  const std::size_t n = c.surv.size();
  pad(c.pmf, n - 1, 1, 0.0);
  pad(c.surv, n, 1, 1.0);
  if (c.derivatives()) {
    pad(c.d_pmf, n - 1, c.parameters, 0.0);
    pad(c.d_surv, n, c.parameters, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Negative binomial lengths (src/negbin.cpp's routine and a fit's objective).

struct NegBin {
  double size, mu;
  double density(double k) const { return host::rmath_dnbinom_mu(k, size, mu, 0); }
  double upper(double k) const { return host::rmath_pnbinom_mu(k, size, mu, 0, 0); }
  double lower(double k) const { return host::rmath_pnbinom_mu(k, size, mu, 1, 0); }
};

// R's max() of two numbers: NaN when either is.
inline double r_max(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? rv::kNaN : std::max(a, b);
}

// Where R's values end: the first count k, up to n, from which the
// density at k and the upper tail beyond k - 1 are both exactly 0 as R
// gives them, searched past the mode as for Poisson means; n when the
// parameters are not finite.
inline double negbin_end(const NegBin& nb, double n) {
  if (!std::isfinite(nb.size) || !std::isfinite(nb.mu) || nb.size <= 0 || nb.mu < 0) return n;
  const auto zero_at = [&nb](double k) { return nb.density(k) == 0.0 && nb.upper(k - 1) == 0.0; };
  // most tables of short series end with the series: one look says so
  if (!zero_at(n)) return n;
  const double mode = r_max(0, (nb.size - 1) * nb.mu / nb.size);
  return double(first_zero_past_mode(mode, uword(n), zero_at));
}

// The derivative of the density at count k, given as pmf, with respect to
// log(size); 0 where the density is.
inline double d_log_size(const NegBin& nb, double k, double pmf, double digamma_size,
                         double log_share) {
  const double size = nb.size, mu = nb.mu;
  const double d = size * pmf *
                   (host::rmath_digamma(k + size) - digamma_size + log_share + (mu - k) / (size + mu));
  return pmf == 0.0 ? 0.0 : d;
}

// The derivatives with respect to log(size) of the pmf (n - 1 values) and
// of the upper tail (n): the tail sums of the derivative of the pmf,
// summed from far enough out that the rest is below 1e-17 of the last
// term (or from where the pmf is 0), or minus the sums of the head (the
// derivatives of all lengths sum to 0): when most of the mass lies beyond
// the table, and when the pmf decays so slowly (a size far below the
// mean) that summing from far out would cost more than ten tables, where
// much of the derivative lies beyond the table too and the head sums lose
// little to cancellation.
inline void negbin_size_derivative(const NegBin& nb, std::size_t n, double end,
                                   const std::vector<double>& pmf, double* d_pmf, double* d_surv) {
  const double size = nb.size, mu = nb.mu;
  const double digamma_size = host::rmath_digamma(size), log_share = std::log(size / (size + mu));
  const double dn = double(n);
  const auto head_sums = [&] {
    long double sum = 0.0L;
    d_surv[0] = 0.0;
    for (std::size_t x = 0; x + 1 < n; ++x) {
      d_pmf[x] = d_log_size(nb, double(x), pmf[x], digamma_size, log_share);
      sum += d_pmf[x];
      d_surv[x + 1] = -double(sum);
    }
  };
  if (nb.lower(dn - 2) < 0.5) return head_sums();
  const double spread = std::sqrt(mu + mu * mu / size);
  double last = std::ceil(r_max(dn, mu + 10 * spread) + 40 / std::log1p(size / mu));
  // past its end the pmf is 0, and so is its derivative
  if (end < dn - 1) last = end;
  if (!std::isfinite(last) || last - dn > 10 * dn + 1e4) return head_sums();
  // the derivative at counts 0 .. last, then its sums from the far end
  const std::size_t count = std::size_t(last) + 1;
  const std::size_t known = std::size_t(std::min(end, dn - 1));  // counts the table holds
  std::vector<double> d_far(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double density = k < known ? pmf[k] : nb.density(double(k));
    d_far[k] = d_log_size(nb, double(k), density, digamma_size, log_share);
  }
  std::vector<double> tail_sum(count);
  long double sum = 0.0L;
  for (std::size_t k = count; k-- > 0;) {
    sum += d_far[k];
    tail_sum[k] = double(sum);
  }
  d_surv[0] = 0.0;
  for (std::size_t x = 0; x + 1 < n; ++x) {
    d_pmf[x] = x < count ? d_far[x] : 0.0;
    d_surv[x + 1] = x + 1 < count ? tail_sum[x + 1] : 0.0;
  }
}

// 1 + NegBin(size, mu) lengths for series of up to n points (n >= 1): pmf
// and surv (R's upper tail, exact rather than 1 minus a sum) up to where
// R's values end, with derivatives a column for log(size) and one for
// log(mu).
// The derivatives go in afterwards, from the values (negbin_derivatives()),
// as they would have come with them.
inline void negbin_derivatives(double size, double mu, Columns& out);

inline void negbin_columns(double size, double mu, std::size_t n, bool derivatives, Columns& out) {
  const NegBin nb{size, mu};
  out.reset(n, 2, false);
  const double end = negbin_end(nb, double(n - 1));
  out.end = end;
  out.surv[0] = 1.0;
  for (std::size_t x = 0; double(x) < end; ++x) {
    out.pmf[x] = nb.density(double(x));
    if (x + 2 <= n) out.surv[x + 1] = nb.upper(double(x));
  }
  if (derivatives) negbin_derivatives(size, mu, out);
}

// The derivatives of columns negbin_columns() made without them.
inline void negbin_derivatives(double size, double mu, Columns& out) {
  const NegBin nb{size, mu};
  const std::size_t n = out.surv.size();
  const double end = out.end;
  out.reset_derivatives();
  negbin_size_derivative(nb, n, end, out.pmf, out.d_pmf.data(), out.d_surv.data());
  double* pmf_mu = out.d_pmf.data() + (n - 1);
  double* surv_mu = out.d_surv.data() + n;
  surv_mu[0] = 0.0;
  for (std::size_t x = 0; x + 1 < n; ++x) {
    const double k = double(x);
    pmf_mu[x] = out.pmf[x] * size * (k - mu) / (mu + size);
    surv_mu[x + 1] = mu * out.pmf[x] * (size + k) / (size + mu);
  }
}

// ---------------------------------------------------------------------------
// Poisson lengths (poisson_columns() of R/sojourns.R).

// table_end() of R/sojourns.R: the first count k from which dpois(k) and
// ppois(k - 1, upper) are both exactly 0, searched from `from`, past the
// mode, where both only shrink: the step doubles from 16, then halves.
// n when that is not below n.
inline double poisson_table_end(double mean, double from, double n) {
  if (!std::isfinite(from)) return n;
  const auto zero_at = [mean](double k) {
    return host::rmath_dpois(k, mean, 0) == 0.0 && host::rmath_ppois(k - 1, mean, 0, 0) == 0.0;
  };
  if (from >= n) return n;
  if (!zero_at(n)) return n;
  if (zero_at(from)) return from;
  double below = 0.0, above = 16.0;
  while (from + above < n && !zero_at(from + above)) {
    below = above;
    above = 2 * above;
  }
  if (from + above >= n) above = n - from;
  while (above - below > 1) {
    const double mid = std::floor((below + above) / 2);
    if (zero_at(from + mid)) {
      above = mid;
    } else {
      below = mid;
    }
  }
  return from + above;
}

// 1 + Poisson(mean) lengths for series of up to n points (n >= 2), with
// the derivative with respect to log(mean).
inline void poisson_derivatives(double mean, Columns& out);

inline void poisson_columns(double mean, std::size_t n, bool derivatives, Columns& out) {
  out.reset(n, 1, false);
  const double end = poisson_table_end(mean, std::floor(mean) + 1, double(n - 1));
  out.surv[0] = 1.0;
  for (std::size_t x = 0; double(x) < end; ++x) {
    out.pmf[x] = host::rmath_dpois(double(x), mean, 0);
    if (x + 2 <= n) out.surv[x + 2 - 1] = host::rmath_ppois(double(x), mean, 0, 0);
  }
  if (derivatives) poisson_derivatives(mean, out);
}

// The derivatives of columns poisson_columns() made without them.
inline void poisson_derivatives(double mean, Columns& out) {
  const std::size_t n = out.surv.size();
  out.reset_derivatives();
  for (std::size_t k = 0; k + 1 < n; ++k) out.d_pmf[k] = out.pmf[k] * (double(k) - mean);
  // d/d log(mean) of P(N > k) is mean * dpois(k, mean)
  out.d_surv[0] = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) out.d_surv[k + 1] = mean * out.pmf[k];
}

// ---------------------------------------------------------------------------
// Non-parametric lengths (nonparametric_columns() of R/sojourns.R).

// For series of up to n points (n >= 2), from the working parameters v of
// one state, m + 1 of them: log ratios of the probabilities of lengths 1
// to m to the tail's, then logit(stay), the probability that a sojourn
// beyond m lasts one more point.  The derivatives have a column for each.
inline void nonparametric_columns(const double* v, std::size_t m, std::size_t n, bool derivatives,
                                  Columns& out) {
  out.reset(n, m + 1, derivatives);
  std::vector<double> p(m + 1);
  rv::softmax_last(v, m, p.data());
  const double tail = p[m];
  const double stay = host::rmath_plogis(v[m], 0, 1, 1, 0);
  const double end = host::rmath_plogis(-v[m], 0, 1, 1, 0);
  // the sums of p[k .. m - 1] (and a 0 after them), from the last
  std::vector<double> rest(m + 1);
  rv::ColumnSum from_last;
  from_last.add(0.0);
  rest[m] = from_last.value();
  for (std::size_t k = m; k-- > 0;) {
    from_last.add(p[k]);
    rest[k] = from_last.value();
  }
  // P(L >= m + j) = tail stay^(j - 1) and P(L = m + j) = that (1 - stay),
  // for d = m + j; R computes both sides of each ifelse()
  std::vector<double> surv_tail(n), pmf_all(n);
  for (std::size_t d = 1; d <= n; ++d) {
    const double beyond = d > m ? double(d - m) : 0.0;
    surv_tail[d - 1] = tail * host::rmath_pow(stay, beyond - 1);
    const double surv = d <= m ? tail + rest[d - 1] : surv_tail[d - 1];
    pmf_all[d - 1] = d <= m ? p[d - 1] : surv_tail[d - 1] * end;
    out.surv[d - 1] = 1 < surv ? 1.0 : surv;  // pmin(surv, 1), NaN kept
  }
  std::copy(pmf_all.begin(), pmf_all.end() - 1, out.pmf.begin());
  out.surv[0] = 1.0;
  if (!derivatives) return;
  // d/d eta_k: -p_k times the column, plus p_k where length k is counted
  for (std::size_t k = 0; k < m; ++k) {
    double* d_pmf = out.d_pmf.data() + k * (n - 1);
    double* d_surv = out.d_surv.data() + k * n;
    const double length = double(k + 1);
    for (std::size_t d = 1; d < n; ++d) {
      d_pmf[d - 1] = -p[k] * out.pmf[d - 1] + p[k] * (double(d) == length ? 1.0 : 0.0);
    }
    for (std::size_t d = 1; d <= n; ++d) {
      d_surv[d - 1] = -p[k] * out.surv[d - 1] + p[k] * (double(d) <= length ? 1.0 : 0.0);
    }
  }
  // d/d logit(stay), with j the steps beyond m
  double* go_pmf = out.d_pmf.data() + m * (n - 1);
  double* go_surv = out.d_surv.data() + m * n;
  for (std::size_t d = 1; d <= n; ++d) {
    const double j = d > m ? double(d - m) : 0.0;
    if (d < n) go_pmf[d - 1] = d <= m ? 0.0 : pmf_all[d - 1] * ((j - 1) * (1 - stay) - stay);
    go_surv[d - 1] = d <= m ? 0.0 : surv_tail[d - 1] * (j - 1) * (1 - stay);
  }
}

}  // namespace tables
}  // namespace quendal

#endif
