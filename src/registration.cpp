// The library's .Call routines and their registration with R.
//
// Each routine has the shape of an Rcpp-generated wrapper: arguments are
// converted left to right into Armadillo views of R's storage, the kernel
// runs, its row vector comes back as a 1 x n_times matrix, and any C++
// exception becomes an R condition raised with base R's stop().
#include "exact_fp.h"

#include <RcppArmadillo.h>

#include "kernels.h"
#include "log_backward.h"
#include "log_forward.h"
#include "poisson_durations.h"
#include "table_durations.h"
#include "viterbi.h"

#include <R_ext/Rdynload.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>

using RowArg = Rcpp::traits::input_parameter<const arma::Row<double>&>::type;
using MatArg = Rcpp::traits::input_parameter<const arma::Mat<double>&>::type;

namespace {

// Armadillo counts elements in 32 bits here, so a longer vector would be
// viewed through a silently truncated size.  Refuse it before its
// conversion, which for a non-double vector would also copy it.
SEXP addressable(SEXP x, const char* name) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: break;
    default: return x;  // not convertible at all; the conversion says so
  }
  const R_xlen_t n = Rf_xlength(x);
  constexpr R_xlen_t max_elements = 4294967295;
  if (n > max_elements) {
    throw std::length_error(std::string(name) + " has " + std::to_string(n) +
                            " elements, more than the 4294967295 that 32-bit indices can address");
  }
  return x;
}

// An argument of the internal routines, as doubles (R's coercion where it is
// another numeric type), with its shape.  A vector without dim is one row.
struct DoubleArg {
  explicit DoubleArg(SEXP x, const char* name) : values(addressable(x, name)), name(name) {
    const SEXP dim = Rf_getAttrib(values, R_DimSymbol);
    if (Rf_isMatrix(values) || (Rf_isArray(values) && Rf_length(dim) == 3)) {
      rows = INTEGER(dim)[0];
      cols = INTEGER(dim)[1];
      if (Rf_length(dim) == 3) slices = INTEGER(dim)[2];
    } else {
      rows = 1;
      cols = values.size();
      vector = true;
    }
  }
  const double* data() const { return values.begin(); }
  std::size_t size() const { return values.size(); }
  quendal::MatrixView view() const { return {data(), rows, cols}; }
  arma::Row<double> row() const { return arma::Row<double>(const_cast<double*>(data()), size(), false, true); }
  arma::Mat<double> mat() const {
    return arma::Mat<double>(const_cast<double*>(data()), rows, cols, false, true);
  }
  void require(bool ok, const char* what) const {
    if (!ok) throw std::invalid_argument(std::string(name) + " " + what);
  }

  Rcpp::NumericVector values;
  const char* name;
  std::size_t rows = 0, cols = 0;
  std::size_t slices = 0;  // matrices in an array of three dimensions, else 0
  bool vector = false;
};

SEXP list_element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) throw std::invalid_argument("durations must be a list");
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

// The arguments the internal routines share, with the shapes the sweeps read.
struct ModelArgs {
  ModelArgs(SEXP init_dist_sexp, SEXP trans_sexp, SEXP emis_sexp)
      : init_dist(init_dist_sexp, "init_dist"), trans(trans_sexp, "trans"), emis(emis_sexp, "emis") {
    const std::size_t n_states = init_dist.size();
    emis.require(!emis.vector && emis.rows >= 1 && emis.cols >= n_states,
                 "must be a matrix with at least one row and one column per state");
    trans.require(!trans.vector && trans.rows >= n_states && trans.cols >= n_states &&
                      (!trans.slices || trans.slices >= emis.rows),
                  "must be a matrix with one row and one column per state, or an array of one "
                  "such matrix per time point");
  }
  quendal::ModelView view() const {
    return {init_dist.data(), trans.view(), emis.view(), quendal::uword(emis.rows),
            quendal::uword(init_dist.size()), trans.slices ? trans.rows * trans.cols : 0};
  }
  DoubleArg init_dist, trans, emis;
};

