# plot() of a fit: the panels it draws, their axes and titles, where the
# legend goes, the scale of the sojourn panel, and the par() it leaves.

# Fits and their methods are R code over native code that other files
# check; under valgrind they would take far too long.
skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")

# A seeded two-state series of `n` points with Poisson sojourns.
two_state_series <- function(n, seed) {
  set.seed(seed)
  states <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_poisson(c(8, 4)))
  rnorm(n, c(0, 3)[states])
}

quarterly <- ts(two_state_series(120, 11), start = c(1990, 2), frequency = 4)

# Two-state series of `n` points with geometric sojourns that go on with
# probabilities `stay`, on a time base of 100 points per unit, and their
# states.
long_series <- function(n, stay, seed) {
  set.seed(seed)
  states <- hsmm_simulate(n, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), duration_geometric(stay))
  list(y = ts(rnorm(n, c(0, 2)[states]), start = 1, frequency = 100), states = states)
}

# A fit to a long series, made cheaply: started from a fit to its first
# 20,000 points, and stopped after two iterations (a plot needs a fit, not
# the best one).
quick_long_fit <- function(series) {
  short <- hsmm_fit(series$y[1:20000], 2, sojourn = "geometric", starts = 1, verbose = FALSE)
  suppressWarnings(hsmm_fit(series$y, 2, sojourn = "geometric", start = short,
                            control = list(maxit = 2), verbose = FALSE))
}

# The fits the plots are drawn from, made once, at the first test that
# needs them: a ts, one state, a named list of series, several variables
# (independent given the state, of two families, and jointly normal), and
# two series of 100,000 points, one with short sojourns and one with long
# ones.  Fitting and drawing are R-only work, left out under valgrind.
fits <- local({
  made <- NULL
  function() {
    skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
    if (is.null(made)) {
      set.seed(12)
      states <- hsmm_simulate(120, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                              duration_poisson(c(8, 4)))
      joint <- ts(cbind(level = rnorm(120, c(0, 3)[states]), count = rpois(120, c(2, 9)[states])),
                  start = c(1990, 2), frequency = 4)
      z <- rnorm(120, c(0, 3)[states])
      returns <- cbind(a = z, b = z + rnorm(120), c = rnorm(120, c(1, -1)[states]))
      short <- long_series(1e5, c(0.95, 0.98), 5)
      long <- long_series(1e5, c(0.9998, 0.9999), 5)
      made <<- list(
        ts = hsmm_fit(quarterly, 2, starts = 1),
        one = hsmm_fit(rnorm(60, 5), 1, starts = 1),
        list = hsmm_fit(list(north = two_state_series(80, 13), south = two_state_series(90, 14),
                             east = two_state_series(70, 15)),
                        2, sojourn = "geometric", starts = 1),
        joint = hsmm_fit(joint, 2, emission = list(level = "normal", count = "poisson"),
                         starts = 1),
        mvnormal = hsmm_fit(returns, 2, emission = "mvnormal", starts = 1),
        short = quick_long_fit(short), long = quick_long_fit(long))
    }
    made
  }
})

# Opens a null device for the rest of the calling test, with a display list
# so that what was drawn can be read back, and counts the new frames.
local_device <- function(env = parent.frame()) {
  grDevices::pdf(NULL)
  grDevices::dev.control(displaylist = "enable")
  frames <- new.env()
  frames$n <- 0L
  setHook("plot.new", function() frames$n <- frames$n + 1L)
  withr::defer({
    setHook("plot.new", NULL, "replace")
    grDevices::dev.off()
  }, envir = env)
  frames
}

# The character strings drawn on the current device: titles, labels, legend.
drawn_text <- function() {
  ops <- grDevices::recordPlot()[[1]]
  unlist(lapply(ops, function(op) Filter(is.character, as.list(op[[2]]))))
}

# The arguments of each call of the graphics routine `name` (as
# "C_arrows") on the current device.
drawn_calls <- function(name) {
  ops <- grDevices::recordPlot()[[1]]
  routine <- vapply(ops, function(op) op[[2]][[1]]$name, character(1))
  lapply(ops[routine == name], function(op) as.list(op[[2]])[-1])
}

