# Families of counts and categories: binomial (and Bernoulli), categorical,
# negative binomial, and the zero-inflated Poisson and negative binomial.
# Each is one constructor; the help page is that of hsmm_families.

#' Emission families for counts, categories, positive values and angles
#'
#' The emission families that [hsmm_fit()] knows besides the normal,
#' Poisson and gamma ([hsmm_family()]), each a constructor and a name for
#' `emission =`.  The parameters are named as in `fit$natural$emission`;
#' the links (in brackets) are the scale on which the optimiser and
#' [coef()] see them.
#'
#' @section Counts and categories:
#' * `hsmm_binomial(size)` (`"bernoulli"` for `size = 1`): successes out
#'   of `size` trials, `prob` (logit), density [dbinom()].  `size` is one
#'   number, or the number of trials at each time point: a vector as long
#'   as the series (for several series, a list of them).  Sizes per time
#'   point travel with the fit as its emission covariates do; for new
#'   series ([hsmm_posterior()], [residuals()] with `newdata`) and for
#'   forecasts ([predict()]) give them as a column `size` of `data` or
#'   `newdata` (with several variables, `size_<variable>`).  Fitted values
#'   and forecast means are counts, `size * prob`; `"binomial"` alone
#'   needs `size`, so it is `hsmm_binomial(size)`.
#' * `hsmm_categorical(levels)` (`"categorical"`, with the levels of a
#'   factor `y`): one of `L` levels, with a probability per level in each
#'   state, summing to 1: the columns of `fit$natural$emission` are named
#'   by the levels.  On the working scale they are log ratios to the first
#'   level, `log(b/a)[m]`, as the transitions are (a softmax).  `y` is a
#'   factor, whose values are matched to `levels` by label, or whole
#'   numbers 1 to `L`; `fit$y` holds their numbers.  A level that no
#'   observation takes gives a warning of class
#'   `"quendal_unseen_level_warning"` (its probabilities go to 0), and a
#'   value that is not a level an error.  Residuals and forecast intervals
#'   order the levels as `levels` does; there is no mean (fitted values are
#'   `NA`), and no `emission_formula`.
#' * `hsmm_negbin()` (`"negbin"`): `mu` (log) and `size` (log), density
#'   [dnbinom()] with `mu`.
#' * `hsmm_zipoisson()` (`"zipoisson"`): `lambda` (log) and `zero`
#'   (logit), the extra probability of a 0: `P(0) = zero + (1 - zero)
#'   exp(-lambda)`.  `hsmm_zinegbin()` (`"zinegbin"`): `mu`, `size` and
#'   `zero` in the same way.
#'
#' @section Continuous values:
#' * `hsmm_student()` (`"student"`): `location` (identity), `scale` (log)
#'   and `df` (log), the density of `location + scale * t`, from [dt()].
#'   Fitted values and forecast means are the location, the mean where
#'   `df > 1` (there is none otherwise).
#' * `hsmm_lognormal()` (`"lognormal"`): `meanlog` (identity) and `sdlog`
#'   (log), [dlnorm()].
#' * `hsmm_weibull()` (`"weibull"`): `shape` and `scale` (log), [dweibull()].
#' * `hsmm_exponential()` (`"exponential"`): `rate` (log), [dexp()].
#' * `hsmm_beta()` (`"beta"`): `shape1` and `shape2` (log), [dbeta()], for
#'   values strictly between 0 and 1.
#'
#' The positive families, [hsmm_gamma()] included, take `zero_mass =
#'   TRUE`: a point mass `zero` (logit link) at 0, as the step lengths of a
#'   resting animal need.  A 0 then has probability `zero` and a positive
#'   value `y` the density `(1 - zero) f(y)`: the likelihood multiplies
#'   probabilities at the zeros with densities elsewhere, so it is not
#'   comparable with that of a family without the mass (whose likelihood
#'   has no zeros to explain).  The distribution function jumps by `zero`
#'   at 0, and residuals draw a point of the jump as they do for counts.
#'
#' @section Angles:
#' * `hsmm_vonmises()` (`"vonmises"`): `mean` and `concentration` (log),
#'   the density `exp(k cos(y - mean)) / (2 pi I0(k))`, computed from
#'   `besselI(k, 0, expon.scaled = TRUE)` as `exp(k (cos(y - mean) - 1)) /
#'   (2 pi besselI(k, 0, TRUE))`, accurate at any concentration (from `k =
#'   50` on, the scaled Bessel function comes from its asymptotic series,
#'   exact to the precision of doubles there, since `besselI()` gives 0
#'   beyond about `k = 5e5`).
#' * `hsmm_wrpcauchy()` (`"wrpcauchy"`): `mean` and `rho` (logit), the
#'   wrapped Cauchy, `(1 - rho^2) / (2 pi (1 + rho^2 - 2 rho cos(y - mean)))`.
#'
#' Angles are in radians, in `(-pi, pi]` (an angle of exactly `-pi` is
#' `pi`); others are an error.  The mean direction has no edge: its working
#' parameter is the angle itself, free to go round the circle, and the fit
#' reports it wrapped into `(-pi, pi]`, so that an interval about a mean
#' near `pi` may reach beyond it (read it round the circle).  Fitted values
#' and forecast means are mean directions, of the states' mixture
#' (`Arg(sum(p[m] E[exp(i y) | m]))`).  The distribution function counts
#' from the direction opposite the predictive mean: residuals are
#' `qnorm()` of the probability of the arc from there, anticlockwise, to
#' the observation, so that a residual near 0 is an angle near the
#' direction the model expects and large ones are far from it on either
#' side; forecast intervals are the central arc of the same distribution
#' (its `lower` end above its `upper` one where the arc crosses `pi`).
#' Angles take no `emission_formula`: a linear predictor of an angle has
#' an edge where the circle closes, and the fit has no circular link.
#'
#' @section Covariates, floors and support:
#' With `emission_formula`, the covariates act through the link of one
#' parameter (see [hsmm_fit()]): the binomial's `prob` (logit, its mean
#' being `size * prob`), the negative binomial's `mu` and the
#' zero-inflated `lambda` and `mu` (log: the mean of the non-zero part,
#' with `zero` one per state), the Student's `location` (identity), and
#' the means of the log-normal, Weibull, exponential (log) and beta (logit,
#' through `shape1`, `shape2` staying one per state); with a point mass at
#' 0, the mean of the positive part.
#'
#' Where a state's likelihood grows without bound as its spread shrinks
#' onto a single value (the Student's scale, the log-normal's sdlog, the
#' Weibull's and the beta's shapes and the von Mises concentration growing
#' without bound, the wrapped Cauchy's `rho` going to 1), the spread is
#' kept above a floor as for the normal (see Collapsed states in
#' [hsmm_fit()]): for angles the circular standard deviation,
#' `sqrt(-2 log(r))` with `r` the mean resultant length.  Observations a
#' family cannot produce (a count above its `size`, a 0 or 1 for the beta,
#' a 0 for a positive family without the mass, an angle outside `(-pi,
#' pi]`, a value that is not a level) are an error that names `y`.
#'
#' @param size For `hsmm_binomial()`: the number of trials, one whole
#'   number, or one per time point (a list of them for several series).
#' @param levels For `hsmm_categorical()`: the levels, a character vector
#'   (or a factor, whose levels are taken), or their number `L` for the
#'   levels 1 to `L`.
#' @param zero_mass `TRUE` for a point mass at 0, see above.
#' @return An object of class `"hsmm_family"`.
#' @seealso [hsmm_fit()], [hsmm_family()] for the normal, Poisson, gamma and
#'   families of your own.
#' @examples
#' hsmm_negbin()
#'
#' # binary states
#' set.seed(1)
#' states <- rep(rep(1:2, 5), each = 15)
#' y <- rbinom(150, 1, c(0.1, 0.8)[states])
#' fit <- hsmm_fit(y, 2, emission = "bernoulli", starts = 1)
#' fit$natural$emission
#'
#' # counts out of a varying number of trials
#' size <- sample(5:15, 150, replace = TRUE)
#' fit <- hsmm_fit(rbinom(150, size, c(0.2, 0.6)[states]), 2,
#'                 emission = hsmm_binomial(size), starts = 1)
#' fit$natural$emission
#'
#' # behaviour coded in three categories
#' shares <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))
#' b <- factor(c("rest", "feed", "move")[vapply(states, function(m) {
#'   sample.int(3, 1, prob = shares[m, ])
#' }, 1)])
#' fit <- hsmm_fit(b, 2, emission = "categorical", starts = 1)
#' fit$natural$emission
#'
#' # step lengths, some of them 0, and turning angles of a track
#' steps <- rgamma(150, c(2, 4)[states], c(4, 1)[states])
#' steps[runif(150) < c(0.2, 0.05)[states]] <- 0
#' angles <- hsmm_vonmises()$random(150, c(mean = 0, concentration = 4))
#' angles[states == 1] <- runif(sum(states == 1), -pi, pi)
#' track <- cbind(step = steps, angle = angles)
#' fit <- hsmm_fit(track, 2, starts = 1,
#'                 emission = list(step = hsmm_gamma(zero_mass = TRUE),
#'                                 angle = "vonmises"))
#' fit$natural$emission
#' @name hsmm_families
NULL

