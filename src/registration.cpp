// The library's .Call routines and their registration with R: the glue
// between R's objects and the core (inst/include/quendal/).
//
// Each routine has the shape of an Rcpp-generated wrapper: arguments are
// converted left to right into views of R's storage (doubles, R's coercion
// for other numeric types), the core runs, its result comes back as an R
// object, and any C++ exception becomes an R condition raised with base
// R's stop().  The sweep routines take the kind of the durations and the
// sweep options (inst/include/quendal/codes.h, R/enum.R) as arguments of
// their own, decided by the R functions.
#include "exact_fp.h"

#include <RcppArmadillo.h>

#include "kernels.h"

#include <quendal/codes.h>
#include <quendal/sweeps.h>

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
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
  explicit DoubleArg(SEXP x, const char* name) : DoubleArg(Rcpp::NumericVector(addressable(x, name))) {}
  // Without the limit of 32-bit indices, which the hidden Markov routines
  // do not have.
  explicit DoubleArg(Rcpp::NumericVector x) : values(x) {
    const SEXP dim = Rf_getAttrib(values, R_DimSymbol);
    view.data = values.begin();
    view.size = values.size();
    if (Rf_isMatrix(values) || (Rf_isArray(values) && Rf_length(dim) == 3)) {
      view.rows = INTEGER(dim)[0];
      view.cols = INTEGER(dim)[1];
      if (Rf_length(dim) == 3) view.slices = INTEGER(dim)[2];
    } else {
      view.rows = 1;
      view.cols = view.size;
      view.vector = true;
    }
  }
  Rcpp::NumericVector values;
  quendal::ArrayView view;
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

// The kind of durations a routine was given (codes.h), or nothing for any
// other value.
std::optional<quendal::DurationCode> duration_code(SEXP kind) {
  if (TYPEOF(kind) != INTSXP || Rf_xlength(kind) != 1) return std::nullopt;
  switch (INTEGER(kind)[0]) {
    case int(quendal::DurationCode::table): return quendal::DurationCode::table;
    case int(quendal::DurationCode::poisson): return quendal::DurationCode::poisson;
    default: return std::nullopt;
  }
}

quendal::DurationCode required_code(SEXP kind) {
  const auto code = duration_code(kind);
  if (!code) throw std::invalid_argument("kind must be the code of table or Poisson durations");
  return *code;
}

int sweep_flags(SEXP options) {
  if (TYPEOF(options) != INTSXP || Rf_xlength(options) != 1 || INTEGER(options)[0] == NA_INTEGER) {
    throw std::invalid_argument("options must be one integer of sweep flags");
  }
  return INTEGER(options)[0];
}

// Sojourn lengths as the R object describes them: list(pmf, surv) for
// tables, list(mean) for Poisson durations; the first sojourn's, NULL for
// the others' or list(pmf, surv), a table of its own.
struct DurationArgs {
  DurationArgs(SEXP durations_sexp, quendal::DurationCode kind, int flags, std::size_t n_times,
               std::size_t n_states, SEXP first_sexp) {
    durations.kind = kind;
    durations.options = quendal::SweepOptions(flags);
    if (durations.poisson()) {
      mean.emplace(list_element(durations_sexp, "mean"), "mean");
      quendal::Durations::check_mean(mean->view, n_times, n_states);
      durations.mean = mean->view;
    } else {
      pmf.emplace(list_element(durations_sexp, "pmf"), "pmf");
      surv.emplace(list_element(durations_sexp, "surv"), "surv");
      quendal::Durations::check_tables(pmf->view, surv->view, n_times, n_states);
      durations.pmf = pmf->view;
      durations.surv = surv->view;
    }
    if (first_sexp != R_NilValue) {
      if (TYPEOF(first_sexp) != VECSXP) throw std::invalid_argument("first must be NULL or a list");
      first_pmf.emplace(list_element(first_sexp, "pmf"), "pmf");
      first_surv.emplace(list_element(first_sexp, "surv"), "surv");
      quendal::Durations::check_first(first_pmf->view, first_surv->view, n_states);
      durations.first = quendal::FirstSojourn(first_pmf->view.matrix(), first_surv->view.matrix(),
                                              quendal::uword(n_times), quendal::uword(n_states));
    }
  }
  std::optional<DoubleArg> pmf, surv, mean, first_pmf, first_surv;
  quendal::Durations durations;
};

