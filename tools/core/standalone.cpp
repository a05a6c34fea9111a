// The core without R: a program that includes the core's headers only,
// built with a plain C++ compiler and no R headers, that runs each sweep on
// a tiny model and checks it against a brute-force sum over every
// segmentation of the series.  tools/core/check.sh builds and runs it; a
// heavy test does so too, so that the core stays free of R.
#include <quendal/objective.h>
#include <quendal/sweeps.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

// What the core asks of its host (quendal/host.h).  R's values are not
// needed here: these are the same functions from the standard library.
namespace quendal {
namespace host {
// std::lgamma gives the log of |Gamma(x)|, so the sign of Gamma at a negative x is lost.
double rmath_lgammafn(double x) { return std::lgamma(x); }
// Built on the log scale, so that neither lambda^x nor the factorial can overflow before they
// cancel. The exponential is taken last, and only when give_log is 0.
double rmath_dpois(double x, double lambda, int give_log) {
  // A mean of 0 puts the whole mass on x = 0. The general formula would compute 0 * log(0) there,
  // which is NaN, so the case is split off.
  const double log_p = lambda == 0.0 ? (x == 0.0 ? 0.0 : -INFINITY)
                                     : x * std::log(lambda) - lambda - std::lgamma(x + 1.0);
  return give_log ? log_p : std::exp(log_p);
}
// Adds the mass function from 0 up to x, so the cost grows with x. A negative x skips the loop,
// which gives 0 below and 1 above.
double rmath_ppois(double x, double lambda, int lower_tail, int log_p) {
  double below = 0.0;  // P(N <= x)
  for (double k = 0.0; k <= x; k += 1.0) below += rmath_dpois(k, lambda, 0);
  // Rounding can carry the sum a little past 1. The clamp keeps the upper tail from turning
  // negative, which would make its log NaN.
  const double p = lower_tail ? below : std::max(0.0, 1.0 - below);
  return log_p ? std::log(p) : p;
}
// This program has no host session to poll, so the core may call this at any point and simply
// carry on.
void check_interrupt() {}
// What a fit's objective takes besides (objective.h).
double rmath_dnorm(double x, double mu, double sigma, int give_log) {
  const double z = (x - mu) / sigma;
  const double log_f = -0.5 * z * z - std::log(sigma) - 0.5 * std::log(2 * M_PI);
  return give_log ? log_f : std::exp(log_f);
}
// Parameterised by scale, not rate: the mean is shape * scale. It takes log(x), so it expects x >
// 0.
double rmath_dgamma(double x, double shape, double scale, int give_log) {
  const double log_f = (shape - 1) * std::log(x) - x / scale - std::lgamma(shape) - shape * std::log(scale);
  return give_log ? log_f : std::exp(log_f);
}
// Steps x up to at least 10 with digamma(x) = digamma(x + 1) - 1/x, then uses the asymptotic
// series, which is accurate for large x. For x = 8.5, shift becomes -1/8.5 - 1/9.5 and the series
// is taken at 10.5.
double rmath_digamma(double x) {
  double shift = 0.0;
  for (; x < 10.0; x += 1.0) shift -= 1.0 / x;
  const double r = 1.0 / (x * x);
  // The nested form is -1/(12x^2) + 1/(120x^4) - 1/(252x^6). The first term left out is
  // 1/(240x^8), about 4e-11 at x = 10, so lowering the bound of 10 costs accuracy.
  return shift + std::log(x) - 0.5 / x - r * (1.0 / 12 - r * (1.0 / 120 - r / 252));
}
// Parameterised by size and mean, with success probability size / (size + mu). The size enters
// through lgamma, so it need not be a whole number.
double rmath_dnbinom_mu(double x, double size, double mu, int give_log) {
  const double log_f = std::lgamma(x + size) - std::lgamma(size) - std::lgamma(x + 1) +
                       size * std::log(size / (size + mu)) + x * std::log(mu / (size + mu));
  return give_log ? log_f : std::exp(log_f);
}
// The same running sum as rmath_ppois, with the same clamp on the upper tail and the same empty
// sum for a negative x.
double rmath_pnbinom_mu(double x, double size, double mu, int lower_tail, int log_p) {
  double below = 0.0;  // P(N <= x)
  for (double k = 0.0; k <= x; k += 1.0) below += rmath_dnbinom_mu(k, size, mu, 0);
  const double p = lower_tail ? below : std::max(0.0, 1.0 - below);
  return log_p ? std::log(p) : p;
}
double rmath_plogis(double x, double location, double scale, int lower_tail, int log_p) {
  const double z = (x - location) / scale;
  // The upper tail comes from flipping the sign of z, not from 1 - p, which keeps small tails. At
  // z = 40 the upper tail is about 4e-18, where 1 - p would round to 0.
  const double p = 1.0 / (1.0 + std::exp(lower_tail ? -z : z));
  return log_p ? std::log(p) : p;
}
double rmath_pow(double x, double y) { return std::pow(x, y); }
// Expects p strictly between 0 and 1, since it takes the logs of both p and 1 - p. log1p keeps the
// second one accurate when p is tiny.
double rmath_dbinom(double x, double n, double p, int give_log) {
  const double log_f = std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) +
                       x * std::log(p) + (n - x) * std::log1p(-p);
  return give_log ? log_f : std::exp(log_f);
}
double rmath_dt(double x, double df, int give_log) {
  // log1p keeps the small contribution of x * x / df when x is near 0, where 1 + x * x / df would
  // round it away.
  const double log_f = std::lgamma((df + 1) / 2) - std::lgamma(df / 2) - 0.5 * std::log(df * M_PI) -
                       (df + 1) / 2 * std::log1p(x * x / df);
  return give_log ? log_f : std::exp(log_f);
}
double rmath_dlnorm(double x, double meanlog, double sdlog, int give_log) {
  // The normal density of log(x), less log(x) for the change of variable, since d log(x) / dx =
  // 1/x.
  const double log_f = rmath_dnorm(std::log(x), meanlog, sdlog, 1) - std::log(x);
  return give_log ? log_f : std::exp(log_f);
}
double rmath_dweibull(double x, double shape, double scale, int give_log) {
  const double t = x / scale;
  const double log_f = std::log(shape / scale) + (shape - 1) * std::log(t) - std::pow(t, shape);
  return give_log ? log_f : std::exp(log_f);
}
// The second argument is the scale, hence the mean, and not the rate.
double rmath_dexp(double x, double scale, int give_log) {
  const double log_f = -x / scale - std::log(scale);
  return give_log ? log_f : std::exp(log_f);
}
double rmath_dbeta(double x, double a, double b, int give_log) {
  const double log_f = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + (a - 1) * std::log(x) +
                       (b - 1) * std::log1p(-x);
  return give_log ? log_f : std::exp(log_f);
}
// the series of exp(-x) I_nu(x), nu a whole number, for the moderate x of a check
double rmath_bessel_i(double x, double nu, double expo) {
  // The first term, (x/2)^nu / Gamma(nu + 1), is formed in logs so that a large nu does not
  // overflow the gamma function.
  double term = std::exp(nu * std::log(x / 2) - std::lgamma(nu + 1)), sum = 0.0;
  for (int k = 0; k < 500 && term > 1e-300; ++k) {
    sum += term;
    // Each term follows from the one before by the ratio (x^2/4) / ((k+1)(k+1+nu)), so no
    // factorial is computed. For x = 2 and nu = 0 the terms run 1, 1, 1/4, 1/36.
    term *= x * x / 4 / ((k + 1) * (k + 1 + nu));
  }
  // An expo of 2 asks for the value scaled by exp(-x); any other value returns the plain I_nu(x).
  return expo == 2 ? sum * std::exp(-x) : sum;
}
double rmath_gammafn(double x) { return std::tgamma(x); }
double rmath_dlogis(double x, double location, double scale, int give_log) {
  // The density is symmetric, so |z| is used to keep e at most 1. With z = -800, exp(-z) would be
  // infinite and the quotient NaN; here it is 0.
  const double z = std::fabs((x - location) / scale), e = std::exp(-z);
  const double f = e / (scale * (1 + e) * (1 + e));
  return give_log ? std::log(f) : f;
}
}  // namespace host
}  // namespace quendal

