// The forward recursion on numbers with exponents of their own (wide.h),
// for inputs where the exact recursion overflows or underflows: a sojourn's
// running product of emissions and scaling factors beyond double range, a
// duration probability below it, or a normaliser that is not a double.
//
// It is the recursion of forward.h in meaning, not in rounding: seg_start,
// the scaling factors and every sum are carried as wide numbers, the terms
// of a sum are added relative to the largest exponent so far, and a
// sojourn's running product gains emis(s, m) * scale(s) as one factor.
// States sit four or eight to a vector, as in forward.h.  The duration supply
// decides where the probabilities come from (table_durations.h,
// poisson_durations.h).
#ifndef QUENDAL_LOG_FORWARD_H
#define QUENDAL_LOG_FORWARD_H

#include "exact_fp.h"

#include "forward.h"
#include "duration_rows.h"
#include "first_sojourn.h"
#include "support.h"
#include "wide.h"
#include "arith.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace quendal {

// The model's arguments other than the durations, viewed in R's storage.
// The transitions are one K x K matrix, or one per time point (slice t of a
// K x K x T array is the matrix of a sojourn that ends at t).
struct ModelView {
  const double* init_dist;
  MatrixView trans, emis;
  uword n_times, n_states;
  std::size_t trans_step = 0;  // doubles from one time's matrix to the next; 0 when fixed

  bool varying_trans() const { return trans_step != 0; }
  // P(the next sojourn is in k | a sojourn in l ends at t)
  double move(std::size_t t, std::size_t l, std::size_t k) const {
    return trans.data[t * trans_step + l + k * trans.rows];
  }
};

inline Wide wide_of_lane(double mant, std::int64_t exp) {
  Wide w{mant, exp};
  normalise(w);
  return w;
}

// What the sum over start times of one time point reads and writes, with
// rows of `stride` padded states.
struct ForwardSums {
  std::size_t t, stride;
  std::size_t span;          // start times t down to t - span + 1
  const double* start_mant;  // seg_start(s, .) at s * stride
  const std::int64_t* start_exp;
  const double* step_mant;   // emis(s, .) * scale(s) at s * stride
  const std::int64_t* step_exp;
  double* run_mant;          // run(s, t - 1, .) at s * stride, brought to run(s, t, .)
  std::int64_t* run_exp;
  DurationRows durations;    // by duration index d = t - s
  const double* emis_mant;   // emis(t, .)
  const std::int64_t* emis_exp;
  Wide* seg_end;             // written, one per padded state
  Wide* norm_terms;
  PeakLanes* peak;           // largest running product (plain sweeps)
  uword n_states;            // the lanes beyond are padding
  // With rows that every time point shares, and four lanes: the exponent
  // fields of pmf(d, .) | surv(d, .) bit by bit, four to a row (see
  // forward_sums_plain_row); else null.
  const std::int64_t* dur_fields;
};

// seg_end(t, m) and norm_terms(t, m) from the sums of even and odd durations.
inline void finish_lane(const ForwardSums& a, std::size_t m, const Wide (&ends)[2],
                        const Wide (&norm)[2]) {
  const Wide lead = wide_of_lane(a.emis_mant[m], a.emis_exp[m]);
  WideSum end_total, norm_total;
  for (int k = 0; k < 2; ++k) {
    end_total.add(ends[k]);
    norm_total.add(norm[k]);
  }
  a.seg_end[m] = times(end_total.value(), lead);
  a.norm_terms[m] = times(norm_total.value(), lead);
}

