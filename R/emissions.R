# Emissions of several observed variables, the multivariate normal family
# and covariates on the emission means.
#
# Each of these is a family object that answers the questions a single
# family answers (parameters, links, density, gradient, start, random, cdf,
# spread), so that the fit treats it as one family.  What differs:
# * the observations of a family of several variables are the rows of a
#   matrix, one column per variable, with NA where a variable is missing;
#   `variables` names the columns, `discrete` has one entry per variable,
#   `cdf()` gives one column per variable and `random()` a matrix;
# * a family with covariates takes a third argument, `x`, the rows of the
#   emission design (model matrix and offset) for the same time points;
# * `labels` says how to name each parameter (see parameter_labels()), and
#   `report`, where present, gives the natural-scale values to report from
#   one state's parameters (the multivariate normal reports standard
#   deviations and correlations rather than its Cholesky factor).

# ---------------------------------------------------------------------------
# Naming
# ---------------------------------------------------------------------------

# The labels of a family's parameters: `base` names, the link shown on the
# working scale, a `suffix` (a covariate) and the link shown on the natural
# scale (that of a coefficient, which is reported on its link's scale).
default_labels <- function(parameters, link) {
  links <- vapply(link, `[[`, character(1), "name")
  list(base = parameters, link = unname(links), suffix = rep("", length(parameters)),
       natural_link = rep("identity", length(parameters)))
}

family_labels <- function(family) {
  if (is.null(family$labels)) default_labels(family$parameters, family$link) else family$labels
}

# Names of the parameters of state `m` (a vector of states gives the names
# of each state, parameters first), on the working or the natural scale.
parameter_labels <- function(family, m, natural = FALSE) {
  labels <- family_labels(family)
  link <- if (natural) labels$natural_link else labels$link
  as.vector(outer(m, seq_along(labels$base), function(m, j) {
    inner <- sprintf("%s[%d]", labels$base[j], m)
    ifelse(link[j] == "identity", paste0(inner, labels$suffix[j]),
           sprintf("%s(%s)%s", link[j], inner, labels$suffix[j]))
  }))
}

# The natural-scale emission parameters as reported, one row per state.
reported_emission <- function(family, theta) {
  if (is.null(family$report)) return(theta)
  out <- t(apply(theta, 1L, function(row) family$report(row)))
  matrix(out, nrow(theta), dimnames = list(rownames(theta), colnames(out)))
}

report_labels <- function(family, m) {
  if (is.null(family$report)) return(parameter_labels(family, m, natural = TRUE))
  if (!is.null(family$report_labels)) return(family$report_labels(m))
  base <- names(family$report(family$example))
  as.vector(outer(m, base, function(m, b) sprintf("%s[%d]", b, m)))
}

# ---------------------------------------------------------------------------
# Calling a family
# ---------------------------------------------------------------------------

# A family with covariates takes their rows as a third argument; the others
# keep their two.
family_density <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$density(y, theta) else family$density(y, theta, x)
}

family_gradient <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$gradient(y, theta) else family$gradient(y, theta, x)
}

family_cdf <- function(family, y, theta, x = NULL) {
  if (is.null(x)) family$cdf(y, theta) else family$cdf(y, theta, x)
}

family_random <- function(family, n, theta, x = NULL) {
  if (is.null(x)) family$random(n, theta) else family$random(n, theta, x)
}

is_multivariate <- function(family) !is.null(family$variables)

# Whether the functions of `family` take the rows of the emission design as
# their last argument: a regression on covariates, a family with data of
# its own at each time point (the sizes of a binomial), or several
# variables with one of those.
takes_rows <- function(family) {
  !is.null(family$coefficients) || !is.null(family$row_data) ||
    !is.null(family$parts) && any(vapply(family$parts, takes_rows, logical(1)))
}

# P(Y < y): for a family whose distribution function jumps (counts, a
# point mass) the value below the jump at `y`, which a residual draws
# from; the distribution function itself for continuous ones.
family_left_cdf <- function(family, y, theta, x = NULL) {
  if (!is.null(family$left_cdf)) {
    return(if (is.null(x)) family$left_cdf(y, theta) else family$left_cdf(y, theta, x))
  }
  if (isTRUE(family$discrete)) family_cdf(family, y - 1, theta, x) else family_cdf(family, y, theta, x)
}

# Whether the distribution function of `family` jumps anywhere.
has_jumps <- function(family) isTRUE(family$discrete) || !is.null(family$left_cdf)

# The family of one variable and its parameters at the rows `x` of the
# emission design, down to one whose parameters are all given (a vector
# per parameter where they vary with the row): a regression gives its base
# family the parameters its coefficients give there, and a binomial with
# sizes per time point gives those sizes as a parameter.
family_at_rows <- function(family, theta, x) {
  while (!is.null(family$base_at)) {
    theta <- family$base_at(theta, x)
    family <- family$base
  }
  list(family = family, theta = theta)
}

# Rows `at` of observations or of a design: a matrix's rows or a vector's
# entries; NULL stays NULL.
take_rows <- function(y, at) {
  if (is.null(y)) NULL else if (is.matrix(y)) y[at, , drop = FALSE] else y[at]
}

# Rows of several series put together.
bind_rows <- function(pieces) {
  pieces <- pieces[!vapply(pieces, is.null, logical(1))]
  if (length(pieces) == 0L) return(NULL)
  if (is.matrix(pieces[[1L]])) do.call(rbind, pieces) else unlist(pieces)
}

n_rows <- function(y) NROW(y)

# ---------------------------------------------------------------------------
# Starting groups of rows
# ---------------------------------------------------------------------------

