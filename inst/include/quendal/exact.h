// The exact scaled forward recursion (forward.h) over each kind of
// duration: the kernels' own sums over every start time, and the shorter
// sums behind the package's functions that stop where the probabilities
// end, identical to the whole ones wherever those are finite.
#ifndef QUENDAL_EXACT_H
#define QUENDAL_EXACT_H

#include "exact_fp.h"

#include "first_sojourn.h"
#include "forward.h"
#include "poisson_durations.h"
#include "support.h"
#include "table_durations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quendal {

namespace detail {

// The recursion over the start times in spans(t) (every start time with
// Spans::full()), reading the probabilities of time t from rows_at(t,
// span): span rows by duration index, laid out as the pass reads them.
// With a growth check, false as soon as a running product left out may
// have grown too large for its rounded-zero duration probability to be
// negligible.  With first, start 0 is the first sojourn's, whose lengths
// are a table of its own: the other sums leave it out, and so does the
// bound.
template <class RowsAt>
bool run_rows(ForwardPass& pass, uword n_times, Spans spans, LeftOutGrowth* growth,
              RowsAt rows_at, const FirstSojourn* first = nullptr) {
  std::optional<FirstForward> opening;
  if (first) opening.emplace(*first, n_times, pass.n_states());
  for (uword t = 0; t < n_times; ++t) {
    uword span = spans.ending(t);
    if (opening) {
      span = std::min(span, t);
      opening->step(pass, t, rows_at(t, span), span);
    } else {
      pass.step(t, rows_at(t, span), span);
    }
    // a factor that is not finite makes the result unusable anyway
    if (!growth || !std::isfinite(pass.scale_at(t))) continue;
    const auto log_start = [&](uword s, uword m) {
      if (opening && s == 0) return -std::numeric_limits<double>::infinity();
      return std::log(pass.start(s, m));
    };
    const auto log_emis = [&](uword m) { return std::log(pass.emission(t, m)); };
    if (!growth->check_and_step(t, span, log_start, log_emis, log_emis, std::log(pass.scale_at(t)))) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Tables: dur_pmf(d, m) = P(length = d + 1), dur_surv(d, m) = P(length >=
// d + 1); n_times is emis's rows and n_states init_dist's length.  With
// truncate, each time sums only the start times of spans.ending(t);
// without, every one, as loop does, which also obtains all its storage
// before it looks at the arguments.  With first, the first sojourn's
// lengths are its own (first_sojourn.h).  With negligible_ends (and
// truncate), the sums first end where the values become negligible (see
// TableCells), while LeftOutGrowth shows that the terms left out are:
// equal to the sums up to the zeros to rounding; where it cannot show
// that, those sums, as without the option.
inline std::vector<double> table_recursion(const double* init_dist, uword n_states,
                                           const MatrixView& trans, const MatrixView& dur_pmf,
                                           const MatrixView& dur_surv, const MatrixView& emis,
                                           bool truncate, const FirstSojourn* first = nullptr,
                                           bool negligible_ends = false) {
  const uword n_times = uword(emis.rows);

  ForwardPass pass(n_times, n_states, truncate);
  const bool has_steps = n_times >= 2;  // a single time point reads no pmf and no trans
  // Row d: dur_pmf(d, .) then dur_surv(d, .)
  const std::size_t pitch = pass.pitch();
  Buffer durations;
  if (!truncate) durations = Buffer(std::size_t(n_times) * pitch);

  pass.check_arguments(trans, emis);
  if (n_states > 0) {
    require_shape(dur_surv, n_times, n_states);
    if (has_steps) require_shape(dur_pmf, n_times - 1, n_states);
  }

  pass.load(init_dist, trans, emis);
  const MatrixView pmf{dur_pmf.data, dur_pmf.rows, n_states};
  const MatrixView surv{dur_surv.data, dur_surv.rows, n_states};
  if (truncate && negligible_ends && n_states > 0) {
    const TableCells cells(pmf, surv, n_times, true);
    const Spans shorter(cells, n_times, n_states);
    LeftOutGrowth growth(cells.tails(), n_times, n_states);
    const uword rows = shorter.widest();
    Buffer kept(std::size_t(rows) * pitch, true);
    if (has_steps) transpose_into(dur_pmf, std::min(rows, n_times - 1), n_states, kept.get(), pitch);
    transpose_into(dur_surv, rows, n_states, kept.get() + pass.stride(), pitch);
    const auto rows_at = [&](uword, uword) { return static_cast<const double*>(kept.get()); };
    if (detail::run_rows(pass, n_times, shorter, &growth, rows_at, first)) return pass.scale();
    pass.load(init_dist, trans, emis);  // each run rewrites every row it reads
  }
  Spans spans = Spans::full(n_times);
  if (truncate && n_states > 0) spans = Spans(TableCells(pmf, surv, n_times), n_times, n_states);
  // rows beyond the longest sum are never read
  const uword rows = spans.widest();
  if (truncate) durations = Buffer(std::size_t(rows) * pitch, true);
  if (has_steps) transpose_into(dur_pmf, std::min(rows, n_times - 1), n_states, durations.get(), pitch);
  transpose_into(dur_surv, rows, n_states, durations.get() + pass.stride(), pitch);

  if (first) {
    FirstForward opening(*first, n_times, n_states);
    for (uword t = 0; t < n_times; ++t) opening.step(pass, t, durations.get(), spans.ending(t));
    return pass.scale();
  }
  for (uword t = 0; t < n_times; ++t) pass.step(t, durations.get(), spans.ending(t));
  return pass.scale();
}

// loop's recursion, each time summing only the start times whose durations
// are not zero in the tables: loop's results, bit for bit, wherever those
// are finite.
inline std::vector<double> table_scale(const double* init_dist, uword n_states,
                                       const MatrixView& trans, const MatrixView& dur_pmf,
                                       const MatrixView& dur_surv, const MatrixView& emis) {
  return table_recursion(init_dist, n_states, trans, dur_pmf, dur_surv, emis, true);
}

namespace detail {

// run_rows() with R's values: durations holds the probabilities of one
// time point by duration index, as many rows as the longest sum reads
// (spans.widest()).
inline bool run_poisson(ForwardPass& pass, const PoissonMeans& means, uword n_times,
                        uword n_states, Buffer& durations, Spans spans,
                        const PoissonSupport* support, LeftOutGrowth* growth,
                        const FirstSojourn* first = nullptr) {
  if (constant_over_start_times(means, n_times, n_states)) {
    // every time point reads the first rows of one table
    tabulate_constant_means(means, spans.widest(), n_states, durations.get(), pass.stride(),
                            pass.pitch(), pass.meter());
    return run_rows(pass, n_times, spans, growth, [&](uword, uword) { return durations.get(); },
                    first);
  }
  PoissonDurations supply(means, n_times, n_states, support);
  return run_rows(pass, n_times, spans, growth, [&](uword t, uword span) {
    supply.fill(t, span, durations.get(), pass.stride(), pass.pitch(), pass.meter());
    return static_cast<const double*>(durations.get());
  }, first);
}

}  // namespace detail

// iloop's recursion with sojourn lengths 1 + N, N Poisson with mean
// means(s, m) for a sojourn in m starting at s: a matrix by start time of
// mean_rows x mean_cols, or one value per state.  cube_limit keeps iloop's
// refusal of sizes whose full T x T x K tables would exceed 32-bit counts.
// With truncate, each time sums only the start times whose durations R
// gives as not zero: then the results are iloop's, bit for bit, wherever
// iloop's are finite, and cost linear time where the probabilities end.
// With recurrence (and truncate), means that change with the start time
// take their values from recurrences (see PoissonCells): equal to R's to
// rounding, not bit for bit.  With negligible_ends (and truncate), means
// that do not change with the start time are first summed only while their
// values are not negligible (see PoissonSupport): equal to the whole sums
// to rounding.  With first, the first sojourn's lengths are its own
// (first_sojourn.h).
inline std::vector<double> poisson_scale(const double* init_dist, uword n_states,
                                         const MatrixView& trans, const PoissonMeans& means,
                                         uword mean_rows, uword mean_cols, const MatrixView& emis,
                                         bool cube_limit, bool truncate, bool recurrence = false,
                                         bool negligible_ends = false,
                                         const FirstSojourn* first = nullptr) {
  using detail::run_poisson;
  using detail::run_rows;
  const uword n_times = uword(emis.rows);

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
      if (run_rows(pass, n_times, spans, &growth, kept_rows, first)) return pass.scale();
      pass.load(init_dist, trans, emis);  // each run rewrites every row it reads
    }
  }
  // the sums up to the support, while the terms they leave out stay negligible
  const auto truncated = [&](const PoissonSupport& support) {
    LeftOutGrowth growth(support, n_times, n_states);
    const Spans spans(support, n_times, n_states);
    Buffer rows(std::size_t(spans.widest()) * pass.pitch(), true);
    return run_poisson(pass, means, n_times, n_states, rows, spans, &support, &growth, first);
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
    run_poisson(whole, means, n_times, n_states, all, Spans::full(n_times), nullptr, nullptr,
                first);
    return whole.scale();
  }
  run_poisson(pass, means, n_times, n_states, durations, Spans::full(n_times), nullptr, nullptr,
              first);
  return pass.scale();
}

}  // namespace quendal

#endif