# ---------------------------------------------------------------------------
# Binomial
# ---------------------------------------------------------------------------

#' @rdname hsmm_families
#' @export
hsmm_binomial <- function(size = 1) {
  call <- sys.call()
  whole <- function(s) is_number_vector(s) && length(s) >= 1L && !anyNA(s) && all(is.finite(s)) &&
    all(s >= 0) && all(s == round(s))
  if (is_number_vector(size) && length(size) == 1L) {
    if (!whole(size) || size < 1) {
      argument_error(sprintf("`size`, the number of trials, must be a whole number, 1 or more, got %s",
                             format(size)), call)
    }
    return(fixed_binomial(as.double(size)))
  }
  sizes <- if (is.list(size) && !is.object(size)) size else list(size)
  ok <- length(sizes) >= 1L && all(vapply(sizes, function(s) whole(s) && length(s) >= 2L,
                                          logical(1)))
  if (!ok) {
    argument_error(sprintf(paste("`size` must be a whole number of trials, or the whole numbers",
                                 "of trials (0 or more, none missing) at each time point (a list",
                                 "of them for several series), got %s"), describe(size)), call)
  }
  rows_binomial(lapply(sizes, as.double), "(size)")
}

# The derivative of a binomial density `f` at `y` of `n` trials with
# respect to `prob`, f (y / p - (n - y) / (1 - p)), without 0 / 0 where a
# term has no trials to count.
binomial_gradient <- function(f, y, n, p) {
  score <- ifelse(y > 0, y / p, 0) - ifelse(y < n, (n - y) / (1 - p), 0)
  times_score(f, score)
}