// Sums over every sojourn still running at t, a vector of states at a time:
//   seg_end(t, m)    = emis(t, m) * sum over s of seg_start(s, m) * pmf(t - s)  * run(s, t, m)
//   norm_terms(t, m) = emis(t, m) * sum over s of seg_start(s, m) * surv(t - s) * run(s, t, m)
// where run(s, t, m) = prod_{u = s}^{t - 1} emis(u, m) scale(u).  Each start
// keeps its running product from the time before and gains one factor,
// step(t - 1): the products of different starts are independent, so that
// no chain of multiplications bounds the speed.
template <class Arith>
QUENDAL_INLINE void forward_sums(const ForwardSums& args, bool last) {
  using Value = typename Arith::Value;
  using Sum = typename Arith::Sum;
  // a copy, so that the stores of the running products cannot change it
  const ForwardSums a = args;
  for (std::size_t off = 0; off < a.stride; off += Arith::kWidth) {
    // even and odd durations in sums of their own: two chains of additions
    // in flight instead of one
    Sum ends[2], norm[2];
    auto peak = a.peak->template load<typename Arith::Peak>();
    const std::size_t now = a.t * a.stride + off;
    Arith::store(Arith::one(), a.run_mant + now, a.run_exp + now);  // run(t, t) = 1
    Value step = Arith::one();
    if (a.t > 0) step = Arith::load(a.step_mant + now - a.stride, a.step_exp + now - a.stride);
    // rows of start time s at now - d * stride, of duration d at d * stride
    double* const run_mant = a.run_mant + now;
    std::int64_t* const run_exp = a.run_exp + now;
    const double* const start_mant = a.start_mant + now;
    const std::int64_t* const start_exp = a.start_exp + now;
    const DurationRows dur = a.durations;
    const std::size_t stride = a.stride;
    // inlined into the clone for each processor, wide numbers or plain
    const auto add_term = [&](std::size_t d, Sum& end_sum, Sum& norm_sum)
                              __attribute__((always_inline)) {
      const std::ptrdiff_t back = -std::ptrdiff_t(d * stride);
      const std::size_t at = d * dur.pitch + off;
      Value run = Arith::load(run_mant + back, run_exp + back);
      if (d > 0) {
        run = Arith::times(run, step);
        Arith::keep_in_range(run, peak);
        Arith::store(run, run_mant + back, run_exp + back);
      }
      const Value weighted = Arith::times(Arith::load(start_mant + back, start_exp + back), run);
      norm_sum.add(Arith::times(weighted, Arith::load(dur.surv_mant + at, dur.surv_exp + at)));
      if (!last) end_sum.add(Arith::times(weighted, Arith::load(dur.pmf_mant + at, dur.pmf_exp + at)));
    };
    for (std::size_t d = 0;; d += 2) {
      add_term(d, ends[0], norm[0]);
      if (d + 1 == a.span) break;
      add_term(d + 1, ends[1], norm[1]);
      if (d + 2 == a.span) break;
    }
    a.peak->store(peak);
    for (std::size_t j = 0; j < Arith::kWidth; ++j) {
      finish_lane(a, off + j, {ends[0].lane(int(j)), ends[1].lane(int(j))},
                  {norm[0].lane(int(j)), norm[1].lane(int(j))});
    }
  }
}

static QUENDAL_SIMD_CLONES void forward_sums_wide(const ForwardSums& a, bool last) {
  forward_sums<WideArith>(a, last);
}
static QUENDAL_SIMD_CLONES void forward_sums_plain(const ForwardSums& a, bool last) {
  forward_sums<PlainArith>(a, last);
}

// forward_sums over plain doubles for up to four states (one row of four
// lanes), each lane with the same operations in the same order, but for
// the additions that cannot change a sum.  A term x = weighted * dur(d)
// added to a sum S leaves S as it is, bit for bit, when |x| is below a
// quarter of S's unit in the last place; from the exponent fields E of
// weighted, dur and S (|v| < 2^(E - 1022), |S| >= 2^(E(S) - 1023)) that is
// certain when E(weighted) + E(dur) <= E(S) + 966 for a normal S.  Far
// into the durations' tails nearly every term is such, and they are the
// products that underflow into subnormals, each of which costs a
// microcode assist on many processors: the posterior then ran at half
// speed without AVX-512.  The check runs lane by lane on integers;
// where any lane of a real state fails it, the term is added as always.
// Padding lanes (states >= n_states) are never read, so they do not hold
// the check back.  The running products, and their largest magnitude,
// are formed as always: later times read them.  The first duration, whose
// running product is 1, is peeled off, and the last time point (no
// seg_end) has a loop of its own.
#if QUENDAL_SIMD_DISPATCH
// The exponent fields of four doubles, shifted down; a sign bit set makes
// a field 2048 larger, which only ever fails the check.
__attribute__((target("avx2"))) QUENDAL_INLINE __m256i exponent_fields(__m256d v) {
  return _mm256_srli_epi64(_mm256_castpd_si256(v), 52);
}

