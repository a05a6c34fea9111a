// Forward recursion with sojourn lengths 1 + N, N Poisson with a mean that
// depends on the state and on the time at which the sojourn starts.
#include "exact_fp.h"

#include "forward.h"
#include "kernels.h"
#include "poisson_durations.h"

namespace quendal {

arma::Row<double> poisson_scale(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                const PoissonMeans& means, uword mean_rows, uword mean_cols,
                                const arma::Mat<double>& emis, bool cube_limit) {
  const uword n_times = emis.n_rows;
  const uword n_states = init_dist.n_elem;

  ForwardPass pass(n_times, n_states);
  // The duration probabilities of one time point, by duration index.
  Buffer durations(std::size_t(n_times) * pass.pitch());

  // iloop's callers rely on the limit of full T x T x K tables with 32-bit
  // counts, so it refuses those sizes although the values come one time
  // point at a time.
  if (cube_limit) check_cube_size(n_times, n_times, n_states);
  pass.check_arguments(trans, emis);
  if (n_states > 0 && (mean_rows < n_times || mean_cols < n_states)) {
    throw std::out_of_range(kIndexError);
  }

  pass.load(init_dist, trans, emis);
  if (constant_over_start_times(means, n_times, n_states)) {
    // every time point reads the first rows of one table
    tabulate_constant_means(means, n_times, n_states, durations.get(), pass.stride(),
                            pass.pitch(), pass.meter());
    for (uword t = 0; t < n_times; ++t) pass.step(t, durations.get());
  } else {
    PoissonDurations supply(means, n_times, n_states);
    for (uword t = 0; t < n_times; ++t) {
      supply.fill(t, durations.get(), pass.stride(), pass.pitch(), pass.meter());
      pass.step(t, durations.get());
    }
  }
  return pass.scale();
}

}  // namespace quendal

arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis) {
  const quendal::PoissonMeans means{dur_mean.memptr(), 1, dur_mean.n_rows};
  return quendal::poisson_scale(init_dist, trans, means, dur_mean.n_rows, dur_mean.n_cols, emis,
                                true);
}
