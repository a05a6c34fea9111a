// The backward sweep over a finished ForwardSweep: the probability of
// the data after a sojourn's start given that start, and from it the
// posterior state probabilities and the derivatives of the log-likelihood
// with respect to every input.
//
// With seg_start(s, m) and seg_end(e, m) of the forward pass, and
//   step(u, m) = emis(u, m) * scale(u),  run(s, e, m) = prod_{u=s}^{e} step(u, m),
// the backward quantity of a sojourn in m that starts at s is
//   future(s, m) = sum_{e=s}^{T-2} pmf(e - s) run(s, e, m) next(e + 1, m)
//                  + surv(T - 1 - s) run(s, T - 1, m),
//   next(u, m)   = sum_k trans(m, k) future(u, k),
// scaled so that seg_start(s, m) future(s, m) is the posterior probability
// that a sojourn in m starts at s.  The posterior probability of state m at
// t sums seg_start(s, m) times the part of future(s, m) whose sojourn
// covers t, over s <= t: sums of positive terms only, so that small
// probabilities keep their relative accuracy.  Everything is carried as
// wide numbers, four or eight states to a vector, as in the forward pass.
#ifndef QUENDAL_LOG_BACKWARD_H
#define QUENDAL_LOG_BACKWARD_H

#include "exact_fp.h"

#include "duration_rows.h"
#include "support.h"
#include "forward.h"
#include "log_forward.h"
#include "wide.h"
#include "wide_lanes.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace quendal {

// Sums kept in memory, one per (row, padded state), over plain doubles or
// wide numbers.
template <class Arith>
class SumTable {
 public:
  SumTable() = default;
  SumTable(std::size_t rows, std::size_t stride)
      : stride_(stride), acc_(rows * stride, 0.0), ref_(kWide ? rows * stride : 0, kNoExp) {}

  // The sums' addresses, as the sweeps' inner loops use them: a copy held
  // in registers, which the loops' own stores to memory cannot change.
  struct Rows {
    double* acc;
    std::int64_t* ref;
    std::size_t stride;

    // Adds a vector of lanes: wide ones, or plain ones of any width.
    template <class Value>
    QUENDAL_INLINE void add(std::size_t row, std::size_t off, const Value& v) const {
      const std::size_t i = row * stride + off;
      if constexpr (kWide) {
        WideSumLanes sum;
        sum.acc = load_mant(acc + i);
        sum.ref = load_exp(ref + i);
        sum.add(v);
        std::memcpy(acc + i, &sum.acc, sizeof sum.acc);
        std::memcpy(ref + i, &sum.ref, sizeof sum.ref);
      } else {
        Value sum;
        std::memcpy(&sum, acc + i, sizeof sum);
        sum = v + sum;
        std::memcpy(acc + i, &sum, sizeof sum);
      }
    }
  };
  Rows rows() { return {acc_.data(), ref_.data(), stride_}; }

  void add(std::size_t row, std::size_t col, const Wide& w) {
    const std::size_t i = row * stride_ + col;
    if constexpr (kWide) {
      WideSum sum(acc_[i], ref_[i]);
      sum.add(w);
      acc_[i] = sum.raw_acc();
      ref_[i] = sum.raw_ref();
    } else {
      acc_[i] = to_double(w) + acc_[i];
    }
  }
  Wide value(std::size_t row, std::size_t col) const {
    const std::size_t i = row * stride_ + col;
    if constexpr (kWide) return WideSum(acc_[i], ref_[i]).value();
    return wide(acc_[i]);
  }
  bool empty() const { return acc_.empty(); }
  // Whether every entry is finite and below the plain range.
  bool in_range() const {
    for (double x : acc_) {
      if (!(std::fabs(x) < 0x1p300)) return false;
    }
    return true;
  }

 private:
  static constexpr bool kWide = std::is_same<Arith, WideArith>::value;
  std::size_t stride_ = 0;
  Scratch<double> acc_;
  Scratch<std::int64_t> ref_;
};

// What the sums over end times of one start time s read and write, with
// sums in memory over plain doubles or wide numbers (Storage).
template <class Storage>
struct FutureSums {
  std::size_t s, n_times, stride;
  std::size_t span;          // end times s .. s + span - 1
  const double* step_mant;  // step(u, .) at u * stride
  const std::int64_t* step_exp;
  const double* next_mant;  // next(u, .) at u * stride, u >= s + 1
  const std::int64_t* next_exp;
  const double* start_mant;  // seg_start(s, .)
  const std::int64_t* start_exp;
  DurationRows durations;    // by duration index d = e - s
  double* run_mant;          // scratch, Arith::kWidth per end time
  std::int64_t* run_exp;
  Wide* future;              // written: future(s, .)
  SumTable<Storage>* posterior;  // by time; may be empty
  SumTable<Storage>* pmf_grad;   // by duration (tables); may be empty
  SumTable<Storage>* surv_grad;  // by duration (tables); may be empty
  Wide* mean_grad;           // written: sum over e of x(e) d dur(e - s) / d mean; may be null
  PeakLanes* peak;           // largest running product (plain sweeps)
};