# The binomial's mean questions: covariates act on `prob` through its
# logit, and the mean is size * prob; `trials(x)` gives the sizes.
binomial_mean <- function(trials) {
  list(parameter = "prob", link = "logit", set = function(mu, own) mu,
       dset = function(mu, own) list(mu = 1),
       natural = function(theta) {
         if (is.null(theta[["size"]])) NA_real_ else theta[["size"]] * theta[["prob"]]
       },
       regressed = function(theta) theta[["prob"]],
       response = function(y, x = NULL) (y + 0.5) / (trials(x) + 1))
}

# Starting probabilities from the shares of successes, in groups by share.
binomial_start <- function(y, n, n_states) {
  n <- rep_len(n, length(y))
  keep <- n > 0
  y <- y[keep]
  n <- n[keep]
  if (length(y) == 0L) return(cbind(prob = rep(0.5, n_states)))
  o <- order(y / n)
  groups <- if (n_states == 1L) list(o) else split(o, cut(seq_along(o), n_states, labels = FALSE))
  cbind(prob = vapply(groups, function(g) (sum(y[g]) + 0.5) / (sum(n[g]) + 1), numeric(1)))
}

# The binomial of `n` trials at every time point.
fixed_binomial <- function(n) {
  mean <- binomial_mean(function(x) n)
  mean$natural <- function(theta) n * theta[["prob"]]
  mean$response <- function(y) (y + 0.5) / (n + 1)
  f <- list(
    density = function(y, theta) stats::dbinom(y, n, theta[["prob"]]),
    cdf = function(y, theta) stats::pbinom(y, n, theta[["prob"]]),
    random = function(count, theta) as.double(stats::rbinom(count, n, theta[["prob"]])),
    quantile = function(p, theta) stats::qbinom(p, n, theta[["prob"]]),
    gradient = function(y, theta) {
      p <- theta[["prob"]]
      cbind(prob = binomial_gradient(stats::dbinom(y, n, p), y, n, p))
    },
    start = function(y, n_states) binomial_start(y, n, n_states),
    support = function(y) y >= 0 & y <= n & y == round(y),
    mean = mean)
  family <- r_family(if (n == 1) "bernoulli" else "binomial", "prob", "logit", f,
                     discrete = TRUE, size = n)
  compiled_form(family, "binomial", size = n)
}

