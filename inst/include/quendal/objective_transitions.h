// The transitions of a fit's objective (objective.h): every row a single
// move, softmax rows with the first move as reference, or a multinomial
// logit by time point from covariates, as R/transitions.R forms them.
#ifndef QUENDAL_OBJECTIVE_TRANSITIONS_H
#define QUENDAL_OBJECTIVE_TRANSITIONS_H

#include "exact_fp.h"

#include "codes.h"
#include "objective_model.h"
#include "r_values.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace quendal {
namespace objective {

// ---------------------------------------------------------------------------
// The transitions and the first state.

class Transitions {
 public:
  explicit Transitions(const Model& model) : model_(model), K_(model.n_states) {
    if (model.moves.size() != K_) throw std::invalid_argument("moves must have one entry per state");
    for (const auto& to : model.moves) {
      // a single state never moves
      if (to.empty() && K_ > 1) throw std::invalid_argument("every state must have a move");
      for (std::size_t k : to) {
        if (k >= K_) throw std::invalid_argument("moves must be states");
      }
    }
    trans_.assign(K_ * K_, 0.0);
  }

  bool by_time() const { return model_.transitions == TransitionCode::covariate_moves; }

  void unpack(const double* eta) {
    eta_ = eta;
    if (by_time()) return;
    std::fill(trans_.begin(), trans_.end(), 0.0);
    if (K_ == 1) {
      trans_[0] = 1.0;
      return;
    }
    std::size_t used = 0;
    for (std::size_t l = 0; l < K_; ++l) {
      const auto& to = model_.moves[l];
      const std::size_t free = to.size() - 1;
      p_.resize(to.size());
      rv::softmax(eta + used, free, p_.data());
      for (std::size_t k = 0; k < to.size(); ++k) trans_[l + to[k] * K_] = p_[k];
      used += free;
    }
  }

  // The transitions of series i: the matrix, or the K x K x T array of the
  // matrices by time point (transition_array() of R/transitions.R).
  const double* of(std::size_t i) {
    if (!by_time()) return trans_.data();
    const Series& s = model_.series[i];
    const std::size_t T = s.n_times, P = s.trans_x.cols;
    array_.assign(K_ * K_ * T, 0.0);
    std::size_t used = 0;
    for (std::size_t l = 0; l < K_; ++l) {
      const auto& to = model_.moves[l];
      const std::size_t free = to.size() - 1;
      if (free == 0) {
        for (std::size_t t = 0; t < T; ++t) array_[l + to[0] * K_ + t * K_ * K_] = 1.0;
        continue;
      }
      const double* b = eta_ + used;  // P x free
      eta_row_.resize(free + 1);
      for (std::size_t t = 0; t < T; ++t) {
        eta_row_[0] = 0.0;
        for (std::size_t k = 0; k < free; ++k) {
          double e = rv::row_product(s.trans_x.data, T, t, b + k * P, P);
          if (s.trans_offset) e = e + s.trans_offset[t];
          eta_row_[k + 1] = e;
        }
        // the first largest (max.col(ties.method = "first")), NaN with a
        // NaN in the row
        double top = eta_row_[0];
        for (std::size_t k = 1; k <= free; ++k) {
          if (top < eta_row_[k]) top = eta_row_[k];
        }
        for (std::size_t k = 0; k <= free; ++k) {
          if (std::isnan(eta_row_[k])) top = rv::kNaN;
        }
        rv::ColumnSum total;
        for (std::size_t k = 0; k <= free; ++k) {
          eta_row_[k] = std::exp(eta_row_[k] - top);
          total.add(eta_row_[k]);
        }
        const double sum = total.value();
        for (std::size_t k = 0; k <= free; ++k) {
          array_[l + to[k] * K_ + t * K_ * K_] = eta_row_[k] / sum;
        }
      }
      used += P * free;
    }
    return array_.data();
  }

  // The derivative with respect to the working transition parameters from
  // g_trans, that with respect to the transitions `trans` of series i.
  void gradient(std::size_t i, const double* g_trans, const double* trans, double* out) {
    std::size_t used = 0;
    if (!by_time()) {
      for (std::size_t l = 0; l < K_; ++l) {
        const auto& to = model_.moves[l];
        if (to.size() < 2) continue;
        p_.resize(to.size());
        g_.resize(to.size());
        for (std::size_t k = 0; k < to.size(); ++k) {
          p_[k] = trans[l + to[k] * K_];
          g_[k] = g_trans[l + to[k] * K_];
        }
        rv::softmax_gradient(g_.data(), p_.data(), to.size(), out + used);
        used += to.size() - 1;
      }
      return;
    }
    // the softmax's chain rule at each time, then summed over time with
    // the covariates as weights (transition_array_gradient())
    const Series& s = model_.series[i];
    const std::size_t T = s.n_times, P = s.trans_x.cols, KK = K_ * K_;
    for (std::size_t l = 0; l < K_; ++l) {
      const auto& to = model_.moves[l];
      const std::size_t n = to.size();
      if (n < 2) continue;
      d_.resize(n * T);
      for (std::size_t t = 0; t < T; ++t) {
        rv::ColumnSum inner;
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t at = l + to[k] * K_ + t * KK;
          inner.add(trans[at] * g_trans[at]);
        }
        const double mean = inner.value();
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t at = l + to[k] * K_ + t * KK;
          d_[k + t * n] = trans[at] * (g_trans[at] - mean);
        }
      }
      for (std::size_t k = 1; k < n; ++k) {
        for (std::size_t c = 0; c < P; ++c) {
          double sum = 0.0;
          for (std::size_t t = 0; t < T; ++t) sum += s.trans_x(t, c) * d_[k + t * n];
          out[used + c + (k - 1) * P] = sum;
        }
      }
      used += P * (n - 1);
    }
  }

 private:
  const Model& model_;
  std::size_t K_;
  const double* eta_ = nullptr;
  std::vector<double> trans_, array_, eta_row_, p_, g_, d_;
};

}  // namespace objective
}  // namespace quendal

#endif
