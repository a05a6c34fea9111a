// The most probable segmentation of the series into sojourns and their
// states (max-product), on the log scale, so that no value leaves double
// range.  For a sojourn in state m that starts at s:
//   best_start(s, m) = log of the most probable path up to s - 1 that is
//                      followed by a sojourn in m starting at s,
// and for one that ends at t (t < T - 1):
//   best_end(t, m)   = max over s of best_start(s, m) + log pmf(t - s)
//                      + sum_{u=s}^{t} log emis(u, m),
//   best_start(t + 1, k) = max over l of best_end(t, l) + log trans(l, k).
// The last sojourn enters with log surv instead of log pmf.  Ties go to the
// latest start (the shortest sojourn), then to the smallest state.  States
// sit four or eight to a vector, as in the other sweeps, and the durations
// come from the same cells (table_durations.h, poisson_durations.h), as
// logarithms.
//
// The max over s runs only over the starts whose sojourns can still be
// running at t (Spans, support.h), so the cost is linear in T where the
// durations' probabilities end.  A table's zeros past its support are the
// model's own and those sojourns cannot win.  Poisson values there are
// only rounded to zero, and their logarithms are finite: a bound on the
// starts left out (LeftOutSojourns) shows that none of them can win, or
// else that (t, m) is searched over every start, so the path stays exact.
#ifndef QUENDAL_VITERBI_H
#define QUENDAL_VITERBI_H

#include "exact_fp.h"

#include "duration_rows.h"
#include "first_sojourn.h"
#include "forward.h"
#include "log_forward.h"
#include "support.h"
#include "wide.h"
#include "arith.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace quendal {

// Logarithms of the duration rows of the sojourns running at one time (row
// d: started d points earlier), states padded as in DurationRows.  Only the
// rows a sweep asks for are filled: those inside the span of the sojourns
// that can be running (support.h); a full search asks for the others one by
// one.  When the values do not depend on the start time they are taken
// once.
template <class Cells>
class LogDurationRows {
 public:
  LogDurationRows(const Cells& cells, uword n_times, uword n_states)
      : cells_(cells),
        n_times_(n_times),
        n_states_(n_states),
        stride_(storage_stride(n_states)),
        log_pmf_(std::size_t(n_times) * stride_, -std::numeric_limits<double>::infinity()),
        log_surv_(log_pmf_.size(), -std::numeric_limits<double>::infinity()) {}

  // log pmf by duration for the sojourns running at t, or log surv at the
  // last time point, rows d < rows.
  const double* at(uword t, uword rows) {
    const bool last = t + 1 == n_times_;
    if (cells_.by_start()) {
      fill(t, 0, rows, last);
    } else {
      extend(rows, last);
    }
    return last ? log_surv_.data() : log_pmf_.data();
  }

  // The same value for a row d beyond those of at(t, rows), state m.
  double beyond(uword t, uword d, uword m) {
    const bool last = t + 1 == n_times_;
    if (!cells_.by_start()) {
      extend(d + 1, last);
      return (last ? log_surv_ : log_pmf_)[std::size_t(d) * stride_ + m];
    }
    double log_pmf, log_surv;
    cells_.log_cell(d, t - d, m, last, log_pmf, log_surv);
    return last ? log_surv : log_pmf;
  }

 private:
  // Rows from .. to - 1 of the sojourns running at t.
  void fill(uword t, uword from, uword to, bool with_surv) {
    double unused;
    for (uword d = from; d < to; ++d) {
      for (uword m = 0; m < n_states_; ++m) {
        const std::size_t i = d * stride_ + m;
        cells_.log_cell(d, t - d, m, with_surv, log_pmf_[i], with_surv ? log_surv_[i] : unused);
      }
    }
  }
  // The values shared by every time point, up to row rows - 1; log surv
  // only for the last time point.
  void extend(uword rows, bool with_surv) {
    uword& filled = with_surv ? surv_rows_ : pmf_rows_;
    if (rows <= filled) return;
    fill(n_times_ - 1, filled, rows, with_surv);  // any t >= d: the start does not matter
    filled = rows;
  }

