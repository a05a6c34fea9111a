// The .Call routines for geometric sojourns (hmm.h): the hidden Markov
// recursions, plain doubles first and wide numbers when the plain sweep
// cannot vouch for its values.  The R functions check the arguments; the
// routines check the shapes again, so that a call of their own cannot
// read out of bounds.
#include "exact_fp.h"

#include <RcppArmadillo.h>

#include "hmm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using quendal::hmm::Backward;
using quendal::hmm::Forward;
using quendal::hmm::Model;
using quendal::hmm::Plain;
using quendal::hmm::Widened;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows and columns of x (a matrix or an array of three dimensions), or
// (length, 0) without such dim.
std::pair<std::size_t, std::size_t> dims(SEXP x) {
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue || (Rf_length(dim) != 2 && Rf_length(dim) != 3)) {
    return {std::size_t(Rf_xlength(x)), 0};
  }
  return {std::size_t(INTEGER(dim)[0]), std::size_t(INTEGER(dim)[1])};
}

// The number of matrices in an array of three dimensions, else 0.
std::size_t slices(SEXP x) {
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return dim != R_NilValue && Rf_length(dim) == 3 ? std::size_t(INTEGER(dim)[2]) : 0;
}

// The arguments as doubles (R's coercion for other numeric types).
struct HmmArgs {
  HmmArgs(SEXP init_dist_sexp, SEXP trans_sexp, SEXP prob_sexp, SEXP emis_sexp)
      : init_dist(init_dist_sexp), trans(trans_sexp), prob(prob_sexp), emis(emis_sexp) {
    const std::size_t n_states = init_dist.size();
    if (n_states < 1) throw std::invalid_argument("init_dist must have at least one entry");
    const auto trans_dims = dims(trans_sexp), emis_dims = dims(emis_sexp);
    trans_slices = slices(trans_sexp);
    if (trans_dims.first != n_states || trans_dims.second != n_states ||
        (trans_slices && trans_slices < emis_dims.first)) {
      throw std::invalid_argument(
          "trans must be a matrix with one row and one column per state, or an array of one "
          "such matrix per time point");
    }
    if (std::size_t(prob.size()) != n_states || dims(prob_sexp).second != 0) {
      throw std::invalid_argument("prob must be a vector with one entry per state");
    }
    if (emis_dims.second != n_states || emis_dims.first < 1) {
      throw std::invalid_argument("emis must be a matrix with at least one row and one column per state");
    }
    model = Model{init_dist.begin(), trans.begin(), prob.begin(), emis.begin(), emis_dims.first,
                  n_states, trans_slices != 0};
  }
  Rcpp::NumericVector init_dist, trans, prob, emis;
  std::size_t trans_slices = 0;  // 0 for one matrix
  Model model{};
};

// Runs sweep(Plain{}) and, when it returns false, sweep(Widened{}).
template <class Sweep>
void plain_then_wide(Sweep sweep) {
  if (!sweep(Plain{})) sweep(Widened{});
}

// The log-likelihood from the logarithms of the factors: -Inf from the
// first impossible time on, NaN when a NaN comes first.  The logarithms
// are summed in a long double, as R's sum() does.
double loglik_of(const std::vector<double>& log_scale) {
  long double sum = 0.0;
  for (const double x : log_scale) {
    if (x == std::numeric_limits<double>::infinity()) return -x;
    if (std::isnan(x)) return kNaN;
    sum += x;
  }
  const double total = sum > std::numeric_limits<double>::max()    ? R_PosInf
                       : sum < -std::numeric_limits<double>::max() ? R_NegInf
                                                                   : double(sum);
  return -total;
}

Rcpp::NumericMatrix filled(std::size_t rows, std::size_t cols, double fill) {
  Rcpp::NumericMatrix out{int(rows), int(cols)};
  std::fill(out.begin(), out.end(), fill);
  return out;
}

}  // namespace

