// The forward recursion on numbers with exponents of their own (wide.h),
// for inputs where the exact recursion overflows or underflows: a sojourn's
// running product of emissions and scaling factors beyond double range, a
// duration probability below it, or a normaliser that is not a double.
//
// It is the recursion of forward.h in meaning, not in rounding: seg_start,
// the scaling factors and every sum are carried as wide numbers, the terms
// of a sum are added relative to the largest exponent so far, and a
// sojourn's running product gains emis(s, m) * scale(s) as one factor.
// States sit four to a vector, as in forward.h.  The duration supply
// decides where the probabilities come from (table_durations.h,
// poisson_durations.h).
#ifndef QUENDAL_LOG_FORWARD_H
#define QUENDAL_LOG_FORWARD_H

#include "exact_fp.h"

#include "forward.h"
#include "duration_rows.h"
#include "wide.h"
#include "wide_lanes.h"

#include <cmath>
#include <limits>
#include <vector>

namespace quendal {

// The model's arguments other than the durations, viewed in R's storage.
struct ModelView {
  const double* init_dist;
  MatrixView trans, emis;
  uword n_times, n_states;
};

// What the sum over start times of one time point reads and writes, with
// rows of `stride` padded states.
struct LogSojournSums {
  std::size_t t, stride;
  const double* start_mant;  // seg_start(s, .) at s * stride
  const std::int64_t* start_exp;
  const double* step_mant;   // emis(s, .) * scale(s) at s * stride
  const std::int64_t* step_exp;
  DurationRows durations;    // by duration index d = t - s
  const Wide* emis_now;      // emis(t, .) as wide numbers
  Wide* seg_end;             // written, one per padded state
  Wide* norm_terms;
};

// Sums over every sojourn still running at t, four states at a time:
//   seg_end(t, m)    = sum over s of seg_start(s, m) * pmf(t - s)  * seg_lik(s, t, m)
//   norm_terms(t, m) = sum over s of seg_start(s, m) * surv(t - s) * seg_lik(s, t, m)
// where seg_lik(s, t, m) = emis(t, m) * prod_{u = s}^{t - 1} emis(u, m) scale(u).
static QUENDAL_SIMD_CLONES void log_sum_sojourns(const LogSojournSums& a, bool last) {
  constexpr double kSmall = 0x1p-500;
  for (std::size_t off = 0; off < a.stride; off += kLanes) {
    WideLanes lik;
    for (std::size_t j = 0; j < kLanes; ++j) {
      lik.mant[j] = a.emis_now[off + j].mant;
      lik.exp[j] = a.emis_now[off + j].exp;
    }
    WideSumLanes ends, norm;
    for (std::size_t s = a.t;; --s) {
      const std::size_t d = a.t - s;
      const Lanes mant = load_mant(a.start_mant + s * a.stride + off) * lik.mant;
      const ExpLanes exp = load_exp(a.start_exp + s * a.stride + off) + lik.exp;
      norm.add(mant * load_mant(a.durations.surv_mant + d * a.stride + off),
               exp + load_exp(a.durations.surv_exp + d * a.stride + off));
      if (!last) {
        ends.add(mant * load_mant(a.durations.pmf_mant + d * a.stride + off),
                 exp + load_exp(a.durations.pmf_exp + d * a.stride + off));
      }
      if (s == 0) break;
      lik.mant = lik.mant * load_mant(a.step_mant + (s - 1) * a.stride + off);
      lik.exp = lik.exp + load_exp(a.step_exp + (s - 1) * a.stride + off);
      // The step factors lie in [0.25, 1), so only small products need their
      // exponent moved out; zeros and NaN stay as they are.
      const auto small = (lik.mant < kSmall) & (lik.mant > -kSmall) & (lik.mant != 0.0);
      if (small[0] | small[1] | small[2] | small[3]) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          Wide w{lik.mant[j], lik.exp[j]};
          normalise(w);
          lik.mant[j] = w.mant;
          lik.exp[j] = w.exp;
        }
      }
    }
    for (std::size_t j = 0; j < kLanes; ++j) {
      a.seg_end[off + j] = ends.lane(int(j));
      a.norm_terms[off + j] = norm.lane(int(j));
    }
  }
}

class LogForward {
 public:
  // With infinitesimal_zeros, an emission of exactly 0 is taken as 2^-(2^30):
  // no likelihood that is not zero changes by a representable amount, but a
  // backward sweep can then give the one-sided derivative at such entries.
  // A normaliser that small then means that the data are impossible.
  explicit LogForward(const ModelView& model, bool infinitesimal_zeros = false)
      : model_(model),
        infinitesimal_zeros_(infinitesimal_zeros),
        stride_(padded(model.n_states)),
        start_mant_(std::size_t(model.n_times) * stride_, 0.0),
        start_exp_(start_mant_.size(), kZeroExp),
        step_mant_(start_mant_.size(), 0.0),
        step_exp_(start_mant_.size(), kZeroExp),
        end_mant_(start_mant_.size(), 0.0),
        end_exp_(start_mant_.size(), kZeroExp),
        scale_(model.n_times),
        log_scale_(model.n_times, std::numeric_limits<double>::quiet_NaN()) {}

