#' Likelihood ratio tests of nested fits
#'
#' Compares two or more fits from [hsmm_fit()] to the same data, one of
#' them nested in the next, by likelihood ratio tests where they apply:
#' the table that [anova()] gives for [glm()] fits, with the fits' numbers
#' of parameters, log-likelihoods, AIC and BIC.
#'
#' The fits are ordered by their number of free parameters (`df`), ties
#' in the order given, and each one after the first is compared with the
#' one before it: `Chisq` is twice the gain in log-likelihood, `Df` the
#' number of parameters added, and `Pr(>Chi)` the upper tail of the
#' chi-squared distribution on `Df` degrees of freedom at `Chisq`.
#'
#' The test needs the smaller model to be the larger one with some of its
#' parameters fixed.  These nestings are known: one state in any model of
#' the same emissions; geometric sojourns in negative binomial ones (size
#' 1) and in non-parametric ones; Poisson sojourns in negative binomial ones
#' (as the size grows) with the same shift; a model without a
#' `sojourn_formula`, `emission_formula` or `transition_formula` in the
#' same with it (or with more terms, on the same data); allowed moves
#' among more; and `K` states in more, with the same emissions, sojourns
#' that nest these, and every move allowed.  Where a pair is not one of
#' them, its row has no test (`Chisq`, `Df` and `Pr(>Chi)` are `NA`), and
#' the heading says that the two are not nested (such as geometric against
#' Poisson sojourns) or not known to be: compare them by AIC and BIC,
#' with [hsmm_compare()].  Two fits with as many parameters as each other
#' have no test either.
#'
#' The chi-squared distribution is the large-sample distribution of the
#' statistic when the parameters the smaller model fixes lie inside the
#' parameter space of the larger one.  Where they lie on its boundary,
#' Poisson sojourns (negative binomial ones of infinite size) or moves left
#' out (moves of probability 0), the p-value is conservative, and the
#' heading says so.  Across numbers of states the smaller model is the
#' larger with a state never entered, or two states alike, where some
#' parameters of the larger one are not defined at all: the chi-squared
#' reference does not hold, so those rows have the statistic but no
#' p-value, and the heading points to AIC and BIC or to a parametric
#' bootstrap of the statistic (fits of both models to series
#' [simulate()]d from the smaller one).
#'
#' The fits must be to the same data: the same series, with the same
#' observations missing.  A single fit has nothing to be compared with,
#' and is refused: fit the smaller model too (`n_states = 1` gives
#' independent observations, the simplest) and give both.  The fits'
#' log-likelihoods must also be of the same kind: a family of counts
#' (probabilities) and a continuous one (densities) cannot be compared.
#'
#' @param object,... Fits from [hsmm_fit()], at least two in all.  Names
#'   given to the arguments in `...` label their rows; otherwise the
#'   expressions as written label them (`Model 2` and so on where an
#'   expression is too long to read).
#' @return An object of class `c("anova", "data.frame")`, one row per fit
#'   in increasing order of `df`, with columns `df`, `logLik`, `AIC`, `BIC`,
#'   `Chisq`, `Df` and `Pr(>Chi)` (`NA` in the first row and where no test
#'   applies, see above), and a heading that describes each model and says
#'   which comparisons are not tests.  A warning of class
#'   `"quendal_convergence_warning"` says so when a fit has a lower
#'   log-likelihood than the smaller one before it, nested in it: its
#'   optimiser stopped short of the optimum.
#' @seealso [hsmm_compare()] for AIC and BIC of fits that need not be
#'   nested; [AIC()], [BIC()].
#' @examples
#' set.seed(7)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(6, 3)))
#' y <- rnorm(120, c(0, 3)[states])
#' independent <- hsmm_fit(y, 1)
#' geometric <- hsmm_fit(y, 2, sojourn = "geometric", starts = 1)
#' negbin <- hsmm_fit(y, 2, sojourn = "negbin", starts = 1)
#' anova(independent, geometric, negbin)
#' @importFrom stats anova
#' @export
anova.hsmm_fit <- function(object, ...) {
  call <- method_call(stats::anova)
  fits <- c(list(object), list(...))
  labels <- fit_labels(c(list(substitute(object)), as.list(substitute(list(...)))[-1L]))
  check_comparable(fits, labels, call)
  if (length(fits) < 2L) {
    argument_error(sprintf(paste("anova() compares two or more fits from hsmm_fit(), got only `%s`;",
                                 "fit the smaller model too (such as `n_states = 1`,",
                                 "independent observations) and give both"),
                           labels[1L]), call)
  }
  df <- vapply(fits, `[[`, numeric(1), "df")
  order <- order(df)  # stable: ties stay in the order given
  fits <- fits[order]
  labels <- labels[order]
  table <- information_table(fits)
  gain <- c(NA, 2 * diff(table$logLik))
  added <- c(NA, diff(table$df))
  relation <- c(NA, vapply(seq_along(fits)[-1L], function(i) {
    nesting(fits[[i - 1L]], fits[[i]])$relation
  }, character(1)))
  nested <- !is.na(relation) &
    relation %in% c("nested", "boundary", "states", "classes", "variance")
  tested <- nested & added > 0 & !relation %in% c("states", "classes")
  p <- rep(NA_real_, length(fits))
  p[tested] <- stats::pchisq(gain[tested], added[tested], lower.tail = FALSE)
  # a standard deviation at 0 is on the boundary: half of its chi-squared
  # on 1 df is a point mass at 0
  mixed <- tested & relation %in% "variance"
  p[mixed] <- (stats::pchisq(gain[mixed], added[mixed], lower.tail = FALSE) +
                 stats::pchisq(gain[mixed], added[mixed] - 1, lower.tail = FALSE)) / 2
  gain[!(nested & added > 0)] <- NA
  added[!(nested & added > 0)] <- NA
  warn_lower_loglik(table, labels, nested)
  out <- data.frame(table[c("df", "logLik", "AIC", "BIC")], Chisq = gain, Df = added,
                    check.names = FALSE)
  out[["Pr(>Chi)"]] <- p
  rownames(out) <- labels
  title <- if (all(tested[-1L])) "Likelihood ratio tests of nested models"
           else if (any(tested)) "Likelihood ratio tests of nested models, where they apply"
           else "Models compared by AIC and BIC: no likelihood ratio test applies"
  caveats <- unlist(lapply(seq_along(fits)[-1L], function(i) {
    comparison_caveat(fits[[i - 1L]], fits[[i]], labels[i - 1L], labels[i])
  }))
  structure(out, heading = c(paste0(title, "\n"),
                             paste0(labels, ": ", vapply(fits, model_words, character(1))),
                             if (length(caveats)) c("", caveats)),
            class = c("anova", "data.frame"))
}

