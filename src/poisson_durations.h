// Sojourn lengths 1 + N, N Poisson with a mean by state and start time.
//
// Two supplies of the same distribution: PoissonDurations gives R's values
// exactly as the exact forward recursion uses them, one time point at a
// time; PoissonCells gives them from R's log-scale functions, so
// that probabilities far below the double range (e^-956, say) are kept.
// Means that are the same at every start time are tabulated once.
#ifndef QUENDAL_POISSON_DURATIONS_H
#define QUENDAL_POISSON_DURATIONS_H

#include "exact_fp.h"

#include "forward.h"
#include "wide.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace quendal {

// The means, mean(s, m) for a sojourn in state m starting at s: a matrix by
// start time, or one value per state (row_step 0).
struct PoissonMeans {
  const double* data;
  std::size_t row_step, col_step;
  double operator()(uword s, uword m) const { return data[s * row_step + m * col_step]; }
};

// Whether every state's mean is bitwise the same at all n_times start times.
inline bool constant_over_start_times(const PoissonMeans& means, uword n_times, uword n_states) {
  if (means.row_step == 0) return true;
  for (uword m = 0; m < n_states; ++m) {
    const std::uint64_t first = bits_of(means(0, m));
    for (uword s = 1; s < n_times; ++s) {
      if (bits_of(means(s, m)) != first) return false;
    }
  }
  return true;
}

// Numbers the means that occur at more than one (start time, state), bitwise
// equal, 0, 1, ...: table_of[s * n_states + m] gets the group of mean(s, m),
// or stays -1 for a mean that occurs once.  Returns the number of groups.
template <class Ints>
std::size_t group_repeated_means(const PoissonMeans& means, uword n_times, uword n_states,
                                 Ints& table_of) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(std::size_t(n_times) * n_states);
  for (uword m = 0; m < n_states; ++m) {
    for (uword s = 0; s < n_times; ++s) {
      keyed.emplace_back(bits_of(means(s, m)), std::size_t(s) * n_states + m);
    }
  }
  std::sort(keyed.begin(), keyed.end());
  std::size_t groups = 0;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i + 1;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k) table_of[keyed[k].second] = int(groups);
      ++groups;
    }
    i = j;
  }
  return groups;
}

// P(N = d) and P(N >= d) exactly as the tables are defined: the point
// probability added to a zero cell, then the upper tail P(N > d) plus that
// cell, added to another zero cell.
struct PoissonCell {
  double pmf, surv;
  bool zero;  // both of R's values were exactly 0
};

inline PoissonCell poisson_cell(uword d, double mean) {
  const double p = Rf_dpois(double(d), mean, 0);
  const double q = Rf_ppois(double(d), mean, 0, 0);
  const double pmf = p + 0.0;
  return {pmf, (q + pmf) + 0.0, p == 0.0 && q == 0.0};
}

// For a finite, non-negative mean, once R's point probability and upper tail
// are both exactly 0 at some duration they stay 0 at every longer one, so
// the calls can stop there.
inline bool tail_is_zero_after(const PoissonCell& c, double mean) {
  return c.zero && std::isfinite(mean) && mean >= 0.0;
}

constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// Where R's values for a mean end: the first duration index D such that
// P(N = d) and P(N >= d) are exactly 0 as R gives them for every d >= D, or
// cap when that is not below cap (or the mean is NaN, negative or
// infinite, whose values are R's to say).  Beyond the mode both only
// shrink, so the zeros are found by doubling and then halving the step:
// a few dozen of R's values whatever the mean.
inline uword poisson_support(double mean, uword cap) {
  if (!(mean >= 0.0 && mean < std::numeric_limits<double>::infinity())) return cap;
  const auto zero_at = [mean](double d) {
    return Rf_dpois(d, mean, 0) == 0.0 && Rf_ppois(d - 1.0, mean, 0, 0) == 0.0;
  };
  const double from = std::floor(mean) + 1.0;  // past the mode
  if (from >= double(cap)) return cap;
  if (zero_at(from)) return uword(from);
  // not zero at from + below, zero at from + above
  double below = 0.0, above = std::floor(16.0 + 8.0 * std::sqrt(mean));  // whole durations only
  while (!(from + above >= double(cap) || zero_at(from + above))) {
    below = above;
    above *= 2.0;
  }
  if (from + above >= double(cap)) {
    if (!zero_at(double(cap))) return cap;
    above = double(cap) - from;
  }
  while (above - below > 1.0) {
    const double mid = std::floor((below + above) / 2.0);
    (zero_at(from + mid) ? above : below) = mid;
  }
  return uword(from + above);
}

