// The built-in emission families (FamilyCode in codes.h): their densities,
// the derivatives of the densities with respect to the natural
// parameters, their spreads and, for covariates on their means, the
// parameter the mean sets, as the families' R functions (R/families.R,
// R/family-*.R) compute them, with R's own density functions (host.h)
// and the same arithmetic in the same order.  The normal, Poisson and
// gamma come first, with the emission matrix and gradient sums of one of
// them over a series, which the routines _Quendal_builtin_emission and
// _Quendal_builtin_gradient_sums and a fit's compiled objective
// (objective.h) share; then every family as one variable of the compiled
// objective takes it (objective_emissions.h).
#ifndef QUENDAL_FAMILIES_H
#define QUENDAL_FAMILIES_H

#include "exact_fp.h"

#include "codes.h"
#include "host.h"
#include "r_values.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quendal {
namespace families {

// The natural parameters of a built-in family, 0 for any other code:
// normal (mean, sd), Poisson (lambda), gamma (shape, rate).
inline std::size_t parameter_count(int code) {
  switch (code) {
    case int(FamilyCode::normal): return 2;
    case int(FamilyCode::poisson): return 1;
    case int(FamilyCode::gamma): return 2;
    default: return 0;
  }
}

// The density at y for the natural parameters a and b (b unused by the
// Poisson), as density() gives it: dgamma() takes the rate as scale =
// 1 / rate.
inline double density(FamilyCode code, double y, double a, double b) {
  switch (code) {
    case FamilyCode::normal: return host::rmath_dnorm(y, a, b, 0);
    case FamilyCode::poisson: return host::rmath_dpois(y, a, 0);
    default: return host::rmath_dgamma(y, a, 1 / b, 0);
  }
}

// The derivatives of the density f = density(code, y, a, b) with respect
// to a and b, into d, as gradient() computes them.
inline void derivatives(FamilyCode code, double y, double a, double b, double f, double* d) {
  switch (code) {
    case FamilyCode::normal: {
      const double z = (y - a) / b;
      d[0] = f * z / b;
      d[1] = f * (z * z - 1) / b;
      return;
    }
    case FamilyCode::poisson:
      d[0] = f * (y / a - 1);
      return;
    default:
      d[0] = f * (std::log(b) - host::rmath_digamma(a) + std::log(y));
      d[1] = f * (a / b - y);
  }
}

// One family's values over a series: the observations y[i] (n of them)
// at rows rows[i] of the series (0-based; rows i when rows is null), and
// the natural parameters theta, a K x p matrix (column-major, a row per
// state).
struct FamilyValues {
  FamilyCode code;
  const double* y;
  std::size_t n;
  const std::size_t* rows;  // null: every row in order
  const double* theta;
  std::size_t n_states;

