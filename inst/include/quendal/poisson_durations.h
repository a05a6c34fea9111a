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

#include "host.h"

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
  const double p = host::rmath_dpois(double(d), mean, 0);
  const double q = host::rmath_ppois(double(d), mean, 0, 0);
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

// The first duration index D past the mode from which zero_at(d) holds for
// every d >= D, or cap when that is not below cap.  Beyond the mode the
// values only shrink, so zero_at stays true once it is, and D is found by
// doubling and then halving the step: a few dozen calls whatever the mean.
template <class ZeroAt>
uword first_zero_past_mode(double mean, uword cap, ZeroAt zero_at) {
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

// Where R's values for a mean end: the first duration index D such that
// P(N = d) and P(N >= d) are exactly 0 as R gives them for every d >= D, or
// cap when that is not below cap (or the mean is NaN, negative or
// infinite, whose values are R's to say).
inline uword poisson_support(double mean, uword cap) {
  if (!(mean >= 0.0 && mean < std::numeric_limits<double>::infinity())) return cap;
  // A mean of 0 has its values at d = 0 alone, but the derivative with
  // respect to the mean, pmf(d - 1) - pmf(d), is 1 at d = 1: the sums read
  // that zero too, which adds nothing to them.
  if (mean == 0.0) return std::min<uword>(2, cap);
  return first_zero_past_mode(mean, cap, [mean](double d) {
    return host::rmath_dpois(d, mean, 0) == 0.0 && host::rmath_ppois(d - 1.0, mean, 0, 0) == 0.0;
  });
}

// The first d past the mode whose whole upper tail, from the closed form
// P(N >= d) <= P(N = d) / (1 - mean / (d + 1)), is below e^log_bound;
// log_factorial(d) gives log(d!).  Means that are not finite and positive
// go to poisson_support().
template <class LogFactorial>
uword poisson_tail_below(double mean, uword cap, double log_bound, LogFactorial log_factorial) {
  if (!(mean > 0.0 && mean < std::numeric_limits<double>::infinity())) {
    return poisson_support(mean, cap);
  }
  const double log_mean = std::log(mean);
  return first_zero_past_mode(mean, cap, [&](double d) {
    const double log_pmf = (d * log_mean - mean) - log_factorial(d);
    return log_pmf - std::log1p(-mean / (d + 1.0)) < log_bound;
  });
}

// Where the true values end as doubles: the tail below half the least
// subnormal (e^-745.13), so that P(N = d') and P(N >= d') round to 0 for
// every d' >= d.  The margin to -745.2 is far above the rounding of the
// closed form.  log_factorial holds log(d!) for d = 0 .. cap.
inline uword poisson_support_closed(double mean, uword cap, const double* log_factorial) {
  return poisson_tail_below(mean, cap, -745.2,
                            [log_factorial](double d) { return log_factorial[uword(d)]; });
}

// A fit's objective may stop its sums where the whole upper tail is below
// e^kNegligibleLog rather than where it rounds to 0 (see PoissonSupport):
// for a shifted Poisson with mean 0.3, at 29 durations rather than 147.
constexpr double kNegligibleLog = -100.0;

inline uword poisson_support_negligible(double mean, uword cap) {
  return poisson_tail_below(mean, cap, kNegligibleLog,
                            [](double d) { return host::rmath_lgammafn(d + 1.0); });
}

// poisson_support() for every (start time, state), each distinct mean
// asked once: by start time, or one per state when the means are constant.
// With log_factorial (log d! for d = 0 .. n_times), the ends come from
// poisson_support_closed() instead, each at the cost of a few logarithms.
// With negligible_ends and means that do not change with the start time,
// the ends are where the values become negligible
// (poisson_support_negligible()): the values left out are then not 0 but
// below e^kNegligibleLog, and offset() says so to LeftOutGrowth, which
// checks that their terms stay negligible.  R's values before the ends,
// the upper tails included, are unchanged.
class PoissonSupport {
 public:
  PoissonSupport(const PoissonMeans& means, uword n_times, uword n_states, bool by_start,
                 const double* log_factorial = nullptr, bool negligible_ends = false)
      : means_(means), n_states_(n_states), by_start_(by_start),
        ends_(std::size_t(by_start ? n_times : 1) * n_states), decay_(n_states, kMaxDecay) {
    const uword starts = by_start ? n_times : 1;
    const bool negligible = negligible_ends && !by_start;
    if (negligible) {
      // the values left out are below e^(kNegligibleLog + 1), a unit of
      // margin for the closed form's rounding against R's values: that
      // far above the 2^-1074 (e^-744.4) that LeftOutGrowth assumes
      left_out_log_ = kNegligibleLog + 1.0 + 744.4;
    }
    if (log_factorial || negligible) {
      for (uword s = 0; s < starts; ++s) {
        for (uword m = 0; m < n_states; ++m) {
          const double mean = means(s, m);
          const uword end = negligible ? poisson_support_negligible(mean, n_times)
                                       : poisson_support_closed(mean, n_times, log_factorial);
          ends_[std::size_t(s) * n_states + m] = end;
          longest_ = std::max(longest_, end);
          note_decay(m, end, mean, n_times);
        }
      }
      return;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(ends_.size());
    for (uword m = 0; m < n_states; ++m) {
      for (uword s = 0; s < starts; ++s) {
        keyed.emplace_back(bits_of(means(s, m)), std::size_t(s) * n_states + m);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size();) {
      const std::size_t first = keyed[i].second;
      const uword m = uword(first % n_states);
      const double mean = means(uword(first / n_states), m);
      const uword end = poisson_support(mean, n_times);
      const std::uint64_t key = keyed[i].first;
      for (; i < keyed.size() && keyed[i].first == key; ++i) ends_[keyed[i].second] = end;
      longest_ = std::max(longest_, end);
      note_decay(m, end, mean, n_times);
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
  // The largest support over every start time and state.
  uword longest() const { return longest_; }
  double offset(uword s, uword m) const {
    const std::size_t i = std::size_t(by_start_ ? s : 0) * n_states_ + m;
    const double end = double(ends_[i]), mean = means_(by_start_ ? s : 0, m);
    return (decay_[m] * (double(s) + end) - std::log1p(-std::min(mean / end, 1.0))) + left_out_log_;
  }

 private:
  static constexpr double kMaxDecay = 700.0;

  // beyond any decay that matters (a mean of 0, whose values end at once)
  void note_decay(uword m, uword end, double mean, uword n_times) {
    if (end < n_times) decay_[m] = std::min(decay_[m], std::min(kMaxDecay, std::log(double(end) / mean)));
  }

  PoissonMeans means_;
  uword n_states_;
  bool by_start_;
  std::vector<uword> ends_;
  std::vector<double> decay_;
  uword longest_ = 0;
  // how far above the least subnormal the first value left out may be
  double left_out_log_ = 0.0;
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

// log(d!) for d = 0 .. n - 1.
inline std::vector<double> log_factorials(uword n) {
  std::vector<double> out(n);
  for (uword d = 0; d < n; ++d) out[d] = host::rmath_lgammafn(double(d) + 1.0);
  return out;
}

// The same distribution from R's log-scale functions, for the sweeps that
// carry exponents of their own (duration_rows.h).  P(N >= d) is the upper
// tail above d - 1, which R gives as 1 for d = 0 (and NaN for a NaN or
// negative mean).
//
// With recurrence, the plain values are not R's but the same probabilities
// to a few units in the last place, at a small part of the cost: for each
// start time, P(N = d) from the mode by the ratios mean / d, and P(N >= d)
// summed back from where the values end (poisson_support_closed()).  A
// fit's objective and its gradient use them, where the means change with
// the start time and R's functions would cost far more than the sweeps.
// The sweeps read them in rows laid out as RowSupply lays out its own:
// rows by end time, a block of end times at a time, into which the values
// of every start that reaches the block are written (rows_ending_at()),
// and one start's rows (rows_starting_at()).  Blocks are as long as
// O(T x K) memory allows (or 32 MB), so that a start's values are
// computed about 1 + support / block times.
class PoissonCells {
 public:
  PoissonCells(const PoissonMeans& means, uword n_times, uword n_states, bool recurrence = false,
               bool negligible_ends = false)
      : means_(means),
        n_times_(n_times),
        n_states_(n_states),
        by_start_(!constant_over_start_times(means, n_times, n_states)),
        zero_from_(std::size_t(by_start_ ? n_times : 1) * n_states, kNever),
        table_of_(by_start_ ? std::size_t(n_times) * n_states : 0, -1),
        budget_(std::max<std::size_t>(std::size_t(4) * n_times * n_states, 1u << 16)),
        log_factorial_(log_factorials(n_times + 1)),
        support_(means, n_times, n_states, by_start_, recurrence ? log_factorial_.data() : nullptr,
                 negligible_ends) {
    if (recurrence) keep_rows();
    if (by_start_ && !recurrence_) share_repeated_means();
  }

  // Where the plain values end (poisson_support(), or with recurrence
  // poisson_support_closed()).  They are rounded to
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
    pmf = wide_from_log(host::rmath_dpois(double(d), mean, 1));
    surv = wide_from_log(host::rmath_ppois(double(d) - 1.0, mean, 0, 1));
    if (shared && d == shared->wide_pmf.size() && budget_ > 0) {
      shared->wide_pmf.push_back(pmf);
      shared->wide_surv.push_back(surv);
      --budget_;
    }
  }
  // The values as plain doubles, R's own (or the recurrence's), which are
  // exact zeros past the point where both are: there R is not asked again.
  void plain_cell(uword d, uword s, uword m, double& pmf, double& surv) {
    const uword from = by_start_ ? s : 0;
    if (recurrence_) {
      if (d >= support_(s, m)) {
        pmf = surv = 0.0;
        return;
      }
      if (held_start_ != std::int64_t(from)) compute_start(from, column_length_);
      pmf = start_[d * pitch_ + m];
      surv = start_[d * pitch_ + stride_ + m];
      return;
    }
    plain_cell_from_r(d, from, s, m, pmf, surv);
  }
  // With recurrence, the plain rows d < span of the sojourns running at
  // t, started at t - d, or of the sojourn that starts at s, laid out as
  // the exact recursion reads durations (ForwardPass): row d at d * 2 *
  // stride, its pmf for every state (padded with zeros to the stride),
  // then its surv.  Null where the rows are not kept (without recurrence,
  // or beyond the longest support); the caller then asks cell by cell.
  static constexpr bool kKeepsRows = true;
  bool keeps_rows() const { return recurrence_ && by_start_; }
  const double* rows_ending_at(uword t, uword span) {
    if (!recurrence_ || !by_start_ || span > column_length_) return nullptr;
    const uword first = t - t % block_rows_;
    if (block_first_ != std::int64_t(first)) fill_block(first);
    return block_.data() + std::size_t(t - first) * row_size_;
  }
  const double* rows_starting_at(uword s, uword span) {
    if (!recurrence_ || !by_start_ || span > column_length_) return nullptr;
    compute_start(s, span);
    return start_.data();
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
      log_pmf = host::rmath_dpois(double(d), mean, 1);
    }
    if (want_surv) log_surv = host::rmath_ppois(double(d) - 1.0, mean, 0, 1);
  }
  // The work behind one value, in units of the interrupt meter: R's two
  // functions, or a step of the recurrences.
  std::uint64_t cost_per_value() const { return recurrence_ ? 4 : kPoissonCallUnits; }

 private:
  struct Table {
    std::vector<double> pmf, surv;     // plain values, from d = 0
    std::vector<Wide> wide_pmf, wide_surv;
    std::uint32_t zero_from = kNever;
  };

  // R's plain values, shared between start times with equal means.
  void plain_cell_from_r(uword d, uword from, uword s, uword m, double& pmf, double& surv) {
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
    pmf = host::rmath_dpois(double(d), mean, 0);
    surv = host::rmath_ppois(double(d) - 1.0, mean, 0, 0);
    if (pmf == 0.0 && surv == 0.0 && std::isfinite(mean) && mean >= 0.0) {
      zero_from = d;
    } else if (shared && d == shared->pmf.size() && budget_ > 0) {
      shared->pmf.push_back(pmf);
      shared->surv.push_back(surv);
      --budget_;
    }
  }

  Table* table(uword s, uword m) {
    if (!by_start_ || recurrence_) return nullptr;
    const int id = table_of_[std::size_t(s) * n_states_ + m];
    return id < 0 ? nullptr : &tables_[std::size_t(id)];
  }

  // A block of rows by end time, each as long as the longest support, and
  // one start's rows, in O(T x K) memory (or 32 MB).  None where a mean is
  // not finite and positive (0 included): R's values serve then.
  void keep_rows() {
    for (uword s = 0; s < (by_start_ ? n_times_ : 1); ++s) {
      for (uword m = 0; m < n_states_; ++m) {
        if (!(means_(s, m) > 0.0 && means_(s, m) < std::numeric_limits<double>::infinity())) return;
      }
    }
    recurrence_ = true;
    column_length_ = std::max<uword>(support_.longest(), 1);
    row_size_ = std::size_t(column_length_) * pitch_;
    if (by_start_) {
      const double room = std::max(32.0 * double(n_times_) * double(stride_), double(1u << 22));
      block_rows_ = uword(std::clamp(room / double(row_size_), 1.0, double(n_times_)));
      block_.assign(std::size_t(block_rows_) * row_size_, 0.0);
    }
    start_.assign(row_size_, 0.0);
    column_pmf_.assign(column_length_, 0.0);
    column_surv_.assign(column_length_, 0.0);
    reciprocal_.assign(column_length_, 0.0);
    for (uword d = 1; d < column_length_; ++d) reciprocal_[d] = 1.0 / double(d);
  }

  // The values of start time s, every state, into the start's rows, with
  // zeros up to row upto; the rows stand for the start (held_start_) only
  // when they are all there.
  void compute_start(uword s, uword upto) {
    for (uword m = 0; m < n_states_; ++m) {
      // the whole support, whose sum the upper tails need
      fill_column(means_(s, m), support_(s, m), column_pmf_.data(), column_surv_.data());
      const uword end = std::min(support_(s, m), upto);
      for (uword d = 0; d < end; ++d) {
        start_[d * pitch_ + m] = column_pmf_[d];
        start_[d * pitch_ + stride_ + m] = column_surv_[d];
      }
      for (uword d = end; d < upto; ++d) start_[d * pitch_ + m] = start_[d * pitch_ + stride_ + m] = 0.0;
    }
    held_start_ = upto >= column_length_ ? std::int64_t(s) : -1;
  }

  // The rows of end times first .. first + block_rows_ - 1: entry d of the
  // row of time e holds the values of start e - d, every state, for every
  // d below the longest support, zero past the start's own (and where it
  // would be before time 0).  Each start that reaches the block has its
  // values computed once for it.
  void fill_block(uword first) {
    const uword last = std::min<uword>(first + block_rows_, n_times_);  // past the block
    const uword longest = column_length_;
    if (first == 0) {
      for (uword e = 0; e < std::min(last, longest); ++e) {
        std::fill_n(block_.data() + e * row_size_ + (e + 1) * pitch_, (longest - e - 1) * pitch_, 0.0);
      }
    }
    for (uword s = first + 1 > longest ? first + 1 - longest : 0; s < last; ++s) {
      // durations d whose end time s + d falls in the block
      const uword from = s < first ? first - s : 0, to = std::min(longest, last - s);
      for (uword m = 0; m < n_states_; ++m) {
        const uword end = support_(s, m);
        if (from < end) fill_column(means_(s, m), end, column_pmf_.data(), column_surv_.data());
        // row s + d - first, entry d: row_size_ + pitch_ further at each d
        double* at = block_.data() + (s + from - first) * row_size_ + from * pitch_ + m;
        const std::size_t step = row_size_ + pitch_;
        const uword values_to = std::min(to, std::max(end, from));
        for (uword d = from; d < values_to; ++d, at += step) {
          at[0] = column_pmf_[d];
          at[stride_] = column_surv_[d];
        }
        for (uword d = values_to; d < to; ++d, at += step) at[0] = at[stride_] = 0.0;
      }
    }
    block_first_ = std::int64_t(first);
  }

  // P(N = d) and P(N >= d) for d < end, the support (the series' length
  // where it is cut there).  Each ratio mean / d is formed
  // apart from the running product, so that the products pipeline; from
  // the mode the errors grow by about one unit in the last place a step.
  // The mean is finite and positive: keep_rows() keeps no rows otherwise.
  void fill_column(double mean, uword end, double* pmf, double* surv) const {
    const double top = std::floor(mean);
    const uword mode = top >= double(end - 1) ? end - 1 : uword(top);
    const double at_mode = std::exp((double(mode) * std::log(mean) - mean) - log_factorial_[mode]);
    double p = at_mode;
    pmf[mode] = p;
    for (uword d = mode + 1; d < end; ++d) {
      p = p * (mean * reciprocal_[d]);
      pmf[d] = p;
    }
    p = at_mode;
    const double per_mean = 1.0 / mean;
    for (uword d = mode; d-- > 0;) {
      p = p * (double(d + 1) * per_mean);
      pmf[d] = p;
    }
    // a support cut at the series' length leaves a tail beyond it
    double tail = end == n_times_ ? host::rmath_ppois(double(end) - 1.0, mean, 0, 0) : 0.0;
    for (uword d = end; d-- > 0;) {
      tail += pmf[d];
      surv[d] = tail;
    }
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
  // with recurrence: a block of rows by end time, and one start's rows
  bool recurrence_ = false;
  std::size_t stride_ = storage_stride(n_states_), pitch_ = 2 * stride_;
  uword column_length_ = 0;                   // the longest support
  std::size_t row_size_ = 0;
  uword block_rows_ = 1;
  Scratch<double> block_;                     // by end time in the block, duration
  std::int64_t block_first_ = -1;             // the first end time of the block held
  Scratch<double> start_;                     // by duration
  std::int64_t held_start_ = -1;              // the start they hold
  std::vector<double> column_pmf_, column_surv_;
  std::vector<double> reciprocal_;            // 1 / d
};

}  // namespace quendal

#endif