  const Cells& cells_;
  uword n_times_, n_states_;
  std::size_t stride_;
  std::vector<double> log_pmf_, log_surv_;
  uword pmf_rows_ = 0, surv_rows_ = 0;  // rows filled, when shared by every time point
};

// A cap on the log duration probabilities of a sojourn in m that starts at s
// and lasts d + 1 points, for every d >= from (from past the mean, as the
// supports of poisson_durations.h are), pmf and surv alike.  Past its mean
// the Poisson pmf shrinks at each step by the ratio mean / (d + 1), at most
// r = mean / (from + 1), so surv(d) <= pmf(from) / (1 - r) and pmf(d) <=
// pmf(from).  Where r is not clearly below 1, or the last duration is
// from, R's own upper tail at from.  NaN when the values give no cap.
template <class Cells>
double left_out_cap(const Cells& cells, uword from, uword s, uword m, uword n_times) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double here, next, tail;
  if (from + 1 < n_times) {
    cells.log_cell(from, s, m, false, here, tail);
    cells.log_cell(from + 1, s, m, false, next, tail);
    const double ratio = std::exp(next - here);
    if (here > -kInf && here < kInf && ratio < 0.99) return here - std::log1p(-ratio);
  }
  cells.log_cell(from, s, m, true, here, tail);
  if (std::isnan(here) || std::isnan(tail)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(here, tail);
}

// For durations whose zeros are only rounded (Poisson): a bound on every
// sojourn ending at t that a sweep inside the spans leaves out.  Such a
// sojourn in m from s scores
//   best_start(s, m) + log dur(t - s) + E(t + 1, m) - E(s, m),
// E(u, m) the sum of log emis(v, m) over v < u, and log dur(t - s) is at
// most cap(s), taken at the widest support of s.  The largest
// best_start(s, m) - E(s, m) + cap(s) over the starts left out is a running
// maximum that gains each start once, when the spans leave it behind.  A
// zero emission ends every sojourn through it: the sums restart there and
// the starts before it are dropped.
template <class Cells>
class LeftOutSojourns {
 public:
  // With first_apart, start 0 is the first sojourn's, whose lengths are a
  // table of its own: no start left out.
  LeftOutSojourns(const Cells& cells, uword n_times, uword n_states, bool first_apart = false)
      : cells_(cells),
        n_times_(n_times),
        n_states_(n_states),
        cum_(std::size_t(n_times + 1) * n_states, 0.0),
        abs_sum_(n_states, 0.0),
        best_(n_states, -std::numeric_limits<double>::infinity()),
        size_(n_states, 0.0),
        last_zero_(n_states, -1),
        // sums of up to n_times terms, rounded at each, compared with a
        // sweep that adds them in another order
        relative_margin_(std::max(1e-9, 16.0 * double(n_times) *
                                            std::numeric_limits<double>::epsilon())),
        next_out_(first_apart ? 1 : 0) {
    if (!cells_.by_start()) {
      const uword from = widest(0);
      for (uword m = 0; m < n_states; ++m) {
        fixed_caps_.push_back(from < n_times ? left_out_cap(cells_, from, 0, m, n_times)
                                             : -std::numeric_limits<double>::infinity());
      }
    }
  }

  // Time t, whose sweep covers the starts from first_in on: the starts
  // before first_in join the running maxima, then log emis(t, .) the sums.
  void step(uword t, uword first_in, const double* best_start, const double* log_emis,
            std::size_t stride) {
    for (; next_out_ < first_in; ++next_out_) {
      const uword s = next_out_;
      const uword from = cells_.by_start() ? widest(s) : 0;
      for (uword m = 0; m < n_states_; ++m) {
        const double start = best_start[s * stride + m];
        if (std::int64_t(s) <= last_zero_[m] || start == -std::numeric_limits<double>::infinity()) {
          continue;
        }
        const double cap = cells_.by_start() ? left_out_cap(cells_, from, s, m, n_times_)
                                             : fixed_caps_[m];
        const double e = cum(s, m);
        const double term = (start - e) + cap;
        if (std::isnan(term)) {
          best_[m] = std::numeric_limits<double>::infinity();  // no bound: search fully
        } else if (term > best_[m]) {
          best_[m] = term;
        }
        if (std::isfinite(term)) {
          size_[m] = std::max(size_[m], std::fabs(start) + std::fabs(e) + std::fabs(cap));
        }
      }
    }
    for (uword m = 0; m < n_states_; ++m) {
      const double x = log_emis[t * stride + m];
      double& next = cum_[std::size_t(t + 1) * n_states_ + m];
      if (x == -std::numeric_limits<double>::infinity()) {
        last_zero_[m] = std::int64_t(t);
        best_[m] = -std::numeric_limits<double>::infinity();
        next = cum(t, m);
      } else {
        next = cum(t, m) + x;
        abs_sum_[m] += std::fabs(x);
      }
    }
  }

