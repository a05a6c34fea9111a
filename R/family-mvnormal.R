# The multivariate normal family: several normal variables with a full
# covariance matrix per state, parametrised by the means and the
# log-Cholesky factor, answering the questions of a single family on rows
# of observations.  `report` gives the natural-scale values reported for
# one state's parameters (standard deviations and correlations rather
# than the factor), `unreport` the way back.

#' @rdname hsmm_family
#' @param variables For `hsmm_mvnormal()`, the names of the variables (the
#'   columns of `y`), or their number.
#' @details `hsmm_mvnormal()`: several normal variables with a full
#'   covariance matrix per state, for `y` a numeric matrix.  Its parameters
#'   are the means (`x1:mean`, ...) and the lower-triangular Cholesky
#'   factor `L` of the covariance `L L'` (`chol(x2,x1)`, identity link off
#'   the diagonal, log link on it: the log-Cholesky parametrisation, free
#'   of constraints); the fit reports the means, standard deviations
#'   (`x1:sd`) and correlations (`cor(x1,x2)`).  A missing variable leaves
#'   the marginal density of the others.  The densities come from the
#'   factor itself, never from a covariance formed and factored again, so
#'   that they hold at any scale of the variables; [hsmm_fit()] keeps each
#'   variable's standard deviation given the others above a floor (see its
#'   section on collapsed states).
#' @export
hsmm_mvnormal <- function(variables = 2L) {
  call <- sys.call()
  if (is_number_vector(variables) && length(variables) == 1L && is.finite(variables) &&
      variables >= 2 && variables == round(variables)) {
    variables <- sprintf("y%d", seq_len(variables))
  }
  if (!is.character(variables) || length(variables) < 2L || anyNA(variables) ||
      anyDuplicated(variables) || any(variables == "")) {
    argument_error(sprintf(paste("`variables` must be distinct names of two or more variables,",
                                 "or their number, got %s"), describe(variables)), call)
  }
  mvnormal_family(variables)
}

