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
#include "first_sojourn.h"
#include "support.h"
#include "forward.h"
#include "log_forward.h"
#include "wide.h"
#include "arith.h"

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
  // The same as to_double(value(row, col)), without the round trip over
  // plain doubles.
  double to_double_at(std::size_t row, std::size_t col) const {
    if constexpr (kWide) return to_double(value(row, col));
    return acc_[row * stride_ + col];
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
  // The sums of a start whose end times after s are summed before
  // next(s + 1) is known (see future_sums): future, then mean_grad,
  // stride apart.
  double* held_mant;
  std::int64_t* held_exp;
};

// One start time's vector of lanes, and the sums over its end times.
template <class Arith>
struct StartLanes {
  using Value = typename Arith::Value;
  using Sum = typename Arith::Sum;
  const FutureSums<typename Arith::Storage> a;  // a copy: see future_sums
  std::size_t off;
  Value start;
  Sum future, mean_grad;
  Value prev_pmf = Arith::zero();  // pmf(d - 1), zero at d = 0

  StartLanes(const FutureSums<typename Arith::Storage>& args, std::size_t lanes)
      : a(args), off(lanes), start(Arith::load(a.start_mant + off, a.start_exp + off)) {}

  std::size_t end() const { return a.s + a.span - 1; }
  Value step(std::size_t u) const {
    const std::size_t i = u * a.stride + off;
    return Arith::load(a.step_mant + i, a.step_exp + i);
  }

  // Before the first pass starts at from > s: pmf(from - s - 1), which the
  // derivative with respect to the mean reads.
  void begin_first_pass(std::size_t from) {
    if (a.mean_grad && from > a.s) {
      const DurationRows dur = a.durations;
      const std::size_t row = (from - a.s - 1) * dur.pitch + off;
      prev_pmf = Arith::load(dur.pmf_mant + row, dur.pmf_exp + row);
    }
  }

  // First pass, one end time e, with run = run(s, e): x(e) = run(s, e)
  // next(e + 1), or run(s, T-1) at the end of the series, kept for the
  // second pass, and x(e)'s terms of the derivatives.
  template <class Peak>
  QUENDAL_INLINE void first_term(std::size_t e, Value run, Peak& peak) {
    const std::size_t last = a.n_times - 1, d = e - a.s;
    const DurationRows dur = a.durations;
    Value x = run;
    if (e < last) {
      const std::size_t next = (e + 1) * a.stride + off;
      x = Arith::times(x, Arith::load(a.next_mant + next, a.next_exp + next));
      Arith::keep_in_range(x, peak);
    }
    Arith::store(x, a.run_mant + d * Arith::kWidth, a.run_exp + d * Arith::kWidth);
    if (a.mean_grad) {
      // d pmf(d) / d mean = pmf(d - 1) - pmf(d);  d surv(d) / d mean = pmf(d - 1)
      mean_grad.add(Arith::times(x, prev_pmf));
      prev_pmf = Arith::load(dur.pmf_mant + d * dur.pitch + off, dur.pmf_exp + d * dur.pitch + off);
      if (e < last) mean_grad.add(Arith::negate(Arith::times(x, prev_pmf)));
    }
    if (!a.pmf_grad->empty()) {
      (e < last ? a.pmf_grad->rows() : a.surv_grad->rows()).add(d, off, Arith::times(start, x));
    }
  }

  // First pass over end times e = from .. stop (s <= from <= stop <= end()),
  // with run = run(s, from).
  template <class Peak>
  QUENDAL_INLINE void first_pass(std::size_t from, std::size_t stop, Value run, Peak& peak) {
    begin_first_pass(from);
    for (std::size_t e = from;; ++e) {
      first_term(e, run, peak);
      if (e == stop) break;
      run = Arith::times(run, step(e + 1));
      Arith::keep_in_range(run, peak);
    }
  }

  // Second pass, one end time e (downwards): the part of future(s) whose
  // sojourn lasts to e or longer, which is what the posterior of time e
  // receives.
  QUENDAL_INLINE Value add_end(std::size_t e) {
    const DurationRows dur = a.durations;
    const std::size_t d = e - a.s, row = d * dur.pitch + off;
    const Value duration = e < a.n_times - 1 ? Arith::load(dur.pmf_mant + row, dur.pmf_exp + row)
                                             : Arith::load(dur.surv_mant + row, dur.surv_exp + row);
    future.add(Arith::times(Arith::load(a.run_mant + d * Arith::kWidth, a.run_exp + d * Arith::kWidth), duration));
    return Arith::times(start, future.value());
  }

