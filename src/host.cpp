// The services the core asks of its host (quendal/host.h), from R.
#include "exact_fp.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <quendal/host.h>

namespace quendal {
namespace host {

// Forwards each density, tail probability and special function to R's own math library with the
// arguments in the same order, so results match R's, and lets a pending user interrupt end a long
// computation.
double rmath_dpois(double x, double lambda, int give_log) { return Rf_dpois(x, lambda, give_log); }
// The upper tail is strict: with lower_tail 0, x = 2 gives P(N > 2), that is P(N >= 3).
double rmath_ppois(double x, double lambda, int lower_tail, int log_p) {
  return Rf_ppois(x, lambda, lower_tail, log_p);
}
// The logarithm of the absolute value of gamma, so the sign is lost for negative x.
double rmath_lgammafn(double x) { return Rf_lgammafn(x); }
// With give_log the result stays finite far out: at 40 sigma the density underflows to 0, its
// logarithm is about -801.
double rmath_dnorm(double x, double mu, double sigma, int give_log) {
  return Rf_dnorm4(x, mu, sigma, give_log);
}
// Takes a scale, not a rate: the mean is shape * scale.
double rmath_dgamma(double x, double shape, double scale, int give_log) {
  return Rf_dgamma(x, shape, scale, give_log);
}
double rmath_digamma(double x) { return Rf_digamma(x); }
double rmath_dnbinom_mu(double x, double size, double mu, int give_log) {
  return Rf_dnbinom_mu(x, size, mu, give_log);
}
double rmath_pnbinom_mu(double x, double size, double mu, int lower_tail, int log_p) {
  return Rf_pnbinom_mu(x, size, mu, lower_tail, log_p);
}
// Asking for the upper tail keeps digits that 1 - p loses: at 40 standard units it is about 4e-18,
// not 0.
double rmath_plogis(double x, double location, double scale, int lower_tail, int log_p) {
  return Rf_plogis(x, location, scale, lower_tail, log_p);
}
double rmath_pow(double x, double y) { return R_pow(x, y); }
double rmath_dbinom(double x, double n, double p, int give_log) {
  return Rf_dbinom(x, n, p, give_log);
}
double rmath_dt(double x, double df, int give_log) { return Rf_dt(x, df, give_log); }
double rmath_dlnorm(double x, double meanlog, double sdlog, int give_log) {
  return Rf_dlnorm(x, meanlog, sdlog, give_log);
}
double rmath_dweibull(double x, double shape, double scale, int give_log) {
  return Rf_dweibull(x, shape, scale, give_log);
}
// The third parameter of R's C routine is the mean 1 / rate, unlike the rate of R's dexp().
double rmath_dexp(double x, double scale, int give_log) { return Rf_dexp(x, scale, give_log); }
double rmath_dbeta(double x, double a, double b, int give_log) {
  return Rf_dbeta(x, a, b, give_log);
}
// expo is 1 for the plain function, 2 for it times exp(-x), which avoids overflow at large x.
double rmath_bessel_i(double x, double nu, double expo) { return Rf_bessel_i(x, nu, expo); }
double rmath_gammafn(double x) { return Rf_gammafn(x); }
double rmath_dlogis(double x, double location, double scale, int give_log) {
  return Rf_dlogis(x, location, scale, give_log);
}

// R runs its handlers for a pending interrupt, which leaves by a C++
// exception that the call wrappers turn back into R's interrupt.
void check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace host
}  // namespace quendal
