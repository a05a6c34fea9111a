// Where the sweeps may stop: the sojourns that can still be running at a
// time, or that a start time can give, from the durations' supports
// (support(s, m) of the cells in table_durations.h and
// poisson_durations.h), and the check that the terms left out are
// negligible when the zeros are only rounded.
#ifndef QUENDAL_SUPPORT_H
#define QUENDAL_SUPPORT_H

#include "exact_fp.h"

#include "forward.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quendal {

// The durations that matter: for a sojourn starting at s, d < widest(s),
// the largest support over the states.
class Spans {
 public:
  Spans() = default;
  template <class Cells>
  Spans(const Cells& cells, uword n_times, uword n_states)
      : n_times_(n_times), by_start_(cells.by_start()), widest_(by_start_ ? n_times : 1, 0) {
    for (std::size_t s = 0; s < widest_.size(); ++s) {
      for (uword m = 0; m < n_states; ++m) {
        widest_[s] = std::max(widest_[s], cells.support(uword(s), m));
      }
    }
  }
  // Every duration, as the kernels sum them.
  static Spans full(uword n_times) {
    Spans all;
    all.n_times_ = n_times;
    all.widest_.assign(1, n_times);
    return all;
  }

  // How many durations d = 0, 1, ... of the sojourns running at t (started
  // at t - d) can be non-zero: at least one.  Times must come in
  // increasing order: a start time whose sojourns have all ended by t has
  // ended for every later time too.
  uword ending(uword t) {
    if (!by_start_) return std::max<uword>(1, std::min<uword>(t + 1, widest_[0]));
    while (first_alive_ < t && first_alive_ + widest_[first_alive_] <= t) ++first_alive_;
    return t - first_alive_ + 1;
  }
  // How many durations of a sojourn starting at s can be non-zero within
  // the series: at least one.
  uword starting(uword s) const {
    const uword widest = widest_[by_start_ ? s : 0];
    return std::max<uword>(1, std::min<uword>(n_times_ - s, widest));
  }

 private:
  uword n_times_ = 0;
  bool by_start_ = false;
  std::vector<uword> widest_;
  uword first_alive_ = 0;
};

// A bound on the running products that a sweep left out with the terms
// beyond the spans.  Those terms have a duration probability that is 0 as
// a double; when it was only rounded to 0 (Poisson values from R), the
// term is negligible only while the running product of emissions and
// scaling factors, emis(t, m) * prod_{u=s}^{t-1} emis(u, m) scale(u), stays
// bounded.  Its logarithm is log emis(t, m) + C(t, m) - C(s, m), with C the
// cumulative sum of log(emis * scale); the largest over the start times
// left out is kept from a running minimum of C.  Steps of exactly 0 end
// every product through them.
// The largest logarithm a left-out product may reach in the exact
// recursion: a little below where it would overflow, which is where the
// whole recursion's sums would turn to NaN and give way to the recursion
// that carries exponents.
constexpr double kLeftOutLimit = 700.0;
// The same for the sweeps over plain doubles, whose running products stay
// below 2^300.
constexpr double kPlainLeftOutLimit = 200.0;

class LeftOutGrowth {
 public:
  LeftOutGrowth() = default;
  // limit: the largest natural logarithm a left-out product may reach.
  LeftOutGrowth(uword n_times, uword n_states, double limit)
      : n_states_(n_states),
        limit_(limit),
        cum_(std::size_t(n_times + 1) * n_states, 0.0),
        least_(n_states, std::numeric_limits<double>::infinity()),
        last_zero_(n_states, -1) {}

  bool active() const { return n_states_ > 0; }

  // Time t, whose sum covered the starts from t - span + 1 on: checks the
  // products of the earlier starts, then records emis(t, m) * scale(t) as
  // the next step.  False when a left-out product may exceed the limit.
  template <class Emis>
  bool check_and_step(uword t, uword span, Emis emis, double scale) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // starts that have just been left out join the running minimum
    for (const uword first_in = t + 1 - span; next_out_ < first_in; ++next_out_) fold(next_out_);
    for (uword m = 0; m < n_states_; ++m) {
      const double log_emis = std::log(emis(m));
      const double step = log_emis + std::log(scale);
      if (std::isnan(step) || step == kInf) return false;  // the sums are not usable anyway
      if (least_[m] < kInf && !((log_emis + cum(t, m)) - least_[m] <= limit_)) return false;
      double& next = cum_[std::size_t(t + 1) * n_states_ + m];
      if (step == -kInf) {
        last_zero_[m] = std::int64_t(t);
        least_[m] = kInf;
        next = cum(t, m);
      } else {
        next = cum(t, m) + step;
      }
    }
    return true;
  }

 private:
  double cum(uword t, uword m) const { return cum_[std::size_t(t) * n_states_ + m]; }
  void fold(uword s) {
    for (uword m = 0; m < n_states_; ++m) {
      if (std::int64_t(s) > last_zero_[m]) least_[m] = std::min(least_[m], cum(s, m));
    }
  }

  uword n_states_ = 0;
  double limit_ = 0.0;
  std::vector<double> cum_;        // C(t, m), t = 0 .. T
  std::vector<double> least_;      // min of C over the starts left out, since the last zero
  std::vector<std::int64_t> last_zero_;
  uword next_out_ = 0;             // starts below this have joined least_
};

}  // namespace quendal

#endif
