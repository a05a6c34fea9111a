// The kernel for sojourn lengths given as tables by duration index.
#include "exact_fp.h"

#include "kernels.h"

#include <quendal/exact.h>

arma::Row<double> loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                       const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                       const arma::Mat<double>& emis) {
  using namespace quendal;
  return row_of(table_recursion(init_dist.memptr(), init_dist.n_elem, view_of(trans),
                                view_of(dur_pmf), view_of(dur_surv), view_of(emis), false));
}