# The binomial whose number of trials differs from one time point to the
# next: `sizes`, one vector per series, which the fit puts in the column
# `column` of the emission design (emission_design()), so that the
# functions of the family, which take the rows `x` of that design as
# emission covariates are taken, see the size of each row they are given.
rows_binomial <- function(sizes, column) {
  trials <- function(x) unname(x[, column])
  f <- list(
    density = function(y, theta, x) stats::dbinom(y, trials(x), theta[["prob"]]),
    cdf = function(y, theta, x) stats::pbinom(y, trials(x), theta[["prob"]]),
    random = function(count, theta, x) {
      as.double(stats::rbinom(count, trials(x), theta[["prob"]]))
    },
    quantile = NULL,
    gradient = function(y, theta, x) {
      p <- theta[["prob"]]
      n <- trials(x)
      cbind(prob = binomial_gradient(stats::dbinom(y, n, p), y, n, p))
    },
    start = function(y, n_states, x) binomial_start(y, trials(x), n_states),
    support = function(y, x) y >= 0 & y <= trials(x) & y == round(y),
    mean = binomial_mean(trials))
  family <- r_family("binomial", "prob", "logit", f, discrete = TRUE,
                     row_data = list(name = "size", what = "the number of trials",
                                     values = sizes, column = column),
                     bind_rows = function(column) rows_binomial(sizes, column),
                     # at given rows, the binomial with their sizes as a parameter
                     base_at = function(theta, x) {
                       list(prob = rep_len(theta[["prob"]], nrow(x)), size = trials(x))
                     },
                     base = sized_binomial)
  compiled_form(family, "binomial", size_column = column)
}

# The binomial with its number of trials as a parameter, vectors allowed:
# the distribution of a binomial with sizes per time point at given rows,
# for forecasts and fitted values.
sized_binomial <- local({
  f <- list(
    density = function(y, theta) stats::dbinom(y, theta[["size"]], theta[["prob"]]),
    cdf = function(y, theta) stats::pbinom(y, theta[["size"]], theta[["prob"]]),
    random = function(n, theta) as.double(stats::rbinom(n, theta[["size"]], theta[["prob"]])),
    quantile = function(p, theta) stats::qbinom(p, theta[["size"]], theta[["prob"]]),
    start = function(y, n_states) stop("the size of a binomial is not estimated"),
    mean = function(theta) theta[["size"]] * theta[["prob"]])
  structure(list(name = "binomial", parameters = c("prob", "size"), density = f$density,
                 cdf = f$cdf, random = f$random, quantile = f$quantile, start = f$start,
                 link = list(prob = link_functions$logit, size = link_functions$identity),
                 discrete = TRUE, mean = list(natural = f$mean)),
            class = "hsmm_family")
})

