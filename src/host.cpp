// The services the core asks of its host (quendal/host.h), from R.
#include "exact_fp.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <quendal/host.h>

namespace quendal {
namespace host {

double rmath_dpois(double x, double lambda, int give_log) { return Rf_dpois(x, lambda, give_log); }
double rmath_ppois(double x, double lambda, int lower_tail, int log_p) {
  return Rf_ppois(x, lambda, lower_tail, log_p);
}
double rmath_lgammafn(double x) { return Rf_lgammafn(x); }

// R runs its handlers for a pending interrupt, which leaves by a C++
// exception that the call wrappers turn back into R's interrupt.
void check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace host
}  // namespace quendal
