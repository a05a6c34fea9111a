// The built-in emission families (normal, Poisson, gamma) for a fit's
// objective: the emission matrix of a series, and the sums that the
// gradient with respect to the emission parameters needs.  They give what
// the families' R functions give, value for value: R's own dnorm(),
// dpois() and dgamma(), the same arithmetic in the same order, and column
// sums in long double as colSums() adds them.  Calling R once per series
// rather than several times per state is what they save.
#include "exact_fp.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <quendal/codes.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

// The families' codes, shared with R (R/enum.R).
constexpr int kNormal = int(quendal::FamilyCode::normal);
constexpr int kPoisson = int(quendal::FamilyCode::poisson);
constexpr int kGamma = int(quendal::FamilyCode::gamma);

// The arguments the two routines share.
struct FamilyArgs {
  FamilyArgs(SEXP kind_sexp, SEXP y_sexp, SEXP theta_sexp, SEXP at_sexp)
      : kind(Rcpp::as<int>(kind_sexp)), y(y_sexp), theta(theta_sexp) {
    const std::size_t parameters = kind == kNormal || kind == kGamma ? 2 : kind == kPoisson ? 1 : 0;
    if (parameters == 0) throw std::invalid_argument("kind must be 1 (normal), 2 (Poisson) or 3 (gamma)");
    n_states = std::size_t(theta.nrow());
    if (std::size_t(theta.ncol()) != parameters) {
      throw std::invalid_argument("theta must have one column per parameter of the family");
    }
    if (at_sexp != R_NilValue) {
      at = Rcpp::IntegerVector(at_sexp);
      if (at.size() != y.size()) throw std::invalid_argument("at must have one entry per value of y");
    }
  }
  // The row of the series of observation i (0-based), checked against n_rows.
  std::size_t row(R_xlen_t i, std::size_t n_rows) const {
    const int given = at.size() ? at[i] : 1;  // NA is below 1
    const std::size_t r = at.size() ? std::size_t(given < 1 ? 0 : given - 1) : std::size_t(i);
    if (given < 1 || r >= n_rows) {
      throw std::out_of_range("the rows of the observations must lie within the series");
    }
    return r;
  }
  double par(std::size_t m, std::size_t j) const { return theta(int(m), int(j)); }

  int kind;
  Rcpp::NumericVector y;  // coerced from integer counts
  Rcpp::NumericMatrix theta;
  Rcpp::IntegerVector at;  // empty: every row observed
  std::size_t n_states = 0;
};

// The density of y in state m, as the family's density() gives it: dgamma()
// takes the rate as scale = 1 / rate.
double density(const FamilyArgs& a, double y, std::size_t m) {
  switch (a.kind) {
    case kNormal: return Rf_dnorm4(y, a.par(m, 0), a.par(m, 1), 0);
    case kPoisson: return Rf_dpois(y, a.par(m, 0), 0);
    default: return Rf_dgamma(y, a.par(m, 0), 1 / a.par(m, 1), 0);
  }
}

}  // namespace

// The T x K emission matrix of a series of n_times points: the density of
// each observed value, y[i] at row at[i] (1-based; all rows in order when
// at is NULL), and 1 in the rows without one.
RcppExport SEXP _Quendal_builtin_emission(SEXP kindSEXP, SEXP ySEXP, SEXP thetaSEXP, SEXP atSEXP,
                                          SEXP n_timesSEXP) {
  BEGIN_RCPP
  const FamilyArgs a(kindSEXP, ySEXP, thetaSEXP, atSEXP);
  const int n_times = Rcpp::as<int>(n_timesSEXP);
  if (n_times < 0) throw std::invalid_argument("n_times must not be negative");
  Rcpp::NumericMatrix emis(n_times, int(a.n_states));
  std::fill(emis.begin(), emis.end(), 1.0);
  for (std::size_t m = 0; m < a.n_states; ++m) {
    for (R_xlen_t i = 0; i < a.y.size(); ++i) {
      emis(int(a.row(i, std::size_t(n_times))), int(m)) = density(a, a.y[i], m);
    }
  }
  return emis;
  END_RCPP
}

// The K x p matrix of sum_i g_emis[at[i], m] d f(y[i]; theta[m, ]) / d
// theta[m, j]: the derivative of the log-likelihood with respect to each
// natural parameter, from its derivative g_emis (T x K) with respect to
// the emission matrix emis, which _Quendal_builtin_emission() gave for
// the same arguments: its densities are not computed again.
RcppExport SEXP _Quendal_builtin_gradient_sums(SEXP kindSEXP, SEXP ySEXP, SEXP thetaSEXP,
                                               SEXP atSEXP, SEXP g_emisSEXP, SEXP emisSEXP) {
  BEGIN_RCPP
  const FamilyArgs a(kindSEXP, ySEXP, thetaSEXP, atSEXP);
  const Rcpp::NumericMatrix g_emis(g_emisSEXP), emis(emisSEXP);
  if (std::size_t(g_emis.ncol()) != a.n_states || emis.ncol() != g_emis.ncol() ||
      emis.nrow() != g_emis.nrow()) {
    throw std::invalid_argument("g_emis and emis must be matrices of one column per state, "
                                "with as many rows");
  }
  const std::size_t n_rows = std::size_t(g_emis.nrow());
  const int p = a.theta.ncol();
  Rcpp::NumericMatrix sums(int(a.n_states), p);
  for (std::size_t m = 0; m < a.n_states; ++m) {
    long double first = 0.0L, second = 0.0L;
    for (R_xlen_t i = 0; i < a.y.size(); ++i) {
      const int row = int(a.row(i, n_rows));
      const double g = g_emis(row, int(m));
      const double y = a.y[i];
      const double f = emis(row, int(m));
      // the derivatives as the families' gradient() computes them
      if (a.kind == kNormal) {
        const double sd = a.par(m, 1);
        const double z = (y - a.par(m, 0)) / sd;
        first += g * (f * z / sd);
        second += g * (f * (z * z - 1) / sd);
      } else if (a.kind == kPoisson) {
        first += g * (f * (y / a.par(m, 0) - 1));
      } else {
        const double shape = a.par(m, 0), rate = a.par(m, 1);
        first += g * (f * (std::log(rate) - Rf_digamma(shape) + std::log(y)));
        second += g * (f * (shape / rate - y));
      }
    }
    sums(int(m), 0) = double(first);
    if (p > 1) sums(int(m), 1) = double(second);
  }
  return sums;
  END_RCPP
}
