// The built-in emissions of a fit's objective (objective.h): one family
// without covariates, as series_emission() and emission_gradient() of
// R/fit.R take it from compiled code, and families by variable with or
// without covariates on their means, the joint and regression families of
// R/emissions.R, value for value.
#ifndef QUENDAL_OBJECTIVE_EMISSIONS_H
#define QUENDAL_OBJECTIVE_EMISSIONS_H

#include "exact_fp.h"

#include "codes.h"
#include "families.h"
#include "host.h"
#include "objective_model.h"
#include "r_values.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quendal {
namespace objective {

// ---------------------------------------------------------------------------
// The built-in emissions.

namespace detail {

inline double to_natural(bool log_link, double w) { return log_link ? std::exp(w) : w; }
// the link's dnatural(): rep(1, length(w)) for the identity
inline double dnatural(bool log_link, double w) { return log_link ? std::exp(w) : 1.0; }

// spread - floor >= 0, a spread that is not a number below any floor
inline bool above_floor(double spread, double floor) {
  if (std::isnan(floor)) return true;
  if (std::isnan(spread)) return false;
  return spread - floor >= 0;
}

// The power of 2 near |x| (power_of_two() of R/families.R for one value):
// 1 for 0 and for what is not finite.
inline double power_of_two(double x) {
  const double largest = std::fabs(x);
  if (!std::isfinite(largest) || largest == 0) return 1.0;
  return host::rmath_pow(2.0, std::floor(std::log2(largest)));
}

}  // namespace detail

// One built-in family without covariates: the densities of every state in
// one pass, and the gradient sums of builtin_gradient_sums() in
// R/fit.R, scaled by a power of 2 near each state's spread.
class SingleFamily : public EmissionPart {
 public:
  explicit SingleFamily(const Model& model)
      : model_(model),
        variable_(model.variables.at(0)),
        code_(variable_.family),
        p_(families::parameter_count(int(code_))),
        theta_(model.n_states * p_),
        w_(theta_.size()) {}

  bool unpack(const double* w, bool check) override {
    const std::size_t K = model_.n_states;
    for (std::size_t j = 0; j < p_; ++j) {
      const bool log_link = !(code_ == FamilyCode::normal && j == 0);
      for (std::size_t m = 0; m < K; ++m) {
        w_[m + j * K] = w[m + j * K];
        theta_[m + j * K] = detail::to_natural(log_link, w[m + j * K]);
      }
    }
    if (!check || std::isnan(variable_.floor) || code_ == FamilyCode::poisson) return true;
    for (std::size_t m = 0; m < K; ++m) {
      if (!detail::above_floor(spread(m), variable_.floor)) return false;
    }
    return true;
  }

  void matrix(std::size_t i, double* emis) override {
    const Series& s = model_.series[i];
    families::emission_matrix(values(s), s.n_times, emis);
  }