# Class fits take the same test (labels from the same substitute()).
#' @rdname hsmm_class_fit-methods
#' @export
anova.hsmm_class_fit <- anova.hsmm_fit

# How fit `a` stands to fit `b`, which has as many parameters or more:
# `relation` is "nested" (`a` is `b` with parameters fixed inside its
# parameter space), "boundary" (fixed at a boundary of it, where the
# chi-squared reference is conservative), "states" (nested, with fewer
# states: a state never entered, where the reference does not hold),
# "same" (the same model), "not nested" (a known pair that is not nested,
# `why` saying which) or "unknown".  The pairs known: one state in any
# model of the same emissions; K states in more with the same emissions
# and sojourns (or sojourns that nest them); geometric sojourns in
# negative binomial (size 1) and non-parametric ones, Poisson in negative
# binomial ones (as the size grows); a model without a formula in the
# same with it.
nesting <- function(a, b) {
  result <- function(relation, why = NULL) list(relation = relation, why = why)
  if (inherits(a, "hsmm_class_fit") || inherits(b, "hsmm_class_fit")) return(class_nesting(a, b))
  if (!identical(a$emission$name, b$emission$name) ||
      !identical(a$emission$variables, b$emission$variables)) {
    return(result("not nested", sprintf("%s and %s emissions", a$emission$name,
                                         b$emission$name)))
  }
  emission <- formula_nesting(a$emission_formula, b$emission_formula, a, b)
  # families of your own may share a name
  if (emission == "same" && !identical(a$emission$parameters, b$emission$parameters)) {
    emission <- "unknown"
  }
  if (a$n_states == 1L) {
    return(result(if (b$n_states == 1L) emission
                  else if (emission %in% c("same", "nested")) "states"
                  else emission))
  }
  if (b$n_states < a$n_states) return(result("unknown"))
  sojourn <- sojourn_nesting(a$sojourn, b$sojourn)
  if (sojourn == "not nested") {
    return(result("not nested", sprintf("%s and %s sojourns", a$sojourn$label,
                                         b$sojourn$label)))
  }
  parts <- c(emission, sojourn,
             formula_nesting(a$sojourn_formula, b$sojourn_formula, a, b),
             formula_nesting(a$transition_formula, b$transition_formula, a, b))
  random <- random_nesting(a, b)
  parts <- c(parts, random)
  if (b$n_states > a$n_states) {
    # a state never entered, with every move allowed
    defaults <- is_default_moves(a$transitions) && is_default_moves(b$transitions) &&
      is.null(a$fixed_init) && is.null(b$fixed_init) && init_nesting(a, b) == "same"
    relation <- combine_nesting(parts)
    return(result(if (defaults && relation %in% c("same", "nested", "boundary")) "states"
                  else "unknown"))
  }
  moves <- moves_nesting(a$transitions, b$transitions)
  parts <- c(parts, moves, init_nesting(a, b))
  relation <- combine_nesting(parts)
  if (relation != "boundary") return(result(relation))
  result(relation, and_list(c(
    if (sojourn == "boundary") "Poisson sojourns are negative binomial ones of infinite size",
    if (moves == "boundary") "a move left out is a move of probability 0",
    if (random == "boundary") "random intercepts left out have standard deviations 0")))
}

