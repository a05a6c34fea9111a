// The library's .Call routines and their registration with R.
//
// Each routine has the shape of an Rcpp-generated wrapper: arguments are
// converted left to right into Armadillo views of R's storage, the kernel
// runs, its row vector comes back as a 1 x n_times matrix, and any C++
// exception becomes an R condition raised with base R's stop().
#include "exact_fp.h"

#include <RcppArmadillo.h>

#include "kernels.h"

#include <R_ext/Rdynload.h>

using RowArg = Rcpp::traits::input_parameter<const arma::Row<double>&>::type;
using MatArg = Rcpp::traits::input_parameter<const arma::Mat<double>&>::type;

RcppExport SEXP _Quendal_iloop(SEXP init_distSEXP, SEXP transSEXP, SEXP dur_meanSEXP,
                               SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  RowArg init_dist(init_distSEXP);
  MatArg trans(transSEXP);
  MatArg dur_mean(dur_meanSEXP);
  MatArg emis(emisSEXP);
  rcpp_result_gen = Rcpp::wrap(iloop(init_dist, trans, dur_mean, emis));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Quendal_loop(SEXP init_distSEXP, SEXP transSEXP, SEXP dur_pmfSEXP,
                              SEXP dur_survSEXP, SEXP emisSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  RowArg init_dist(init_distSEXP);
  MatArg trans(transSEXP);
  MatArg dur_pmf(dur_pmfSEXP);
  MatArg dur_surv(dur_survSEXP);
  MatArg emis(emisSEXP);
  rcpp_result_gen = Rcpp::wrap(loop(init_dist, trans, dur_pmf, dur_surv, emis));
  return rcpp_result_gen;
  END_RCPP
}

// In order of name, then the end marker.
static const R_CallMethodDef CallEntries[] = {
    {"_Quendal_iloop", (DL_FUNC)&_Quendal_iloop, 4},
    {"_Quendal_loop", (DL_FUNC)&_Quendal_loop, 5},
    {NULL, NULL, 0}};

RcppExport void R_init_Quendal(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