mvnormal_family <- function(variables) {
  V <- length(variables)
  lower <- which(lower.tri(diag(V), diag = TRUE), arr.ind = TRUE)
  lower <- lower[order(lower[, "col"], lower[, "row"]), , drop = FALSE]
  on_diagonal <- lower[, "row"] == lower[, "col"]
  chol_names <- sprintf("chol(%s,%s)", variables[lower[, "row"]], variables[lower[, "col"]])
  parameters <- c(paste0(variables, ":mean"), chol_names)
  link <- stats::setNames(c(rep(list(link_functions$identity), V),
                            lapply(on_diagonal, function(d) {
                              if (d) link_functions$log else link_functions$identity
                            })), parameters)
  means <- seq_len(V)
  factor_of <- function(theta) {
    L <- matrix(0, V, V)
    L[lower] <- theta[-means]
    L
  }
  # The optimiser may probe a factor with a diagonal entry that is 0 (its
  # log below the range of doubles) or entries that are not finite: no
  # distribution, and NaN for every density.
  proper <- function(L, mu = 0) all(is.finite(L)) && all(diag(L) > 0) && all(is.finite(mu))
  # rows grouped by which variables are observed
  patterns <- function(y) {
    seen <- !is.na(y)
    key <- as.vector(seen %*% 2^(seq_len(V) - 1L))
    if (all(key == key[1L])) return(list(list(rows = seq_len(nrow(y)), seen = seen[1L, ])))
    lapply(unique(key), function(k) {
      rows <- which(key == k)
      list(rows = rows, seen = seen[rows[1L], ])
    })
  }
  # The factor of the covariance of the observed variables `o`, Sigma[o, o]
  # = L[o, ] L[o, ]', as R'R with R upper triangular, from the QR
  # decomposition of t(L[o, ]): no covariance is formed, whose entries can
  # leave the range of doubles and whose factorisation fails when it is
  # nearly singular.  With every variable observed, R = t(L).  Pivoting
  # may reorder `o`.
  observed_factor <- function(L, o) {
    if (length(o) == V) return(list(o = o, R = t(L)))
    d <- qr(t(L[o, , drop = FALSE]), tol = 0)
    list(o = o[d$pivot], R = qr.R(d))
  }
  # For each pattern of observed variables: its factor, z = R^-T (y[o] -
  # mu[o]) for each of its rows (a column each; colSums(z^2) is the
  # quadratic form of Sigma[o, o]^-1) and the log densities.  NULL for
  # parameters outside the space.
  pieces <- function(y, theta) {
    mu <- theta[means]
    L <- factor_of(theta)
    if (!proper(L, mu)) return(NULL)
    ty <- t(y)
    lapply(patterns(y), function(p) {
      if (!any(p$seen)) return(c(p, list(logf = rep(0, length(p$rows)))))
      f <- observed_factor(L, which(p$seen))
      r <- if (length(p$rows) == nrow(y) && length(f$o) == V) ty - mu
           else ty[f$o, p$rows, drop = FALSE] - mu[f$o]
      z <- backsolve(f$R, r, transpose = TRUE)
      c(p, f, list(z = z, logf = -0.5 * colSums(z^2) - sum(log(abs(diag(f$R)))) -
                     length(f$o) / 2 * log(2 * pi)))
    })
  }
  density <- function(y, theta) {
    parts <- pieces(y, theta)
    if (is.null(parts)) return(rep(NaN, nrow(y)))
    out <- numeric(nrow(y))
    for (p in parts) out[p$rows] <- exp(p$logf)
    out
  }
  gradient <- function(y, theta) {
    parts <- pieces(y, theta)
    if (is.null(parts)) return(matrix(NaN, nrow(y), length(parameters)))
    L <- factor_of(theta)
    out <- if (length(parts) > 1L) matrix(0, nrow(y), length(parameters))
    for (p in parts) {
      if (is.null(p$o)) next
      a <- backsolve(p$R, p$z)  # Sigma[o, o]^-1 (y[o] - mu[o])
      # d log f / d L[o, ] = a (L[o, ]' a)' - Sigma[o, o]^-1 L[o, ], where
      # L[o, ]' a = L^-1 (y - mu) = z with every variable observed
      if (length(p$o) == V) {
        lz <- p$z
        m <- backsolve(p$R, diag(V))
      } else {
        own <- L[p$o, , drop = FALSE]
        lz <- crossprod(own, a)
        m <- backsolve(p$R, backsolve(p$R, own, transpose = TRUE))
      }
      at <- match(lower[, "row"], p$o)  # NA for the rows of unobserved variables
      seen <- which(!is.na(at))
      g <- matrix(0, length(parameters), length(p$rows))  # a column per time point
      g[p$o, ] <- a
      g[V + seen, ] <- a[at[seen], , drop = FALSE] * lz[lower[seen, "col"], , drop = FALSE] -
        m[cbind(at[seen], lower[seen, "col"])]
      g <- t(g)
      fg <- g * exp(p$logf)
      # where f is subnormal or 0, f g may still be a normal number: in logarithms
      low <- which(p$logf < -708)
      if (length(low)) {
        fg[low, ] <- sign(g[low, ]) * exp(p$logf[low] + log(abs(g[low, , drop = FALSE])))
        fg[low, ][is.nan(fg[low, ])] <- 0
      }
      if (is.null(out)) return(fg)
      out[p$rows, ] <- fg
    }
    if (is.null(out)) matrix(0, nrow(y), length(parameters)) else out
  }
  # the standard deviation of each variable
  sds <- function(theta) column_norms(t(factor_of(theta)))
  # The standard deviation of each variable given all the others,
  # 1 / sqrt(Sigma^-1[j, j]), from the norms of the columns of L^-1: the
  # quantity the floor keeps away from 0 (a state whose observations lie
  # on a hyperplane, one variable a function of the others, has a
  # likelihood that grows without bound as it shrinks).
  conditional_sds <- function(theta) {
    L <- factor_of(theta)
    if (!proper(L)) return(rep(NaN, V))
    1 / column_norms(forwardsolve(L, diag(V)))
  }
  cdf <- function(y, theta) {
    s <- sds(theta)
    vapply(seq_len(V), function(v) stats::pnorm(y[, v], theta[[v]], s[v]), numeric(nrow(y)))
  }
  random <- function(n, theta) {
    z <- matrix(stats::rnorm(n * V), n)
    out <- sweep(z %*% t(factor_of(theta)), 2, theta[means], "+")
    dimnames(out) <- list(NULL, variables)
    out
  }
  start <- function(y, n_states) {
    groups <- row_groups(y, n_states)
    # moments of values standardised by their variable's range, whose
    # squares stay within the range of doubles at any scale
    centre <- apply(y, 2, stats::median, na.rm = TRUE)
    centre[!is.finite(centre)] <- 0
    unit <- suppressWarnings(apply(abs(sweep(y, 2, centre)), 2, max, na.rm = TRUE))
    unit[!is.finite(unit) | unit == 0] <- 1
    z <- sweep(sweep(y, 2, centre), 2, unit, "/")
    overall <- suppressWarnings(stats::cov(z, use = "pairwise.complete.obs"))
    whole <- colMeans(z, na.rm = TRUE)
    whole[!is.finite(whole)] <- 0
    floor_sd <- vapply(seq_len(V), function(v) {
      seen <- !is.na(y[, v])
      if (!any(seen)) return(1)
      max(stats::sd(z[seen, v]) / (10 * n_states), recorded_precision(y[seen, v]) / 2 / unit[v],
          na.rm = TRUE)
    }, numeric(1))
    t(vapply(groups, function(rows) {
      part <- z[rows, , drop = FALSE]
      mu <- colMeans(part, na.rm = TRUE)
      mu[is.na(mu)] <- whole[is.na(mu)]
      Sigma <- if (length(rows) > V) {
        suppressWarnings(stats::cov(part, use = "pairwise.complete.obs"))
      } else {
        overall
      }
      Sigma[!is.finite(Sigma)] <- overall[!is.finite(Sigma)]
      Sigma[!is.finite(Sigma)] <- 0
      s <- pmax(sqrt(pmax(diag(Sigma), 0)), floor_sd)
      L <- unit * s * correlation_factor(Sigma)  # rows scaled
      c(centre + unit * mu, L[lower])
    }, numeric(length(parameters))))
  }
  report <- function(theta) {
    L <- factor_of(theta)
    s <- sds(theta)
    pairs <- which(upper.tri(diag(V)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, "row"], pairs[, "col"]), , drop = FALSE]
    unit_rows <- L / s
    r <- unit_rows %*% t(unit_rows)
    c(stats::setNames(theta[means], paste0(variables, ":mean")),
      stats::setNames(s, paste0(variables, ":sd")),
      stats::setNames(r[pairs], sprintf("cor(%s,%s)", variables[pairs[, "row"]],
                                        variables[pairs[, "col"]])))
  }
  # from the reported values back to the parameters
  unreport <- function(values) {
    s <- values[V + seq_len(V)]
    r <- diag(V)
    pairs <- which(upper.tri(r), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, "row"], pairs[, "col"]), , drop = FALSE]
    r[pairs] <- values[-seq_len(2L * V)]
    r[pairs[, 2:1, drop = FALSE]] <- values[-seq_len(2L * V)]
    L <- s * t(chol(r))
    stats::setNames(c(values[seq_len(V)], L[lower]), parameters)
  }
  example <- stats::setNames(c(rep(0, V), as.numeric(on_diagonal)), parameters)
  # a mean and the entries of row v of the Cholesky factor are in the units
  # of variable v; the log diagonal is not
  scale <- function(y) {
    spreads <- vapply(seq_len(V), function(v) data_spread(y[, v]), numeric(1))
    c(spreads, ifelse(on_diagonal, 1, spreads[lower[, "row"]]))
  }
  structure(list(
    name = "multivariate normal", parameters = parameters, variables = variables,
    density = density, gradient = gradient, cdf = cdf, random = random, link = link,
    start = start, discrete = rep(FALSE, V), support = NULL, spread = conditional_sds,
    scale = scale,
    labels = default_labels(parameters, link), report = report, unreport = unreport,
    example = example),
    class = c("hsmm_mvnormal", "hsmm_family"))
}

