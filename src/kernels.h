// The numerical kernels, as the call wrappers see them.
#ifndef QUENDAL_KERNELS_H
#define QUENDAL_KERNELS_H

#include <RcppArmadillo.h>

// Scaling factors of the forward recursion with sojourn lengths given as
// tables: dur_pmf(d, m) = P(length = d + 1), dur_surv(d, m) = P(length >= d + 1).
arma::Row<double> loop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                       const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                       const arma::Mat<double>& emis);

// Scaling factors of the forward recursion with sojourn lengths 1 + N,
// N Poisson with mean dur_mean(s, m) for a sojourn in state m starting at s.
arma::Row<double> iloop(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                        const arma::Mat<double>& dur_mean, const arma::Mat<double>& emis);

namespace quendal {

struct PoissonMeans;

// iloop's recursion with the means given as a matrix by start time or as one
// value per state; cube_limit keeps iloop's refusal of sizes whose full
// T x T x K tables would exceed 32-bit counts.  With truncate, each time
// sums only the start times whose durations R gives as not zero: then the
// results are iloop's, bit for bit, wherever iloop's are finite, and cost
// linear time where the probabilities end.  With recurrence (and
// truncate), means that change with the start time take their values from
// recurrences (see PoissonCells): equal to R's to rounding, not bit for bit.
// With negligible_ends (and truncate), means that do not change with the
// start time are first summed only while their values are not negligible
// (see PoissonSupport): equal to the whole sums to rounding.
arma::Row<double> poisson_scale(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                                const PoissonMeans& means, arma::uword mean_rows,
                                arma::uword mean_cols, const arma::Mat<double>& emis,
                                bool cube_limit, bool truncate, bool recurrence = false,
                                bool negligible_ends = false);

// loop's recursion, each time summing only the start times whose durations
// are not zero in the tables: loop's results, bit for bit, wherever those
// are finite.
arma::Row<double> table_scale(const arma::Row<double>& init_dist, const arma::Mat<double>& trans,
                              const arma::Mat<double>& dur_pmf, const arma::Mat<double>& dur_surv,
                              const arma::Mat<double>& emis);

}  // namespace quendal

#endif
