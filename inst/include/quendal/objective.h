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
// for the others.
#ifndef QUENDAL_OBJECTIVE_H
#define QUENDAL_OBJECTIVE_H

#include "exact_fp.h"

#include "codes.h"
#include "families.h"
#include "host.h"
#include "r_values.h"
#include "sojourn_tables.h"
#include "sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quendal {
namespace objective {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// The model, a plain description.

// One series: its length, its observed rows (at least one variable seen),
// the observations there (a column per variable, NaN where one is
// missing) and the rows of the emission design there; the sojourn and
// transition covariates by time point (empty without).
struct Series {
  std::size_t n_times = 0;
  std::vector<std::size_t> at;  // observed rows, 0-based, in order
  bool all = false;             // every row observed
  MatrixView y{nullptr, 0, 0};
  MatrixView x{nullptr, 0, 0};
  MatrixView sojourn_x{nullptr, 0, 0};
  MatrixView trans_x{nullptr, 0, 0};
  const double* trans_offset = nullptr;
};

// The family of one observed variable: a built-in one, with covariates on
// its mean when `coefficients` is not 0 (they take the place of the
// parameter the mean sets, in the design columns `columns`, with the
// design column `offset` added, if any), and the floor below which its
// spread may not go (NaN: none).
struct Variable {
  FamilyCode family = FamilyCode::normal;
  std::size_t coefficients = 0;
  std::vector<std::size_t> columns;
  std::ptrdiff_t offset = -1;
  double floor = rv::kNaN;
};

struct Model {
  std::size_t n_states = 1;
  // the working parameters, in this order
  std::size_t n_emission = 0, n_sojourn = 0, n_trans = 0, n_init = 0;
  std::vector<Series> series;
  EmissionForm emission = EmissionForm::single;
  std::vector<Variable> variables;
  bool joint = false;          // the variables of a matrix of observations (the joint family)
  SojournCode sojourn = SojournCode::geometric;
  int shift = 1;               // the shortest sojourn of the tabulated kinds
  std::size_t n_max = 0;       // the longest series: the length of the tables
  std::size_t max_length = 0;  // non-parametric: lengths with a probability of their own
  TransitionCode transitions = TransitionCode::fixed_moves;
  std::vector<std::vector<std::size_t>> moves;  // by state, 0-based
  std::vector<double> init_fixed;               // empty: estimated

  std::size_t n_par() const { return n_emission + n_sojourn + n_trans + n_init; }
  std::size_t n_values() const {
    std::size_t n = 0;
    for (const Series& s : series) n += s.at.size();
    return n;
  }
};

// ---------------------------------------------------------------------------
// The parts.

// The durations of one series: geometric (the probabilities of going on,
// the hidden Markov sweeps) or tables or Poisson means.
struct SeriesDurations {
  bool geometric = false;
  const double* stay = nullptr;
  Durations durations;
};

// The derivatives of a series' log-likelihood with respect to its
// durations, as the gradient sweeps give them: geometric `prob`, Poisson
// `mean` (one per state) or `mean_by_start` (T x K), or tables.
struct DurationGradient {
  const double* prob = nullptr;
  const double* mean = nullptr;
  std::size_t mean_size = 0;
  const double* mean_by_start = nullptr;
  std::size_t mean_rows = 0;
  const double* pmf = nullptr;
  std::size_t pmf_rows = 0;
  const double* surv = nullptr;
  std::size_t surv_rows = 0;
};

// The emissions: at the working emission parameters w (K x P, column-major
// as in the working vector), whether every state's spread is at its floor
// or above (asked with check only: the value's question, not the
// gradient's); the emission matrix of series i (T x K, column-major); the
// derivative of its log-likelihood with respect to w, from the derivative
// g_emis with respect to the emission matrix emis.
class EmissionPart {
 public:
  virtual ~EmissionPart() = default;
  virtual bool unpack(const double* w, bool check) = 0;
  virtual void matrix(std::size_t i, double* emis) = 0;
  virtual void gradient(std::size_t i, const double* g_emis, const double* emis, double* out) = 0;
};

// The sojourns: prepare() takes the working sojourn parameters (and
// whether derivatives will be asked for), once per evaluation; then the
// durations of each series, and the derivative of its log-likelihood with
// respect to the working parameters.  The durations' views stay valid
// until the next call.
class SojournPart {
 public:
  virtual ~SojournPart() = default;
  virtual void prepare(const double* w, bool derivatives) = 0;
  virtual SeriesDurations durations(std::size_t i) = 0;
  virtual void gradient(std::size_t i, const DurationGradient& g, double* out) = 0;
};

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
        out.durations.options = SweepOptions(0);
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
      for (const Variable& v : model_.variables) {
        const std::size_t p = families::parameter_count(int(v.family));
        if (p == 0) throw std::invalid_argument("unknown family");
        count += v.coefficients ? v.coefficients + p - 1 : p;
        if (v.columns.size() != v.coefficients) {
          throw std::invalid_argument("each coefficient needs a column of the design");
        }
      }
      if (model_.variables.empty() || count * K != model_.n_emission) {
        throw std::invalid_argument("the families must match the emission parameters");
      }
      const bool covariates = std::any_of(model_.variables.begin(), model_.variables.end(),
                                          [](const Variable& v) { return v.coefficients > 0; });
      for (const Series& s : model_.series) {
        if (s.y.rows != s.at.size() || s.y.cols != model_.variables.size()) {
          throw std::invalid_argument("y must have a row per observed time and a column per variable");
        }
        if (covariates && s.x.rows != s.at.size()) {
          throw std::invalid_argument("the emission design needs a row per observed time");
        }
        for (const Variable& v : model_.variables) {
          for (std::size_t c : v.columns) {
            if (c >= s.x.cols) throw std::invalid_argument("a design column is missing");
          }
          if (v.offset >= 0 && std::size_t(v.offset) >= s.x.cols) {
            throw std::invalid_argument("a design column is missing");
          }
        }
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
