# plot() of fits to long series, at T = 200,000 and 1,000,000 (two states,
# Poisson sojourns of means 20 and 50, normal emissions, a ts of 1,000
# points per unit of time).  Prints, in seconds: the fit, apart from the
# plot; the plot of all three panels on a null device (the computing
# alone: decoding, posterior, bins) and on a PNG file of 1000 x 900 pixels
# (with the drawing); a window of 500 points of the series, drawn point by
# point; and panel 3 alone.  The goal is a few seconds for the plot at
# T = 1e6 (before the drawing was binned it took about 40 s at T = 2e5 and
# 300 s at T = 1e6 on a PNG file).
#
# Then panel 3's fitted distribution with a covariate on the sojourn means
# (each sojourn start its own mean, as a `sojourn_formula` gives), at
# T = 1e6: evaluated once per distinct mean against once per sojourn start.
#
# The fits start at the simulated parameters and stop after three
# iterations: what a plot costs does not depend on how well the fit is
# optimised.
#
#   Rscript bench/plot.R [T ...]   (from the repository root, package installed)
suppressMessages(library(Quendal))

lengths <- as.numeric(commandArgs(TRUE))
if (length(lengths) == 0L) lengths <- c(2e5, 1e6)

simulate_long <- function(n_times, seed = 1) {
  set.seed(seed)
  states <- hsmm_simulate(n_times, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2),
                          duration_poisson(c(20, 50)))
  ts(rnorm(n_times, c(0, 2)[states]), start = 2000, frequency = 1000)
}

quick_fit <- function(y) {
  start <- list(emission = cbind(mean = c(0, 2), sd = c(1, 1)),
                sojourn = cbind(mean = c(20, 50)))
  suppressWarnings(hsmm_fit(y, 2, start = start, control = list(maxit = 3), verbose = FALSE))
}

seconds <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}

on_png <- function(draw) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 1000, height = 900)
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  seconds(draw())
}

cat(sprintf("%-10s %8s %12s %11s %13s %9s\n", "T", "fit", "plot, null", "plot, PNG",
            "window, PNG", "panel 3"))
for (n_times in lengths) {
  y <- simulate_long(n_times)
  fit_time <- seconds(fit <- quick_fit(y))
  grDevices::pdf(NULL)
  null_time <- seconds(plot(fit))
  grDevices::dev.off()
  png_time <- on_png(function() plot(fit))
  window_time <- on_png(function() plot(fit, xlim = 2000 + c(100, 100.5)))
  sojourn_time <- on_png(function() plot(fit, which = 3))
  cat(sprintf("%-10s %8.1f %12.2f %11.2f %13.2f %9.2f\n",
              format(n_times, big.mark = ",", scientific = FALSE), fit_time, null_time,
              png_time, window_time, sojourn_time))
}

cat("\nPanel 3 with a covariate on the sojourn means, T = 1,000,000\n")
set.seed(2)
n_times <- 1e6
x <- round(sin(seq_len(n_times) / 5000), 3)  # a covariate recorded to 3 decimals
means <- cbind(20 * exp(0.3 * x), 50 * exp(-0.3 * x))
durations <- duration_poisson(means)
path <- hsmm_simulate(n_times, c(0.5, 0.5), matrix(c(0, 1, 1, 0), 2), durations)
runs <- rle(as.vector(path))
starts <- cumsum(runs$lengths) - runs$lengths + 1L
whole <- seq_along(starts) > 1L & seq_along(starts) < length(starts)
lengths_shown <- seq_len(max(runs$lengths))
# once per sojourn start, as the panel did before
per_start <- function() {
  vapply(1:2, function(m) {
    from <- starts[whole & runs$values == m]
    rowMeans(vapply(from, function(s) dpois(lengths_shown - 1, means[s, m]),
                    numeric(length(lengths_shown))))
  }, numeric(length(lengths_shown)))
}
once <- function() {
  vapply(1:2, function(m) {
    Quendal:::mean_sojourn_pmf(durations, m, starts[whole & runs$values == m], lengths_shown)
  }, numeric(length(lengths_shown)))
}
# a covariate of its own at each start: no two means alike
distinct <- duration_poisson(means * (1 + runif(n_times) * 1e-6))
each <- function() {
  vapply(1:2, function(m) {
    Quendal:::mean_sojourn_pmf(distinct, m, starts[whole & runs$values == m], lengths_shown)
  }, numeric(length(lengths_shown)))
}
cat(sprintf("  %d sojourns, lengths 1 to %d\n", sum(whole), max(lengths_shown)))
cat(sprintf("  per sojourn start (as before)      %6.2f s\n", seconds(reference <- per_start())))
cat(sprintf("  per distinct mean, 3 decimals      %6.2f s   (largest difference %.1e)\n",
            seconds(value <- once()), max(abs(value - reference))))
cat(sprintf("  per distinct mean, all distinct    %6.2f s\n", seconds(each())))
