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

#include <vector>

namespace quendal {

// A column-major matrix in R's storage.
struct MatrixView {
  const double* data;
  std::size_t rows, cols;
  double operator()(std::size_t r, std::size_t c) const { return data[r + c * rows]; }
};

class LogTableDurations {
 public:
  // pmf needs n_times - 1 rows and surv n_times; both at least n_states columns.
  LogTableDurations(const MatrixView& pmf, const MatrixView& surv, uword n_times, uword n_states)
      : n_states_(n_states), pmf_rows_(n_times > 0 ? n_times - 1 : 0) {
    pmf_.resize(std::size_t(pmf_rows_) * n_states);
    surv_.resize(std::size_t(n_times) * n_states);
    for (uword d = 0; d < n_times; ++d) {
      for (uword m = 0; m < n_states; ++m) {
        if (d < pmf_rows_) pmf_[std::size_t(d) * n_states + m] = wide(pmf(d, m));
        surv_[std::size_t(d) * n_states + m] = wide(surv(d, m));
      }
    }
  }

  // The start time does not matter here.  pmf of the longest duration is
  // never needed (no sojourn can end after it and be followed by another).
  void get(uword d, uword /*s*/, uword m, Wide& pmf, Wide& surv) const {
    pmf = d < pmf_rows_ ? pmf_[std::size_t(d) * n_states_ + m] : Wide{0.0, kZeroExp};
    surv = surv_[std::size_t(d) * n_states_ + m];
  }

  std::uint64_t cost() const { return 1; }

 private:
  uword n_states_, pmf_rows_;
  std::vector<Wide> pmf_, surv_;  // by duration, then state
};

}  // namespace quendal

#endif