# How many things were drawn on the current device, by graphics routine:
# points and the vertices of lines and polygons, rectangles, segments and
# arrows, strings; one for anything else (axes, boxes, titles).
drawn_elements <- function() {
  ops <- grDevices::recordPlot()[[1]]
  routine <- vapply(ops, function(op) op[[2]][[1]]$name, character(1))
  size <- vapply(ops, function(op) {
    args <- as.list(op[[2]])[-1]
    switch(op[[2]][[1]]$name,
           C_plotXY = length(args[[1]]$x),
           C_polygon = , C_rect = , C_segments = , C_arrows = length(args[[1]]),
           C_text = length(args[[2]]),
           1)
  }, numeric(1))
  tapply(size, routine, sum)
}

# The observations drawn as dots (type "p", pch 20: not the legend's),
# their x, y, colours and size, of the last panel that has them.
drawn_points <- function() {
  xy <- Filter(function(call) identical(call[[2]], "p") && identical(call[[3]], 20),
               drawn_calls("C_plotXY"))
  last <- xy[[length(xy)]]
  list(x = last[[1]]$x, y = last[[1]]$y, col = last[[5]], cex = last[[7]])
}

settings <- c("mfrow", "mfcol", "mar", "oma", "xpd", "cex", "mex", "col", "lwd", "las")

test_that("plot returns the fit invisibly and leaves the user's par() as it was", {
  fit_ts <- fits()$ts
  fit_one <- fits()$one
  fit_list <- fits()$list
  frames <- local_device()
  graphics::par(mar = c(3, 3, 1, 1), las = 1, cex = 0.9)
  before <- graphics::par(settings)
  for (fit in list(fit_ts, fit_one, fit_list, fits()$joint, fits()$mvnormal)) {
    for (which in list(1:3, 1, 2, 3, c(3, 1))) {
      if (fit$n_states == 1L && identical(which, 3)) next
      out <- withVisible(plot(fit, which = which))
      expect_false(out$visible)
      expect_identical(out$value, fit)
      expect_identical(graphics::par(settings), before)
    }
  }
})

test_that("which = draws one panel per number, in the order 1, 2, 3", {
  fit_ts <- fits()$ts
  frames <- local_device()
  cases <- list(list(which = 1, n = 1L), list(which = 2, n = 1L), list(which = 3, n = 1L),
                list(which = c(3, 1), n = 2L), list(which = 1:3, n = 3L),
                list(which = c(2, 2), n = 1L))
  for (case in cases) {
    frames$n <- 0L
    plot(fit_ts, which = case$which)
    expect_identical(frames$n, case$n, info = deparse(case$which))
  }
  # a single panel takes one figure of the user's own layout
  graphics::par(mfrow = c(2, 2))
  plot(fit_ts, which = 2)
  plot(fit_ts, which = 3)
  expect_identical(graphics::par("mfrow"), c(2L, 2L))
  expect_identical(graphics::par("mfg")[1:2], c(1L, 2L))
  # panels drawn for c(3, 1): the series first, then the sojourns
  graphics::par(mfrow = c(1, 1))
  plot(fit_ts, which = c(3, 1))
  text <- drawn_text()
  expect_lt(grep("Observations by decoded state", text), grep("Sojourn lengths", text))
})

test_that("one state: the series and its probabilities, no sojourn panel", {
  fit_ts <- fits()$ts
  fit_one <- fits()$one
  frames <- local_device()
  plot(fit_one)
  expect_identical(frames$n, 2L)
  expect_error(plot(fit_one, which = 3), "`which`", class = "quendal_argument_error")
  expect_error(plot(fit_ts, which = 4), "`which`", class = "quendal_argument_error")
  expect_error(plot(fit_ts, which = "1"), "`which`", class = "quendal_argument_error")
})

test_that("the time panels of a ts are on its time axis, those of a vector on 1..T", {
  fit_ts <- fits()$ts
  fit_list <- fits()$list
  local_device()
  span <- function() {
    usr <- graphics::par("usr")[1:2]
    # plot() extends the data range by 4% on each side
    c(usr[1] + diff(usr) * 0.04 / 1.08, usr[2] - diff(usr) * 0.04 / 1.08)
  }
  for (which in 1:2) {
    plot(fit_ts, which = which)
    expect_equal(span(), range(time(quarterly)), tolerance = 1e-9, info = which)
    plot(fit_list, series = 2, which = which)
    expect_equal(span(), c(1, 90), tolerance = 1e-9, info = which)
  }
})

