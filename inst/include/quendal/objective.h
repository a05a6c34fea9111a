// A fit's objective, minus the log-likelihood summed over all series, and
// its gradient with respect to the working parameters, from a model built
// once per fit: the series (observations by row, which rows are observed,
// covariates), the emissions, the sojourns, the transitions and the first
// state.  An evaluation unpacks the working parameters (links,
// softmaxes), builds each series' emission matrix and durations, runs the
// sweeps (sweeps.h: the value; the gradient sweep for the gradient) and
// applies the chain rule for every parameter, summing the series in
// order.
//
// Every value is the one the R objective forms (make_objective() and
// series_values() in R/fit.R, and the functions they call): the same
// operations in the same order, R's own distribution functions (host.h),
// sums as R's sum() and colSums() add them (r_values.h), products of
// model matrices and coefficients as R's reference BLAS forms them.  The
// emissions and sojourns are parts behind an interface: compiled here for
// the built-in families and sojourns, and implemented by the host (the R
// package calls R's own functions of a family or sojourn of the user's)
// for the others.  The model and the parts' interfaces are in
// objective_model.h, the compiled parts in objective_emissions.h,
// objective_sojourns.h and objective_transitions.h.
#ifndef QUENDAL_OBJECTIVE_H
#define QUENDAL_OBJECTIVE_H

#include "exact_fp.h"

#include "codes.h"
#include "objective_emissions.h"
#include "objective_model.h"
#include "objective_sojourns.h"
#include "objective_transitions.h"
#include "r_values.h"
#include "sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quendal {
namespace objective {

// ---------------------------------------------------------------------------
// The objective.

// The log-likelihood from the logarithms of the factors, as
// loglik_from_log_scale() of R/likelihood.R forms it: -Inf from a first
// impossible time on, else minus R's sum() of them (NaN with a NaN).
inline double loglik_from_log_scale(const std::vector<double>& log_scale) {
  for (const double x : log_scale) {
    if (std::isnan(x) || x == kInf) {
      if (x == kInf) return -kInf;
      break;
    }
  }
  rv::Sum sum;
  for (const double x : log_scale) sum.add(x);
  return -sum.value();
}

class Objective {
 public:
  // The parts the host gives replace the compiled ones (null: compiled).
  Objective(Model model, std::unique_ptr<EmissionPart> emission = nullptr,
            std::unique_ptr<SojournPart> sojourn = nullptr)
      : model_(std::move(model)), transitions_(model_) {
    check_model();
    compiled_emission_ = !emission;
    if (emission) {
      emission_ = std::move(emission);
    } else if (model_.emission == EmissionForm::single) {
      emission_ = std::make_unique<SingleFamily>(model_);
    } else if (model_.emission == EmissionForm::variables) {
      emission_ = std::make_unique<Variables>(model_, model_.joint);
    } else {
      throw std::invalid_argument("the emissions have no compiled form");
    }
    if (sojourn) {
      sojourn_ = std::move(sojourn);
    } else {
      sojourn_ = std::make_unique<CompiledSojourn>(model_);
    }
  }

  // The parts hold the model by reference.
  Objective(const Objective&) = delete;
  Objective& operator=(const Objective&) = delete;

  const Model& model() const { return model_; }

  // Called with an emission matrix that holds R's NA before the exact
  // recursion takes it, which in R refuses it: the host raises its error.
  std::function<void(std::size_t series, const double* emis, std::size_t size)> refuse_missing;

