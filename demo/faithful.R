## Old Faithful: two-state hidden semi-Markov models of the eruption
## durations (datasets::faithful, 272 eruptions in time order), fitted with
## hsmm_fit() and compared by AIC and BIC:
##   geometric        geometric sojourns, which is the ordinary hidden
##                    Markov model,
##   poisson          a sojourn lasts 1 + Poisson eruptions, one mean per
##                    state,
##   negbin           1 + negative binomial, which has the other two as
##                    special cases (size 1 and size to infinity),
##   poisson_waiting  1 + Poisson, with the log mean linear in the waiting
##                    time before the eruption that starts the sojourn.
## Normal emissions in both states.  The summary of the best model by AIC
## is printed, and its plot() goes to faithful-fit.png in the working
## directory.
library(Quendal)

eruptions <- datasets::faithful$eruptions
waiting <- datasets::faithful$waiting
# waiting[i] is the wait after eruption i, so the wait before eruption s is
# waiting[s - 1]; the first eruption has none recorded and gets the mean.
# In tens of minutes from the mean, one row per eruption.
covariates <- data.frame(wait = (c(mean(waiting), head(waiting, -1)) - mean(waiting)) / 10)

# Warnings of a fit (such as a parameter at a boundary of the parameter
# space, without standard error) are kept with the fit and printed below
# the table.
fit_model <- function(...) {
  warnings <- character(0)
  fit <- withCallingHandlers(hsmm_fit(eruptions, 2, starts = 2, ...), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  fit$warnings <- warnings
  fit
}

set.seed(1)
started <- proc.time()[["elapsed"]]
fits <- list(
  geometric = fit_model(sojourn = "geometric"),
  poisson = fit_model(sojourn = "poisson"),
  negbin = fit_model(sojourn = "negbin"),
  poisson_waiting = fit_model(sojourn = "poisson", sojourn_formula = ~ wait, data = covariates))
elapsed <- proc.time()[["elapsed"]] - started

# One row per model, best AIC first: df, logLik, AIC, BIC, their
# differences from the best, and convergence.
summary_table <- hsmm_compare(fits)

cat(sprintf("Two-state models of %d Old Faithful eruption durations (fitted in %.1f s):\n\n",
            length(eruptions), elapsed))
print(summary_table, digits = 5)
for (name in names(fits)) {
  for (w in fits[[name]]$warnings) cat(sprintf("\n%s: %s\n", name, w))
}

best <- rownames(summary_table)[which.min(summary_table$AIC)]
cat(sprintf("\nBest by AIC: %s; best by BIC: %s\n", best,
            rownames(summary_table)[which.min(summary_table$BIC)]))
print(summary(fits[[best]]))

long <- which.max(fits[[best]]$natural$emission[, "mean"])  # the state of the long eruptions
path <- hsmm_viterbi(fits[[best]])
runs <- rle(as.vector(path))
cat(sprintf("\nMost probable path: %d of %d eruptions in the long state (%d), in %d sojourns\n",
            sum(path == long), length(path), long, sum(runs$values == long)))

figure <- file.path(getwd(), "faithful-fit.png")
png(figure, width = 1000, height = 1100, res = 110)
plot(fits[[best]], ylab = "eruption duration (minutes)")
invisible(dev.off())
cat("\nFigure of the best fit written to", figure, "\n")
cat("The vignette, vignette(\"getting-started\", package = \"Quendal\"), checks the",
    "residuals\nof these models and goes on to three states.\n")
