// Straightforward versions of both kernels, the yardstick for bench.R:
// Armadillo's checked element access, one state at a time, and for the
// Poisson kernel both duration tables built in full before the recursion.
// They follow the same operation order as the package, so results must be
// identical bit for bit.
#include "../inst/include/quendal/exact_fp.h"

#include <RcppArmadillo.h>
#include <Rmath.h>

// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(cpp17)]]

template <class Pmf, class Surv>
static arma::Row<double> forward(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                 const arma::Mat<double>& emis, arma::Mat<double>& seg_end,
                                 arma::Mat<double>& seg_start, arma::Mat<double>& norm_terms,
                                 arma::Row<double>& scale, Pmf pmf, Surv surv) {
  const arma::uword T = emis.n_rows, K = init_dist.n_elem;
  // Later rows are only ever added to, so the caller must pass seg_start, seg_end and norm_terms
  // filled with zeros.
  seg_start.row(0) = init_dist;
  for (arma::uword t = 0; t < T; ++t) {
    const bool last = t == T - 1;
    for (arma::uword m = 0; m < K; ++m) {
      double seg_lik = emis(t, m);
      for (arma::uword d = 0; d <= t; ++d) {
        const arma::uword s = t - d;
        // Extends the product back by one time point. At t = 2 it is emis(2) for d = 0, then
        // emis(2) * emis(1) * scale(1) for d = 1. scale(t) is not known yet, so it is left out
        // here and applied to seg_end after the loop.
        if (s < t) seg_lik = (seg_lik * emis(s, m)) * scale(s);
        if (!last) {
          seg_end(t, m) += (seg_start(s, m) * pmf(d, s, m)) * seg_lik;
          norm_terms(t, m) += (seg_start(s, m) * surv(d, s, m)) * seg_lik;
        } else {
          // A sojourn under way at the last time point may go on beyond the data, so the survivor
          // value replaces the pmf, which is never read at this t.
          const double term = (seg_start(s, m) * surv(d, s, m)) * seg_lik;
          seg_end(t, m) += term;
          norm_terms(t, m) += term;
        }
      }
    }
    // Two partial sums fix the order of the additions, and so the rounding: with K = 3 the total
    // is (n0 + n2) + n1.
    double even = 0.0, odd = 0.0;
    arma::uword j = 0;
    for (; j + 1 < K; j += 2) {
      even += norm_terms(t, j);
      odd += norm_terms(t, j + 1);
    }
    if (j < K) even += norm_terms(t, j);
    scale(t) = 1.0 / (even + odd);
    for (arma::uword m = 0; m < K; ++m) seg_end(t, m) *= scale(t);
    if (!last) {
      // Reads the row of seg_end just scaled, so it must follow the scaling; at the last time
      // there is no row t + 1 to fill.
      for (arma::uword k = 0; k < K; ++k)
        for (arma::uword l = 0; l < K; ++l) seg_start(t + 1, k) += trans(l, k) * seg_end(t, l);
    }
  }
  return scale;
}

// [[Rcpp::export]]
arma::Row<double> yardstick_loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                 const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                                 const arma::Mat<double>& emis) {
  const arma::uword T = emis.n_rows, K = init_dist.n_elem;
  arma::Mat<double> seg_end(T, K, arma::fill::zeros), seg_start(T, K, arma::fill::zeros),
      norm_terms(T, K, arma::fill::zeros);
  arma::Row<double> scale(T, arma::fill::zeros);
  // The tables do not depend on the start time, so both lambdas ignore it.
  return forward(init_dist, trans, emis, seg_end, seg_start, norm_terms, scale,
                 [&](arma::uword d, arma::uword, arma::uword m) { return dur_pmf(d, m); },
                 [&](arma::uword d, arma::uword, arma::uword m) { return dur_surv(d, m); });
}

// [[Rcpp::export]]
arma::Row<double> yardstick_iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                  const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis) {
  const arma::uword T = emis.n_rows, K = init_dist.n_elem;
  arma::Mat<double> seg_end(T, K, arma::fill::zeros), seg_start(T, K, arma::fill::zeros),
      norm_terms(T, K, arma::fill::zeros);
  arma::Row<double> scale(T, arma::fill::zeros);
  // Each cube holds T * T * K doubles: 24 MB for T = 1000 and K = 3.
  arma::Cube<double> pmf_cube(T, T, K, arma::fill::zeros), surv_cube(T, T, K, arma::fill::zeros);
  for (arma::uword m = 0; m < K; ++m)
    for (arma::uword j = 0; j < T; ++j)
      for (arma::uword d = 0; d <= j; ++d) {
        // Each pair (d, s) with d + s < T comes up once, at j = d + s, so the additions below
        // start from zero.
        const arma::uword s = j - d;
        pmf_cube(d, s, m) += Rf_dpois(double(d), dur_mean(s, m), 0);
        // The upper tail is P(N > d); adding P(N = d) gives P(N >= d), the chance that a sojourn
        // of 1 + N points lasts at least d + 1.
        const double q = Rf_ppois(double(d), dur_mean(s, m), 0, 0);
        surv_cube(d, s, m) = (q + pmf_cube(d, s, m)) + surv_cube(d, s, m);
      }
  return forward(init_dist, trans, emis, seg_end, seg_start, norm_terms, scale,
                 [&](arma::uword d, arma::uword s, arma::uword m) { return pmf_cube(d, s, m); },
                 [&](arma::uword d, arma::uword s, arma::uword m) { return surv_cube(d, s, m); });
}
