# The family of several variables observed together, one family per column,
# independent given the state.  It answers the questions of a single family
# (see R/families.R) on rows of observations: a matrix with one column per
# variable, NA where a variable is missing; `variables` names the columns,
# `discrete` has one entry per variable, `cdf()` gives one column per
# variable and `random()` a matrix.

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

# What the fit asks of the family of several variables, each column's
# family answering for its own.

compiled_family.hsmm_joint <- function(family) NULL

# One floor per variable, NA for a variable without a spread.
spread_floor.hsmm_joint <- function(family, y) {
  if (is.null(family$spread)) return(NULL)
  variable_floors(y, !vapply(family$parts, function(f) is.null(f$spread), logical(1)))
}

# The floor of each variable whose family has a spread (`has_spread`), from
# its own recorded precision.
variable_floors <- function(y, has_spread) {
  floors <- vapply(seq_along(has_spread), function(v) {
    if (!has_spread[v]) return(NA_real_)
    values <- unlist(lapply(y, function(s) s[!is.na(s[, v]), v]))
    if (length(values) == 0L) NA_real_ else recorded_precision(values) / 8
  }, numeric(1))
  if (all(is.na(floors))) NULL else floors
}

row_levels.hsmm_joint <- function(family, values) row_level(values)

takes_spread_start.hsmm_joint <- function(family) FALSE

# One formula for every column whose family has a mean, or a list of them
# named by columns.
emission_formulas.hsmm_joint <- function(family, formula, call) {
  variables <- family$variables
  if (inherits(formula, "formula")) {
    with_mean <- variables[vapply(family$parts, function(f) !is.null(f$mean$parameter),
                                  logical(1))]
    return(stats::setNames(rep(list(formula), length(with_mean)), with_mean))
  }
  if (is.list(formula) && !is.null(names(formula)) && all(names(formula) %in% variables)) {
    return(formula)
  }
  argument_error(sprintf(paste("`emission_formula` must be a one-sided formula such as ~ x,",
                               "or a list of them named by columns of `y`, got %s"),
                         describe(formula)), call)
}

with_regressions.hsmm_joint <- function(family, places) {
  parts <- family$parts
  for (v in names(places)) {
    parts[[v]] <- regression_family(parts[[v]], places[[v]]$columns, places[[v]]$names,
                                    places[[v]]$offset)
  }
  joint_family(parts)
}

# Each variable's regression, its columns placed among all the parameters.
regression_tables.hsmm_joint <- function(family, theta) {
  tables <- list()
  for (v in seq_along(family$parts)) {
    own <- regression_tables(family$parts[[v]], theta[, family$columns[[v]], drop = FALSE])
    if (!is.null(own)) {
      names(own) <- paste0(names(own), " of ", names(family$parts)[v])
      tables <- c(tables, own)
    }
  }
  if (length(tables) == 0L) NULL else tables
}

regression_columns.hsmm_joint <- function(family) {
  unlist(Map(function(f, columns) columns[regression_columns(f)], family$parts, family$columns))
}

variable_margins.hsmm_joint <- function(family, theta, x = NULL) {
  margins <- lapply(seq_along(family$parts), function(v) {
    part <- family$parts[[v]]
    own <- theta[, family$columns[[v]], drop = FALSE]
    colnames(own) <- part$parameters
    variable_margins(part, own, x)$y
  })
  stats::setNames(margins, family$variables)
}

mean_paths.hsmm_joint <- function(family, theta, x, n) {
  lapply(seq_along(family$parts), function(v) {
    part <- family$parts[[v]]
    own <- theta[, family$columns[[v]], drop = FALSE]
    colnames(own) <- part$parameters
    mean_paths(part, own, x, n)[[1L]]
  })
}

for_variables.hsmm_joint <- function(family, variables, call) {
  same_variables(family, variables, call)
}

# A family made for several variables must be made for those of `y`.
same_variables <- function(family, variables, call) {
  if (!identical(family$variables, variables)) {
    argument_error(sprintf("the variables of `emission` (%s) must be the columns of `y` (%s)",
                           paste(family$variables, collapse = ", "),
                           paste(variables, collapse = ", ")), call)
  }
  family
}

emission_words.hsmm_joint <- function(family) {
  sprintf("%s (%d variables)", family$name, length(family$variables))
}

collapsed_onto.hsmm_joint <- function(family) "a single value or plane"

scale_column.hsmm_joint <- function(family, name) sprintf(" (column %s)", sub(":.*", "", name))

# A column with covariates gives the whole family covariates.
has_covariates.hsmm_joint <- function(part) isTRUE(part$regression)
without_covariates.hsmm_joint <- function(part) {
  if (!isTRUE(part$regression)) return(part)
  joint_family(lapply(part$parts, function(p) without_covariates(p)))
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