  void gradient(std::size_t i, const double* g_emis, const double* emis, double* out) override {
    const Series& s = model_.series[i];
    const std::size_t K = model_.n_states, T = s.n_times;
    const families::FamilyValues v = values(s);
    // the densities and the derivative with respect to them in units of a
    // power of 2 near each state's spread: the sums stay finite where the
    // densities' derivatives (of order 1 / spread^2) would not
    unit_.assign(K, 1.0);
    bool scaled = false;
    if (code_ != FamilyCode::poisson) {
      for (std::size_t m = 0; m < K; ++m) {
        unit_[m] = detail::power_of_two(spread(m));
        scaled = scaled || unit_[m] != 1.0;
      }
    }
    const double* e = emis;
    const double* g = g_emis;
    if (scaled) {
      scaled_emis_.resize(T * K);
      scaled_g_.resize(T * K);
      for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t t = 0; t < T; ++t) {
          scaled_emis_[t + m * T] = emis[t + m * T] * unit_[m];
          scaled_g_[t + m * T] = g_emis[t + m * T] / unit_[m];
        }
      }
      e = scaled_emis_.data();
      g = scaled_g_.data();
    }
    sums_.assign(K * p_, 0.0);
    families::gradient_sums(v, g, e, T, sums_.data(), 0, K);
    // a state whose sums are not finite is summed over its rows of
    // positive density: the derivative is 0 where the density is
    for (std::size_t m = 0; m < K; ++m) {
      bool finite = true;
      for (std::size_t j = 0; j < p_; ++j) finite = finite && std::isfinite(sums_[m + j * K]);
      if (finite) continue;
      positive_y_.clear();
      positive_rows_.clear();
      for (std::size_t k = 0; k < v.n; ++k) {
        const double density = e[v.row(k) + m * T];
        if (!std::isnan(density) && density != 0) {
          positive_y_.push_back(v.y[k]);
          positive_rows_.push_back(v.row(k));
        }
      }
      // theta[m, , drop = FALSE], g_emis[, m] and emis[, m] alone
      one_theta_.resize(p_);
      for (std::size_t j = 0; j < p_; ++j) one_theta_[j] = theta_[m + j * K];
      const families::FamilyValues own{code_, positive_y_.data(), positive_y_.size(),
                                       positive_rows_.data(), one_theta_.data(), 1};
      double one_sums[2] = {0.0, 0.0};
      sum_column(own, g + m * T, e + m * T, T, one_sums);
      for (std::size_t j = 0; j < p_; ++j) sums_[m + j * K] = one_sums[j];
    }
    for (std::size_t j = 0; j < p_; ++j) {
      const bool log_link = !(code_ == FamilyCode::normal && j == 0);
      for (std::size_t m = 0; m < K; ++m) {
        out[m + j * K] = sums_[m + j * K] * detail::dnatural(log_link, w_[m + j * K]);
      }
    }
  }

 private:
  // The spread of state m: the normal's sd, the gamma's sqrt(shape) / rate.
  double spread(std::size_t m) const {
    const std::size_t K = model_.n_states;
    if (code_ == FamilyCode::normal) return theta_[m + K];
    return std::sqrt(theta_[m]) / theta_[m + K];
  }
  families::FamilyValues values(const Series& s) const {
    return {code_, s.y.data, s.at.size(), s.all ? nullptr : s.at.data(), theta_.data(),
            model_.n_states};
  }
  static void sum_column(const families::FamilyValues& v, const double* g, const double* e,
                         std::size_t n_rows, double* sums) {
    families::gradient_sums(v, g, e, n_rows, sums, 0, 1);
  }

  const Model& model_;
  const Variable& variable_;
  FamilyCode code_;
  std::size_t p_;
  std::vector<double> theta_, w_, unit_, scaled_emis_, scaled_g_, sums_, positive_y_, one_theta_;
  std::vector<std::size_t> positive_rows_;
};

// Built-in families by variable (independent given the state), each with
// or without covariates on its mean: the joint family and the regression
// family of R/emissions.R, value for value.
class Variables : public EmissionPart {
 public:
  Variables(const Model& model, bool joint) : model_(model), joint_(joint) {
    std::size_t start = 0;
    for (const Variable& v : model.variables) {
      Info info;
      info.v = &v;
      info.p = families::parameter_count(int(v.family));
      // the parameter the mean sets: the normal's mean, the Poisson's
      // lambda, the gamma's rate (shape / mean)
      info.mean = v.family == FamilyCode::gamma ? 1 : 0;
      info.start = start;
      info.count = v.coefficients ? v.coefficients + info.p - 1 : info.p;
      for (std::size_t j = 0; j < info.count; ++j) {
        bool log_link;
        if (v.coefficients) {
          log_link = j >= v.coefficients;  // sd, shape
        } else {
          log_link = !(v.family == FamilyCode::normal && j == 0);
        }
        log_links_.push_back(log_link);
      }
      start += info.count;
      info_.push_back(info);
    }
    n_par_ = start;
    theta_.resize(model.n_states * n_par_);
    w_.resize(theta_.size());
  }