# The lower Cholesky factor of the correlations of `Sigma`, a covariance
# matrix that may not be positive semi-definite (as one from pairwise
# complete rows may not), shrunk a tenth towards the identity and with its
# eigenvalues kept at 0.1 or more: positive definite, well away from
# singular, at any scale of the variables.
correlation_factor <- function(Sigma) {
  V <- nrow(Sigma)
  s <- sqrt(pmax(diag(Sigma), 0))
  r <- Sigma / outer(s, s)
  r[!is.finite(r)] <- 0
  r <- pmin(pmax((r + t(r)) / 2, -1), 1)
  diag(r) <- 1
  r <- 0.9 * r + diag(0.1, V)
  e <- eigen(r, symmetric = TRUE)
  if (min(e$values) < 0.1) r <- stats::cov2cor(e$vectors %*% (pmax(e$values, 0.1) * t(e$vectors)))
  t(chol(r))
}

# The Euclidean norm of each column of `x`, with the columns scaled first
# where a square could leave the range of doubles.
column_norms <- function(x) {
  top <- max(abs(x))
  if (is.finite(top) && top < 1e150 && min(abs(x[x != 0]), 1) > 1e-150) return(sqrt(colSums(x^2)))
  top <- vapply(seq_len(ncol(x)), function(j) max(abs(x[, j])), numeric(1))
  out <- top * sqrt(colSums((x / rep(top, each = nrow(x)))^2))
  out[top == 0] <- 0
  out[is.infinite(top)] <- Inf
  out
}

