// Forward recursion with sojourn lengths 1 + N, N Poisson with a mean that
// depends on the state and on the time at which the sojourn starts.
#include "exact_fp.h"

#include "forward.h"
#include "kernels.h"
#include "poisson_durations.h"
#include "support.h"

namespace quendal {

namespace {

// The recursion over the start times in spans(t) (every start time with
// Spans::full()), reading the probabilities of time t from rows_at(t,
// span): span rows by duration index, laid out as the pass reads them.
// With a growth check, false as soon as a running product left out may
// have grown too large for its rounded-zero duration probability to be
// negligible.
template <class RowsAt>
bool run_rows(ForwardPass& pass, uword n_times, Spans spans, LeftOutGrowth* growth,
              RowsAt rows_at) {
  for (uword t = 0; t < n_times; ++t) {
    const uword span = spans.ending(t);
    pass.step(t, rows_at(t, span), span);
    // a factor that is not finite makes the result unusable anyway
    if (!growth || !std::isfinite(pass.scale_at(t))) continue;
    const auto log_start = [&](uword s, uword m) { return std::log(pass.start(s, m)); };
    const auto log_emis = [&](uword m) { return std::log(pass.emission(t, m)); };
    if (!growth->check_and_step(t, span, log_start, log_emis, log_emis, std::log(pass.scale_at(t)))) {
      return false;
    }
  }
  return true;
}

// run_rows() with R's values: durations holds the probabilities of one
// time point by duration index, as many rows as the longest sum reads
// (spans.widest()).
bool run_poisson(ForwardPass& pass, const PoissonMeans& means, uword n_times, uword n_states,
                 Buffer& durations, Spans spans, const PoissonSupport* support,
                 LeftOutGrowth* growth) {
  if (constant_over_start_times(means, n_times, n_states)) {
    // every time point reads the first rows of one table
    tabulate_constant_means(means, spans.widest(), n_states, durations.get(), pass.stride(),
                            pass.pitch(), pass.meter());
    return run_rows(pass, n_times, spans, growth, [&](uword, uword) { return durations.get(); });
  }
  PoissonDurations supply(means, n_times, n_states, support);
  return run_rows(pass, n_times, spans, growth, [&](uword t, uword span) {
    supply.fill(t, span, durations.get(), pass.stride(), pass.pitch(), pass.meter());
    return static_cast<const double*>(durations.get());
  });
}

}  // namespace

arma::Row<double> poisson_scale(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                const PoissonMeans& means, uword mean_rows, uword mean_cols,
                                const arma::Mat<double>& emis, bool cube_limit, bool truncate,
                                bool recurrence, bool negligible_ends) {
  const uword n_times = emis.n_rows;
  const uword n_states = init_dist.n_elem;

  ForwardPass pass(n_times, n_states, truncate);
  // iloop obtains all its storage before it looks at the arguments
  Buffer durations;
  if (!truncate) durations = Buffer(std::size_t(n_times) * pass.pitch());

  // iloop's callers rely on the limit of full T x T x K tables with 32-bit
  // counts, so it refuses those sizes although the values come one time
  // point at a time.
  if (cube_limit) check_cube_size(n_times, n_times, n_states);
  pass.check_arguments(trans, emis);
  if (n_states > 0 && (mean_rows < n_times || mean_cols < n_states)) {
    throw std::out_of_range(kIndexError);
  }

  pass.load(init_dist, trans, emis);
  if (truncate && recurrence) {
    PoissonCells cells(means, n_times, n_states, true);
    if (cells.keeps_rows()) {
      LeftOutGrowth growth(cells.tails(), n_times, n_states);
      const Spans spans(cells.tails(), n_times, n_states);
      // spans from the cells' own supports never outrun the rows they keep
      const auto kept_rows = [&](uword t, uword span) { return cells.rows_ending_at(t, span); };
      if (run_rows(pass, n_times, spans, &growth, kept_rows)) return pass.scale();
      pass.load(init_dist, trans, emis);  // each run rewrites every row it reads
    }
  }
  // the sums up to the support, while the terms they leave out stay negligible
  const auto truncated = [&](const PoissonSupport& support) {
    LeftOutGrowth growth(support, n_times, n_states);
    const Spans spans(support, n_times, n_states);
    Buffer rows(std::size_t(spans.widest()) * pass.pitch(), true);
    return run_poisson(pass, means, n_times, n_states, rows, spans, &support, &growth);
  };
  const bool by_start = truncate && !constant_over_start_times(means, n_times, n_states);
  if (truncate && negligible_ends && !by_start) {
    // shorter sums still: to where the values become negligible
    if (truncated(PoissonSupport(means, n_times, n_states, false, nullptr, true))) {
      return pass.scale();
    }
    pass.load(init_dist, trans, emis);
  }
  if (truncate) {
    if (truncated(PoissonSupport(means, n_times, n_states, by_start))) return pass.scale();
    // Rare: a product left out grew beyond what its rounded zero may
    // neglect; sum every start time, as the whole recursion does.
    ForwardPass whole(n_times, n_states);
    Buffer all(std::size_t(n_times) * whole.pitch());
    whole.load(init_dist, trans, emis);
    run_poisson(whole, means, n_times, n_states, all, Spans::full(n_times), nullptr, nullptr);
    return whole.scale();
  }
  run_poisson(pass, means, n_times, n_states, durations, Spans::full(n_times), nullptr, nullptr);
  return pass.scale();
}

}  // namespace quendal

arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis) {
  const quendal::PoissonMeans means{dur_mean.memptr(), 1, dur_mean.n_rows};
  return quendal::poisson_scale(init_dist, trans, means, dur_mean.n_rows, dur_mean.n_cols, emis,
                                true, false);
}
