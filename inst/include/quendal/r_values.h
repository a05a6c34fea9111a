// The values a fit's R code forms, formed the same way in compiled code:
// R's sum() (a long double, beyond the range of doubles infinite),
// colSums() and cumsum() (a long double, rounded once), max() over
// arguments (NaN sticks), the products of a model matrix and coefficients
// as R's reference BLAS sums them (in order of the columns, in doubles),
// and R's missing value.  The compiled objective (objective.h) is then the
// R objective to the bit.
#ifndef QUENDAL_R_VALUES_H
#define QUENDAL_R_VALUES_H

#include "exact_fp.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quendal {
namespace rv {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// R's sum() of doubles: accumulated in a long double, infinite beyond the
// largest double.
class Sum {
 public:
  void add(double x) { sum_ += x; }
  double value() const {
    if (sum_ > std::numeric_limits<double>::max()) return kInf;
    if (sum_ < -std::numeric_limits<double>::max()) return -kInf;
    return double(sum_);
  }

 private:
  long double sum_ = 0.0L;
};

// colSums(), rowSums() and cumsum(): a long double rounded to a double.
class ColumnSum {
 public:
  void add(double x) { sum_ += x; }
  double value() const { return double(sum_); }

 private:
  long double sum_ = 0.0L;
};

// max(first, x[0], ..., x[n - 1]) over separate arguments: a NaN anywhere
// gives NaN, and a tie keeps the earlier value.
inline double max_of(double first, const double* x, std::size_t n) {
  double top = first;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(top)) break;
    if (std::isnan(x[i]) || x[i] > top) top = x[i];
  }
  return top;
}

// The same with the extra argument last: max(x, last).
inline double max_then(const double* x, std::size_t n, double last) {
  if (n == 0) return last;
  const double top = max_of(x[0], x + 1, n - 1);
  return std::isnan(top) || !(last > top) ? top : last;
}

// softmax(eta) of R/fit.R: probabilities from log ratios to a reference
// that comes first, exp(c(0, eta) - max(0, eta)) / sum(...); out has n + 1
// entries.
inline void softmax(const double* eta, std::size_t n, double* out) {
  const double top = max_of(0.0, eta, n);
  Sum total;
  for (std::size_t k = 0; k <= n; ++k) {
    out[k] = std::exp((k == 0 ? 0.0 : eta[k - 1]) - top);
    total.add(out[k]);
  }
  const double sum = total.value();
  for (std::size_t k = 0; k <= n; ++k) out[k] = out[k] / sum;
}

// softmax_last() of R/sojourns.R: the reference last.
inline void softmax_last(const double* eta, std::size_t n, double* out) {
  const double top = max_then(eta, n, 0.0);
  Sum total;
  for (std::size_t k = 0; k <= n; ++k) {
    out[k] = std::exp((k < n ? eta[k] : 0.0) - top);
    total.add(out[k]);
  }
  const double sum = total.value();
  for (std::size_t k = 0; k <= n; ++k) out[k] = out[k] / sum;
}

// softmax_gradient() of R/transitions.R: the derivative with respect to
// the log ratios (out, n - 1 entries) from that with respect to the
// probabilities g (reference first), p * (g - sum(p * g)) without the
// reference.  Entries i of p and g at i * stride.
inline void softmax_gradient(const double* g, const double* p, std::size_t n, double* out,
                             std::size_t stride = 1) {
  Sum inner;
  for (std::size_t k = 0; k < n; ++k) inner.add(p[k * stride] * g[k * stride]);
  const double mean = inner.value();
  for (std::size_t k = 1; k < n; ++k) out[k - 1] = p[k * stride] * (g[k * stride] - mean);
}

// Row r of x %*% b for an n x p model matrix x (column-major) and the p
// coefficients b: the terms in order of the columns, in doubles, as R's
// reference BLAS and its own loops for values that are not finite add
// them.
inline double row_product(const double* x, std::size_t n, std::size_t r, const double* b,
                          std::size_t p) {
  double sum = 0.0;
  for (std::size_t c = 0; c < p; ++c) sum += x[r + c * n] * b[c];
  return sum;
}

// R's NA_real_, a NaN whose lower word is 1954 (R_IsNA()).
inline bool is_na(double x) {
  if (!std::isnan(x)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0xffffffffu) == 1954u;
}

}  // namespace rv
}  // namespace quendal

#endif