# ---------------------------------------------------------------------------
# Categorical
# ---------------------------------------------------------------------------

#' @rdname hsmm_families
#' @export
hsmm_categorical <- function(levels) {
  call <- sys.call()
  if (is.factor(levels)) levels <- base::levels(levels)
  if (is_number_vector(levels) && length(levels) == 1L && is.finite(levels) &&
      levels == round(levels) && levels >= 2) {
    levels <- as.character(seq_len(levels))
  }
  if (!is.character(levels) || length(levels) < 2L || anyNA(levels) || any(levels == "") ||
      anyDuplicated(levels)) {
    argument_error(sprintf(paste("`levels` must be two or more distinct names of levels, or",
                                 "their number, got %s"), describe(levels)), call)
  }
  categorical_family(levels)
}

categorical_family <- function(levels) {
  L <- length(levels)
  parameters <- sprintf("log(%s/%s)", levels[-1L], levels[1L])
  probabilities <- function(theta) softmax(unname(as.double(theta)))
  f <- list(
    density = function(y, theta) probabilities(theta)[y],
    gradient = function(y, theta) {
      p <- probabilities(theta)
      py <- p[y]
      out <- -outer(py, p[-1L])
      hit <- which(y > 1)
      out[cbind(hit, y[hit] - 1L)] <- out[cbind(hit, y[hit] - 1L)] + py[hit]
      colnames(out) <- parameters
      out
    },
    cdf = function(y, theta) {
      cumulative <- c(0, cumsum(probabilities(theta)))
      cumulative[L + 1L] <- 1
      cumulative[pmin(pmax(floor(y), 0), L) + 1L]
    },
    random = function(n, theta) {
      as.double(sample.int(L, n, replace = TRUE, prob = probabilities(theta)))
    },
    quantile = function(p, theta) {
      cumulative <- cumsum(probabilities(theta))
      cumulative[L] <- 1
      vapply(p, function(q) as.double(which(cumulative >= q)[1L]), numeric(1))
    },
    start = function(y, n_states) {
      groups <- quantile_groups(y, n_states)
      # a level the data never take has probability 0 at the optimum: it
      # starts there, deep in its tail, where nothing is left to gain
      unseen <- tabulate(y, L) == 0
      t(vapply(groups, function(g) {
        p <- (tabulate(g, L) + 0.5) / (length(g) + 0.5 * L)
        p[unseen] <- 1e-12 * max(p)
        stats::setNames(log(p[-1L] / p[1L]), parameters)
      }, numeric(L - 1L)))
    },
    # log ratios of probabilities: units of 1 whatever the codes
    scale = function(y) stats::setNames(rep(1, L - 1L), parameters),
    support = function(y) y >= 1 & y <= L & y == round(y))
  family <- r_family("categorical", parameters, "identity", f, discrete = TRUE, levels = levels,
           report = function(theta) stats::setNames(probabilities(theta), levels),
           unreport = function(values) {
             p <- pmax(as.double(values), 1e-8)
             stats::setNames(log(p[-1L] / p[1L]), parameters)
           },
           example = stats::setNames(numeric(L - 1L), parameters),
           report_probability = rep(TRUE, L),
           # the probabilities of each state, a softmax with the first level
           # as reference (see softmax_groups())
           groups = function(theta, K) {
             lapply(seq_len(K), function(m) {
               list(p = probabilities(theta[m, ]), index = c(NA, (seq_len(L - 1L) - 1L) * K + m),
                    natural = sprintf("%s[%d]", levels, m), states = NULL, row = m)
             })
           })
  compiled_form(family, "categorical", levels = L)
}

