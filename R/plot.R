#' Plot a fitted hidden semi-Markov model
#'
#' Up to three panels for one series, one above the other:
#' 1. the observations, coloured by the decoded (Viterbi) state;
#' 2. the posterior probability of each state at each time;
#' 3. for each state, the fitted distribution of sojourn lengths (lines)
#'    against the lengths of the decoded sojourns (bars).
#'
#' The bars of panel 3 are on the scale of the fitted probabilities: the
#' share of a state's decoded sojourns at each length.  Where a state has
#' few sojourns for the spread of its fitted distribution, neighbouring
#' lengths are pooled into bins (Scott's width, `3.49 sd n^(-1/3)`, from
#' the fitted standard deviation and the number of sojourns), and a bar is
#' the share in its bin divided by the bin's width, the average share per
#' length.  The first and the last sojourn of the series are not among the
#' bars: the ends of the series cut them short, so all that is known is
#' that they lasted at least as long as decoded, and an arrow from that
#' length says so.  With covariates, the fitted distribution is averaged
#' over the start times of the sojourns shown.  A one-state fit has no
#' sojourns, and no panel 3.
#'
#' The x axis of panels 1 and 2 is the time of the series: [time()] of a
#' [ts()], else the index of the time point.  The state colours are named
#' in a legend above the first panel, outside the data.  With several
#' series, each panel's title names the series shown: its name in the list
#' given to [hsmm_fit()], or "series i of n".
#'
#' The panels are drawn with base graphics; the function sets `mfrow` when
#' it draws more than one panel, widens the top margin if it is too narrow
#' for the legend, and restores both, leaving the other settings of [par()]
#' as you set them.  A single panel (`which` one number) goes into the
#' current figure region, as any plot does, so it can take its place in a
#' layout of your own.
#'
#' @param x A fit from [hsmm_fit()].
#' @param series Which series to show: its number, or its name in the list
#'   of series.
#' @param which Which panels, one or more of 1 (the series), 2 (the
#'   posterior probabilities) and 3 (the sojourn lengths); they are drawn
#'   in that order.
#' @param ylab Label of the observations' axis; by default the expression
#'   given as `y` to [hsmm_fit()].  With several variables, the first
#'   panel shows the first of them, labelled by its name.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' set.seed(6)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' level <- ts(rnorm(150, c(0, 3)[states]), start = 1900)
#' fit <- hsmm_fit(level, 2, starts = 1)
#' plot(fit)
#' plot(fit, which = 3)
#' @export
plot.hsmm_fit <- function(x, series = 1, which = 1:3, ylab = NULL, ...) {
  call <- method_call(plot)
  i <- check_plot_series(series, x, call)
  if (!is_number_vector(which) || length(which) < 1L || !all(which %in% 1:3)) {
    argument_error(sprintf("`which` must hold panel numbers among 1, 2 and 3, got %s",
                           describe(which)), call)
  }
  K <- x$n_states
  panels <- intersect(1:3, which)
  if (K == 1L) panels <- setdiff(panels, 3L)  # one state has no sojourns to show
  if (length(panels) == 0L) {
    argument_error("`which` = 3 needs at least two states: a one-state fit has no sojourns", call)
  }
  default_ylab <- is.null(ylab)
  if (is.null(ylab)) {
    ylab <- if (length(x$y) > 1L) "observation" else deparse1(x$call$y)
  }
  model <- fit_model(x)
  y <- x$y[[i]]
  if (is.matrix(y)) {
    # several variables: the panel of observations shows the first
    if (default_ylab) ylab <- colnames(y)[1L]
    y <- y[, 1L]
  }
  time <- series_time(x, i)
  path <- as.vector(hsmm_viterbi(model$init_dist, model_trans(model, i),
                                 model$durations[[i]], model$emis[[i]]))
  colours <- grDevices::hcl.colors(K, "Dark 3")
  label <- series_label(x, i)

  settings <- list(mar = pmax(graphics::par("mar"), c(0, 0, 3.6, 0)))
  if (length(panels) > 1L) settings$mfrow <- c(length(panels), 1L)
  user <- graphics::par(c("cex", "mex"))  # setting mfrow resets them: restored after it
  old <- graphics::par(settings)
  on.exit(graphics::par(c(old, user)))
  for (panel in panels) {
    switch(panel,
      {
        graphics::plot(time, y, type = "l", col = "grey75", xlab = "time", ylab = ylab)
        graphics::points(time, y, pch = 20, col = colours[path])
        panel_title("Observations by decoded state", label)
      },
      {
        posterior <- hsmm_posterior(model$init_dist, model_trans(model, i),
                                    model$durations[[i]], model$emis[[i]])
        graphics::matplot(time, posterior, type = "l", lty = 1, col = colours, ylim = c(0, 1),
                          xlab = "time", ylab = "probability")
        panel_title("Posterior state probabilities", label)
      },
      {
        plot_sojourns(x, model, i, path, colours)
        panel_title("Sojourn lengths: fitted (lines), decoded (bars)", label)
      })
    if (panel == panels[1L]) state_legend(colours)
  }
  invisible(x)
}

