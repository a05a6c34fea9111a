// What the package's routines compute, over plain views of their
// arguments, and the one policy behind all of them: each sweep runs over
// plain doubles first; when a value leaves the range where the plain sweep
// can lose nothing, or the terms it leaves out past the durations' support
// may not be negligible, again over numbers that carry their own exponent
// (arith.h); and at last over those numbers and every duration.  The glue
// in src/ converts R's objects into these views, calls, and wraps.
#ifndef QUENDAL_SWEEPS_H
#define QUENDAL_SWEEPS_H

#include "exact_fp.h"

#include "arith.h"
#include "codes.h"
#include "exact.h"
#include "first_sojourn.h"
#include "hmm.h"
#include "log_backward.h"
#include "log_forward.h"
#include "poisson_durations.h"
#include "table_durations.h"
#include "viterbi.h"
#include "wide.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quendal {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An argument as doubles in column-major order, with its shape: a matrix,
// an array of matrices (slices), or a vector (no dim), taken as one row.
struct ArrayView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::size_t rows = 0, cols = 0;
  std::size_t slices = 0;  // matrices in an array of three dimensions, else 0
  bool vector = false;
  MatrixView matrix() const { return {data, rows, cols}; }
};

// Throws std::invalid_argument("<name> <what>") unless ok.
inline void require(bool ok, const char* name, const char* what) {
  if (!ok) throw std::invalid_argument(std::string(name) + " " + what);
}

// The sweep options (codes.h) of a flag set.  Values from recurrences sum
// their upper tails from where the sums end, so they keep their ends;
// whole sweeps have none.
struct SweepOptions {
  bool whole = false, recurrence = false, negligible_ends = false;
  SweepOptions() = default;
  explicit SweepOptions(int flags)
      : whole(flags & int(SweepFlag::whole)),
        recurrence(flags & int(SweepFlag::recurrence)),
        negligible_ends(!recurrence && !whole && (flags & int(SweepFlag::negligible_ends))) {}
};

// The model's arguments other than the durations, checked for the shapes
// the sweeps read.
inline ModelView model_view(const ArrayView& init_dist, const ArrayView& trans,
                            const ArrayView& emis) {
  const std::size_t n_states = init_dist.size;
  require(!emis.vector && emis.rows >= 1 && emis.cols >= n_states, "emis",
          "must be a matrix with at least one row and one column per state");
  require(!trans.vector && trans.rows >= n_states && trans.cols >= n_states &&
              (!trans.slices || trans.slices >= emis.rows),
          "trans",
          "must be a matrix with one row and one column per state, or an array of one "
          "such matrix per time point");
  return {init_dist.data, trans.matrix(), emis.matrix(), uword(emis.rows), uword(n_states),
          trans.slices ? trans.rows * trans.cols : 0};
}

// Sojourn lengths: tables (pmf, surv) or Poisson means, and how to sweep;
// the first sojourn's as the others', or a table of its own (first).
struct Durations {
  DurationCode kind = DurationCode::table;
  ArrayView pmf, surv, mean;
  SweepOptions options;
  FirstSojourn first;

