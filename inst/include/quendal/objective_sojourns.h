// The built-in sojourns of a fit's objective (objective.h): none (one
// state), geometric, Poisson with a mean per state or with covariates on
// the log mean by start time, and the tabulated kinds (sojourn_tables.h),
// as the sojourn objects of R/sojourns.R give them.
#ifndef QUENDAL_OBJECTIVE_SOJOURNS_H
#define QUENDAL_OBJECTIVE_SOJOURNS_H

#include "exact_fp.h"

#include "codes.h"
#include "host.h"
#include "objective_model.h"
#include "r_values.h"
#include "sojourn_tables.h"
#include "sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quendal {
namespace objective {

// ---------------------------------------------------------------------------
// The built-in sojourns.

class CompiledSojourn : public SojournPart {
 public:
  explicit CompiledSojourn(const Model& model) : model_(model), code_(model.sojourn) {
    const std::size_t K = model.n_states;
    switch (code_) {
      case SojournCode::none:
        stay_.assign(1, 0.5);
        break;
      case SojournCode::geometric:
        stay_.resize(K);
        end_.resize(K);
        break;
      case SojournCode::poisson:
        mean_.resize(K);
        break;
      case SojournCode::poisson_regression:
        break;
      case SojournCode::shifted_poisson:
      case SojournCode::negbin:
      case SojournCode::nonparametric:
        if (model.n_max < 2) throw std::invalid_argument("series must have at least 2 time points");
        break;
      default:
        throw std::invalid_argument("the sojourn has no compiled form");
    }
  }

  void prepare(const double* w, bool derivatives) override {
    const std::size_t K = model_.n_states;
    switch (code_) {
      case SojournCode::none:
        return;
      case SojournCode::geometric:
        for (std::size_t m = 0; m < K; ++m) {
          stay_[m] = host::rmath_plogis(w[m], 0, 1, 1, 0);
          end_[m] = host::rmath_plogis(-w[m], 0, 1, 1, 0);
        }
        return;
      case SojournCode::poisson:
        for (std::size_t m = 0; m < K; ++m) mean_[m] = std::exp(w[m]);
        return;
      case SojournCode::poisson_regression:
        beta_.assign(w, w + model_.n_sojourn);
        series_ = std::size_t(-1);
        return;
      default:
        tabulate(w, derivatives);
    }
  }

  SeriesDurations durations(std::size_t i) override {
    const std::size_t K = model_.n_states;
    SeriesDurations out;
    switch (code_) {
      case SojournCode::none:
      case SojournCode::geometric:
        out.geometric = true;
        out.stay = stay_.data();
        return out;
      case SojournCode::poisson:
        out.durations.kind = DurationCode::poisson;
        out.durations.mean = vector_view(mean_.data(), K);
        out.durations.options = SweepOptions(int(SweepFlag::negligible_ends));
        return out;
      case SojournCode::poisson_regression: {
        means_of(i);
        const std::size_t T = model_.series[i].n_times;
        out.durations.kind = DurationCode::poisson;
        out.durations.mean = matrix_view(series_mean_.data(), T, K);
        out.durations.options = SweepOptions(int(SweepFlag::recurrence));
        return out;
      }
      default:
        out.durations.kind = DurationCode::table;
        out.durations.pmf = matrix_view(pmf_.data(), model_.n_max - 1, K);
        out.durations.surv = matrix_view(surv_.data(), model_.n_max, K);
        // as objective_options() of R/durations.R: sums to negligible ends
        out.durations.options = SweepOptions(int(SweepFlag::negligible_ends));
        return out;
    }
  }

  void gradient(std::size_t i, const DurationGradient& g, double* out) override {
    const std::size_t K = model_.n_states;
    switch (code_) {
      case SojournCode::none:
        return;
      case SojournCode::geometric:
        // stay = plogis(w): d stay / dw = stay (1 - stay)
        for (std::size_t m = 0; m < K; ++m) out[m] = g.prob[m] * stay_[m] * end_[m];
        return;
      case SojournCode::poisson:
        for (std::size_t m = 0; m < K; ++m) out[m] = g.mean[m] * mean_[m];
        return;
      case SojournCode::poisson_regression: {
        means_of(i);
        // crossprod(x, g$mean * mean)
        const MatrixView& x = model_.series[i].sojourn_x;
        const std::size_t T = x.rows, P = x.cols;
        for (std::size_t m = 0; m < K; ++m) {
          for (std::size_t c = 0; c < P; ++c) {
            double sum = 0.0;
            for (std::size_t t = 0; t < T; ++t) {
              sum += x(t, c) * (g.mean_by_start[t + m * g.mean_rows] * series_mean_[t + m * T]);
            }
            out[c + m * P] = sum;
          }
        }
        return;
      }
      default:
        table_gradient(g, out);
    }
  }

 private:
  static ArrayView vector_view(const double* data, std::size_t n) {
    ArrayView v;
    v.data = data;
    v.size = n;
    v.rows = 1;
    v.cols = n;
    v.vector = true;
    return v;
  }
  static ArrayView matrix_view(const double* data, std::size_t rows, std::size_t cols) {
    ArrayView v;
    v.data = data;
    v.size = rows * cols;
    v.rows = rows;
    v.cols = cols;
    return v;
  }