# One number per row of `y` (a matrix, NA allowed) that orders the rows
# by their level: the first principal component of the standardised
# variables, missing values at their variable's mean, signed so that it
# grows with the first variable.  For a vector, the values themselves.
row_level <- function(y) {
  if (!is.matrix(y)) return(y)
  if (ncol(y) == 1L) return(y[, 1L])
  centre <- colMeans(y, na.rm = TRUE)
  scale <- apply(y, 2, function(v) scaled_sd(v[!is.na(v)]))
  scale[!is.finite(scale) | scale == 0] <- 1
  z <- sweep(sweep(y, 2, centre), 2, scale, "/")
  z[is.na(z)] <- 0
  v <- tryCatch(svd(z, nu = 0L, nv = 1L)$v[, 1L], error = function(e) rep(1, ncol(z)))
  if (v[1L] < 0) v <- -v
  as.vector(z %*% v)
}

# The rows split into `K` groups of (nearly) equal size by their level,
# lowest first.
row_groups <- function(y, K) {
  level <- row_level(y)
  if (K == 1L) return(list(seq_len(n_rows(y))))
  o <- order(level)
  split(o, cut(seq_along(o), K, labels = FALSE))
}

# ---------------------------------------------------------------------------
# Several variables, independent given the state
# ---------------------------------------------------------------------------

# The family of several variables, one family per column, whose density is
# the product of theirs; a missing variable leaves its factor out.
joint_family <- function(parts) {
  variables <- names(parts)
  sizes <- vapply(parts, function(f) length(f$parameters), integer(1))
  columns <- split(seq_len(sum(sizes)), rep(seq_along(parts), sizes))
  parameters <- unlist(Map(function(v, f) paste0(v, ":", f$parameters), variables, parts),
                       use.names = FALSE)
  labels <- Map(function(v, f) {
    l <- family_labels(f)
    l$base <- paste0(v, ":", l$base)
    l
  }, variables, parts)
  labels <- lapply(c(base = "base", link = "link", suffix = "suffix",
                     natural_link = "natural_link"),
                   function(k) unlist(lapply(labels, `[[`, k), use.names = FALSE))
  link <- stats::setNames(unlist(lapply(parts, `[[`, "link"), recursive = FALSE, use.names = FALSE),
                          parameters)
  own <- function(theta, v) stats::setNames(theta[columns[[v]]], parts[[v]]$parameters)
  # only a column with covariates (or data of its own by row) takes the rows
  part_x <- function(v, x, rows = NULL) {
    if (!takes_rows(parts[[v]]) || is.null(x)) NULL
    else if (is.null(rows)) x else x[rows, , drop = FALSE]
  }
  # the factor of each variable: its density where observed, 1 where not
  factors <- function(y, theta, x) {
    vapply(seq_along(parts), function(v) {
      out <- rep(1, nrow(y))
      seen <- !is.na(y[, v])
      if (any(seen)) {
        out[seen] <- family_density(parts[[v]], y[seen, v], own(theta, v),
                                    part_x(v, x, which(seen)))
      }
      out
    }, numeric(nrow(y)))
  }
  row_products <- function(f) {
    out <- rep(1, nrow(f))
    for (v in seq_len(ncol(f))) out <- out * f[, v]
    out
  }
  density <- function(y, theta, x = NULL) row_products(matrix(factors(y, theta, x), nrow(y)))
  gradient <- function(y, theta, x = NULL) {
    f <- matrix(factors(y, theta, x), nrow(y))
    out <- matrix(0, nrow(y), length(parameters))
    for (v in seq_along(parts)) {
      others <- row_products(f[, -v, drop = FALSE])
      seen <- !is.na(y[, v])
      if (!any(seen)) next
      g <- matrix(variable_gradient(parts[[v]], y[seen, v], own(theta, v),
                                    part_x(v, x, which(seen))), sum(seen))
      out[seen, columns[[v]]] <- g * others[seen]
    }
    out
  }
  cdf <- function(y, theta, x = NULL) {
    vapply(seq_along(parts), function(v) {
      out <- rep(NA_real_, nrow(y))
      seen <- !is.na(y[, v])
      if (any(seen)) {
        out[seen] <- family_cdf(parts[[v]], y[seen, v], own(theta, v), part_x(v, x, which(seen)))
      }
      out
    }, numeric(nrow(y)))
  }
  random <- function(n, theta, x = NULL) {
    out <- vapply(seq_along(parts), function(v) {
      as.double(family_random(parts[[v]], n, own(theta, v), part_x(v, x)))
    }, numeric(n))
    matrix(out, n, dimnames = list(NULL, variables))
  }
  start <- function(y, n_states, x = NULL) {
    groups <- row_groups(y, n_states)
    theta <- matrix(0, n_states, length(parameters), dimnames = list(NULL, parameters))
    for (v in seq_along(parts)) {
      seen <- which(!is.na(y[, v]))
      whole <- family_start(parts[[v]], y[seen, v], n_states, part_x(v, x, seen))
      theta[, columns[[v]]] <- whole
      for (m in seq_len(n_states)) {
        mine <- intersect(groups[[m]], seen)
        if (length(unique(y[mine, v])) < 2L) next
        own_start <- tryCatch(family_start(parts[[v]], y[mine, v], 1L, part_x(v, x, mine)),
                              error = function(e) NULL)
        if (!is.null(own_start) && all(is.finite(own_start))) theta[m, columns[[v]]] <- own_start
      }
    }
    theta
  }
  spreads <- lapply(parts, `[[`, "spread")
  spread <- if (any(!vapply(spreads, is.null, logical(1)))) {
    function(theta) {
      vapply(seq_along(parts), function(v) {
        if (is.null(spreads[[v]])) NA_real_ else spreads[[v]](own(theta, v))
      }, numeric(1))
    }
  }
  # each column's family answers for its own parameters, on its values
  scale <- function(y, x = NULL) {
    out <- numeric(length(parameters))
    for (v in seq_along(parts)) {
      seen <- which(!is.na(y[, v]))
      out[columns[[v]]] <- family_scale(parts[[v]], y[seen, v], part_x(v, x, seen))
    }
    out
  }
  supports <- lapply(parts, `[[`, "support")
  support <- function(y, x = NULL) {
    ok <- matrix(TRUE, nrow(y), ncol(y))
    for (v in seq_along(parts)) {
      seen <- !is.na(y[, v])
      if (is.null(supports[[v]]) || !any(seen)) next
      rows <- part_x(v, x, which(seen))
      ok[seen, v] <- if (is.null(rows)) supports[[v]](y[seen, v]) else supports[[v]](y[seen, v], rows)
    }
    ok
  }
  # P(Y < y) of each variable (family_left_cdf())
  left_cdf <- function(y, theta, x = NULL) {
    vapply(seq_along(parts), function(v) {
      out <- rep(NA_real_, nrow(y))
      seen <- !is.na(y[, v])
      if (any(seen)) {
        out[seen] <- family_left_cdf(parts[[v]], y[seen, v], own(theta, v),
                                     part_x(v, x, which(seen)))
      }
      out
    }, numeric(nrow(y)))
  }
  names_of <- vapply(parts, `[[`, character(1), "name")
  out <- list(
    name = paste(unique(names_of), collapse = " + "), parameters = parameters,
    variables = variables, parts = parts, columns = columns, density = density,
    gradient = gradient, cdf = cdf, random = random, link = link, start = start,
    discrete = vapply(parts, function(f) isTRUE(f$discrete), logical(1)),
    support = support, spread = spread, scale = scale, labels = labels,
    regression = any(vapply(parts, function(f) !is.null(f$coefficients), logical(1))),
    circular = vapply(parts, function(f) isTRUE(f$circular), logical(1)),
    angles = unlist(Map(function(v, f) if (length(f$angles)) paste0(v, ":", f$angles),
                        variables, parts), use.names = FALSE))
  out$left_cdf <- left_cdf
  structure(c(out, joint_reports(parts, variables, columns, labels, own)),
            class = c("hsmm_joint", "hsmm_family"))
}