# The random effects of `a` against those of `b`: none in one, a
# standard deviation at 0 ("variance", the boundary); the same effect.
random_nesting <- function(a, b) {
  key <- function(r) if (is.null(r)) character(0) else paste(r$part, r$group, r$term)
  ka <- key(a$natural$random)
  kb <- key(b$natural$random)
  if (setequal(ka, kb)) return("same")
  if (!all(ka %in% kb)) return("unknown")
  # one standard deviation at 0 has the 50:50 mixture; more, a conservative test
  if (length(kb) - length(ka) == 1L) "variance" else "boundary"
}

# Fits of latent classes: "classes" where `a` is `b` with fewer classes
# (one class being the fit without them), a boundary of `b` (a class of
# probability 0, or two classes alike) where the chi-squared reference
# does not hold; with as many classes, as their models nest.
class_nesting <- function(a, b) {
  classes <- function(fit) if (inherits(fit, "hsmm_class_fit")) fit$n_classes else 1L
  vary <- function(fit) if (inherits(fit, "hsmm_class_fit")) fit$classes_vary
  component <- function(fit) if (inherits(fit, "hsmm_class_fit")) class_component(fit, 1L) else fit
  inner <- nesting(component(a), component(b))
  if (classes(a) > classes(b)) return(list(relation = "unknown", why = NULL))
  if (classes(a) == classes(b)) {
    if (!identical(vary(a), vary(b))) return(list(relation = "unknown", why = NULL))
    return(inner)
  }
  same_vary <- classes(a) == 1L || identical(vary(a), vary(b))
  list(relation = if (same_vary && inner$relation %in% c("same", "nested", "boundary")) "classes"
                  else "unknown", why = NULL)
}

# The relation of the first states: a fixed one is nested in the estimated
# one; the stationary start (which also shortens the first sojourn) is
# nested in neither, nor they in it.
init_nesting <- function(a, b) {
  stationary <- c(inherits(a$model$init, "stationary_start"),
                  inherits(b$model$init, "stationary_start"))
  if (any(stationary)) return(if (all(stationary)) "same" else "unknown")
  if (identical(a$fixed_init, b$fixed_init)) "same"
  else if (is.null(b$fixed_init)) "nested" else "unknown"
}