  // Runs over all time points.  Afterwards log_scale() holds the logarithms
  // of the scaling factors up to the first time whose normaliser is zero
  // (+Inf there: the data are impossible) or not a positive number (NaN),
  // and NaN after it.
  template <class Cells>
  void run(RowSupply<Cells>& durations);

  const std::vector<double>& log_scale() const { return log_scale_; }
  // Whether every normaliser was a positive number (the data are possible).
  bool complete() const {
    return model_.n_times > 0 && !std::isnan(log_scale_.back()) &&
           log_scale_.back() != std::numeric_limits<double>::infinity();
  }

  // What the backward sweep reads, rows of stride() padded states:
  // seg_start(s, m); emis(s, m) * scale(s); seg_end(t, m) after rescaling,
  // the probability that a sojourn in m ends at t given the data up to t.
  std::size_t stride() const { return stride_; }
  const double* start_mant() const { return start_mant_.data(); }
  const std::int64_t* start_exp() const { return start_exp_.data(); }
  const double* step_mant() const { return step_mant_.data(); }
  const std::int64_t* step_exp() const { return step_exp_.data(); }
  Wide seg_end(uword t, uword m) const {
    return {end_mant_[t * stride_ + m], end_exp_[t * stride_ + m]};
  }
  // emis(t, m) as the sweeps use it
  Wide emission(uword t, uword m) const {
    const double x = model_.emis(t, m);
    return infinitesimal_zeros_ && x == 0.0 ? Wide{0.5, kInfinitesimalExp} : wide(x);
  }

 private:
  void set_start(uword s, uword m, const Wide& w) {
    start_mant_[s * stride_ + m] = w.mant;
    start_exp_[s * stride_ + m] = w.exp;
  }

  static constexpr std::int64_t kInfinitesimalExp = -(std::int64_t(1) << 30);

  ModelView model_;
  bool infinitesimal_zeros_;
  std::size_t stride_;
  std::vector<double> start_mant_;  // seg_start(s, m): a sojourn in m begins at s
  std::vector<std::int64_t> start_exp_;
  std::vector<double> step_mant_;  // emis(s, m) * scale(s)
  std::vector<std::int64_t> step_exp_;
  std::vector<double> end_mant_;  // seg_end(t, m), rescaled
  std::vector<std::int64_t> end_exp_;
  std::vector<Wide> scale_;  // 1 / normaliser(t)
  std::vector<double> log_scale_;
  WorkMeter meter_;
};

template <class Cells>
void LogForward::run(RowSupply<Cells>& durations) {
  const uword n_times = model_.n_times, n_states = model_.n_states;
  std::vector<Wide> seg_end(stride_), norm_terms(stride_), emis_now(stride_, Wide{0.0, kZeroExp});
  for (uword m = 0; m < n_states; ++m) set_start(0, m, wide(model_.init_dist[m]));

  for (uword t = 0; t < n_times; ++t) {
    const bool last = t + 1 == n_times;
    for (uword m = 0; m < n_states; ++m) emis_now[m] = emission(t, m);
    const LogSojournSums sums{t,
                              stride_,
                              start_mant_.data(),
                              start_exp_.data(),
                              step_mant_.data(),
                              step_exp_.data(),
                              durations.ending_at(t),
                              emis_now.data(),
                              seg_end.data(),
                              norm_terms.data()};
    log_sum_sojourns(sums, last);
    meter_.add(std::uint64_t(t + 1) * stride_ * (4 + durations.cost_per_value()));

    WideSum total;
    for (uword m = 0; m < n_states; ++m) total.add(norm_terms[m]);
    const Wide normaliser = total.value();
    if (!(normaliser.mant > 0.0) || normaliser.exp < kInfinitesimalExp / 2) {
      log_scale_[t] = normaliser.mant >= 0.0 ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
      return;
    }
    scale_[t] = reciprocal(normaliser);
    log_scale_[t] = -log_of(normaliser);
    for (uword m = 0; m < n_states; ++m) {
      const Wide step = times(emission(t, m), scale_[t]);
      step_mant_[t * stride_ + m] = step.mant;
      step_exp_[t * stride_ + m] = step.exp;
    }
    if (last) break;

    for (uword m = 0; m < n_states; ++m) {
      seg_end[m] = times(seg_end[m], scale_[t]);
      end_mant_[t * stride_ + m] = seg_end[m].mant;
      end_exp_[t * stride_ + m] = seg_end[m].exp;
    }
    for (uword k = 0; k < n_states; ++k) {
      WideSum weight;
      for (uword l = 0; l < n_states; ++l) {
        weight.add(model_.trans(l, k) * seg_end[l].mant, seg_end[l].exp);
      }
      set_start(t + 1, k, weight.value());
    }
    meter_.add(std::uint64_t(n_states) * n_states);
  }
}

}  // namespace quendal

#endif
