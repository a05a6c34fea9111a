// Four wide numbers side by side (wide.h), for the sweeps that carry their
// own exponents: four states in one vector of mantissas and one of
// exponents.  Each lane performs its own state's operations in a fixed
// order, so the results do not depend on the vector width.
#ifndef QUENDAL_WIDE_LANES_H
#define QUENDAL_WIDE_LANES_H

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

QUENDAL_INLINE Lanes load_mant(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 2^k lane by lane for k <= 0, and 0 below the normal range.
QUENDAL_INLINE Lanes pow2_down(ExpLanes k) {
  const ExpLanes bits = (k + 1023) << 52;
  const ExpLanes none = {0, 0, 0, 0};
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

  Wide lane(int j) const {
    Wide w{acc[j], acc[j] == 0.0 ? kZeroExp : ref[j]};
    normalise(w);
    return w;
  }
};

}  // namespace quendal

#endif
