// The posterior's sweeps timed without R, on the core alone: T = 10,000,
// K = 3, 1 + Poisson sojourns with means (8, 12, 6) in turn, normal
// emissions with means 0, 2, 4 (a series like bench/long.R's, from the
// standard library's generator).  For quick measurements of the kernels'
// inner loops; build it as R would, with and without the AVX-512 paths:
//   g++ -std=c++17 -O2 -I inst/include bench/posterior-core.cpp -o /tmp/pc
//   g++ -std=c++17 -O2 -DQUENDAL_NO_AVX512 -I inst/include bench/posterior-core.cpp -o /tmp/pc2
#include <quendal/sweeps.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace quendal {
namespace host {
double rmath_lgammafn(double x) { return std::lgamma(x); }
double rmath_dpois(double x, double lambda, int give_log) {
  const double log_p = x * std::log(lambda) - lambda - std::lgamma(x + 1.0);
  return give_log ? log_p : std::exp(log_p);
}
double rmath_ppois(double x, double lambda, int lower_tail, int log_p) {
  double above = 0.0;  // P(N > x), summed from the far tail
  for (double k = std::floor(x) + 40.0; k > x; k -= 1.0) above += rmath_dpois(k, lambda, 0);
  const double p = lower_tail ? 1.0 - above : above;
  return log_p ? std::log(p) : p;
}
void check_interrupt() {}
}  // namespace host
}  // namespace quendal

int main(int argc, char** argv) {
  using namespace quendal;
  const std::size_t T = 10000, K = 3;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  std::mt19937_64 rng(1);
  double means[K] = {8, 12, 6};
  if (argc > 4) for (std::size_t m = 0; m < K; ++m) means[m] = std::atof(argv[2 + m]);
  std::vector<double> emis(T * K);
  std::size_t t = 0, state = 0;
  while (t < T) {
    const std::size_t length = 1 + std::poisson_distribution<int>(means[state])(rng);
    for (std::size_t i = 0; i < length && t < T; ++i, ++t) {
      const double y = std::normal_distribution<double>(2.0 * state, 1.0)(rng);
      for (std::size_t m = 0; m < K; ++m) {
        const double z = y - 2.0 * m;
        emis[t + m * T] = std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
      }
    }
    state = (state + 1) % K;
  }
  std::vector<double> init(K, 1.0 / K), trans(K * K, 0.5), mean(means, means + K);
  for (std::size_t m = 0; m < K; ++m) trans[m + m * K] = 0.0;
  ArrayView init_view, trans_view, emis_view, mean_view;
  init_view = {init.data(), K, 1, K, 0, true};
  trans_view = {trans.data(), K * K, K, K, 0, false};
  emis_view = {emis.data(), T * K, T, K, 0, false};
  mean_view = {mean.data(), K, 1, K, 0, true};
  const ModelView model = model_view(init_view, trans_view, emis_view);
  Durations durations;
  durations.kind = DurationCode::poisson;
  durations.mean = mean_view;
  std::vector<double> post(T * K);
  posterior(model, durations, post.data());
  double check = 0.0;
  for (double p : post) check += p;
  // the fastest of several batches: the least disturbed by other work
  double ms = 1e300;
  for (int batch = 0; batch < 7; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) posterior(model, durations, post.data());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms = std::min(ms, took.count() / calls);
  }
  // the plain forward sweep alone
  double forward_ms = 1e300;
  durations.visit(model, [&](auto& supply) {
    for (int batch = 0; batch < 7; ++batch) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) {
        ForwardSweep<PlainArith> forward(model);
        forward.run(supply);
      }
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      forward_ms = std::min(forward_ms, took.count() / calls);
    }
  }, true);
  std::printf("forward sweep: %.2f ms per call\n", forward_ms);
  double sum = 0.0;
  for (std::size_t i = 0; i < T; ++i) sum += post[i] * double(i % 7);
  std::printf("posterior: %.2f ms per call (checksum %.17g, rows sum to %.12g)\n", ms, sum, check / T);
}