test_that("the titles name the series shown, by name or as series i of n", {
  fit_ts <- fits()$ts
  fit_list <- fits()$list
  local_device()
  plot(fit_list, series = 2)
  text <- drawn_text()
  expect_true(all(c("south: observations by decoded state", "south: posterior state probabilities",
                    "south: sojourn lengths: fitted (lines), decoded (bars)") %in% text))
  plot(fit_list, series = "east", which = 1)
  expect_true("east: observations by decoded state" %in% drawn_text())
  unnamed <- fit_list
  names(unnamed$y) <- NULL
  plot(unnamed, series = 3, which = 2)
  expect_true("series 3 of 3: posterior state probabilities" %in% drawn_text())
  plot(fit_ts, which = 1)
  expect_true("Observations by decoded state" %in% drawn_text())
  expect_error(plot(fit_list, series = "west"), "`series`", class = "quendal_argument_error")
  expect_error(plot(fit_list, series = 4), "`series`", class = "quendal_argument_error")
})

test_that("the legend sits above the plotting region, clear of the data", {
  fit_ts <- fits()$ts
  local_device()
  for (which in 1:3) {
    plot(fit_ts, which = which)
    labels <- Filter(function(call) identical(call[[2]], c("state 1", "state 2")),
                     drawn_calls("C_text"))
    expect_length(labels, 1L)
    # the labels' centres, and the half line below them, are above the box
    usr <- graphics::par("usr")
    expect_true(all(labels[[1]][[1]]$y - graphics::strheight("M") / 2 > usr[4]), info = which)
    box <- Quendal:::state_legend(c("red", "blue"))$rect
    expect_gte(box$top - box$h, usr[4] - 1e-9 * diff(usr[3:4]))
  }
})

test_that("the decoded sojourns are shares of each length, on the scale of the fitted pmf", {
  # many sojourns: one length to a bar, each bar the share at its length
  set.seed(3)
  lengths <- 1 + rpois(4000, 5)
  bars <- Quendal:::sojourn_bars(lengths, sd = sqrt(5))
  expect_identical(bars$to, bars$from)
  expect_equal(sum(bars$height), 1)
  shown <- bars$from <= 12
  expect_lt(max(abs(bars$height[shown] - dpois(bars$from[shown] - 1, 5))), 0.02)
  # few sojourns of a spread-out distribution: wider bins, whose bars are
  # the average share per length, no taller than the pmf's scale
  lengths <- c(40, 47, 52)
  sd <- sqrt(45)
  bars <- Quendal:::sojourn_bars(lengths, sd)
  width <- bars$to[1] - bars$from[1] + 1
  expect_gt(width, 1)
  expect_equal(sum(bars$height * width), 1)
  expect_lt(max(bars$height), 3 * max(dpois(0:100, 45)))
  expect_identical(Quendal:::sojourn_bars(numeric(), 1)$height, numeric())
})

test_that("the spread of a pmf is its standard deviation", {
  cases <- list(list(p = dpois(0:200, 7), sd = sqrt(7)),
                list(p = dgeom(0:2000, 0.1), sd = sqrt(0.9) / 0.1),
                list(p = c(0, 1), sd = 0))
  for (case in cases) expect_equal(Quendal:::spread(case$p), case$sd, tolerance = 1e-8)
})

test_that("the sojourn panel shows the whole sojourns as shares and the cut ones as arrows", {
  fit_ts <- fits()$ts
  local_device()
  plot(fit_ts, which = 3)
  runs <- rle(as.vector(hsmm_viterbi(fit_ts)))
  arrows <- drawn_calls("C_arrows")
  expect_length(arrows, 1L)
  expect_equal(arrows[[1]][[1]], runs$lengths[c(1, length(runs$lengths))])
  # each state's bars add up to all its whole sojourns
  colours <- grDevices::hcl.colors(2, "Dark 3")
  bars <- drawn_calls("C_rect")
  for (m in 1:2) {
    mine <- Filter(function(b) identical(grDevices::col2rgb(b[[6]]), grDevices::col2rgb(colours[m])),
                   bars)
    expect_gt(length(mine), 0)
    area <- sum(vapply(mine, function(b) sum((b[[3]] - b[[1]]) * (b[[4]] - b[[2]])), numeric(1)))
    expect_equal(area, 1, info = m)
  }
})