# `y` with what a categorical family takes as a factor turned into the
# numbers of its levels, and `emission` with the string "categorical" made
# into the family of those levels: a factor series (or list of them), or
# the factor columns of data frames, whose column's family is categorical.
# Values that are not levels are an error naming `name`; levels that no
# value takes, a warning.
encode_categories <- function(y, emission, call, name = "y", warn_unseen = TRUE) {
  several <- is_series_list(y)
  series <- if (several) y else list(y)
  categorical <- function(e) {
    inherits(e, "hsmm_family") && identical(e$name, "categorical") ||
      is.character(e) && length(e) == 1L && !is.na(e) && nzchar(e) &&
        identical(tryCatch(match.arg(e, family_names), error = function(err) NULL), "categorical")
  }
  labels_of <- function(v) if (is.factor(v)) as.character(v) else v
  # the family of column values `values` (all series together)
  family_for <- function(e, values) {
    if (inherits(e, "hsmm_family")) return(e)
    if (all(vapply(values, is.factor, logical(1)))) {
      return(categorical_family(unique(unlist(lapply(values, levels)))))
    }
    codes <- unlist(lapply(values, function(v) v[!is.na(v)]))
    if (is.numeric(codes) && length(codes) > 0L && all(codes == round(codes)) && all(codes >= 1) &&
        max(codes) >= 2) {
      return(categorical_family(as.character(seq_len(max(codes)))))
    }
    e
  }
  encode <- function(values, family, where) {
    out <- lapply(seq_along(values), function(i) {
      v <- values[[i]]
      if (!is.factor(v)) return(v)
      codes <- match(as.character(v), family$levels)
      bad <- which(!is.na(v) & is.na(codes))
      if (length(bad) > 0L) {
        argument_error(sprintf(paste("%s has values the categorical family cannot produce, such",
                                     "as \"%s\" at time %d, which is not among its levels (%s)"),
                               where(i), as.character(v[bad[1L]]), bad[1L],
                               paste(family$levels, collapse = ", ")), call)
      }
      as.double(codes)
    })
    seen <- unlist(lapply(out, function(v) v[!is.na(v)]))
    # values that are no level are an error of check_support() to come
    if (warn_unseen && is.numeric(seen) && all(seen %in% seq_along(family$levels))) {
      unseen <- family$levels[!seq_along(family$levels) %in% seen]
      if (length(unseen) > 0L) {
        package_warning(sprintf(paste("%s never takes %s %s of the categorical family: %s",
                                      "probability goes to 0 in every state"), where(NULL),
                                if (length(unseen) == 1L) "the level" else "the levels",
                                and_list(sprintf("\"%s\"", unseen)),
                                if (length(unseen) == 1L) "its" else "their"),
                        class = "quendal_unseen_level_warning", levels = unseen)
      }
    }
    out
  }
  vector_where <- function(i) {
    if (is.null(i) || !several) sprintf("`%s`", name) else sprintf("series %d of `%s`", i, name)
  }
  if (all(vapply(series, function(s) is.null(dim(s)), logical(1)))) {
    if (!categorical(emission)) return(list(y = y, emission = emission))
    family <- family_for(emission, series)
    if (!inherits(family, "hsmm_family")) return(list(y = y, emission = emission))
    series <- encode(series, family, vector_where)
    return(list(y = if (several) series else series[[1L]], emission = family))
  }
  if (!all(vapply(series, is.data.frame, logical(1)))) return(list(y = y, emission = emission))
  columns <- names(series[[1L]])
  joint <- inherits(emission, "hsmm_joint")
  named <- is.list(emission) && !inherits(emission, "hsmm_family") && !is.null(names(emission))
  changed <- FALSE
  for (v in columns) {
    e <- if (joint) emission$parts[[v]] else if (named) emission[[v]]
         else if (!is.list(emission) || inherits(emission, "hsmm_family")) emission
    if (is.null(e) || !categorical(e)) next
    values <- lapply(series, function(s) s[[v]])
    if (length(unique(vapply(values, is.factor, logical(1)))) > 1L) next
    family <- family_for(e, values)
    if (!inherits(family, "hsmm_family")) next
    where <- function(i) {
      column <- sprintf("column %s of", v)
      if (is.null(i) || !several) sprintf("%s `%s`", column, name)
      else sprintf("%s series %d of `%s`", column, i, name)
    }
    values <- encode(values, family, where)
    for (i in seq_along(series)) series[[i]][[v]] <- values[[i]]
    changed <- TRUE
    if (joint) next
    if (!named) {
      emission <- stats::setNames(rep(list(emission), length(columns)), columns)
      named <- TRUE
    }
    emission[[v]] <- family
  }
  if (!changed) return(list(y = y, emission = emission))
  list(y = if (several) series else series[[1L]], emission = emission)
}

