// Geometric sojourns: the semi-Markov chain is then a Markov chain on the
// states, with one-step matrix
//   A[l, k] = prob[l] [l == k] + (1 - prob[l]) trans[l, k],
// so the sweeps are the hidden Markov recursions, O(T K^2).  With a
// transition matrix per time point, the step from t - 1 to t takes the
// matrix of t - 1 (where a sojourn that ends there ends).
//
// As for the other kinds, a sweep runs over plain doubles first and again
// over wide numbers (wide.h) when a value leaves the range where the plain
// one can lose nothing: a normaliser beyond 2^+-300, or a value that a
// rounding could have flushed to zero and that might grow back to matter
// (see GrowthBound).
#ifndef QUENDAL_HMM_H
#define QUENDAL_HMM_H

#include "exact_fp.h"

#include "arith.h"
#include "forward.h"
#include "wide.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace quendal {
namespace hmm {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments, in R's column-major storage, already checked for shape.
struct Model {
  const double* init_dist;  // K
  const double* trans;      // K x K, or K x K x T
  const double* prob;       // K: P(a sojourn lasts one more point)
  const double* emis;       // T x K
  std::size_t n_times, n_states;
  bool varying_trans = false;
  double trans_at(std::size_t t, std::size_t l, std::size_t k) const {
    return trans[(varying_trans ? t * n_states * n_states : 0) + l + k * n_states];
  }
  double emis_at(std::size_t t, std::size_t m) const { return emis[t + m * n_times]; }
};

// The one-step matrix from t to t + 1, row-major: a[l * K + k], in the
// scalar form N of an arithmetic (arith.h).  Wide, it is formed without
// rounding to zero what the plain form would.
template <class N>
void one_step(const Model& model, std::size_t t, std::vector<typename N::Number>& a) {
  const std::size_t K = model.n_states;
  a.resize(K * K);
  for (std::size_t l = 0; l < K; ++l) {
    const double stay = model.prob[l];
    const typename N::Number leave = N::of(1.0 - stay);
    for (std::size_t k = 0; k < K; ++k) {
      const typename N::Number move = N::mul(leave, N::of(model.trans_at(t, l, k)));
      if (k == l) {
        typename N::Sum both;
        both.add(N::of(stay));
        both.add(move);
        a[l * K + k] = both.get();
      } else {
        a[l * K + k] = move;
      }
    }
  }
}

// Plain sweeps keep their normalisers and values within 2^+-kRange.
constexpr double kHigh = 0x1p300;
constexpr double kLow = 0x1p-300;

// A bound, for the plain forward sweep, on how much a value lost to
// underflow (at most a few units of 2^-1074, next to filtered
// probabilities that sum to 1) can grow relative to the normalisers
// afterwards.  It follows the same linear recursion as the filtered
// probabilities, with a unit loss entering at every time point:
//   b(t, k) = emis(t, k) / c(t) * (1 + sum_l b(t - 1, l) A[l, k]).
// While it stays below 2^300, whatever was lost stays below 2^-700 of the
// values that matter.
class GrowthBound {
 public:
  explicit GrowthBound(std::size_t n_states) : b_(n_states, 0.0), next_(n_states, 0.0) {}
  bool step(const Model& model, const std::vector<double>& a, std::size_t t, double scale) {
    const std::size_t K = model.n_states;
    bool ok = true;
    for (std::size_t k = 0; k < K; ++k) {
      double inflow = 1.0;
      for (std::size_t l = 0; l < K; ++l) inflow += b_[l] * a[l * K + k];
      next_[k] = model.emis_at(t, k) * scale * inflow;
      ok = ok && next_[k] <= kHigh;
    }
    b_.swap(next_);
    return ok;
  }

 private:
  std::vector<double> b_, next_;
};

// The scaled forward recursion:
//   pred(t, .)  = filt(t - 1, .) A   (init_dist at t = 0),
//   c(t)        = sum_m pred(t, m) emis(t, m),
//   filt(t, m)  = pred(t, m) emis(t, m) / c(t),
// and the scaling factor of t is 1 / c(t) = 1 / P(y_t | y_<t).
template <class Arith>
class Forward {
 public:
  using N = typename Arith::Scalar;
  using V = typename N::Number;
  static constexpr bool kPlain = Arith::kPlain;

  // keep_pred: keep pred(t, .) for every t (predictive, gradient).
  Forward(const Model& model, bool keep_pred)
      : model_(model),
        filt_(model.n_times * model.n_states),
        pred_(keep_pred ? model.n_times * model.n_states : 0),
        scale_(model.n_times),
        log_scale_(model.n_times, kNaN) {}