test_that("several variables: a panel of observations for each, or for those `variables` names", {
  cases <- list(
    list(fit = "joint", variables = NULL, shown = c("level", "count")),
    list(fit = "joint", variables = "count", shown = "count"),
    list(fit = "joint", variables = 2:1, shown = c("count", "level")),
    list(fit = "mvnormal", variables = NULL, shown = c("a", "b", "c")),
    list(fit = "mvnormal", variables = c("c", "a"), shown = c("c", "a")),
    list(fit = "mvnormal", variables = 2, shown = "b"))
  frames <- local_device()
  for (case in cases) {
    fit <- fits()[[case$fit]]
    info <- paste(case$fit, deparse(case$variables))
    y <- fit$y[[1]]
    for (which in list(1:3, 1, 2, 3, c(1, 3))) {
      frames$n <- 0L
      plot(fit, which = which, variables = case$variables)
      data_panels <- if (1 %in% which) length(case$shown) else 0L
      expect_identical(frames$n, data_panels + sum(c(2, 3) %in% which), info = info)
    }
    plot(fit, which = 1, variables = case$variables)
    text <- drawn_text()
    titles <- sprintf("Observations of %s by decoded state", case$shown)
    expect_identical(unname(text[text %in% titles]), titles, info = info)
    expect_true(all(case$shown %in% text), info = info)  # each panel's ylab
    # the last panel shows the observations of the last variable named
    expect_equal(drawn_points()$y, unname(y[, tail(case$shown, 1)]), info = info)
  }
  # the first four of many
  many <- matrix(0, 3, 6, dimnames = list(NULL, letters[1:6]))
  expect_identical(Quendal:::check_plot_variables(NULL, many, NULL), 1:4)
  expect_identical(Quendal:::check_plot_variables(NULL, 1:3, NULL), 1L)
  # the variables one may name
  bad <- list(list(fit = "joint", variables = "volume"), list(fit = "joint", variables = 3),
              list(fit = "joint", variables = 0), list(fit = "joint", variables = NA),
              list(fit = "joint", variables = TRUE), list(fit = "joint", variables = character()),
              list(fit = "ts", variables = 2), list(fit = "ts", variables = "level"))
  for (case in bad) {
    expect_error(plot(fits()[[case$fit]], variables = case$variables), "`variables`",
                 class = "quendal_argument_error", info = deparse(case$variables))
  }
  expect_error(plot(fits()$joint, variables = "volume"), "\"level\", \"count\"")
  plot(fits()$ts, which = 1, variables = 1)
  expect_true("Observations by decoded state" %in% drawn_text())
})

test_that("xlim is a window of time, in the units of the series' time axis", {
  fit_ts <- fits()$ts
  fit_list <- fits()$list
  local_device()
  # the range plot() shows, without its 4% on each side
  span <- function() {
    usr <- graphics::par("usr")[1:2]
    c(usr[1] + diff(usr) * 0.04 / 1.08, usr[2] - diff(usr) * 0.04 / 1.08)
  }
  times <- as.vector(time(quarterly))
  cases <- list(list(fit = fit_ts, xlim = c(2000, 2005), times = times),
                list(fit = fit_ts, xlim = c(2005, 2000), times = times),
                list(fit = fit_ts, xlim = c(1980, 1995.1), times = times),
                list(fit = fit_list, xlim = c(10.5, 20), times = 1:80))
  for (case in cases) {
    info <- deparse(case$xlim)
    inside <- which(case$times >= min(case$xlim) & case$times <= max(case$xlim))
    # and one point beyond each end, so that the line reaches the edges
    drawn <- case$times[max(1, min(inside) - 1):min(length(case$times), max(inside) + 1)]
    plot(case$fit, which = 1, xlim = case$xlim)
    expect_equal(span(), case$xlim, tolerance = 1e-9, info = info)
    expect_equal(drawn_points()$x, drawn, info = info)
    # the observations' axis fits the window's observations
    usr <- graphics::par("usr")[3:4]
    y <- case$fit$y[[1]][inside]
    expect_equal(usr[1] + diff(usr) * 0.04 / 1.08, min(y), tolerance = 1e-9, info = info)
    plot(case$fit, which = 2, xlim = case$xlim)
    expect_equal(span(), case$xlim, tolerance = 1e-9, info = info)
    lines <- Filter(function(call) identical(call[[2]], "l"), drawn_calls("C_plotXY"))
    expect_length(lines, 2L)
    for (line in lines) expect_equal(line[[1]]$x, drawn, info = info)
  }
  # a window that ends exactly at a time point holds it
  plot(fit_ts, which = 1, xlim = c(2000, 2000.5))
  expect_true(all(c(2000, 2000.25, 2000.5) %in% drawn_points()$x))
  bad <- list(list(xlim = c(1800, 1850), message = "run from 1990.25 to 2020 in steps of 0.25"),
              list(xlim = "2000", message = "two different finite numbers"),
              list(xlim = c(2000, NA), message = "two different finite numbers"),
              list(xlim = 2000, message = "two different finite numbers"),
              list(xlim = c(2000, 2000), message = "two different finite numbers"),
              list(xlim = c(2000.1, 2000.2), message = "must hold a time point"))
  for (case in bad) {
    expect_error(plot(fit_ts, xlim = case$xlim), case$message, fixed = TRUE,
                 class = "quendal_argument_error", info = deparse(case$xlim))
  }
})