  bool poisson() const { return kind == DurationCode::poisson; }
  // The first sojourn's lengths when they are its own, else null.
  const FirstSojourn* first_sojourn() const { return first.given() ? &first : nullptr; }
  static void check_first(const ArrayView& pmf, const ArrayView& surv, std::size_t n_states) {
    require(!pmf.vector && pmf.cols >= n_states, "first pmf",
            "must be a matrix with one column per state");
    require(!surv.vector && surv.cols >= n_states, "first surv",
            "must be a matrix with one column per state");
  }
  // One mean per state, or a matrix by start time.
  static void check_mean(const ArrayView& mean, std::size_t n_times, std::size_t n_states) {
    require(mean.vector ? mean.cols >= n_states : mean.rows >= n_times && mean.cols >= n_states,
            "mean",
            "must have one entry per state, or one row per time point and one column per state");
  }
  static void check_tables(const ArrayView& pmf, const ArrayView& surv, std::size_t n_times,
                           std::size_t n_states) {
    require(!pmf.vector && pmf.rows + 1 >= n_times && pmf.cols >= n_states, "pmf",
            "must be a matrix with T - 1 rows and one column per state");
    require(!surv.vector && surv.rows >= n_times && surv.cols >= n_states, "surv",
            "must be a matrix with T rows and one column per state");
  }
  PoissonMeans means() const {
    return mean.vector ? PoissonMeans{mean.data, 0, 1} : PoissonMeans{mean.data, 1, mean.rows};
  }
  // Calls f with the durations' cells.
  template <class F>
  void visit_cells(const ModelView& model, F f, bool negligible = false) const {
    if (poisson()) {
      PoissonCells cells(means(), model.n_times, model.n_states, options.recurrence, negligible);
      f(cells);
    } else {
      TableCells cells(pmf.matrix(), surv.matrix(), model.n_times, negligible);
      f(cells);
    }
  }
  // Calls f with the duration rows of the sweeps that carry exponents;
  // with plain, the rows hold plain doubles, and with all_durations the
  // sweeps sum every start and end time (see RowSupply); with negligible,
  // the sums end where the values become negligible (Poisson means shared
  // by the start times, and tables).
  template <class F>
  void visit(const ModelView& model, F f, bool plain = false, bool all_durations = false,
             bool negligible = false) const {
    visit_cells(model, [&](auto& cells) {
      RowSupply<std::decay_t<decltype(cells)>> supply(cells, model.n_times, model.n_states, plain,
                                                      options.whole || all_durations);
      f(supply);
    }, negligible);
  }
};

// ---------------------------------------------------------------------------
// The policy.

// Runs sweep(arith) over plain doubles and, when it returns false, over wide
// numbers: the hidden Markov sweeps, whose duration needs no supply.
template <class Sweep>
void plain_then_wide(Sweep sweep) {
  if (!sweep(PlainArith{})) sweep(WideArith{});
}

// Runs sweep(arith, supply) over plain doubles and, when it returns false
// (a value left the range where the plain sweeps lose nothing, or the terms
// they leave out may not be negligible), again over wide numbers, and at
// last over wide numbers and every duration.  A fit's objective first sums
// only what is not negligible.  With wide_whole, the wide attempt sums
// every duration at once; without plain, it comes first.
template <class Sweep>
void plain_then_wide(const ModelView& view, const Durations& durations, Sweep sweep,
                     bool all_durations = false, bool wide_whole = false, bool plain = true) {
  auto attempt = [&](auto arith, bool whole, bool negligible = false) {
    constexpr bool kPlain = decltype(arith)::kPlain;
    bool done = false;
    durations.visit(view, [&](auto& supply) { done = sweep(arith, supply); }, kPlain,
                    all_durations || whole, negligible);
    return done;
  };
  if (plain && durations.options.negligible_ends && !all_durations &&
      attempt(PlainArith{}, false, true)) {
    return;
  }
  if (plain && attempt(PlainArith{}, false)) return;
  if (!wide_whole && attempt(WideArith{}, false)) return;
  attempt(WideArith{}, true);
}

// The forward and backward sweeps, plain then wide; the posterior always,
// the derivatives with respect to the durations with gradient.
// read(forward, back) is called once, with the sweeps that finished; back
// is null when the data are impossible under the model.  Derivatives with
// respect to every cell of a table (all_cells) need every duration, and
// Poisson terms left out cannot be bounded from the forward quantities
// alone: the wide backward sweep sums every duration then.
template <class Read>
void forward_backward(const ModelView& view, const Durations& durations, bool gradient,
                      bool all_cells, Read read) {
  plain_then_wide(view, durations, [&](auto arith, auto& supply) {
    using Arith = decltype(arith);
    // the derivative at a zero emission needs it as an infinitesimal
    ForwardSweep<Arith> forward(view, gradient, false, durations.first_sojourn());
    if (!forward.run(supply)) return false;
    BackwardResults<Arith> back;
    back.posterior = true;
    back.trans_gradient = gradient;
    back.table_gradient = gradient && !durations.poisson();
    back.mean_gradient = gradient && durations.poisson();
    back.first_gradient = gradient && durations.first.given();
    back.first_all_cells = all_cells;
    if (!forward.complete()) {
      read(forward, static_cast<const BackwardResults<Arith>*>(nullptr));
    } else {
      if (!run_backward(view, forward, supply, back)) return false;
      read(forward, &back);
    }
    return true;
  }, gradient && all_cells && !durations.poisson(), durations.poisson());
}

