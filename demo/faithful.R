## Old Faithful: two-state hidden semi-Markov models of the eruption durations
## (datasets::faithful), fitted by maximum likelihood with optim():
##   (a) geometric sojourns, which is the ordinary hidden Markov model,
##   (b) Poisson sojourns, one mean per state,
##   (c) Poisson sojourns whose mean depends on the waiting time before the
##       eruption that starts the sojourn, which only the Poisson-duration
##       routine can express.
## Gaussian emissions in both states.  Under the model with the best AIC,
## hsmm_viterbi() decodes the most probable state of each eruption and
## hsmm_posterior() gives the probability of the long-eruption state.  The
## figure goes to faithful-fit.png in the working directory.
library(Quendal)

eruptions <- datasets::faithful$eruptions
n_times <- length(eruptions)
# covariate of a sojourn starting at eruption s: the waiting time before it,
# standardised (the first eruption has no preceding wait: 0, the average)
waiting <- datasets::faithful$waiting
wait_before <- c(0, (waiting[-n_times] - mean(waiting)) / sd(waiting))

# Two states that alternate: a sojourn ends by moving to the other state.
trans <- matrix(c(0, 1, 1, 0), 2)

# Parameters on the real line; p[1:4] are the emissions, p[5] the first state.
emissions <- function(p) cbind(dnorm(eruptions, p[1], exp(p[3])), dnorm(eruptions, p[2], exp(p[4])))
first_state <- function(p) c(plogis(p[5]), 1 - plogis(p[5]))

models <- list(
  geometric = list(
    start = c(2, 4.3, log(0.3), log(0.4), 0, qlogis(0.1), qlogis(0.1)),
    durations = function(p) {
      leave <- plogis(-p[6:7])  # probability that a sojourn ends after each eruption
      duration_table(cbind(dgeom(0:(n_times - 1), leave[1]), dgeom(0:(n_times - 1), leave[2])))
    },
    mean_length = function(p) 1 / plogis(-p[6:7])),
  poisson = list(
    start = c(2, 4.3, log(0.3), log(0.4), 0, log(0.2), log(0.2)),
    durations = function(p) duration_poisson(exp(p[6:7])),
    mean_length = function(p) 1 + exp(p[6:7])),
  poisson_waiting = list(
    start = c(2, 4.3, log(0.3), log(0.4), 0, log(0.2), log(0.2), 0, 0),
    durations = function(p) {
      duration_poisson(exp(cbind(p[6] + p[8] * wait_before, p[7] + p[9] * wait_before)))
    },
    mean_length = function(p) 1 + exp(p[6:7]))  # at the average waiting time
)

fit_model <- function(model) {
  objective <- function(p) {
    value <- -hsmm_loglik(first_state(p), trans, model$durations(p), emissions(p))
    if (is.finite(value)) value else 1e10
  }
  fit <- optim(model$start, objective, method = "BFGS", control = list(maxit = 500))
  fit <- optim(fit$par, objective, method = "Nelder-Mead", control = list(maxit = 2000))
  fit$loglik <- -fit$value
  fit$n_par <- length(model$start)
  fit$aic <- 2 * fit$n_par - 2 * fit$loglik
  fit
}

started <- proc.time()[["elapsed"]]
fits <- lapply(models, fit_model)
elapsed <- proc.time()[["elapsed"]] - started

summary_table <- data.frame(
  model = names(fits),
  loglik = vapply(fits, `[[`, numeric(1), "loglik"),
  parameters = vapply(fits, `[[`, numeric(1), "n_par"),
  AIC = vapply(fits, `[[`, numeric(1), "aic"),
  converged = vapply(fits, function(f) f$convergence == 0, logical(1)),
  row.names = NULL)
cat("\nTwo-state models of", n_times, "Old Faithful eruption durations",
    sprintf("(fitted in %.1f s):\n\n", elapsed))
print(summary_table, digits = 6, row.names = FALSE)

best <- names(fits)[which.min(summary_table$AIC)]
p <- fits[[best]]$par
cat("\nBest by AIC:", best, "\n")
cat(sprintf("  state %d: eruption duration mean %.3f min, sd %.3f min, mean sojourn %.2f eruptions\n",
            1:2, p[1:2], exp(p[3:4]), models[[best]]$mean_length(p)), sep = "")