// poisson_support() for every (start time, state), each distinct mean
// asked once: by start time, or one per state when the means are constant.
class PoissonSupport {
 public:
  PoissonSupport(const PoissonMeans& means, uword n_times, uword n_states, bool by_start)
      : means_(means), n_states_(n_states), by_start_(by_start),
        ends_(std::size_t(by_start ? n_times : 1) * n_states), decay_(n_states, kMaxDecay) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(ends_.size());
    for (uword m = 0; m < n_states; ++m) {
      for (uword s = 0; s < (by_start ? n_times : 1); ++s) {
        keyed.emplace_back(bits_of(means(s, m)), std::size_t(s) * n_states + m);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size();) {
      const std::size_t first = keyed[i].second;
      const uword end = poisson_support(means(uword(first / n_states), uword(first % n_states)), n_times);
      const std::uint64_t key = keyed[i].first;
      for (; i < keyed.size() && keyed[i].first == key; ++i) ends_[keyed[i].second] = end;
      const uword m = uword(first % n_states);
      const double mean = means(uword(first / n_states), m);
      // beyond any decay that matters; a mean of 0 ends after one point
      if (end < n_times) decay_[m] = std::min(decay_[m], std::min(kMaxDecay, std::log(double(end) / mean)));
    }
  }
  uword operator()(uword s, uword m) const {
    return ends_[std::size_t(by_start_ ? s : 0) * n_states_ + m];
  }
  // As the cells say it, for Spans.
  uword support(uword s, uword m) const { return (*this)(s, m); }
  bool by_start() const { return by_start_; }

  // How fast the values shrink beyond the support, for LeftOutGrowth: from
  // D on, P(N = d + 1) / P(N = d) = mean / (d + 1) <= mean / D, and the
  // upper tail shrinks as fast, so r = log(D / mean), the least over the
  // start times of a state whose support ends within the series; the tail
  // sum beyond D is at most 1 / (1 - mean / D) times its first term.
  double decay(uword m) const { return decay_[m]; }
  double offset(uword s, uword m) const {
    const std::size_t i = std::size_t(by_start_ ? s : 0) * n_states_ + m;
    const double end = double(ends_[i]), mean = means_(by_start_ ? s : 0, m);
    return decay_[m] * (double(s) + end) - std::log1p(-std::min(mean / end, 1.0));
  }

 private:
  static constexpr double kMaxDecay = 700.0;

  PoissonMeans means_;
  uword n_states_;
  bool by_start_;
  std::vector<uword> ends_;
  std::vector<double> decay_;
};

// The work behind one value from R's Poisson functions, in units of the
// interrupt meter (one unit: one term of a sum).
constexpr std::uint64_t kPoissonCallUnits = 256;

// Supplies, for each time t, the duration probabilities of every sojourn
// still running at t, asking R for each value when it is first needed.
// Start times whose means are bitwise equal share one table of R's values;
// other values are used once and not kept.  Memory stays O(T x K).
class PoissonDurations {
 public:
  // With support, R is not asked for values beyond it (they are 0).
  PoissonDurations(const PoissonMeans& means, uword n_times, uword n_states,
                   const PoissonSupport* support = nullptr)
      : support_(support),
        means_(means),
        n_times_(n_times),
        n_states_(n_states),
        zero_from_(std::size_t(n_times) * n_states, kNever),
        table_of_(std::size_t(n_times) * n_states, -1),
        budget_(std::max<std::size_t>(std::size_t(4) * n_times * n_states, 1u << 16)) {
    share_repeated_means();
  }

  // Rows d = 0 .. span - 1 of the duration table (pitch apart, pmf at
  // column m and surv at column stride + m): the sojourn in state m that
  // started at t - d.
  void fill(uword t, uword span, double* durations, std::size_t stride, std::size_t pitch,
            WorkMeter& meter) {
    std::uint64_t calls = 0;
    for (uword m = 0; m < n_states_; ++m) {
      for (uword d = 0; d < span; ++d) {
        const uword s = t - d;
        const PoissonCell c = cell(s, m, d, calls);
        durations[d * pitch + m] = c.pmf;
        durations[d * pitch + stride + m] = c.surv;
      }
    }
    meter.add(std::uint64_t(span) * n_states_ + calls * kPoissonCallUnits);
  }