// Sojourn lengths as the R object describes them: list(pmf, surv) or list(mean).
struct DurationArgs {
  DurationArgs(SEXP durations, std::size_t n_times, std::size_t n_states) {
    const SEXP mean_sexp = list_element(durations, "mean");
    poisson = mean_sexp != R_NilValue;
    // A test hook: durations with the attribute "whole_sweeps" are summed
    // over every start and end time, as if their probabilities never ended.
    whole = Rf_getAttrib(durations, Rf_install("whole_sweeps")) != R_NilValue;
    // A fit's objective: Poisson values from recurrences (see PoissonCells).
    recurrence = Rf_getAttrib(durations, Rf_install("values_by_recurrence")) != R_NilValue;
    // A fit's objective: sums that end where the values become negligible
    // (see PoissonSupport), tried first.  Values from recurrences sum
    // their upper tails from where the sums end, so they keep theirs;
    // whole sweeps have no ends.
    negligible_ends = !recurrence && !whole &&
                      Rf_getAttrib(durations, Rf_install("negligible_ends")) != R_NilValue;
    if (poisson) {
      mean.emplace(mean_sexp, "mean");
      mean->require(mean->vector ? mean->cols >= n_states
                                 : mean->rows >= n_times && mean->cols >= n_states,
                    "must have one entry per state, or one row per time point and one column per state");
    } else {
      pmf.emplace(list_element(durations, "pmf"), "pmf");
      surv.emplace(list_element(durations, "surv"), "surv");
      pmf->require(!pmf->vector && pmf->rows + 1 >= n_times && pmf->cols >= n_states,
                   "must be a matrix with T - 1 rows and one column per state");
      surv->require(!surv->vector && surv->rows >= n_times && surv->cols >= n_states,
                    "must be a matrix with T rows and one column per state");
    }
  }
  // Calls f with the durations' cells.
  template <class F>
  void visit_cells(const quendal::ModelView& model, F f, bool negligible = false) const {
    if (poisson) {
      quendal::PoissonCells cells(means(), model.n_times, model.n_states, recurrence, negligible);
      f(cells);
    } else {
      quendal::TableCells cells(pmf->view(), surv->view(), model.n_times);
      f(cells);
    }
  }
  // Calls f with the duration rows of the sweeps that carry exponents;
  // with plain, the rows hold plain doubles, and with all_durations the
  // sweeps sum every start and end time (see RowSupply); with negligible,
  // Poisson sums end where the values become negligible.
  template <class F>
  void visit(const quendal::ModelView& model, F f, bool plain = false,
             bool all_durations = false, bool negligible = false) const {
    visit_cells(model, [&](auto& cells) {
      quendal::RowSupply<std::decay_t<decltype(cells)>> supply(cells, model.n_times, model.n_states,
                                                               plain, whole || all_durations);
      f(supply);
    }, negligible);
  }
  quendal::PoissonMeans means() const {
    return mean->vector ? quendal::PoissonMeans{mean->data(), 0, 1}
                        : quendal::PoissonMeans{mean->data(), 1, mean->rows};
  }
  bool poisson, whole, recurrence, negligible_ends;
  std::optional<DoubleArg> pmf, surv, mean;
};

// Everything the internal routines take: the model and one series' durations.
struct SeriesArgs {
  SeriesArgs(SEXP init_dist, SEXP trans, SEXP durations_sexp, SEXP emis)
      : model(init_dist, trans, emis),
        durations(durations_sexp, model.emis.rows, model.init_dist.size()),
        view(model.view()) {}
  ModelArgs model;
  DurationArgs durations;
  quendal::ModelView view;
};

}  // namespace

