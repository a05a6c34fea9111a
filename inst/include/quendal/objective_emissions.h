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
// family of R/emissions.R over the families of R/families.R and
// R/family-*.R (families.h), value for value.  One variable without a
// matrix of observations is the family alone, as R's objective calls it.
class Variables : public EmissionPart {
 public:
  Variables(const Model& model, bool joint) : model_(model), joint_(joint) {
    std::size_t start = 0;
    for (const Variable& v : model.variables) {
      Info info;
      info.v = &v;
      info.family.code = v.family;
      info.family.zero_mass = v.zero_mass;
      info.family.levels = v.levels;
      info.family.bessel0 = model.bessel0.data();
      info.family.bessel1 = model.bessel1.data();
      info.family.weibull_gap = model.weibull_gap.data();
      info.p = families::natural_count(info.family);
      info.mean = families::mean_parameter(v.family);
      info.start = start;
      info.count = v.coefficients ? v.coefficients + info.p - 1 : info.p;
      info.counts = v.family == FamilyCode::negbin || v.family == FamilyCode::zinegbin;
      // the working parameters' links: the coefficients' identity, then
      // those of the parameters the mean does not set
      for (std::size_t k = 0; k < v.coefficients; ++k) links_.push_back(families::Link::identity);
      for (std::size_t j = 0; j < info.p; ++j) {
        if (v.coefficients && int(j) == info.mean) continue;
        links_.push_back(families::natural_link(info.family, j));
      }
      start += info.count;
      info_.push_back(info);
    }
    n_par_ = start;
    theta_.resize(model.n_states * n_par_);
    w_.resize(theta_.size());
    caches_.resize(info_.size() * model.n_states);
  }