  bool unpack(const double* w, bool check) override {
    const std::size_t K = model_.n_states;
    for (std::size_t j = 0; j < n_par_; ++j) {
      for (std::size_t m = 0; m < K; ++m) {
        w_[m + j * K] = w[m + j * K];
        theta_[m + j * K] = detail::to_natural(log_links_[j], w[m + j * K]);
      }
    }
    if (!check) return true;
    for (const Info& info : info_) {
      if (std::isnan(info.v->floor)) continue;
      for (std::size_t m = 0; m < K; ++m) {
        if (!detail::above_floor(spread(info, m), info.v->floor)) return false;
      }
    }
    return true;
  }

  void matrix(std::size_t i, double* emis) override {
    const Series& s = model_.series[i];
    const std::size_t K = model_.n_states, T = s.n_times;
    for (std::size_t k = 0; k < T * K; ++k) emis[k] = 1.0;
    for (std::size_t m = 0; m < K; ++m) {
      for (std::size_t r = 0; r < s.at.size(); ++r) {
        double density = joint_ ? 1.0 : 0.0;
        for (std::size_t v = 0; v < info_.size(); ++v) {
          const double f = factor(s, info_[v], r, m);
          density = joint_ ? density * f : f;
        }
        emis[s.at[r] + m * T] = density;
      }
    }
  }

  void gradient(std::size_t i, const double* g_emis, const double* emis, double* out) override {
    const Series& s = model_.series[i];
    const std::size_t K = model_.n_states, T = s.n_times, n = s.at.size();
    const std::size_t V = info_.size();
    factors_.resize(V);
    d_.resize(n_par_);
    sums_.assign(n_par_, rv::ColumnSum());
    for (std::size_t m = 0; m < K; ++m) {
      std::fill(sums_.begin(), sums_.end(), rv::ColumnSum());
      for (std::size_t r = 0; r < n; ++r) {
        const double g = g_emis[s.at[r] + m * T];
        std::fill(d_.begin(), d_.end(), 0.0);
        // where a state's density is 0 its derivative is too (of far
        // smaller order), whatever the formula gives there (0 * Inf)
        if (!(emis[s.at[r] + m * T] == 0)) {
          if (joint_) {
            for (std::size_t v = 0; v < V; ++v) factors_[v] = factor(s, info_[v], r, m);
          }
          for (std::size_t v = 0; v < V; ++v) {
            const Info& info = info_[v];
            const double y = s.y(r, v);
            if (std::isnan(y)) continue;
            double* d = d_.data() + info.start;
            derivative(s, info, r, m, d);
            if (!joint_) continue;
            // times the factors of the other variables, in their order
            double others = 1.0;
            for (std::size_t u = 0; u < V; ++u) {
              if (u != v) others = others * factors_[u];
            }
            for (std::size_t j = 0; j < info.count; ++j) d[j] = d[j] * others;
          }
        }
        for (std::size_t j = 0; j < n_par_; ++j) sums_[j].add(g * d_[j]);
      }
      for (std::size_t j = 0; j < n_par_; ++j) {
        out[m + j * K] = sums_[j].value() * detail::dnatural(log_links_[j], w_[m + j * K]);
      }
    }
  }

 private:
  struct Info {
    const Variable* v = nullptr;
    std::size_t p = 0;      // the family's natural parameters
    std::size_t mean = 0;   // the one the mean sets
    std::size_t start = 0;  // the variable's first working parameter
    std::size_t count = 0;  // its working parameters
  };

  double par(std::size_t m, std::size_t j) const { return theta_[m + j * model_.n_states]; }

  // The spread of state m: the normal's sd (with or without covariates),
  // the gamma's sqrt(shape) / rate (without; with covariates on its mean it
  // has no floor).
  double spread(const Info& info, std::size_t m) const {
    const std::size_t c = info.v->coefficients;
    if (info.v->family == FamilyCode::normal) return par(m, info.start + (c ? c : 1));
    return std::sqrt(par(m, info.start)) / par(m, info.start + 1);
  }