# The number of the series `series` names, by number or by name.
check_plot_series <- function(series, x, call) {
  n <- length(x$y)
  if (is.character(series) && length(series) == 1L && series %in% names(x$y)) {
    return(match(series, names(x$y)))
  }
  if (!is_number_vector(series) || length(series) != 1L || !series %in% seq_len(n)) {
    argument_error(sprintf("`series` must be one of 1 to %d%s, got %s", n,
                           if (!is.null(names(x$y))) " or a name of the list of series" else "",
                           describe(series)), call)
  }
  as.integer(series)
}

# The times of series `i`: time() of a ts, else 1, 2, ...
series_time <- function(x, i) {
  n <- length(x$y[[i]])
  tsp <- x$tsp[[i]]
  if (is.null(tsp)) return(seq_len(n))
  tsp[1L] + (seq_len(n) - 1) / tsp[3L]
}

# How the titles name series `i`: nothing for a single series.
series_label <- function(x, i) {
  n <- length(x$y)
  if (n == 1L) return(NULL)
  name <- names(x$y)[i]
  if (!is.null(name) && !is.na(name) && nzchar(name)) name else sprintf("series %d of %d", i, n)
}

# The title sits above the legend's line.
panel_title <- function(title, label) {
  if (!is.null(label)) title <- paste0(label, ": ", tolower(substr(title, 1, 1)), substring(title, 2))
  graphics::title(main = title, line = 2)
}

# The states' colours in one row just above the plotting region, in the
# top margin, so that they never hide data.
state_legend <- function(colours) {
  graphics::legend(graphics::grconvertX(0.5, "npc"), graphics::grconvertY(1, "npc"),
                   legend = paste("state", seq_along(colours)), col = colours, pch = 15,
                   horiz = TRUE, xjust = 0.5, yjust = 0, bty = "n", xpd = NA, cex = 0.9)
}