// The largest E(weighted) + E(dur) that leaves a sum S unchanged, lane by
// lane: E(S) + 966 for S normal (and not negative), capped at 2046 so that
// a weighted or a duration that is not finite (E = 2047) never passes; -1
// (nothing passes) for S zero, subnormal, infinite, NaN or negative.
// Padding lanes (a mask) pass everything.
__attribute__((target("avx2"))) QUENDAL_INLINE __m256i unchanged_below(__m256d sum,
                                                                       __m256i padding) {
  const __m256i e = exponent_fields(sum);
  const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi64(e, _mm256_setzero_si256()),
                                          _mm256_cmpgt_epi64(_mm256_set1_epi64x(2047), e));
  const __m256i bound = _mm256_add_epi64(e, _mm256_set1_epi64x(966));
  const __m256i capped = _mm256_blendv_epi8(_mm256_set1_epi64x(2046), bound,
                                            _mm256_cmpgt_epi64(_mm256_set1_epi64x(2046), bound));
  const __m256i limit = _mm256_blendv_epi8(_mm256_set1_epi64x(-1), capped, normal);
  return _mm256_blendv_epi8(limit, _mm256_set1_epi64x(std::int64_t(1) << 40), padding);
}

template <bool Last>
__attribute__((target("avx2"))) QUENDAL_INLINE void forward_sums_plain_row(const ForwardSums& args) {
  const ForwardSums a = args;
  constexpr std::size_t kRow = kLanes;
  const std::size_t now = a.t * kRow;
  double* const run = a.run_mant + now;
  const double* const start = a.start_mant + now;
  const double* const surv = a.durations.surv_mant;
  const double* const pmf = a.durations.pmf_mant;
  const std::size_t pitch = a.durations.pitch;
  const std::size_t span = a.span;
  const Lanes one = Lanes{} + 1.0;
  std::memcpy(run, &one, sizeof one);  // run(t, t) = 1
  const Lanes step = a.t > 0 ? load_lanes<Lanes>(a.step_mant + now - kRow) : one;
  Lanes peak = a.peak->load<Lanes>();
  Lanes ends_even = {}, ends_odd = {}, norm_even = {}, norm_odd = {};
  // lanes of padding pass every check
  const __m256i padding =
      _mm256_cmpgt_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(std::int64_t(a.n_states) - 1));
  {  // d = 0
    const Lanes weighted = load_lanes<Lanes>(start) * one;
    norm_even = (weighted * load_lanes<Lanes>(surv)) + norm_even;
    if (!Last) ends_even = (weighted * load_lanes<Lanes>(pmf)) + ends_even;
  }
  const auto limit = [&](const Lanes& ends, const Lanes& norm) __attribute__((always_inline)) {
    const __m256i by_norm = unchanged_below(__m256d(norm), padding);
    if (Last) return by_norm;
    const __m256i by_ends = unchanged_below(__m256d(ends), padding);
    return _mm256_blendv_epi8(by_norm, by_ends, _mm256_cmpgt_epi64(by_norm, by_ends));
  };
  __m256i limit_even = limit(ends_even, norm_even), limit_odd = limit(ends_odd, norm_odd);
  // the running product and the weighted term of duration d, and whether
  // any lane of its terms might change its sums
  const auto weigh = [&](std::size_t d, const __m256i& limit_now, Lanes& weighted)
                         __attribute__((always_inline)) {
    double* const row = run - d * kRow;
    const Lanes product = load_lanes<Lanes>(row) * step;
    {
      Lanes kept = product;
      PlainArith::keep_in_range(kept, peak);
    }
    std::memcpy(row, &product, sizeof product);
    weighted = load_lanes<Lanes>(start - d * kRow) * product;
    // an exponent field no smaller than both durations': that of their
    // bits or-ed, kept for rows that every time point shares
    const __m256i dur_field =
        a.dur_fields ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.dur_fields + d * kRow))
                     : exponent_fields(_mm256_or_pd(_mm256_loadu_pd(surv + d * pitch),
                                                    _mm256_loadu_pd(pmf + d * pitch)));
    return _mm256_cmpgt_epi64(_mm256_add_epi64(exponent_fields(__m256d(weighted)), dur_field), limit_now);
  };
  const auto add = [&](std::size_t d, const Lanes& weighted, Lanes& ends, Lanes& norm,
                       __m256i& limit_now) __attribute__((always_inline)) {
    norm = (weighted * load_lanes<Lanes>(surv + d * pitch)) + norm;
    if (!Last) ends = (weighted * load_lanes<Lanes>(pmf + d * pitch)) + ends;
    limit_now = limit(ends, norm);
  };
  // two durations to a check: adding a term that cannot change a sum
  // changes nothing either
  std::size_t d = 1;
  for (; d + 1 < span; d += 2) {
    Lanes odd, even;
    const __m256i fails = _mm256_or_si256(weigh(d, limit_odd, odd), weigh(d + 1, limit_even, even));
    if (_mm256_testz_si256(fails, fails)) continue;
    add(d, odd, ends_odd, norm_odd, limit_odd);
    add(d + 1, even, ends_even, norm_even, limit_even);
  }
  if (d < span) {
    Lanes odd;
    const __m256i fails = weigh(d, limit_odd, odd);
    if (!_mm256_testz_si256(fails, fails)) add(d, odd, ends_odd, norm_odd, limit_odd);
  }
  a.peak->store(peak);
  for (std::size_t m = 0; m < kLanes; ++m) {
    finish_lane(a, m, {wide(ends_even[m]), wide(ends_odd[m])}, {wide(norm_even[m]), wide(norm_odd[m])});
  }
}