  // False (over plain doubles only) when the sweep must be redone wide.
  // Afterwards log_scale() is set up to the first time whose normaliser is
  // zero (+Inf: the data are impossible) or not a number (NaN), NaN after.
  bool run() {
    const std::size_t T = model_.n_times, K = model_.n_states;
    std::vector<V> pred(K), terms(K);
    GrowthBound bound(kPlain ? K : 0);
    one_step<N>(model_, 0, a_);
    for (std::size_t t = 0; t < T; ++t) {
      if (model_.varying_trans && t >= 1) one_step<N>(model_, t - 1, a_);
      for (std::size_t k = 0; k < K; ++k) {
        if (t == 0) {
          pred[k] = N::of(model_.init_dist[k]);
        } else {
          typename N::Sum sum;
          for (std::size_t l = 0; l < K; ++l) sum.add(N::mul(filt(t - 1, l), a_[l * K + k]));
          pred[k] = sum.get();
        }
        if (!pred_.empty()) pred_[t * K + k] = pred[k];
      }
      typename N::Sum total;
      for (std::size_t m = 0; m < K; ++m) {
        terms[m] = N::mul(pred[m], N::of(model_.emis_at(t, m)));
        total.add(terms[m]);
      }
      const V c = total.get();
      V scale;
      if constexpr (kPlain) {
        if (!(c >= kLow && c <= kHigh)) return false;
        scale = 1.0 / c;
        if (!bound.step(model_, a_, t, scale)) return false;
        log_scale_[t] = std::log(scale);
      } else {
        if (!(c.mant > 0.0)) {
          log_scale_[t] = c.mant == 0.0 ? kInf : kNaN;
          last_ = t;
          return true;
        }
        scale = reciprocal(c);
        log_scale_[t] = -log_of(c);
      }
      scale_[t] = scale;
      for (std::size_t m = 0; m < K; ++m) filt_[t * K + m] = N::mul(terms[m], scale);
      meter_.add(K * K + 4 * K);
    }
    last_ = T;
    return true;
  }

  // Whether every normaliser was a positive number.
  bool complete() const {
    return last_ == model_.n_times && !std::isnan(log_scale_.back());
  }
  const std::vector<double>& log_scale() const { return log_scale_; }
  const V& filt(std::size_t t, std::size_t m) const { return filt_[t * model_.n_states + m]; }
  const V& pred(std::size_t t, std::size_t m) const { return pred_[t * model_.n_states + m]; }
  const V& scale(std::size_t t) const { return scale_[t]; }
  // Rows of pred up to the first impossible time, NaN rows after it.
  std::size_t pred_rows() const { return last_ < model_.n_times ? last_ + 1 : model_.n_times; }
  WorkMeter& meter() { return meter_; }

 private:
  Model model_;
  std::vector<V> a_;
  std::vector<V> filt_, pred_, scale_;
  std::vector<double> log_scale_;
  std::size_t last_ = 0;
  WorkMeter meter_;
};

// The scaled backward recursion on a complete forward sweep:
//   back(T - 1, .) = 1,
//   back(t, l) = sum_k A[l, k] emis(t + 1, k) back(t + 1, k) / c(t + 1),
// with posterior filt(t, m) back(t, m).  Derivatives (with gradient), each
// over the likelihood and without dividing by the entry:
//   init_dist[m]: emis(0, m) back(0, m) / c(0)
//   emis(t, m):   pred(t, m) back(t, m) / c(t)
//   A[l, k]:      sum over t >= 1 of filt(t - 1, l) emis(t, k) back(t, k) / c(t)
// (with a matrix per time point, the term of t is that of A at t - 1).
template <class Arith>
class Backward {
 public:
  using N = typename Arith::Scalar;
  using V = typename N::Number;
  static constexpr bool kPlain = Arith::kPlain;

  Backward(const Model& model, bool gradient)
      : model_(model), gradient_(gradient), back_(model.n_times * model.n_states) {}

  // False (over plain doubles) when a value went beyond 2^300.
  bool run(Forward<Arith>& forward) {
    const std::size_t T = model_.n_times, K = model_.n_states;
    std::vector<V> a, w(K);
    one_step<N>(model_, 0, a);
    const bool by_time = gradient_ && model_.varying_trans;
    std::vector<typename N::Sum> moves(gradient_ && !by_time ? K * K : 0);
    if (by_time) moves_.assign(T * K * K, 0.0);
    for (std::size_t m = 0; m < K; ++m) back_[(T - 1) * K + m] = N::of(1.0);
    for (std::size_t t = T - 1; t > 0; --t) {
      if (model_.varying_trans) one_step<N>(model_, t - 1, a);
      // w(k): emis(t, k) back(t, k) / c(t), what a move into k at t carries
      for (std::size_t k = 0; k < K; ++k) {
        w[k] = N::mul(N::mul(N::of(model_.emis_at(t, k)), back(t, k)), forward.scale(t));
      }
      for (std::size_t l = 0; l < K; ++l) {
        typename N::Sum sum;
        for (std::size_t k = 0; k < K; ++k) sum.add(N::mul(a[l * K + k], w[k]));
        const V b = sum.get();
        if constexpr (kPlain) {
          if (!(b <= kHigh)) return false;
        }
        back_[(t - 1) * K + l] = b;
        if (gradient_) {
          const V from = forward.filt(t - 1, l);
          for (std::size_t k = 0; k < K; ++k) {
            if (by_time) {
              moves_[((t - 1) * K + l) * K + k] = N::value(N::mul(from, w[k]));
            } else {
              moves[l * K + k].add(N::mul(from, w[k]));
            }
          }
        }
      }
      forward.meter().add(3 * K * K);
    }
    if (gradient_ && !by_time) {
      moves_.resize(K * K);
      for (std::size_t i = 0; i < K * K; ++i) moves_[i] = N::value(moves[i].get());
    }
    return true;
  }

