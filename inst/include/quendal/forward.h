// The scaled forward recursion shared by both kernels.
//
// The kernels differ only in where the duration probabilities of time t come
// from; everything else (working storage, the sum over start times, the
// normaliser, the rescale and the transition) lives here.
//
// Layout: every working table is time-major with the states of one time
// contiguous and padded to a multiple of four, so that one SIMD vector
// carries four states and several vectors run their chains side by side.
// Lanes never mix: each lane performs exactly the scalar operations of its
// own state, in the same order, so the result does not depend on the width.
// Padding lanes hold zeros (or whatever follows from them) and are never read
// back into a real state.
#ifndef QUENDAL_FORWARD_H
#define QUENDAL_FORWARD_H

#include "exact_fp.h"

#include "host.h"
#include "scratch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quendal {

// Indices and sizes as the kernels have always counted them: Armadillo's
// 32-bit word, so that every index computation stays what it was.
using uword = std::uint32_t;

// Messages of the failures the kernels raise; the wording is Armadillo's,
// which the kernels reproduce after validating every size up front.
constexpr const char* kIndexError = "Mat::operator(): index out of bounds";
constexpr const char* kRowError = "Mat::row(): index out of bounds";
constexpr const char* kMatSizeError =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";
constexpr const char* kCubeSizeError =
    "Cube::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";

// Armadillo's limit for a rows x cols matrix with 32-bit indices.
inline void check_matrix_size(uword rows, uword cols) {
  if ((rows > 0xFFFFu || cols > 0xFFFFu) &&
      double(rows) * double(cols) > double(0xFFFFFFFFu)) {
    throw std::logic_error(kMatSizeError);
  }
}

// Armadillo's limit for a rows x cols x slices cube with 32-bit indices.
inline void check_cube_size(uword rows, uword cols, uword slices) {
  if ((rows > 0x0FFFu || cols > 0x0FFFu || slices > 0xFFu) &&
      double(rows) * double(cols) * double(slices) > double(0xFFFFFFFFu)) {
    throw std::logic_error(kCubeSizeError);
  }
}

// A column-major matrix in R's storage.
struct MatrixView {
  const double* data;
  std::size_t rows, cols;
  double operator()(std::size_t r, std::size_t c) const { return data[r + c * rows]; }
};

// Throws the out-of-range error when m has fewer than rows x cols elements
// to offer.
inline void require_shape(const MatrixView& m, uword rows, uword cols) {
  if (m.rows < rows || m.cols < cols) throw std::out_of_range(kIndexError);
}

// States carried by one vector.  One or two states are padded to four as
// well: a single vector with its chain issued first beats the scalar loop.
constexpr std::size_t kLanes = 4;

// K rounded up to whole vectors of four states.
inline std::size_t padded(uword n) { return (std::size_t(n) + kLanes - 1) / kLanes * kLanes; }

// Row length of the exact recursion's working tables: whole vectors of four
// states, or of eight beyond four states, so that eight-lane vectors can
// run where the processor has them (more than four states) while four-lane
// ones still cover only padded(K).
inline std::size_t storage_stride(uword n) {
  return n <= kLanes ? padded(n) : (std::size_t(n) + 7) / 8 * 8;
}

// Gives n doubles back: to the pool of working memory, or to the system.
struct ReleaseDoubles {
  std::size_t n = 0;
  bool pooled = false;
  void operator()(double* p) const {
    if (pooled) {
      ScratchPool::give(p, n * sizeof(double));
    } else {
      ::operator delete(p, ScratchPool::kAlign);
    }
  }
};

// Zero-filled doubles, aligned for vector loads, released with their owner.
// With pooled, they come from the pool of working memory (scratch.h): for
// the package's own functions, which an optimiser calls again and again;
// loop and iloop take theirs from the system.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t n, bool pooled = false)
      : data_(n ? static_cast<double*>(pooled ? ScratchPool::take(n * sizeof(double))
                                              : ::operator new(n * sizeof(double),
                                                               ScratchPool::kAlign))
                : nullptr,
              ReleaseDoubles{n, pooled}) {
    if (n) std::memset(data_.get(), 0, n * sizeof(double));
  }
  double* get() const { return data_.get(); }
  double& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  std::unique_ptr<double[], ReleaseDoubles> data_;
};