  // Second pass over e = from .. to, downwards.
  QUENDAL_INLINE void second_pass(std::size_t from, std::size_t to) {
    const auto posterior = a.posterior->rows();
    const bool with_posterior = !a.posterior->empty();
    for (std::size_t e = from;; --e) {
      const Value share = add_end(e);
      if (with_posterior) posterior.add(e, off, share);
      if (e == to) break;
    }
  }

  void write() const {
    for (std::size_t j = 0; j < Arith::kWidth; ++j) {
      a.future[off + j] = future.lane(int(j));
      if (a.mean_grad) a.mean_grad[off + j] = mean_grad.lane(int(j));
    }
  }
  void hold() const {
    Arith::store(future.value(), a.held_mant + off, a.held_exp + off);
    Arith::store(mean_grad.value(), a.held_mant + a.stride + off, a.held_exp + a.stride + off);
  }
  void resume() {
    future = Arith::resume(Arith::load(a.held_mant + off, a.held_exp + off));
    mean_grad = Arith::resume(Arith::load(a.held_mant + a.stride + off, a.held_exp + a.stride + off));
  }
};

// The sums over end times of start s, and with `early` (start s - 1), the
// terms of that start with end times after s, which need only next(s + 1)
// and on: they are held in early.held_* for future_sums_head.  The second
// passes of the two starts run side by side, two chains of additions in
// flight instead of one; each posterior row still receives start s's term
// before that of s - 1, as when the starts run one by one.
template <class Arith>
QUENDAL_INLINE void future_sums(const FutureSums<typename Arith::Storage>& args,
                                const FutureSums<typename Arith::Storage>* early_args) {
  // copies, so that the stores of the loops below cannot change them
  const FutureSums<typename Arith::Storage> a = args;
  const bool with_early = early_args && early_args->span > 1;
  const FutureSums<typename Arith::Storage> b = with_early ? *early_args : args;
  const auto posterior = a.posterior->rows();
  const bool with_posterior = !a.posterior->empty();
  for (std::size_t off = 0; off < a.stride; off += Arith::kWidth) {
    auto peak = a.peak->template load<typename Arith::Peak>();
    StartLanes<Arith> now(a, off), early(b, off);
    if (!with_early) {
      now.first_pass(a.s, now.end(), now.step(a.s), peak);
      now.second_pass(now.end(), a.s);
    } else {
      // run(s - 1, s), the product the first pass of s - 1 forms at e = s - 1
      auto run = Arith::times(early.step(b.s), early.step(a.s));
      Arith::keep_in_range(run, peak);
      if (!a.pmf_grad->empty()) {
        // each row of the tables' derivatives must receive s's term first
        now.first_pass(a.s, now.end(), now.step(a.s), peak);
        early.first_pass(a.s, early.end(), run, peak);
      } else {
        // the two chains of multiplications side by side; s - 1 ends first
        early.begin_first_pass(a.s);
        auto run_now = now.step(a.s);
        std::size_t e = a.s;
        for (;; ++e) {
          now.first_term(e, run_now, peak);
          early.first_term(e, run, peak);
          if (e == early.end()) break;
          const auto step = now.step(e + 1);
          run_now = Arith::times(run_now, step);
          Arith::keep_in_range(run_now, peak);
          run = Arith::times(run, step);
          Arith::keep_in_range(run, peak);
        }
        if (e < now.end()) {
          run_now = Arith::times(run_now, now.step(e + 1));
          Arith::keep_in_range(run_now, peak);
          now.first_pass(e + 1, now.end(), run_now, peak);
        }
      }
      // end times that only one of the two reaches, then those of both
      const std::size_t both = std::min(now.end(), early.end());
      if (now.end() > both) now.second_pass(now.end(), both + 1);
      if (early.end() > both) early.second_pass(early.end(), both + 1);
      for (std::size_t e = both;; --e) {
        const auto share_now = now.add_end(e), share_early = early.add_end(e);
        if (with_posterior) {
          posterior.add(e, off, share_now);
          posterior.add(e, off, share_early);
        }
        if (e == a.s) break;
      }
      early.hold();
    }
    a.peak->store(peak);
    now.write();
  }
}

// The end time e = s of a start whose later end times future_sums summed
// and held, now that next(s + 1) is known.  Without them held (span 1), the
// whole start.
template <class Arith>
QUENDAL_INLINE void future_sums_head(const FutureSums<typename Arith::Storage>& args) {
  const FutureSums<typename Arith::Storage> a = args;
  if (a.span == 1) return future_sums<Arith>(a, nullptr);
  const auto posterior = a.posterior->rows();
  const bool with_posterior = !a.posterior->empty();
  for (std::size_t off = 0; off < a.stride; off += Arith::kWidth) {
    auto peak = a.peak->template load<typename Arith::Peak>();
    StartLanes<Arith> head(a, off);
    head.resume();
    head.first_pass(a.s, a.s, head.step(a.s), peak);
    const auto share = head.add_end(a.s);
    if (with_posterior) posterior.add(a.s, off, share);
    a.peak->store(peak);
    head.write();
  }
}