test_that("titles, labels, limits, colours, sizes and settings of plot.default reach the panels", {
  fit_ts <- fits()$ts
  fit_joint <- fits()$joint
  local_device()
  plot(fit_ts, main = c("A", "B"), xlab = "quarter", ylab = "level (m)")
  titles <- Filter(function(call) is.character(call[[1]]), drawn_calls("C_title"))
  expect_identical(vapply(titles, function(call) call[[1]], ""), c("A", "B", "A"))
  labels <- Filter(function(call) is.null(call[[1]]), drawn_calls("C_title"))
  expect_identical(vapply(labels, function(call) call[[3]], ""),
                   c("quarter", "quarter", "sojourn length (time points)"))
  expect_identical(vapply(labels, function(call) call[[4]], ""),
                   c("level (m)", "probability", "probability"))
  expect_false("Observations by decoded state" %in% drawn_text())
  # a range for every panel of observations, or one each
  for (ylim in list(c(-10, 10), list(c(-10, 10), c(0, 30)))) {
    plot(fit_joint, which = 1, ylim = ylim)
    usr <- graphics::par("usr")[3:4]
    last <- if (is.list(ylim)) ylim[[2]] else ylim
    expect_equal(usr, last + c(-1, 1) * 0.04 * diff(last), info = deparse(ylim))
  }
  plot(fit_joint, which = 1, ylab = c("m", "n"))
  labels <- Filter(function(call) is.null(call[[1]]), drawn_calls("C_title"))
  expect_identical(vapply(labels, function(call) call[[4]], ""), c("m", "n"))
  # the states' colours, for the dots and the legend, and the dots' size
  plot(fit_ts, which = 1, col = c("red", "blue"), cex = 2)
  path <- as.vector(hsmm_viterbi(fit_ts))
  dots <- drawn_points()
  expect_identical(dots$col, c("red", "blue")[path[seq_along(dots$x)]])
  expect_identical(dots$cex, 2)
  legend <- Filter(function(call) identical(call[[2]], c("state 1", "state 2")),
                   drawn_calls("C_text"))
  expect_length(legend, 1L)
  expect_true(all(c("red", "blue") %in% unlist(drawn_calls("C_plotXY"))))
  # other settings go to the frames (and the titles' own to the titles)
  plot(fit_ts, las = 1, cex.axis = 0.5, cex.main = 2)
  axes <- drawn_calls("C_axis")
  expect_length(axes, 6L)
  expect_true(all(vapply(axes, function(call) identical(call$las, 1) &&
                           identical(call$cex.axis, 0.5), logical(1))))
  titles <- Filter(function(call) is.character(call[[1]]), drawn_calls("C_title"))
  expect_true(all(vapply(titles, function(call) identical(call$cex.main, 2), logical(1))))
  # and the settings of par() are as the user left them
  graphics::par(mfrow = c(1, 1), mar = c(3, 3, 1, 1), las = 0)
  before <- graphics::par(settings)
  plot(fit_joint, las = 1, col = c("red", "blue"), xlim = c(2000, 2010), ylim = c(0, 5),
       main = "M", cex = 0.5, lwd = 3)
  expect_identical(graphics::par(settings), before)
  bad <- list(list(args = list(col = c("red", "not a colour")), name = "`col`"),
              list(args = list(col = character()), name = "`col`"),
              list(args = list(ylim = c(0, NA)), name = "`ylim`"),
              list(args = list(ylim = list(c(0, 1))), name = "`ylim`"),
              list(args = list(main = 1), name = "`main`"),
              list(args = list(xlab = c("a", "b")), name = "`xlab`"),
              list(args = list(ylab = 2), name = "`ylab`"),
              list(args = list(cex = "big"), name = "`cex`"),
              list(args = list(type = "p"), name = "`type`"))
  for (case in bad) {
    expect_error(do.call(plot, c(list(fit_joint), case$args)), case$name, fixed = TRUE,
                 class = "quendal_argument_error", info = deparse(case$args))
  }
})