namespace {

// Counts failed checks across the whole run; main turns it into the exit status.
int failures = 0;

// The tolerance is relative when |want| exceeds 1 and absolute otherwise: 1e-13 allows 1.2e-12
// around 12, but 1e-13 around 0. A tolerance of 0 demands equality, and a NaN in got fails because
// its comparison is false.
void expect_near(double got, double want, double tolerance, const char* what) {
  const bool ok = std::fabs(got - want) <= tolerance * std::max(1.0, std::fabs(want));
  std::printf("  %-44s %s (%.15g, want %.15g)\n", what, ok ? "ok" : "FAILED", got, want);
  if (!ok) ++failures;
}

// The likelihood and the posterior of each state by enumerating every
// segmentation into sojourns: pmf(d, m) for a sojourn of d + 1 points that
// ends before the last time, surv(d, m) for the last one; with first_pmf
// and first_surv (rows of T - 1 and T), the first sojourn's own.
struct Brute {
  // The summed weight of the complete segmentations, and the divisor that turns the posterior's
  // raw sums into probabilities.
  double likelihood = 0.0;
  std::vector<double> posterior;  // T x K, column-major
};

// Walks the segmentations depth first: extend picks a state and an end for the sojourn starting at
// t, then calls itself for the rest. There are K(1+K)^(T-1) of them, 486 for T = 6 and K = 2, so T
// must stay small.
Brute enumerate(const std::vector<double>& init, const std::vector<double>& trans,
                const std::vector<double>& pmf, const std::vector<double>& surv,
                const std::vector<double>& emis, std::size_t T, std::size_t K,
                const std::vector<double>* first_pmf = nullptr,
                const std::vector<double>* first_surv = nullptr) {
  Brute out;
  out.posterior.assign(T * K, 0.0);
  // One path is shared by all depths of the recursion. A call writes from its own t onwards, so
  // the entries its callers set before t stay valid.
  std::vector<std::size_t> path(T);
  // A std::function, so that the lambda can call itself by name through the reference capture.
  std::function<void(std::size_t, std::size_t, double)> extend = [&](std::size_t t, std::size_t prev,
                                                                     double weight) {
    for (std::size_t m = 0; m < K; ++m) {
      // The first sojourn is entered through init, and prev is then ignored; the 0 passed by the
      // outermost call is a placeholder.
      const double enter = t == 0 ? init[m] : trans[prev + m * K];
      const std::vector<double>& p = t == 0 && first_pmf ? *first_pmf : pmf;
      const std::vector<double>& s = t == 0 && first_surv ? *first_surv : surv;
      for (std::size_t e = t; e < T; ++e) {  // the sojourn covers t .. e
        // A sojourn of e - t + 1 points sits in row e - t. One that reaches the last time may run
        // on beyond it, so it takes surv, with T rows; the others take pmf, with T - 1. For T = 6,
        // t = 2, m = 1: e = 4 reads p[7], e = 5 reads s[9].
        double w = weight * enter * (e + 1 == T ? s[(e - t) + m * T] : p[(e - t) + m * (T - 1)]);
        // The deeper calls overwrite path from e + 1 on, so for each longer sojourn the stretch t
        // .. e is set anew, and w is rebuilt from weight.
        for (std::size_t u = t; u <= e; ++u) {
          w *= emis[u + m * T];
          path[u] = m;
        }
        if (e + 1 == T) {
          out.likelihood += w;
          // The full weight of this segmentation goes to the state it holds at each time; path is
          // complete only at this point.
          for (std::size_t u = 0; u < T; ++u) out.posterior[u + path[u] * T] += w;
        } else {
          extend(e + 1, m, w);
        }
      }
    }
  };
  extend(0, 0, 1.0);
  // Afterwards the K entries of each time sum to 1. This needs a likelihood above 0.
  for (double& p : out.posterior) p /= out.likelihood;
  return out;
}

// The same bits, but that NaN are alike whatever their sign and payload,
// as R's identical() has them, except for R's NA (payload 1954), which
// stays apart.  (Which of two NaN operands a sum keeps is the compiler's
// choice of operand order, in any build.)
bool same_value(const quendal::Wide& a, const quendal::Wide& b) {
  const auto is_na = [](double x) { return (quendal::bits_of(x) & 0xffffffffu) == 1954; };
  // Two NaN mantissas still have to agree in their exponents and in being NA or not.
  if (std::isnan(a.mant) && std::isnan(b.mant)) return is_na(a.mant) == is_na(b.mant) && a.exp == b.exp;
  // Comparing bits tells 0.0 from -0.0, and a NaN on one side alone counts as a difference.
  return quendal::bits_of(a.mant) == quendal::bits_of(b.mant) && a.exp == b.exp;
}

// The view holds a pointer into x and owns nothing, so x must outlive it and must not be resized.
// That rows * cols equals the size of x is left to the caller.
quendal::ArrayView matrix(const std::vector<double>& x, std::size_t rows, std::size_t cols) {
  quendal::ArrayView v;
  v.data = x.data();
  v.size = x.size();
  v.rows = rows;
  v.cols = cols;
  return v;
}

// A plain vector is passed as a single row with the vector flag set; the same lifetime rule holds
// as for matrix.
quendal::ArrayView vector(const std::vector<double>& x) {
  quendal::ArrayView v = matrix(x, 1, x.size());
  v.vector = true;
  return v;
}

}  // namespace