// Everything the internal routines take: the model and one series' durations.
struct SeriesArgs {
  SeriesArgs(SEXP init_dist_sexp, SEXP trans_sexp, SEXP durations_sexp, SEXP emis_sexp,
             SEXP kind, SEXP options, SEXP first)
      : init_dist(init_dist_sexp, "init_dist"),
        trans(trans_sexp, "trans"),
        emis(emis_sexp, "emis"),
        view(quendal::model_view(init_dist.view, trans.view, emis.view)),
        durations_args(durations_sexp, required_code(kind), sweep_flags(options), emis.view.rows,
                       init_dist.view.size, first),
        durations(durations_args.durations) {}
  DoubleArg init_dist, trans, emis;
  quendal::ModelView view;
  DurationArgs durations_args;
  const quendal::Durations& durations;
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

// Whether emis and durations (of the kind given), and the first sojourn's
// table if any, have exactly the shapes the R functions accept for a model
// of n_states states (their argument checks, in short).
bool series_fits(SEXP durations, SEXP emis, SEXP kind, R_xlen_t n_states, SEXP first) {
  const auto code = duration_code(kind);
  if (!code || !numeric_matrix(emis, 1, n_states) || has_na(emis) || TYPEOF(durations) != VECSXP) {
    return false;
  }
  if (first != R_NilValue &&
      (TYPEOF(first) != VECSXP || !numeric_matrix(list_element(first, "pmf"), 0, n_states) ||
       !numeric_matrix(list_element(first, "surv"), 1, n_states))) {
    return false;
  }
  const R_xlen_t n_times = INTEGER(Rf_getAttrib(emis, R_DimSymbol))[0];
  if (*code == quendal::DurationCode::table) {
    return numeric_matrix(list_element(durations, "pmf"), n_times - 1, n_states) &&
           numeric_matrix(list_element(durations, "surv"), n_times, n_states);
  }
  const SEXP mean = list_element(durations, "mean");
  if (Rf_getAttrib(mean, R_DimSymbol) != R_NilValue) return numeric_matrix(mean, n_times, n_states);
  return (TYPEOF(mean) == REALSXP || TYPEOF(mean) == INTSXP) && !OBJECT(mean) &&
         Rf_xlength(mean) == n_states;
}

// The exact recursion on arguments that series_fits() accepted.
std::vector<double> exact_scale(SEXP init_dist, SEXP trans, SEXP durations, SEXP emis, SEXP kind,
                                SEXP options, SEXP first) {
  const SeriesArgs args(init_dist, trans, durations, emis, kind, options, first);
  return quendal::exact_scale(args.init_dist.view, args.trans.view, args.emis.view, args.durations);
}

Rcpp::NumericMatrix matrix_of(std::size_t rows, std::size_t cols, double fill) {
  Rcpp::NumericMatrix out{int(rows), int(cols)};
  std::fill(out.begin(), out.end(), fill);
  return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The scaling factors of the exact recursion, as a plain vector, for the
// package's R functions: tables as loop computes them, Poisson durations as
// iloop does (the means may be one per state), without iloop's limit on
// the length of the series.  It returns NULL, at once, when emis or the
// durations are not exactly what the R functions accept, so that a call
// from an optimiser need not check them in R first; R then says what is
// wrong.  init_dist and trans are checked by R.
RcppExport SEXP _Quendal_scale(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                               SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP, SEXP firstSEXP) {
  BEGIN_RCPP
  if (!series_fits(durationsSEXP, emisSEXP, kindSEXP, Rf_xlength(init_distSEXP), firstSEXP)) {
    return R_NilValue;
  }
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const std::vector<double> scale = exact_scale(init_distSEXP, transSEXP, durationsSEXP, emisSEXP,
                                                kindSEXP, optionsSEXP, firstSEXP);
  rcpp_result_gen = Rcpp::NumericVector(scale.begin(), scale.end());
  return rcpp_result_gen;
  END_RCPP
}

// The log-likelihood from the exact factors, formed as R forms it, so that
// it is identical to R's value (quendal::exact_loglik()).  NULL as
// _Quendal_scale gives it, and FALSE when a factor is not usable; the R
// functions then turn to the recursion that carries its own exponents.
RcppExport SEXP _Quendal_loglik(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP, SEXP firstSEXP) {
  BEGIN_RCPP
  if (!series_fits(durationsSEXP, emisSEXP, kindSEXP, Rf_xlength(init_distSEXP), firstSEXP)) {
    return R_NilValue;
  }
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const std::optional<double> loglik = quendal::exact_loglik(exact_scale(
      init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP, firstSEXP));
  if (loglik) {
    rcpp_result_gen = Rcpp::NumericVector::create(*loglik);
  } else {
    rcpp_result_gen = Rcpp::LogicalVector::create(false);
  }
  return rcpp_result_gen;
  END_RCPP
}

// The logarithms of the scaling factors, from the recursion that carries
// its own exponents (quendal::log_scale()).
RcppExport SEXP _Quendal_log_scale(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                   SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP,
                                   SEXP firstSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                        firstSEXP);
  rcpp_result_gen = Rcpp::wrap(quendal::log_scale(args.view, args.durations));
  return rcpp_result_gen;
  END_RCPP
}

// Posterior state probabilities, a T x K matrix: entry (t, m) is the
// probability of state m at t given all the data.  NaN throughout when the
// data are impossible under the model.
RcppExport SEXP _Quendal_posterior(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                   SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP,
                                   SEXP firstSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                        firstSEXP);
  Rcpp::NumericMatrix out = matrix_of(args.view.n_times, args.view.n_states, kNaN);
  quendal::posterior(args.view, args.durations, out.begin());
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}

