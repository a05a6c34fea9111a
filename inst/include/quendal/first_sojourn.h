// The first sojourn's lengths, apart from the others'.  A series observed
// from an arbitrary time begins inside a sojourn: its first sojourn starts
// at time 0 like any, but its length has a law of its own (the remaining
// length of a sojourn under way, say).  They come as a table by duration,
// as TableCells reads one: pmf(d, m), the probability that the first
// sojourn, in state m, lasts exactly d + 1 points, and surv(d, m), that it
// lasts d + 1 points or more.  The rows may stop early, when the table has
// ended: every cell beyond them is 0.
//
// Every sweep sums the first sojourn, one start, apart from the others:
// the start time 0 leaves the others' sums, and its own terms cost its
// support times the states.  Its zeros are the table's own, like any
// table's.
#ifndef QUENDAL_FIRST_SOJOURN_H
#define QUENDAL_FIRST_SOJOURN_H

#include "exact_fp.h"

#include "duration_rows.h"
#include "forward.h"
#include "wide.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quendal {

class FirstSojourn {
 public:
  // None: the first sojourn's lengths are the others'.
  FirstSojourn() = default;
  // pmf and surv have n_states columns (at least) and any number of rows;
  // n_times is the series' length.
  FirstSojourn(const MatrixView& pmf, const MatrixView& surv, uword n_times, uword n_states)
      : given_(true), pmf_(pmf), surv_(surv), n_times_(n_times) {
    if (pmf.cols < n_states || surv.cols < n_states) {
      throw std::invalid_argument("first must have one column per state in pmf and surv");
    }
    // scanned from the longest duration, as TableCells does; the pmf of the
    // last time point is never read
    uword end = n_times;
    const auto zero_at = [&](uword d) {
      for (uword m = 0; m < n_states; ++m) {
        if (!(surv_cell(d, m) == 0.0 && (d + 1 >= n_times || pmf_cell(d, m) == 0.0))) return false;
      }
      return true;
    };
    while (end > 0 && zero_at(end - 1)) --end;
    support_ = end;
  }

  bool given() const { return given_; }
  // Every duration index from support() on has pmf and surv exactly 0 in
  // every state (NaN counts as not zero); at most the series' length.
  uword support() const { return support_; }

  double pmf(uword d, uword m) const { return pmf_cell(d, m); }
  double surv(uword d, uword m) const { return surv_cell(d, m); }
  // The probability that the first sojourn, in m, covers the points 0 .. d
  // and no more: surv at the last time point, where it need not end.
  double lasting(uword d, uword m) const {
    return d + 1 == n_times_ ? surv_cell(d, m) : pmf_cell(d, m);
  }

  // Rows d < rows by duration (row d at d * stride, states padded with
  // zeros), as the backward sweep reads them (DurationRows): with plain,
  // plain doubles and no exponents.
  class Rows {
   public:
    Rows() = default;
    Rows(const FirstSojourn& first, uword rows, uword n_states, std::size_t stride, bool plain)
        : stride_(stride),
          plain_(plain),
          pmf_mant_(std::size_t(rows) * stride, 0.0),
          surv_mant_(pmf_mant_.size(), 0.0),
          pmf_exp_(plain ? 0 : pmf_mant_.size(), kZeroExp),
          surv_exp_(pmf_exp_.size(), kZeroExp) {
      for (uword d = 0; d < rows; ++d) {
        for (uword m = 0; m < n_states; ++m) {
          const std::size_t i = std::size_t(d) * stride + m;
          const double pmf = first.pmf(d, m), surv = first.surv(d, m);
          if (plain) {
            pmf_mant_[i] = pmf;
            surv_mant_[i] = surv;
          } else {
            const Wide p = wide(pmf), s = wide(surv);
            pmf_mant_[i] = p.mant;
            pmf_exp_[i] = p.exp;
            surv_mant_[i] = s.mant;
            surv_exp_[i] = s.exp;
          }
        }
      }
    }
    DurationRows rows() const {
      if (plain_) {
        // the plain loads never read the exponents: the mantissas stand in
        return {pmf_mant_.data(), reinterpret_cast<const std::int64_t*>(pmf_mant_.data()),
                surv_mant_.data(), reinterpret_cast<const std::int64_t*>(surv_mant_.data()),
                stride_};
      }
      return {pmf_mant_.data(), pmf_exp_.data(), surv_mant_.data(), surv_exp_.data(), stride_};
    }

   private:
    std::size_t stride_ = 0;
    bool plain_ = true;
    std::vector<double> pmf_mant_, surv_mant_;
    std::vector<std::int64_t> pmf_exp_, surv_exp_;
  };

 private:
  double pmf_cell(uword d, uword m) const { return d < pmf_.rows ? pmf_(d, m) : 0.0; }
  double surv_cell(uword d, uword m) const { return d < surv_.rows ? surv_(d, m) : 0.0; }

  bool given_ = false;
  MatrixView pmf_{nullptr, 0, 0}, surv_{nullptr, 0, 0};
  uword n_times_ = 0;
  uword support_ = 0;
};

// The first sojourn in the exact recursion (forward.h), which sums the
// other start times as always: its one start's running product,
//   run(t, m) = prod_{u < t} emis(u, m) scale(u),
// carried with an exponent of its own, and its terms of time t,
//   seg_start(0, m) run(t, m) emis(t, m) pmf(t, m)   (and surv),
// each rounded once to a double and added after the other starts' terms,
// where the whole sum adds the term of start 0.  A term rounded so is off
// by at most half a unit in its last place or 2^-1075, which for a
// normaliser the R functions use (at least 2^-450) changes nothing that a
// rounding of the sum does not.
class FirstForward {
 public:
  FirstForward(const FirstSojourn& first, uword n_times, uword n_states)
      : first_(first), n_times_(n_times), n_states_(n_states), run_(n_states, wide(1.0)) {}

  // Time t of the pass: the other starts' sums (rows by duration, as
  // ForwardPass::step reads them, of which start 0's is left out), the
  // first sojourn's terms, the normaliser and the step to t + 1.
  void step(ForwardPass& pass, uword t, const double* durations, uword span) {
    pass.sum_terms(t, durations, std::min(span, t));
    if (t < first_.support()) {
      double* seg_end = pass.seg_end();
      double* norm_terms = pass.norm_terms();
      const bool last = t + 1 == n_times_;
      for (uword m = 0; m < n_states_; ++m) {
        const Wide weighted =
            times(times(wide(pass.start(0, m)), run_[m]), wide(pass.emission(t, m)));
        norm_terms[m] = to_double(times(weighted, wide(first_.surv(t, m)))) + norm_terms[m];
        if (!last) seg_end[m] = to_double(times(weighted, wide(first_.pmf(t, m)))) + seg_end[m];
      }
    }
    pass.close(t);
    if (t + 1 < first_.support()) {
      const Wide scale = wide(pass.scale_at(t));
      for (uword m = 0; m < n_states_; ++m) {
        run_[m] = times(run_[m], times(wide(pass.emission(t, m)), scale));
      }
    }
  }

 private:
  const FirstSojourn& first_;
  uword n_times_, n_states_;
  std::vector<Wide> run_;
};

}  // namespace quendal

#endif
