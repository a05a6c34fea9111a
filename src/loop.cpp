// Forward recursion with sojourn lengths given as tables by duration index.
#include "exact_fp.h"

#include "forward.h"
#include "kernels.h"

arma::Row<double> loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                       const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                       const arma::Mat<double>& emis) {
  using namespace quendal;
  const uword n_times = emis.n_rows;
  const uword n_states = init_dist.n_elem;

  ForwardPass pass(n_times, n_states);
  const std::size_t stride = pass.stride();
  const bool has_steps = n_times >= 2;  // a single time point reads no pmf and no trans
  Buffer pmf(has_steps ? std::size_t(n_times - 1) * stride : 0);
  Buffer surv(std::size_t(n_times) * stride);

  pass.require_time_points();
  if (n_states > 0) {
    require_shape(emis, n_times, n_states);
    require_shape(dur_surv, n_times, n_states);
    if (has_steps) {
      require_shape(dur_pmf, n_times - 1, n_states);
      require_shape(trans, n_states, n_states);
    }
  }

  pass.load(init_dist, trans, emis);
  if (has_steps) transpose_into(dur_pmf, n_times - 1, n_states, pmf.get(), stride);
  transpose_into(dur_surv, n_times, n_states, surv.get(), stride);

  for (uword t = 0; t < n_times; ++t) pass.step(t, pmf.get(), surv.get());
  return pass.scale();
}
