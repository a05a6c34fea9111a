// Columns of the negative binomial sojourn tables, 1 + NegBin(size, mu)
// lengths, for series of up to n points: pmf[d] = P(N = d), surv[d] =
// P(N >= d) as R's upper tail (exact, not 1 minus a sum), both up to
// where R's values end, and their derivatives with respect to log(size)
// and log(mu).  A fit's objective asks for them at every evaluation; in
// R, the search for the end and the sums of the size derivative cost more
// than the sweeps.  These are R's own dnbinom() and pnbinom(), with the
// same arithmetic in the same order and sums in long double as R's
// cumsum() adds them, so the values are those of the R code they replace.
#include "exact_fp.h"

#include <Rcpp.h>

#include <quendal/poisson_durations.h>

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NegBin {
  double size, mu;
  double density(double k) const { return Rf_dnbinom_mu(k, size, mu, 0); }
  double upper(double k) const { return Rf_pnbinom_mu(k, size, mu, 0, 0); }
  double lower(double k) const { return Rf_pnbinom_mu(k, size, mu, 1, 0); }
};

// R's max() of two numbers: NaN when either is.
double r_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); }

// Where R's values end: the first count k, up to n, from which the
// density at k and the upper tail beyond k - 1 are both exactly 0 as R
// gives them, searched past the mode as for Poisson means; n when the
// parameters are not finite.
double negbin_end(const NegBin& nb, double n) {
  if (!std::isfinite(nb.size) || !std::isfinite(nb.mu) || nb.size <= 0 || nb.mu < 0) return n;
  const auto zero_at = [&nb](double k) { return nb.density(k) == 0.0 && nb.upper(k - 1) == 0.0; };
  // most tables of short series end with the series: one look says so
  if (!zero_at(n)) return n;
  const double mode = r_max(0, (nb.size - 1) * nb.mu / nb.size);
  return double(quendal::first_zero_past_mode(mode, quendal::uword(n), zero_at));
}

// The derivative of the density at count k, given as pmf, with respect to
// log(size); 0 where the density is.
double d_log_size(const NegBin& nb, double k, double pmf, double digamma_size, double log_share) {
  const double size = nb.size, mu = nb.mu;
  const double d = size * pmf *
                   (Rf_digamma(k + size) - digamma_size + log_share + (mu - k) / (size + mu));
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
void size_derivative(const NegBin& nb, std::size_t n, double end, const std::vector<double>& pmf,
                     double* d_pmf, double* d_surv) {
  const double size = nb.size, mu = nb.mu;
  const double digamma_size = Rf_digamma(size), log_share = std::log(size / (size + mu));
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

}  // namespace

// list(pmf, surv) for lengths 1 .. n - 1 and 1 .. n, and with derivatives
// the matrices d_pmf and d_surv, a column for log(size) and one for
// log(mu).
RcppExport SEXP _Quendal_negbin_columns(SEXP sizeSEXP, SEXP muSEXP, SEXP nSEXP,
                                        SEXP derivativesSEXP) {
  BEGIN_RCPP
  const NegBin nb{Rcpp::as<double>(sizeSEXP), Rcpp::as<double>(muSEXP)};
  const int n_int = Rcpp::as<int>(nSEXP);
  if (n_int < 1) throw std::invalid_argument("n must be at least 1");
  const std::size_t n = std::size_t(n_int);
  const bool derivatives = Rcpp::as<bool>(derivativesSEXP);
  const double end = negbin_end(nb, double(n - 1));
  std::vector<double> pmf(n - 1, 0.0);
  Rcpp::NumericVector pmf_out(static_cast<int>(n - 1)), surv(static_cast<int>(n));
  surv[0] = 1.0;
  for (std::size_t x = 0; double(x) < end; ++x) {
    pmf[x] = nb.density(double(x));
    if (x + 2 <= n) surv[x + 1] = nb.upper(double(x));
  }
  std::copy(pmf.begin(), pmf.end(), pmf_out.begin());
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("pmf") = pmf_out, Rcpp::Named("surv") = surv);
  if (derivatives) {
    const double size = nb.size, mu = nb.mu;
    Rcpp::NumericMatrix d_pmf(static_cast<int>(n - 1), 2), d_surv(static_cast<int>(n), 2);
    size_derivative(nb, n, end, pmf, &d_pmf[0], &d_surv[0]);
    double* pmf_mu = &d_pmf[0] + (n - 1);
    double* surv_mu = &d_surv[0] + n;
    surv_mu[0] = 0.0;
    for (std::size_t x = 0; x + 1 < n; ++x) {
      const double k = double(x);
      pmf_mu[x] = pmf[x] * size * (k - mu) / (mu + size);
      surv_mu[x + 1] = mu * pmf[x] * (size + k) / (size + mu);
    }
    out["d_pmf"] = d_pmf;
    out["d_surv"] = d_surv;
  }
  return out;
  END_RCPP
}