static QUENDAL_SIMD_CLONES void future_sums_wide(const FutureSums<WideArith>& a,
                                                 const FutureSums<WideArith>* early) {
  future_sums<WideArith>(a, early);
}
static QUENDAL_SIMD_CLONES void future_sums_head_wide(const FutureSums<WideArith>& a) {
  future_sums_head<WideArith>(a);
}
static QUENDAL_SIMD_CLONES void future_sums_plain(const FutureSums<PlainArith>& a,
                                                  const FutureSums<PlainArith>* early) {
  future_sums<PlainArith>(a, early);
}
static QUENDAL_SIMD_CLONES void future_sums_head_plain(const FutureSums<PlainArith>& a) {
  future_sums_head<PlainArith>(a);
}
#if QUENDAL_EIGHT_LANES
__attribute__((target("avx512f"))) static void future_sums_plain_eight(
    const FutureSums<PlainArith>& a, const FutureSums<PlainArith>* early) {
  future_sums<PlainLanes<Lanes8>>(a, early);
}
__attribute__((target("avx512f"))) static void future_sums_head_plain_eight(
    const FutureSums<PlainArith>& a) {
  future_sums_head<PlainLanes<Lanes8>>(a);
}
#endif

// Over plain doubles, eight states to a vector where the processor has
// AVX-512 and the rows hold whole vectors of eight (more than four states).
inline void future_sums_plain_widest(const FutureSums<PlainArith>& a,
                                     const FutureSums<PlainArith>* early) {
#if QUENDAL_EIGHT_LANES
  if (a.stride % 8 == 0 && has_eight_lanes()) return future_sums_plain_eight(a, early);
#endif
  future_sums_plain(a, early);
}
inline void future_sums_head_plain_widest(const FutureSums<PlainArith>& a) {
#if QUENDAL_EIGHT_LANES
  if (a.stride % 8 == 0 && has_eight_lanes()) return future_sums_head_plain_eight(a);
#endif
  future_sums_head_plain(a);
}

// What the backward sweep gives.
template <class Arith>
struct BackwardResults {
  bool posterior = false, table_gradient = false, mean_gradient = false;
  bool trans_gradient = true;    // with init_dist's
  // The derivatives with respect to the first sojourn's table, when its
  // lengths are its own: inside its support, or with first_all_cells every
  // cell of the series' durations (one start: linear in the series).
  bool first_gradient = false, first_all_cells = false;
  SumTable<Arith> state_probs;   // posterior(t, m)
  SumTable<Arith> pmf, surv;     // d loglik / d pmf(d, m), d surv(d, m)
  SumTable<Arith> first_pmf, first_surv;  // the same for the first sojourn's table
  std::size_t first_rows = 0;             // their rows: the durations summed
  std::vector<Wide> mean;        // d loglik / d mean(s, m), by s then padded state
  std::vector<Wide> init_dist;   // d loglik / d init_dist(m)
  // d loglik / d trans(l, k) at l * K + k; with a matrix per time point,
  // d loglik / d trans(l, k) at t, at (t * K + l) * K + k
  std::vector<WideSum> trans;
};