__attribute__((target("avx2"))) static void forward_sums_plain_one_row(const ForwardSums& a,
                                                                      bool last) {
  if (last) {
    forward_sums_plain_row<true>(a);
  } else {
    forward_sums_plain_row<false>(a);
  }
}

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

#if QUENDAL_EIGHT_LANES
__attribute__((target("avx512f"))) static void forward_sums_plain_eight(const ForwardSums& a,
                                                                       bool last) {
  forward_sums<PlainLanes<Lanes8>>(a, last);
}

// Rows p (lanes 0-3) and q (lanes 4-7) of four doubles each.
__attribute__((target("avx512f"))) QUENDAL_INLINE Lanes8 two_rows(const double* p, const double* q) {
  return Lanes8(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(p)), _mm256_loadu_pd(q), 1));
}
// Four lanes in the lower half of eight, zeros above.
__attribute__((target("avx512f"))) QUENDAL_INLINE Lanes8 lower(Lanes v) {
  return Lanes8(_mm512_insertf64x4(_mm512_setzero_pd(), __m256d(v), 0));
}
// Four lanes in the upper half of eight, zeros below.
__attribute__((target("avx512f"))) QUENDAL_INLINE Lanes8 upper(Lanes v) {
  return Lanes8(_mm512_insertf64x4(_mm512_setzero_pd(), __m256d(v), 1));
}

