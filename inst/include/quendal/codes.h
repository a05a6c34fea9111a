// Codes that cross between R and the compiled code.  This file is their one
// source: tools/enum.R writes R/enum.R from the enumerations below (names
// in snake case, one named integer vector each), and a test checks that
// the two agree.  Each enumerator is written `name = value,` on a line of
// its own.
#ifndef QUENDAL_CODES_H
#define QUENDAL_CODES_H

namespace quendal {

// The built-in emission families, which a fit's compiled objective
// computes (the first three also in R's objective, through the routines
// of src/families.cpp); a point mass at 0 of the positive ones (gamma,
// Weibull, log-normal, exponential) is a flag of its own.
enum class FamilyCode : int {
  normal = 1,
  poisson = 2,
  gamma = 3,
  binomial = 4,
  categorical = 5,
  negbin = 6,
  zipoisson = 7,
  zinegbin = 8,
  student = 9,
  lognormal = 10,
  weibull = 11,
  exponential = 12,
  beta = 13,
  vonmises = 14,
  wrpcauchy = 15,
};

// The kinds of sojourn lengths a routine is given: tables of pmf and surv,
// Poisson means (one per state, or a matrix by start time), or geometric
// probabilities of going on.
enum class DurationCode : int {
  table = 1,
  poisson = 2,
  geometric = 3,
};

// How the sweeps run, flags to be added: every start and end time summed
// (a test of the shorter sums), Poisson values from recurrences (a fit's
// objective, means by start time), and Poisson sums that first end where
// the values become negligible (a fit's objective, means shared by the
// start times).
enum class SweepFlag : int {
  whole = 1,
  recurrence = 2,
  negligible_ends = 4,
};

// What the hidden Markov forward sweep returns.
enum class ForwardOutput : int {
  scale = 1,
  log_scale = 2,
  loglik = 3,
  predictive = 4,
};

// How a fit's compiled objective (objective.h) computes the emissions: one
// built-in family without covariates; built-in families by variable, with
// or without covariates on their means; or R's functions of the family.
enum class EmissionForm : int {
  single = 1,
  variables = 2,
  callback = 3,
};

// The sojourns of a fit's compiled objective: none (one state), geometric,
// Poisson with a mean per state, Poisson with covariates on the log mean
// by start time, the tabulated kinds (shifted Poisson, negative binomial,
// non-parametric), or R's functions of the sojourn.
enum class SojournCode : int {
  none = 1,
  geometric = 2,
  poisson = 3,
  poisson_regression = 4,
  shifted_poisson = 5,
  negbin = 6,
  nonparametric = 7,
  callback = 8,
};

// The transitions of a fit's compiled objective: every row a single move,
// softmax rows, or a multinomial logit by time point from covariates.
enum class TransitionCode : int {
  fixed_moves = 1,
  free_moves = 2,
  covariate_moves = 3,
};

// What an evaluation of the compiled objective returns.
enum class ObjectiveOutput : int {
  value = 1,
  gradient = 2,
  both = 3,
};

}  // namespace quendal

#endif
