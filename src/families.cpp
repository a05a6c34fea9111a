// The built-in emission families (normal, Poisson, gamma) for a fit's
// objective: the emission matrix of a series, and the sums that the
// gradient with respect to the emission parameters needs.  The core
// computes them (quendal/families.h) with R's own dnorm(), dpois() and
// dgamma(), the same arithmetic in the same order as the families' R
// functions, and column sums in long double as colSums() adds them;
// calling R once per series rather than several times per state is what
// they save.
#include "exact_fp.h"

#include <Rcpp.h>

#include <quendal/codes.h>
#include <quendal/families.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The arguments the two routines share.
struct FamilyArgs {
  FamilyArgs(SEXP kind_sexp, SEXP y_sexp, SEXP theta_sexp, SEXP at_sexp)
      : kind(Rcpp::as<int>(kind_sexp)), y(y_sexp), theta(theta_sexp) {
    const std::size_t parameters = quendal::families::parameter_count(kind);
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
  // The rows of the observations (0-based), checked against n_rows: those
  // of at, or every row in order.  Nothing is read without a state.
  void resolve_rows(std::size_t n_rows) {
    if (n_states == 0) return;
    const R_xlen_t n = y.size();
    if (!at.size()) {
      if (std::size_t(n) > n_rows) {
        throw std::out_of_range("the rows of the observations must lie within the series");
      }
      return;
    }
    rows.resize(std::size_t(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const int given = at[i];  // NA is below 1
      if (given < 1 || std::size_t(given - 1) >= n_rows) {
        throw std::out_of_range("the rows of the observations must lie within the series");
      }
      rows[std::size_t(i)] = std::size_t(given - 1);
    }
  }
  quendal::families::FamilyValues values() const {
    return {quendal::FamilyCode(kind), y.begin(), std::size_t(y.size()),
            at.size() ? rows.data() : nullptr, theta.begin(), n_states};
  }

  int kind;
  Rcpp::NumericVector y;  // coerced from integer counts
  Rcpp::NumericMatrix theta;
  Rcpp::IntegerVector at;  // empty: every row observed
  std::vector<std::size_t> rows;
  std::size_t n_states = 0;
};

}  // namespace

// The T x K emission matrix of a series of n_times points: the density of
// each observed value, y[i] at row at[i] (1-based; all rows in order when
// at is NULL), and 1 in the rows without one.
RcppExport SEXP _Quendal_builtin_emission(SEXP kindSEXP, SEXP ySEXP, SEXP thetaSEXP, SEXP atSEXP,
                                          SEXP n_timesSEXP) {
  BEGIN_RCPP
  FamilyArgs a(kindSEXP, ySEXP, thetaSEXP, atSEXP);
  const int n_times = Rcpp::as<int>(n_timesSEXP);
  if (n_times < 0) throw std::invalid_argument("n_times must not be negative");
  a.resolve_rows(std::size_t(n_times));
  Rcpp::NumericMatrix emis(n_times, int(a.n_states));
  quendal::families::emission_matrix(a.values(), std::size_t(n_times), emis.begin());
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
  FamilyArgs a(kindSEXP, ySEXP, thetaSEXP, atSEXP);
  const Rcpp::NumericMatrix g_emis(g_emisSEXP), emis(emisSEXP);
  if (std::size_t(g_emis.ncol()) != a.n_states || emis.ncol() != g_emis.ncol() ||
      emis.nrow() != g_emis.nrow()) {
    throw std::invalid_argument("g_emis and emis must be matrices of one column per state, "
                                "with as many rows");
  }
  const std::size_t n_rows = std::size_t(g_emis.nrow());
  a.resolve_rows(n_rows);
  Rcpp::NumericMatrix sums(int(a.n_states), a.theta.ncol());
  quendal::families::gradient_sums(a.values(), g_emis.begin(), emis.begin(), n_rows, sums.begin(),
                                   0, a.n_states);
  return sums;
  END_RCPP
}