# The relation of several parts together: the weakest of them.
combine_nesting <- function(parts) {
  for (r in c("not nested", "unknown", "boundary", "variance", "nested")) {
    if (r %in% parts) return(r)
  }
  "same"
}

# Sojourns `a` in sojourns `b`.
# The models `b` nests say it (nests() of R/sojourns.R): exactly, or at a
# limit of its parameters, a boundary.  Of the same kind and shortest
# length, two sojourns of other lengths or functions are not known to nest;
# of two kinds whose nestings are all known, one nests the other or not.
sojourn_nesting <- function(a, b) {
  if (same_sojourn(a, b)) return("same")
  for (nest in b$nests(list(n_states = 1L))) {
    if (same_sojourn(a, nest$sojourn)) return(if (is.null(nest$inside)) "nested" else "boundary")
  }
  if (identical(a$label, b$label) && identical(a$shift, b$shift)) return("unknown")
  if (a$known && b$known) "not nested" else "unknown"
}

# Two sojourn distributions are the same when their words say so, or, for
# your own, when they are identical.
same_sojourn <- function(a, b) {
  identical(a$label, b$label) && identical(a$words, b$words) &&
    (a$known && b$known || identical(a, b))
}

# A formula of `a` (or none) against one of `b`: none in one with terms,
# the terms of one among those of the other, on the same data.
formula_nesting <- function(fa, fb, a, b) {
  if (is.null(fa) && is.null(fb)) return("same")
  if (is.null(fb)) return("unknown")
  if (is.null(fa)) return("nested")
  if (!identical(a$data, b$data)) return("unknown")
  ta <- attr(stats::terms(fa), "term.labels")
  tb <- attr(stats::terms(fb), "term.labels")
  if (identical(deparse1(fa), deparse1(fb))) "same"
  else if (all(ta %in% tb)) "nested"
  else "unknown"
}

# Allowed moves `a` among those of `b`: a move left out is one at 0, a
# boundary.
moves_nesting <- function(a, b) {
  if (identical(a, b)) return("same")
  if (is.null(a) || is.null(b) || !identical(dim(a), dim(b))) return("unknown")
  if (all(a <= b)) "boundary" else "unknown"
}

is_default_moves <- function(moves) {
  is.null(moves) || all(moves == 1 - diag(nrow(moves)))
}

# What the heading says of the comparison of `a` with the next fit `b`,
# when it is not a plain likelihood ratio test.
comparison_caveat <- function(a, b, label_a, label_b) {
  found <- nesting(a, b)
  if (a$df == b$df && found$relation %in% c("same", "nested", "boundary", "states")) {
    return(NULL)
  }
  text <- switch(found$relation,
    classes = sprintf(paste(
      "%s against %s: with fewer latent classes the smaller model lies on the boundary of",
      "the larger (a class of probability 0, or two classes alike), where the chi-squared",
      "reference does not hold: no p-value. Compare them by AIC and BIC, or by a parametric",
      "bootstrap of the statistic (both refitted to series simulate()d from %s)."),
      label_a, label_b, label_a),
    variance = sprintf(paste(
      "%s against %s: the smaller model is the larger with the standard deviation of its",
      "random intercept at 0, the boundary, where the statistic's reference distribution",
      "is the 50:50 mixture of chi-squared distributions on Df - 1 and Df degrees of",
      "freedom (chi-squared on 0 df a point mass at 0): the p-value is that mixture's."),
      label_a, label_b),
    states = sprintf(paste(
      "%s against %s: with different numbers of states the smaller model lies on the",
      "boundary of the larger (a state never entered, or two states alike), where the",
      "chi-squared reference does not hold: no p-value. Compare them by AIC and BIC, or",
      "by a parametric bootstrap of the statistic (both refitted to series simulate()d",
      "from %s)."), label_a, label_b, label_a),
    boundary = sprintf(paste(
      "%s against %s: the smaller model is the larger at a boundary of its parameter space",
      "(%s), where the chi-squared p-value is conservative (too large)."),
      label_a, label_b, found$why),
    `not nested` = sprintf(paste(
      "%s and %s are not nested (%s): no test. Compare them by AIC and BIC",
      "(hsmm_compare())."), label_a, label_b, found$why),
    unknown = sprintf(paste(
      "%s and %s are not known to be nested: no test. Compare them by AIC and BIC",
      "(hsmm_compare())."), label_a, label_b),
    NULL)
  if (is.null(text)) return(NULL)
  paste(strwrap(text, width = 80L, exdent = 2L), collapse = "\n")
}

