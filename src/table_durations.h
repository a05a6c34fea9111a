// Sojourn lengths given as tables by duration: pmf(d, m), the probability
// that a sojourn in state m lasts exactly d + 1 points, and surv(d, m), that
// it lasts d + 1 points or more.  The exact forward recursion reads the
// tables transposed into its time-major rows (transpose_into); the sweeps
// that carry their own exponents read them through LogTableDurations.
#ifndef QUENDAL_TABLE_DURATIONS_H
#define QUENDAL_TABLE_DURATIONS_H

#include "exact_fp.h"

#include "forward.h"
#include "wide.h"

#include <cstdint>
#include <vector>

namespace quendal {

// A column-major matrix in R's storage.
struct MatrixView {
  const double* data;
  std::size_t rows, cols;
  double operator()(std::size_t r, std::size_t c) const { return data[r + c * rows]; }
};

// Duration probabilities of the sojourns running at one time point, as wide
// numbers by duration index d (row d at d * stride, states padded to whole
// vectors of lanes): a sojourn in state m that started d points earlier
// lasts exactly d + 1 points (pmf) or d + 1 points or more (surv).
struct DurationRows {
  const double* pmf_mant;
  const std::int64_t* pmf_exp;
  const double* surv_mant;
  const std::int64_t* surv_exp;
};

// Storage for such rows, zero in every lane until set.
class WideRows {
 public:
  WideRows(uword n_rows, uword n_states)
      : stride_(padded(n_states)),
        pmf_mant_(std::size_t(n_rows) * stride_, 0.0),
        surv_mant_(pmf_mant_.size(), 0.0),
        pmf_exp_(pmf_mant_.size(), kZeroExp),
        surv_exp_(pmf_mant_.size(), kZeroExp) {}

  void set(uword d, uword m, const Wide& pmf, const Wide& surv) {
    const std::size_t i = std::size_t(d) * stride_ + m;
    pmf_mant_[i] = pmf.mant;
    pmf_exp_[i] = pmf.exp;
    surv_mant_[i] = surv.mant;
    surv_exp_[i] = surv.exp;
  }
  DurationRows rows() const {
    return {pmf_mant_.data(), pmf_exp_.data(), surv_mant_.data(), surv_exp_.data()};
  }

 private:
  std::size_t stride_;
  std::vector<double> pmf_mant_, surv_mant_;
  std::vector<std::int64_t> pmf_exp_, surv_exp_;
};

// Durations that do not depend on the start time: the same rows at every
// time point.
class LogTableDurations {
 public:
  // From R's tables: pmf needs n_times - 1 rows and surv n_times, both at
  // least n_states columns.  The pmf of the longest duration is never
  // needed: no sojourn that long is followed by another.
  LogTableDurations(const MatrixView& pmf, const MatrixView& surv, uword n_times, uword n_states)
      : table_(n_times, n_states) {
    for (uword d = 0; d < n_times; ++d) {
      for (uword m = 0; m < n_states; ++m) {
        table_.set(d, m, d + 1 < n_times ? wide(pmf(d, m)) : Wide{0.0, kZeroExp}, wide(surv(d, m)));
      }
    }
  }

  // From a function cell(d, m) that returns {pmf, surv} as wide numbers.
  template <class Cell>
  LogTableDurations(uword n_times, uword n_states, Cell cell) : table_(n_times, n_states) {
    for (uword d = 0; d < n_times; ++d) {
      for (uword m = 0; m < n_states; ++m) {
        const auto c = cell(d, m);
        table_.set(d, m, d + 1 < n_times ? c.pmf : Wide{0.0, kZeroExp}, c.surv);
      }
    }
  }

  DurationRows rows_at(uword /*t*/) { return table_.rows(); }
  std::uint64_t cost_per_value() const { return 1; }

 private:
  WideRows table_;
};

}  // namespace quendal

#endif
