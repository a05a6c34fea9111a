// Forward recursion with sojourn lengths 1 + N, N Poisson with a mean that
// depends on the state and on the time at which the sojourn starts.
#include "exact_fp.h"

#include "forward.h"
#include "kernels.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using quendal::uword;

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

// Supplies, for each time t, the duration probabilities of every sojourn
// still running at t, asking R for each value when it is first needed.
// Start times whose means are bitwise equal share one table of R's values;
// other values are used once and not kept.  Memory stays O(T x K).
class PoissonDurations {
 public:
  PoissonDurations(const arma::Mat<double>& dur_mean, uword n_times, uword n_states)
      : means_(dur_mean.memptr()),
        ld_(dur_mean.n_rows),
        n_times_(n_times),
        n_states_(n_states),
        zero_from_(std::size_t(n_times) * n_states, kNever),
        table_of_(std::size_t(n_times) * n_states, -1),
        budget_(std::max<std::size_t>(std::size_t(4) * n_times * n_states, 1u << 16)) {
    share_repeated_means();
  }

  // Rows d = 0 .. t of the duration table (pitch apart, pmf at column m and
  // surv at column stride + m): the sojourn in state m that started at t - d.
  void fill(uword t, double* durations, std::size_t stride, std::size_t pitch,
            quendal::WorkMeter& meter) {
    std::uint64_t calls = 0;
    for (uword m = 0; m < n_states_; ++m) {
      for (uword d = 0; d <= t; ++d) {
        const uword s = t - d;
        const PoissonCell c = cell(s, m, d, calls);
        durations[d * pitch + m] = c.pmf;
        durations[d * pitch + stride + m] = c.surv;
      }
    }
    meter.add(std::uint64_t(t + 1) * n_states_ + calls * kUnitsPerCall);
  }

 private:
  struct Table {
    std::vector<double> pmf, surv;
    std::uint32_t zero_from = kNever;
  };
  static constexpr std::uint64_t kUnitsPerCall = 256;

  double mean(uword s, uword m) const { return means_[s + std::size_t(m) * ld_]; }
  std::size_t at(uword s, uword m) const { return std::size_t(s) * n_states_ + m; }

  static std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }

  // One table per mean that occurs more than once.
  void share_repeated_means() {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(table_of_.size());
    for (uword m = 0; m < n_states_; ++m)
      for (uword s = 0; s < n_times_; ++s) keyed.emplace_back(bits(mean(s, m)), at(s, m));
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
      if (j - i > 1) {
        const int id = int(tables_.size());
        tables_.emplace_back();
        for (std::size_t k = i; k < j; ++k) table_of_[keyed[k].second] = id;
      }
      i = j;
    }
  }

  PoissonCell cell(uword s, uword m, uword d, std::uint64_t& calls) {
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

  const double* means_;
  std::size_t ld_;
  uword n_times_, n_states_;
  std::vector<std::uint32_t> zero_from_;  // per (s, m): first duration known to be zero
  std::vector<int> table_of_;             // per (s, m): shared table, or -1
  std::vector<Table> tables_;
  std::size_t budget_;                    // table entries still allowed
};

}  // namespace

arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis) {
  using namespace quendal;
  const uword n_times = emis.n_rows;
  const uword n_states = init_dist.n_elem;

  ForwardPass pass(n_times, n_states);
  // The duration probabilities of one time point, by duration index.
  Buffer durations(std::size_t(n_times) * pass.pitch());

  // Callers rely on the limit of full T x T x K tables with 32-bit counts, so
  // those sizes are refused although the values come one time point at a time.
  check_cube_size(n_times, n_times, n_states);
  pass.check_arguments(trans, emis);
  if (n_states > 0) require_shape(dur_mean, n_times, n_states);

  pass.load(init_dist, trans, emis);
  PoissonDurations supply(dur_mean, n_times, n_states);
  for (uword t = 0; t < n_times; ++t) {
    supply.fill(t, durations.get(), pass.stride(), pass.pitch(), pass.meter());
    pass.step(t, durations.get());
  }
  return pass.scale();
}
