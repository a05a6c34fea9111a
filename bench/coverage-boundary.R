# Simulation study of the Wald intervals of transition probabilities in
# rows with a move at the boundary: four well separated states with
# geometric sojourns, where the move 1 -> 3 never happens and neither does
# 2 -> 1, the reference of its row.  Those two moves have no interval; the
# others of their rows keep theirs, with the boundary move held at 0.
# Prints how many replicates lost an interval that should be there, and
# the coverage of the 95% intervals (goal: about 0.95; with R replicates
# its own standard error is about sqrt(0.05 * 0.95 / R)).
#
#   Rscript bench/coverage-boundary.R [replicates] [length]   (default 300, 800)
suppressMessages(library(Quendal))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1L) as.integer(args[[1L]]) else 300L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 800L

trans <- rbind(c(0, 0.5, 0, 0.5),
               c(0, 0, 0.6, 0.4),
               c(0.3, 0.3, 0, 0.4),
               c(0.4, 0.3, 0.3, 0))
start <- list(emission = cbind(mean = c(0, 3, 6, 9), sd = 0.7),
              trans = replace(trans, trans == 0 & row(trans) != col(trans), 0.01))
truth <- c(`trans[1,2]` = 0.5, `trans[1,4]` = 0.5, `trans[2,3]` = 0.6, `trans[2,4]` = 0.4,
           `trans[3,1]` = 0.3)

set.seed(100)
covered <- matrix(NA, replicates, length(truth), dimnames = list(NULL, names(truth)))
lost <- 0L
started <- proc.time()[["elapsed"]]
for (r in seq_len(replicates)) {
  states <- hsmm_simulate(n, rep(0.25, 4), trans, duration_geometric(rep(0.6, 4)))
  y <- rnorm(n, c(0, 3, 6, 9)[states], 0.7)
  fit <- suppressWarnings(hsmm_fit(y, 4, sojourn = "geometric", start = start))
  bounds <- confint(fit, names(truth))
  lost <- lost + anyNA(bounds)
  covered[r, ] <- bounds[, 1] <= truth & truth <= bounds[, 2]
}
cat(sprintf("%d replicates of %d points in %.1f s; %d lost an interval\n", replicates, n,
            proc.time()[["elapsed"]] - started, lost))
cat(sprintf("coverage of the 95%% intervals (standard error %.3f):\n",
            sqrt(0.05 * 0.95 / replicates)))
print(round(colMeans(covered, na.rm = TRUE), 3))