# What a family of several variables reports when one of them reports
# values other than its parameters (the categorical's probabilities): each
# variable's reported values, or its parameters, named by the variable;
# their labels; the way back; and the groups of probabilities that
# softmax_groups() takes.  Nothing when none of them does.
joint_reports <- function(parts, variables, columns, labels, own) {
  reports <- lapply(parts, `[[`, "report")
  if (all(vapply(reports, is.null, logical(1)))) return(list())
  reported <- function(theta, v) {
    values <- if (is.null(reports[[v]])) own(theta, v) else reports[[v]](own(theta, v))
    stats::setNames(values, paste0(variables[v], ":", names(values)))
  }
  example <- stats::setNames(numeric(length(unlist(columns))),
                             unlist(Map(function(v, f) paste0(v, ":", f$parameters), variables,
                                        parts), use.names = FALSE))
  for (v in seq_along(parts)) {
    if (!is.null(parts[[v]]$example)) example[columns[[v]]] <- parts[[v]]$example
  }
  sizes <- vapply(seq_along(parts), function(v) length(reported(example, v)), integer(1))
  list(
    report = function(theta) unlist(lapply(seq_along(parts), reported, theta = theta)),
    example = example,
    report_labels = function(m) {
      unlist(lapply(seq_along(parts), function(v) {
        if (is.null(reports[[v]])) {
          part_labels <- lapply(labels, `[`, columns[[v]])
          return(parameter_labels(list(labels = part_labels), m, natural = TRUE))
        }
        as.vector(outer(m, names(reported(example, v)), function(m, b) sprintf("%s[%d]", b, m)))
      }), use.names = FALSE)
    },
    report_probability = unlist(lapply(seq_along(parts), function(v) {
      probability <- parts[[v]]$report_probability
      if (is.null(probability)) rep(FALSE, sizes[v]) else probability
    })),
    unreport = function(values) {
      ends <- cumsum(sizes)
      unlist(lapply(seq_along(parts), function(v) {
        mine <- values[ends[v] - sizes[v] + seq_len(sizes[v])]
        if (is.null(parts[[v]]$unreport)) mine else parts[[v]]$unreport(mine)
      }), use.names = FALSE)
    },
    groups = function(theta, K) {
      unlist(lapply(seq_along(parts), function(v) {
        if (is.null(parts[[v]]$groups)) return(list())
        lapply(parts[[v]]$groups(theta[, columns[[v]], drop = FALSE], K), function(g) {
          g$index[!is.na(g$index)] <- g$index[!is.na(g$index)] + (columns[[v]][1L] - 1L) * K
          g$natural <- paste0(variables[v], ":", g$natural)
          g
        })
      }), recursive = FALSE)
    })
}

# The derivative of a column family's density with respect to its natural
# parameters: its own gradient, or central differences on the natural
# scale for a family without one, in steps relative to the parameter or,
# near 0, to the spread of the values.
variable_gradient <- function(family, y, theta, x = NULL) {
  if (!is.null(family$gradient)) return(family_gradient(family, y, theta, x))
  spread <- mean(abs(y - stats::median(y)))
  if (!(spread > 0 && is.finite(spread))) spread <- 1
  vapply(seq_along(theta), function(j) {
    h <- 1e-6 * max(spread, abs(theta[[j]]))
    up <- down <- theta
    up[j] <- theta[[j]] + h
    down[j] <- theta[[j]] - h
    (family_density(family, y, up, x) - family_density(family, y, down, x)) / (2 * h)
  }, numeric(length(y)))
}

#' @export
print.hsmm_joint <- function(x, ...) {
  cat(sprintf("Emission family of %d variables, independent given the state:\n",
              length(x$variables)))
  for (v in seq_along(x$variables)) {
    cat(sprintf("  %s: ", x$variables[v]))
    print(x$parts[[v]])
  }
  invisible(x)
}

# ---------------------------------------------------------------------------
# The multivariate normal
# ---------------------------------------------------------------------------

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

# ---------------------------------------------------------------------------
# Covariates on the mean
# ---------------------------------------------------------------------------