RcppExport SEXP _Quendal_iloop(SEXP init_distSEXP, SEXP transSEXP, SEXP dur_meanSEXP,
                               SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  RowArg init_dist(addressable(init_distSEXP, "init_dist"));
  MatArg trans(addressable(transSEXP, "trans"));
  MatArg dur_mean(addressable(dur_meanSEXP, "dur_mean"));
  MatArg emis(addressable(emisSEXP, "emis"));
  rcpp_result_gen = Rcpp::wrap(iloop(init_dist, trans, dur_mean, emis));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Quendal_loop(SEXP init_distSEXP, SEXP transSEXP, SEXP dur_pmfSEXP,
                              SEXP dur_survSEXP, SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  RowArg init_dist(addressable(init_distSEXP, "init_dist"));
  MatArg trans(addressable(transSEXP, "trans"));
  MatArg dur_pmf(addressable(dur_pmfSEXP, "dur_pmf"));
  MatArg dur_surv(addressable(dur_survSEXP, "dur_surv"));
  MatArg emis(addressable(emisSEXP, "emis"));
  rcpp_result_gen = Rcpp::wrap(loop(init_dist, trans, dur_pmf, dur_surv, emis));
  return rcpp_result_gen;
  END_RCPP
}

namespace {

// A numeric (double or integer) matrix without a class, with exactly
// n_cols columns and at least n_rows rows.
bool numeric_matrix(SEXP x, R_xlen_t n_rows, R_xlen_t n_cols) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || OBJECT(x) || !Rf_isMatrix(x)) return false;
  const int* dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  return dim[1] == n_cols && dim[0] >= n_rows;
}

bool has_na(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (TYPEOF(x) == INTSXP) {
    const int* v = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (v[i] == NA_INTEGER) return true;
    }
    return false;
  }
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (R_IsNA(v[i])) return true;
  }
  return false;
}

// Whether emis and durations have exactly the shapes the R functions
// accept for a model of n_states states (their argument checks, in short).
bool series_fits(SEXP durations, SEXP emis, R_xlen_t n_states) {
  if (!numeric_matrix(emis, 1, n_states) || has_na(emis) || TYPEOF(durations) != VECSXP) return false;
  const R_xlen_t n_times = INTEGER(Rf_getAttrib(emis, R_DimSymbol))[0];
  if (Rf_inherits(durations, "duration_table")) {
    return numeric_matrix(list_element(durations, "pmf"), n_times - 1, n_states) &&
           numeric_matrix(list_element(durations, "surv"), n_times, n_states);
  }
  if (!Rf_inherits(durations, "duration_poisson")) return false;
  const SEXP mean = list_element(durations, "mean");
  if (Rf_getAttrib(mean, R_DimSymbol) != R_NilValue) return numeric_matrix(mean, n_times, n_states);
  return (TYPEOF(mean) == REALSXP || TYPEOF(mean) == INTSXP) && !OBJECT(mean) &&
         Rf_xlength(mean) == n_states;
}

// The exact recursion on arguments that series_fits() accepted.
arma::Row<double> exact_scale(SEXP init_dist, SEXP trans, SEXP durations_sexp, SEXP emis) {
  const SeriesArgs args(init_dist, trans, durations_sexp, emis);
  const ModelArgs& model = args.model;
  model.trans.require(!model.trans.slices, "must be a matrix (the exact recursion takes one)");
  const DurationArgs& durations = args.durations;
  if (durations.poisson) {
    return quendal::poisson_scale(model.init_dist.row(), model.trans.mat(), durations.means(),
                                  durations.mean->vector ? model.emis.rows : durations.mean->rows,
                                  durations.mean->cols, model.emis.mat(), false, !durations.whole,
                                  durations.recurrence, durations.negligible_ends);
  }
  if (durations.whole) {
    return loop(model.init_dist.row(), model.trans.mat(), durations.pmf->mat(), durations.surv->mat(),
                model.emis.mat());
  }
  return quendal::table_scale(model.init_dist.row(), model.trans.mat(), durations.pmf->mat(),
                              durations.surv->mat(), model.emis.mat());
}

}  // namespace