test_that("a long series is drawn in about as many shapes as the panel has pixel columns", {
  local_device()
  for (name in c("short", "long")) {
    fit <- fits()[[name]]
    plot(fit)
    drawn <- drawn_elements()
    # a 7-inch PDF has 504 columns of 72nds of an inch
    expect_lt(sum(drawn), 20 * 504)
    # a window of a few hundred points is drawn point by point
    plot(fit, which = 1, xlim = c(500, 502))
    expect_identical(length(drawn_points()$x), 203L)
  }
})

test_that("binned, the bands are the decoded sojourns and the envelope the range of the data", {
  fit <- fits()$long
  path <- as.vector(hsmm_viterbi(fit))
  runs <- rle(path)
  y <- as.vector(fit$y[[1]])
  colours <- grDevices::hcl.colors(2, "Dark 3")
  local_device()
  plot(fit, which = 1)
  rects <- drawn_calls("C_rect")
  expect_length(rects, 1L)
  # one band of a state's tint per sojourn, in their order; mixtures
  # only where a sojourn ends inside a bin
  band <- rects[[1]]
  tints <- Quendal:::tint(colours)
  pure <- band[[5]] %in% tints
  expect_identical(match(band[[5]][pure], tints), runs$values)
  expect_lte(sum(!pure), length(runs$lengths) - 1L)
  # each band spans its sojourn but for the bins, mixed, where it begins
  # and ends; each mixed bin holds the end of a sojourn
  time <- 1 + (seq_along(y) - 1) / 100
  half <- 0.005  # half a time step
  ends <- time[cumsum(runs$lengths)] + half
  starts <- time[cumsum(runs$lengths) - runs$lengths + 1L] - half
  bin <- max(band[[3]][!pure] - band[[1]][!pure])
  expect_lt(bin, 2 * 1e5 / 100 / 400)
  expect_true(all(band[[1]][pure] >= starts - 1e-9 & band[[1]][pure] <= starts + bin + 1e-9))
  expect_true(all(band[[3]][pure] <= ends + 1e-9 & band[[3]][pure] >= ends - bin - 1e-9))
  expect_true(all(vapply(which(!pure), function(r) {
    any(ends > band[[1]][r] + 1e-9 & ends < band[[3]][r] - 1e-9)
  }, logical(1))))
  # the envelope reaches the lowest and highest observation, and each
  # polygon is in its state's colour where its bins are in one state
  polygon <- drawn_calls("C_polygon")[[1]]
  expect_equal(range(polygon[[2]], na.rm = TRUE), range(y))
  expect_true(all(colours %in% polygon[[3]]))
})

test_that("the bins cut the window into consecutive runs of points, and the shares are theirs", {
  cases <- list(c(from = 1L, to = 10L, n = 3L), c(from = 5L, to = 1000L, n = 7L),
                c(from = 1L, to = 5L, n = 10L), c(from = 2L, to = 2L, n = 1L),
                c(from = 11L, to = 100010L, n = 504L))
  for (case in cases) {
    bins <- Quendal:::time_bins(case[["from"]], case[["to"]], case[["n"]])
    size <- bins$last - bins$first + 1L
    info <- deparse(case)
    expect_identical(length(bins$first), min(case[["n"]], case[["to"]] - case[["from"]] + 1L),
                     info = info)
    expect_identical(bins$first[1], case[["from"]], info = info)
    expect_identical(bins$last[length(bins$last)], case[["to"]], info = info)
    expect_identical(bins$first[-1], bins$last[-length(bins$last)] + 1L, info = info)
    expect_lte(diff(range(size)), 1L)
  }
  set.seed(8)
  path <- sample(1:3, 1000, replace = TRUE)
  bins <- Quendal:::time_bins(101, 900, 13)
  shares <- Quendal:::state_shares(path, bins, 3)
  brute <- t(vapply(seq_along(bins$first), function(k) {
    tabulate(path[bins$first[k]:bins$last[k]], 3) / (bins$last[k] - bins$first[k] + 1)
  }, numeric(3)))
  expect_equal(shares, brute)
  # a bin in one state has its colour, a mixed one the mixture
  expect_identical(Quendal:::mixed_colours(rbind(c(1, 0), c(0, 1)), c("#FF0000", "#0000FF")),
                   c("#FF0000", "#0000FF"))
  expect_identical(Quendal:::mixed_colours(rbind(c(0.5, 0.5)), c("#FF0000", "#0000FF")),
                   "#800080")
})