# A family whose mean is `inverse link(x' beta + offset)`, with coefficients
# `beta` per state in place of the parameter the mean sets.  `columns` are
# the columns of the emission design it uses, `offset` the column of its
# offset (or NA).
regression_family <- function(family, columns, coefficient_names, offset = NA_integer_) {
  mean <- family$mean
  set_at <- match(mean$parameter, family$parameters)
  others <- family$parameters[-set_at]
  inverse_link <- link_functions[[mean$link]]
  coefficients <- paste0(mean$parameter, ":", coefficient_names)
  parameters <- c(coefficients, others)
  n_coef <- length(coefficients)
  link <- c(rep(list(link_functions$identity), n_coef), family$link[others])
  names(link) <- parameters
  base_labels <- family_labels(family)
  kept <- match(others, family$parameters)
  labels <- list(base = c(rep(mean$parameter, n_coef), base_labels$base[kept]),
                 link = c(rep(mean$link, n_coef), base_labels$link[kept]),
                 suffix = c(paste0(":", coefficient_names), base_labels$suffix[kept]),
                 natural_link = c(rep(mean$link, n_coef), base_labels$natural_link[kept]))
  predictor <- function(theta, x) {
    eta <- as.vector(x[, columns, drop = FALSE] %*% theta[seq_len(n_coef)])
    if (!is.na(offset)) eta <- eta + x[, offset]
    eta
  }
  # the base family's parameters at each row: the mean parameter set from
  # the mean, vectors where they vary
  base_theta <- function(theta, x) {
    mu <- inverse_link$to_natural(predictor(theta, x))
    own <- as.list(theta[-seq_len(n_coef)])
    names(own) <- others
    full <- c(own, stats::setNames(list(mean$set(mu, own)), mean$parameter))
    list(theta = full[family$parameters], mu = mu, eta = predictor(theta, x), own = own)
  }
  # the base family's own data by row (the sizes of a binomial) are columns
  # of the same design
  inner <- function(x) if (takes_rows(family)) x
  density <- function(y, theta, x) family_density(family, y, base_theta(theta, x)$theta, inner(x))
  gradient <- function(y, theta, x) {
    b <- base_theta(theta, x)
    g <- matrix(family_gradient(family, y, b$theta, inner(x)), length(y))
    colnames(g) <- family$parameters
    dset <- mean$dset(b$mu, b$own)  # d(set parameter)/d(mu) and d/d(others)
    dmu <- inverse_link$dnatural(b$eta)
    g_set <- g[, mean$parameter]
    d_coef <- (g_set * dset$mu * dmu) * x[, columns, drop = FALSE]
    d_others <- vapply(others, function(p) {
      g[, p] + if (is.null(dset[[p]])) 0 else g_set * dset[[p]]
    }, numeric(length(y)))
    cbind(d_coef, matrix(d_others, length(y)))
  }
  cdf <- function(y, theta, x) family_cdf(family, y, base_theta(theta, x)$theta, inner(x))
  random <- function(n, theta, x) family_random(family, n, base_theta(theta, x)$theta, inner(x))
  regressed <- if (is.null(mean$regressed)) mean$natural else mean$regressed
  start <- function(y, n_states, x) {
    base <- family_start(family, y, n_states, inner(x))
    design <- x[, columns, drop = FALSE]
    # the link of the values (on the scale of what the covariates act on),
    # away from log(0): counts half a count, other values half their
    # smallest positive one, in their own units
    positive <- y[y > 0]
    away <- if (isTRUE(family$discrete) || length(positive) == 0L) 0.5
            else if (length(positive) < length(y)) min(positive) / 2 else 0
    working <- if (!is.null(mean$response)) {
      inverse_link$to_working(if (takes_rows(family)) mean$response(y, x) else mean$response(y))
    } else if (mean$link == "log") log(y + away) else inverse_link$to_working(y)
    z <- if (is.na(offset)) working else working - x[, offset]
    slopes <- tryCatch(stats::lm.fit(design, z)$coefficients, error = function(e) NULL)
    slopes[!is.finite(slopes)] <- 0
    if (is.null(slopes)) slopes <- numeric(n_coef)
    centre <- colMeans(design)
    offset_mean <- if (is.na(offset)) 0 else mean(x[, offset])
    intercept <- match("(Intercept)", coefficient_names)
    out <- matrix(0, n_states, length(parameters), dimnames = list(NULL, parameters))
    for (m in seq_len(n_states)) {
      target <- inverse_link$to_working(regressed(base[m, ]))
      beta <- slopes
      if (!is.na(intercept)) {
        beta[intercept] <- 0
        beta[intercept] <- target - sum(centre * beta) - offset_mean
      }
      out[m, ] <- c(beta, base[m, others])
    }
    out
  }
  # the spread is kept where it does not depend on the mean (the normal's
  # sd, not the gamma's)
  spread_without_mean <- function(theta) {
    full <- stats::setNames(rep(NA_real_, length(family$parameters)), family$parameters)
    full[others] <- theta[-seq_len(n_coef)]
    family$spread(full)
  }
  spread <- if (!is.null(family$spread) &&
                is.finite(suppressWarnings(spread_without_mean(rep(1, length(parameters)))))) {
    spread_without_mean
  }
  # a coefficient moves the linear predictor, whose scale is the values'
  # spread (identity link) or 1 (log link), by its covariate's spread;
  # the other parameters as in the family
  scale <- function(y, x) {
    predictor <- if (mean$link == "identity") data_spread(y) else 1
    design <- x[, columns, drop = FALSE]
    coefficient <- vapply(seq_len(n_coef), function(k) {
      v <- design[, k]
      if (all(v == v[1L])) return(predictor / max(abs(v[1L]), 1e-300))
      predictor / data_spread(v)
    }, numeric(1))
    base <- family_scale(family, y)
    c(coefficient, base[others])
  }
  support <- if (!is.null(family$support)) {
    function(y, x) if (takes_rows(family)) family$support(y, x) else family$support(y)
  }
  left_cdf <- if (!is.null(family$left_cdf)) {
    function(y, theta, x) family_left_cdf(family, y, base_theta(theta, x)$theta, inner(x))
  }
  structure(list(
    name = family$name, parameters = parameters, density = density,
    gradient = if (!is.null(family$gradient)) gradient, cdf = cdf, random = random,
    link = link, start = start, discrete = family$discrete, left_cdf = left_cdf,
    support = support, spread = spread, scale = scale, labels = labels, base = family,
    coefficients = coefficients, coefficient_names = coefficient_names,
    columns = columns, offset = offset,
    # the base family's parameters at the rows of `x`: a list of vectors
    base_at = function(theta, x) base_theta(theta, x)$theta),
    class = c("hsmm_regression", "hsmm_family"))
}

