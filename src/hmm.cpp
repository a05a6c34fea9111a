// The .Call routines for geometric sojourns: glue over the hidden Markov
// recursions of the core (quendal/hmm.h, quendal/sweeps.h).  The R
// functions check the arguments; the core checks the shapes again, so that
// a call of its own cannot read out of bounds.
#include "exact_fp.h"

#include <Rcpp.h>

#include <quendal/codes.h>
#include <quendal/sweeps.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An argument as doubles (R's coercion for other numeric types), with its
// shape: rows and columns of a matrix or an array of three dimensions, or a
// vector (any other dim counts as none).
struct HmmArg {
  explicit HmmArg(SEXP x) : values(x) {
    const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    view.data = values.begin();
    view.size = std::size_t(values.size());
    if (dim == R_NilValue || (Rf_length(dim) != 2 && Rf_length(dim) != 3)) {
      view.vector = true;
      view.rows = 1;
      view.cols = view.size;
    } else {
      view.rows = std::size_t(INTEGER(dim)[0]);
      view.cols = std::size_t(INTEGER(dim)[1]);
      if (Rf_length(dim) == 3) view.slices = std::size_t(INTEGER(dim)[2]);
    }
  }
  Rcpp::NumericVector values;
  quendal::ArrayView view;
};

// The four arguments, converted in order, then checked.
struct HmmArgs {
  HmmArgs(SEXP init_dist_sexp, SEXP trans_sexp, SEXP prob_sexp, SEXP emis_sexp)
      : init_dist(init_dist_sexp), trans(trans_sexp), prob(prob_sexp), emis(emis_sexp),
        model(quendal::hmm::model_of(init_dist.view, trans.view, prob.view, emis.view)) {}
  HmmArg init_dist, trans, prob, emis;
  quendal::hmm::Model model;
};

Rcpp::NumericMatrix filled(std::size_t rows, std::size_t cols, double fill) {
  Rcpp::NumericMatrix out{int(rows), int(cols)};
  std::fill(out.begin(), out.end(), fill);
  return out;
}

}  // namespace

// The forward sweep.  what (codes.h, R/enum.R): 1 the factors 1 / P(y_t |
// y_<t), 2 their logarithms (+Inf at a time whose data are impossible, NaN
// after it), 3 the log-likelihood, 4 a T x K matrix of P(state m at t |
// y_<t), NaN in the rows after the data become impossible.
RcppExport SEXP _Quendal_hmm_forward(SEXP init_distSEXP, SEXP transSEXP, SEXP probSEXP,
                                     SEXP emisSEXP, SEXP whatSEXP) {
  BEGIN_RCPP
  const HmmArgs args(init_distSEXP, transSEXP, probSEXP, emisSEXP);
  const int what = TYPEOF(whatSEXP) == INTSXP && Rf_xlength(whatSEXP) == 1 ? INTEGER(whatSEXP)[0] : 0;
  using quendal::ForwardOutput;
  if (what < int(ForwardOutput::scale) || what > int(ForwardOutput::predictive)) {
    throw std::invalid_argument("what must be the code of scale, log_scale, loglik or predictive");
  }
  const ForwardOutput output = ForwardOutput(what);
  const std::vector<double> values = quendal::hmm::forward_values(args.model, output);
  if (output == ForwardOutput::predictive) {
    Rcpp::NumericMatrix out{int(args.model.n_times), int(args.model.n_states)};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
  }
  return Rcpp::NumericVector(values.begin(), values.end());
  END_RCPP
}

// Both sweeps.  Without gradient, the posterior state probabilities (T x K,
// NaN throughout when the data are impossible); with it, the list
// (loglik, init_dist, trans, emis, prob) of the log-likelihood and its
// derivatives with respect to each input (NaN but loglik = -Inf when the
// data are impossible).
RcppExport SEXP _Quendal_hmm_smooth(SEXP init_distSEXP, SEXP transSEXP, SEXP probSEXP,
                                    SEXP emisSEXP, SEXP gradientSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const HmmArgs args(init_distSEXP, transSEXP, probSEXP, emisSEXP);
  const bool gradient = Rcpp::as<bool>(gradientSEXP);
  const quendal::hmm::Model& model = args.model;
  const std::size_t T = model.n_times, K = model.n_states;
  Rcpp::NumericMatrix posterior, emis;
  Rcpp::NumericVector init, prob, trans;
  quendal::hmm::SmoothOut out;
  if (gradient) {
    emis = filled(T, K, kNaN);
    init = Rcpp::NumericVector(int(K), kNaN);
    prob = Rcpp::NumericVector(int(K), kNaN);
    trans = Rcpp::NumericVector(args.trans.values.size(), kNaN);
    trans.attr("dim") = Rf_getAttrib(transSEXP, R_DimSymbol);
    out.emis = emis.begin();
    out.init_dist = init.begin();
    out.prob = prob.begin();
    out.trans = trans.begin();
    out.trans_size = std::size_t(trans.size());
  } else {
    posterior = filled(T, K, kNaN);
    out.posterior = posterior.begin();
  }
  quendal::hmm::smooth(model, gradient, out);
  if (!gradient) {
    rcpp_result_gen = posterior;
  } else {
    rcpp_result_gen = Rcpp::List::create(Rcpp::Named("loglik") = out.loglik, Rcpp::Named("init_dist") = init,
                                         Rcpp::Named("trans") = trans, Rcpp::Named("emis") = emis,
                                         Rcpp::Named("prob") = prob);
  }
  return rcpp_result_gen;
  END_RCPP
}

// The most probable labelled segmentation as states 1..K, with attribute
// "log_prob"; NA throughout and -Inf when none has positive probability.
RcppExport SEXP _Quendal_hmm_viterbi(SEXP init_distSEXP, SEXP transSEXP, SEXP probSEXP,
                                     SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const HmmArgs args(init_distSEXP, transSEXP, probSEXP, emisSEXP);
  const quendal::hmm::Path path = quendal::hmm::viterbi(args.model);
  Rcpp::IntegerVector out(int(args.model.n_times), NA_INTEGER);
  for (std::size_t t = 0; t < path.states.size(); ++t) out[t] = path.states[t] + 1;
  out.attr("log_prob") = path.log_prob;
  rcpp_result_gen = out;
  return rcpp_result_gen;
  END_RCPP
}