  // With value, the objective at par into *value_out: Inf where a state's
  // spread is below its floor, or where the value is not finite; with
  // gradient, its gradient into gradient_out (n_par entries), whatever the
  // spread.
  void evaluate(const double* par, bool value, bool gradient, double* value_out,
                double* gradient_out) {
    const std::size_t K = model_.n_states;
    const double* w_emission = par;
    const double* w_sojourn = w_emission + model_.n_emission;
    const double* w_trans = w_sojourn + model_.n_sojourn;
    const double* w_init = w_trans + model_.n_trans;
    const bool spread_ok = emission_->unpack(w_emission, value);
    const bool with_value = value && spread_ok;
    if (value) *value_out = kInf;
    if (!with_value && !gradient) return;
    keep_emissions(w_emission);
    if (model_.init_fixed.empty()) {
      init_.resize(K);
      rv::softmax(w_init, K - 1, init_.data());
    } else {
      init_ = model_.init_fixed;
    }
    transitions_.unpack(w_trans);
    sojourn_->prepare(w_sojourn, gradient);
    const std::size_t n_par = model_.n_par();
    double total = 0.0;
    if (gradient) {
      total_gradient_.assign(n_par, 0.0);
      series_gradient_.assign(n_par, 0.0);
    }
    for (std::size_t i = 0; i < model_.series.size(); ++i) {
      const Series& s = model_.series[i];
      std::vector<double>& emis = emis_[i];
      if (!emis_kept_[i]) {
        emis.resize(s.n_times * K);
        emission_->matrix(i, emis.data());
        emis_kept_[i] = compiled_emission_;
      }
      current_emis_ = &emis;
      const SeriesDurations durations = sojourn_->durations(i);
      const double* trans = transitions_.of(i);
      double loglik = rv::kNaN;
      if (gradient) {
        loglik = series_gradient(i, durations, trans, with_value, series_gradient_.data());
        for (std::size_t j = 0; j < n_par; ++j) {
          total_gradient_[j] = i == 0 ? series_gradient_[j] : total_gradient_[j] + series_gradient_[j];
        }
      } else {
        loglik = series_value(i, durations, trans);
      }
      if (with_value) total = i == 0 ? loglik : total + loglik;
    }
    if (with_value) {
      const double v = -total;
      *value_out = std::isfinite(v) ? v : kInf;
    }
    if (gradient) {
      for (std::size_t j = 0; j < n_par; ++j) gradient_out[j] = -total_gradient_[j];
    }
  }

 private:
  // The emission matrices of the compiled families are kept while their
  // parameters stay the same to the bit, as in a value and then its
  // gradient at one point; those of R's functions are made every time.
  void keep_emissions(const double* w) {
    const std::size_t n = model_.n_emission, n_series = model_.series.size();
    emis_.resize(n_series);
    emis_kept_.resize(n_series, false);
    if (kept_w_.size() == n && std::memcmp(kept_w_.data(), w, n * sizeof(double)) == 0) return;
    kept_w_.assign(w, w + n);
    std::fill(emis_kept_.begin(), emis_kept_.end(), false);
  }