template <class Arith>
QUENDAL_INLINE void future_sums(const FutureSums<typename Arith::Storage>& args) {
  using Value = typename Arith::Value;
  // copies, so that the stores of the loops below cannot change them
  const FutureSums<typename Arith::Storage> a = args;
  const auto posterior = a.posterior->rows(), pmf_grad = a.pmf_grad->rows(),
             surv_grad = a.surv_grad->rows();
  const bool with_posterior = !a.posterior->empty(), with_tables = !a.pmf_grad->empty();
  const std::size_t last = a.n_times - 1, end = a.s + a.span - 1;
  const DurationRows dur = a.durations;
  constexpr std::size_t kWidth = Arith::kWidth;
  for (std::size_t off = 0; off < a.stride; off += kWidth) {
    const Value start = Arith::load(a.start_mant + off, a.start_exp + off);
    auto peak = a.peak->template load<typename Arith::Peak>();
    // First pass, e = s .. T-1: x(e) = run(s, e) next(e + 1), or run(s, T-1)
    // at the end of the series, kept for the second pass.
    Value run = Arith::load(a.step_mant + a.s * a.stride + off, a.step_exp + a.s * a.stride + off);
    typename Arith::Sum mean_grad;
    Value prev_pmf = Arith::zero();  // pmf(d - 1), zero at d = 0
    for (std::size_t e = a.s;; ++e) {
      const std::size_t d = e - a.s;
      Value x = run;
      if (e < last) {
        const std::size_t next = (e + 1) * a.stride + off;
        x = Arith::times(x, Arith::load(a.next_mant + next, a.next_exp + next));
        Arith::keep_in_range(x, peak);
      }
      Arith::store(x, a.run_mant + d * kWidth, a.run_exp + d * kWidth);
      if (a.mean_grad) {
        // d pmf(d) / d mean = pmf(d - 1) - pmf(d);  d surv(d) / d mean = pmf(d - 1)
        mean_grad.add(Arith::times(x, prev_pmf));
        prev_pmf = Arith::load(dur.pmf_mant + d * dur.pitch + off, dur.pmf_exp + d * dur.pitch + off);
        if (e < last) mean_grad.add(Arith::negate(Arith::times(x, prev_pmf)));
      }
      if (with_tables) (e < last ? pmf_grad : surv_grad).add(d, off, Arith::times(start, x));
      if (e == end) break;
      const std::size_t step = (e + 1) * a.stride + off;
      run = Arith::times(run, Arith::load(a.step_mant + step, a.step_exp + step));
      Arith::keep_in_range(run, peak);
    }
    // Second pass, e = T-1 .. s: the part of future(s) whose sojourn lasts
    // to e or longer, which is what the posterior of time e receives.
    typename Arith::Sum future;
    for (std::size_t e = end;; --e) {
      const std::size_t d = e - a.s, row = d * dur.pitch + off;
      const Value duration = e < last ? Arith::load(dur.pmf_mant + row, dur.pmf_exp + row)
                                      : Arith::load(dur.surv_mant + row, dur.surv_exp + row);
      future.add(Arith::times(Arith::load(a.run_mant + d * kWidth, a.run_exp + d * kWidth), duration));
      if (with_posterior) posterior.add(e, off, Arith::times(start, future.value()));
      if (e == a.s) break;
    }
    a.peak->store(peak);
    for (std::size_t j = 0; j < kWidth; ++j) {
      a.future[off + j] = future.lane(int(j));
      if (a.mean_grad) a.mean_grad[off + j] = mean_grad.lane(int(j));
    }
  }
}

static QUENDAL_SIMD_CLONES void future_sums_wide(const FutureSums<WideArith>& a) {
  future_sums<WideArith>(a);
}
static QUENDAL_SIMD_CLONES void future_sums_plain(const FutureSums<PlainArith>& a) {
  future_sums<PlainArith>(a);
}
#if QUENDAL_EIGHT_LANES
__attribute__((target("avx512f"))) static void future_sums_plain_eight(
    const FutureSums<PlainArith>& a) {
  future_sums<PlainLanes<Lanes8>>(a);
}
#endif

// Over plain doubles, eight states to a vector where the processor has
// AVX-512 and the rows hold whole vectors of eight (more than four states).
inline void future_sums_plain_widest(const FutureSums<PlainArith>& a) {
#if QUENDAL_EIGHT_LANES
  if (a.stride % 8 == 0 && has_eight_lanes()) return future_sums_plain_eight(a);
#endif
  future_sums_plain(a);
}

