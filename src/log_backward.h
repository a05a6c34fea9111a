// The backward sweep over a finished LogForward pass: the probability of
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
// wide numbers, four states to a vector, as in the forward pass.
#ifndef QUENDAL_LOG_BACKWARD_H
#define QUENDAL_LOG_BACKWARD_H

#include "exact_fp.h"

#include "duration_rows.h"
#include "forward.h"
#include "log_forward.h"
#include "wide.h"
#include "wide_lanes.h"

#include <cmath>
#include <limits>
#include <vector>

namespace quendal {

// Sums of wide numbers kept in memory, one per (row, padded state).
class WideSumTable {
 public:
  WideSumTable() = default;
  WideSumTable(std::size_t rows, std::size_t stride)
      : stride_(stride), acc_(rows * stride, 0.0), ref_(rows * stride, kNoExp) {}

  QUENDAL_INLINE void add(std::size_t row, std::size_t off, Lanes mant, ExpLanes exp) {
    WideSumLanes sum;
    const std::size_t i = row * stride_ + off;
    sum.acc = load_mant(acc_.data() + i);
    sum.ref = load_exp(ref_.data() + i);
    sum.add(mant, exp);
    std::memcpy(acc_.data() + i, &sum.acc, sizeof sum.acc);
    std::memcpy(ref_.data() + i, &sum.ref, sizeof sum.ref);
  }
  void add(std::size_t row, std::size_t col, const Wide& w) {
    WideSum sum = at(row, col);
    sum.add(w);
    const std::size_t i = row * stride_ + col;
    acc_[i] = sum.raw_acc();
    ref_[i] = sum.raw_ref();
  }
  WideSum at(std::size_t row, std::size_t col) const {
    const std::size_t i = row * stride_ + col;
    return WideSum(acc_[i], ref_[i]);
  }
  Wide value(std::size_t row, std::size_t col) const { return at(row, col).value(); }
  bool empty() const { return acc_.empty(); }

 private:
  std::size_t stride_ = 0;
  std::vector<double> acc_;
  std::vector<std::int64_t> ref_;
};

// What the sums over end times of one start time s read and write.
struct FutureSums {
  std::size_t s, n_times, stride;
  const double* step_mant;  // step(u, .) at u * stride
  const std::int64_t* step_exp;
  const double* next_mant;  // next(u, .) at u * stride, u >= s + 1
  const std::int64_t* next_exp;
  const double* start_mant;  // seg_start(s, .)
  const std::int64_t* start_exp;
  DurationRows durations;    // by duration index d = e - s
  double* run_mant;          // scratch, kLanes per end time
  std::int64_t* run_exp;
  Wide* future;              // written: future(s, .)
  WideSumTable* posterior;   // by time; may be empty
  WideSumTable* pmf_grad;    // by duration (tables); may be empty
  WideSumTable* surv_grad;   // by duration (tables); may be empty
  Wide* mean_grad;           // written: d loglik / d mean(s, .) (Poisson); may be null
};

static QUENDAL_SIMD_CLONES void sum_futures(const FutureSums& a) {
  constexpr double kSmall = 0x1p-500;
  const std::size_t last = a.n_times - 1;
  for (std::size_t off = 0; off < a.stride; off += kLanes) {
    const Lanes start_mant = load_mant(a.start_mant + off);
    const ExpLanes start_exp = load_exp(a.start_exp + off);
    // First pass, e = s .. T-1: x(e) = run(s, e) next(e + 1), or run(s, T-1)
    // at the end of the series, kept for the second pass.
    WideLanes run{load_mant(a.step_mant + a.s * a.stride + off),
                  load_exp(a.step_exp + a.s * a.stride + off)};
    WideSumLanes mean_grad;
    Lanes prev_pmf_mant = {0.0, 0.0, 0.0, 0.0};  // pmf(d - 1), zero at d = 0
    ExpLanes prev_pmf_exp = kZeroExpLanes;
    for (std::size_t e = a.s;; ++e) {
      const std::size_t d = e - a.s;
      Lanes x_mant = run.mant;
      ExpLanes x_exp = run.exp;
      if (e < last) {
        x_mant = x_mant * load_mant(a.next_mant + (e + 1) * a.stride + off);
        x_exp = x_exp + load_exp(a.next_exp + (e + 1) * a.stride + off);
      }
      std::memcpy(a.run_mant + d * kLanes, &x_mant, sizeof x_mant);
      std::memcpy(a.run_exp + d * kLanes, &x_exp, sizeof x_exp);
      if (a.mean_grad) {
        // d pmf(d) / d mean = pmf(d - 1) - pmf(d);  d surv(d) / d mean = pmf(d - 1)
        mean_grad.add(x_mant * prev_pmf_mant, x_exp + prev_pmf_exp);
        prev_pmf_mant = load_mant(a.durations.pmf_mant + d * a.stride + off);
        prev_pmf_exp = load_exp(a.durations.pmf_exp + d * a.stride + off);
        if (e < last) mean_grad.add(-(x_mant * prev_pmf_mant), x_exp + prev_pmf_exp);
      }
      if (!a.pmf_grad->empty()) {
        WideSumTable& table = e < last ? *a.pmf_grad : *a.surv_grad;
        table.add(d, off, start_mant * x_mant, start_exp + x_exp);
      }
      if (e == last) break;
      run.mant = run.mant * load_mant(a.step_mant + (e + 1) * a.stride + off);
      run.exp = run.exp + load_exp(a.step_exp + (e + 1) * a.stride + off);
      const auto small = (run.mant < kSmall) & (run.mant > -kSmall) & (run.mant != 0.0);
      if (small[0] | small[1] | small[2] | small[3]) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          Wide w{run.mant[j], run.exp[j]};
          normalise(w);
          run.mant[j] = w.mant;
          run.exp[j] = w.exp;
        }
      }
    }
    // Second pass, e = T-1 .. s: the part of future(s) whose sojourn lasts
    // to e or longer, which is what the posterior of time e receives.
    WideSumLanes future;
    for (std::size_t e = last;; --e) {
      const std::size_t d = e - a.s;
      const Lanes dur_mant = e < last ? load_mant(a.durations.pmf_mant + d * a.stride + off)
                                      : load_mant(a.durations.surv_mant + d * a.stride + off);
      const ExpLanes dur_exp = e < last ? load_exp(a.durations.pmf_exp + d * a.stride + off)
                                        : load_exp(a.durations.surv_exp + d * a.stride + off);
      future.add(load_mant(a.run_mant + d * kLanes) * dur_mant,
                 load_exp(a.run_exp + d * kLanes) + dur_exp);
      if (!a.posterior->empty()) {
        a.posterior->add(e, off, start_mant * future.acc, start_exp + future.ref);
      }
      if (e == a.s) break;
    }
    for (std::size_t j = 0; j < kLanes; ++j) {
      a.future[off + j] = future.lane(int(j));
      if (a.mean_grad) a.mean_grad[off + j] = mean_grad.lane(int(j));
    }
  }
}

