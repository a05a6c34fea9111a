// The two arithmetics every sweep is written over: plain doubles
// (PlainArith), the fast attempt, and numbers that carry their own
// exponent (WideArith, wide.h), which cannot overflow or underflow.  Each
// has the vector form of the semi-Markov sweeps, states side by side in
// lanes, and a scalar form (Scalar) for the hidden Markov recursions of
// hmm.h.  Each lane performs its own state's operations in a fixed order,
// so the results do not depend on the vector width.  sweeps.h decides
// when the plain sweep is usable.
#ifndef QUENDAL_ARITH_H
#define QUENDAL_ARITH_H

#include "exact_fp.h"

#include "forward.h"
#include "wide.h"

#include <cstdint>
#include <cstring>

namespace quendal {

typedef std::int64_t ExpLanes __attribute__((vector_size(4 * sizeof(std::int64_t))));

struct WideLanes {
  Lanes mant;
  ExpLanes exp;
};

constexpr ExpLanes kZeroExpLanes = {kZeroExp, kZeroExp, kZeroExp, kZeroExp};

QUENDAL_INLINE ExpLanes load_exp(const std::int64_t* p) {
  ExpLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QUENDAL_INLINE Lanes load_mant(const double* p) { return load_lanes<Lanes>(p); }

// 2^k lane by lane for k <= 0, and 0 below the normal range.
typedef std::uint64_t BitLanes __attribute__((vector_size(4 * sizeof(std::uint64_t))));

QUENDAL_INLINE Lanes pow2_down(ExpLanes k) {
  const BitLanes bits = (BitLanes)(k + 1023) << 52;  // shifted unsigned: defined for all k
  const BitLanes none = {0, 0, 0, 0};
  return (Lanes)(k < -1022 ? none : bits);
}

// WideSum, four lanes at a time.
struct WideSumLanes {
  Lanes acc = {0.0, 0.0, 0.0, 0.0};
  ExpLanes ref = {kNoExp, kNoExp, kNoExp, kNoExp};

  QUENDAL_INLINE void add(Lanes mant, ExpLanes exp) {
    const ExpLanes top = exp > ref ? exp : ref;
    acc = acc * pow2_down(ref - top) + mant * pow2_down(exp - top);
    ref = top;
  }

  QUENDAL_INLINE void add(const WideLanes& v) { add(v.mant, v.exp); }

  Wide lane(int j) const { return WideSum(acc[j], ref[j]).value(); }
  // The sum so far, as an unnormalised wide value per lane.
  WideLanes value() const { return {acc, ref}; }
};

// The arithmetic of the sweeps over wide numbers (WideArith) and over plain
// doubles (PlainArith).  The sweeps are written once over either: the plain
// one is the fast attempt, and when its values leave a range where nothing
// can be lost (checked through peak()), the caller redoes the sweep wide.
struct WideArith {
  static constexpr bool kPlain = false;
  // One number at a time: products are normalised at once.
  struct Scalar {
    using Number = Wide;
    static Number of(double x) { return wide(x); }
    static Number mul(const Number& a, const Number& b) { return quendal::times(a, b); }
    static double value(const Number& v) { return to_double(v); }
    struct Sum {
      WideSum acc;
      void add(const Number& v) { acc.add(v); }
      Number get() const { return acc.value(); }
    };
  };
  using Value = WideLanes;
  using Sum = WideSumLanes;
  using Peak = Lanes;
  using Storage = WideArith;
  static constexpr std::size_t kWidth = kLanes;

  QUENDAL_INLINE static Value load(const double* mant, const std::int64_t* exp) {
    return {load_mant(mant), load_exp(exp)};
  }
  // A sum that goes on from value(), exactly.
  QUENDAL_INLINE static Sum resume(const Value& v) {
    Sum sum;
    sum.acc = v.mant;
    sum.ref = v.exp;
    return sum;
  }
  QUENDAL_INLINE static Value times(const Value& a, const Value& b) {
    return {a.mant * b.mant, a.exp + b.exp};
  }
  QUENDAL_INLINE static Value negate(const Value& a) { return {-a.mant, a.exp}; }
  static Value zero() { return {Lanes{}, kZeroExpLanes}; }
  static Value one() { return {Lanes{} + 0.5, ExpLanes{} + 1}; }
  QUENDAL_INLINE static void store(const Value& v, double* mant, std::int64_t* exp) {
    std::memcpy(mant, &v.mant, sizeof v.mant);
    std::memcpy(exp, &v.exp, sizeof v.exp);
  }
  // A running product of factors in [0.25, 1) only shrinks: small products
  // get their exponent moved out; zeros and NaN stay as they are.
  QUENDAL_INLINE static void keep_in_range(Value& v, Lanes& /*peak*/) {
    constexpr double kSmall = 0x1p-500;
    // a zero's exponent stays at kZeroExp, however many factors follow
    v.exp = v.exp < kZeroExp ? kZeroExpLanes : v.exp;
    const auto small = (v.mant < kSmall) & (v.mant > -kSmall) & (v.mant != 0.0);
    if (small[0] | small[1] | small[2] | small[3]) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        Wide w{v.mant[j], v.exp[j]};
        normalise(w);
        v.mant[j] = w.mant;
        v.exp[j] = w.exp;
      }
    }
  }
  // How a scalar result is kept for the vector loads; always possible.
  static bool keep(const Wide& w, double& mant, std::int64_t& exp) {
    mant = w.mant;
    exp = w.exp;
    return true;
  }
};