// What the backward sweep gives.
template <class Arith>
struct BackwardResults {
  bool posterior = false, table_gradient = false, mean_gradient = false;
  SumTable<Arith> state_probs;   // posterior(t, m)
  SumTable<Arith> pmf, surv;     // d loglik / d pmf(d, m), d surv(d, m)
  std::vector<Wide> mean;        // d loglik / d mean(s, m), by s then padded state
  std::vector<Wide> init_dist;   // d loglik / d init_dist(m)
  // d loglik / d trans(l, k) at l * K + k; with a matrix per time point,
  // d loglik / d trans(l, k) at t, at (t * K + l) * K + k
  std::vector<WideSum> trans;
};

// Runs the backward sweep over a completed forward pass.  The gradient
// with respect to trans and init_dist always comes along; the rest as asked.
// Over plain doubles it returns false when a value leaves the plain range;
// the caller then runs both sweeps over wide numbers.
//
// Each start time sums the end times where its durations can be non-zero
// (see RowSupply; the derivatives with respect to every cell of a table
// need a supply that sums them all).
template <class Arith, class Cells>
bool run_backward(const ModelView& model, const ForwardSweep<Arith>& forward,
                  RowSupply<Cells>& durations, BackwardResults<Arith>& out) {
  constexpr bool kPlain = std::is_same<Arith, PlainArith>::value;
  const Spans& spans = durations.spans();
  const uword n_times = model.n_times, n_states = model.n_states;
  const std::size_t stride = forward.stride();
  Scratch<double> next_mant(std::size_t(n_times) * stride, 0.0);
  Scratch<std::int64_t> next_exp(next_mant.size(), kZeroExp);
  std::vector<double> run_mant(std::size_t(spans.widest()) * 8);  // room for the widest vector
  std::vector<std::int64_t> run_exp(run_mant.size());
  std::vector<Wide> future(stride), mean_grad(stride);
  PeakLanes peak;
  if (out.posterior) out.state_probs = SumTable<Arith>(n_times, stride);
  if (out.table_gradient) {
    out.pmf = SumTable<Arith>(n_times, stride);
    out.surv = SumTable<Arith>(n_times, stride);
  }
  if (out.mean_gradient) out.mean.assign(std::size_t(n_times) * stride, Wide{0.0, kZeroExp});
  const std::size_t per_time = std::size_t(n_states) * n_states;
  out.trans.assign(model.varying_trans() ? n_times * per_time : per_time, WideSum());
  WorkMeter meter;

  for (uword s = n_times; s-- > 0;) {
    const uword span = spans.starting(s);
    const FutureSums<Arith> sums{s,
                                 n_times,
                                 stride,
                                 span,
                                 forward.step_mant(),
                                 forward.step_exp(),
                                 next_mant.data(),
                                 next_exp.data(),
                                 forward.start_mant() + s * stride,
                                 forward.start_exp() + s * stride,
                                 durations.starting_at(s, span),
                                 run_mant.data(),
                                 run_exp.data(),
                                 future.data(),
                                 &out.state_probs,
                                 &out.pmf,
                                 &out.surv,
                                 out.mean_gradient ? mean_grad.data() : nullptr,
                                 &peak};
    if constexpr (kPlain) {
      future_sums_plain_widest(sums);
      if (!peak.ok()) return false;
    } else {
      future_sums_wide(sums);
    }
    meter.add(std::uint64_t(span) * stride * (6 + durations.cost_per_value()));
    if (out.mean_gradient) {
      for (uword m = 0; m < n_states; ++m) out.mean[s * stride + m] = times(forward.start(s, m), mean_grad[m]);
    }
    if (s == 0) {
      out.init_dist.assign(future.begin(), future.begin() + n_states);
      break;
    }
    for (uword m = 0; m < n_states; ++m) {
      WideSum next;
      for (uword k = 0; k < n_states; ++k) next.add(model.move(s - 1, m, k) * future[k].mant, future[k].exp);
      if (!Arith::keep(next.value(), next_mant[s * stride + m], next_exp[s * stride + m])) return false;
    }
    // d loglik / d trans(l, k) (at s - 1) gains seg_end(s - 1, l) future(s, k)
    WideSum* d_trans = out.trans.data() + (model.varying_trans() ? (s - 1) * per_time : 0);
    for (uword l = 0; l < n_states; ++l) {
      const Wide end = forward.seg_end(s - 1, l);
      for (uword k = 0; k < n_states; ++k) d_trans[l * n_states + k].add(times(end, future[k]));
    }
    meter.add(std::uint64_t(n_states) * n_states * 2);
  }
  if (kPlain) {
    // sums of the plain sweep that left the range cannot be trusted either
    if (!out.state_probs.in_range() || !out.pmf.in_range() || !out.surv.in_range()) return false;
  }
  return true;
}

}  // namespace quendal

#endif