// Copies rows 0 .. rows-1, columns 0 .. cols-1 of a column-major matrix into
// a time-major table of the given row stride.
inline void transpose_into(const MatrixView& from, uword rows, uword cols, double* to,
                           std::size_t stride) {
  const double* src = from.data;
  const std::size_t ld = from.rows;
  for (uword c = 0; c < cols; ++c) {
    for (uword r = 0; r < rows; ++r) to[r * stride + c] = src[r + c * ld];
  }
}

// Lets the host handle a pending user interrupt every few milliseconds of
// work (host.h); an interrupt unwinds the kernel as a C++ exception, so
// nothing leaks.
class WorkMeter {
 public:
  void add(std::uint64_t units) {
    done_ += units;
    if (done_ >= kCheckEvery) {
      done_ = 0;
      host::check_interrupt();
    }
  }

 private:
  static constexpr std::uint64_t kCheckEvery = std::uint64_t(1) << 21;
  std::uint64_t done_ = 0;
};

// Working state of one call and the steps of the recursion.
class ForwardPass {
 public:
  // Takes the sizes only; fails as Armadillo would when creating the T x K
  // working matrices, then obtains all storage (from the pool of working
  // memory with pooled).
  ForwardPass(uword n_times, uword n_states, bool pooled = false);

  uword n_states() const { return n_states_; }
  // States per row of a working table (K padded to whole vectors).
  std::size_t stride() const { return stride_; }
  // Length of one row of the working tables, which hold two tables each:
  // seg_start then emis by start time, and pmf then surv by duration.
  std::size_t pitch() const { return 2 * stride_; }

  // Fails when the series has no time points (there is no row 0 for
  // init_dist), or when emis or trans is too small for what the recursion
  // reads.  Duration arguments are the kernels' to check, afterwards.
  void check_arguments(const MatrixView& trans, const MatrixView& emis) const {
    if (n_times_ == 0) throw std::out_of_range(kRowError);
    if (n_states_ == 0) return;  // nothing else is read
    require_shape(emis, n_times_, n_states_);
    if (n_times_ >= 2) require_shape(trans, n_states_, n_states_);
  }

  // Copies the (already validated) arguments into the working layout.
  void load(const double* init_dist, const MatrixView& trans, const MatrixView& emis);

  // Time t: sums over the sojourns that are still running at t, given the
  // duration probabilities by duration index d = t - s (row d of durations
  // holds pmf(d, .) and then surv(d, .), pitch() apart), then
  // normalises, rescales and moves on.  Only durations below span (at
  // most t + 1, all of them) are summed: the others must be exactly 0.
  void step(uword t, const double* durations, uword span);
  void step(uword t, const double* durations) { step(t, durations, t + 1); }
  // The two halves of step(): the sums of time t (none with span 0), into
  // seg_end() and norm_terms(), where a caller may add terms of its own
  // (first_sojourn.h); then the normaliser, the rescale and the move on.
  void sum_terms(uword t, const double* durations, uword span);
  void close(uword t);
  double* seg_end() { return seg_end_.get(); }
  double* norm_terms() { return norm_terms_.get(); }

  // emis(t, m) as the recursion reads it
  double emission(uword t, uword m) const { return by_start_[std::size_t(t) * pitch() + stride_ + m]; }
  double scale_at(uword t) const { return scale_[t]; }
  // seg_start(s, m), once row s is complete
  double start(uword s, uword m) const { return by_start_[std::size_t(s) * pitch() + m]; }

  // The scaling factors, one per time point.
  std::vector<double> scale() const;

  WorkMeter& meter() { return meter_; }

 private:
  uword n_times_, n_states_;
  std::size_t stride_;
  Buffer by_start_;    // T rows: seg_start(s, .), then emis(s, .), stride each
  const double* trans_ = nullptr;  // R's column-major K x K (or larger) matrix
  std::size_t trans_ld_ = 0;
  Buffer seg_end_;     // one row: sojourns ending at the current time
  Buffer norm_terms_;  // one row: terms of the current normaliser
  Buffer scale_;       // T
  WorkMeter meter_;
};