# ---------------------------------------------------------------------------
# Negative binomial and zero-inflated counts
# ---------------------------------------------------------------------------

# The derivative of log dnbinom(y, size, mu = mu) with respect to the
# size: digamma(y + size) - digamma(size) + log(size / (size + mu)) + (mu -
# y) / (size + mu), written as sum_j (mu - j) / ((size + j) (size + mu))
# over j < y plus mu / (size + mu) - log(1 + mu / size), whose terms do not
# cancel as the size grows (the whole is of order 1 / size^2 there).  The
# sum is (mu A - B) / (size + mu), with A and B the sums of 1 / (size + j)
# and j / (size + j), which do not depend on mu (a vector where it varies
# with the row).
negbin_size_score <- function(y, size, mu) {
  out <- rep_len(ratio_less_log(mu / size), length(y))
  top <- suppressWarnings(max(y, na.rm = TRUE))
  if (!is.finite(top) || top < 1) return(out)
  if (top <= 1e4 && length(size) == 1L) {
    j <- seq_len(top) - 1
    a <- c(0, cumsum(1 / (size + j)))[y + 1]
    b <- c(0, cumsum(j / (size + j)))[y + 1]
    return(out + (mu * a - b) / (size + mu))
  }
  out + digamma(y + size) - digamma(size) - y / (size + mu)
}

negbin_functions <- list(
  density = function(y, theta) stats::dnbinom(y, size = theta[["size"]], mu = theta[["mu"]]),
  cdf = function(y, theta) stats::pnbinom(y, size = theta[["size"]], mu = theta[["mu"]]),
  random = function(n, theta) {
    as.double(stats::rnbinom(n, size = theta[["size"]], mu = theta[["mu"]]))
  },
  quantile = function(p, theta) stats::qnbinom(p, size = theta[["size"]], mu = theta[["mu"]]),
  gradient = function(y, theta) {
    mu <- theta[["mu"]]
    size <- theta[["size"]]
    f <- stats::dnbinom(y, size = size, mu = mu)
    cbind(mu = f * size * (y - mu) / (mu * (mu + size)),
          size = f * negbin_size_score(y, size, mu))
  },
  start = function(y, n_states) {
    groups <- quantile_groups(y, n_states)
    means <- pmax(vapply(groups, mean, numeric(1)), 0.1 * max(mean(y), 0.1))
    # the excess of each group's variance over its mean, widened as for the
    # gamma, so that the states start out overlapping
    vars <- vapply(groups, function(g) if (length(g) > 1L) stats::var(g) else 0, numeric(1)) +
      stats::var(y) / n_states^2
    cbind(mu = means, size = pmin(pmax(means^2 / pmax(vars - means, 1e-8), 0.1), 100))
  },
  support = function(y) y >= 0 & y == round(y),
  mean = "mu")