# The mean of each built-in family: which parameter it sets (`set(mu, own)`
# gives that parameter from the mean and the other parameters), the
# derivatives of that (`dset()`: `mu`, and one per other parameter it
# depends on) and the mean at a state's parameters (`natural()`).
mean_questions <- list(
  normal = list(parameter = "mean", link = "identity",
                set = function(mu, own) mu, dset = function(mu, own) list(mu = 1),
                natural = function(theta) theta[["mean"]]),
  poisson = list(parameter = "lambda", link = "log",
                 set = function(mu, own) mu, dset = function(mu, own) list(mu = 1),
                 natural = function(theta) theta[["lambda"]]),
  gamma = list(parameter = "rate", link = "log",
               set = function(mu, own) own$shape / mu,
               dset = function(mu, own) list(mu = -own$shape / mu^2, shape = 1 / mu),
               natural = function(theta) theta[["shape"]] / theta[["rate"]]))

# ---------------------------------------------------------------------------
# From the arguments of hsmm_fit()
# ---------------------------------------------------------------------------

# The names of the variables of `y` (a vector: NULL), and a check that the
# series of a list have the same columns.
series_variables <- function(y) {
  if (is.null(dim(y[[1L]]))) return(NULL)
  colnames(y[[1L]])
}

# The family of hsmm_fit() for the variables of `y` (NULL for one) and
# `emission`: one family, a family made for several variables, or one per
# column (a list named by the columns; a single family or name serves every
# column).
emission_family <- function(emission, variables, call) {
  emission <- without_covariates(emission)
  if (is.null(variables)) {
    if (is.list(emission) && !inherits(emission, "hsmm_family")) {
      argument_error(sprintf(paste("`emission` must be one family for a single variable `y`,",
                                   "got a list of %d"), length(emission)), call)
    }
    if (is_multivariate_choice(emission)) {
      argument_error(paste("`emission = \"mvnormal\"` needs `y` to be a matrix or data frame",
                           "with one column per variable"), call)
    }
    return(as_family(emission, call))
  }
  if (is_multivariate_choice(emission)) {
    if (inherits(emission, "hsmm_mvnormal")) {
      if (!identical(emission$variables, variables)) {
        argument_error(sprintf(paste("the variables of `emission` (%s) must be the columns of",
                                     "`y` (%s)"), paste(emission$variables, collapse = ", "),
                               paste(variables, collapse = ", ")), call)
      }
      return(emission)
    }
    return(mvnormal_family(variables))
  }
  if (inherits(emission, "hsmm_joint")) {
    if (!identical(emission$variables, variables)) {
      argument_error(sprintf("the variables of `emission` (%s) must be the columns of `y` (%s)",
                             paste(emission$variables, collapse = ", "),
                             paste(variables, collapse = ", ")), call)
    }
    return(emission)
  }
  parts <- if (is.list(emission) && !inherits(emission, "hsmm_family")) {
    if (is.null(names(emission)) || !setequal(names(emission), variables) ||
        length(emission) != length(variables)) {
      argument_error(sprintf(paste("`emission` must give one family per column of `y`, named",
                                   "by the columns (%s), got %s"),
                             paste(variables, collapse = ", "),
                             if (is.null(names(emission))) describe(emission)
                             else paste(names(emission), collapse = ", ")), call)
    }
    emission[variables]
  } else {
    stats::setNames(rep(list(emission), length(variables)), variables)
  }
  parts <- lapply(parts, function(f) {
    if (is_multivariate_choice(f)) {
      argument_error("a column of `y` takes a family of one variable, not \"mvnormal\"", call)
    }
    as_family(f, call)
  })
  joint_family(parts)
}

# The family of a fit with covariates as it was before them (the fit's
# formula gives them again).
without_covariates <- function(family) {
  if (inherits(family, "hsmm_regression")) return(family$base)
  if (inherits(family, "hsmm_joint") && isTRUE(family$regression)) {
    return(joint_family(lapply(family$parts, without_covariates)))
  }
  family
}

is_multivariate_choice <- function(emission) {
  inherits(emission, "hsmm_mvnormal") ||
    is.character(emission) && length(emission) == 1L && !is.na(emission) &&
      nzchar(emission) && startsWith("mvnormal", emission) && nchar(emission) >= 2L
}

