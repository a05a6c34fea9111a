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

// A fit's objective may end a table's sums where its values become
// negligible (below e^kTableNegligibleLog, as a Poisson table's end in
// poisson_durations.h) rather than where they are 0: a negative binomial
// of size 0.37 then sums about a thousand lengths, not the 7500 before its
// values underflow.
constexpr double kTableNegligibleLog = -100.0;

// How far the values of a table left out beyond its negligible end may
// reach, for LeftOutGrowth (support.h): with v(d) = max(pmf(d), surv(d))
// and D the end, every v(d), d >= D, is at most A e^(-r (d - D)) with A
// the largest of them and r the least (log A - log v(d)) / (d - D) over the
// non-zero ones, both read off the table itself, so the bound holds
// whatever the table's shape; zeros are the model's own (see TableCells).
// offset(s, m) = r (s + D) + log A + 744.4 puts that in LeftOutGrowth's
// terms (values below 2^-1074 = e^-744.4 shrinking by e^-r a length), and
// log T more: a working parameter reaches a cell through pmf(d) times the
// derivative of log pmf(d), at most about d in size for the tables a fit
// builds, so the gradient's left-out parts are bounded as the value's.
class TableTails {
 public:
  TableTails() = default;
  TableTails(std::size_t n_states, uword n_times)
      : decay_(n_states, 0.0), end_(n_states, 0.0),
        log_most_(n_states, -std::numeric_limits<double>::infinity()),
        log_lengths_(std::log(double(std::max<uword>(n_times, 1)))) {}
  void note(uword m, uword end, double log_most, double decay) {
    end_[m] = double(end);
    log_most_[m] = log_most;
    decay_[m] = decay;
  }
  double decay(uword m) const { return decay_[m]; }
  double offset(uword s, uword m) const {
    return ((decay_[m] * (double(s) + end_[m]) + log_most_[m]) + log_lengths_) + 744.4;
  }

 private:
  std::vector<double> decay_, end_, log_most_;
  double log_lengths_ = 0.0;
};

// pmf needs n_times - 1 rows and surv n_times, both n_states columns.
// With negligible, the supports end where the values become negligible
// (kTableNegligibleLog) and the zeros beyond them count as rounded: the
// sweeps then leave them out only while LeftOutGrowth shows their terms
// negligible, and fall back to the supports to the zeros otherwise.  Why
// that loses nothing: a term left out at time t is its start's weight
// times v(t - s) times the product of the scaled emissions since, each
// factor bounded (TableTails, the running maximum of LeftOutGrowth), and
// the shorter sums stand only while all of them together stay below 2^-60
// of the normaliser of t, under its own rounding.
class TableCells {
 public:
  TableCells(const MatrixView& pmf, const MatrixView& surv, uword n_times, bool negligible = false)
      : pmf_(pmf), surv_(surv), pmf_rows_(n_times > 0 ? n_times - 1 : 0), negligible_(negligible) {
    // scanned from the longest duration, so a table with a long zero tail
    // costs only that tail
    const std::size_t n_states = std::min(pmf.cols, surv.cols);
    if (negligible_) tails_ = TableTails(n_states, n_times);
    for (std::size_t m = 0; m < n_states; ++m) {
      uword end = n_times;
      while (end > 0 && surv_(end - 1, m) == 0.0 && (end - 1 >= pmf_rows_ || pmf_(end - 1, m) == 0.0)) {
        --end;
      }
      if (negligible_) end = negligible_end(uword(m), end);
      support_.push_back(end);
    }
  }

  // Where the probabilities end: every duration index from support(s, m)
  // on has pmf and surv exactly 0 (NaN counts as not zero), so a sweep may
  // leave those terms out.  A table's zeros are the model's own, not
  // rounding, so nothing is lost however large the other factors.  With
  // negligible, the end comes where the values become negligible instead,
  // and the values left out are bounded by tails().
  uword support(uword /*s*/, uword m) const { return support_[m]; }
  bool rounded_zeros() const { return negligible_; }
  const TableTails& tails() const { return tails_; }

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
  double value_at(uword d, uword m) const {
    const double surv = surv_(d, m);
    const double pmf = d < pmf_rows_ ? pmf_(d, m) : 0.0;
    return pmf > surv ? pmf : surv;
  }
  // The least end below zero_end from which every value is below
  // e^kTableNegligibleLog (NaN is not), and the bound on those values.
  uword negligible_end(uword m, uword zero_end) {
    const double limit = std::exp(kTableNegligibleLog);
    uword end = zero_end;
    double most = 0.0;
    while (end > 0) {
      const double pmf = end - 1 < pmf_rows_ ? pmf_(end - 1, m) : 0.0;
      const double surv = surv_(end - 1, m);
      if (!(pmf < limit && surv < limit && pmf >= 0.0 && surv >= 0.0)) break;
      most = std::max(most, std::max(pmf, surv));
      --end;
    }
    const double log_most = std::log(most);
    double decay = 0.0;
    if (most > 0.0) {
      decay = std::numeric_limits<double>::infinity();
      for (uword d = end + 1; d < zero_end; ++d) {
        const double v = value_at(d, m);
        if (v > 0.0) decay = std::min(decay, (log_most - std::log(v)) / double(d - end));
      }
      // a single non-zero value left out: any rate bounds the rest, zeros
      if (!(decay < std::numeric_limits<double>::infinity())) decay = 0.0;
      // a rounding of the logarithms must not make the bound claim more
      decay = std::max(0.0, decay * (1.0 - 0x1p-40) - 0x1p-40);
    }
    tails_.note(m, end, log_most, decay);
    return end;
  }


  MatrixView pmf_, surv_;
  uword pmf_rows_;
  bool negligible_;
  std::vector<uword> support_;  // per state
  TableTails tails_;
};

}  // namespace quendal

#endif
