// Sojourn lengths given as tables by duration: pmf(d, m), the probability
// that a sojourn in state m lasts exactly d + 1 points, and surv(d, m), that
// it lasts d + 1 points or more.  The exact forward recursion reads the
// tables transposed into its time-major rows (transpose_into); the sweeps
// that carry their own exponents read them cell by cell through
// TableCells and duration_rows.h.
#ifndef QUENDAL_TABLE_DURATIONS_H
#define QUENDAL_TABLE_DURATIONS_H

#include "exact_fp.h"

#include "forward.h"
#include "wide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quendal {

// pmf needs n_times - 1 rows and surv n_times, both n_states columns.
class TableCells {
 public:
  TableCells(const MatrixView& pmf, const MatrixView& surv, uword n_times)
      : pmf_(pmf), surv_(surv), pmf_rows_(n_times > 0 ? n_times - 1 : 0) {
    // scanned from the longest duration, so a table with a long zero tail
    // costs only that tail
    for (std::size_t m = 0; m < std::min(pmf.cols, surv.cols); ++m) {
      uword end = n_times;
      while (end > 0 && surv_(end - 1, m) == 0.0 && (end - 1 >= pmf_rows_ || pmf_(end - 1, m) == 0.0)) {
        --end;
      }
      support_.push_back(end);
    }
  }

  // Where the probabilities end: every duration index from support(s, m)
  // on has pmf and surv exactly 0 (NaN counts as not zero), so a sweep may
  // leave those terms out.  A table's zeros are the model's own, not
  // rounding, so nothing is lost however large the other factors.
  uword support(uword /*s*/, uword m) const { return support_[m]; }
  static constexpr bool kRoundedZeros = false;
  bool rounded_zeros() const { return kRoundedZeros; }

  // The start time does not matter.  The pmf of the longest duration is
  // never needed: no sojourn that long is followed by another.
  bool by_start() const { return false; }
  static constexpr bool kKeepsRows = false;  // see PoissonCells
  void cell(uword d, uword /*s*/, uword m, Wide& pmf, Wide& surv) const {
    pmf = d < pmf_rows_ ? wide(pmf_(d, m)) : Wide{0.0, kZeroExp};
    surv = wide(surv_(d, m));
  }
  void plain_cell(uword d, uword /*s*/, uword m, double& pmf, double& surv) const {
    pmf = d < pmf_rows_ ? pmf_(d, m) : 0.0;
    surv = surv_(d, m);
  }
  void log_cell(uword d, uword /*s*/, uword m, bool want_surv, double& log_pmf,
                double& log_surv) const {
    log_pmf = d < pmf_rows_ ? std::log(pmf_(d, m)) : -std::numeric_limits<double>::infinity();
    if (want_surv) log_surv = std::log(surv_(d, m));
  }
  // Work behind one value, in units of the interrupt meter.
  std::uint64_t cost_per_value() const { return 1; }

 private:
  MatrixView pmf_, surv_;
  uword pmf_rows_;
  std::vector<uword> support_;  // per state
};

}  // namespace quendal

#endif