#' Compare fits by AIC and BIC
#'
#' A table of the information criteria of several fits from [hsmm_fit()]
#' to the same data, for choosing among models that need not be nested
#' (geometric against Poisson sojourns, or a different emission family),
#' where [anova.hsmm_fit()]'s test does not apply.
#'
#' `AIC = -2 logLik + 2 df` and `BIC = -2 logLik + log(nobs) df`, as
#' [AIC()] and [BIC()] give them; lower is better.  `delta_AIC` and
#' `delta_BIC` are the differences from the best fit by each: differences
#' of a few units say little, and a fit that did not converge (column
#' `converged`) may not be at its optimum at all.  Fits of a family of
#' counts and of a continuous family are refused together: their
#' log-likelihoods are probabilities and densities, which do not compare.
#'
#' @param ... Fits from [hsmm_fit()], or one list of them.  Names (of the
#'   arguments or of the list) label the rows; otherwise the expressions
#'   as written.
#' @param sort `"AIC"`, `"BIC"` (rows in increasing order of that
#'   criterion) or `"none"` (rows in the order given).
#' @return A data frame with one row per fit and columns `df` (number of
#'   free parameters), `logLik`, `AIC`, `BIC`, `delta_AIC`, `delta_BIC`
#'   and `converged`.
#' @seealso [anova.hsmm_fit()] for likelihood ratio tests of nested fits.
#' @examples
#' set.seed(8)
#' states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(6, 3)))
#' y <- rnorm(120, c(0, 3)[states])
#' hsmm_compare(geometric = hsmm_fit(y, 2, sojourn = "geometric", starts = 1),
#'              poisson = hsmm_fit(y, 2, sojourn = "poisson", starts = 1),
#'              independent = hsmm_fit(y, 1))
#' @export
hsmm_compare <- function(..., sort = c("AIC", "BIC", "none")) {
  call <- sys.call()
  sort <- match_choice(sort, "sort", c("AIC", "BIC", "none"), call)
  fits <- list(...)
  labels <- fit_labels(as.list(substitute(list(...)))[-1L])
  if (length(fits) == 1L && is.list(fits[[1L]]) &&
      !inherits(fits[[1L]], c("hsmm_fit", "hsmm_class_fit"))) {
    fits <- fits[[1L]]
    labels <- fit_labels(vector("list", length(fits)), names(fits))
  }
  if (length(fits) == 0L) {
    argument_error("hsmm_compare() needs at least one fit from hsmm_fit(), got none", call)
  }
  check_comparable(fits, labels, call)
  table <- information_table(fits)
  table$delta_AIC <- table$AIC - min(table$AIC)
  table$delta_BIC <- table$BIC - min(table$BIC)
  table$converged <- vapply(fits, function(f) isTRUE(f$converged), logical(1))
  rownames(table) <- labels
  if (sort != "none") table <- table[order(table[[sort]]), , drop = FALSE]
  table
}

# df, logLik, AIC and BIC of each fit, from logLik() as AIC() takes them.
information_table <- function(fits) {
  loglik <- lapply(fits, stats::logLik)
  data.frame(df = vapply(loglik, attr, numeric(1), "df"),
             logLik = vapply(loglik, as.numeric, numeric(1)),
             AIC = vapply(loglik, stats::AIC, numeric(1)),
             BIC = vapply(loglik, stats::BIC, numeric(1)))
}

# Row labels: the names given, else the expressions as written, else
# "Model i" where an expression is too long to read (or there is none, as
# for the elements of a list); made unique.
fit_labels <- function(exprs, given = names(exprs)) {
  labels <- vapply(seq_along(exprs), function(i) {
    if (!is.null(given) && !is.na(given[i]) && nzchar(given[i])) return(given[i])
    text <- if (is.null(exprs[[i]])) "" else deparse(exprs[[i]], width.cutoff = 500L)
    if (length(text) == 1L && nzchar(text) && nchar(text) <= 40L) text else sprintf("Model %d", i)
  }, character(1))
  make.unique(labels, sep = " ")
}

