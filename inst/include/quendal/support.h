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
  // The most durations any start time can need: rows of duration tables
  // beyond it are never read.
  uword widest() const {
    uword most = 1;
    for (const uword w : widest_) most = std::max(most, std::min(w, n_times_));
    return std::min(most, std::max<uword>(n_times_, 1));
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

// A bound on the terms that a sweep left out beyond the spans, when their
// duration probabilities are only rounded to 0 (Poisson values from R, or
// values below the doubles altogether).  Such a term, for a sojourn in m
// started at s and still running at t, is
//   seg_start(s, m) * dur(t - s) * lead(t, m) * prod_{u=s}^{t-1} emis(u, m) scale(u),
// where lead is emis(t, m) (or 1 when the emissions of t come in later),
// and dur(d) is below 2^-1074 from the start's support D on, shrinking at
// least by a factor e^-r per duration beyond it (the tails say r per state
// and offset(s, m) = r (s + D) - log(1 - mean / D), the slack of the tail
// sum in the upper tail; where the support ends at negligible values rather
// than rounded zeros, the offset adds how far above 2^-1074 they may be, and
// a table's own tail gives both, TableTails in table_durations.h).
// With C(t, m) the cumulative sum of
// log(emis * scale), the logarithm of every such term is at most
//   -744.4 + log lead(t, m) + C(t, m) - r t
//          + max over s left out of (log seg_start(s, m) + offset(s, m) - C(s, m)),
// a running maximum.  The sweep may leave the terms out while all of them
// together, at most T K times that bound, stay below 2^-60 of the
// normaliser of time t: far below its rounding.  Steps of exactly 0 end
// every product through them.
class LeftOutGrowth {
 public:
  LeftOutGrowth() = default;
  template <class Tails>
  LeftOutGrowth(const Tails& tails, uword n_times, uword n_states)
      : n_states_(n_states),
        rate_(n_states),
        offset_(std::size_t(n_times) * n_states),
        cum_(std::size_t(n_times + 1) * n_states, 0.0),
        most_(n_states, -std::numeric_limits<double>::infinity()),
        last_zero_(n_states, -1) {
    for (uword m = 0; m < n_states; ++m) {
      rate_[m] = tails.decay(m);
      for (uword s = 0; s < n_times; ++s) offset_[std::size_t(s) * n_states + m] = tails.offset(s, m);
    }
  }

  bool active() const { return n_states_ > 0; }

  // Time t, whose sum covered the starts from t - span + 1 on, and whose
  // normaliser is 1 / scale(t): checks the terms of the earlier starts,
  // then records log_emis(m) + log_scale, the log of emis(t, m) scale(t),
  // as the next step.  log_start(s, m) is that of seg_start(s, m) and
  // log_lead(m) that of lead(t, m).  False when the terms left out may not
  // be negligible; with a zero normaliser (log_scale +Inf), when anything
  // was left out at all.
  template <class LogStart, class LogLead, class LogEmis>
  bool check_and_step(uword t, uword span, LogStart log_start, LogLead log_lead, LogEmis log_emis,
                      double log_scale) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // starts that have just been left out join the running maximum
    for (const uword first_in = t + 1 - span; next_out_ < first_in; ++next_out_) {
      for (uword m = 0; m < n_states_; ++m) {
        if (std::int64_t(next_out_) <= last_zero_[m]) continue;
        const std::size_t i = std::size_t(next_out_) * n_states_ + m;
        most_[m] = std::max(most_[m], (log_start(next_out_, m) + offset_[i]) - cum_[i]);
      }
    }
    if (log_scale == kInf) {
      // a zero normaliser: the data are impossible only if nothing was left out
      for (uword m = 0; m < n_states_; ++m) {
        if (most_[m] > -kInf) return false;
      }
      return true;
    }
    // 744.4: below 2^-1074; 41.6: 2^-60
    const double limit = ((744.4 - 41.6) - log_scale) - std::log(double(t + 1) * double(n_states_));
    for (uword m = 0; m < n_states_; ++m) {
      const double step = log_emis(m) + log_scale;
      if (std::isnan(step) || step == kInf) return false;  // the sums are not usable anyway
      if (most_[m] > -kInf && !(((log_lead(m) + cum(t, m)) - rate_[m] * double(t)) + most_[m] <= limit)) {
        return false;
      }
      double& next = cum_[std::size_t(t + 1) * n_states_ + m];
      if (step == -kInf) {
        last_zero_[m] = std::int64_t(t);
        most_[m] = -kInf;
        next = cum(t, m);
      } else {
        next = cum(t, m) + step;
      }
    }
    return true;
  }

 private:
  double cum(uword t, uword m) const { return cum_[std::size_t(t) * n_states_ + m]; }

  uword n_states_ = 0;
  std::vector<double> rate_;       // r per state
  Scratch<double> offset_;         // offset(s, m)
  Scratch<double> cum_;            // C(t, m), t = 0 .. T
  std::vector<double> most_;       // the running maximum, since the last zero step
  std::vector<std::int64_t> last_zero_;
  uword next_out_ = 0;             // starts below this have joined most_
};

}  // namespace quendal

#endif