  std::size_t row(std::size_t i) const { return rows ? rows[i] : i; }
  double par(std::size_t m, std::size_t j) const { return theta[m + j * n_states]; }
  double density_at(std::size_t i, std::size_t m) const {
    return density(code, y[i], par(m, 0), code == FamilyCode::poisson ? 0.0 : par(m, 1));
  }
};

// The emission matrix (n_times x K, column-major): the density of each
// observation in its row, 1 in the rows without one.
inline void emission_matrix(const FamilyValues& v, std::size_t n_times, double* emis) {
  for (std::size_t k = 0; k < n_times * v.n_states; ++k) emis[k] = 1.0;
  for (std::size_t m = 0; m < v.n_states; ++m) {
    for (std::size_t i = 0; i < v.n; ++i) emis[v.row(i) + m * n_times] = v.density_at(i, m);
  }
}

// sums (K x p, column-major) of sum_i g[row_i, m] d f(y[i]; theta[m, ]) /
// d theta[m, j]: the derivative of the log-likelihood with respect to
// each natural parameter, from its derivative g (n_rows x K) with respect
// to the emission matrix emis, whose densities are not computed again;
// in a long double, as colSums() adds them.  Only the states from `first`
// to `last` (exclusive) are summed.
inline void gradient_sums(const FamilyValues& v, const double* g, const double* emis,
                          std::size_t n_rows, double* sums, std::size_t first, std::size_t last) {
  const std::size_t p = parameter_count(int(v.code));
  for (std::size_t m = first; m < last; ++m) {
    rv::ColumnSum one, two;
    double d[2];
    for (std::size_t i = 0; i < v.n; ++i) {
      const std::size_t r = v.row(i) + m * n_rows;
      derivatives(v.code, v.y[i], v.par(m, 0), v.code == FamilyCode::poisson ? 0.0 : v.par(m, 1),
                  emis[r], d);
      one.add(g[r] * d[0]);
      if (p > 1) two.add(g[r] * d[1]);
    }
    sums[m] = one.value();
    if (p > 1) sums[m + v.n_states] = two.value();
  }
}


// ---------------------------------------------------------------------------
// Every built-in family as one variable of a fit's compiled objective: the
// functions of R/families.R and R/family-*.R at one observation and the
// natural parameters of one state there, in their arithmetic and order.
// R forms a vector of values at a time; each value is formed alone, so
// one at a time gives the same.  Where R computes a quantity of a
// parameter alone (a Bessel function of the concentration, the sums of
// the negative binomial's size score), it is kept while that parameter
// stays the same to the bit (Memo, StateCache): the same value.

constexpr double kPi = 3.141592653589793238462643383280;  // R's pi

// The links of R/families.R: w, exp(w) and plogis(w), with their
// derivatives rep(1, length(w)), exp(w) and dlogis(w).
enum class Link { identity, log, logit };

inline double link_natural(Link link, double w) {
  switch (link) {
    case Link::identity: return w;
    case Link::log: return std::exp(w);
    default: return host::rmath_plogis(w, 0.0, 1.0, 1, 0);
  }
}

inline double link_dnatural(Link link, double w) {
  switch (link) {
    case Link::identity: return 1.0;
    case Link::log: return std::exp(w);
    default: return host::rmath_dlogis(w, 0.0, 1.0, 0);
  }
}

// R's log() of one value: -Inf at 0, NaN below, a NaN passed through.
inline double r_log(double x) {
  if (std::isnan(x)) return x;
  return x > 0 ? std::log(x) : x == 0 ? -rv::kInf : rv::kNaN;
}

// One variable's family: its code, a point mass at 0 (the positive
// families), its levels (categorical) and the constants that R computes
// once (bessel_terms in R/family-circular.R, 12 coefficients for each of
// nu = 0 and 1; weibull_gap_terms in R/family-continuous.R, 23).
struct Family {
  FamilyCode code = FamilyCode::normal;
  bool zero_mass = false;
  std::size_t levels = 0;
  const double* bessel0 = nullptr;
  const double* bessel1 = nullptr;
  const double* weibull_gap = nullptr;
};

// The most natural parameters of a family other than the categorical
// (the zero-inflated negative binomial's three, a positive family's two
// and its mass).
constexpr std::size_t kMaxNatural = 4;

inline bool is_positive(FamilyCode code) {
  return code == FamilyCode::gamma || code == FamilyCode::weibull ||
         code == FamilyCode::lognormal || code == FamilyCode::exponential;
}

// The natural parameters of a family without its point mass, in the order
// of its `parameters`; 0 for a code that is none.
inline std::size_t own_count(FamilyCode code, std::size_t levels) {
  switch (code) {
    case FamilyCode::poisson:
    case FamilyCode::binomial:
    case FamilyCode::exponential: return 1;
    case FamilyCode::normal:
    case FamilyCode::gamma:
    case FamilyCode::negbin:
    case FamilyCode::zipoisson:
    case FamilyCode::lognormal:
    case FamilyCode::weibull:
    case FamilyCode::beta:
    case FamilyCode::vonmises:
    case FamilyCode::wrpcauchy: return 2;
    case FamilyCode::zinegbin:
    case FamilyCode::student: return 3;
    case FamilyCode::categorical: return levels >= 2 ? levels - 1 : 0;
    default: return 0;
  }
}

// With the point mass `zero`, the last.
inline std::size_t natural_count(const Family& f) {
  return own_count(f.code, f.levels) + (f.zero_mass ? 1 : 0);
}

// The link of natural parameter j: the families' own (R/family-*.R).
inline Link natural_link(const Family& f, std::size_t j) {
  if (j == own_count(f.code, f.levels)) return Link::logit;  // the point mass
  switch (f.code) {
    case FamilyCode::normal:
    case FamilyCode::lognormal:
    case FamilyCode::vonmises: return j == 0 ? Link::identity : Link::log;
    case FamilyCode::student: return j == 0 ? Link::identity : Link::log;
    case FamilyCode::binomial: return Link::logit;
    case FamilyCode::categorical: return Link::identity;
    case FamilyCode::zipoisson: return j == 0 ? Link::log : Link::logit;
    case FamilyCode::zinegbin: return j < 2 ? Link::log : Link::logit;
    case FamilyCode::wrpcauchy: return j == 0 ? Link::identity : Link::logit;
    default: return Link::log;
  }
}

// The natural parameter that covariates on the mean set (the `parameter`
// of the family's `mean`), -1 for a family that takes none.
inline int mean_parameter(FamilyCode code) {
  switch (code) {
    case FamilyCode::gamma:
    case FamilyCode::weibull: return 1;
    case FamilyCode::categorical:
    case FamilyCode::vonmises:
    case FamilyCode::wrpcauchy: return -1;
    default: return 0;
  }
}

// The link of the mean (the `link` of the family's `mean`).
inline Link mean_link(FamilyCode code) {
  switch (code) {
    case FamilyCode::normal:
    case FamilyCode::student: return Link::identity;
    case FamilyCode::binomial:
    case FamilyCode::beta: return Link::logit;
    default: return Link::log;
  }
}

// A value of one parameter alone, kept while the parameter stays the same
// to the bit.
class Memo {
 public:
  template <class F>
  double operator()(double x, F f) {
    if (!known_ || std::memcmp(&x, &key_, sizeof x) != 0) {
      key_ = x;
      value_ = f(x);
      known_ = true;
    }
    return value_;
  }