#' @rdname hsmm_families
#' @export
hsmm_negbin <- function() {
  family <- r_family("negbin", c("mu", "size"), c("log", "log"), negbin_functions,
                     discrete = TRUE)
  compiled_form(family, "negbin")
}

# The count family `base` with an extra probability `zero` of a 0 (logit
# link): P(0) = zero + (1 - zero) f(0), P(y) = (1 - zero) f(y) for y > 0.
# Covariates act on the mean of `base`, the fitted mean is (1 - zero)
# times it.
zero_inflated <- function(name, base) {
  p <- length(base$parameters)
  own <- function(theta) theta[seq_len(p)]
  mass <- function(theta) theta[[p + 1L]]
  zero <- function(y) !is.na(y) & y == 0
  f <- list(
    density = function(y, theta) {
      out <- (1 - mass(theta)) * base$density(y, own(theta))
      at <- zero(y)
      out[at] <- out[at] + mass(theta)
      out
    },
    gradient = function(y, theta) {
      f0 <- base$density(y, own(theta))
      g <- matrix(base$gradient(y, own(theta)), length(y), p)
      # d/dzero: 1 - f(0) at 0, written so as not to round off a small f(0)
      dzero <- -f0
      at <- zero(y)
      dzero[at] <- rep_len(base$none(own(theta)), length(y))[at]
      out <- cbind((1 - mass(theta)) * g, dzero)
      colnames(out) <- c(base$parameters, "zero")
      out
    },
    cdf = function(y, theta) {
      out <- mass(theta) + (1 - mass(theta)) * base$cdf(y, own(theta))
      out[!is.na(y) & y < 0] <- 0
      out
    },
    random = function(n, theta) {
      out <- base$random(n, own(theta))
      out[stats::runif(n) < mass(theta)] <- 0
      out
    },
    quantile = function(p, theta) {
      q <- pmax((p - mass(theta)) / (1 - mass(theta)), 0)
      base$quantile(pmin(q, 1), own(theta))
    },
    start = function(y, n_states) {
      groups <- quantile_groups(y, n_states)
      theta <- base$start(y, n_states)
      # the zeros beyond those the count part expects at its start
      expected <- vapply(seq_len(n_states), function(m) {
        base$density(0, stats::setNames(theta[m, ], base$parameters))
      }, numeric(1))
      share <- vapply(groups, function(g) mean(g == 0), numeric(1))
      zero <- pmin(pmax((share - expected) / (1 - expected), 0.05), 0.9)
      cbind(theta, zero = zero)
    },
    support = base$support,
    mean = list(parameter = base$mean, link = "log", set = function(mu, own) mu,
                dset = function(mu, own) list(mu = 1),
                natural = function(theta) (1 - theta[["zero"]]) * theta[[base$mean]],
                regressed = function(theta) theta[[base$mean]]))
  compiled_form(r_family(name, c(base$parameters, "zero"), c(base$links, "logit"), f,
                           discrete = TRUE), name)
}

# The counts that the zero-inflated families inflate: their functions, the
# parameter that is their mean, and 1 - f(0) at their parameters.
zero_inflated_bases <- list(
  poisson = c(builtin_poisson[c("density", "cdf", "random", "quantile", "gradient", "start",
                                "support")],
              list(parameters = "lambda", links = "log", mean = "lambda",
                   none = function(theta) -expm1(-theta[["lambda"]]))),
  negbin = c(negbin_functions[c("density", "cdf", "random", "quantile", "gradient", "start",
                                "support")],
             list(parameters = c("mu", "size"), links = c("log", "log"), mean = "mu",
                  none = function(theta) {
                    -expm1(-theta[["size"]] * log1p(theta[["mu"]] / theta[["size"]]))
                  })))

#' @rdname hsmm_families
#' @export
hsmm_zipoisson <- function() zero_inflated("zipoisson", zero_inflated_bases$poisson)

#' @rdname hsmm_families
#' @export
hsmm_zinegbin <- function() zero_inflated("zinegbin", zero_inflated_bases$negbin)