 private:
  struct Table {
    std::vector<double> pmf, surv;
    std::uint32_t zero_from = kNever;
  };

  double mean(uword s, uword m) const { return means_(s, m); }
  std::size_t at(uword s, uword m) const { return std::size_t(s) * n_states_ + m; }

  // One table per mean that occurs more than once.
  void share_repeated_means() {
    tables_.resize(group_repeated_means(means_, n_times_, n_states_, table_of_));
  }

  PoissonCell cell(uword s, uword m, uword d, std::uint64_t& calls) {
    if (support_ && d >= (*support_)(s, m)) return {0.0, 0.0, true};
    const double mu = mean(s, m);
    const int id = table_of_[at(s, m)];
    if (id >= 0) {
      Table& tb = tables_[id];
      if (d < tb.pmf.size()) return {tb.pmf[d], tb.surv[d], false};
      if (d >= tb.zero_from) return {0.0, 0.0, true};
      ++calls;
      const PoissonCell c = poisson_cell(d, mu);
      if (tail_is_zero_after(c, mu)) {
        tb.zero_from = d;
      } else if (d == tb.pmf.size() && budget_ > 0) {
        tb.pmf.push_back(c.pmf);
        tb.surv.push_back(c.surv);
        --budget_;
      }
      return c;
    }
    std::uint32_t& zero_from = zero_from_[at(s, m)];
    if (d >= zero_from) return {0.0, 0.0, true};
    ++calls;
    const PoissonCell c = poisson_cell(d, mu);
    if (tail_is_zero_after(c, mu)) zero_from = d;
    return c;
  }

  const PoissonSupport* support_;
  PoissonMeans means_;
  uword n_times_, n_states_;
  std::vector<std::uint32_t> zero_from_;  // per (s, m): first duration known to be zero
  std::vector<int> table_of_;             // per (s, m): shared table, or -1
  std::vector<Table> tables_;
  std::size_t budget_;                    // table entries still allowed
};


// When the means do not change with the start time, the rows of every time
// point are the first rows of one table: rows d = 0 .. n_times - 1, laid out
// as PoissonDurations::fill() lays them out, in zero-filled storage.  R is
// asked for each value once, and not past its zero tail.
// Only the first n_rows rows are written.
inline void tabulate_constant_means(const PoissonMeans& means, uword n_rows, uword n_states,
                                    double* durations, std::size_t stride, std::size_t pitch,
                                    WorkMeter& meter) {
  for (uword m = 0; m < n_states; ++m) {
    const double mu = means(0, m);
    for (uword d = 0; d < n_rows; ++d) {
      const PoissonCell c = poisson_cell(d, mu);
      durations[d * pitch + m] = c.pmf;
      durations[d * pitch + stride + m] = c.surv;
      meter.add(kPoissonCallUnits);
      if (tail_is_zero_after(c, mu)) break;
    }
  }
}

// The same distribution from R's log-scale functions, for the sweeps that
// carry exponents of their own (duration_rows.h).  P(N >= d) is the upper
// tail above d - 1, which R gives as 1 for d = 0 (and NaN for a NaN or
// negative mean).
class PoissonCells {
 public:
  PoissonCells(const PoissonMeans& means, uword n_times, uword n_states)
      : means_(means),
        n_times_(n_times),
        n_states_(n_states),
        by_start_(!constant_over_start_times(means, n_times, n_states)),
        zero_from_(std::size_t(by_start_ ? n_times : 1) * n_states, kNever),
        table_of_(by_start_ ? std::size_t(n_times) * n_states : 0, -1),
        budget_(std::max<std::size_t>(std::size_t(4) * n_times * n_states, 1u << 16)),
        log_factorial_(n_times),
        support_(means, n_times, n_states, by_start_) {
    for (uword d = 0; d < n_times; ++d) log_factorial_[d] = Rf_lgammafn(double(d) + 1.0);
    if (by_start_) share_repeated_means();
  }

  // Where R's plain values end (poisson_support()).  They are rounded to
  // zero there, not zero: a sweep that leaves them out must make sure that
  // the other factors of those terms stay bounded (rounded_zeros()).
  uword support(uword s, uword m) const { return support_(s, m); }
  static constexpr bool kRoundedZeros = true;
  bool rounded_zeros() const { return kRoundedZeros; }
  const PoissonSupport& tails() const { return support_; }

