// The forward recursion on numbers with exponents of their own (wide.h),
// for inputs where the exact recursion overflows or underflows: a sojourn's
// running product of emissions and scaling factors beyond double range, a
// duration probability below it, or a normaliser that is not a double.
//
// It is the recursion of forward.h in meaning, not in rounding: seg_start,
// seg_end and the scaling factors are carried as wide numbers, and the terms
// of each sum are added relative to the largest so far.  The duration
// supply decides where the probabilities come from (table_durations.h,
// poisson_durations.h).
#ifndef QUENDAL_LOG_FORWARD_H
#define QUENDAL_LOG_FORWARD_H

#include "exact_fp.h"

#include "forward.h"
#include "table_durations.h"
#include "wide.h"

#include <limits>
#include <vector>

namespace quendal {

// The model's arguments other than the durations, viewed in R's storage.
struct ModelView {
  const double* init_dist;
  MatrixView trans, emis;
  uword n_times, n_states;
};

class LogForward {
 public:
  explicit LogForward(const ModelView& model)
      : model_(model),
        start_(std::size_t(model.n_times) * model.n_states),
        scale_(model.n_times),
        log_scale_(model.n_times, std::numeric_limits<double>::quiet_NaN()) {}

  // Runs over all time points.  Afterwards log_scale() holds the logarithms
  // of the scaling factors up to the first time whose normaliser is zero
  // (+Inf there: the data are impossible) or not a positive number (NaN),
  // and NaN after it.
  template <class Durations>
  void run(Durations& durations);

  const std::vector<double>& log_scale() const { return log_scale_; }

 private:
  Wide& start(uword s, uword m) { return start_[std::size_t(s) * model_.n_states + m]; }

  ModelView model_;
  std::vector<Wide> start_;  // seg_start(s, m): a sojourn in m begins at s
  std::vector<Wide> scale_;  // 1 / normaliser(t)
  std::vector<double> log_scale_;
  WorkMeter meter_;
};

template <class Durations>
void LogForward::run(Durations& durations) {
  const uword n_times = model_.n_times, n_states = model_.n_states;
  std::vector<Wide> seg_end(n_states), norm_terms(n_states);
  for (uword m = 0; m < n_states; ++m) start(0, m) = wide(model_.init_dist[m]);

  for (uword t = 0; t < n_times; ++t) {
    const bool last = t + 1 == n_times;
    for (uword m = 0; m < n_states; ++m) {
      // seg_lik: emissions from s to t in state m, times the scaling factors
      // from s to t - 1, built up as s moves back from t.
      Wide seg_lik = wide(model_.emis(t, m));
      WideSum ends, norm;
      Wide pmf, surv;
      for (uword s = t;; --s) {
        durations.get(t - s, s, m, pmf, surv);
        const Wide& from = start(s, m);
        const double mant = from.mant * seg_lik.mant;
        const std::int64_t exp = from.exp + seg_lik.exp;
        norm.add(mant * surv.mant, exp + surv.exp);
        if (!last) ends.add(mant * pmf.mant, exp + pmf.exp);
        if (s == 0) break;
        seg_lik.mant = (seg_lik.mant * model_.emis(s - 1, m)) * scale_[s - 1].mant;
        seg_lik.exp += scale_[s - 1].exp;
        normalise(seg_lik);
      }
      seg_end[m] = ends.value();
      norm_terms[m] = norm.value();
      meter_.add(std::uint64_t(t + 1) * 4 * durations.cost());
    }

    WideSum total;
    for (uword m = 0; m < n_states; ++m) total.add(norm_terms[m]);
    const Wide normaliser = total.value();
    if (!(normaliser.mant > 0.0)) {
      log_scale_[t] = normaliser.mant == 0.0 ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
      return;
    }
    scale_[t] = reciprocal(normaliser);
    log_scale_[t] = -log_of(normaliser);
    if (last) break;

    for (uword m = 0; m < n_states; ++m) seg_end[m] = times(seg_end[m], scale_[t]);
    for (uword k = 0; k < n_states; ++k) {
      WideSum weight;
      for (uword l = 0; l < n_states; ++l) {
        weight.add(model_.trans(l, k) * seg_end[l].mant, seg_end[l].exp);
      }
      start(t + 1, k) = weight.value();
    }
    meter_.add(std::uint64_t(n_states) * n_states);
  }
}

}  // namespace quendal

#endif
