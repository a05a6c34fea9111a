// Forward recursion with sojourn lengths given as tables by duration index.
#include "exact_fp.h"

#include "forward.h"
#include "kernels.h"
#include "support.h"
#include "table_durations.h"

namespace quendal {
namespace {

// Sums the start times of spans.ending(t) at each time t.
arma::Row<double> table_recursion(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                  const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                                  const arma::Mat<double>& emis, bool truncate) {
  const uword n_times = emis.n_rows;
  const uword n_states = init_dist.n_elem;

  ForwardPass pass(n_times, n_states, truncate);
  const bool has_steps = n_times >= 2;  // a single time point reads no pmf and no trans
  // Row d: dur_pmf(d, .) then dur_surv(d, .); loop obtains all its storage
  // before it looks at the arguments.
  const std::size_t pitch = pass.pitch();
  Buffer durations;
  if (!truncate) durations = Buffer(std::size_t(n_times) * pitch);

  pass.check_arguments(trans, emis);
  if (n_states > 0) {
    require_shape(dur_surv, n_times, n_states);
    if (has_steps) require_shape(dur_pmf, n_times - 1, n_states);
  }

  pass.load(init_dist, trans, emis);
  Spans spans = Spans::full(n_times);
  if (truncate && n_states > 0) {
    const MatrixView pmf{dur_pmf.memptr(), dur_pmf.n_rows, n_states};
    const MatrixView surv{dur_surv.memptr(), dur_surv.n_rows, n_states};
    spans = Spans(TableCells(pmf, surv, n_times), n_times, n_states);
  }
  // rows beyond the longest sum are never read
  const uword rows = spans.widest();
  if (truncate) durations = Buffer(std::size_t(rows) * pitch, true);
  if (has_steps) transpose_into(dur_pmf, std::min(rows, n_times - 1), n_states, durations.get(), pitch);
  transpose_into(dur_surv, rows, n_states, durations.get() + pass.stride(), pitch);

  for (uword t = 0; t < n_times; ++t) pass.step(t, durations.get(), spans.ending(t));
  return pass.scale();
}

}  // namespace

arma::Row<double> table_scale(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                              const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                              const arma::Mat<double>& emis) {
  return table_recursion(init_dist, trans, dur_pmf, dur_surv, emis, true);
}

}  // namespace quendal

arma::Row<double> loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                       const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                       const arma::Mat<double>& emis) {
  return quendal::table_recursion(init_dist, trans, dur_pmf, dur_surv, emis, false);
}