test_that("a line thinned to its lows and highs per bin keeps every extreme", {
  set.seed(9)
  y <- c(dgeom(0:9999, 0.001) + c(rep(0, 5000), 0.01, rep(0, 4999)))
  line <- Quendal:::thin_line(y, 100)
  expect_lte(length(line$x), 202L)
  expect_identical(line$y, y[line$x])
  expect_true(all(diff(line$x) > 0))
  expect_true(5001 %in% line$x)  # the spike
  expect_identical(range(line$y), range(y))
  expect_identical(Quendal:::thin_line(1:5, 100), list(x = 1:5, y = 1:5))
})

test_that("the fitted sojourn distribution is the mean over the starts of the sojourns", {
  set.seed(10)
  means <- cbind(rep(c(3, 7.5), 50), exp(rnorm(100)))
  table <- duration_table(cbind(dpois(0:20, 2), dgeom(0:20, 0.4)))
  cases <- list(list(durations = duration_poisson(means), m = 1),
                list(durations = duration_poisson(means), m = 2),
                list(durations = duration_poisson(c(3, 9)), m = 2),
                list(durations = duration_geometric(c(0.2, 0.7)), m = 2),
                list(durations = table, m = 2))
  # the start of each sojourn, one pmf per start, averaged
  per_start <- function(durations, m, s, d) {
    if (inherits(durations, "duration_poisson")) {
      mean <- durations$mean
      return(dpois(d - 1, if (is.matrix(mean)) mean[s, m] else mean[m]))
    }
    if (inherits(durations, "duration_geometric")) return(dgeom(d - 1, 1 - durations$stay[m]))
    c(durations$pmf[, m], 0)[pmin(d, nrow(durations$pmf) + 1)]
  }
  from <- sample(100, 40, replace = TRUE)
  d <- 1:40
  for (case in cases) {
    brute <- rowMeans(vapply(from, function(s) per_start(case$durations, case$m, s, d),
                             numeric(length(d))))
    expect_equal(Quendal:::mean_sojourn_pmf(case$durations, case$m, from, d), brute,
                 tolerance = 1e-14, info = class(case$durations)[1])
  }
})

test_that("each bin's envelope is the range of its points and the next one, with gaps where none", {
  local_device()
  y <- sin(1:1000 / 50)
  y[400:520] <- NA
  graphics::plot.new()
  graphics::plot.window(c(1, 1000), c(-1, 1))
  bins <- Quendal:::time_bins(1L, 1000L, 50L)
  Quendal:::draw_envelope(1:1000, y, bins, rep("#000000", 50), 1000L)
  polygon <- drawn_calls("C_polygon")[[1]]
  x <- polygon[[1]]
  expect_identical(sum(is.na(x)), 1L)  # two polygons, one each side of the gap
  # bins 21 to 26 (points 401 to 520) hold no observation
  expect_false(any(x > 391 & x < 530, na.rm = TRUE))
  # the first polygon's upper edge: the highest point of each of bins 1 to
  # 20, with the first of the next bin, but not past a missing last point
  high <- vapply(1:20, function(k) {
    last <- bins$last[k] + if (is.na(y[bins$last[k]])) 0L else 1L
    max(y[bins$first[k]:last], na.rm = TRUE)
  }, numeric(1))
  expect_identical(polygon[[2]][1:20], high)
  expect_equal(range(polygon[[2]], na.rm = TRUE), range(y, na.rm = TRUE))
})
