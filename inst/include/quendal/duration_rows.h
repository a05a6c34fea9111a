// Duration probabilities as the exponent-carrying sweeps read them: rows by
// duration index d (row d at d * stride, states padded to whole vectors of
// lanes), either for the sojourns still running at a time t (started at
// t - d) or for those that start at a time s.  Any duration kind that gives
// cell(d, s, m) and by_start() can be read this way (table_durations.h,
// poisson_durations.h); when the values do not depend on the start time,
// one table serves every time point.
#ifndef QUENDAL_DURATION_ROWS_H
#define QUENDAL_DURATION_ROWS_H

#include "exact_fp.h"

#include "forward.h"
#include "support.h"
#include "wide.h"

#include <cstdint>
#include <vector>

namespace quendal {

// Row d of each table at d * pitch.
struct DurationRows {
  const double* pmf_mant;
  const std::int64_t* pmf_exp;
  const double* surv_mant;
  const std::int64_t* surv_exp;
  std::size_t pitch;
};

// With plain set, the rows hold each value as a plain double (and exponent
// 0), for the sweeps over plain doubles.
template <class Cells>
class RowSupply {
 public:
  // With whole, the sweeps sum every start and end time, as if the
  // probabilities never ended: the derivatives with respect to every cell
  // of a table need that, and so do the sweeps over wide numbers whose
  // shorter sums cannot be shown to lose nothing.
  RowSupply(Cells& cells, uword n_times, uword n_states, bool plain = false, bool whole = false)
      : cells_(cells),
        plain_(plain),
        whole_(whole),
        n_times_(n_times),
        n_states_(n_states),
        stride_(storage_stride(n_states)),
        spans_(whole ? Spans::full(n_times) : Spans(cells, n_times, n_states)),
        rows_(spans_.widest()),
        pmf_mant_(std::size_t(rows_) * stride_, 0.0),
        surv_mant_(pmf_mant_.size(), 0.0),
        pmf_exp_(plain ? 0 : pmf_mant_.size(), kZeroExp),
        surv_exp_(pmf_exp_.size(), kZeroExp) {
    if (!cells_.by_start()) fill(rows_, [](uword d) { return d; });
  }

  // Row d, d < span: the sojourn that started at t - d and is still
  // running at t.
  DurationRows ending_at(uword t, uword span) {
    if (cells_.by_start()) {
      if constexpr (Cells::kKeepsRows) {
        const double* kept = plain_ ? cells_.rows_ending_at(t, span) : nullptr;
        if (kept) return kept_rows(kept);
      }
      fill(span, [t](uword d) { return t - d; });
    }
    return rows();
  }

  // Row d, d < span: the sojourn that starts at s and has lasted d + 1
  // points.
  DurationRows starting_at(uword s, uword span) {
    if (cells_.by_start()) {
      if constexpr (Cells::kKeepsRows) {
        const double* kept = plain_ ? cells_.rows_starting_at(s, span) : nullptr;
        if (kept) return kept_rows(kept);
      }
      fill(span, [s](uword) { return s; });
    }
    return rows();
  }

  bool by_start() const { return cells_.by_start(); }
  // The durations the sweeps sum over, and whether the zeros beyond them
  // are only rounded (see the cells).
  const Spans& spans() const { return spans_; }
  bool rounded_zeros() const { return cells_.rounded_zeros(); }
  // The check of the terms left out with rounded zeros (see LeftOutGrowth);
  // inactive when nothing is left out or the zeros are the model's own.
  LeftOutGrowth left_out_growth() const {
    if (!whole_ && cells_.rounded_zeros()) return LeftOutGrowth(cells_.tails(), n_times_, n_states_);
    return LeftOutGrowth();
  }

  // Work of one row of a sweep, in units of the interrupt meter.
  std::uint64_t cost_per_value() const {
    return cells_.by_start() ? cells_.cost_per_value() : 1;
  }

 private:
  // Over plain doubles there are no exponents to read: the mantissas
  // stand in for them, and the plain loads never look.
  DurationRows rows() const {
    if (plain_) return plain_rows(pmf_mant_.data(), surv_mant_.data(), stride_);
    return {pmf_mant_.data(), pmf_exp_.data(), surv_mant_.data(), surv_exp_.data(), stride_};
  }
  static DurationRows plain_rows(const double* pmf, const double* surv, std::size_t pitch) {
    return {pmf, reinterpret_cast<const std::int64_t*>(pmf), surv,
            reinterpret_cast<const std::int64_t*>(surv), pitch};
  }
  // Plain rows that the cells keep (kKeepsRows), laid out as the exact
  // recursion reads them: pmf, then surv a stride further, 2 * stride apart.
  DurationRows kept_rows(const double* kept) const {
    return plain_rows(kept, kept + stride_, 2 * stride_);
  }

  template <class StartOf>
  void fill(uword n_rows, StartOf start_of) {
    Wide pmf, surv;
    for (uword d = 0; d < n_rows; ++d) {
      const uword s = start_of(d);
      for (uword m = 0; m < n_states_; ++m) {
        const std::size_t i = std::size_t(d) * stride_ + m;
        if (plain_) {
          cells_.plain_cell(d, s, m, pmf_mant_[i], surv_mant_[i]);
        } else {
          cells_.cell(d, s, m, pmf, surv);
          pmf_mant_[i] = pmf.mant;
          pmf_exp_[i] = pmf.exp;
          surv_mant_[i] = surv.mant;
          surv_exp_[i] = surv.exp;
        }
      }
    }
  }

  Cells& cells_;
  bool plain_, whole_;
  uword n_times_, n_states_;
  std::size_t stride_;
  Spans spans_;
  uword rows_;  // rows kept: the most durations a sweep sums
  std::vector<double> pmf_mant_, surv_mant_;
  std::vector<std::int64_t> pmf_exp_, surv_exp_;
};

}  // namespace quendal

#endif
