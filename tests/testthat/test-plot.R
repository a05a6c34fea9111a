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

# The fits the plots are drawn from, made once, at the first test that
# needs them: a ts, one state, and a named list of series.  Fitting and
# drawing are R-only work, left out under valgrind.
fits <- local({
  made <- NULL
  function() {
    skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
    if (is.null(made)) {
      set.seed(12)
      made <<- list(
        ts = hsmm_fit(quarterly, 2, starts = 1),
        one = hsmm_fit(rnorm(60, 5), 1, starts = 1),
        list = hsmm_fit(list(north = two_state_series(80, 13), south = two_state_series(90, 14),
                             east = two_state_series(70, 15)),
                        2, sojourn = "geometric", starts = 1))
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

settings <- c("mfrow", "mfcol", "mar", "oma", "xpd", "cex", "mex", "col", "lwd", "las")

test_that("plot returns the fit invisibly and leaves the user's par() as it was", {
  fit_ts <- fits()$ts
  fit_one <- fits()$one
  fit_list <- fits()$list
  frames <- local_device()
  graphics::par(mar = c(3, 3, 1, 1), las = 1, cex = 0.9)
  before <- graphics::par(settings)
  for (fit in list(fit_ts, fit_one, fit_list)) {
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