// What the backward sweep gives, each as wide numbers.
struct BackwardResults {
  bool posterior = false, table_gradient = false, mean_gradient = false;
  WideSumTable state_probs;      // posterior(t, m)
  WideSumTable pmf, surv;        // d loglik / d pmf(d, m), d surv(d, m)
  std::vector<Wide> mean;        // d loglik / d mean(s, m), by s then padded state
  std::vector<Wide> init_dist;   // d loglik / d init_dist(m)
  std::vector<WideSum> trans;    // d loglik / d trans(l, k) at l * K + k
};

// Runs the backward sweep over a completed forward pass.  The gradient
// with respect to trans and init_dist always comes along; the rest as asked.
template <class Cells>
void run_backward(const ModelView& model, const LogForward& forward, RowSupply<Cells>& durations,
                  BackwardResults& out) {
  const uword n_times = model.n_times, n_states = model.n_states;
  const std::size_t stride = forward.stride();
  std::vector<double> next_mant(std::size_t(n_times) * stride, 0.0);
  std::vector<std::int64_t> next_exp(next_mant.size(), kZeroExp);
  std::vector<double> run_mant(std::size_t(n_times) * kLanes);
  std::vector<std::int64_t> run_exp(run_mant.size());
  std::vector<Wide> future(stride), mean_grad(stride);
  if (out.posterior) out.state_probs = WideSumTable(n_times, stride);
  if (out.table_gradient) {
    out.pmf = WideSumTable(n_times, stride);
    out.surv = WideSumTable(n_times, stride);
  }
  if (out.mean_gradient) out.mean.assign(std::size_t(n_times) * stride, Wide{0.0, kZeroExp});
  out.trans.assign(std::size_t(n_states) * n_states, WideSum());
  WorkMeter meter;

  for (uword s = n_times; s-- > 0;) {
    const FutureSums sums{s,
                          n_times,
                          stride,
                          forward.step_mant(),
                          forward.step_exp(),
                          next_mant.data(),
                          next_exp.data(),
                          forward.start_mant() + s * stride,
                          forward.start_exp() + s * stride,
                          durations.starting_at(s),
                          run_mant.data(),
                          run_exp.data(),
                          future.data(),
                          &out.state_probs,
                          &out.pmf,
                          &out.surv,
                          out.mean_gradient ? mean_grad.data() : nullptr};
    sum_futures(sums);
    meter.add(std::uint64_t(n_times - s) * stride * (6 + durations.cost_per_value()));
    if (out.mean_gradient) {
      for (uword m = 0; m < n_states; ++m) {
        const Wide start{forward.start_mant()[s * stride + m], forward.start_exp()[s * stride + m]};
        out.mean[s * stride + m] = times(start, mean_grad[m]);
      }
    }
    if (s == 0) {
      out.init_dist.assign(future.begin(), future.begin() + n_states);
      break;
    }
    for (uword m = 0; m < n_states; ++m) {
      WideSum next;
      for (uword k = 0; k < n_states; ++k) next.add(model.trans(m, k) * future[k].mant, future[k].exp);
      const Wide w = next.value();
      next_mant[s * stride + m] = w.mant;
      next_exp[s * stride + m] = w.exp;
    }
    // d loglik / d trans(l, k) gains seg_end(s - 1, l) future(s, k)
    for (uword l = 0; l < n_states; ++l) {
      const Wide end = forward.seg_end(s - 1, l);
      for (uword k = 0; k < n_states; ++k) out.trans[l * n_states + k].add(times(end, future[k]));
    }
    meter.add(std::uint64_t(n_states) * n_states * 2);
  }
}

}  // namespace quendal

#endif