// ---------------------------------------------------------------------------
// Implementation.

// Four doubles operated on as one value.  In the plain x86-64 build the
// compiler carries them in two SSE2 registers; in the AVX2 clone in one.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
// Eight doubles: one AVX-512 register, in the clone built for it.
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

// QUENDAL_NO_AVX512 leaves out the eight-lane paths, so that a build on a
// processor with AVX-512 measures what one with AVX2 only runs
// (bench/widths.sh); the results are the same bits either way.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define QUENDAL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
// functions for AVX2 alone, chosen at run time
#define QUENDAL_SIMD_DISPATCH 1
#ifdef QUENDAL_NO_AVX512
#define QUENDAL_EIGHT_LANES 0
#else
#define QUENDAL_EIGHT_LANES 1
#endif
#else
#define QUENDAL_SIMD_CLONES
#define QUENDAL_SIMD_DISPATCH 0
#define QUENDAL_EIGHT_LANES 0
#endif
#define QUENDAL_INLINE inline __attribute__((always_inline))

// Where the sum over start times of one time point reads and writes.
// Rows are `pitch` apart; keeping two tables in one row halves the streams.
struct SojournSums {
  std::size_t t, pitch;
  std::size_t span;         // start times t down to t - span + 1 are summed
  const double* seg_start;  // row s at seg_start + s * pitch
  const double* emis;       // row s at emis + s * pitch
  const double* scale;      // scale[s] for s < t
  const double* pmf;        // row d at pmf + d * pitch
  const double* surv;       // row d at surv + d * pitch
  double* seg_end;          // one row, written
  double* norm_terms;       // one row, written
};

template <class V>
QUENDAL_INLINE V load_lanes(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The sums of G vectors of four states side by side, so that G independent
// chains are in flight.  For each state, with s running from t down to
// t - span + 1 (0 for the whole sum):
//   seg_lik := (seg_lik * emis(s, m)) * scale(s)      when s < t
//   seg_end(t, m)    := (seg_start(s, m) * pmf(d, m))  * seg_lik + seg_end(t, m)
//   norm_terms(t, m) := (seg_start(s, m) * surv(d, m)) * seg_lik + norm_terms(t, m)
// At the last time both sums would receive the same terms from surv, and
// only norm_terms is read afterwards, so only that sum is formed.  The
// vectors are expanded with constant indices so that they stay in registers.
template <class V, bool Last, std::size_t... g>
QUENDAL_INLINE void sum_group(const SojournSums& a, std::size_t off, std::index_sequence<g...>) {
  constexpr std::size_t G = sizeof...(g);
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  V lik[G], end[G] = {}, norm[G] = {}, start[G];
  ((lik[g] = load_lanes<V>(a.emis + a.t * a.pitch + off + g * kLanes)), ...);
  // With a single vector the terms' multiplications compete with the
  // seg_lik chain for the multipliers, and issuing the chain's next link
  // first keeps it from waiting (about 10% faster); with more vectors in
  // flight the plain order is faster.
  constexpr bool chain_first = G == 1;
  V next[G];
  for (std::size_t d = 0;; ++d) {
    const std::size_t s = a.t - d;  // the sojourn started at s
    const bool more = d + 1 < a.span;
    if constexpr (chain_first) {
      if (more) {
        const double* emis_prev = a.emis + (s - 1) * a.pitch + off;
        ((next[g] = (lik[g] * load_lanes<V>(emis_prev + g * kLanes)) * a.scale[s - 1]), ...);
      }
    }
    ((start[g] = load_lanes<V>(a.seg_start + s * a.pitch + off + g * kLanes)), ...);
    ((norm[g] = ((start[g] * load_lanes<V>(a.surv + d * a.pitch + off + g * kLanes)) * lik[g]) + norm[g]),
     ...);
    if (!Last) {
      ((end[g] = ((start[g] * load_lanes<V>(a.pmf + d * a.pitch + off + g * kLanes)) * lik[g]) + end[g]),
       ...);
    }
    if (!more) break;
    if constexpr (chain_first) {
      ((lik[g] = next[g]), ...);
    } else {
      const double* emis_prev = a.emis + (s - 1) * a.pitch + off;
      ((lik[g] = (lik[g] * load_lanes<V>(emis_prev + g * kLanes)) * a.scale[s - 1]), ...);
    }
  }
  (std::memcpy(a.norm_terms + off + g * kLanes, &norm[g], sizeof(V)), ...);
  if (!Last) (std::memcpy(a.seg_end + off + g * kLanes, &end[g], sizeof(V)), ...);
}

// Up to four vectors in flight; width is a whole number of vectors.
template <class V, bool Last>
QUENDAL_INLINE void sum_all_groups(const SojournSums& a, std::size_t width, WorkMeter& meter) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  constexpr std::size_t kGroup = 4 * kLanes;
  std::size_t off = 0;
  for (; off + kGroup <= width; off += kGroup) {
    sum_group<V, Last>(a, off, std::make_index_sequence<4>());
    meter.add(a.span * kGroup);
  }
  switch ((width - off) / kLanes) {
    case 3: sum_group<V, Last>(a, off, std::make_index_sequence<3>()); break;
    case 2: sum_group<V, Last>(a, off, std::make_index_sequence<2>()); break;
    case 1: sum_group<V, Last>(a, off, std::make_index_sequence<1>()); break;
    default: break;
  }
  meter.add(a.span * (width - off));
}