# Fitted sojourn distributions against the decoded sojourn lengths, on one
# scale: the share of a state's whole sojourns at each length, pooled into
# bins where they are sparse, against the fitted probability of each length.
# The first and last sojourns, cut short by the ends of the series, are
# arrows from their decoded length: they lasted at least that long.
plot_sojourns <- function(x, model, i, path, colours) {
  K <- x$n_states
  runs <- rle(path)
  starts <- cumsum(runs$lengths) - runs$lengths + 1L
  n_runs <- length(runs$lengths)
  whole <- seq_len(n_runs) > 1L & seq_len(n_runs) < n_runs
  fitted <- fitted_sojourns(x, model, i, K, starts, runs$values, whole,
                            max(runs$lengths, 2L), length(path))
  d <- seq_len(nrow(fitted))
  bars <- lapply(seq_len(K), function(m) {
    sojourn_bars(runs$lengths[whole & runs$values == m], spread(fitted[, m]))
  })
  top <- max(fitted, unlist(lapply(bars, `[[`, "height")), 0.05)
  graphics::plot(NA, xlim = c(0.5, max(d, runs$lengths) + 0.5), ylim = c(0, top),
                 xlab = "sojourn length (time points)", ylab = "probability")
  see_through <- isTRUE(grDevices::dev.capabilities("semiTransparency")$semiTransparency)
  for (m in seq_len(K)) {
    b <- bars[[m]]
    if (length(b$height)) {
      fill <- if (see_through) grDevices::adjustcolor(colours[m], alpha.f = 0.25) else NA
      graphics::rect(b$from - 0.5, 0, b$to + 0.5, b$height, border = colours[m], col = fill)
    }
    graphics::lines(d, fitted[, m], col = colours[m], lwd = 2)
  }
  cut <- which(!whole)
  reach <- 0.04 * diff(graphics::par("usr")[1:2])
  height <- top * (0.03 + 0.04 * (runs$values[cut] - 1) / max(K - 1, 1))
  graphics::arrows(runs$lengths[cut], height, runs$lengths[cut] + reach, height,
                   length = 0.06, col = colours[runs$values[cut]], lwd = 2)
}

# The fitted pmf of each state's sojourn lengths (a matrix by length and
# state), averaged over the start times of the whole sojourns (any with
# covariates), from length 1 up to the longest decoded sojourn, or on to
# where each distribution has nearly all its mass, at most `n` points.
fitted_sojourns <- function(x, model, i, K, starts, states, whole, longest, n) {
  pmf_at <- function(d) {
    matrix(vapply(seq_len(K), function(m) {
      from <- starts[whole & states == m]
      if (length(from) == 0L) from <- starts[states == m]
      if (length(from) == 0L) from <- 1L
      rowMeans(vapply(from, function(s) sojourn_pmf(x, model, i, m, s, d), numeric(length(d))))
    }, numeric(length(d))), length(d))
  }
  last <- min(n, max(longest, 30L))
  repeat {
    fitted <- pmf_at(seq_len(last))
    short <- colSums(fitted) < 0.995
    if (!any(short) || last >= n) break
    last <- min(n, 4L * last)
  }
  mass <- apply(fitted, 2L, cumsum)
  needed <- which(apply(matrix(mass, last) < 0.995, 1L, any))
  fitted[seq_len(min(last, max(longest, needed + 1L))), , drop = FALSE]
}

# The standard deviation of the distribution whose pmf over 1, 2, ... is `p`.
spread <- function(p) {
  p <- p / sum(p)
  d <- seq_along(p)
  sqrt(sum(p * (d - sum(p * d))^2))
}

# The decoded lengths as bars on the scale of a pmf: the share of the
# sojourns in each bin of lengths, divided by the bin's width.  The width
# is Scott's, 3.49 sd n^(-1/3), from the spread `sd` of the fitted
# distribution, and at least one length: a few sojourns then spread over
# the range the fitted distribution covers, as they would in a histogram.
sojourn_bars <- function(lengths, sd) {
  if (length(lengths) == 0L) return(list(from = numeric(), to = numeric(), height = numeric()))
  width <- max(1L, round(3.49 * sd * length(lengths)^(-1 / 3)))
  from <- seq(min(lengths), max(lengths), by = width)
  counts <- tabulate(findInterval(lengths, from), length(from))
  list(from = from, to = from + width - 1L, height = counts / length(lengths) / width)
}

# The fitted probability that a sojourn in state `m` of series `i` that
# starts at time `s` lasts `d` points.
sojourn_pmf <- function(x, model, i, m, s, d) {
  durations <- model$durations[[i]]
  if (inherits(durations, "duration_poisson")) {
    mean <- durations$mean
    return(stats::dpois(d - 1, if (is.matrix(mean)) mean[s, m] else mean[m]))
  }
  if (inherits(durations, "duration_geometric")) {
    return(stats::dgeom(d - 1, 1 - durations$prob[m]))
  }
  c(durations$pmf[, m], 0)[pmin(d, nrow(durations$pmf) + 1L)]
}
