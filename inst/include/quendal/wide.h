// Numbers with a separate binary exponent, for the sweeps that must not
// overflow or underflow: a value is mant * 2^exp, with mant normalised to
// [0.5, 1) in magnitude.  A zero has mant 0 and the exponent kZeroExp, far
// below any real one, so that products with it stay negligible in every
// sum; NaN and infinities keep their mant and propagate as in plain doubles.
#ifndef QUENDAL_WIDE_H
#define QUENDAL_WIDE_H

#include "exact_fp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quendal {

struct Wide {
  double mant;
  std::int64_t exp;
};

constexpr std::int64_t kZeroExp = -(std::int64_t(1) << 40);
// Below every exponent a sum of three factors can have.
constexpr std::int64_t kNoExp = 4 * kZeroExp;

inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Moves the binary exponent of w.mant into w.exp.  Normal numbers take the
// cheap path through their bits; zeros, subnormals, infinities and NaN are
// rare and go through frexp.
inline void normalise(Wide& w) {
  constexpr std::uint64_t kExpMask = std::uint64_t(0x7ff) << 52;
  const std::uint64_t b = bits_of(w.mant);
  const std::int64_t field = std::int64_t((b & kExpMask) >> 52);
  if (field != 0 && field != 0x7ff) {
    w.exp += field - 1022;
    w.mant = from_bits((b & ~kExpMask) | (std::uint64_t(1022) << 52));
  } else if (w.mant == 0.0) {
    w.exp = kZeroExp;
  } else if (field == 0) {
    int e;
    w.mant = std::frexp(w.mant, &e);
    w.exp += e;
  }
}

inline Wide wide(double x) {
  Wide w{x, 0};
  normalise(w);
  return w;
}

// exp(log_x) without leaving double range: the exponent is split off
// before exponentiating, with ln 2 in two parts so that the reduction stays
// exact for exponents up to about a million.
inline Wide wide_from_log(double log_x) {
  if (!(std::fabs(log_x) <= std::numeric_limits<double>::max())) {
    if (log_x == -std::numeric_limits<double>::infinity()) return {0.0, kZeroExp};
    return {log_x > 0 ? log_x : std::numeric_limits<double>::quiet_NaN(), 0};
  }
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low 32 bits zero
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double e = std::floor(log_x * 1.4426950408889634074);
  // beyond any exponent the sweeps can use: zero, or infinite
  if (e < double(kZeroExp)) return {0.0, kZeroExp};
  if (e > -double(kZeroExp)) return {std::numeric_limits<double>::infinity(), 0};
  const double r = (log_x - e * kLn2Hi) - e * kLn2Lo;  // in about [0, ln 2)
  Wide w{std::exp(r), std::int64_t(e)};
  normalise(w);
  return w;
}

inline double log_of(const Wide& w) {
  constexpr double kLn2 = 0.693147180559945309417;
  if (w.mant == 0.0) return -std::numeric_limits<double>::infinity();
  return std::log(w.mant) + double(w.exp) * kLn2;
}

// The nearest double: infinite above its range, zero or subnormal below.
inline double to_double(const Wide& w) {
  if (w.mant == 0.0 || !std::isfinite(w.mant)) return w.mant;
  // A product with a power of two whose result is a normal double is exact,
  // and much cheaper than ldexp; the sweeps' values nearly always take it.
  const double size = std::fabs(w.mant);
  if (w.exp >= -900 && w.exp <= 900 && size >= 0x1p-100 && size <= 0x1p100) {
    return w.mant * from_bits(std::uint64_t(w.exp + 1023) << 52);
  }
  const std::int64_t e = w.exp < -2200 ? -2200 : (w.exp > 2200 ? 2200 : w.exp);
  return std::ldexp(w.mant, int(e));
}

inline Wide times(const Wide& a, const Wide& b) {
  Wide w{a.mant * b.mant, a.exp + b.exp};
  if (w.exp < kZeroExp) w.exp = kZeroExp;  // keep products of zeros bounded
  normalise(w);
  return w;
}

inline Wide reciprocal(const Wide& a) {
  Wide w{1.0 / a.mant, -a.exp};
  normalise(w);
  return w;
}

// 2^k for k <= 0; exponents below the normal range give 0, which drops terms
// smaller than 2^-1022 times the largest one: far below rounding.
inline double pow2_down(std::int64_t k) {
  return k < -1022 ? 0.0 : from_bits(std::uint64_t(k + 1023) << 52);
}

// A sum of mant * 2^exp terms, carried relative to the largest exponent seen
// so far; the terms' mantissas must be at most a few units in magnitude.
class WideSum {
 public:
  WideSum() = default;
  WideSum(double acc, std::int64_t ref) : acc_(acc), ref_(ref) {}
  double raw_acc() const { return acc_; }
  std::int64_t raw_ref() const { return ref_; }
  // Branch-free: the order of the largest exponents is data, not a pattern.
  void add(double mant, std::int64_t exp) {
    const std::int64_t ref = exp > ref_ ? exp : ref_;
    acc_ = acc_ * pow2_down(ref_ - ref) + mant * pow2_down(exp - ref);
    ref_ = ref;
  }
  void add(const Wide& w) { add(w.mant, w.exp); }
  Wide value() const {
    Wide w{acc_, acc_ == 0.0 ? kZeroExp : ref_};
    normalise(w);
    return w;
  }

 private:
  double acc_ = 0.0;
  std::int64_t ref_ = kNoExp;
};

}  // namespace quendal

#endif