// forward_sums over plain doubles for up to four states (one row of four),
// two durations to a vector of eight: the even durations in lanes 0-3 and
// the odd ones in lanes 4-7 are forward_sums' two sums, each lane with the
// same operations in the same order, in half the instructions.  Row s - 1
// lies just below row s, so that one load brings the running products, or
// the seg_start, of both starts of a pair of durations.
__attribute__((target("avx512f"))) static void forward_sums_plain_paired(const ForwardSums& args,
                                                                        bool last) {
  const ForwardSums a = args;
  constexpr std::size_t kRow = kLanes;
  const std::size_t now = a.t * kRow;
  double* const run = a.run_mant + now;
  const double* const start = a.start_mant + now;
  const DurationRows dur = a.durations;
  const Lanes one = Lanes{} + 1.0;
  std::memcpy(run, &one, sizeof one);  // run(t, t) = 1
  const Lanes step = a.t > 0 ? load_lanes<Lanes>(a.step_mant + now - kRow) : one;
  const Lanes8 step2 = twice(reinterpret_cast<const double*>(&step));
  Lanes8 peak = a.peak->load<Lanes8>(), ends = {}, norm = {};
  {  // d = 0: run(t, t) = 1, into the even sums; the odd ones gain zeros
    const Lanes weighted = load_lanes<Lanes>(start) * one;
    norm = lower(weighted * load_lanes<Lanes>(dur.surv_mant)) + norm;
    if (!last) ends = lower(weighted * load_lanes<Lanes>(dur.pmf_mant)) + ends;
  }
  std::size_t d = 1;
  for (; d + 1 < a.span; d += 2) {
    // lanes 0-3: duration d + 1 (start t - d - 1); lanes 4-7: duration d
    double* const pair = run - (d + 1) * kRow;
    Lanes8 product = load_lanes<Lanes8>(pair) * step2;
    PlainLanes<Lanes8>::keep_in_range(product, peak);
    std::memcpy(pair, &product, sizeof product);
    const Lanes8 weighted = load_lanes<Lanes8>(start - (d + 1) * kRow) * product;
    const double* const surv = dur.surv_mant + d * dur.pitch;
    norm = (weighted * two_rows(surv + dur.pitch, surv)) + norm;
    if (!last) {
      const double* const pmf = dur.pmf_mant + d * dur.pitch;
      ends = (weighted * two_rows(pmf + dur.pitch, pmf)) + ends;
    }
  }
  if (d < a.span) {  // an odd duration left over; the even sums gain zeros
    double* const row = run - d * kRow;
    const Lanes product = load_lanes<Lanes>(row) * step;
    Lanes8 product_above = upper(product);
    PlainLanes<Lanes8>::keep_in_range(product_above, peak);
    std::memcpy(row, &product, sizeof product);
    const Lanes weighted = load_lanes<Lanes>(start - d * kRow) * product;
    norm = upper(weighted * load_lanes<Lanes>(dur.surv_mant + d * dur.pitch)) + norm;
    if (!last) ends = upper(weighted * load_lanes<Lanes>(dur.pmf_mant + d * dur.pitch)) + ends;
  }
  a.peak->store(peak);
  for (std::size_t m = 0; m < kLanes; ++m) {
    finish_lane(a, m, {wide(ends[m]), wide(ends[m + kLanes])}, {wide(norm[m]), wide(norm[m + kLanes])});
  }
}
#endif

// Over plain doubles, eight states to a vector where the processor has
// AVX-512 and the rows hold whole vectors of eight (more than four states),
// or two durations to a vector of eight with up to four states.
inline void forward_sums_plain_widest(const ForwardSums& a, bool last) {
#if QUENDAL_EIGHT_LANES
  if (a.stride == kLanes && has_eight_lanes()) return forward_sums_plain_paired(a, last);
  if (a.stride % 8 == 0 && has_eight_lanes()) return forward_sums_plain_eight(a, last);
#endif
#if QUENDAL_SIMD_DISPATCH
  if (a.stride == kLanes && has_avx2()) return forward_sums_plain_one_row(a, last);
#endif
  forward_sums_plain(a, last);
}