# The emission design, one matrix per series: the columns of the model
# matrices of the formulas and their offsets (as columns named
# "(offset)..."), and the family with its covariates.  `formula` is a
# one-sided formula, for every variable whose family has a mean, or a list
# of them named by variables.
emission_design <- function(formula, data, family, n_times, call) {
  family <- bind_row_data(family)
  by_row <- row_data_design(family, n_times, call)
  if (is.null(formula)) return(list(design = by_row, family = family))
  multivariate <- is_multivariate(family)
  if (inherits(family, "hsmm_mvnormal")) {
    argument_error(paste("`emission_formula` works with families of one variable, each with",
                         "its mean; for several normal variables with covariates use",
                         "`emission = \"normal\"` (independent given the state)"), call)
  }
  variables <- if (multivariate) family$variables else "y"
  parts <- if (multivariate) family$parts else list(y = family)
  formulas <- if (inherits(formula, "formula")) {
    with_mean <- variables[vapply(parts, function(f) !is.null(f$mean$parameter), logical(1))]
    if (!multivariate && isTRUE(family$circular)) {
      argument_error(sprintf(paste("`emission_formula` does not work with angles (the %s family",
                                   "of `y`): a linear predictor of a mean direction has an edge",
                                   "where the circle closes, and Quendal has no circular link"),
                             family$name), call)
    }
    if (!multivariate && length(with_mean) == 0L) {
      argument_error(sprintf(paste("`emission_formula` acts on the mean of the family, and the",
                                   "%s family does not say which parameter is its mean (see",
                                   "`mean` in hsmm_family())"), family$name), call)
    }
    stats::setNames(rep(list(formula), length(with_mean)), with_mean)
  } else if (is.list(formula) && multivariate && !is.null(names(formula)) &&
             all(names(formula) %in% variables)) {
    formula
  } else {
    argument_error(sprintf(paste("`emission_formula` must be a one-sided formula such as ~ x%s,",
                                 "got %s"),
                           if (multivariate) ", or a list of them named by columns of `y`" else "",
                           describe(formula)), call)
  }
  for (v in names(formulas)) {
    f <- formulas[[v]]
    if (isTRUE(parts[[v]]$circular)) {
      argument_error(sprintf(paste("`emission_formula` does not work with angles (the %s family",
                                   "of %s): a linear predictor of a mean direction has an edge",
                                   "where the circle closes, and Quendal has no circular link"),
                             parts[[v]]$name, if (multivariate) v else "`y`"), call)
    }
    if (!inherits(f, "formula") || length(f) != 2L) {
      argument_error(sprintf("`emission_formula` must be one-sided formulas such as ~ x, got %s",
                             if (inherits(f, "formula")) deparse1(f) else describe(f)), call)
    }
    if (is.null(parts[[v]]$mean$parameter)) {
      argument_error(sprintf(paste("`emission_formula` acts on the mean, and the %s family of",
                                   "%s does not say which parameter is its mean"),
                             parts[[v]]$name, if (multivariate) v else "`y`"), call)
    }
  }
  frames <- design_frames(data, n_times, call)
  pieces <- list()
  terms <- list()
  column_names <- character(0)
  for (v in names(formulas)) {
    key <- deparse1(formulas[[v]])
    if (is.null(pieces[[key]])) {
      built <- formula_design(formulas[[v]], frames, n_times, call)
      start <- length(column_names)
      pieces[[key]] <- list(x = built$x, offset = built$offset, terms = built$terms,
                            xlevels = built$xlevels,
                            columns = start + seq_len(ncol(built$x)),
                            offset_column = if (!is.null(built$offset))
                                              start + ncol(built$x) + 1L else NA_integer_)
      column_names <- c(column_names, colnames(built$x),
                        if (!is.null(built$offset)) "(offset)")
    }
    piece <- pieces[[key]]
    parts[[v]] <- regression_family(parts[[v]], piece$columns, colnames(piece$x),
                                    piece$offset_column)
  }
  whole <- do.call(cbind, lapply(pieces, function(p) cbind(p$x, p$offset)))
  colnames(whole) <- column_names
  design <- lapply(rows_by_series(n_times), function(rows) whole[rows, , drop = FALSE])
  if (!is.null(by_row)) design <- Map(cbind, design, by_row)
  family <- if (multivariate) joint_family(parts) else parts$y
  family$formula <- formula
  family$design_terms <- lapply(pieces, function(p) list(terms = p$terms, xlevels = p$xlevels))
  list(design = design, family = family)
}

# `data` as a list of data frames, one per series (NULL: the formula's
# environment); `name` is the argument that holds the formula.
design_frames <- function(data, n_times, call, name = "emission_formula") {
  several <- length(n_times) > 1L
  if (is.null(data)) {
    if (several) {
      argument_error(sprintf(paste("`data` must be a list of data frames, one per series, for",
                                   "a `%s` with several series"), name), call)
    }
    return(list(NULL))
  }
  frames <- if (is.data.frame(data)) list(data) else data
  if (!is.list(frames) || length(frames) != length(n_times) ||
      !all(vapply(frames, is.data.frame, logical(1)))) {
    argument_error(sprintf("`data` must be %s, got %s",
                           if (several) sprintf("a list of %d data frames, one per series",
                                                length(n_times))
                           else "a data frame", describe(data)), call)
  }
  rows <- vapply(frames, nrow, integer(1))
  if (!identical(rows, as.integer(n_times))) {
    k <- which(rows != n_times)[1L]
    argument_error(sprintf(paste("`data` must have one row per time point of each series: %s",
                                 "has %d rows, for a series of %d time points"),
                           if (several) sprintf("data frame %d", k) else "it", rows[k],
                           n_times[k]), call)
  }
  frames
}

# The model matrix and offset of one formula over all series; `name` is
# the argument that holds it.
formula_design <- function(formula, frames, n_times, call, terms = NULL, xlevels = NULL,
                           name = "emission_formula") {
  # new data of a fit may well hold a covariate constant: no rank check then
  model <- tryCatch({
    combined <- if (is.null(frames[[1L]])) NULL else do.call(rbind, unname(frames))
    if (is.null(terms)) stats::model.frame(formula, combined, na.action = stats::na.pass)
    else stats::model.frame(terms, combined, na.action = stats::na.pass, xlev = xlevels)
  }, error = function(e) {
    argument_error(sprintf("`%s` cannot be evaluated in `data`: %s", name,
                           conditionMessage(e)), call)
  })
  if (nrow(model) != sum(n_times)) {
    argument_error(sprintf(paste("the variables of `%s` must have one value per",
                                 "time point (%d), got %d"), name, sum(n_times), nrow(model)),
                   call)
  }
  terms <- attr(model, "terms")
  x <- stats::model.matrix(terms, model)
  offset <- stats::model.offset(model)
  if (anyNA(x) || anyNA(offset)) {
    bad <- which(rowSums(is.na(cbind(x, offset))) > 0)[1L]
    argument_error(sprintf("the covariates of `%s` are missing at time %d", name, bad), call)
  }
  if (is.null(xlevels) && qr(x)$rank < ncol(x)) {
    argument_error(sprintf("the model matrix of `%s` is rank deficient", name), call)
  }
  list(x = x, offset = offset, terms = terms, xlevels = stats::.getXlevels(terms, model))
}