  // Whether some sojourn in m ending at t that was left out might score
  // above best (or equal it, within rounding), after step(t).
  bool may_beat(uword t, uword m, double best) const {
    if (best_[m] == -std::numeric_limits<double>::infinity()) return false;  // none, or all -Inf
    const double e = cum(t + 1, m);
    const double bound = best_[m] + e;
    const double margin =
        relative_margin_ * (1.0 + std::fabs(best) + abs_sum_[m] + size_[m] + std::fabs(e));
    return !(bound < best - margin);
  }

 private:
  double cum(uword u, uword m) const { return cum_[std::size_t(u) * n_states_ + m]; }
  uword widest(uword s) const {
    uword w = 0;
    for (uword m = 0; m < n_states_; ++m) w = std::max(w, cells_.support(s, m));
    return w;
  }

  const Cells& cells_;
  uword n_times_, n_states_;
  Scratch<double> cum_;                  // E(u, m), u = 0 .. T, restarted at zeros
  std::vector<double> abs_sum_;          // sum of |log emis| so far, per state
  std::vector<double> best_;             // the running maximum, per state
  std::vector<double> size_;             // magnitude of its terms, for the margin
  std::vector<std::int64_t> last_zero_;  // the last zero emission, per state
  std::vector<double> fixed_caps_;       // per state, when the start does not matter
  double relative_margin_;
  uword next_out_ = 0;                   // starts below this have joined
};

// What the best sojourn ending at t reads and writes, over the starts
// first .. t.
struct BestEnds {
  std::size_t t, first, stride;
  const double* best_start;  // at s * stride
  const double* log_emis;    // at s * stride
  const double* log_dur;     // log pmf, or log surv at the last time, at d * stride
  double* best_end;          // written, one per padded state
  std::int64_t* best_from;   // written: the start time of that sojourn, -1 if none
  double* emitted;           // written: sum of log emis from first to t, as added
};

// A vector V of log probabilities at a time, with the start times in a
// vector Index of as many lanes.
template <class V, class Index>
QUENDAL_INLINE void best_ends(const BestEnds& a) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  const V minus_inf = V{} - std::numeric_limits<double>::infinity();
  for (std::size_t off = 0; off < a.stride; off += kWidth) {
    V emitted = load_lanes<V>(a.log_emis + a.t * a.stride + off);
    V best = minus_inf;
    Index from = Index{} - 1;
    for (std::size_t s = a.t;; --s) {
      const std::size_t d = a.t - s;
      const V candidate = (load_lanes<V>(a.best_start + s * a.stride + off) +
                           load_lanes<V>(a.log_dur + d * a.stride + off)) +
                          emitted;
      const Index better = candidate > best;
      best = better ? candidate : best;
      from = better ? Index{} + std::int64_t(s) : from;
      if (s == a.first) break;
      emitted = emitted + load_lanes<V>(a.log_emis + (s - 1) * a.stride + off);
    }
    std::memcpy(a.best_end + off, &best, sizeof best);
    std::memcpy(a.best_from + off, &from, sizeof from);
    std::memcpy(a.emitted + off, &emitted, sizeof emitted);
  }
}

typedef std::int64_t IndexLanes __attribute__((vector_size(4 * sizeof(std::int64_t))));

static QUENDAL_SIMD_CLONES void best_ends_four(const BestEnds& a) {
  best_ends<Lanes, IndexLanes>(a);
}

#if QUENDAL_EIGHT_LANES
typedef std::int64_t IndexLanes8 __attribute__((vector_size(8 * sizeof(std::int64_t))));

