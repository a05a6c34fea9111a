# Coverage of the Wald intervals of fits with several variables and with
# covariates on the emissions, by simulation (hsmm_study()): for each
# model, `reps` series of `n` points are simulated from the truth and
# fitted again, and for each parameter the truth, the mean estimate, the
# spread of the estimates against the mean standard error and the share
# of 95% Wald intervals (those of confint()) that hold the truth are
# printed, with the number of refits that converged.  The covariates are
# drawn once per model and held fixed across replicates (a study given
# the design).  The refits start at the truth; with a third argument
# `search` each is a fit of its own, with hsmm_fit()'s search.
#
#   Rscript bench/recovery-emissions.R [reps] [n] [search]
#
# By default 100 replicates of 600 points; `Rscript
# bench/recovery-emissions.R 10 300` is a quick look.  The refits follow
# the future plan: `Rscript -e 'future::plan("multisession", workers = 4);
# source("bench/recovery-emissions.R")'` spreads them (the same figures).

suppressPackageStartupMessages(library(Quendal))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 600L
search <- length(args) >= 3L && identical(args[[3L]], "search")

set.seed(20261214)
x <- rnorm(n)
exposure <- runif(n, 0.5, 2)
sojourn <- cbind(mean = c(8, 5))

# Each model: its placeholder series (only their length and the
# covariates count) and its truth in the form of fit$natural.
models <- list(
  "multivariate normal" = list(
    model = hsmm_model(cbind(u = rnorm(n), v = rnorm(n)), 2, emission = "mvnormal"),
    truth = list(emission = cbind(`u:mean` = c(0, 2), `v:mean` = c(0, -1.5),
                                  `u:sd` = c(1, sqrt(0.5)), `v:sd` = c(1, sqrt(0.8)),
                                  `cor(u,v)` = c(0.6, -0.2 / sqrt(0.4))),
                 sojourn = sojourn)),
  "normal and Poisson" = list(
    model = hsmm_model(cbind(level = rnorm(n), count = rpois(n, 3)), 2,
                       emission = list(level = "normal", count = "poisson")),
    truth = list(emission = cbind(`level:mean` = c(0, 1.5), `level:sd` = c(1, 0.6),
                                  `count:lambda` = c(2, 6)),
                 sojourn = sojourn)),
  "switching normal regression" = list(
    model = hsmm_model(rnorm(n), 2, emission_formula = ~ x, data = data.frame(x = x)),
    truth = list(emission = cbind(`mean:(Intercept)` = c(1, 2), `mean:x` = c(1.5, -1),
                                  sd = c(0.5, 0.5)),
                 sojourn = sojourn)),
  "Poisson regression with an offset" = list(
    model = hsmm_model(rpois(n, 3), 2, emission = "poisson",
                       emission_formula = ~ x + offset(log(exposure)),
                       data = data.frame(x = x, exposure = exposure)),
    # the coefficients on the scale of the link, log lambda
    truth = list(emission = cbind(`lambda:(Intercept)` = c(0.5, 1.5), `lambda:x` = c(0.4, -0.3)),
                 sojourn = sojourn)))

cat(sprintf("%d replicates of %d points; 95%% Wald intervals; refits %s\n", reps, n,
            if (search) "with the full search" else "from the truth"))
for (name in names(models)) {
  started <- Sys.time()
  study <- hsmm_study(models[[name]]$model, reps, truth = models[[name]]$truth,
                      search = search)
  cat(sprintf("\n%s: %d of %d converged, %.0f s\n", name, sum(study$converged), reps,
              as.numeric(difftime(Sys.time(), started, units = "secs"))))
  # the first state, a corner of the simplex for a single series, has no
  # standard errors: left out
  table <- summary(study)$table
  print(table[!grepl("^init", rownames(table)), ], digits = 3)
}