  void check_model() {
    const std::size_t K = model_.n_states;
    if (K < 1) throw std::invalid_argument("n_states must be at least 1");
    if (model_.series.empty()) throw std::invalid_argument("the model needs a series");
    for (const Series& s : model_.series) {
      if (s.n_times < 1) throw std::invalid_argument("a series needs a time point");
      for (std::size_t t : s.at) {
        if (t >= s.n_times) throw std::invalid_argument("observed rows must lie within the series");
      }
      if (s.trans_x.data && s.trans_x.rows != s.n_times) {
        throw std::invalid_argument("the transition covariates need a row per time point");
      }
      if (s.sojourn_x.data && s.sojourn_x.rows != s.n_times) {
        throw std::invalid_argument("the sojourn covariates need a row per time point");
      }
      if (model_.transitions == TransitionCode::covariate_moves && !s.trans_x.data) {
        throw std::invalid_argument("transitions with covariates need the covariates of every series");
      }
      if (model_.sojourn == SojournCode::poisson_regression &&
          (!s.sojourn_x.data || s.sojourn_x.cols * K != model_.n_sojourn)) {
        throw std::invalid_argument("the sojourn covariates must match the sojourn parameters");
      }
    }
    if (!model_.init_fixed.empty() && model_.init_fixed.size() != K) {
      throw std::invalid_argument("init_fixed must have one entry per state");
    }
    if (model_.init_fixed.empty() && model_.n_init + 1 != K) {
      throw std::invalid_argument("the first state needs K - 1 parameters");
    }
    if (model_.emission != EmissionForm::callback) {
      std::size_t count = 0;
      bool by_row = false;
      for (const Variable& v : model_.variables) {
        families::Family f;
        f.code = v.family;
        f.zero_mass = v.zero_mass;
        f.levels = v.levels;
        const std::size_t p = families::natural_count(f);
        if (families::own_count(v.family, v.levels) == 0) throw std::invalid_argument("unknown family");
        if (v.zero_mass && !families::is_positive(v.family)) {
          throw std::invalid_argument("a point mass at 0 is for the positive families");
        }
        if (v.family != FamilyCode::categorical && p > families::kMaxNatural) {
          throw std::invalid_argument("too many parameters for the family");
        }
        if (v.coefficients && families::mean_parameter(v.family) < 0) {
          throw std::invalid_argument("the family takes no covariates on its mean");
        }
        count += v.coefficients ? v.coefficients + p - 1 : p;
        if (v.columns.size() != v.coefficients) {
          throw std::invalid_argument("each coefficient needs a column of the design");
        }
        if (v.family == FamilyCode::binomial && v.size_column < 0 && !(v.size >= 0)) {
          throw std::invalid_argument("the binomial needs its number of trials");
        }
        by_row = by_row || v.coefficients > 0 || v.size_column >= 0;
        if (v.family == FamilyCode::vonmises &&
            (model_.bessel0.size() != 12 || model_.bessel1.size() != 12)) {
          throw std::invalid_argument("the von Mises family needs its Bessel series");
        }
        if (v.family == FamilyCode::weibull && model_.weibull_gap.size() != 23) {
          throw std::invalid_argument("the Weibull family needs the series of its spread");
        }
      }
      if (model_.variables.empty() || count * K != model_.n_emission) {
        throw std::invalid_argument("the families must match the emission parameters");
      }
      for (const Series& s : model_.series) {
        if (s.y.rows != s.at.size() || s.y.cols != model_.variables.size()) {
          throw std::invalid_argument("y must have a row per observed time and a column per variable");
        }
        if (by_row && s.x.rows != s.at.size()) {
          throw std::invalid_argument("the emission design needs a row per observed time");
        }
        for (const Variable& v : model_.variables) {
          for (std::size_t c : v.columns) {
            if (c >= s.x.cols) throw std::invalid_argument("a design column is missing");
          }
          if (v.offset >= 0 && std::size_t(v.offset) >= s.x.cols) {
            throw std::invalid_argument("a design column is missing");
          }
          if (v.size_column >= 0 && std::size_t(v.size_column) >= s.x.cols) {
            throw std::invalid_argument("a design column is missing");
          }
        }
      }
      if (model_.emission == EmissionForm::single &&
          (model_.variables.size() != 1 || model_.variables[0].coefficients ||
           model_.variables[0].zero_mass ||
           families::parameter_count(int(model_.variables[0].family)) == 0)) {
        throw std::invalid_argument("one family alone is the normal, Poisson or gamma");
      }
      if (model_.variables.size() > 1 && !model_.joint) {
        throw std::invalid_argument("several variables are those of a matrix of observations");
      }
    }
  }

  struct Views {
    ArrayView init, trans, emis;
  };
  Views views(const Series& s, const double* trans) const {
    const std::size_t K = model_.n_states, T = s.n_times;
    Views v;
    v.init.data = init_.data();
    v.init.size = K;
    v.init.rows = 1;
    v.init.cols = K;
    v.init.vector = true;
    v.trans.data = trans;
    v.trans.rows = K;
    v.trans.cols = K;
    v.trans.slices = transitions_.by_time() ? T : 0;
    v.trans.size = K * K * (transitions_.by_time() ? T : 1);
    v.emis.data = current_emis_->data();
    v.emis.size = T * K;
    v.emis.rows = T;
    v.emis.cols = K;
    return v;
  }

  hmm::Model hmm_model(const Series& s, const SeriesDurations& d, const double* trans) const {
    return hmm::Model{init_.data(), trans, d.stay, current_emis_->data(), s.n_times,
                      model_.n_states, transitions_.by_time()};
  }

  // The log-likelihood of series i, as forward() of R/likelihood.R takes it.
  double series_value(std::size_t i, const SeriesDurations& d, const double* trans) {
    const Series& s = model_.series[i];
    if (d.geometric) {
      return hmm::forward_values(hmm_model(s, d, trans), ForwardOutput::loglik)[0];
    }
    const Views v = views(s, trans);
    if (!transitions_.by_time()) {
      if (refuse_missing) {
        const std::vector<double>& emis = *current_emis_;
        for (const double e : emis) {
          if (rv::is_na(e)) {
            refuse_missing(i, emis.data(), emis.size());
            break;
          }
        }
      }
      const std::optional<double> loglik =
          exact_loglik(exact_scale(v.init, v.trans, v.emis, d.durations));
      if (loglik) return *loglik;
    }
    return loglik_from_log_scale(log_scale(model_view(v.init, v.trans, v.emis), d.durations));
  }