__attribute__((target("avx512f"))) static void best_ends_eight(const BestEnds& a) {
  best_ends<Lanes8, IndexLanes8>(a);
}
#endif

// Eight states to a vector where the processor has AVX-512 and the rows
// hold whole vectors of eight (more than four states).
inline void best_ends_widest(const BestEnds& a) {
#if QUENDAL_EIGHT_LANES
  if (a.stride % 8 == 0 && has_eight_lanes()) return best_ends_eight(a);
#endif
  best_ends_four(a);
}

struct ViterbiPath {
  std::vector<int> states;  // 0-based; empty when no path has positive probability
  double log_prob;
};

// Whether the bound of LeftOutSojourns can be formed: no log value NaN or
// +Inf among the emissions, the transitions and the first state.
inline bool bounded_inputs(const Scratch<double>& log_emis, const std::vector<double>& log_init) {
  const auto ok = [](const auto& v) {
    for (const double x : v) {
      if (!(x < std::numeric_limits<double>::infinity())) return false;
    }
    return true;
  };
  return ok(log_emis) && ok(log_init);
}

inline bool bounded_transitions(const ModelView& model) {
  const std::size_t times = model.varying_trans() ? model.n_times : 1;
  for (std::size_t t = 0; t < times; ++t) {
    for (uword l = 0; l < model.n_states; ++l) {
      for (uword k = 0; k < model.n_states; ++k) {
        if (!(std::log(model.move(t, l, k)) < std::numeric_limits<double>::infinity())) return false;
      }
    }
  }
  return true;
}