// ---------------------------------------------------------------------------
// The routines' computations.

// The exact recursion's factors, for a single transition matrix: tables as
// loop computes them, Poisson durations as iloop does (the means may be one
// per state), without iloop's limit on the length of the series; the
// shorter sums unless the options ask for whole sweeps.
inline std::vector<double> exact_scale(const ArrayView& init_dist, const ArrayView& trans,
                                       const ArrayView& emis, const Durations& durations) {
  require(!trans.slices, "trans", "must be a matrix (the exact recursion takes one)");
  const uword n_states = uword(init_dist.size);
  const SweepOptions& options = durations.options;
  if (durations.poisson()) {
    const ArrayView& mean = durations.mean;
    return poisson_scale(init_dist.data, n_states, trans.matrix(), durations.means(),
                         uword(mean.vector ? emis.rows : mean.rows), uword(mean.cols),
                         emis.matrix(), false, !options.whole, options.recurrence,
                         options.negligible_ends, durations.first_sojourn());
  }
  return table_recursion(init_dist.data, n_states, trans.matrix(), durations.pmf.matrix(),
                         durations.surv.matrix(), emis.matrix(), !options.whole,
                         durations.first_sojourn(), options.negligible_ends);
}

// Normalisers below 2^-450: the exact recursion's intermediates, near the
// product of two normalisers, may have left the normal range.
constexpr double kMaxExactScale = 0x1p450;

// The log-likelihood from the exact factors, -sum(log(scale)) formed as R
// forms it (the sum of the logarithms in a long double, in order), or
// nothing when a factor is not usable (not finite and positive, or above
// 2^450): the sweeps that carry their own exponents must then run.
inline std::optional<double> exact_loglik(const std::vector<double>& scale) {
  long double sum = 0.0;
  for (const double x : scale) {
    if (!(x > 0.0 && x <= kMaxExactScale)) return std::nullopt;
    sum += std::log(x);
  }
  // as R's sum() ends: beyond the double range is infinite
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double total = sum > std::numeric_limits<double>::max()    ? kInf
                       : sum < -std::numeric_limits<double>::max() ? -kInf
                                                                   : double(sum);
  return -total;
}

// The logarithms of the scaling factors, from the recursion that carries
// its own exponents: finite wherever the true factors are, +Inf at a time
// whose data are impossible, NaN after it.  The R functions come here when
// the exact factors are not usable, so the shorter sums over wide numbers
// go first, then every term where they cannot be shown to lose nothing.
// A matrix per time point has no exact recursion before this one, nor
// have Poisson values from recurrences: plain doubles go first then.
inline std::vector<double> log_scale(const ModelView& view, const Durations& durations) {
  std::vector<double> out;
  plain_then_wide(view, durations, [&](auto arith, auto& supply) {
    ForwardSweep<decltype(arith)> forward(view, false, false, durations.first_sojourn());
    const bool done = forward.run(supply);
    out = forward.log_scale();
    return done;
  }, false, false, view.varying_trans() || durations.options.recurrence);
  return out;
}

// Posterior state probabilities into out (T x K, column-major, NaN as
// given when the data are impossible under the model).
inline void posterior(const ModelView& view, const Durations& durations, double* out) {
  forward_backward(view, durations, false, false, [&](const auto& /*forward*/, const auto* back) {
    if (!back) return;
    for (uword m = 0; m < view.n_states; ++m) {
      for (uword t = 0; t < view.n_times; ++t) {
        out[t + std::size_t(m) * view.n_times] = back->state_probs.to_double_at(t, m);
      }
    }
  });
}

// One-step-ahead state probabilities into out (T x K, column-major): P(state
// m at t | the data before t), NaN after the data become impossible.
inline void predictive(const ModelView& view, const Durations& durations, double* out) {
  plain_then_wide(view, durations, [&](auto arith, auto& supply) {
    ForwardSweep<decltype(arith)> forward(view, false, true, durations.first_sojourn());
    if (!forward.run(supply)) return false;
    const std::vector<double>& p = forward.predictive();
    for (std::size_t t = 0; t < view.n_times; ++t) {
      for (std::size_t m = 0; m < view.n_states; ++m) {
        out[t + m * view.n_times] = p[t * view.n_states + m];
      }
    }
    return true;
  });
}