  // The Poisson means of series i by start time, exp(x %*% beta).
  void means_of(std::size_t i) {
    if (series_ == i) return;
    const std::size_t K = model_.n_states;
    const MatrixView& x = model_.series[i].sojourn_x;
    const std::size_t T = x.rows, P = x.cols;
    series_mean_.resize(T * K);
    for (std::size_t m = 0; m < K; ++m) {
      for (std::size_t t = 0; t < T; ++t) {
        series_mean_[t + m * T] = std::exp(rv::row_product(x.data, T, t, beta_.data() + m * P, P));
      }
    }
    series_ = i;
  }

  // The tables of every state, and with derivatives those of each working
  // parameter (all states' first parameter, then their second, ...).  A
  // state's columns depend on its own parameters alone: those of the last
  // evaluation are kept while its parameters stay the same to the bit (a
  // value and then its gradient at one point, the Hessian's differences in
  // the other parameters), and the same values come out.  Derivatives
  // asked for later are made from the kept values, as they would have come
  // with them.
  void tabulate(const double* w, bool derivatives) {
    const std::size_t K = model_.n_states, n = model_.n_max;
    const std::size_t n_par = model_.n_sojourn, per_state = n_par / K;
    pmf_.resize((n - 1) * K);
    surv_.resize(n * K);
    d_pmf_.resize((n - 1) * n_par);
    d_surv_.resize(n * n_par);
    kept_.resize(n_par);
    state_columns_.resize(K);
    const std::size_t M = model_.max_length;
    std::vector<double> v(M + 1);
    for (std::size_t m = 0; m < K; ++m) {
      tables::Columns& columns = state_columns_[m];
      bool same = !columns.surv.empty();
      for (std::size_t q = 0; q < per_state; ++q) {
        same = same && std::memcmp(&kept_[m + q * K], &w[m + q * K], sizeof(double)) == 0;
      }
      if (same && (!derivatives || columns.derivatives())) continue;
      if (same && code_ == SojournCode::negbin) {
        tables::negbin_derivatives(std::exp(w[m]), std::exp(w[K + m]), columns);
      } else if (same && code_ == SojournCode::shifted_poisson) {
        tables::poisson_derivatives(std::exp(w[m]), columns);
      } else {
        for (std::size_t q = 0; q < per_state; ++q) kept_[m + q * K] = w[m + q * K];
        switch (code_) {
          case SojournCode::negbin:
            tables::negbin_columns(std::exp(w[m]), std::exp(w[K + m]), n, derivatives, columns);
            break;
          case SojournCode::shifted_poisson:
            tables::poisson_columns(std::exp(w[m]), n, derivatives, columns);
            break;
          default:
            for (std::size_t q = 0; q <= M; ++q) v[q] = w[m + q * K];
            tables::nonparametric_columns(v.data(), M, n, derivatives, columns);
        }
      }
      columns_ = columns;
      if (code_ != SojournCode::nonparametric) tables::shift_columns(columns_, model_.shift);
      std::copy(columns_.pmf.begin(), columns_.pmf.end(), pmf_.begin() + m * (n - 1));
      std::copy(columns_.surv.begin(), columns_.surv.end(), surv_.begin() + m * n);
      if (!columns_.derivatives()) continue;
      for (std::size_t q = 0; q < columns_.parameters; ++q) {
        const std::size_t j = q * K + m;
        std::copy(columns_.d_pmf.begin() + q * (n - 1), columns_.d_pmf.begin() + (q + 1) * (n - 1),
                  d_pmf_.begin() + j * (n - 1));
        std::copy(columns_.d_surv.begin() + q * n, columns_.d_surv.begin() + (q + 1) * n,
                  d_surv_.begin() + j * n);
      }
    }
  }

  // table_gradient() of R/sojourns.R: for each working parameter, the sums
  // over the lengths of its state's derivatives times those of the
  // log-likelihood with respect to the tables.
  void table_gradient(const DurationGradient& g, double* out) const {
    const std::size_t K = model_.n_states, n = model_.n_max;
    for (const tables::Columns& columns : state_columns_) {
      if (!columns.derivatives()) throw std::logic_error("the tables were made without derivatives");
    }
    for (std::size_t j = 0; j < model_.n_sojourn; ++j) {
      const std::size_t m = j % K;
      rv::Sum pmf, surv;
      for (std::size_t d = 0; d + 1 < n; ++d) {
        pmf.add(g.pmf[d + m * g.pmf_rows] * d_pmf_[d + j * (n - 1)]);
      }
      for (std::size_t d = 0; d < n; ++d) surv.add(g.surv[d + m * g.surv_rows] * d_surv_[d + j * n]);
      out[j] = pmf.value() + surv.value();
    }
  }

  const Model& model_;
  SojournCode code_;
  std::vector<double> stay_, end_, mean_, beta_, series_mean_;
  std::size_t series_ = std::size_t(-1);  // whose means series_mean_ holds
  std::vector<double> pmf_, surv_, d_pmf_, d_surv_;
  // each state's columns from 1 (before the shift), and the parameters
  // they are for (kept_, in the order of the working vector)
  std::vector<tables::Columns> state_columns_;
  std::vector<double> kept_;
  tables::Columns columns_;
};

}  // namespace objective
}  // namespace quendal

#endif