  // The gradient of series i's log-likelihood into out, and its value
  // (with value) as series_value() gives it.
  double series_gradient(std::size_t i, const SeriesDurations& d, const double* trans, bool value,
                         double* out) {
    const Series& s = model_.series[i];
    const std::size_t K = model_.n_states, T = s.n_times;
    const std::size_t trans_size = K * K * (transitions_.by_time() ? T : 1);
    g_init_.assign(K, rv::kNaN);
    g_trans_.assign(trans_size, rv::kNaN);
    g_emis_.assign(T * K, rv::kNaN);
    DurationGradient dg;
    double loglik = rv::kNaN;
    if (d.geometric) {
      g_prob_.assign(K, rv::kNaN);
      hmm::SmoothOut sweep;
      sweep.init_dist = g_init_.data();
      sweep.trans = g_trans_.data();
      sweep.trans_size = trans_size;
      sweep.emis = g_emis_.data();
      sweep.prob = g_prob_.data();
      hmm::smooth(hmm_model(s, d, trans), true, sweep);
      // the first forward sweep's value, which forward_values() gives
      if (value) loglik = sweep.first_loglik;
      dg.prob = g_prob_.data();
    } else {
      if (value) loglik = series_value(i, d, trans);
      const Views v = views(s, trans);
      GradientOut sweep;
      sweep.init_dist = g_init_.data();
      sweep.trans = g_trans_.data();
      sweep.trans_size = trans_size;
      sweep.trans_rows = K;
      sweep.emis = g_emis_.data();
      sweep.emis_size = T * K;
      sweep.emis_rows = T;
      const Durations& durations = d.durations;
      if (durations.poisson() && durations.mean.vector) {
        g_mean_.assign(durations.mean.size, rv::kNaN);
        sweep.mean = g_mean_.data();
        sweep.mean_size = g_mean_.size();
        dg.mean = g_mean_.data();
        dg.mean_size = g_mean_.size();
      } else if (durations.poisson()) {
        g_mean_.assign(durations.mean.rows * durations.mean.cols, rv::kNaN);
        sweep.mean_by_start = g_mean_.data();
        sweep.mean_by_start_size = g_mean_.size();
        sweep.mean_rows = durations.mean.rows;
        dg.mean_by_start = g_mean_.data();
        dg.mean_rows = durations.mean.rows;
      } else {
        g_pmf_.assign(durations.pmf.rows * durations.pmf.cols, rv::kNaN);
        g_surv_.assign(durations.surv.rows * durations.surv.cols, rv::kNaN);
        sweep.pmf = g_pmf_.data();
        sweep.pmf_size = g_pmf_.size();
        sweep.pmf_rows = durations.pmf.rows;
        sweep.surv = g_surv_.data();
        sweep.surv_size = g_surv_.size();
        sweep.surv_rows = durations.surv.rows;
        dg.pmf = g_pmf_.data();
        dg.pmf_rows = durations.pmf.rows;
        dg.surv = g_surv_.data();
        dg.surv_rows = durations.surv.rows;
      }
      quendal::gradient(model_view(v.init, v.trans, v.emis), durations, false, sweep);
    }
    // the chain rule, part by part, in the order of the working vector
    emission_->gradient(i, g_emis_.data(), current_emis_->data(), out);
    double* rest = out + model_.n_emission;
    sojourn_->gradient(i, dg, rest);
    rest += model_.n_sojourn;
    transitions_.gradient(i, g_trans_.data(), trans, rest);
    rest += model_.n_trans;
    if (model_.init_fixed.empty()) rv::softmax_gradient(g_init_.data(), init_.data(), K, rest);
    return loglik;
  }

  Model model_;
  bool compiled_emission_ = true;
  std::unique_ptr<EmissionPart> emission_;
  std::unique_ptr<SojournPart> sojourn_;
  Transitions transitions_;
  std::vector<std::vector<double>> emis_;  // by series
  std::vector<bool> emis_kept_;            // made at kept_w_
  std::vector<double> kept_w_;
  const std::vector<double>* current_emis_ = nullptr;
  std::vector<double> init_, total_gradient_, series_gradient_;
  std::vector<double> g_init_, g_trans_, g_emis_, g_prob_, g_mean_, g_pmf_, g_surv_;
};

}  // namespace objective
}  // namespace quendal

#endif
