// What the core asks of the program that hosts it: R's own Poisson
// functions, whose values the results must reproduce bit for bit, and a
// chance to honour a user's interrupt during long sweeps.  Only
// declarations: the R package defines them over Rmath and R's event loop
// (src/host.cpp), and a program without R supplies its own.  Keeping them
// behind plain functions leaves every core header free of R's headers, at
// the cost of one call per value, which is nothing beside dpois() itself.
#ifndef QUENDAL_HOST_H
#define QUENDAL_HOST_H

namespace quendal {
namespace host {

// R's Rmath dpois(x, lambda, give_log), ppois(x, lambda, lower_tail, log_p)
// and lgammafn(x), under names that Rmath's own macros cannot rewrite.
double rmath_dpois(double x, double lambda, int give_log);
double rmath_ppois(double x, double lambda, int lower_tail, int log_p);
double rmath_lgammafn(double x);

// The rest of what a fit's objective takes from Rmath (objective.h):
// dnorm(x, mu, sigma, give_log), dgamma(x, shape, scale, give_log),
// digamma(x), dnbinom_mu(x, size, mu, give_log), pnbinom_mu(x, size, mu,
// lower_tail, log_p), plogis(x, location, scale, lower_tail, log_p) and
// R_pow(x, y), R's x^y.
double rmath_dnorm(double x, double mu, double sigma, int give_log);
double rmath_dgamma(double x, double shape, double scale, int give_log);
double rmath_digamma(double x);
double rmath_dnbinom_mu(double x, double size, double mu, int give_log);
double rmath_pnbinom_mu(double x, double size, double mu, int lower_tail, int log_p);
double rmath_plogis(double x, double location, double scale, int lower_tail, int log_p);
double rmath_pow(double x, double y);

// The other families' densities (families.h): dbinom(x, n, p, give_log),
// dt(x, df, give_log), dlnorm(x, meanlog, sdlog, give_log), dweibull(x,
// shape, scale, give_log), dexp(x, scale, give_log), dbeta(x, a, b,
// give_log); bessel_i(x, nu, expo), expo 2 for exp(-x) I_nu(x); gammafn(x);
// dlogis(x, location, scale, give_log), the logit link's derivative.
double rmath_dbinom(double x, double n, double p, int give_log);
double rmath_dt(double x, double df, int give_log);
double rmath_dlnorm(double x, double meanlog, double sdlog, int give_log);
double rmath_dweibull(double x, double shape, double scale, int give_log);
double rmath_dexp(double x, double scale, int give_log);
double rmath_dbeta(double x, double a, double b, int give_log);
double rmath_bessel_i(double x, double nu, double expo);
double rmath_gammafn(double x);
double rmath_dlogis(double x, double location, double scale, int give_log);

// Called every few milliseconds of work.  It may throw to abandon the
// call: the sweeps hold their memory in owning objects, so nothing leaks.
void check_interrupt();

}  // namespace host
}  // namespace quendal

#endif
