# Whether the default hsmm_fit() reaches the best optimum on real series
# (the tests hold those that once missed): for each series and model, the
# default fit under a few random streams against the best log-likelihood
# that a long search (many starts) finds.  Prints one line per series and model,
# with the gap of the worst default fit (a gap above 0.01 is a miss), and
# the median CPU seconds of a default fit.  `more` fits a second set of
# sixteen series instead, `all` both.
#
#   Rscript bench/real-series.R [streams] [more | all]
#                                     (package installed; default 3 streams)
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
streams <- if (length(args)) as.integer(args[1]) else 3L
which_set <- if (length(args) > 1L) args[2] else "first"

log_returns <- function(x) as.vector(diff(log(x)))
series <- list(
  "Nile" = list(y = as.vector(Nile), emission = "normal"),
  "LakeHuron" = list(y = as.vector(LakeHuron), emission = "normal"),
  "lynx, log10" = list(y = log10(as.vector(lynx)), emission = "normal"),
  "sunspot.year, sqrt" = list(y = sqrt(as.vector(sunspot.year)), emission = "normal"),
  "nottem" = list(y = as.vector(nottem), emission = "normal"),
  "faithful waiting" = list(y = faithful$waiting, emission = "normal"),
  "FTSE returns, 500" = list(y = log_returns(EuStockMarkets[1:501, "FTSE"]), emission = "normal"),
  "WWWusage, differences" = list(y = diff(as.vector(WWWusage)), emission = "normal"),
  "BJsales, differences" = list(y = diff(as.vector(BJsales)), emission = "normal"),
  "precip, gamma" = list(y = as.vector(precip), emission = "gamma"),
  "rivers, gamma" = list(y = as.vector(rivers), emission = "gamma"),
  "discoveries" = list(y = as.vector(discoveries), emission = "poisson"),
  "lynx counts / 100" = list(y = round(as.vector(lynx) / 100), emission = "poisson"),
  "UKDriverDeaths / 10" = list(y = round(as.vector(UKDriverDeaths) / 10), emission = "poisson")
)
more <- list(
  "Ozone, gamma" = list(y = as.vector(na.omit(airquality$Ozone)), emission = "gamma"),
  "airquality Wind" = list(y = airquality$Wind, emission = "normal"),
  "nhtemp" = list(y = as.vector(nhtemp), emission = "normal"),
  "AirPassengers, dlog" = list(y = log_returns(AirPassengers), emission = "normal"),
  "DAX returns, 500" = list(y = log_returns(EuStockMarkets[1:501, "DAX"]), emission = "normal"),
  "SMI returns, 500" = list(y = log_returns(EuStockMarkets[1:501, "SMI"]), emission = "normal"),
  "mdeaths / 10" = list(y = round(as.vector(mdeaths) / 10), emission = "poisson"),
  "USAccDeaths / 100" = list(y = round(as.vector(USAccDeaths) / 100), emission = "poisson"),
  "morley Speed" = list(y = morley$Speed, emission = "normal"),
  "beaver1 temp" = list(y = beaver1$temp, emission = "normal"),
  "beaver2 temp" = list(y = beaver2$temp, emission = "normal"),
  "quakes depth, 500" = list(y = quakes$depth[1:500], emission = "gamma"),
  "sunspot.month sqrt, 600" = list(y = sqrt(as.vector(sunspot.month)[1:600]), emission = "normal"),
  "Seatbelts front / 10" = list(y = round(as.vector(Seatbelts[, "front"]) / 10),
                                emission = "poisson"),
  "presidents" = list(y = as.vector(presidents), emission = "normal"),
  "lh" = list(y = as.vector(lh), emission = "normal")
)
series <- switch(which_set, first = series, more = more, all = c(series, more),
                 stop("the second argument is `more` or `all`", call. = FALSE))
models <- list(
  "K = 2, poisson" = list(K = 2, sojourn = "poisson"),
  "K = 2, negbin" = list(K = 2, sojourn = "negbin"),
  "K = 2, geometric" = list(K = 2, sojourn = "geometric"),
  "K = 3, poisson" = list(K = 3, sojourn = "poisson"),
  "K = 3, geometric" = list(K = 3, sojourn = "geometric")
)

quiet_fit <- function(s, m, ...) {
  suppressWarnings(tryCatch(
    hsmm_fit(s$y, m$K, emission = s$emission, sojourn = m$sojourn, verbose = FALSE, ...),
    error = function(e) NULL))
}
loglik_of <- function(fit) if (is.null(fit) || !isTRUE(fit$converged)) -Inf else fit$loglik

cat(sprintf("%-24s %-18s %11s %11s %8s %7s\n", "series", "model", "best", "default", "gap", "cpu s"))
misses <- 0
for (name in names(series)) {
  for (label in names(models)) {
    s <- series[[name]]
    m <- models[[label]]
    defaults <- numeric(streams)
    seconds <- numeric(streams)
    for (i in seq_len(streams)) {
      set.seed(i)
      started <- proc.time()[["user.self"]]
      defaults[i] <- loglik_of(quiet_fit(s, m))
      seconds[i] <- proc.time()[["user.self"]] - started
    }
    set.seed(100)
    long <- loglik_of(quiet_fit(s, m, starts = 40))
    best <- max(long, defaults)
    gap <- best - min(defaults)
    if (gap > 0.01) misses <- misses + 1
    cat(sprintf("%-24s %-18s %11.3f %11.3f %8.3f %7.2f\n", name, label, best, min(defaults), gap,
                median(seconds)))
  }
}
cat(sprintf("\n%d of %d series and models missed the best optimum (gap > 0.01) under some stream\n",
            misses, length(series) * length(models)))