// The forward pass over plain doubles or wide numbers (Arith), keeping what
// the backward sweep needs.
template <class Arith>
class ForwardSweep {
 public:
  // With infinitesimal_zeros, an emission of exactly 0 is taken as 2^-(2^30):
  // no likelihood that is not zero changes by a representable amount, but a
  // backward sweep can then give the one-sided derivative at such entries.
  // A normaliser that small then means that the data are impossible.
  //
  // With predictive, the sweep also keeps the probability of each state at
  // t given the data before t (the sums of time t without its emissions).
  //
  // With first, the first sojourn's lengths are its own (first_sojourn.h):
  // start 0 leaves the sums over the others, and its terms are added apart.
  explicit ForwardSweep(const ModelView& model, bool infinitesimal_zeros = false,
                        bool predictive = false, const FirstSojourn* first = nullptr)
      : model_(model),
        first_(first),
        infinitesimal_zeros_(infinitesimal_zeros),
        predictive_(predictive ? std::size_t(model.n_times) * model.n_states : 0,
                    std::numeric_limits<double>::quiet_NaN()),
        stride_(storage_stride(model.n_states)),
        start_mant_(std::size_t(model.n_times) * stride_, 0.0),
        start_exp_(start_mant_.size(), kZeroExp),
        step_mant_(start_mant_.size(), 0.0),
        step_exp_(start_mant_.size(), kZeroExp),
        end_mant_(start_mant_.size(), 0.0),
        end_exp_(start_mant_.size(), kZeroExp),
        run_mant_(start_mant_.size(), 0.0),
        run_exp_(kPlain ? 0 : start_mant_.size(), kZeroExp),
        log_scale_(model.n_times, std::numeric_limits<double>::quiet_NaN()) {}

  // Runs over all time points.  Afterwards log_scale() holds the logarithms
  // of the scaling factors up to the first time whose normaliser is zero
  // (+Inf there: the data are impossible) or not a positive number (NaN),
  // and NaN after it.  Over plain doubles it returns false, at once, when
  // a value leaves the range where no precision can be lost; the sweep must
  // then be run over wide numbers.  It also returns false when the terms
  // it leaves out beyond the durations' support may not be negligible; the
  // sweep must then be run again over wide numbers summing every term.
  template <class Cells>
  bool run(RowSupply<Cells>& durations);

  const std::vector<double>& log_scale() const { return log_scale_; }
  // P(state m at t | data before t) at t * K + m, NaN after the data become
  // impossible; only with predictive.
  const std::vector<double>& predictive() const { return predictive_; }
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
  Wide start(uword s, uword m) const { return unpack(start_mant_, start_exp_, s, m); }
  Wide seg_end(uword t, uword m) const { return unpack(end_mant_, end_exp_, t, m); }
  // The first sojourn's lengths when they are its own, else null.
  const FirstSojourn* first() const { return first_; }
  // emis(t, m) as the sweeps use it
  Wide emission(uword t, uword m) const {
    const double x = model_.emis(t, m);
    return infinitesimal_zeros_ && x == 0.0 ? Wide{0.5, kInfinitesimalExp} : wide(x);
  }

 private:
  static constexpr std::int64_t kInfinitesimalExp = -(std::int64_t(1) << 30);

  Wide unpack(const Scratch<double>& mant, const Scratch<std::int64_t>& exp, uword t,
              uword m) const {
    return wide_of(mant[t * stride_ + m], exp[t * stride_ + m]);
  }
  static Wide wide_of(double mant, std::int64_t exp) {
    Wide w{mant, exp};
    normalise(w);
    return w;
  }
  bool keep(Scratch<double>& mant, Scratch<std::int64_t>& exp, uword t, uword m,
            const Wide& w) {
    return Arith::keep(w, mant[t * stride_ + m], exp[t * stride_ + m]);
  }