# The emission design of a fit for `newdata`, with the terms and factor
# levels of the fit, and the data of its families by row (the sizes of a
# binomial) from the columns of `newdata` that row_data_columns() names,
# or else from `own`, the fit's own design for the same series.  `name` is
# the argument that gives `newdata`.
new_emission_design <- function(family, newdata, n_times, call, own = NULL, name = "newdata") {
  design <- NULL
  if (!is.null(family$design_terms)) {
    frames <- design_frames(newdata, n_times, call)
    whole <- do.call(cbind, lapply(family$design_terms, function(p) {
      built <- formula_design(NULL, frames, n_times, call, p$terms, p$xlevels)
      cbind(built$x, built$offset)
    }))
    design <- lapply(rows_by_series(n_times), function(rows) whole[rows, , drop = FALSE])
  }
  columns <- row_data_columns(family)
  if (length(columns) == 0L) return(design)
  frames <- if (is.data.frame(newdata)) list(newdata)
            else if (is.list(newdata) && length(newdata) > 0L &&
                     all(vapply(newdata, is.data.frame, logical(1)))) newdata
  by_row <- lapply(seq_along(n_times), function(i) {
    out <- vapply(columns, function(column) {
      frame <- if (length(frames) == length(n_times)) frames[[i]]
      if (!is.null(frame) && column$data %in% names(frame)) {
        values <- frame[[column$data]]
        if (!is_number_vector(as.vector(values)) || length(values) != n_times[i] ||
            anyNA(values) || any(values < 0 | values != round(values))) {
          argument_error(sprintf(paste("column `%s` of `%s` must hold %s of the %s family, whole",
                                       "numbers, one per time point (%d), got %s"), column$data,
                                 name, column$what, column$family, n_times[i],
                                 describe(values)), call)
        }
        return(as.double(values))
      }
      if (!is.null(own)) return(own[[i]][, column$design])
      argument_error(sprintf(paste("`%s` must give %s of the %s family at each of its time",
                                   "points, as its column `%s`"), name, column$what,
                           column$family, column$data), call)
    }, numeric(n_times[i]))
    matrix(out, n_times[i], length(columns),
           dimnames = list(NULL, vapply(columns, `[[`, character(1), "design")))
  })
  if (is.null(design)) by_row else Map(cbind, design, by_row)
}

# The data that the families of `family` have at each time point (the sizes
# of a binomial): for each, its column in the emission design (`design`),
# the column of `data` or `newdata` that gives it for new series
# (`data`: its name, such as "size", or with several variables that have
# such data, "size_<variable>"), what it is and the family's name.
row_data_columns <- function(family) {
  parts <- if (is_multivariate(family)) family$parts else list(y = family)
  held <- function(f) {
    while (is.null(f$row_data) && !is.null(f$coefficients)) f <- f$base
    f$row_data
  }
  data <- Filter(Negate(is.null), lapply(parts, held))
  if (length(data) == 0L) return(list())
  lapply(stats::setNames(names(data), names(data)), function(v) {
    d <- data[[v]]
    list(design = d$column, data = if (length(data) == 1L) d$name else paste0(d$name, "_", v),
         what = d$what, family = parts[[v]]$name, values = d$values)
  })
}

# `family` with each family that has data by row reading them from its own
# column of the emission design: "(size)", or with several variables
# "(size):<variable>".
bind_row_data <- function(family) {
  if (!is.null(family$row_data)) return(family$bind_rows(sprintf("(%s)", family$row_data$name)))
  if (!is_multivariate(family) || is.null(family$parts) ||
      !any(vapply(family$parts, function(f) !is.null(f$row_data), logical(1)))) {
    return(family)
  }
  parts <- Map(function(f, v) {
    if (is.null(f$row_data)) f else f$bind_rows(sprintf("(%s):%s", f$row_data$name, v))
  }, family$parts, names(family$parts))
  joint_family(parts)
}

# The emission design of the data by row of the families of `family`
# (from row_data_columns()) for its own series, of `n_times` points: one
# matrix per series, or NULL when there are none.  Their lengths are
# checked here, where the series are known.
row_data_design <- function(family, n_times, call) {
  columns <- row_data_columns(family)
  if (length(columns) == 0L) return(NULL)
  values <- lapply(columns, function(column) {
    lengths_given <- lengths(column$values)
    if (length(column$values) != length(n_times) || any(lengths_given != n_times)) {
      argument_error(sprintf(paste("`size` of the %s family must give %s at each time point of",
                                   "each series (%s), got %s"), column$family, column$what,
                             paste(n_times, collapse = ", "),
                             paste(lengths_given, collapse = ", ")), call)
    }
    column$values
  })
  lapply(seq_along(n_times), function(i) {
    out <- vapply(values, function(v) v[[i]], numeric(n_times[i]))
    matrix(out, n_times[i], length(columns),
           dimnames = list(NULL, vapply(columns, `[[`, character(1), "design")))
  })
}

# The regression coefficients of a fit, one matrix (coefficients x states)
# per variable with covariates; NULL without.
regression_tables <- function(family, theta) {
  parts <- if (is_multivariate(family)) family$parts else list(family)
  offsets <- if (is_multivariate(family)) family$columns else list(seq_len(ncol(theta)))
  tables <- list()
  for (v in seq_along(parts)) {
    f <- parts[[v]]
    if (is.null(f$coefficients)) next
    own <- theta[, offsets[[v]], drop = FALSE]
    table <- t(own[, seq_along(f$coefficients), drop = FALSE])
    dimnames(table) <- list(f$coefficient_names, sprintf("state %d", seq_len(nrow(theta))))
    label <- sprintf("%s%s", if (f$base$mean$link == "identity") f$base$mean$parameter
                             else sprintf("%s(%s)", f$base$mean$link, f$base$mean$parameter),
                     if (is_multivariate(family)) paste0(" of ", names(parts)[v]) else "")
    tables[[label]] <- table
  }
  if (length(tables) == 0L) NULL else tables
}