namespace {

// The log-likelihood and its derivatives with respect to every input, each
// in the shape given: list(loglik, init_dist, trans, emis, pmf, surv) for
// tables, list(loglik, init_dist, trans, emis, mean) for Poisson durations
// (quendal::gradient()); with the first sojourn's table, first =
// list(pmf, surv) after them.
SEXP gradient(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP, SEXP emisSEXP,
              SEXP kindSEXP, SEXP optionsSEXP, SEXP firstSEXP, bool all_cells) {
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                        firstSEXP);
  const quendal::ArrayView &model_trans = args.trans.view, &model_emis = args.emis.view;
  const quendal::ModelView& view = args.view;
  const std::size_t n_states = view.n_states;
  Rcpp::NumericVector init(int(n_states), kNaN);
  Rcpp::NumericVector trans(model_trans.size, kNaN);
  trans.attr("dim") = Rf_getAttrib(transSEXP, R_DimSymbol);
  Rcpp::NumericMatrix emis = matrix_of(model_emis.rows, model_emis.cols, kNaN);
  Rcpp::NumericVector mean;
  Rcpp::NumericMatrix mean_by_start, pmf, surv;
  const quendal::Durations& durations = args.durations;
  quendal::GradientOut out;
  out.init_dist = init.begin();
  out.trans = trans.begin();
  out.trans_size = model_trans.size;
  out.trans_rows = model_trans.rows;
  out.emis = emis.begin();
  out.emis_size = std::size_t(emis.size());
  out.emis_rows = model_emis.rows;
  if (durations.poisson() && durations.mean.vector) {
    mean = Rcpp::NumericVector(int(durations.mean.size), kNaN);
    out.mean = mean.begin();
    out.mean_size = durations.mean.size;
  } else if (durations.poisson()) {
    mean_by_start = matrix_of(durations.mean.rows, durations.mean.cols, kNaN);
    out.mean_by_start = mean_by_start.begin();
    out.mean_by_start_size = std::size_t(mean_by_start.size());
    out.mean_rows = durations.mean.rows;
  } else {
    pmf = matrix_of(durations.pmf.rows, durations.pmf.cols, kNaN);
    surv = matrix_of(durations.surv.rows, durations.surv.cols, kNaN);
    out.pmf = pmf.begin();
    out.pmf_size = std::size_t(pmf.size());
    out.pmf_rows = durations.pmf.rows;
    out.surv = surv.begin();
    out.surv_size = std::size_t(surv.size());
    out.surv_rows = durations.surv.rows;
  }
  Rcpp::NumericMatrix first_pmf, first_surv;
  const auto& first_args = args.durations_args;
  if (durations.first.given()) {
    const quendal::ArrayView &pmf_view = first_args.first_pmf->view,
                             &surv_view = first_args.first_surv->view;
    first_pmf = matrix_of(pmf_view.rows, pmf_view.cols, kNaN);
    first_surv = matrix_of(surv_view.rows, surv_view.cols, kNaN);
    out.first_pmf = first_pmf.begin();
    out.first_pmf_size = std::size_t(first_pmf.size());
    out.first_pmf_rows = pmf_view.rows;
    out.first_surv = first_surv.begin();
    out.first_surv_size = std::size_t(first_surv.size());
    out.first_surv_rows = surv_view.rows;
  }

  quendal::gradient(view, durations, all_cells, out);

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("loglik") = out.loglik,
                                         Rcpp::Named("init_dist") = init,
                                         Rcpp::Named("trans") = trans, Rcpp::Named("emis") = emis);
  if (durations.poisson()) {
    result["mean"] = durations.mean.vector ? Rcpp::RObject(mean) : Rcpp::RObject(mean_by_start);
  } else {
    result["pmf"] = pmf;
    result["surv"] = surv;
  }
  if (durations.first.given()) {
    result["first"] = Rcpp::List::create(Rcpp::Named("pmf") = first_pmf,
                                         Rcpp::Named("surv") = first_surv);
  }
  rcpp_result_gen = result;
  return rcpp_result_gen;
}

}  // namespace

