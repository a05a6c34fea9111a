// The built-in emission families (normal, Poisson, gamma; FamilyCode in
// codes.h): their densities and the derivatives of the densities with
// respect to the natural parameters, as the families' R functions
// (R/families.R) compute them, with R's own density functions (host.h)
// and the same arithmetic in the same order; and the emission matrix and
// gradient sums of one family over a series, which the routines
// _Quendal_builtin_emission and _Quendal_builtin_gradient_sums and a
// fit's compiled objective (objective.h) share.
#ifndef QUENDAL_FAMILIES_H
#define QUENDAL_FAMILIES_H

#include "exact_fp.h"

#include "codes.h"
#include "host.h"
#include "r_values.h"

#include <cmath>
#include <cstddef>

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

}  // namespace families
}  // namespace quendal

#endif