 private:
  bool known_ = false;
  double key_ = 0.0, value_ = 0.0;
};

// What one state of one variable keeps from row to row: the categorical
// probabilities, the von Mises' Bessel terms, the Student's digamma gap,
// the beta's and the gamma's digammas, and the sums of the negative
// binomial's size score over the counts below the largest
// (negbin_size_score() of R/family-counts.R), for a size and that largest
// count.
struct StateCache {
  std::vector<double> probabilities;
  Memo i0, one_less_a1, digamma_gap, digamma_a, digamma_b, digamma_ab;
  bool sums_known = false;
  double sums_size = 0.0, sums_top = 0.0;
  std::vector<double> a, b;  // c(0, cumsum(1 / (size + j)))[y + 1], c(0, cumsum(j / (size + j)))[y + 1]
};

namespace detail {

// sum_k z^-k c[k - 1], k = 1 to 12: outer(z, 1:12, `^`)^-1 %*% c, whose
// terms the reference BLAS adds in order.
inline double inverse_powers(double z, const double* c) {
  double sum = 0.0;
  for (int k = 1; k <= 12; ++k) {
    sum += host::rmath_pow(host::rmath_pow(z, double(k)), -1.0) * c[k - 1];
  }
  return sum;
}

// pmin(kappa, 50), NaN kept.
inline double at_most_50(double kappa) { return 50.0 < kappa ? 50.0 : kappa; }

// scaled_bessel_i0() of R/family-circular.R.
inline double scaled_bessel_i0(double kappa, const double* c0) {
  if (kappa >= 50) return (1 + inverse_powers(kappa, c0)) / std::sqrt(2 * kPi * kappa);
  return host::rmath_bessel_i(at_most_50(kappa), 0.0, 2.0);
}

// vonmises_one_less_a1() of R/family-circular.R: 1 - I1(k) / I0(k).
inline double vonmises_one_less_a1(double kappa, const double* c0, const double* c1) {
  if (kappa >= 50) {
    double difference = 0.0, whole = 0.0;
    for (int k = 1; k <= 12; ++k) {
      const double power = host::rmath_pow(host::rmath_pow(kappa, double(k)), -1.0);
      difference += power * (c0[k - 1] - c1[k - 1]);
      whole += power * c0[k - 1];
    }
    return difference / (1 + whole);
  }
  const double small = at_most_50(kappa);
  return 1 - host::rmath_bessel_i(small, 1.0, 2.0) / host::rmath_bessel_i(small, 0.0, 2.0);
}

// ratio_less_log() of R/families.R: u / (1 + u) - log1p(u), from its
// series where |u| < 0.01 (the coefficients (-1)^(k + 1) (k - 1) / k of
// u^k, k = 2 to 12, each one rounding as in R).
inline double ratio_less_log(double u) {
  if (std::fabs(u) < 0.01) {
    double sum = 0.0;
    for (int k = 2; k <= 12; ++k) {
      const double coefficient = double(k % 2 == 1 ? k - 1 : 1 - k) / double(k);
      sum += host::rmath_pow(u, double(k)) * coefficient;
    }
    return sum;
  }
  return u / (1 + u) - std::log1p(u);
}

// student_digamma_gap() of R/family-continuous.R.
inline double student_digamma_gap(double df) {
  if (df >= 100) {
    const double v = 1 / (df * df);
    return v * (1.0 / 2 + v * (-1.0 / 4 + v * (1.0 / 2 + v * (-17.0 / 8 + v * 31 / 2))));
  }
  return host::rmath_digamma((df + 1) / 2) - host::rmath_digamma(df / 2) - 1 / df;
}

// weibull_gamma_gap() of R/family-continuous.R.
inline double weibull_gamma_gap(double e, const double* c) {
  if (e < 0.05) {
    double sum = 0.0;
    for (int k = 2; k <= 24; ++k) sum += host::rmath_pow(e, double(k)) * c[k - 2];
    return sum;
  }
  return host::rmath_lgammafn(1 + 2 * e) - 2 * host::rmath_lgammafn(1 + e);
}

// weibull_density() of R/family-continuous.R: dweibull(), and where that
// is NaN for proper arguments ((y / scale)^shape beyond the doubles), the
// density from logarithms.
inline double weibull_density(double y, double shape, double scale) {
  const double out = host::rmath_dweibull(y, shape, scale, 0);
  if (std::isnan(out) && !std::isnan(y) && y > 0 && shape > 0 && scale > 0) {
    const double log_t = r_log(y) - r_log(scale);
    return std::exp(r_log(shape) - r_log(scale) + (shape - 1) * log_t - std::exp(shape * log_t));
  }
  return out;
}

// f * score, 0 where f is (times_score() of R/families.R).
inline double times_score(double f, double score) { return f == 0 ? 0.0 : f * score; }

// log(exp(x) - 1) (log_expm1() of R/family-continuous.R).
inline double log_expm1(double x) {
  return x > 30 ? x + std::log1p(-std::exp(-x)) : r_log(std::expm1(x));
}

// 1 + rho^2 - 2 rho cos(d) as wrpcauchy_denominator() forms it.
inline double wrpcauchy_denominator(double d, double rho) {
  const double s = std::sin(d / 2);
  return (1 - rho) * (1 - rho) + 4 * rho * (s * s);
}

// The sums of negbin_size_score() for a size and the largest count top,
// kept in c.
inline void negbin_sums(double size, double top, StateCache& c) {
  if (c.sums_known && std::memcmp(&size, &c.sums_size, sizeof size) == 0 && top == c.sums_top) {
    return;
  }
  const std::size_t n = std::size_t(top);
  c.a.assign(n + 1, 0.0);
  c.b.assign(n + 1, 0.0);
  long double a = 0.0L, b = 0.0L;  // cumsum()'s running sums
  for (std::size_t j = 0; j < n; ++j) {
    a += 1 / (size + double(j));
    b += double(j) / (size + double(j));
    c.a[j + 1] = double(a);
    c.b[j + 1] = double(b);
  }
  c.sums_known = true;
  c.sums_size = size;
  c.sums_top = top;
}

// negbin_size_score() of R/family-counts.R at one count y, of a call
// whose largest count is top.
inline double negbin_size_score(double y, double size, double mu, double top, StateCache& c) {
  const double out = ratio_less_log(mu / size);
  if (!std::isfinite(top) || top < 1) return out;
  if (top <= 1e4) {
    negbin_sums(size, top, c);
    const std::size_t k = std::size_t(y);
    return out + (mu * c.a[k] - c.b[k]) / (size + mu);
  }
  return out + host::rmath_digamma(y + size) - host::rmath_digamma(size) - y / (size + mu);
}

// The negative binomial's density and derivatives (negbin_functions).
inline double negbin_density(double y, double mu, double size) {
  return host::rmath_dnbinom_mu(y, size, mu, 0);
}

inline void negbin_gradient(double y, double mu, double size, double top, StateCache& c,
                            double* d) {
  const double f = host::rmath_dnbinom_mu(y, size, mu, 0);
  d[0] = f * size * (y - mu) / (mu * (mu + size));
  d[1] = f * negbin_size_score(y, size, mu, top, c);
}

// The density of a family without its point mass, at its natural
// parameters a, with `trials` the binomial's number of trials there.
inline double own_density(const Family& f, double y, const double* a, double trials,
                          StateCache& c) {
  switch (f.code) {
    case FamilyCode::normal: return host::rmath_dnorm(y, a[0], a[1], 0);
    case FamilyCode::poisson: return host::rmath_dpois(y, a[0], 0);
    case FamilyCode::gamma: return host::rmath_dgamma(y, a[0], 1 / a[1], 0);
    case FamilyCode::binomial: return host::rmath_dbinom(y, trials, a[0], 0);
    case FamilyCode::categorical: {
      // probabilities(theta)[y]
      if (!(y >= 1 && y <= double(c.probabilities.size()))) return rv::kNaN;
      return c.probabilities[std::size_t(y) - 1];
    }
    case FamilyCode::negbin: return negbin_density(y, a[0], a[1]);
    case FamilyCode::zipoisson: {
      const double out = (1 - a[1]) * host::rmath_dpois(y, a[0], 0);
      return y == 0 ? out + a[1] : out;
    }
    case FamilyCode::zinegbin: {
      const double out = (1 - a[2]) * negbin_density(y, a[0], a[1]);
      return y == 0 ? out + a[2] : out;
    }
    case FamilyCode::student: return host::rmath_dt((y - a[0]) / a[1], a[2], 0) / a[1];
    case FamilyCode::lognormal: return host::rmath_dlnorm(y, a[0], a[1], 0);
    case FamilyCode::weibull: return weibull_density(y, a[0], a[1]);
    case FamilyCode::exponential: return host::rmath_dexp(y, 1 / a[0], 0);
    case FamilyCode::beta: return host::rmath_dbeta(y, a[0], a[1], 0);
    case FamilyCode::vonmises: {
      const double kappa = a[1];
      const double s = std::sin((y - a[0]) / 2);
      const double i0 = c.i0(kappa, [&f](double k) { return scaled_bessel_i0(k, f.bessel0); });
      return std::exp(-2 * kappa * (s * s)) / (2 * kPi * i0);
    }
    case FamilyCode::wrpcauchy: {
      const double rho = a[1];
      return (1 - rho) * (1 + rho) / (2 * kPi * wrpcauchy_denominator(y - a[0], rho));
    }
    default: return rv::kNaN;
  }
}

// The derivatives of own_density() with respect to the natural parameters
// a, into d, as the family's gradient() computes them; top is the largest
// count of the call (the negative binomial's size score).
inline void own_gradient(const Family& f, double y, const double* a, double trials, double top,
                         StateCache& c, double* d) {
  switch (f.code) {
    case FamilyCode::normal:
    case FamilyCode::poisson: {
      const double b = f.code == FamilyCode::poisson ? 0.0 : a[1];
      derivatives(f.code, y, a[0], b, density(f.code, y, a[0], b), d);
      return;
    }
    case FamilyCode::gamma: {
      // derivatives()' arithmetic, with the digamma of the shape, which
      // stays from row to row, kept
      const double shape = a[0], rate = a[1];
      const double density = host::rmath_dgamma(y, shape, 1 / rate, 0);
      const double psi = c.digamma_a(shape, [](double v) { return host::rmath_digamma(v); });
      d[0] = density * (std::log(rate) - psi + std::log(y));
      d[1] = density * (shape / rate - y);
      return;
    }
    case FamilyCode::binomial: {
      const double p = a[0];
      const double density = host::rmath_dbinom(y, trials, p, 0);
      const double score = (y > 0 ? y / p : 0.0) - (y < trials ? (trials - y) / (1 - p) : 0.0);
      d[0] = times_score(density, score);
      return;
    }
    case FamilyCode::categorical: {
      const std::vector<double>& p = c.probabilities;
      const double py = y >= 1 && y <= double(p.size()) ? p[std::size_t(y) - 1] : rv::kNaN;
      for (std::size_t k = 1; k < p.size(); ++k) {
        d[k - 1] = -(py * p[k]);
        if (y == double(k + 1)) d[k - 1] = d[k - 1] + py;
      }
      return;
    }
    case FamilyCode::negbin: negbin_gradient(y, a[0], a[1], top, c, d); return;
    case FamilyCode::zipoisson: {
      const double lambda = a[0], zero = a[1];
      const double f0 = host::rmath_dpois(y, lambda, 0);
      const double g = host::rmath_dpois(y, lambda, 0) * (y / lambda - 1);
      d[0] = (1 - zero) * g;
      d[1] = y == 0 ? -std::expm1(-lambda) : -f0;
      return;
    }
    case FamilyCode::zinegbin: {
      const double mu = a[0], size = a[1], zero = a[2];
      const double f0 = negbin_density(y, mu, size);
      double g[2];
      negbin_gradient(y, mu, size, top, c, g);
      d[0] = (1 - zero) * g[0];
      d[1] = (1 - zero) * g[1];
      d[2] = y == 0 ? -std::expm1(-size * std::log1p(mu / size)) : -f0;
      return;
    }
    case FamilyCode::student: {
      const double s = a[1], df = a[2];
      const double z = (y - a[0]) / s;
      const double density = host::rmath_dt(z, df, 0) / s;
      const double u = z * z / df;
      const double gap = c.digamma_gap(df, [](double v) { return student_digamma_gap(v); });
      d[0] = density * (df + 1) * z / (s * df * (1 + u));
      d[1] = density * ((df + 1) * u / (1 + u) - 1) / s;
      d[2] = density * (gap + ratio_less_log(u) + u / (df * (1 + u))) / 2;
      return;
    }
    case FamilyCode::lognormal: {
      const double s = a[1];
      const double z = (r_log(y) - a[0]) / s;
      const double density = host::rmath_dlnorm(y, a[0], s, 0);
      d[0] = density * z / s;
      d[1] = density * (z * z - 1) / s;
      return;
    }
    case FamilyCode::weibull: {
      const double k = a[0], lambda = a[1];
      const double density = weibull_density(y, k, lambda);
      const double log_t = r_log(y) - r_log(lambda);
      const double power = std::exp(k * log_t);
      d[0] = times_score(density, 1 / k + log_t * (1 - power));
      d[1] = times_score(density, k * (power - 1) / lambda);
      return;
    }
    case FamilyCode::exponential: {
      const double rate = a[0];
      d[0] = host::rmath_dexp(y, 1 / rate, 0) * (1 / rate - y);
      return;
    }
    case FamilyCode::beta: {
      const double p = a[0], q = a[1];
      const double density = host::rmath_dbeta(y, p, q, 0);
      const double both = c.digamma_ab(p + q, [](double v) { return host::rmath_digamma(v); });
      const double dp = c.digamma_a(p, [](double v) { return host::rmath_digamma(v); });
      const double dq = c.digamma_b(q, [](double v) { return host::rmath_digamma(v); });
      d[0] = density * (r_log(y) - dp + both);
      d[1] = density * (std::log1p(-y) - dq + both);
      return;
    }
    case FamilyCode::vonmises: {
      const double kappa = a[1];
      const double delta = y - a[0];
      const double s = std::sin(delta / 2);
      const double half = -2 * (s * s);  // cos(d) - 1
      const double i0 = c.i0(kappa, [&f](double k) { return scaled_bessel_i0(k, f.bessel0); });
      const double less = c.one_less_a1(kappa, [&f](double k) {
        return vonmises_one_less_a1(k, f.bessel0, f.bessel1);
      });
      const double density = std::exp(kappa * half) / (2 * kPi * i0);
      d[0] = density * kappa * std::sin(delta);
      d[1] = density * (half + less);
      return;
    }
    case FamilyCode::wrpcauchy: {
      const double rho = a[1];
      const double delta = y - a[0];
      const double D = wrpcauchy_denominator(delta, rho);
      const double density = (1 - rho) * (1 + rho) / (2 * kPi * D);
      const double s = std::sin(delta / 2);
      d[0] = density * 2 * rho * std::sin(delta) / D;
      d[1] = density * (-2 * rho / ((1 - rho) * (1 + rho)) - (2 * (rho - 1) + 4 * (s * s)) / D);
      return;
    }
    default:
      for (std::size_t j = 0; j < own_count(f.code, f.levels); ++j) d[j] = rv::kNaN;
  }
}

}  // namespace detail

// The density of family f at y for the natural parameters a (the point
// mass last), as its density() gives it: zero_mass_family() of
// R/families.R, (1 - zero) f(y) above 0 and zero elsewhere.
inline double variable_density(const Family& f, double y, const double* a, double trials,
                               StateCache& c) {
  if (!f.zero_mass) return detail::own_density(f, y, a, trials, c);
  const double zero = a[own_count(f.code, f.levels)];
  if (!(y > 0)) return zero;
  return (1 - zero) * detail::own_density(f, y, a, trials, c);
}

// Its derivatives with respect to a, into d, as its gradient() gives them;
// top, the largest count of the call.
inline void variable_gradient(const Family& f, double y, const double* a, double trials,
                              double top, StateCache& c, double* d) {
  if (!f.zero_mass) {
    detail::own_gradient(f, y, a, trials, top, c, d);
    return;
  }
  const std::size_t p = own_count(f.code, f.levels);
  const double zero = a[p];
  if (!(y > 0)) {
    for (std::size_t j = 0; j < p; ++j) d[j] = 0.0;
    d[p] = 1.0;
    return;
  }
  double g[kMaxNatural];
  detail::own_gradient(f, y, a, trials, top, c, g);
  for (std::size_t j = 0; j < p; ++j) d[j] = (1 - zero) * g[j];
  d[p] = -detail::own_density(f, y, a, trials, c);
}

// Whether family f says its spread (and so may have a floor).
inline bool has_spread(FamilyCode code) {
  switch (code) {
    case FamilyCode::normal:
    case FamilyCode::gamma:
    case FamilyCode::student:
    case FamilyCode::lognormal:
    case FamilyCode::weibull:
    case FamilyCode::beta:
    case FamilyCode::vonmises:
    case FamilyCode::wrpcauchy: return true;
    default: return false;
  }
}

// The spread of one state at its natural parameters a, as the family's
// spread() gives it (the point mass has none of its own).
inline double variable_spread(const Family& f, const double* a) {
  switch (f.code) {
    case FamilyCode::normal: return a[1];
    case FamilyCode::gamma: return std::sqrt(a[0]) / a[1];
    case FamilyCode::student: return a[1];
    case FamilyCode::lognormal: {
      const double s = a[1];
      return std::exp(a[0] + s * s / 2 + detail::log_expm1(s * s) / 2);
    }
    case FamilyCode::weibull: {
      const double e = 1 / a[0];
      return a[1] * std::exp(host::rmath_lgammafn(1 + e)) *
             std::sqrt(std::expm1(detail::weibull_gamma_gap(e, f.weibull_gap)));
    }
    case FamilyCode::beta: {
      const double p = a[0], q = a[1];
      return std::sqrt(p / (p + q) * (q / (p + q)) / (p + q + 1));
    }
    case FamilyCode::vonmises:
      return std::sqrt(-2 * std::log1p(-detail::vonmises_one_less_a1(a[1], f.bessel0, f.bessel1)));
    case FamilyCode::wrpcauchy: return std::sqrt(-2 * r_log(a[1]));
    default: return rv::kNaN;
  }
}

// Covariates on the mean (regression_family() of R/emissions.R): the
// parameter that the mean mu sets from the others (the `set()` of the
// family's `mean`), into a[mean_parameter()].
inline void set_from_mean(FamilyCode code, double mu, double* a) {
  switch (code) {
    case FamilyCode::gamma: a[1] = a[0] / mu; return;  // shape / mu
    case FamilyCode::lognormal: a[0] = r_log(mu) - a[1] * a[1] / 2; return;
    case FamilyCode::weibull: a[1] = mu / host::rmath_gammafn(1 + 1 / a[0]); return;
    case FamilyCode::exponential: a[0] = 1 / mu; return;
    case FamilyCode::beta: a[0] = mu * a[1] / (1 - mu); return;
    default: a[mean_parameter(code)] = mu;
  }
}

// The derivatives of that parameter (`dset()`): with respect to the mean,
// the return value, and to each other parameter j, into dset[j], with
// has[j] false where it does not depend on one.
inline double set_derivatives(FamilyCode code, double mu, const double* a, double* dset,
                              bool* has) {
  for (std::size_t j = 0; j < kMaxNatural; ++j) has[j] = false;
  switch (code) {
    case FamilyCode::gamma:
      has[0] = true;
      dset[0] = 1 / mu;
      return -a[0] / (mu * mu);
    case FamilyCode::lognormal:
      has[1] = true;
      dset[1] = -a[1];
      return 1 / mu;
    case FamilyCode::weibull: {
      const double e = 1 / a[0];
      has[0] = true;
      dset[0] = mu * host::rmath_digamma(1 + e) * (e * e) / host::rmath_gammafn(1 + e);
      return 1 / host::rmath_gammafn(1 + e);
    }
    case FamilyCode::exponential: return -1 / (mu * mu);
    case FamilyCode::beta:
      has[1] = true;
      dset[1] = mu / (1 - mu);
      return a[1] / ((1 - mu) * (1 - mu));
    default: return 1.0;
  }
}

}  // namespace families
}  // namespace quendal

#endif
