// The model of a fit's objective (objective.h), a plain description built
// once per fit, and the interfaces of its parts: the emissions and the
// sojourns, compiled (objective_emissions.h, objective_sojourns.h) or the
// host's (the R package's calls of R's own functions of a family or
// sojourn of the user's).
#ifndef QUENDAL_OBJECTIVE_MODEL_H
#define QUENDAL_OBJECTIVE_MODEL_H

#include "exact_fp.h"

#include "codes.h"
#include "forward.h"
#include "r_values.h"
#include "sweeps.h"

#include <cstddef>
#include <limits>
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

// The family of one observed variable: a built-in one (with a point mass
// at 0, `zero_mass`; its levels, for the categorical; the binomial's
// number of trials, `size`, or the design column that gives it by row,
// `size_column`), with covariates on its mean when `coefficients` is not
// 0 (they take the place of the parameter the mean sets, in the design
// columns `columns`, with the design column `offset` added, if any), and
// the floor below which its spread may not go (NaN: none).
struct Variable {
  FamilyCode family = FamilyCode::normal;
  bool zero_mass = false;
  std::size_t levels = 0;
  double size = rv::kNaN;
  std::ptrdiff_t size_column = -1;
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
  // what the families take from R besides (families::Family): the von
  // Mises' asymptotic series (12 coefficients for each of I0 and I1) and
  // the Weibull spread's series (23)
  std::vector<double> bessel0, bessel1, weibull_gap;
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

}  // namespace objective
}  // namespace quendal

#endif