cat(sprintf("  first eruption in state 1 with probability %.3f\n", plogis(p[5])))
if (best == "poisson_waiting") {
  cat(sprintf("  log mean of the Poisson count: %.3f %+.3f x standardised wait (state %d)\n",
              p[6:7], p[8:9], 1:2), sep = "")
}

# Decoding under the best model: the state of each eruption on the most
# probable path, and the posterior probability of the long-eruption state.
best_args <- list(first_state(p), trans, models[[best]]$durations(p), emissions(p))
path <- do.call(hsmm_viterbi, best_args)
posterior <- do.call(hsmm_posterior, best_args)
long <- which.max(p[1:2])  # the state of the longer eruptions
runs <- rle(as.vector(path))
cat(sprintf(paste("  most probable path: %d of %d eruptions in the long state (%d),",
                  "in %d sojourns; log probability %.2f\n"),
            sum(path == long), n_times, long, sum(runs$values == long), attr(path, "log_prob")))
cat(sprintf(paste("  posterior probability of the long state above 0.5 at %d eruptions,",
                  "between 0.1 and 0.9 at %d\n"),
            sum(posterior[, long] > 0.5), sum(posterior[, long] > 0.1 & posterior[, long] < 0.9)))

figure <- file.path(getwd(), "faithful-fit.png")
png(figure, width = 1400, height = 950, res = 100)
# top: the fit; middle: the series by decoded state; bottom: the posterior
layout(matrix(c(1, 2, 3, 4, 4, 4, 5, 5, 5), 3, byrow = TRUE), heights = c(1.15, 1, 0.8))
op <- par(mar = c(4.5, 4.5, 3, 1))
share <- models[[best]]$mean_length(p) / sum(models[[best]]$mean_length(p))
hist(eruptions, breaks = 30, freq = FALSE, col = "grey90", border = "grey60",
     main = sprintf("Eruptions and fitted emissions (%s)", best), xlab = "minutes")
grid_x <- seq(min(eruptions) - 0.5, max(eruptions) + 0.5, length.out = 400)
for (m in 1:2) lines(grid_x, share[m] * dnorm(grid_x, p[m], exp(p[2 + m])), col = m + 1, lwd = 2)
lines(grid_x, share[1] * dnorm(grid_x, p[1], exp(p[3])) + share[2] * dnorm(grid_x, p[2], exp(p[4])),
      lty = 2)
legend("topleft", c("state 1", "state 2", "mixture"), col = c(2, 3, 1), lty = c(1, 1, 2), bty = "n")
lengths <- 1:6
for (m in 1:2) {
  dur_probs <- sapply(names(fits), function(name) {
    q <- fits[[name]]$par
    d <- models[[name]]$durations(q)
    # the covariate model at the average waiting time
    if (inherits(d, "duration_table")) d$pmf[lengths, m] else dpois(lengths - 1, exp(q[5 + m]))
  })
  barplot(t(dur_probs), beside = TRUE, names.arg = lengths, col = c("grey30", "grey60", "grey90"),
          main = sprintf("Fitted sojourn lengths, state %d", m), xlab = "eruptions",
          ylab = "probability", ylim = c(0, 1), legend.text = names(fits),
          args.legend = list(bty = "n", x = "topright"))
}
state_col <- c(2, 3)  # the colours of the states above
plot(eruptions, type = "l", col = "grey75", xlab = "eruption (in time order)", ylab = "minutes",
     main = sprintf("Eruption durations, coloured by state on the most probable path (%s)", best))
abline(h = p[1:2], col = state_col, lty = 3)
points(eruptions, pch = 19, cex = 0.75, col = state_col[path])
legend("topright", inset = c(0, -0.12), xpd = TRUE, horiz = TRUE, bty = "n",
       sprintf("state %d", 1:2), col = state_col, pch = 19)
plot(posterior[, long], type = "h", col = "grey60", ylim = c(0, 1),
     xlab = "eruption (in time order)", ylab = "probability",
     main = sprintf("Posterior probability of the long-eruption state %d, points coloured as above",
                    long))
abline(h = 0.5, lty = 3, col = "grey40")
points(posterior[, long], pch = 19, cex = 0.6, col = state_col[path])
par(op)
invisible(dev.off())
cat("\nFigure written to", figure, "\n")