// Where the log-likelihood and its derivatives go, each in the shape of its
// argument (column-major, rows as given) and filled with NaN by the caller:
// the durations' part is mean (a vector), mean_by_start (a matrix) or pmf
// and surv, as the durations are; first_pmf and first_surv are the first
// sojourn's table, when it has its own (else null).
struct GradientOut {
  double loglik = kNaN;
  double* init_dist = nullptr;
  double* trans = nullptr;
  std::size_t trans_size = 0, trans_rows = 0;
  double* emis = nullptr;
  std::size_t emis_size = 0, emis_rows = 0;
  double* mean = nullptr;
  std::size_t mean_size = 0;
  double* mean_by_start = nullptr;
  std::size_t mean_by_start_size = 0, mean_rows = 0;
  double* pmf = nullptr;
  std::size_t pmf_size = 0, pmf_rows = 0;
  double* surv = nullptr;
  std::size_t surv_size = 0, surv_rows = 0;
  double* first_pmf = nullptr;
  std::size_t first_pmf_size = 0, first_pmf_rows = 0;
  double* first_surv = nullptr;
  std::size_t first_surv_size = 0, first_surv_rows = 0;
};

// The log-likelihood and its derivatives with respect to every input.  The
// derivative at a zero emission is the one-sided one (see ForwardSweep).
// Without all_cells, the derivatives with respect to the cells of a table
// beyond its zero tail are left at 0: what a caller needs whose tables are
// 0 there with derivative 0, at the cost of the support only.
inline void gradient(const ModelView& view, const Durations& durations, bool all_cells,
                     GradientOut& out) {
  const std::size_t n_times = view.n_times, n_states = view.n_states;
  forward_backward(view, durations, true, all_cells, [&](const auto& forward, const auto* back) {
    out.loglik = 0.0;
    for (double x : forward.log_scale()) {
      if (x == std::numeric_limits<double>::infinity()) {
        out.loglik = -x;
        break;
      }
      out.loglik -= x;
    }
    if (!back) return;
    const std::size_t stride = forward.stride();
    std::fill_n(out.trans, out.trans_size, 0.0);
    std::fill_n(out.emis, out.emis_size, 0.0);
    for (std::size_t m = 0; m < n_states; ++m) out.init_dist[m] = to_double(back->init_dist[m]);
    // one matrix, or one per time point (the last time's is never read)
    const std::size_t times = view.varying_trans() ? n_times - 1 : 1;
    for (std::size_t t = 0; t < times; ++t) {
      for (std::size_t l = 0; l < n_states; ++l) {
        for (std::size_t k = 0; k < n_states; ++k) {
          out.trans[t * view.trans_step + l + k * out.trans_rows] =
              to_double(back->trans[(t * n_states + l) * n_states + k].value());
        }
      }
    }
    for (std::size_t m = 0; m < n_states; ++m) {
      for (std::size_t t = 0; t < n_times; ++t) {
        const Wide per_unit = reciprocal(forward.emission(uword(t), uword(m)));
        out.emis[t + m * out.emis_rows] =
            to_double(quendal::times(back->state_probs.value(t, m), per_unit));
      }
    }
    if (out.mean) {
      for (std::size_t m = 0; m < n_states; ++m) {
        WideSum sum;
        for (std::size_t s = 0; s < n_times; ++s) sum.add(back->mean[s * stride + m]);
        out.mean[m] = to_double(sum.value());
      }
      for (std::size_t m = n_states; m < out.mean_size; ++m) out.mean[m] = 0.0;
    } else if (out.mean_by_start) {
      std::fill_n(out.mean_by_start, out.mean_by_start_size, 0.0);
      for (std::size_t m = 0; m < n_states; ++m) {
        for (std::size_t s = 0; s < n_times; ++s) {
          out.mean_by_start[s + m * out.mean_rows] = to_double(back->mean[s * stride + m]);
        }
      }
    } else {
      std::fill_n(out.pmf, out.pmf_size, 0.0);
      std::fill_n(out.surv, out.surv_size, 0.0);
      for (std::size_t m = 0; m < n_states; ++m) {
        for (std::size_t d = 0; d + 1 < n_times; ++d) {
          out.pmf[d + m * out.pmf_rows] = to_double(back->pmf.value(d, m));
        }
        for (std::size_t d = 0; d < n_times; ++d) {
          out.surv[d + m * out.surv_rows] = to_double(back->surv.value(d, m));
        }
      }
    }
    if (out.first_pmf && back->first_gradient) {
      // rows beyond the durations the sums reached have derivative 0 (or
      // are not read at all)
      std::fill_n(out.first_pmf, out.first_pmf_size, 0.0);
      std::fill_n(out.first_surv, out.first_surv_size, 0.0);
      const std::size_t reached = back->first_rows;
      for (std::size_t m = 0; m < n_states; ++m) {
        for (std::size_t d = 0; d < std::min({reached, out.first_pmf_rows, n_times - 1}); ++d) {
          out.first_pmf[d + m * out.first_pmf_rows] = to_double(back->first_pmf.value(d, m));
        }
        for (std::size_t d = 0; d < std::min(reached, out.first_surv_rows); ++d) {
          out.first_surv[d + m * out.first_surv_rows] = to_double(back->first_surv.value(d, m));
        }
      }
    }
  });
}