// The forward sweep.  what: "scale" (the factors 1 / P(y_t | y_<t)),
// "log_scale" (their logarithms: +Inf at a time whose data are impossible,
// NaN after it), "loglik", or "predictive" (a T x K matrix, P(state m at t
// | y_<t), NaN in the rows after the data become impossible).
RcppExport SEXP _Quendal_hmm_forward(SEXP init_distSEXP, SEXP transSEXP, SEXP probSEXP,
                                     SEXP emisSEXP, SEXP whatSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const HmmArgs args(init_distSEXP, transSEXP, probSEXP, emisSEXP);
  const std::string what = Rcpp::as<std::string>(whatSEXP);
  const Model& model = args.model;
  const std::size_t T = model.n_times, K = model.n_states;
  const bool predictive = what == "predictive";
  if (!predictive && what != "scale" && what != "log_scale" && what != "loglik") {
    throw std::invalid_argument("what must be scale, log_scale, loglik or predictive");
  }
  plain_then_wide([&](auto number) {
    using N = decltype(number);
    constexpr bool kPlain = std::is_same<N, Plain>::value;
    Forward<N> forward(model, predictive);
    if (!forward.run()) return false;
    const std::vector<double>& log_scale = forward.log_scale();
    if (what == "loglik") {
      rcpp_result_gen = Rcpp::NumericVector::create(loglik_of(log_scale));
    } else if (what == "log_scale") {
      rcpp_result_gen = Rcpp::NumericVector(log_scale.begin(), log_scale.end());
    } else if (what == "scale") {
      Rcpp::NumericVector out(int(T), kNaN);
      for (std::size_t t = 0; t < T; ++t) {
        if constexpr (kPlain) {
          out[t] = forward.scale(t);
        } else {
          out[t] = std::exp(log_scale[t]);
        }
      }
      rcpp_result_gen = out;
    } else {
      Rcpp::NumericMatrix out = filled(T, K, kNaN);
      for (std::size_t t = 0; t < forward.pred_rows(); ++t) {
        for (std::size_t m = 0; m < K; ++m) out(t, m) = N::value(forward.pred(t, m));
      }
      rcpp_result_gen = out;
    }
    return true;
  });
  return rcpp_result_gen;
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
  const Model& model = args.model;
  const std::size_t T = model.n_times, K = model.n_states;
  Rcpp::NumericMatrix posterior, emis;
  Rcpp::NumericVector init, prob, trans;
  double loglik = kNaN;
  if (gradient) {
    emis = filled(T, K, kNaN);
    init = Rcpp::NumericVector(int(K), kNaN);
    prob = Rcpp::NumericVector(int(K), kNaN);
    trans = Rcpp::NumericVector(args.trans.size(), kNaN);
    trans.attr("dim") = Rf_getAttrib(transSEXP, R_DimSymbol);
  } else {
    posterior = filled(T, K, kNaN);
  }
  plain_then_wide([&](auto number) {
    using N = decltype(number);
    Forward<N> forward(model, gradient);
    if (!forward.run()) return false;
    loglik = loglik_of(forward.log_scale());
    if (!forward.complete()) return true;
    Backward<N> backward(model, gradient);
    if (!backward.run(forward)) return false;
    if (!gradient) {
      for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t t = 0; t < T; ++t) {
          posterior(t, m) = N::value(N::mul(forward.filt(t, m), backward.back(t, m)));
        }
      }
      return true;
    }
    for (std::size_t m = 0; m < K; ++m) {
      init[m] = N::value(N::mul(N::mul(N::of(model.emis_at(0, m)), backward.back(0, m)),
                                forward.scale(0)));
      for (std::size_t t = 0; t < T; ++t) {
        emis(t, m) = N::value(N::mul(N::mul(forward.pred(t, m), backward.back(t, m)),
                                     forward.scale(t)));
      }
    }
    // A[l, k] = prob[l] [l == k] + (1 - prob[l]) trans[l, k], at each
    // time point when the transitions change with time
    const std::vector<double>& moves = backward.moves();
    std::fill(trans.begin(), trans.end(), 0.0);
    const std::size_t times = model.varying_trans ? T - 1 : 1;
    for (std::size_t l = 0; l < K; ++l) {
      const double leave = 1.0 - model.prob[l];
      double d_prob = 0.0;
      for (std::size_t t = 0; t < times; ++t) {
        const double* d_a = moves.data() + t * K * K;
        double* d_trans = trans.begin() + t * K * K;
        d_prob += d_a[l * K + l] * (1.0 - model.trans_at(t, l, l));
        for (std::size_t k = 0; k < K; ++k) {
          d_trans[l + k * K] = leave * d_a[l * K + k];
          if (k != l) d_prob -= model.trans_at(t, l, k) * d_a[l * K + k];
        }
      }
      prob[l] = d_prob;
    }
    return true;
  });
  if (!gradient) {
    rcpp_result_gen = posterior;
  } else {
    rcpp_result_gen = Rcpp::List::create(Rcpp::Named("loglik") = loglik, Rcpp::Named("init_dist") = init,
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