  // Whether the values depend on the start time; when they do not, the
  // sweeps ask for each (d, m) once.
  bool by_start() const { return by_start_; }

  // Start times whose means are bitwise equal share their values, kept up
  // to a budget of O(T x K) values in all.
  void cell(uword d, uword s, uword m, Wide& pmf, Wide& surv) {
    Table* shared = table(s, m);
    if (shared && d < shared->wide_pmf.size()) {
      pmf = shared->wide_pmf[d];
      surv = shared->wide_surv[d];
      return;
    }
    const double mean = means_(by_start_ ? s : 0, m);
    pmf = wide_from_log(Rf_dpois(double(d), mean, 1));
    surv = wide_from_log(Rf_ppois(double(d) - 1.0, mean, 0, 1));
    if (shared && d == shared->wide_pmf.size() && budget_ > 0) {
      shared->wide_pmf.push_back(pmf);
      shared->wide_surv.push_back(surv);
      --budget_;
    }
  }
  // The values as plain doubles, R's own, which are exact zeros past the
  // point where both are: there R is not asked again.
  void plain_cell(uword d, uword s, uword m, double& pmf, double& surv) {
    const uword from = by_start_ ? s : 0;
    Table* shared = table(s, m);
    std::uint32_t& zero_from =
        shared ? shared->zero_from : zero_from_[std::size_t(from) * n_states_ + m];
    if (d >= zero_from || d >= support_(s, m)) {
      pmf = surv = 0.0;
      return;
    }
    if (shared && d < shared->pmf.size()) {
      pmf = shared->pmf[d];
      surv = shared->surv[d];
      return;
    }
    const double mean = means_(from, m);
    pmf = Rf_dpois(double(d), mean, 0);
    surv = Rf_ppois(double(d) - 1.0, mean, 0, 0);
    if (pmf == 0.0 && surv == 0.0 && std::isfinite(mean) && mean >= 0.0) {
      zero_from = d;
    } else if (shared && d == shared->pmf.size() && budget_ > 0) {
      shared->pmf.push_back(pmf);
      shared->surv.push_back(surv);
      --budget_;
    }
  }
  // Logarithms, for the max-product sweep.  log P(N = d) comes from its
  // closed form, d log(mean) - mean - log(d!), with log(d!) tabulated once:
  // the sweep needs it for every start time and duration, and its rounding
  // (a few units in the last place of log(d!)) is far below what decides a
  // path.  Means of 0, infinite or invalid ones go to R.  log P(N >= d) is
  // R's, and only asked for with want_surv.
  void log_cell(uword d, uword s, uword m, bool want_surv, double& log_pmf, double& log_surv) const {
    const double mean = means_(by_start_ ? s : 0, m);
    if (mean > 0.0 && mean < std::numeric_limits<double>::infinity()) {
      log_pmf = (double(d) * std::log(mean) - mean) - log_factorial_[d];
    } else {
      log_pmf = Rf_dpois(double(d), mean, 1);
    }
    if (want_surv) log_surv = Rf_ppois(double(d) - 1.0, mean, 0, 1);
  }
  // R's two functions behind one value, in units of the interrupt meter.
  std::uint64_t cost_per_value() const { return kPoissonCallUnits; }

 private:
  struct Table {
    std::vector<double> pmf, surv;     // plain values, from d = 0
    std::vector<Wide> wide_pmf, wide_surv;
    std::uint32_t zero_from = kNever;
  };

  Table* table(uword s, uword m) {
    if (!by_start_) return nullptr;
    const int id = table_of_[std::size_t(s) * n_states_ + m];
    return id < 0 ? nullptr : &tables_[std::size_t(id)];
  }

  // One table per mean that occurs at more than one (start time, state).
  void share_repeated_means() {
    tables_.resize(group_repeated_means(means_, n_times_, n_states_, table_of_));
  }

  PoissonMeans means_;
  uword n_times_, n_states_;
  bool by_start_;
  Scratch<std::uint32_t> zero_from_;  // per (start, state): first duration known zero
  Scratch<int> table_of_;             // per (start, state): shared table, or -1
  std::vector<Table> tables_;
  std::size_t budget_;                    // shared values still allowed
  std::vector<double> log_factorial_;     // log(d!)
  PoissonSupport support_;
};

}  // namespace quendal

#endif