// The most probable segmentation (viterbi.h).
inline ViterbiPath viterbi(const ModelView& view, const Durations& durations) {
  ViterbiPath path;
  durations.visit_cells(view, [&](auto& cells) {
    path = run_viterbi(view, cells, durations.options.whole, durations.first_sojourn());
  });
  return path;
}

// ---------------------------------------------------------------------------
// Geometric sojourns: the hidden Markov recursions (hmm.h).

namespace hmm {

// The arguments, checked for shape.
inline Model model_of(const ArrayView& init_dist, const ArrayView& trans, const ArrayView& prob,
                      const ArrayView& emis) {
  const std::size_t n_states = init_dist.size;
  if (n_states < 1) throw std::invalid_argument("init_dist must have at least one entry");
  const std::size_t trans_rows = trans.vector ? trans.size : trans.rows;
  const std::size_t trans_cols = trans.vector ? 0 : trans.cols;
  const std::size_t emis_rows = emis.vector ? emis.size : emis.rows;
  const std::size_t emis_cols = emis.vector ? 0 : emis.cols;
  if (trans_rows != n_states || trans_cols != n_states ||
      (trans.slices && trans.slices < emis_rows)) {
    throw std::invalid_argument(
        "trans must be a matrix with one row and one column per state, or an array of one "
        "such matrix per time point");
  }
  if (prob.size != n_states || !prob.vector) {
    throw std::invalid_argument("prob must be a vector with one entry per state");
  }
  if (emis_cols != n_states || emis_rows < 1) {
    throw std::invalid_argument("emis must be a matrix with at least one row and one column per state");
  }
  return Model{init_dist.data, trans.data, prob.data, emis.data, emis_rows, n_states,
               trans.slices != 0};
}

// The log-likelihood from the logarithms of the factors: -Inf from the
// first impossible time on, NaN when a NaN comes first.  The logarithms
// are summed in a long double, as R's sum() does.
inline double loglik_of(const std::vector<double>& log_scale) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  long double sum = 0.0;
  for (const double x : log_scale) {
    if (x == kInf) return -x;
    if (std::isnan(x)) return kNaN;
    sum += x;
  }
  const double total = sum > std::numeric_limits<double>::max()    ? kInf
                       : sum < -std::numeric_limits<double>::max() ? -kInf
                                                                   : double(sum);
  return -total;
}