  // The linear predictor at observed row r: x[r, columns] %*% coefficients,
  // plus the offset.
  double predictor(const Series& s, const Info& info, std::size_t r, std::size_t m) const {
    double eta = 0.0;
    const std::size_t c = info.v->coefficients;
    for (std::size_t k = 0; k < c; ++k) eta += s.x(r, info.v->columns[k]) * par(m, info.start + k);
    if (info.v->offset >= 0) eta = eta + s.x(r, std::size_t(info.v->offset));
    return eta;
  }

  // The family's natural parameters at observed row r (a and b), and with
  // covariates the mean and the linear predictor.
  struct At {
    double a = 0.0, b = 0.0, mu = 0.0, eta = 0.0;
  };
  At natural_at(const Series& s, const Info& info, std::size_t r, std::size_t m) const {
    At at;
    const std::size_t c = info.v->coefficients;
    if (!c) {
      at.a = par(m, info.start);
      if (info.p > 1) at.b = par(m, info.start + 1);
      return at;
    }
    at.eta = predictor(s, info, r, m);
    switch (info.v->family) {
      case FamilyCode::normal:
        at.mu = at.eta;
        at.a = at.mu;
        at.b = par(m, info.start + c);
        break;
      case FamilyCode::poisson:
        at.mu = std::exp(at.eta);
        at.a = at.mu;
        break;
      default: {
        at.mu = std::exp(at.eta);
        const double shape = par(m, info.start + c);
        at.a = shape;
        at.b = shape / at.mu;
      }
    }
    return at;
  }

  // The factor of one variable at observed row r: its density, 1 where it
  // is missing.
  double factor(const Series& s, const Info& info, std::size_t r, std::size_t m) const {
    const double y = s.y(r, std::size_t(&info - info_.data()));
    if (std::isnan(y)) return 1.0;
    const At at = natural_at(s, info, r, m);
    return families::density(info.v->family, y, at.a, at.b);
  }

  // The derivative of one variable's density at observed row r with
  // respect to its working parameters' natural values: the family's
  // gradient(), and with covariates the chain rule of the regression
  // family's gradient() through the mean.
  void derivative(const Series& s, const Info& info, std::size_t r, std::size_t m,
                  double* d) const {
    const FamilyCode code = info.v->family;
    const double y = s.y(r, std::size_t(&info - info_.data()));
    const At at = natural_at(s, info, r, m);
    const double f = families::density(code, y, at.a, at.b);
    const std::size_t c = info.v->coefficients;
    if (!c) {
      families::derivatives(code, y, at.a, at.b, f, d);
      return;
    }
    double g[2] = {0.0, 0.0};
    families::derivatives(code, y, at.a, at.b, f, g);
    double d_mean;  // g_set * dset$mu * dmu
    switch (code) {
      case FamilyCode::normal:
        d_mean = g[0] * 1.0 * 1.0;
        d[c] = g[1] + 0;
        break;
      case FamilyCode::poisson:
        d_mean = g[0] * 1.0 * std::exp(at.eta);
        break;
      default: {
        const double shape = at.a;
        d_mean = g[1] * (-shape / (at.mu * at.mu)) * std::exp(at.eta);
        d[c] = g[0] + g[1] * (1 / at.mu);
      }
    }
    for (std::size_t k = 0; k < c; ++k) d[k] = d_mean * s.x(r, info.v->columns[k]);
  }

  const Model& model_;
  bool joint_;
  std::vector<Info> info_;
  std::vector<bool> log_links_;
  std::size_t n_par_ = 0;
  std::vector<double> theta_, w_, factors_, d_;
  std::vector<rv::ColumnSum> sums_;
};

}  // namespace objective
}  // namespace quendal

#endif