RcppExport SEXP _Quendal_gradient(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                  SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP,
                                  SEXP firstSEXP) {
  BEGIN_RCPP
  return gradient(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                  firstSEXP, true);
  END_RCPP
}

// The same, with the derivatives of a table inside its support only.
RcppExport SEXP _Quendal_gradient_support(SEXP init_distSEXP, SEXP transSEXP,
                                          SEXP durationsSEXP, SEXP emisSEXP, SEXP kindSEXP,
                                          SEXP optionsSEXP, SEXP firstSEXP) {
  BEGIN_RCPP
  return gradient(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                  firstSEXP, false);
  END_RCPP
}

// One-step-ahead state probabilities, a T x K matrix: entry (t, m) is the
// probability of state m at t given the data before t.  Rows after the
// data become impossible under the model are NaN.
RcppExport SEXP _Quendal_predictive(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                    SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP,
                                    SEXP firstSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                        firstSEXP);
  Rcpp::NumericMatrix out = matrix_of(args.view.n_times, args.view.n_states, kNaN);
  quendal::predictive(args.view, args.durations, out.begin());
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}

// The most probable state sequence (1-based states) with the attribute
// "log_prob", the log joint probability of that path and the data; NA
// throughout and -Inf when no path has positive probability.
RcppExport SEXP _Quendal_viterbi(SEXP init_distSEXP, SEXP transSEXP, SEXP durationsSEXP,
                                 SEXP emisSEXP, SEXP kindSEXP, SEXP optionsSEXP, SEXP firstSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const SeriesArgs args(init_distSEXP, transSEXP, durationsSEXP, emisSEXP, kindSEXP, optionsSEXP,
                        firstSEXP);
  const quendal::ViterbiPath path = quendal::viterbi(args.view, args.durations);
  Rcpp::IntegerVector out(int(args.view.n_times), NA_INTEGER);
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

// A fit's objective, in objective.cpp.
RcppExport SEXP _Quendal_objective(SEXP);
RcppExport SEXP _Quendal_objective_evaluate(SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_objective_release(SEXP);

// Geometric sojourns, in hmm.cpp.
RcppExport SEXP _Quendal_hmm_forward(SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_hmm_smooth(SEXP, SEXP, SEXP, SEXP, SEXP);
RcppExport SEXP _Quendal_hmm_viterbi(SEXP, SEXP, SEXP, SEXP);

// In order of name, then the end marker.
static const R_CallMethodDef CallEntries[] = {
    {"_Quendal_builtin_emission", (DL_FUNC)&_Quendal_builtin_emission, 5},
    {"_Quendal_builtin_gradient_sums", (DL_FUNC)&_Quendal_builtin_gradient_sums, 6},
    {"_Quendal_gradient", (DL_FUNC)&_Quendal_gradient, 7},
    {"_Quendal_gradient_support", (DL_FUNC)&_Quendal_gradient_support, 7},
    {"_Quendal_hmm_forward", (DL_FUNC)&_Quendal_hmm_forward, 5},
    {"_Quendal_hmm_smooth", (DL_FUNC)&_Quendal_hmm_smooth, 5},
    {"_Quendal_hmm_viterbi", (DL_FUNC)&_Quendal_hmm_viterbi, 4},
    {"_Quendal_iloop", (DL_FUNC)&_Quendal_iloop, 4},
    {"_Quendal_log_scale", (DL_FUNC)&_Quendal_log_scale, 7},
    {"_Quendal_loglik", (DL_FUNC)&_Quendal_loglik, 7},
    {"_Quendal_loop", (DL_FUNC)&_Quendal_loop, 5},
    {"_Quendal_negbin_columns", (DL_FUNC)&_Quendal_negbin_columns, 4},
    {"_Quendal_objective", (DL_FUNC)&_Quendal_objective, 1},
    {"_Quendal_objective_evaluate", (DL_FUNC)&_Quendal_objective_evaluate, 3},
    {"_Quendal_objective_release", (DL_FUNC)&_Quendal_objective_release, 1},
    {"_Quendal_posterior", (DL_FUNC)&_Quendal_posterior, 7},
    {"_Quendal_predictive", (DL_FUNC)&_Quendal_predictive, 7},
    {"_Quendal_scale", (DL_FUNC)&_Quendal_scale, 7},
    {"_Quendal_viterbi", (DL_FUNC)&_Quendal_viterbi, 7},
    {NULL, NULL, 0}};

RcppExport void R_init_Quendal(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
