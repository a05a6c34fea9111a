#' Plot a fitted hidden semi-Markov model
#'
#' Panels for one series, one above the other:
#' 1. the observations, one panel per variable, on bands that show the
#'    decoded (Viterbi) state;
#' 2. the posterior probability of each state at each time;
#' 3. for each state, the fitted distribution of sojourn lengths (lines)
#'    against the lengths of the decoded sojourns (bars).
#'
#' @section The series and its states:
#' The x axis of panels 1 and 2 is the time of the series: [time()] of a
#' [ts()], else the index of the time point; `xlim` is a window on it, in
#' the same units.  Behind the observations, the decoded state is a band of
#' its colour, one rectangle per sojourn.  The state colours are named in a
#' legend above the first panel, outside the data.  With several series,
#' each panel's title names the series shown: its name in the list given
#' to [hsmm_fit()], or "series i of n".  With several variables, panel 1 is
#' one panel per variable, by default the first four; `variables` chooses
#' others.
#'
#' A window of no more time points than the plotting region is wide in
#' pixels (on a PDF, in 72nds of an inch) is drawn point by point: the
#' observations joined by a grey line, each a dot of its state's colour,
#' and the posterior probabilities as lines.  A longer one would be a
#' solid block of ink that takes minutes to render, so it is drawn as a
#' line would show at that resolution: the time points are cut into that
#' many bins of consecutive points, about one per pixel column, and each
#' bin shows the range of its observations (from the lowest to the highest
#' of them and of the first point of the next bin, to which a line would
#' join them).  A bin whose points were all decoded in one state has that
#' state's band; a bin with points in several states has the mixture of
#' their colours, weighted by their shares of its points, as a pixel that
#' held them all would show (where sojourns are much shorter than a bin,
#' panel 2 shows the shares).  The posterior is then the mean probability of each state
#' over the bin's points, the expected share of the bin in that state (the
#' range of a probability that swings between 0 and 1 within a bin would
#' fill the panel and say nothing).  A narrower `xlim` shows a window of
#' the series point by point.  Panel 3 is always of the whole series.
#'
#' @section Sojourn lengths:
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
#' @section Graphical settings:
#' The panels are drawn with base graphics; the function sets `mfrow` when
#' it draws more than one panel, widens the top margin if it is too narrow
#' for the legend, and restores both, leaving the other settings of [par()]
#' as you set them.  A single panel (`which` one number, and one variable)
#' goes into the current figure region, as any plot does, so it can take
#' its place in a layout of your own.  Arguments in `...` go to
#' [plot.default()] as each panel's frame is drawn, so that `las`,
#' `cex.axis`, `cex.lab`, `font.lab`, `log = "y"` and the like work as
#' they do there (`log` on the observations' axes only); `cex.main`,
#' `col.main` and `font.main` reach the titles.  `type` is refused: the
#' panels are drawn their own way.
#'
#' @param x A fit from [hsmm_fit()].
#' @param series Which series to show: its number, or its name in the list
#'   of series.
#' @param which Which panels, one or more of 1 (the series), 2 (the
#'   posterior probabilities) and 3 (the sojourn lengths); they are drawn
#'   in that order.
#' @param variables For several variables, those whose observations panel
#'   1 shows, one panel each, by name or number; by default the first four
#'   (all of them if there are no more).
#' @param xlim The time window of panels 1 and 2, two numbers in the units
#'   of the series' time axis (of [time()] for a [ts()]); by default the
#'   whole series.
#' @param ylim The range of the observations' axis: two numbers for every
#'   panel of panel 1, or a list of them, one per variable shown; by
#'   default the range of the observations in the window.
#' @param main Titles of the panels, in the order drawn (recycled); by
#'   default each says what its panel shows, and for several series which
#'   series.
#' @param xlab Label of the time axis of panels 1 and 2; by default
#'   `"time"`.
#' @param ylab Labels of the observations' axes, one per variable shown
#'   (recycled); by default the expression given as `y` to [hsmm_fit()],
#'   and with several variables their names.
#' @param col The colours of the states, one per state (recycled); by
#'   default `hcl.colors(K, "Dark 3")`.  Their light tints make the bands.
#' @param cex The size of the dots of the observations, drawn point by
#'   point (see above), as `cex` of [plot.default()].
#' @param ... Other graphical settings, for the panels' frames, see above.
#' @return `x`, invisibly.
#' @examples
#' set.seed(6)
#' states <- hsmm_simulate(150, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
#'                         duration_poisson(c(8, 4)))
#' level <- ts(rnorm(150, c(0, 3)[states]), start = 1900)
#' fit <- hsmm_fit(level, 2, starts = 1)
#' plot(fit)
#' plot(fit, which = 3)
#' # a window of the series, with settings of your own
#' plot(fit, which = 1:2, xlim = c(1950, 1990), col = c("steelblue", "orange"),
#'      las = 1, ylab = "level (m)")
#'
#' # two variables: a panel of observations for each
#' both <- cbind(level = level, count = rpois(150, c(2, 6)[states]))
#' fit2 <- hsmm_fit(both, 2, emission = list(level = "normal", count = "poisson"),
#'                  starts = 1)
#' plot(fit2, which = 1)
#' plot(fit2, which = 1:2, variables = "count")
#' @export
plot.hsmm_fit <- function(x, series = 1, which = 1:3, variables = NULL, xlim = NULL,
                          ylim = NULL, main = NULL, xlab = NULL, ylab = NULL, col = NULL,
                          cex = 1, ...) {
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
  y <- x$y[[i]]
  shown <- check_plot_variables(variables, y, call)
  time <- series_time(x, i)
  window <- time_window(xlim, time, call)
  colours <- check_state_colours(col, K, call)
  ylim <- check_plot_ylim(ylim, length(shown), call)
  xlab <- if (is.null(xlab)) "time" else check_label(xlab, "xlab", call, one = TRUE)
  ylab <- if (is.null(ylab)) default_ylab(x, y, shown) else check_label(ylab, "ylab", call)
  ylab <- rep_len(ylab, length(shown))
  if (!is.numeric(cex) || length(cex) < 1L || anyNA(cex) || any(cex < 0)) {
    argument_error(sprintf("`cex` must be non-negative numbers, the size of the dots, got %s",
                           describe(cex)), call)
  }
  dots <- list(...)
  if (any(c("type", "y") %in% names(dots))) {
    argument_error(sprintf(paste("`%s` is not a setting of plot() of a fit, which draws its own",
                                 "panels: see `which`"),
                           intersect(c("type", "y"), names(dots))[1L]), call)
  }
  # a log scale is for the observations only
  axis_dots <- if (is.null(names(dots))) dots else dots[names(dots) != "log"]

  variable_names <- if (is.matrix(y)) default_ylab(x, y, shown)
  kinds <- c(if (1L %in% panels) rep("data", length(shown)), if (2L %in% panels) "posterior",
             if (3L %in% panels) "sojourns")
  titles <- check_label(main, "main", call)
  titles <- if (is.null(titles)) default_titles(kinds, variable_names, series_label(x, i))
            else rep_len(titles, length(kinds))

  inputs <- fit_inputs(x)
  start <- model_start(inputs, i)
  path <- as.vector(hsmm_viterbi(start$init_dist, model_trans(inputs, i),
                                 inputs$durations[[i]], inputs$emis[[i]], first = start$first))

  settings <- list(mar = pmax(graphics::par("mar"), c(0, 0, 3.6, 0)))
  if (length(kinds) > 1L) settings$mfrow <- c(length(kinds), 1L)
  user <- graphics::par(c("cex", "mex"))  # setting mfrow resets them: restored after it
  old <- graphics::par(settings)
  on.exit(graphics::par(c(old, user)))
  for (p in seq_along(kinds)) {
    switch(kinds[p],
      data = {
        j <- sum(kinds[seq_len(p)] == "data")
        values <- if (is.matrix(y)) y[, shown[j]] else y
        plot_observations(time, values, path, window, colours, ylim[[j]], xlab, ylab[j],
                          cex, dots)
      },
      posterior = {
        posterior <- hsmm_posterior(start$init_dist, model_trans(inputs, i),
                                    inputs$durations[[i]], inputs$emis[[i]],
                                    first = start$first)
        plot_posterior(time, posterior, window, colours, xlab, axis_dots)
      },
      sojourns = plot_sojourns(x, inputs, i, path, colours, axis_dots))
    panel_title(titles[p], dots)
    if (p == 1L) state_legend(colours)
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

# The columns of `y` whose observations are shown, by name or number; a
# single variable is column 1.
check_plot_variables <- function(variables, y, call) {
  p <- NCOL(y)
  if (is.null(variables)) return(seq_len(min(p, 4L)))
  columns <- colnames(y)
  if (is.character(variables) && length(variables) >= 1L && !anyNA(variables) &&
      all(variables %in% columns)) {
    return(match(variables, columns))
  }
  if (is_number_vector(variables) && length(variables) >= 1L &&
      all(variables %in% seq_len(p))) {
    return(as.integer(variables))
  }
  choices <- if (p == 1L) "1 (the fit has a single variable)"
             else sprintf("numbers from 1 to %d or names among %s", p,
                          paste0("\"", columns, "\"", collapse = ", "))
  argument_error(sprintf("`variables` must be %s, got %s", choices, describe(variables)), call)
}

# The times of series `i`: time() of a ts, else 1, 2, ...
series_time <- function(x, i) {
  n <- NROW(x$y[[i]])
  tsp <- x$tsp[[i]]
  if (is.null(tsp)) return(seq_len(n))
  tsp[1L] + (seq_len(n) - 1) / tsp[3L]
}

# The time points that the window `xlim` (in time units) holds: `from` to
# `to`, with `xlim` the range the panels show.  The times are evenly spaced.
time_window <- function(xlim, time, call) {
  n <- length(time)
  step <- if (n > 1L) time[2L] - time[1L] else 1
  if (is.null(xlim)) return(list(from = 1L, to = n, xlim = range(time), step = step))
  if (!is.numeric(xlim) || length(xlim) != 2L || !all(is.finite(xlim)) || xlim[1L] == xlim[2L]) {
    argument_error(sprintf("`xlim` must be two different finite numbers, a time window, got %s",
                           describe(xlim)), call)
  }
  window <- sort(xlim)
  # a point exactly at an end of the window is in it, whatever the rounding
  slack <- 1e-8
  from <- max(1, ceiling((window[1L] - time[1L]) / step + 1 - slack))
  to <- min(n, floor((window[2L] - time[1L]) / step + 1 + slack))
  if (from > to) {
    argument_error(sprintf(paste("`xlim` must hold a time point of the series, whose times",
                                 "run from %s to %s in steps of %s, got %s to %s"),
                           format(time[1L]), format(time[n]), format(step),
                           format(xlim[1L]), format(xlim[2L])), call)
  }
  list(from = as.integer(from), to = as.integer(to), xlim = as.numeric(xlim), step = step)
}

check_state_colours <- function(col, K, call) {
  if (is.null(col)) return(grDevices::hcl.colors(K, "Dark 3"))
  valid <- length(col) >= 1L && !anyNA(col) && (is.character(col) || is.numeric(col)) &&
    !inherits(tryCatch(grDevices::col2rgb(col), error = identity), "error")
  if (!valid) {
    argument_error(sprintf("`col` must be colours, one per state (%d), got %s", K,
                           describe(col)), call)
  }
  rep_len(col, K)
}

# NULL, or a list of ranges, one per variable shown.
check_plot_ylim <- function(ylim, n, call) {
  if (is.null(ylim)) return(vector("list", n))
  range_ok <- function(r) is.numeric(r) && length(r) == 2L && all(is.finite(r))
  if (range_ok(ylim)) return(rep(list(as.numeric(ylim)), n))
  if (is.list(ylim) && length(ylim) == n && all(vapply(ylim, range_ok, logical(1)))) {
    return(lapply(ylim, as.numeric))
  }
  argument_error(sprintf(paste("`ylim` must be two finite numbers, or a list of them with one",
                               "per variable shown (%d), got %s"), n, describe(ylim)), call)
}

# NULL, or labels as character strings (a single one when `one`).
check_label <- function(label, name, call, one = FALSE) {
  if (is.null(label)) return(NULL)
  if (is.expression(label) && (!one || length(label) == 1L)) return(label)
  if (!is.character(label) || length(label) < 1L || (one && length(label) != 1L)) {
    argument_error(sprintf("`%s` must be %s, got %s", name,
                           if (one) "a character string" else "character strings",
                           describe(label)), call)
  }
  label
}

default_ylab <- function(x, y, shown) {
  if (is.matrix(y)) {
    names <- colnames(y)
    if (is.null(names)) return(sprintf("variable %d", shown))
    return(names[shown])
  }
  if (length(x$y) > 1L) "observation" else deparse1(x$call$y)
}

default_titles <- function(kinds, names, label) {
  data <- if (is.null(names)) "Observations by decoded state"
          else sprintf("Observations of %s by decoded state", names)
  titles <- character(length(kinds))
  titles[kinds == "data"] <- data
  titles[kinds == "posterior"] <- "Posterior state probabilities"
  titles[kinds == "sojourns"] <- "Sojourn lengths: fitted (lines), decoded (bars)"
  if (!is.null(label)) {
    titles <- paste0(label, ": ", tolower(substr(titles, 1, 1)), substring(titles, 2))
  }
  titles
}

# How the titles name series `i`: nothing for a single series.
series_label <- function(x, i) {
  n <- length(x$y)
  if (n == 1L) return(NULL)
  name <- names(x$y)[i]
  if (!is.null(name) && !is.na(name) && nzchar(name)) name else sprintf("series %d of %d", i, n)
}

# The title sits above the legend's line.
panel_title <- function(title, dots) {
  looks <- dots[intersect(names(dots), c("cex.main", "col.main", "font.main", "family"))]
  do.call(graphics::title, c(list(main = title, line = 2), looks))
}

# The states' colours in one row just above the plotting region, in the
# top margin, so that they never hide data.
state_legend <- function(colours) {
  graphics::legend(graphics::grconvertX(0.5, "npc"), graphics::grconvertY(1, "npc"),
                   legend = paste("state", seq_along(colours)), col = colours, pch = 15,
                   horiz = TRUE, xjust = 0.5, yjust = 0, bty = "n", xpd = NA, cex = 0.9)
}

# An empty panel with its axes and labels; `dots` are the user's settings.
panel_frame <- function(xlim, ylim, xlab, ylab, dots) {
  do.call(graphics::plot.default,
          c(list(x = NA, type = "n", xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab), dots))
}

# About one bin per pixel column of the plotting region (on a vector
# device, per 72nd of an inch).
bin_count <- function() {
  per_inch <- grDevices::dev.size("px")[1L] / grDevices::dev.size("in")[1L]
  max(1L, as.integer(round(graphics::par("pin")[1L] * per_inch)))
}

# The time points `from` to `to` cut into `n` bins of consecutive points
# (all of them when there are no more than `n`): the first and last point
# of each.
time_bins <- function(from, to, n) {
  size <- to - from + 1L
  if (size <= n) return(list(first = from:to, last = from:to))
  first <- from + as.integer(ceiling(seq(0, n - 1) * size / n))
  list(first = first, last = c(first[-1L] - 1L, to))
}

# A state's colour lightened towards white, opaque, so that data drawn on
# it stand out on any device.
tint <- function(colours, amount = 0.3) {
  rgb <- grDevices::col2rgb(colours) / 255
  grDevices::rgb(t(1 - amount * (1 - rgb)))
}

# The share of each state (columns) among the decoded points of each bin
# (rows).
state_shares <- function(path, bins, K) {
  n <- length(bins$first)
  sizes <- bins$last - bins$first + 1L
  counts <- tabulate((rep.int(seq_len(n), sizes) - 1L) * K + path[bins$first[1L]:bins$last[n]],
                     n * K)
  matrix(counts, n, K, byrow = TRUE) / sizes
}

# The colour of each bin: that of its state where all its points are in
# one, else the mixture of the states' colours weighted by their shares,
# as a pixel that held them all would show.
mixed_colours <- function(shares, colours) {
  mixture <- shares %*% t(grDevices::col2rgb(colours) / 255)
  grDevices::rgb(pmin(pmax(mixture, 0), 1))
}

# The first and last bin of each run of equal values of `key`.
key_runs <- function(key) {
  runs <- rle(key)
  ends <- cumsum(runs$lengths)
  list(value = runs$values, first = ends - runs$lengths + 1L, last = ends)
}

# The bands of the decoded states behind the time points of `bins`, in the
# tints of the bins' colours; neighbouring bins of the same colour are one
# rectangle.  Each rectangle's border, of its own colour, closes the seams
# that anti-aliasing leaves between neighbours.
draw_state_bands <- function(time, step, bins, shares, colours) {
  runs <- key_runs(mixed_colours(shares, tint(colours)))
  graphics::rect(time[bins$first[runs$first]] - step / 2, graphics::grconvertY(0, "npc"),
                 time[bins$last[runs$last]] + step / 2, graphics::grconvertY(1, "npc"),
                 col = runs$value, border = runs$value)
}

# Panel 1 for one variable: the observations `y` in the window, on the
# bands of the decoded states, point by point or binned (see the help).
plot_observations <- function(time, y, path, window, colours, ylim, xlab, ylab, cex, dots) {
  inside <- y[window$from:window$to]
  if (is.null(ylim)) {
    ylim <- if (any(is.finite(inside))) range(inside, finite = TRUE) else c(0, 1)
  }
  panel_frame(window$xlim, ylim, xlab, ylab, dots)
  n <- length(time)
  bins <- time_bins(window$from, window$to, bin_count())
  pointwise <- length(bins$first) == window$to - window$from + 1L
  if (pointwise) {
    # one point beyond each end of a window, so that the line reaches the edge
    bins <- time_bins(max(1L, window$from - 1L), min(n, window$to + 1L), Inf)
  }
  shares <- state_shares(path, bins, length(colours))
  draw_state_bands(time, window$step, bins, shares, colours)
  if (pointwise) {
    at <- bins$first
    graphics::lines(time[at], y[at], col = "grey60")
    graphics::points(time[at], y[at], pch = 20, col = colours[path[at]], cex = cex)
  } else {
    draw_envelope(time, y, bins, mixed_colours(shares, colours), n)
  }
  graphics::box()
}

# The range of the observations of each bin, with the first point of the
# next bin, to which a line would join its last, in the bin's colour: one
# polygon per run of bins of one colour, reaching on to the first bin of
# the next run so that they join.
draw_envelope <- function(time, y, bins, fill, n) {
  nb <- length(bins$first)
  low <- high <- rep(NA_real_, nb)
  for (k in seq_len(nb)) {
    last <- bins$last[k]
    if (last < n && !is.na(y[last])) last <- last + 1L
    v <- y[bins$first[k]:last]
    v <- v[!is.na(v)]
    if (length(v)) {
      low[k] <- min(v)
      high[k] <- max(v)
    }
  }
  centre <- (time[bins$first] + time[bins$last]) / 2
  runs <- key_runs(ifelse(is.na(low), "", fill))
  drawn <- which(runs$value != "")
  if (length(drawn) == 0L) return(invisible())
  # NA separates the polygons
  pieces <- lapply(drawn, function(r) {
    last <- runs$last[r]
    if (last < nb && !is.na(low[last + 1L])) last <- last + 1L
    k <- runs$first[r]:last
    list(x = c(centre[k], rev(centre[k]), NA), y = c(high[k], rev(low[k]), NA))
  })
  x <- unlist(lapply(pieces, `[[`, "x"))
  y <- unlist(lapply(pieces, `[[`, "y"))
  keep <- -length(x)
  graphics::polygon(x[keep], y[keep], col = runs$value[drawn], border = runs$value[drawn])
}

# Panel 2: the posterior probability of each state, point by point or as
# the mean over each bin (see the help).
plot_posterior <- function(time, posterior, window, colours, xlab, dots) {
  panel_frame(window$xlim, c(0, 1), xlab, "probability", dots)
  n <- length(time)
  bins <- time_bins(window$from, window$to, bin_count())
  if (length(bins$first) == window$to - window$from + 1L) {
    at <- max(1L, window$from - 1L):min(n, window$to + 1L)
    for (m in seq_along(colours)) graphics::lines(time[at], posterior[at, m], col = colours[m])
    return(invisible())
  }
  rows <- bins$first[1L]:bins$last[length(bins$last)]
  sizes <- bins$last - bins$first + 1L
  means <- rowsum(posterior[rows, , drop = FALSE], rep.int(seq_along(sizes), sizes),
                  reorder = FALSE) / sizes
  centre <- (time[bins$first] + time[bins$last]) / 2
  for (m in seq_along(colours)) graphics::lines(centre, means[, m], col = colours[m])
}

# Fitted sojourn distributions against the decoded sojourn lengths, on one
# scale: the share of a state's whole sojourns at each length, pooled into
# bins where they are sparse, against the fitted probability of each length.
# The first and last sojourns, cut short by the ends of the series, are
# arrows from their decoded length: they lasted at least that long.
plot_sojourns <- function(x, inputs, i, path, colours, dots = list()) {
  K <- x$n_states
  runs <- rle(path)
  starts <- cumsum(runs$lengths) - runs$lengths + 1L
  n_runs <- length(runs$lengths)
  whole <- seq_len(n_runs) > 1L & seq_len(n_runs) < n_runs
  fitted <- fitted_sojourns(inputs$durations[[i]], K, starts, runs$values, whole,
                            max(runs$lengths, 2L), length(path))
  d <- seq_len(nrow(fitted))
  bars <- lapply(seq_len(K), function(m) {
    sojourn_bars(runs$lengths[whole & runs$values == m], spread(fitted[, m]))
  })
  # the scale of the lengths shown: long sojourns have small probabilities
  top <- max(fitted, unlist(lapply(bars, `[[`, "height")))
  if (!is.finite(top) || top <= 0) top <- 1
  panel_frame(c(0.5, max(d, runs$lengths) + 0.5), c(0, top), "sojourn length (time points)",
              "probability", dots)
  bins <- bin_count()
  see_through <- isTRUE(grDevices::dev.capabilities("semiTransparency")$semiTransparency)
  for (m in seq_len(K)) {
    b <- bars[[m]]
    if (length(b$height)) {
      fill <- if (see_through) grDevices::adjustcolor(colours[m], alpha.f = 0.25) else NA
      graphics::rect(b$from - 0.5, 0, b$to + 0.5, b$height, border = colours[m], col = fill)
    }
    line <- thin_line(fitted[, m], bins)
    graphics::lines(line$x, line$y, col = colours[m], lwd = 2)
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
fitted_sojourns <- function(durations, K, starts, states, whole, longest, n) {
  from <- lapply(seq_len(K), function(m) {
    from <- starts[whole & states == m]
    if (length(from) == 0L) from <- starts[states == m]
    if (length(from) == 0L) from <- 1L
    from
  })
  pmf_at <- function(d) {
    matrix(vapply(seq_len(K), function(m) mean_sojourn_pmf(durations, m, from[[m]], d),
                  numeric(length(d))), length(d))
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

# The line through the points (1, y[1]), (2, y[2]), ..., with no more than
# two vertices per bin where there are more than `bins` points: the lowest
# and the highest of each bin of consecutive points, in their order, which
# is all that a line drawn through every point shows at that resolution.
thin_line <- function(y, bins) {
  n <- length(y)
  if (n <= 2L * bins) return(list(x = seq_len(n), y = y))
  groups <- time_bins(1L, n, bins)
  keep <- unlist(lapply(seq_along(groups$first), function(k) {
    at <- groups$first[k]:groups$last[k]
    sort(unique(at[c(which.min(y[at]), which.max(y[at]))]))
  }))
  keep <- unique(c(1L, keep, n))
  list(x = keep, y = y[keep])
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