// Runs the backward sweep over a completed forward pass, with what is asked
// of it.
// Over plain doubles it returns false when a value leaves the plain range;
// the caller then runs both sweeps over wide numbers.
//
// Each start time sums the end times where its durations can be non-zero
// (see RowSupply; the derivatives with respect to every cell of a table
// need a supply that sums them all).  When the forward sweep had the first
// sojourn's lengths apart (first_sojourn.h), start 0 reads them, and its
// derivatives go to first_pmf and first_surv.
template <class Arith, class Cells>
bool run_backward(const ModelView& model, const ForwardSweep<Arith>& forward,
                  RowSupply<Cells>& durations, BackwardResults<Arith>& out) {
  constexpr bool kPlain = std::is_same<Arith, PlainArith>::value;
  const Spans& spans = durations.spans();
  const uword n_times = model.n_times, n_states = model.n_states;
  const std::size_t stride = forward.stride();
  const FirstSojourn* first = forward.first();
  // the first sojourn's end times: its support, or every one
  const uword first_span =
      !first ? 0
             : out.first_gradient && out.first_all_cells
                   ? n_times
                   : std::max<uword>(1, std::min(n_times, first->support()));
  const FirstSojourn::Rows first_rows = first ? FirstSojourn::Rows(*first, first_span, n_states,
                                                                   stride, kPlain)
                                               : FirstSojourn::Rows();
  Scratch<double> next_mant(std::size_t(n_times) * stride, 0.0);
  Scratch<std::int64_t> next_exp(next_mant.size(), kZeroExp);
  // scratch of two starts, room for the widest vector each
  std::vector<double> run_mant(std::size_t(std::max(spans.widest(), first_span)) * 8 * 2);
  std::vector<std::int64_t> run_exp(run_mant.size());
  std::vector<double> held_mant(2 * stride);
  std::vector<std::int64_t> held_exp(held_mant.size());
  std::vector<Wide> future(stride), mean_grad(stride);
  PeakLanes peak;
  if (out.posterior) out.state_probs = SumTable<Arith>(n_times, stride);
  if (out.table_gradient) {
    out.pmf = SumTable<Arith>(n_times, stride);
    out.surv = SumTable<Arith>(n_times, stride);
  }
  if (first && out.first_gradient) {
    out.first_pmf = SumTable<Arith>(first_span, stride);
    out.first_surv = SumTable<Arith>(first_span, stride);
    out.first_rows = first_span;
  }
  if (out.mean_gradient) out.mean.assign(std::size_t(n_times) * stride, Wide{0.0, kZeroExp});
  const std::size_t per_time = std::size_t(n_states) * n_states;
  if (out.trans_gradient) out.trans.assign(model.varying_trans() ? n_times * per_time : per_time, WideSum());
  WorkMeter meter;
  const auto sums_of = [&](uword s, std::size_t scratch) -> FutureSums<Arith> {
    const uword span = spans.starting(s);
    return {s,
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
            run_mant.data() + scratch,
            run_exp.data() + scratch,
            future.data(),
            &out.state_probs,
            &out.pmf,
            &out.surv,
            out.mean_gradient ? mean_grad.data() : nullptr,
            &peak,
            held_mant.data(),
            held_exp.data()};
  };
  // The first sojourn's start, when its lengths are its own: its rows, its
  // tables' derivatives, none with respect to the others' means.
  const auto first_sums = [&]() -> FutureSums<Arith> {
    return {0,
            n_times,
            stride,
            first_span,
            forward.step_mant(),
            forward.step_exp(),
            next_mant.data(),
            next_exp.data(),
            forward.start_mant(),
            forward.start_exp(),
            first_rows.rows(),
            run_mant.data(),
            run_exp.data(),
            future.data(),
            &out.state_probs,
            &out.first_pmf,
            &out.first_surv,
            nullptr,
            &peak,
            held_mant.data(),
            held_exp.data()};
  };
  // Two starts at a time, when the rows of both can be read at once: the
  // end times of s - 1 after s are summed alongside those of s, and its
  // first end time once next(s) is known.  The first sojourn's start goes
  // alone.
  const bool in_pairs = !durations.by_start();
  const uword alone = first ? 1 : 0;  // starts below pair with none
  bool held = false;  // whether start s's later end times are held

  for (uword s = n_times; s-- > 0;) {
    const FutureSums<Arith> sums = first && s == 0 ? first_sums() : sums_of(s, 0);
    const uword span = sums.span;
    const bool pair = !held && in_pairs && s > alone;
    const FutureSums<Arith> early = pair ? sums_of(s - 1, run_mant.size() / 2) : sums;
    if constexpr (kPlain) {
      if (held) {
        future_sums_head_plain_widest(sums);
      } else {
        future_sums_plain_widest(sums, pair ? &early : nullptr);
      }
      if (!peak.ok()) return false;
    } else {
      if (held) {
        future_sums_head_wide(sums);
      } else {
        future_sums_wide(sums, pair ? &early : nullptr);
      }
    }
    held = pair;
    meter.add(std::uint64_t(span) * stride * (6 + durations.cost_per_value()));
    if (out.mean_gradient) {
      // the first sojourn's lengths are not the others' at its start
      for (uword m = 0; m < n_states; ++m) {
        out.mean[s * stride + m] =
            first && s == 0 ? Wide{0.0, kZeroExp} : times(forward.start(s, m), mean_grad[m]);
      }
    }
    if (s == 0) {
      if (out.trans_gradient) out.init_dist.assign(future.begin(), future.begin() + n_states);
      break;
    }
    for (uword m = 0; m < n_states; ++m) {
      WideSum next;
      for (uword k = 0; k < n_states; ++k) next.add(model.move(s - 1, m, k) * future[k].mant, future[k].exp);
      if (!Arith::keep(next.value(), next_mant[s * stride + m], next_exp[s * stride + m])) return false;
    }
    if (!out.trans_gradient) continue;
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
    if (!out.state_probs.in_range() || !out.pmf.in_range() || !out.surv.in_range() ||
        !out.first_pmf.in_range() || !out.first_surv.in_range()) {
      return false;
    }
  }
  return true;
}

}  // namespace quendal

#endif