static QUENDAL_SIMD_CLONES void sum_sojourns(const SojournSums& a, std::size_t width, bool last,
                                             WorkMeter& meter) {
  if (last) {
    sum_all_groups<Lanes, true>(a, width, meter);
  } else {
    sum_all_groups<Lanes, false>(a, width, meter);
  }
}

#if QUENDAL_EIGHT_LANES
// The same sums, eight states to a vector, for processors with AVX-512.
// Each lane still performs its own state's operations in the same order.
__attribute__((target("avx512f"))) static void sum_sojourns_eight(const SojournSums& a,
                                                                  std::size_t width, bool last,
                                                                  WorkMeter& meter) {
  if (last) {
    sum_all_groups<Lanes8, true>(a, width, meter);
  } else {
    sum_all_groups<Lanes8, false>(a, width, meter);
  }
}

// Four doubles at p in both halves of a vector of eight.
__attribute__((target("avx512f"))) QUENDAL_INLINE Lanes8 twice(const double* p) {
  // a broadcast load: no shuffle to compete with the multiplications
  return Lanes8(_mm512_broadcast_f64x4(_mm256_loadu_pd(p)));
}

// Up to four states fill half a vector of eight.  The other half then
// carries the second sum: lanes 0-3 hold seg_end, lanes 4-7 norm_terms, and
// seg_start, emis and seg_lik are repeated in both halves.  A step then
// costs two multiplications and one addition for the terms instead of four
// and two, which leaves the multipliers free for the seg_lik chain that
// bounds the speed.  Each lane still performs its own sum's operations in
// order.  Needs stride() == kLanes, so that surv follows pmf in a row.
__attribute__((target("avx512f"))) static void sum_sojourns_paired(const SojournSums& a,
                                                                   WorkMeter& meter) {
  Lanes8 lik = twice(a.emis + a.t * a.pitch), sums = {}, next;
  for (std::size_t d = 0;; ++d) {
    const std::size_t s = a.t - d;  // the sojourn started at s
    const bool more = d + 1 < a.span;
    // the chain's next link first, as in sum_group with one vector
    if (more) next = (lik * twice(a.emis + (s - 1) * a.pitch)) * a.scale[s - 1];
    sums = ((twice(a.seg_start + s * a.pitch) * load_lanes<Lanes8>(a.pmf + d * a.pitch)) * lik) + sums;
    if (!more) break;
    lik = next;
  }
  // At the last time the low half summed pmf terms nobody reads.
  std::memcpy(a.seg_end, &sums, sizeof(Lanes));
  std::memcpy(a.norm_terms, reinterpret_cast<const double*>(&sums) + kLanes, sizeof(Lanes));
  meter.add(a.span * kLanes);
}

inline bool has_eight_lanes() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}
#endif

