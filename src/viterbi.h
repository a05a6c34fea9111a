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
#ifndef QUENDAL_VITERBI_H
#define QUENDAL_VITERBI_H

#include "exact_fp.h"

#include "duration_rows.h"
#include "forward.h"
#include "log_forward.h"
#include "wide.h"
#include "wide_lanes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quendal {

// Logarithms of the duration rows of the sojourns running at one time (row
// d: started d points earlier), states padded as in DurationRows.  When the
// values do not depend on the start time they are taken once.
template <class Cells>
class LogDurationRows {
 public:
  LogDurationRows(const Cells& cells, uword n_times, uword n_states)
      : cells_(cells),
        n_times_(n_times),
        n_states_(n_states),
        stride_(storage_stride(n_states)),
        log_pmf_(std::size_t(n_times) * stride_, -std::numeric_limits<double>::infinity()),
        log_surv_(log_pmf_.size(), -std::numeric_limits<double>::infinity()) {
    if (!cells_.by_start()) fill(n_times - 1, true);
  }

  // log pmf by duration for the sojourns running at t, or log surv at the
  // last time point.
  const double* at(uword t) {
    const bool last = t + 1 == n_times_;
    if (cells_.by_start()) fill(t, last);
    return last ? log_surv_.data() : log_pmf_.data();
  }

 private:
  void fill(uword t, bool with_surv) {
    double unused;
    for (uword d = 0; d <= t; ++d) {
      for (uword m = 0; m < n_states_; ++m) {
        const std::size_t i = d * stride_ + m;
        cells_.log_cell(d, t - d, m, with_surv, log_pmf_[i], with_surv ? log_surv_[i] : unused);
      }
    }
  }

  const Cells& cells_;
  uword n_times_, n_states_;
  std::size_t stride_;
  std::vector<double> log_pmf_, log_surv_;
};

// What the best sojourn ending at t reads and writes.
struct BestEnds {
  std::size_t t, stride;
  const double* best_start;  // at s * stride
  const double* log_emis;    // at s * stride
  const double* log_dur;     // log pmf, or log surv at the last time, at d * stride
  double* best_end;          // written, one per padded state
  std::int64_t* best_from;   // written: the start time of that sojourn, -1 if none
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
      if (s == 0) break;
      emitted = emitted + load_lanes<V>(a.log_emis + (s - 1) * a.stride + off);
    }
    std::memcpy(a.best_end + off, &best, sizeof best);
    std::memcpy(a.best_from + off, &from, sizeof from);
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

template <class Cells>
ViterbiPath run_viterbi(const ModelView& model, const Cells& cells) {
  const uword n_times = model.n_times, n_states = model.n_states;
  const std::size_t stride = storage_stride(n_states);
  const double minus_inf = -std::numeric_limits<double>::infinity();
  std::vector<double> best_start(std::size_t(n_times) * stride, minus_inf);
  std::vector<double> log_emis(best_start.size(), minus_inf);
  std::vector<std::int64_t> start_of_end(best_start.size(), -1);  // per (t, m), t < T - 1
  std::vector<std::int64_t> previous(best_start.size(), -1);      // per (s, k), s >= 1
  std::vector<double> best_end(stride);
  std::vector<std::int64_t> from(stride);
  std::vector<double> log_trans(std::size_t(n_states) * n_states);
  for (uword l = 0; l < n_states; ++l) {
    for (uword k = 0; k < n_states; ++k) log_trans[l * n_states + k] = std::log(model.trans(l, k));
  }
  for (uword t = 0; t < n_times; ++t) {
    for (uword m = 0; m < n_states; ++m) log_emis[t * stride + m] = std::log(model.emis(t, m));
  }
  for (uword m = 0; m < n_states; ++m) best_start[m] = std::log(model.init_dist[m]);
  LogDurationRows<Cells> logs(cells, n_times, n_states);
  WorkMeter meter;

  ViterbiPath path{{}, minus_inf};
  for (uword t = 0; t < n_times; ++t) {
    const bool last = t + 1 == n_times;
    const BestEnds ends{t, stride, best_start.data(), log_emis.data(), logs.at(t), best_end.data(),
                        from.data()};
    best_ends_widest(ends);
    meter.add(std::uint64_t(t + 1) * stride * (cells.by_start() ? 8 : 1));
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