// Values kept plain must stay below 2^kPlainRange, and normalisers within
// that many binades of 1: then a term lost to underflow is below 2^-700 of
// every sum it belongs to.
constexpr std::int64_t kPlainRange = 300;

// Plain doubles in vectors V of four or eight lanes: the eight-lane form
// runs in functions built for AVX-512 (and only there, being inlined).
template <class V>
struct PlainLanes {
  static constexpr bool kPlain = true;
  struct Scalar {
    using Number = double;
    static Number of(double x) { return x; }
    static Number mul(Number a, Number b) { return a * b; }
    static double value(Number v) { return v; }
    struct Sum {
      double acc = 0.0;
      void add(Number v) { acc += v; }
      Number get() const { return acc; }
    };
  };
  using Value = V;
  using Peak = V;
  using Storage = PlainLanes<Lanes>;  // what the sums in memory hold
  static constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  struct Sum {
    V acc = {};
    QUENDAL_INLINE void add(const Value& v) { acc = v + acc; }
    QUENDAL_INLINE Wide lane(int j) const { return wide(acc[j]); }
    QUENDAL_INLINE Value value() const { return acc; }
  };

  QUENDAL_INLINE static Value load(const double* mant, const std::int64_t* /*exp*/) {
    return load_lanes<V>(mant);
  }
  // A sum that goes on from value(), exactly.
  QUENDAL_INLINE static Sum resume(const Value& v) {
    Sum sum;
    sum.acc = v;
    return sum;
  }
  QUENDAL_INLINE static Value times(const Value& a, const Value& b) { return a * b; }
  QUENDAL_INLINE static Value negate(const Value& a) { return -a; }
  QUENDAL_INLINE static Value zero() { return V{}; }
  QUENDAL_INLINE static Value one() { return V{} + 1.0; }
  QUENDAL_INLINE static void store(const Value& v, double* mant, std::int64_t* /*exp*/) {
    std::memcpy(mant, &v, sizeof v);
  }
  // Records the largest magnitude, which the caller checks after the sweep.
  QUENDAL_INLINE static void keep_in_range(Value& v, Peak& peak) {
    // |v| by clearing the sign bits: one operation
    typedef std::uint64_t Bits __attribute__((vector_size(sizeof(V))));
    const V size = (V)((Bits)v & ~(Bits{} | (std::uint64_t(1) << 63)));
    peak = size > peak ? size : peak;
  }
  static bool keep(const Wide& w, double& mant, std::int64_t& exp) {
    exp = 0;
    mant = to_double(w);
    return w.mant == 0.0 || (std::isfinite(w.mant) && w.exp < kPlainRange);
  }
};

using PlainArith = PlainLanes<Lanes>;

// The largest magnitudes a plain sweep met, one per lane of the widest
// vector; zeros for lanes a narrower sweep does not use.
struct PeakLanes {
  alignas(64) double lanes[8] = {};

  template <class P>
  QUENDAL_INLINE P load() const {
    P p;
    std::memcpy(&p, lanes, sizeof p);
    return p;
  }
  template <class P>
  QUENDAL_INLINE void store(const P& p) {
    std::memcpy(lanes, &p, sizeof p);
  }
  // Whether every value stayed where the plain sweep loses nothing.
  bool ok() const {
    constexpr double kLimit = 0x1p300;
    bool all = true;
    for (double x : lanes) all = all && x <= kLimit;
    return all;
  }
};

}  // namespace quendal

#endif