#' @export
print.hsmm_mvnormal <- function(x, ...) {
  cat(sprintf(paste("Emission family multivariate normal of %s: means, and the log-Cholesky",
                    "factor of the covariance\n"), paste(x$variables, collapse = ", ")))
  invisible(x)
}

# What the fit asks of the multivariate normal.

compiled_family.hsmm_mvnormal <- function(family) NULL

# The floor applies to each variable's standard deviation given the others.
spread_floor.hsmm_mvnormal <- function(family, y) {
  variable_floors(y, rep(TRUE, length(family$variables)))
}

row_levels.hsmm_mvnormal <- function(family, values) row_level(values)

takes_spread_start.hsmm_mvnormal <- function(family) FALSE

emission_formulas.hsmm_mvnormal <- function(family, formula, call) {
  argument_error(paste("`emission_formula` works with families of one variable, each with",
                       "its mean; for several normal variables with covariates use",
                       "`emission = \"normal\"` (independent given the state)"), call)
}

# The normal margins.
variable_margins.hsmm_mvnormal <- function(family, theta, x = NULL) {
  variables <- family$variables
  margins <- lapply(seq_along(variables), function(v) {
    sds <- vapply(seq_len(nrow(theta)), function(m) {
      family$report(theta[m, ])[[paste0(variables[v], ":sd")]]
    }, numeric(1))
    list(family = hsmm_normal(), theta = cbind(mean = theta[, v], sd = sds))
  })
  stats::setNames(margins, variables)
}

for_variables.hsmm_mvnormal <- function(family, variables, call) {
  same_variables(family, variables, call)
}

emission_words.hsmm_mvnormal <- function(family) {
  sprintf("%s (%d variables)", family$name, length(family$variables))
}

collapsed_onto.hsmm_mvnormal <- function(family) "a single value or plane"

scale_column.hsmm_mvnormal <- function(family, name) {
  sprintf(" (column %s)", sub(":.*", "", name))
}