  bool unpack(const double* w, bool check) override {
    const std::size_t K = model_.n_states;
    for (std::size_t j = 0; j < n_par_; ++j) {
      for (std::size_t m = 0; m < K; ++m) {
        w_[m + j * K] = w[m + j * K];
        theta_[m + j * K] = families::link_natural(links_[j], w[m + j * K]);
      }
    }
    // the categorical probabilities, softmax(theta) with the first level
    // as reference, once per state
    for (std::size_t v = 0; v < info_.size(); ++v) {
      const Info& info = info_[v];
      if (info.v->family != FamilyCode::categorical) continue;
      eta_.resize(info.p);
      for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t j = 0; j < info.p; ++j) eta_[j] = par(m, info.start + j);
        std::vector<double>& p = cache(v, m).probabilities;
        p.resize(info.p + 1);
        rv::softmax(eta_.data(), info.p, p.data());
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
          const double f = factor(s, v, r, m);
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
    // the largest count of each variable, on which the negative
    // binomial's derivative in its size depends as R forms it
    tops_.assign(V, -rv::kInf);
    for (std::size_t v = 0; v < V; ++v) {
      if (!info_[v].counts) continue;
      for (std::size_t r = 0; r < n; ++r) {
        const double y = s.y(r, v);
        if (!std::isnan(y) && y > tops_[v]) tops_[v] = y;
      }
    }
    for (std::size_t m = 0; m < K; ++m) {
      std::fill(sums_.begin(), sums_.end(), rv::ColumnSum());
      for (std::size_t r = 0; r < n; ++r) {
        const double g = g_emis[s.at[r] + m * T];
        std::fill(d_.begin(), d_.end(), 0.0);
        // where a state's density is 0 its derivative is too (of far
        // smaller order), whatever the formula gives there (0 * Inf)
        if (!(emis[s.at[r] + m * T] == 0)) {
          if (joint_) {
            for (std::size_t v = 0; v < V; ++v) factors_[v] = factor(s, v, r, m);
          }
          for (std::size_t v = 0; v < V; ++v) {
            const Info& info = info_[v];
            if (std::isnan(s.y(r, v))) continue;
            double* d = d_.data() + info.start;
            derivative(s, v, r, m, d);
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
        out[m + j * K] = sums_[j].value() * families::link_dnatural(links_[j], w_[m + j * K]);
      }
    }
  }

 private:
  struct Info {
    const Variable* v = nullptr;
    families::Family family;
    std::size_t p = 0;      // the family's natural parameters
    int mean = -1;          // the one the mean sets
    std::size_t start = 0;  // the variable's first working parameter
    std::size_t count = 0;  // its working parameters
    bool counts = false;    // a negative binomial, whose size score reads the largest count
  };

  double par(std::size_t m, std::size_t j) const { return theta_[m + j * model_.n_states]; }
  families::StateCache& cache(std::size_t v, std::size_t m) {
    return caches_[v * model_.n_states + m];
  }

  // The spread of state m, from the parameters the mean does not set (with
  // covariates on the mean, the family's spread without it).
  double spread(const Info& info, std::size_t m) const {
    double a[families::kMaxNatural];
    const std::size_t c = info.v->coefficients;
    for (std::size_t j = 0, k = 0; j < info.p && j < families::kMaxNatural; ++j) {
      if (c && int(j) == info.mean) {
        a[j] = rv::kNaN;
        continue;
      }
      a[j] = par(m, info.start + (c ? c + k : j));
      ++k;
    }
    return families::variable_spread(info.family, a);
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

  // The family's natural parameters at observed row r, into a (none for
  // the categorical, whose probabilities are kept), and with covariates
  // the linear predictor and the mean.
  struct At {
    double eta = 0.0, mu = 0.0;
  };
  At natural_at(const Series& s, const Info& info, std::size_t r, std::size_t m, double* a) const {
    At at;
    if (info.v->family == FamilyCode::categorical) return at;
    const std::size_t c = info.v->coefficients;
    if (!c) {
      for (std::size_t j = 0; j < info.p; ++j) a[j] = par(m, info.start + j);
      return at;
    }
    at.eta = predictor(s, info, r, m);
    at.mu = families::link_natural(families::mean_link(info.v->family), at.eta);
    for (std::size_t j = 0, k = 0; j < info.p; ++j) {
      if (int(j) == info.mean) continue;
      a[j] = par(m, info.start + c + k);
      ++k;
    }
    families::set_from_mean(info.v->family, at.mu, a);
    return at;
  }

  // The binomial's number of trials at observed row r.
  double trials(const Series& s, const Info& info, std::size_t r) const {
    if (info.v->size_column >= 0) return s.x(r, std::size_t(info.v->size_column));
    return info.v->size;
  }

  // The factor of variable v at observed row r: its density, 1 where it
  // is missing.
  double factor(const Series& s, std::size_t v, std::size_t r, std::size_t m) {
    const Info& info = info_[v];
    const double y = s.y(r, v);
    if (std::isnan(y)) return 1.0;
    double a[families::kMaxNatural];
    natural_at(s, info, r, m, a);
    return families::variable_density(info.family, y, a, trials(s, info, r), cache(v, m));
  }

  // The derivative of variable v's density at observed row r with respect
  // to its working parameters' natural values: the family's gradient(),
  // and with covariates the chain rule of the regression family's
  // gradient() through the mean.
  void derivative(const Series& s, std::size_t v, std::size_t r, std::size_t m, double* d) {
    const Info& info = info_[v];
    const double y = s.y(r, v);
    double a[families::kMaxNatural];
    const At at = natural_at(s, info, r, m, a);
    const std::size_t c = info.v->coefficients;
    families::StateCache& state = cache(v, m);
    if (!c) {
      families::variable_gradient(info.family, y, a, trials(s, info, r), tops_[v], state, d);
      return;
    }
    double g[families::kMaxNatural], dset[families::kMaxNatural];
    bool has[families::kMaxNatural];
    families::variable_gradient(info.family, y, a, trials(s, info, r), tops_[v], state, g);
    const FamilyCode code = info.v->family;
    const double dset_mu = families::set_derivatives(code, at.mu, a, dset, has);
    const double dmu = families::link_dnatural(families::mean_link(code), at.eta);
    const double g_set = g[info.mean];
    const double d_mean = g_set * dset_mu * dmu;
    for (std::size_t k = 0; k < c; ++k) d[k] = d_mean * s.x(r, info.v->columns[k]);
    for (std::size_t j = 0, k = c; j < info.p; ++j) {
      if (int(j) == info.mean) continue;
      d[k] = g[j] + (has[j] ? g_set * dset[j] : 0.0);
      ++k;
    }
  }

  const Model& model_;
  bool joint_;
  std::vector<Info> info_;
  std::vector<families::Link> links_;
  std::size_t n_par_ = 0;
  std::vector<double> theta_, w_, factors_, d_, eta_, tops_;
  std::vector<rv::ColumnSum> sums_;
  std::vector<families::StateCache> caches_;
};

}  // namespace objective
}  // namespace quendal

#endif