// The scaling factors of the exact recursion, as a plain vector, for the
// package's R functions: tables as loop computes them, Poisson durations as
// iloop does (the means may be one per state), without iloop's limit on
// the length of the series.  It returns NULL, at once, when emis or the
// durations are not exactly what the R functions accept, so that a call
// from an optimiser need not check them in R first; R then says what is
// wrong.  init_dist and trans are checked by R.
RcppExport SEXP _Quendal_scale(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                               SEXP emisSEXP) {
  BEGIN_RCPP
  if (!series_fits(durationsSEXP, emisSEXP, Rf_xlength(init_distSEXP))) return R_NilValue;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const arma::Row<double> scale = exact_scale(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  rcpp_result_gen = Rcpp::NumericVector(scale.begin(), scale.end());
  return rcpp_result_gen;
  END_RCPP
}

// The log-likelihood from the exact factors, -sum(log(scale)) formed as R
// forms it (the sum of the logarithms in a long double, in order), so that
// it is identical to R's value.  NULL as _Quendal_scale gives it, and FALSE
// when a factor is not usable (not finite and positive, or above 2^450);
// the R functions then turn to the recursion that carries its own
// exponents.
RcppExport SEXP _Quendal_loglik(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                SEXP emisSEXP) {
  BEGIN_RCPP
  if (!series_fits(durationsSEXP, emisSEXP, Rf_xlength(init_distSEXP))) return R_NilValue;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const arma::Row<double> scale = exact_scale(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  // Normalisers below 2^-450: the recursion's intermediates, near the
  // product of two normalisers, may have left the normal range (see
  // max_fast_scale in R/likelihood.R).
  const double max_scale = std::ldexp(1.0, 450);
  long double sum = 0.0;
  for (const double x : scale) {
    if (!(x > 0.0 && x <= max_scale)) {
      rcpp_result_gen = Rcpp::LogicalVector::create(false);
      return rcpp_result_gen;
    }
    sum += std::log(x);
  }
  // as R's sum() ends: beyond the double range is infinite
  const double total = sum > std::numeric_limits<double>::max()    ? R_PosInf
                       : sum < -std::numeric_limits<double>::max() ? R_NegInf
                                                                   : double(sum);
  rcpp_result_gen = Rcpp::NumericVector::create(-total);
  return rcpp_result_gen;
  END_RCPP
}

namespace {

Rcpp::NumericMatrix matrix_of(std::size_t rows, std::size_t cols, double fill) {
  Rcpp::NumericMatrix out{int(rows), int(cols)};
  std::fill(out.begin(), out.end(), fill);
  return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs sweep(arith, supply) over plain doubles and, when it returns false
// (a value left the range where the plain sweeps lose nothing, or the terms
// they leave out may not be negligible), again over wide numbers, and at
// last over wide numbers and every duration.  With wide_whole, the wide
// attempt sums every duration at once; without plain, it comes first.
template <class Sweep>
void plain_then_wide(const quendal::ModelView& view, const DurationArgs& durations, Sweep sweep,
                     bool all_durations = false, bool wide_whole = false, bool plain = true) {
  auto attempt = [&](auto arith, bool whole, bool negligible = false) {
    constexpr bool kPlain = std::is_same<decltype(arith), quendal::PlainArith>::value;
    bool done = false;
    durations.visit(view, [&](auto& supply) { done = sweep(arith, supply); }, kPlain,
                    all_durations || whole, negligible);
    return done;
  };
  // a fit's objective first sums only what is not negligible
  if (plain && durations.negligible_ends && !all_durations &&
      attempt(quendal::PlainArith{}, false, true)) {
    return;
  }
  if (plain && attempt(quendal::PlainArith{}, false)) return;
  if (!wide_whole && attempt(quendal::WideArith{}, false)) return;
  attempt(quendal::WideArith{}, true);
}

// The forward and backward sweeps, plain then wide; the posterior always,
// the derivatives with respect to the durations with gradient.
// read(forward, back) is called once, with the sweeps that finished; back
// is null when the data are impossible under the model.
template <class Read>
void forward_backward(const quendal::ModelView& view, const DurationArgs& durations,
                      bool gradient, bool all_cells, Read read) {
  plain_then_wide(view, durations, [&](auto arith, auto& supply) {
    using Arith = decltype(arith);
    // the derivative at a zero emission needs it as an infinitesimal
    quendal::ForwardSweep<Arith> forward(view, gradient);
    if (!forward.run(supply)) return false;
    quendal::BackwardResults<Arith> back;
    back.posterior = true;
    back.trans_gradient = gradient;
    back.table_gradient = gradient && !durations.poisson;
    back.mean_gradient = gradient && durations.poisson;
    if (!forward.complete()) {
      read(forward, static_cast<const quendal::BackwardResults<Arith>*>(nullptr));
    } else {
      if (!quendal::run_backward(view, forward, supply, back)) return false;
      read(forward, &back);
    }
    return true;
  }, gradient && all_cells && !durations.poisson, durations.poisson);
}

}  // namespace

// The logarithms of the scaling factors, from the recursion that carries
// its own exponents: finite wherever the true factors are, +Inf at a time
// whose data are impossible, NaN after it.  The R functions come here when
// the exact factors are not usable, so the shorter sums over wide numbers
// go first, then every term where they cannot be shown to lose nothing.
// A matrix per time point has no exact recursion before this one, nor
// have Poisson values from recurrences: plain doubles go first then.
RcppExport SEXP _Quendal_log_scale(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                   SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  const quendal::ModelView& view = args.view;
  std::vector<double> log_scale;
  plain_then_wide(view, args.durations, [&](auto arith, auto& supply) {
    quendal::ForwardSweep<decltype(arith)> forward(view);
    const bool done = forward.run(supply);
    log_scale = forward.log_scale();
    return done;
  }, false, false, view.varying_trans() || args.durations.recurrence);
  rcpp_result_gen = Rcpp::wrap(log_scale);
  return rcpp_result_gen;
  END_RCPP
}

// Posterior state probabilities, a T x K matrix: entry (t, m) is the
// probability of state m at t given all the data.  NaN throughout when the
// data are impossible under the model.
RcppExport SEXP _Quendal_posterior(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                   SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  const DurationArgs& durations = args.durations;
  const quendal::ModelView& view = args.view;
  Rcpp::NumericMatrix out = matrix_of(view.n_times, view.n_states, kNaN);
  forward_backward(view, durations, false, false, [&](const auto& /*forward*/, const auto* back) {
    if (!back) return;
    for (quendal::uword m = 0; m < view.n_states; ++m) {
      for (quendal::uword t = 0; t < view.n_times; ++t) {
        out(t, m) = back->state_probs.to_double_at(t, m);
      }
    }
  });
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}

namespace {

// The log-likelihood and its derivatives with respect to every input, each
// in the shape given: list(loglik, init_dist, trans, emis, pmf, surv) for
// tables, list(loglik, init_dist, trans, emis, mean) for Poisson durations.
// The derivative at a zero emission is the one-sided one (see ForwardSweep).
// Without all_cells, the derivatives with respect to the cells of a table
// beyond its zero tail are left at 0: what a caller needs whose tables are
// 0 there with derivative 0, at the cost of the support only.
SEXP gradient(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP, SEXP emisSEXP,
              bool all_cells) {
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  const ModelArgs& model = args.model;
  const DurationArgs& durations = args.durations;
  const quendal::ModelView& view = args.view;
  const std::size_t n_times = view.n_times, n_states = view.n_states;
  double loglik = kNaN;
  Rcpp::NumericVector init(int(n_states), kNaN);
  Rcpp::NumericVector trans(model.trans.size(), kNaN);
  trans.attr("dim") = Rf_getAttrib(transSEXP, R_DimSymbol);
  Rcpp::NumericMatrix emis = matrix_of(model.emis.rows, model.emis.cols, kNaN);
  Rcpp::NumericVector mean;
  Rcpp::NumericMatrix mean_by_start, pmf, surv;
  const DoubleArg* given_mean = durations.poisson ? &*durations.mean : nullptr;
  if (given_mean && given_mean->vector) {
    mean = Rcpp::NumericVector(int(given_mean->size()), kNaN);
  } else if (given_mean) {
    mean_by_start = matrix_of(given_mean->rows, given_mean->cols, kNaN);
  } else {
    pmf = matrix_of(durations.pmf->rows, durations.pmf->cols, kNaN);
    surv = matrix_of(durations.surv->rows, durations.surv->cols, kNaN);
  }

  forward_backward(view, durations, true, all_cells, [&](const auto& forward, const auto* back) {
    loglik = 0.0;
    for (double x : forward.log_scale()) {
      if (x == std::numeric_limits<double>::infinity()) {
        loglik = -x;
        break;
      }
      loglik -= x;
    }
    if (!back) return;
    const std::size_t stride = forward.stride();
    auto zero = [](auto& x) { std::fill(x.begin(), x.end(), 0.0); };
    zero(trans);
    zero(emis);
    for (std::size_t m = 0; m < n_states; ++m) init[m] = quendal::to_double(back->init_dist[m]);
    // one matrix, or one per time point (the last time's is never read)
    const std::size_t times = view.varying_trans() ? n_times - 1 : 1;
    for (std::size_t t = 0; t < times; ++t) {
      for (std::size_t l = 0; l < n_states; ++l) {
        for (std::size_t k = 0; k < n_states; ++k) {
          trans[t * view.trans_step + l + k * model.trans.rows] =
              quendal::to_double(back->trans[(t * n_states + l) * n_states + k].value());
        }
      }
    }
    for (std::size_t m = 0; m < n_states; ++m) {
      for (std::size_t t = 0; t < n_times; ++t) {
        const quendal::Wide per_unit = quendal::reciprocal(forward.emission(t, m));
        emis(t, m) = quendal::to_double(quendal::times(back->state_probs.value(t, m), per_unit));
      }
    }
    if (mean.size()) {
      for (std::size_t m = 0; m < n_states; ++m) {
        quendal::WideSum sum;
        for (std::size_t s = 0; s < n_times; ++s) sum.add(back->mean[s * stride + m]);
        mean[m] = quendal::to_double(sum.value());
      }
      for (R_xlen_t m = n_states; m < mean.size(); ++m) mean[m] = 0.0;
    } else if (mean_by_start.size()) {
      zero(mean_by_start);
      for (std::size_t m = 0; m < n_states; ++m) {
        for (std::size_t s = 0; s < n_times; ++s) {
          mean_by_start(s, m) = quendal::to_double(back->mean[s * stride + m]);
        }
      }
    } else {
      zero(pmf);
      zero(surv);
      for (std::size_t m = 0; m < n_states; ++m) {
        for (std::size_t d = 0; d + 1 < n_times; ++d) pmf(d, m) = quendal::to_double(back->pmf.value(d, m));
        for (std::size_t d = 0; d < n_times; ++d) surv(d, m) = quendal::to_double(back->surv.value(d, m));
      }
    }
  });

  Rcpp::List out = Rcpp::List::create(Rcpp::Named("loglik") = loglik, Rcpp::Named("init_dist") = init,
                                      Rcpp::Named("trans") = trans, Rcpp::Named("emis") = emis);
  if (given_mean) {
    out["mean"] = given_mean->vector ? Rcpp::RObject(mean) : Rcpp::RObject(mean_by_start);
  } else {
    out["pmf"] = pmf;
    out["surv"] = surv;
  }
  rcpp_result_gen = out;
  return rcpp_result_gen;
}

}  // namespace

RcppExport SEXP _Quendal_gradient(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                  SEXP emisSEXP) {
  BEGIN_RCPP
  return gradient(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, true);
  END_RCPP
}

// The same, with the derivatives of a table inside its support only.
RcppExport SEXP _Quendal_gradient_support(SEXP init_distSEXP, SEXP transSEXP,
                                          SEXP durationsSEXP, SEXP emisSEXP) {
  BEGIN_RCPP
  return gradient(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, false);
  END_RCPP
}

// One-step-ahead state probabilities, a T x K matrix: entry (t, m) is the
// probability of state m at t given the data before t.  Rows after the
// data become impossible under the model are NaN.
RcppExport SEXP _Quendal_predictive(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                    SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  const DurationArgs& durations = args.durations;
  const quendal::ModelView& view = args.view;
  Rcpp::NumericMatrix out = matrix_of(view.n_times, view.n_states, kNaN);
  plain_then_wide(view, durations, [&](auto arith, auto& supply) {
    quendal::ForwardSweep<decltype(arith)> forward(view, false, true);
    if (!forward.run(supply)) return false;
    const std::vector<double>& p = forward.predictive();
    for (std::size_t t = 0; t < view.n_times; ++t) {
      for (std::size_t m = 0; m < view.n_states; ++m) out(t, m) = p[t * view.n_states + m];
    }
    return true;
  });
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}

// The most probable state sequence (1-based states) with the attribute
// "log_prob", the log joint probability of that path and the data; NA
// throughout and -Inf when no path has positive probability.
RcppExport SEXP _Quendal_viterbi(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                 SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP);
  const DurationArgs& durations = args.durations;
  const quendal::ModelView& view = args.view;
  quendal::ViterbiPath path;
  durations.visit_cells(view, [&](auto& cells) { path = quendal::run_viterbi(view, cells, durations.whole); });
  Rcpp::IntegerVector out(int(view.n_times), NA_INTEGER);
  for (std::size_t t = 0; t < path.states.size(); ++t) out[t] = path.states[t] + 1;
  out.attr("log_prob") = path.log_prob;
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}

// The built-in emission families, in families.cpp.
RcppExport SEXP _Quendal_builtin_emission(SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_builtin_gradient_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

// Negative binomial sojourn tables, in negbin.cpp.
RcppExport SEXP _Quendal_negbin_columns(SEXP, SEXP, SEXP, SEXP);

// Geometric sojourns, in hmm.cpp.
RcppExport SEXP _Quendal_hmm_forward(SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_hmm_smooth(SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_hmm_viterbi(SEXP, SEXP, SEXP, SEXP);

// In order of name, then the end marker.
static const R_CallMethodDef CallEntries[] = {
    {"_Quendal_builtin_emission", (DL_FUNC)&_Quendal_builtin_emission, 5},
    {"_Quendal_builtin_gradient_sums", (DL_FUNC)&_Quendal_builtin_gradient_sums, 6},
    {"_Quendal_gradient", (DL_FUNC)&_Quendal_gradient, 4},
    {"_Quendal_gradient_support", (DL_FUNC)&_Quendal_gradient_support, 4},
    {"_Quendal_hmm_forward", (DL_FUNC)&_Quendal_hmm_forward, 5},
    {"_Quendal_hmm_smooth", (DL_FUNC)&_Quendal_hmm_smooth, 5},
    {"_Quendal_hmm_viterbi", (DL_FUNC)&_Quendal_hmm_viterbi, 4},
    {"_Quendal_iloop", (DL_FUNC)&_Quendal_iloop, 4},
    {"_Quendal_log_scale", (DL_FUNC)&_Quendal_log_scale, 4},
    {"_Quendal_loglik", (DL_FUNC)&_Quendal_loglik, 4},
    {"_Quendal_loop", (DL_FUNC)&_Quendal_loop, 5},
    {"_Quendal_negbin_columns", (DL_FUNC)&_Quendal_negbin_columns, 4},
    {"_Quendal_posterior", (DL_FUNC)&_Quendal_posterior, 4},
    {"_Quendal_predictive", (DL_FUNC)&_Quendal_predictive, 4},
    {"_Quendal_scale", (DL_FUNC)&_Quendal_scale, 4},
    {"_Quendal_viterbi", (DL_FUNC)&_Quendal_viterbi, 4},
    {NULL, NULL, 0}};

RcppExport void R_init_Quendal(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