// With first_sojourn, the first sojourn's lengths are its own
// (first_sojourn.h): start 0 leaves the search over the others' and is
// weighed apart, at the cost of its support.
template <class Cells>
ViterbiPath run_viterbi(const ModelView& model, const Cells& cells, bool whole = false,
                        const FirstSojourn* first_sojourn = nullptr) {
  const uword n_times = model.n_times, n_states = model.n_states;
  const std::size_t stride = storage_stride(n_states);
  const double minus_inf = -std::numeric_limits<double>::infinity();
  Scratch<double> best_start(std::size_t(n_times) * stride, minus_inf);
  Scratch<double> log_emis(best_start.size(), minus_inf);
  Scratch<std::int64_t> start_of_end(best_start.size(), -1);  // per (t, m), t < T - 1
  Scratch<std::int64_t> previous(best_start.size(), -1);      // per (s, k), s >= 1
  std::vector<double> best_end(stride), emitted(stride);
  std::vector<std::int64_t> from(stride);
  // log trans of the time at hand (a matrix per time point is taken in turn)
  std::vector<double> log_trans(std::size_t(n_states) * n_states), log_init(n_states);
  const auto log_trans_at = [&](uword t) {
    for (uword l = 0; l < n_states; ++l) {
      for (uword k = 0; k < n_states; ++k) log_trans[l * n_states + k] = std::log(model.move(t, l, k));
    }
  };
  log_trans_at(0);
  for (uword t = 0; t < n_times; ++t) {
    for (uword m = 0; m < n_states; ++m) log_emis[t * stride + m] = std::log(model.emis(t, m));
  }
  for (uword m = 0; m < n_states; ++m) best_start[m] = log_init[m] = std::log(model.init_dist[m]);
  LogDurationRows<Cells> logs(cells, n_times, n_states);
  WorkMeter meter;

  // Past the spans a table's durations are the model's zeros: those
  // sojourns score -Inf (or NaN) and never win, so the sweep stops there.
  // Rounded zeros stop it too where LeftOutSojourns shows that none of the
  // sojourns left out can win; elsewhere the search goes on over every
  // start, as it must when the bound cannot be formed at all.
  const bool rounded = cells.rounded_zeros();
  // (With whole, as a test of the shorter search, every start is searched.)
  const bool bounded = !whole && rounded && bounded_inputs(log_emis, log_init) &&
                       bounded_transitions(model);
  Spans spans = !whole && (!rounded || bounded) ? Spans(cells, n_times, n_states) : Spans::full(n_times);
  std::optional<LeftOutSojourns<Cells>> left_out;
  if (bounded) left_out.emplace(cells, n_times, n_states, first_sojourn != nullptr);
  const std::uint64_t per_row = stride * (cells.by_start() ? 8 : 1);
  // the starts the search over the others' lengths may reach
  const uword lowest = first_sojourn ? 1 : 0;
  // the first sojourn's sums of log emis over 0 .. t, while its table lasts
  const uword first_support = first_sojourn ? first_sojourn->support() : 0;
  std::vector<double> first_emitted(n_states, 0.0);

  ViterbiPath path{{}, minus_inf};
  for (uword t = 0; t < n_times; ++t) {
    const bool last = t + 1 == n_times;
    const uword span = spans.ending(t);
    const uword first = std::max(t + 1 - span, lowest);
    if (left_out) left_out->step(t, first, best_start.data(), log_emis.data(), stride);
    if (first <= t) {
      const BestEnds ends{t,
                          first,
                          stride,
                          best_start.data(),
                          log_emis.data(),
                          logs.at(t, t + 1 - first),
                          best_end.data(),
                          from.data(),
                          emitted.data()};
      best_ends_widest(ends);
      meter.add(std::uint64_t(t + 1 - first) * per_row);
    } else {
      std::fill(best_end.begin(), best_end.end(), minus_inf);
      std::fill(from.begin(), from.end(), -1);
      std::fill(emitted.begin(), emitted.end(), 0.0);
    }
    if (left_out && first > lowest) {
      for (uword m = 0; m < n_states; ++m) {
        if (!left_out->may_beat(t, m, best_end[m])) continue;
        // every earlier start, the sums continued in the sweep's order; an
        // earlier start wins only when strictly better
        double e = emitted[m];
        for (uword s = first; s-- > lowest;) {
          e = e + log_emis[s * stride + m];
          const double candidate = (best_start[s * stride + m] + logs.beyond(t, t - s, m)) + e;
          if (candidate > best_end[m]) {
            best_end[m] = candidate;
            from[m] = std::int64_t(s);
          }
        }
        meter.add(std::uint64_t(first) * (cells.by_start() ? 8 : 1));
      }
    }
    if (t < first_support) {
      // the first sojourn, the earliest start: it wins only when strictly better
      for (uword m = 0; m < n_states; ++m) {
        first_emitted[m] = first_emitted[m] + log_emis[t * stride + m];
        const double candidate =
            (best_start[m] + std::log(first_sojourn->lasting(t, m))) + first_emitted[m];
        if (candidate > best_end[m]) {
          best_end[m] = candidate;
          from[m] = 0;
        }
      }
    }
    if (last) {
      // the most probable last sojourn; among equals the latest start, then
      // the smallest state
      int state = -1;
      for (uword m = 0; m < n_states; ++m) {
        if (best_end[m] > path.log_prob ||
            (state >= 0 && best_end[m] == path.log_prob && from[m] > from[state])) {
          path.log_prob = best_end[m];
          state = int(m);
        }
      }
      if (state < 0) break;
      // Back from the last sojourn: each sojourn's start, then the state
      // before it, then that sojourn's start.
      path.states.assign(n_times, 0);
      std::int64_t end = std::int64_t(t);
      std::int64_t start = from[state];
      for (;;) {
        for (std::int64_t u = start; u <= end; ++u) path.states[u] = state;
        if (start == 0) break;
        const int before = int(previous[start * stride + state]);
        end = start - 1;
        start = start_of_end[end * stride + before];
        state = before;
      }
      break;
    }
    for (uword m = 0; m < n_states; ++m) start_of_end[t * stride + m] = from[m];
    if (model.varying_trans()) log_trans_at(t);
    for (uword k = 0; k < n_states; ++k) {
      double best = minus_inf;
      std::int64_t arg = -1;
      for (uword l = 0; l < n_states; ++l) {
        const double candidate = best_end[l] + log_trans[l * n_states + k];
        if (candidate > best) {
          best = candidate;
          arg = l;
        }
      }
      best_start[(t + 1) * stride + k] = best;
      previous[(t + 1) * stride + k] = arg;
    }
  }
  return path;
}

}  // namespace quendal

#endif