// seg_start(t + 1, k) := trans(l, k) * seg_end(t, l) + seg_start(t + 1, k),
// l = 0 .. K-1 in order.  trans is read where R keeps it (column k is
// contiguous), four columns at a time so that four sums are in flight.
static QUENDAL_SIMD_CLONES void transition(const double* trans, std::size_t ld,
                                           const double* seg_end, uword n_states, double* next) {
  std::size_t k = 0;
  for (; k + 4 <= n_states; k += 4) {
    const double* col = trans + k * ld;
    Lanes acc{};
    for (uword l = 0; l < n_states; ++l) {
      const Lanes from_l = {col[l], col[l + ld], col[l + 2 * ld], col[l + 3 * ld]};
      acc = (from_l * seg_end[l]) + acc;
    }
    std::memcpy(next + k, &acc, sizeof acc);
  }
  for (; k < n_states; ++k) {
    double acc = 0.0;
    for (uword l = 0; l < n_states; ++l) acc = (trans[l + k * ld] * seg_end[l]) + acc;
    next[k] = acc;
  }
}

inline ForwardPass::ForwardPass(uword n_times, uword n_states, bool pooled)
    : n_times_(n_times), n_states_(n_states), stride_(storage_stride(n_states)) {
  check_matrix_size(n_times, n_states);
  by_start_ = Buffer(std::size_t(n_times) * pitch(), pooled);
  seg_end_ = Buffer(stride_);
  norm_terms_ = Buffer(stride_);
  scale_ = Buffer(n_times, pooled);
}

inline void ForwardPass::load(const double* init_dist, const MatrixView& trans,
                              const MatrixView& emis) {
  // row 0 of seg_start; with no states there is nothing to copy (and no storage)
  if (n_states_) std::memcpy(by_start_.get(), init_dist, n_states_ * sizeof(double));
  transpose_into(emis, n_times_, n_states_, by_start_.get() + stride_, pitch());
  trans_ = trans.data;
  trans_ld_ = trans.rows;
}

inline void ForwardPass::step(uword t, const double* durations, uword span) {
  sum_terms(t, durations, span);
  close(t);
}

inline void ForwardPass::sum_terms(uword t, const double* durations, uword span) {
  if (span == 0) {
    for (std::size_t m = 0; m < stride_; ++m) seg_end_[m] = norm_terms_[m] = 0.0;
    return;
  }
  const bool last = t + 1 == n_times_;
  const SojournSums sums{t,
                         pitch(),
                         span,
                         by_start_.get(),
                         by_start_.get() + stride_,
                         scale_.get(),
                         durations,
                         durations + stride_,
                         seg_end_.get(),
                         norm_terms_.get()};
#if QUENDAL_EIGHT_LANES
  if (n_states_ == 0 || !has_eight_lanes()) {
    sum_sojourns(sums, padded(n_states_), last, meter_);
  } else if (n_states_ <= kLanes) {
    sum_sojourns_paired(sums, meter_);
  } else {
    sum_sojourns_eight(sums, stride_, last, meter_);
  }
#else
  sum_sojourns(sums, padded(n_states_), last, meter_);
#endif
}

inline void ForwardPass::close(uword t) {
  const bool last = t + 1 == n_times_;
  // Normaliser: even and odd columns summed apart, then added.
  double even = 0.0, odd = 0.0;
  uword j = 0;
  for (; j + 1 < n_states_; j += 2) {
    even = norm_terms_[j] + even;
    odd = norm_terms_[j + 1] + odd;
  }
  if (j < n_states_) even = norm_terms_[j] + even;
  const double total = even + odd;
  scale_[t] = 1.0 / total;
  if (last) return;

  for (uword m = 0; m < n_states_; ++m) seg_end_[m] = seg_end_[m] * scale_[t];
  transition(trans_, trans_ld_, seg_end_.get(), n_states_,
             by_start_.get() + std::size_t(t + 1) * pitch());
  meter_.add(std::size_t(n_states_) * n_states_);
}

inline std::vector<double> ForwardPass::scale() const {
  return std::vector<double>(scale_.get(), scale_.get() + n_times_);
}

}  // namespace quendal

#endif