  ModelView model_;
  const FirstSojourn* first_;
  bool infinitesimal_zeros_;
  std::vector<double> predictive_;
  std::size_t stride_;
  Scratch<double> start_mant_;  // seg_start(s, m): a sojourn in m begins at s
  Scratch<std::int64_t> start_exp_;
  Scratch<double> step_mant_;  // emis(s, m) * scale(s)
  Scratch<std::int64_t> step_exp_;
  Scratch<double> end_mant_;  // seg_end(t, m), rescaled
  Scratch<std::int64_t> end_exp_;
  Scratch<double> run_mant_;  // run(s, t, m) of the sums, by start time
  Scratch<std::int64_t> run_exp_;  // (none over plain doubles)
  static constexpr bool kPlain = std::is_same<Arith, PlainArith>::value;
  std::vector<double> log_scale_;
  WorkMeter meter_;
};

template <class Arith>
template <class Cells>
bool ForwardSweep<Arith>::run(RowSupply<Cells>& durations) {
  const uword n_times = model_.n_times, n_states = model_.n_states;
  std::vector<Wide> seg_end(stride_), norm_terms(stride_);
  std::vector<double> emis_mant(stride_, 0.0);
  std::vector<std::int64_t> emis_exp(stride_, kZeroExp);
  std::vector<double> log_emis_now(n_states);
  PeakLanes peak;
  std::vector<std::int64_t> dur_fields;
  for (uword m = 0; m < n_states; ++m) {
    if (!keep(start_mant_, start_exp_, 0, m, wide(model_.init_dist[m]))) return false;
  }
  // Terms past the durations' support are left out (see RowSupply); with
  // rounded zeros, only while they are negligible.
  Spans spans = durations.spans();
  LeftOutGrowth growth = durations.left_out_growth();
  // The first sojourn's running product, prod_{u < t} emis(u, m) scale(u),
  // while its table has not ended; its start is no other's.
  const uword first_support = first_ ? first_->support() : 0;
  std::vector<Wide> first_run(first_ ? n_states : 0, wide(1.0));
  const auto log_start = [&](uword s, uword m) {
    return first_ && s == 0 ? -std::numeric_limits<double>::infinity() : log_of(start(s, m));
  };

  for (uword t = 0; t < n_times; ++t) {
    const bool last = t + 1 == n_times;
    const bool predictive = !predictive_.empty();
    for (uword m = 0; m < n_states; ++m) {
      // the emissions of t come in after the sums when they are predictive
      const Wide emitted = predictive ? wide(1.0) : emission(t, m);
      // an infinitesimal is no plain double
      if (kPlain && emitted.exp == kInfinitesimalExp) return false;
      if (!Arith::keep(emitted, emis_mant[m], emis_exp[m])) return false;
    }
    // start 0 apart when it is the first sojourn's
    const uword span = first_ ? std::min(spans.ending(t), t) : spans.ending(t);
    const DurationRows rows = durations.ending_at(t, span);
    if (kPlain && t == 0 && stride_ == kLanes && !durations.by_start()) {
      // the rows of every time point: their exponent fields once
      const uword widest = spans.widest();
      dur_fields.resize(std::size_t(widest) * kLanes);
      for (std::size_t i = 0; i < dur_fields.size(); ++i) {
        dur_fields[i] = std::int64_t((bits_of(rows.pmf_mant[i]) | bits_of(rows.surv_mant[i])) >> 52);
      }
    }
    const ForwardSums sums{t,
                           stride_,
                           span,
                           start_mant_.data(),
                           start_exp_.data(),
                           step_mant_.data(),
                           step_exp_.data(),
                           run_mant_.data(),
                           // plain loads and stores never touch exponents
                           kPlain ? reinterpret_cast<std::int64_t*>(run_mant_.data()) : run_exp_.data(),
                           rows,
                           emis_mant.data(),
                           emis_exp.data(),
                           seg_end.data(),
                           norm_terms.data(),
                           &peak,
                           n_states,
                           dur_fields.empty() ? nullptr : dur_fields.data()};
    if (span == 0) {
      std::fill(seg_end.begin(), seg_end.end(), Wide{0.0, kZeroExp});
      std::fill(norm_terms.begin(), norm_terms.end(), Wide{0.0, kZeroExp});
    } else if constexpr (kPlain) {
      forward_sums_plain_widest(sums, last);
      if (!peak.ok()) return false;
    } else {
      forward_sums_wide(sums, last);
    }
    meter_.add(std::uint64_t(span) * stride_ * (4 + durations.cost_per_value()));
    if (t < first_support) {
      for (uword m = 0; m < n_states; ++m) {
        const Wide lead = predictive ? wide(1.0) : emission(t, m);
        const Wide weighted = times(times(start(0, m), first_run[m]), lead);
        WideSum norm, end;
        norm.add(norm_terms[m]);
        norm.add(times(weighted, wide(first_->surv(t, m))));
        norm_terms[m] = norm.value();
        if (!last) {
          end.add(seg_end[m]);
          end.add(times(weighted, wide(first_->pmf(t, m))));
          seg_end[m] = end.value();
        }
      }
    }

    if (predictive) {
      for (uword m = 0; m < n_states; ++m) {
        predictive_[t * n_states + m] = to_double(norm_terms[m]);
        norm_terms[m] = times(norm_terms[m], emission(t, m));
        seg_end[m] = times(seg_end[m], emission(t, m));
      }
    }
    WideSum total;
    for (uword m = 0; m < n_states; ++m) total.add(norm_terms[m]);
    const Wide normaliser = total.value();
    if (!(normaliser.mant > 0.0) || normaliser.exp < kInfinitesimalExp / 2) {
      if (kPlain && normaliser.mant == 0.0) return false;  // perhaps only underflow
      // or only the terms left out
      if (growth.active() && normaliser.mant == 0.0 &&
          !growth.check_and_step(t, span, log_start,
                                 [](uword) { return 0.0; }, [](uword) { return 0.0; },
                                 std::numeric_limits<double>::infinity())) {
        return false;
      }
      log_scale_[t] = normaliser.mant >= 0.0 ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (kPlain && (normaliser.exp <= -kPlainRange || normaliser.exp >= kPlainRange)) return false;
    const Wide scale = reciprocal(normaliser);
    log_scale_[t] = -log_of(normaliser);
    if (growth.active()) {
      // each asked for twice
      for (uword m = 0; m < n_states; ++m) log_emis_now[m] = std::log(model_.emis(t, m));
      const auto log_emis = [&](uword m) { return log_emis_now[m]; };
      const auto log_lead = [&](uword m) { return predictive ? 0.0 : log_emis(m); };
      if (!growth.check_and_step(t, span, log_start, log_lead, log_emis, log_scale_[t])) return false;
    }
    for (uword m = 0; m < n_states; ++m) {
      if (!keep(step_mant_, step_exp_, t, m, times(emission(t, m), scale))) return false;
    }
    if (t + 1 < first_support) {
      for (uword m = 0; m < n_states; ++m) {
        first_run[m] = times(first_run[m], times(emission(t, m), scale));
      }
    }
    if (last) break;

    for (uword m = 0; m < n_states; ++m) {
      seg_end[m] = times(seg_end[m], scale);
      if (!keep(end_mant_, end_exp_, t, m, seg_end[m])) return false;
    }
    for (uword k = 0; k < n_states; ++k) {
      WideSum weight;
      for (uword l = 0; l < n_states; ++l) {
        weight.add(model_.move(t, l, k) * seg_end[l].mant, seg_end[l].exp);
      }
      if (!keep(start_mant_, start_exp_, t + 1, k, weight.value())) return false;
    }
    meter_.add(std::uint64_t(n_states) * n_states);
  }
  return true;
}

}  // namespace quendal

#endif
