// Columns of the negative binomial sojourn tables, 1 + NegBin(size, mu)
// lengths, for series of up to n points: pmf[d] = P(N = d), surv[d] =
// P(N >= d) as R's upper tail (exact, not 1 minus a sum), both up to
// where R's values end, and their derivatives with respect to log(size)
// and log(mu).  A fit's objective asks for them at every evaluation; in
// R, the search for the end and the sums of the size derivative cost more
// than the sweeps.  The core computes them (quendal/sojourn_tables.h)
// with R's own dnbinom() and pnbinom(), the same arithmetic in the same
// order and sums in long double as R's cumsum() adds them, so the values
// are those of the R code they replace.
#include "exact_fp.h"

#include <Rcpp.h>

#include <quendal/sojourn_tables.h>

#include <algorithm>
#include <stdexcept>

// list(pmf, surv) for lengths 1 .. n - 1 and 1 .. n, and with derivatives
// the matrices d_pmf and d_surv, a column for log(size) and one for
// log(mu).
RcppExport SEXP _Quendal_negbin_columns(SEXP sizeSEXP, SEXP muSEXP, SEXP nSEXP,
                                        SEXP derivativesSEXP) {
  BEGIN_RCPP
  const double size = Rcpp::as<double>(sizeSEXP), mu = Rcpp::as<double>(muSEXP);
  const int n_int = Rcpp::as<int>(nSEXP);
  if (n_int < 1) throw std::invalid_argument("n must be at least 1");
  const std::size_t n = std::size_t(n_int);
  const bool derivatives = Rcpp::as<bool>(derivativesSEXP);
  quendal::tables::Columns columns;
  quendal::tables::negbin_columns(size, mu, n, derivatives, columns);
  Rcpp::NumericVector pmf(columns.pmf.begin(), columns.pmf.end());
  Rcpp::NumericVector surv(columns.surv.begin(), columns.surv.end());
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("pmf") = pmf, Rcpp::Named("surv") = surv);
  if (derivatives) {
    Rcpp::NumericMatrix d_pmf(static_cast<int>(n - 1), 2), d_surv(static_cast<int>(n), 2);
    std::copy(columns.d_pmf.begin(), columns.d_pmf.end(), d_pmf.begin());
    std::copy(columns.d_surv.begin(), columns.d_surv.end(), d_surv.begin());
    out["d_pmf"] = d_pmf;
    out["d_surv"] = d_surv;
  }
  return out;
  END_RCPP
}