int main() {
  using namespace quendal;
  constexpr std::size_t T = 6, K = 2;
  const std::vector<double> init = {0.3, 0.7};
  // With a zero diagonal a sojourn must be followed by the other state, so segmentations that
  // repeat a state get weight 0 in the enumeration.
  const std::vector<double> trans = {0.0, 1.0, 1.0, 0.0};  // column-major, no self-transitions
  const std::vector<double> emis = {0.2, 0.5, 0.9, 0.4, 0.7, 0.1,   // state 1
                                    0.6, 0.3, 0.2, 0.8, 0.5, 0.4};  // state 2
  // 1 + Poisson(1.5) and 1 + Poisson(3) lengths, as tables
  const double means[K] = {1.5, 3.0};
  // pmf has one row fewer than surv: a sojourn of all T points always reaches the last time, and
  // so is weighted by surv.
  std::vector<double> pmf((T - 1) * K), surv(T * K);
  for (std::size_t m = 0; m < K; ++m) {
    for (std::size_t d = 0; d < T; ++d) {
      // Row d is the chance of lasting at least d + 1 points, P(N >= d) = P(N > d - 1). For mean
      // 1.5, row 1 is 1 - exp(-1.5), about 0.777, and pmf's row 0 is the other 0.223.
      surv[d + m * T] = d == 0 ? 1.0 : host::rmath_ppois(double(d) - 1.0, means[m], 0, 0);
      if (d + 1 < T) pmf[d + m * (T - 1)] = host::rmath_dpois(double(d), means[m], 0);
    }
  }
  const Brute brute = enumerate(init, trans, pmf, surv, emis, T, K);
  const double want = std::log(brute.likelihood);

  const ArrayView init_view = vector(init), trans_view = matrix(trans, K, K),
                  emis_view = matrix(emis, T, K);
  const ModelView model = model_view(init_view, trans_view, emis_view);
  Durations table;
  table.kind = DurationCode::table;
  table.pmf = matrix(pmf, T - 1, K);
  table.surv = matrix(surv, T, K);
  // A copy whose views point at the same tables, so only the option differs and both runs must
  // meet the same reference.
  Durations whole = table;
  whole.options = SweepOptions(int(SweepFlag::whole));

  std::printf("the core without R, T = %zu, K = %zu, against every segmentation\n", T, K);
  for (const Durations* d : {&table, &whole}) {
    const char* label = d->options.whole ? " (whole sweeps)" : "";
    const std::vector<double> scale = exact_scale(init_view, trans_view, emis_view, *d);
    char what[64];
    std::snprintf(what, sizeof what, "exact recursion%s", label);
    expect_near(*exact_loglik(scale), want, 1e-13, what);
    double sum = 0.0;
    // log_scale returns terms whose negated sum is the log-likelihood, hence the subtraction.
    for (double x : log_scale(model, *d)) sum -= x;
    std::snprintf(what, sizeof what, "sweep carrying exponents%s", label);
    expect_near(sum, want, 1e-13, what);
    std::vector<double> post(T * K);
    posterior(model, *d, post.data());
    double worst = 0.0;
    for (std::size_t i = 0; i < T * K; ++i) worst = std::max(worst, std::fabs(post[i] - brute.posterior[i]));
    std::snprintf(what, sizeof what, "posterior, largest difference%s", label);
    expect_near(worst, 0.0, 1e-13, what);
  }
  // Poisson means: the exact recursion, the sweeps and Viterbi over cells
  const std::vector<double> mean = {1.5, 3.0};
  Durations poisson;
  poisson.kind = DurationCode::poisson;
  // The same means that built the tables, so the brute-force value in want serves as reference
  // here too.
  poisson.mean = vector(mean);
  expect_near(*exact_loglik(exact_scale(init_view, trans_view, emis_view, poisson)), want, 1e-13,
              "exact recursion, Poisson means");
  // GradientOut is given pointers into the vectors below, with their sizes and row counts; these
  // must be set before gradient is called and stay alive while g is used.
  GradientOut g;
  std::vector<double> d_init(K), d_trans(K * K), d_emis(T * K), d_mean(K);
  g.init_dist = d_init.data();
  g.trans = d_trans.data();
  g.trans_size = d_trans.size();
  g.trans_rows = K;
  g.emis = d_emis.data();
  g.emis_size = d_emis.size();
  g.emis_rows = T;
  g.mean = d_mean.data();
  g.mean_size = K;
  gradient(model, poisson, true, g);
  expect_near(g.loglik, want, 1e-13, "gradient's log-likelihood, Poisson means");
  // d loglik / d emis(t, m) summed against emis is the expected number of
  // points in each state, T in all
  double points = 0.0;
  // Each segmentation's weight holds exactly one emission factor per time, so the products for a
  // given time sum to 1, and over the series to T.
  for (std::size_t i = 0; i < T * K; ++i) points += d_emis[i] * emis[i];
  expect_near(points, double(T), 1e-13, "sum of emis * d loglik / d emis");
  const ViterbiPath path = viterbi(model, poisson);
  expect_near(double(path.states.size()), double(T), 0.0, "Viterbi path length");

  // a first sojourn of its own: a table that ends after two points, given
  // in two rows and three (the last 0)
  const std::vector<double> first_pmf = {0.25, 0.75, 0.6, 0.4}, first_surv = {1.0, 0.75, 0.0,
                                                                              1.0, 0.4, 0.0};
  // enumerate indexes its tables by T - 1 and T rows, so the short ones are padded with zeros to
  // that shape.
  std::vector<double> full_pmf((T - 1) * K, 0.0), full_surv(T * K, 0.0);
  for (std::size_t m = 0; m < K; ++m) {
    // The column stride changes from 2 to T - 1: first_pmf[3], the 0.4 of state 2, lands in
    // full_pmf[6].
    for (std::size_t d = 0; d < 2; ++d) full_pmf[d + m * (T - 1)] = first_pmf[d + m * 2];
    for (std::size_t d = 0; d < 3; ++d) full_surv[d + m * T] = first_surv[d + m * 3];
  }
  const Brute opening = enumerate(init, trans, pmf, surv, emis, T, K, &full_pmf, &full_surv);
  const double want_first = std::log(opening.likelihood);
  // Taken by value, so that setting first leaves table and poisson as they were.
  for (Durations d : {table, poisson}) {
    // The core gets the short tables of two and three rows while the reference used the padded
    // ones, so agreement also shows that lengths past the end count as impossible.
    d.first = FirstSojourn({first_pmf.data(), 2, K}, {first_surv.data(), 3, K}, T, K);
    const char* label = d.poisson() ? " (Poisson)" : "";
    char what[64];
    std::snprintf(what, sizeof what, "first sojourn, exact recursion%s", label);
    expect_near(*exact_loglik(exact_scale(init_view, trans_view, emis_view, d)), want_first, 1e-13,
                what);
    double sum = 0.0;
    for (double x : log_scale(model, d)) sum -= x;
    std::snprintf(what, sizeof what, "first sojourn, exponents carried%s", label);
    expect_near(sum, want_first, 1e-13, what);
    std::vector<double> post(T * K);
    posterior(model, d, post.data());
    double worst = 0.0;
    for (std::size_t i = 0; i < T * K; ++i) {
      worst = std::max(worst, std::fabs(post[i] - opening.posterior[i]));
    }
    std::snprintf(what, sizeof what, "first sojourn, posterior%s", label);
    expect_near(worst, 0.0, 1e-13, what);
  }

  // geometric sojourns: the hidden Markov recursions
  const std::vector<double> prob = {0.6, 0.8};
  const hmm::Model geometric = hmm::model_of(init_view, trans_view, vector(prob), emis_view);
  std::vector<double> hmm_post(T * K);
  hmm::SmoothOut smoothed;
  smoothed.posterior = hmm_post.data();
  hmm::smooth(geometric, false, smoothed);
  // The posterior of each time sums to 1 over the states, so the grand total is T whatever the
  // parameters.
  double total = 0.0;
  for (double p : hmm_post) total += p;
  expect_near(total, double(T), 1e-13, "hidden Markov posterior sums to T");
  // Tolerance 0: the two routes must return the very same double, not merely close ones.
  expect_near(hmm::forward_values(geometric, ForwardOutput::loglik)[0], smoothed.loglik, 0.0,
              "hidden Markov log-likelihood, both routes");

  // The forward sums over plain doubles for one row of four lanes leave
  // out the additions that cannot change a sum: the same bits as the
  // sums of every term, here on terms of every size, subnormals, zeros,
  // infinities and NaN included.
#if QUENDAL_SIMD_DISPATCH
  if (has_avx2()) {
    // The fixed seed makes a run repeat the same cases, so a difference can be reproduced.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A single draw u picks the class: 3% zeros, 0.5% infinities, 0.5% NaN, 2% values below
    // 2^-1060, 1% negative values, and positive ones for the rest, spread evenly in the exponent
    // between low and 5.
    const auto value = [&](double low) {
      const double u = unit(rng);
      if (u < 0.03) return 0.0;
      if (u < 0.035) return std::numeric_limits<double>::infinity();
      if (u < 0.04) return std::numeric_limits<double>::quiet_NaN();
      if (u < 0.06) return std::ldexp(unit(rng), -1060);  // subnormal
      return std::exp(low + (5.0 - low) * unit(rng)) * (u < 0.07 ? -1.0 : 1.0);
    };
    std::size_t cases = 0, differing = 0;
    for (int trial = 0; trial < 3000; ++trial) {
      const std::size_t rows = 1 + rng() % 60, n_states = 1 + rng() % 4;
      // t is the last row, and span lies between 1 and rows, so the sums stay within the arrays.
      const std::size_t t = rows - 1, span = 1 + rng() % rows;
      // Between -850 and -50. Since exp underflows to 0 near -745, the wider ranges also yield
      // subnormals and zeros by themselves.
      const double low = -50.0 - 800.0 * unit(rng);
      std::vector<double> start(rows * 4), step(rows * 4), run(rows * 4), pmf(rows * 4), surv(rows * 4);
      for (std::size_t i = 0; i < rows * 4; ++i) {
        // Rows are four lanes wide whatever the number of states; lanes from n_states on are
        // padding and hold zeros.
        const bool pad = i % 4 >= n_states;
        start[i] = pad ? 0.0 : value(low);
        step[i] = pad ? 0.0 : value(low / 4);
        run[i] = pad ? 0.0 : value(low);
        pmf[i] = pad ? 0.0 : value(low);
        surv[i] = pad ? 0.0 : value(low);
      }
      std::vector<double> emis_mant(4, 0.0);
      std::vector<std::int64_t> emis_exp(4, kZeroExp), fields(rows * 4);
      for (std::size_t m = 0; m < n_states; ++m) {
        // The 0.01 keeps the emission of a real state away from 0.
        const Wide w = wide(unit(rng) + 0.01);
        emis_mant[m] = w.mant;
        emis_exp[m] = w.exp;
      }
      for (std::size_t i = 0; i < rows * 4; ++i) {
        // Shifting out the 52 mantissa bits leaves sign and exponent. The OR is at least as large
        // as either field but is not their maximum: 2.0 (0x400) and 1.0 (0x3ff) give 0x7ff.
        fields[i] = std::int64_t((bits_of(pmf[i]) | bits_of(surv[i])) >> 52);
      }
      // Bit 0 of variant sets last and bit 1 passes the exponent fields, so the four values cover
      // the four combinations.
      for (int variant = 0; variant < 4; ++variant) {
        const bool last = variant & 1, shared_rows = variant & 2;
        // Each routine gets its own copy of run, because it is handed over writable and compared
        // afterwards.
        std::vector<double> run_all = run, run_short = run;
        std::vector<Wide> end_all(4), norm_all(4), end_short(4), norm_short(4);
        PeakLanes peak_all, peak_short;
        // Builds the arguments for both routines from the same inputs; only the four buffers
        // passed in differ.
        const auto sums = [&](std::vector<double>& r, std::vector<Wide>& ends, std::vector<Wide>& norm,
                              PeakLanes& peak) {
          return ForwardSums{t, 4, span, start.data(), nullptr, step.data(), nullptr, r.data(),
                             reinterpret_cast<std::int64_t*>(r.data()),
                             {pmf.data(), nullptr, surv.data(), nullptr, 4}, emis_mant.data(),
                             emis_exp.data(), ends.data(), norm.data(), &peak, uword(n_states),
                             shared_rows ? fields.data() : nullptr};
        };
        // The general template gives the reference, and the one-row routine after it must
        // reproduce its results.
        forward_sums<PlainArith>(sums(run_all, end_all, norm_all, peak_all), last);
        forward_sums_plain_one_row(sums(run_short, end_short, norm_short, peak_short), last);
        ++cases;
        // run and the peaks are compared byte for byte, NaN payloads included; the Wide results
        // below go through same_value, which is looser on NaN.
        bool same = std::memcmp(run_all.data(), run_short.data(), run.size() * sizeof(double)) == 0 &&
                    std::memcmp(peak_all.lanes, peak_short.lanes, sizeof peak_all.lanes) == 0;
        for (std::size_t m = 0; m < n_states; ++m) {
          same = same && same_value(norm_all[m], norm_short[m]);
          // The end values are compared only when last is false; the norm values are compared in
          // both cases.
          if (!last) same = same && same_value(end_all[m], end_short[m]);
        }
        differing += !same;

      }
    }
    std::printf("  %-44s %s (%zu cases, %zu differ)\n", "one-row forward sums, every term's bits",
                differing ? "FAILED" : "ok", cases, differing);
    // Adds one failure however many cases differ; the line printed above has the count.
    if (differing) ++failures;
  }
#endif

  // A fit's objective without R: two states, normal emissions, each kind
  // of sojourn; its gradient against central differences of its value.
  {
    namespace obj = quendal::objective;
    const std::vector<double> y = {0.1, -0.4, 0.3, 2.2, 1.9, 2.4, 0.2, -0.1, 2.1, 1.7, 0.0, 0.5};
    // Hides the outer T: within this block the series has 12 points, not 6.
    const std::size_t T = y.size();
    struct Kind {
      quendal::SojournCode code;
      // The length of the sojourn block in the parameter vector, used both for n_sojourn and to
      // fill par.
      std::size_t parameters;
      const char* label;
    };
    for (const Kind& kind : {Kind{quendal::SojournCode::geometric, 2, "objective, geometric"},
                             Kind{quendal::SojournCode::poisson, 2, "objective, Poisson"},
                             Kind{quendal::SojournCode::negbin, 4, "objective, negative binomial"},
                             Kind{quendal::SojournCode::nonparametric, 8, "objective, non-parametric"}}) {
      obj::Model model;
      model.n_states = 2;
      model.n_emission = 4;
      model.n_sojourn = kind.parameters;
      model.n_init = 1;
      obj::Series series;
      series.n_times = T;
      for (std::size_t t = 0; t < T; ++t) series.at.push_back(t);
      series.all = true;
      // A view onto y, which must outlive the model and the objective.
      series.y = {y.data(), T, 1};
      model.series.push_back(series);
      model.variables.push_back(obj::Variable());
      model.sojourn = kind.code;
      model.n_max = T;
      model.max_length = 3;
      // States count from 0 here; each one's single move is to the other.
      model.moves = {{1}, {0}};
      obj::Objective objective(model);
      // par must hold n_emission + n_sojourn + n_init entries: these four, then kind.parameters,
      // then the last 0.2. For Poisson that is 4 + 2 + 1 = 7.
      std::vector<double> par = {0.1, 2.0, std::log(0.4), std::log(0.5)};
      for (std::size_t j = 0; j < kind.parameters; ++j) par.push_back(0.3 + 0.2 * double(j));
      par.push_back(0.2);
      double value = 0.0;
      std::vector<double> gradient(par.size());
      objective.evaluate(par.data(), true, true, &value, gradient.data());
      double worst = 0.0;
      for (std::size_t j = 0; j < par.size(); ++j) {
        // A central difference errs by the order of h^2, about 1e-10, plus rounding of about 1e-16
        // / h times the value, so the 1e-6 tolerance below leaves room for both.
        const double h = 1e-5;
        // Fresh copies for each j, so that one coordinate moves at a time.
        std::vector<double> up = par, down = par;
        up[j] += h;
        down[j] -= h;
        double v_up = 0.0, v_down = 0.0;
        // Asks for the value alone: the gradient flag is false and its pointer null.
        objective.evaluate(up.data(), true, false, &v_up, nullptr);
        objective.evaluate(down.data(), true, false, &v_down, nullptr);
        const double difference = (v_up - v_down) / (2 * h);
        // Relative for large derivatives and absolute for those below 1, so a derivative near 0
        // does not blow up the ratio.
        worst = std::max(worst, std::fabs(gradient[j] - difference) / std::max(1.0, std::fabs(difference)));
      }
      expect_near(worst, 0.0, 1e-6, kind.label);
      // The yes or no becomes 1 or 0, so that it goes through expect_near and is counted like the
      // other checks.
      expect_near(std::isfinite(value) ? 1.0 : 0.0, 1.0, 0.0, "  its value is finite");
    }
  }

  std::printf("core without R: %s\n", failures ? "FAILED" : "ok");
  // The exit status lets the calling script see a failure without reading the output.
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
