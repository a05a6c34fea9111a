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

#include <cstdint>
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

// In order of name, then the end marker.
static const R_CallMethodDef CallEntries[] = {
    {"_Quendal_iloop", (DL_FUNC)&_Quendal_iloop, 4},
    {"_Quendal_loop", (DL_FUNC)&_Quendal_loop, 5},
    {NULL, NULL, 0}};

RcppExport void R_init_Quendal(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