# Fits from hsmm_fit(), to the same data, whose log-likelihoods are of the
# same kind.
check_comparable <- function(fits, labels, call) {
  for (i in seq_along(fits)) {
    if (!inherits(fits[[i]], c("hsmm_fit", "hsmm_class_fit"))) {
      argument_error(sprintf("`%s` must be a fit from hsmm_fit(), got %s", labels[i],
                             describe(fits[[i]])), call)
    }
  }
  first <- fits[[1L]]
  for (i in seq_along(fits)[-1L]) {
    why <- data_difference(first, fits[[i]])
    if (!is.null(why)) {
      argument_error(sprintf("`%s` was fitted to other data than `%s` (%s); fits compare only on the same data",
                             labels[i], labels[1L], why), call,
                     class = "quendal_different_data")
    }
  }
  discrete <- vapply(fits, function(f) isTRUE(f$emission$discrete), logical(1))
  if (any(discrete) && !all(discrete)) {
    argument_error(sprintf(paste("`%s` has a family of counts and `%s` a continuous one:",
                                 "probabilities and densities do not compare"),
                           labels[which(discrete)[1L]], labels[which(!discrete)[1L]]), call)
  }
  invisible(fits)
}

# How the data of two fits differ, or NULL when they are the same.
data_difference <- function(a, b) {
  if (length(a$y) != length(b$y)) {
    return(sprintf("%s against %s", n_word(length(b$y), "series", "series"),
                   n_word(length(a$y), "series", "series")))
  }
  if (!identical(lengths(a$y), lengths(b$y))) return("series of other lengths")
  if (a$nobs != b$nobs) return(sprintf("%d observations against %d", b$nobs, a$nobs))
  if (!identical(unname(a$y), unname(b$y))) return("other values")
  NULL
}

# A fit with more parameters below the smaller fit nested in it, the one
# before it: its optimiser stopped short.
warn_lower_loglik <- function(table, labels, nested) {
  for (i in seq_len(nrow(table))[-1L]) {
    if (nested[i] && table$df[i] > table$df[i - 1L] &&
        table$logLik[i] < table$logLik[i - 1L] - 1e-6) {
      package_warning(sprintf(paste("`%s` has a lower log-likelihood than `%s`, which has",
                                    "fewer parameters and is nested in it: its fit stopped",
                                    "short of the optimum; refit it with more `starts`"),
                              labels[i], labels[i - 1L]),
                      class = "quendal_convergence_warning")
    }
  }
}

# The model of a fit in a few words, for headings.
model_words <- function(fit) {
  if (inherits(fit, "hsmm_class_fit")) {
    return(sprintf("%s; %d latent classes, each with its own %s parameters", model_words(
      class_component(fit, 1L)), fit$n_classes, and_list(fit$classes_vary)))
  }
  states <- n_word(fit$n_states, "state")
  emission <- sprintf("%s emissions", fit$emission$name)
  if (fit$n_states == 1L) return(paste(states, emission, sep = ", "))
  sojourn <- paste(fit$sojourn$label, "sojourns")
  if (fit$sojourn$shift != 1L) sojourn <- sprintf("%s of %d or more points", sojourn,
                                                  fit$sojourn$shift)
  if (!is.null(fit$sojourn_formula)) {
    sojourn <- paste(sojourn, "with log mean ~", deparse1(fit$sojourn_formula[[2L]]))
  }
  words <- paste(states, emission, sojourn, sep = ", ")
  if (!is.null(fit$transition_formula)) {
    words <- paste0(words, ", transitions ~ ", deparse1(fit$transition_formula[[2L]]))
  }
  random <- fit$natural$random
  if (!is.null(random)) {
    words <- sprintf("%s, random intercepts (1 | %s) on the %s", words, random$group[1L],
                     and_list(paste0(random$part, "s")))
  }
  words
}
