// The kernel for sojourn lengths 1 + N, N Poisson with a mean that depends
// on the state and on the time at which the sojourn starts.
#include "exact_fp.h"

#include "kernels.h"

#include <quendal/exact.h>

arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis) {
  using namespace quendal;
  const PoissonMeans means{dur_mean.memptr(), 1, dur_mean.n_rows};
  return row_of(poisson_scale(init_dist.memptr(), init_dist.n_elem, view_of(trans), means,
                              dur_mean.n_rows, dur_mean.n_cols, view_of(emis), true, false));
}