// The forward sweep's output: the factors 1 / P(y_t | y_<t) (T), their
// logarithms (T: +Inf at a time whose data are impossible, NaN after it),
// the log-likelihood (1), or P(state m at t | y_<t) (T x K, column-major,
// NaN in the rows after the data become impossible).
inline std::vector<double> forward_values(const Model& model, ForwardOutput what) {
  const std::size_t T = model.n_times, K = model.n_states;
  const bool predictive = what == ForwardOutput::predictive;
  std::vector<double> out;
  plain_then_wide([&](auto arith) {
    using Arith = decltype(arith);
    using N = typename Arith::Scalar;
    Forward<Arith> forward(model, predictive);
    if (!forward.run()) return false;
    const std::vector<double>& log_scale = forward.log_scale();
    if (what == ForwardOutput::loglik) {
      out.assign(1, loglik_of(log_scale));
    } else if (what == ForwardOutput::log_scale) {
      out = log_scale;
    } else if (what == ForwardOutput::scale) {
      out.assign(T, kNaN);
      for (std::size_t t = 0; t < T; ++t) {
        if constexpr (Arith::kPlain) {
          out[t] = forward.scale(t);
        } else {
          out[t] = std::exp(log_scale[t]);
        }
      }
    } else {
      out.assign(T * K, kNaN);
      for (std::size_t t = 0; t < forward.pred_rows(); ++t) {
        for (std::size_t m = 0; m < K; ++m) out[t + m * T] = N::value(forward.pred(t, m));
      }
    }
    return true;
  });
  return out;
}

// Where both sweeps write, filled with NaN by the caller: the posterior
// (T x K) without gradient; with it the log-likelihood and its derivatives
// with respect to init_dist (K), trans (as given), emis (T x K) and prob
// (K).  first_loglik is the log-likelihood of the first forward sweep
// that finished, the value forward_values() gives: when the backward
// sweep leaves the plain range, both run again over wide numbers, whose
// log-likelihood may differ in its last bits.
struct SmoothOut {
  double* posterior = nullptr;
  double loglik = kNaN;
  double first_loglik = kNaN;
  bool forward_done = false;
  double* init_dist = nullptr;
  double* trans = nullptr;
  std::size_t trans_size = 0;
  double* emis = nullptr;
  double* prob = nullptr;
};

inline void smooth(const Model& model, bool gradient, SmoothOut& out) {
  const std::size_t T = model.n_times, K = model.n_states;
  plain_then_wide([&](auto arith) {
    using Arith = decltype(arith);
    using N = typename Arith::Scalar;
    Forward<Arith> forward(model, gradient);
    if (!forward.run()) return false;
    out.loglik = loglik_of(forward.log_scale());
    if (!out.forward_done) {
      out.first_loglik = out.loglik;
      out.forward_done = true;
    }
    if (!forward.complete()) return true;
    Backward<Arith> backward(model, gradient);
    if (!backward.run(forward)) return false;
    if (!gradient) {
      for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t t = 0; t < T; ++t) {
          out.posterior[t + m * T] = N::value(N::mul(forward.filt(t, m), backward.back(t, m)));
        }
      }
      return true;
    }
    for (std::size_t m = 0; m < K; ++m) {
      out.init_dist[m] = N::value(N::mul(N::mul(N::of(model.emis_at(0, m)), backward.back(0, m)),
                                         forward.scale(0)));
      for (std::size_t t = 0; t < T; ++t) {
        out.emis[t + m * T] = N::value(N::mul(N::mul(forward.pred(t, m), backward.back(t, m)),
                                              forward.scale(t)));
      }
    }
    // A[l, k] = prob[l] [l == k] + (1 - prob[l]) trans[l, k], at each
    // time point when the transitions change with time
    const std::vector<double>& moves = backward.moves();
    std::fill_n(out.trans, out.trans_size, 0.0);
    const std::size_t times = model.varying_trans ? T - 1 : 1;
    for (std::size_t l = 0; l < K; ++l) {
      const double leave = 1.0 - model.prob[l];
      double d_prob = 0.0;
      for (std::size_t t = 0; t < times; ++t) {
        const double* d_a = moves.data() + t * K * K;
        double* d_trans = out.trans + t * K * K;
        d_prob += d_a[l * K + l] * (1.0 - model.trans_at(t, l, l));
        for (std::size_t k = 0; k < K; ++k) {
          d_trans[l + k * K] = leave * d_a[l * K + k];
          if (k != l) d_prob -= model.trans_at(t, l, k) * d_a[l * K + k];
        }
      }
      out.prob[l] = d_prob;
    }
    return true;
  });
}

}  // namespace hmm

}  // namespace quendal

#endif