# ---------------------------------------------------------------------------
# For the methods
# ---------------------------------------------------------------------------

# "normal", or for several variables "normal + poisson (2 variables)".
emission_words <- function(x) {
  family <- x$emission
  if (!is_multivariate(family)) return(family$name)
  sprintf("%s (%d variables)", family$name, length(family$variables))
}

# The emission parameters of print.hsmm_fit(): the regressions as
# coefficient tables (one column per state), then the other parameters.
print_emission <- function(x, digits, ...) {
  family <- x$emission
  reported <- x$natural$emission
  # the coefficients are columns of the parameters, which a family that
  # reports other values (a categorical's probabilities) does not show
  theta <- if (is.null(family$report)) reported else emission_natural(x$par, x$layout)
  tables <- regression_tables(family, theta)
  if (is.null(tables)) {
    cat("Emission parameters:\n")
    print.default(reported, digits = digits, ...)
    return(invisible())
  }
  for (label in names(tables)) {
    cat(sprintf("Emission regression, %s:\n", label))
    print.default(tables[[label]], digits = digits, ...)
  }
  others <- setdiff(colnames(reported), family$parameters[regression_columns(family)])
  if (length(others) > 0L) {
    cat("Other emission parameters:\n")
    print.default(reported[, others, drop = FALSE], digits = digits, ...)
  }
  invisible()
}

# The columns of the emission parameters that are regression coefficients.
regression_columns <- function(family) {
  parts <- if (is_multivariate(family)) family$parts else list(family)
  offsets <- if (is_multivariate(family)) family$columns else list(seq_along(family$parameters))
  unlist(Map(function(f, columns) columns[seq_along(f$coefficients)], parts, offsets))
}

# The emission regressions of summary(): for each state, the coefficient
# table (estimates and standard errors) of each variable with covariates.
regression_summary <- function(object) {
  family <- object$emission
  columns <- regression_columns(family)
  if (length(columns) == 0L) return(NULL)
  K <- object$n_states
  names <- parameter_labels(family, seq_len(K), natural = TRUE)
  index <- matrix(seq_along(names), K)
  lapply(stats::setNames(seq_len(K), sprintf("state %d", seq_len(K))), function(m) {
    rows <- index[m, columns]
    table <- cbind(Estimate = object$natural_coef[names[rows]],
                   `Std. Error` = object$natural_se[names[rows]])
    rownames(table) <- family$parameters[columns]
    table
  })
}

# The emission design to simulate with: the fit's, or one from `newdata`.
simulation_design <- function(object, newdata, call) {
  design <- object$layout$emission_design
  if (is.null(newdata)) return(design)
  if (is.null(design) && is.null(object$layout$trans_design)) {
    argument_error(paste("`newdata` gives covariates, and the fit has no `emission_formula` or",
                         "`transition_formula`"), call)
  }
  if (is.null(design)) return(NULL)
  new_emission_design(object$emission, newdata, series_lengths(object$y), call, own = design)
}

# A data frame whose columns are the matrices `values`, named `columns`.
matrix_columns <- function(values, columns) {
  frame <- data.frame(row.names = seq_len(nrow(values[[1L]])))
  for (k in seq_along(values)) frame[[columns[k]]] <- values[[k]]
  frame
}

# The direction opposite the predictive mean of an angle at each time
# point, from which its residual counts (see hsmm_families): the states'
# first moments E[exp(i y)] weighted by their predictive probabilities.
circular_origin <- function(family, theta, predictive) {
  moments <- vapply(seq_len(nrow(theta)), function(m) family$moment(theta[m, ]), complex(1))
  wrap_angle(Arg(as.vector(predictive %*% moments)) + pi)
}

# P(origin < Y <= y), anticlockwise round the circle, from the distribution
# function at y and at the origin.
arc_probability <- function(cdf_y, cdf_origin, y, origin) {
  pmin(pmax(cdf_y - cdf_origin + (y < origin), 0), 1)
}

# Pseudo-residuals of each variable of one series (see
# residuals.hsmm_fit()): a matrix, NA where a variable is missing.
variable_residuals <- function(family, theta, predictive, y, at, x, type) {
  rows <- y[at, , drop = FALSE]
  mixture <- function(values, f) {
    out <- 0
    for (m in seq_len(nrow(theta))) {
      out <- out + predictive[, m] * matrix(f(family, values, theta[m, ], x), nrow(values))
    }
    out
  }
  u <- mixture(rows, family_cdf)
  circular <- which(family$circular %in% TRUE)
  for (v in circular) {
    part <- family$parts[[v]]
    own <- theta[, family$columns[[v]], drop = FALSE]
    colnames(own) <- part$parameters
    origin <- circular_origin(part, own, predictive)
    at_origin <- rows
    at_origin[, v] <- origin
    u[, v] <- arc_probability(u[, v], mixture(at_origin, family_cdf)[, v], rows[, v], origin)
  }
  jumps <- if (is.null(family$parts)) which(family$discrete)
           else which(vapply(family$parts, has_jumps, logical(1)))
  if (length(jumps) > 0L) {
    below <- if (!is.null(family$left_cdf)) mixture(rows, family_left_cdf) else {
      shifted <- rows
      shifted[, jumps] <- rows[, jumps] - 1
      mixture(shifted, family_cdf)
    }
    share <- if (type == "randomised") stats::runif(length(u)) else 0.5
    mid <- below + share * (u - below)
    u[, jumps] <- mid[, jumps]
  }
  r <- matrix(NA_real_, nrow(y), ncol(y), dimnames = list(NULL, colnames(y)))
  r[at, ] <- stats::qnorm(u)
  r
}