  const V& back(std::size_t t, std::size_t m) const { return back_[t * model_.n_states + m]; }
  // The derivative with respect to A[l, k], at l * K + k; with a matrix per
  // time point, with respect to A[l, k] from t to t + 1 at (t * K + l) * K + k.
  const std::vector<double>& moves() const { return moves_; }

 private:
  Model model_;
  bool gradient_;
  std::vector<V> back_;
  std::vector<double> moves_;
};

// The most probable labelled segmentation, in logarithms.  From t - 1 to t
// a sojourn in k either goes on (prob[k]) or a sojourn in l ends and one in
// k starts ((1 - prob[l]) trans[l, k], l == k included):
//   run(t, k) = log emis(t, k) + max(start(t, k), run(t - 1, k) + log prob[k]),
//   start(t, k) = max over l of run(t - 1, l) + log(1 - prob[l]) + log trans[l, k],
// with start(0, k) = log init_dist[k]; the last sojourn needs no end, so
// the best segmentation scores max over k of run(T - 1, k).  Ties as the
// semi-Markov Viterbi has them: the latest start (a new sojourn rather
// than one going on), the predecessor of smallest index, and for the last
// sojourn the latest start and then the smallest state.
struct Path {
  std::vector<int> states;  // empty when no segmentation is possible
  double log_prob = -kInf;
};

inline Path viterbi(const Model& model) {
  const std::size_t T = model.n_times, K = model.n_states;
  std::vector<double> log_stay(K), log_leave(K), log_trans(K * K);
  const auto log_trans_at = [&](std::size_t t) {
    for (std::size_t l = 0; l < K; ++l) {
      for (std::size_t k = 0; k < K; ++k) log_trans[l * K + k] = std::log(model.trans_at(t, l, k));
    }
  };
  for (std::size_t l = 0; l < K; ++l) {
    log_stay[l] = std::log(model.prob[l]);
    log_leave[l] = std::log(1.0 - model.prob[l]);
  }
  log_trans_at(0);
  // from(t, k): -1 when the sojourn in k goes on from t - 1, else the state
  // of the sojourn that ended at t - 1
  std::vector<int> from(T * K, -1);
  std::vector<double> run(K), next(K), ended(K);
  std::vector<std::size_t> begun(K, 0), next_begun(K);
  for (std::size_t k = 0; k < K; ++k) {
    run[k] = std::log(model.init_dist[k]) + std::log(model.emis_at(0, k));
  }
  WorkMeter meter;
  for (std::size_t t = 1; t < T; ++t) {
    if (model.varying_trans) log_trans_at(t - 1);
    for (std::size_t l = 0; l < K; ++l) ended[l] = run[l] + log_leave[l];
    for (std::size_t k = 0; k < K; ++k) {
      double start = -kInf;
      int best = -1;
      for (std::size_t l = 0; l < K; ++l) {
        const double v = ended[l] + log_trans[l * K + k];
        if (best < 0 || v > start) {
          start = v;
          best = int(l);
        }
      }
      const double goes_on = run[k] + log_stay[k];
      if (start >= goes_on || std::isnan(goes_on)) {
        from[t * K + k] = best;
        next[k] = start;
        next_begun[k] = t;
      } else {
        next[k] = goes_on;
        next_begun[k] = begun[k];
      }
      next[k] += std::log(model.emis_at(t, k));
    }
    run.swap(next);
    begun.swap(next_begun);
    meter.add(K * K + 2 * K);
  }
  Path path;
  int last = -1;
  for (std::size_t k = 0; k < K; ++k) {
    if (!(run[k] > -kInf)) continue;
    if (last < 0 || run[k] > path.log_prob ||
        (run[k] == path.log_prob && begun[k] > begun[std::size_t(last)])) {
      last = int(k);
      path.log_prob = run[k];
    }
  }
  if (last < 0) return path;
  path.states.assign(T, 0);
  int m = last;
  for (std::size_t t = T; t-- > 0;) {
    path.states[t] = m;
    const int f = from[t * K + std::size_t(m)];
    if (t > 0 && f >= 0) m = f;
  }
  return path;
}

}  // namespace hmm
}  // namespace quendal

#endif
