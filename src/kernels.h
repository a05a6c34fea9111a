// The two numerical kernels with their Armadillo signatures, which the
// call wrappers of _Quendal_loop and _Quendal_iloop convert to; the
// recursions themselves are in the core (inst/include/quendal/exact.h).
#ifndef QUENDAL_KERNELS_H
#define QUENDAL_KERNELS_H

#include <RcppArmadillo.h>

#include <quendal/forward.h>

#include <cstring>
#include <type_traits>
#include <vector>

// The core counts as Armadillo does, so that its index arithmetic is the
// kernels' own.
static_assert(std::is_same<arma::uword, quendal::uword>::value,
              "the core's word must be Armadillo's");

// Scaling factors of the forward recursion with sojourn lengths given as
// tables: dur_pmf(d, m) = P(length = d + 1), dur_surv(d, m) = P(length >= d + 1).
arma::Row<double> loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                       const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                       const arma::Mat<double>& emis);

// Scaling factors of the forward recursion with sojourn lengths 1 + N,
// N Poisson with mean dur_mean(s, m) for a sojourn in state m starting at s.
arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis);

namespace quendal {

// An Armadillo matrix as the core sees it.
inline MatrixView view_of(const arma::Mat<double>& m) { return {m.memptr(), m.n_rows, m.n_cols}; }

// The core's factors as the kernels return them.
inline arma::Row<double> row_of(const std::vector<double>& x) {
  arma::Row<double> out(x.size());
  if (!x.empty()) std::memcpy(out.memptr(), x.data(), x.size() * sizeof(double));
  return out;
}

}  // namespace quendal

#endif
