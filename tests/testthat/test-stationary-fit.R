# hsmm_fit(init_dist = "stationary"): each series a stretch of the
# stationary process, its first state the long-run share of time and its
# first sojourn's remaining length the forward recurrence time.  The
# objective against hsmm_loglik() with stationary_init() and
# duration_remaining() of the whole sojourn distribution, and against
# enumeration of every segmentation in plain R; its analytic gradient
# against central differences; a fit's methods with the same start.

# ---------------------------------------------------------------------------
# References
# ---------------------------------------------------------------------------

# The stationary distribution of the chain of sojourn states, by a plain
# linear solve: nu (I - P) = 0 with sum(nu) = 1.
plain_stationary <- function(trans) {
  K <- nrow(trans)
  a <- rbind(t(diag(K) - trans), rep(1, K))
  drop(qr.solve(a, c(numeric(K), 1)))
}

# The log-likelihood of one series by enumerating every labelled
# segmentation: sojourn lengths with P(D = d) `pmf(d, m)` and P(D >= d)
# `surv(d, m)`, mean lengths `lengths`; the first sojourn's remaining
# length r has P(r) = surv(r) / E and P(R >= r) = (E - sum over j < r of
# surv(j)) / E; the last is cut by the end of the series.
enumerate_stationary <- function(trans, pmf, surv, lengths, emis) {
  n_times <- nrow(emis)
  K <- ncol(emis)
  share <- plain_stationary(trans) * lengths
  init <- share / sum(share)
  first_pmf <- function(r, m) surv(r, m) / lengths[m]
  first_surv <- function(r, m) {
    (lengths[m] - sum(vapply(seq_len(r - 1L), surv, numeric(1), m = m))) / lengths[m]
  }
  total <- 0
  walk <- function(start, prev, weight) {
    for (m in seq_len(K)) {
      w <- weight * (if (is.null(prev)) init[m] else trans[prev, m])
      for (len in seq_len(n_times - start + 1L)) {
        last <- start + len - 1L
        we <- w * prod(emis[start:last, m])
        ends <- last == n_times
        p <- if (is.null(prev)) {
          if (ends) first_surv(len, m) else first_pmf(len, m)
        } else if (ends) surv(len, m) else pmf(len, m)
        if (ends) total <<- total + we * p else walk(last + 1L, m, we * p)
      }
    }
  }
  walk(1L, NULL, 1)
  log(total)
}

# The natural sojourn parameters at `par` as plain-R length functions and
# whole durations (ending where R's values do) for the references.
plain_lengths <- function(model, par) {
  at <- Quendal:::unpack(par, model)
  w <- at$sojourn
  K <- model$n_states
  switch(model$sojourn$kind,
    poisson = {
      mu <- exp(w)
      list(pmf = function(d, m) dpois(d - 1, mu[m]),
           surv = function(d, m) ppois(d - 2, mu[m], lower.tail = FALSE),
           lengths = 1 + mu, whole = duration_poisson(mu))
    },
    negbin = {
      size <- exp(w[seq_len(K)])
      mu <- exp(w[K + seq_len(K)])
      d <- seq_len(6000)
      pmf <- sapply(seq_len(K), function(m) dnbinom(d[-6000] - 1, size[m], mu = mu[m]))
      surv <- sapply(seq_len(K), function(m) {
        pnbinom(d - 2, size[m], mu = mu[m], lower.tail = FALSE)
      })
      list(pmf = function(d, m) dnbinom(d - 1, size[m], mu = mu[m]),
           surv = function(d, m) pnbinom(d - 2, size[m], mu = mu[m], lower.tail = FALSE),
           lengths = 1 + mu, whole = duration_table(pmf, surv))
    },
    geometric = {
      stay <- plogis(w)
      list(pmf = function(d, m) stay[m]^(d - 1) * (1 - stay[m]),
           surv = function(d, m) stay[m]^(d - 1),
           lengths = 1 / (1 - stay), whole = duration_geometric(stay))
    },
    nonparametric = {
      table <- model$sojourn$table(w, model)
      M <- ncol(table) - 3L
      p <- table[, seq_len(M), drop = FALSE]
      surv <- function(d, m) {
        if (d <= M) table[m, "tail"] + sum(p[m, d:M]) else
          table[m, "tail"] * table[m, "stay"]^(d - M - 1)
      }
      d <- seq_len(8000)
      whole_surv <- sapply(seq_len(K), function(m) vapply(d, surv, numeric(1), m = m))
      whole_surv[1L, ] <- 1
      list(pmf = function(d, m) surv(d, m) - surv(d + 1, m), surv = surv,
           lengths = table[, "length"],
           whole = duration_table(whole_surv[-8000, ] - whole_surv[-1, ], whole_surv))
    })
}

stationary_cases <- list(
  poisson = "poisson", negbin = "negbin", geometric = "geometric",
  nonparametric = hsmm_sojourn("nonparametric", max_length = 3))

# ---------------------------------------------------------------------------
# The objective
# ---------------------------------------------------------------------------

test_that("the objective is the stationary hsmm_loglik() and every segmentation's sum", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(38)
  short <- list(c(0.1, 2.3, 1.9, -0.4, 0.2), c(2.2, 0.3, -0.1, 1.7, 2.5, 2.1))
  longer <- list(rnorm(40, rep(c(0, 2), each = 5)), rnorm(30, rep(c(2, 0), each = 6)))
  for (name in names(stationary_cases)) {
    for (K in 2:3) {
      info <- sprintf("%s, K = %d", name, K)
      for (y in list(short, longer)) {
        model <- hsmm_model(y, K, sojourn = stationary_cases[[name]], init_dist = "stationary")
        objective <- r_objective(model)
        expect_false(objective$compiled, info = info)
        par <- Quendal:::data_start(model) + rnorm(length(model$names), sd = 0.3)
        inputs <- Quendal:::likelihood_inputs(model, par)
        plain <- plain_lengths(model, par)
        trans <- inputs$trans
        loglik <- vapply(seq_along(y), function(i) {
          hsmm_loglik(stationary_init(trans, plain$whole), trans, inputs$durations[[i]],
                      inputs$emis[[i]], first = duration_remaining(plain$whole))
        }, numeric(1))
        expect_equal(-objective$fn(par), sum(loglik), tolerance = 1e-12, info = info)
        if (identical(y, short)) {
          enumerated <- vapply(seq_along(y), function(i) {
            enumerate_stationary(trans, plain$pmf, plain$surv, plain$lengths, inputs$emis[[i]])
          }, numeric(1))
          expect_equal(-objective$fn(par), sum(enumerated), tolerance = 1e-10, info = info)
        }
        expect_gradient(objective, par, tolerance = 1e-6, info = info)
      }
    }
  }
})

test_that("the stationary objective's gradient holds with covariates and other sojourns", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(3)
  y <- list(rnorm(50, rep(c(0, 2, 4), length.out = 50)), rnorm(40, rep(c(4, 0, 2), 14)[1:40]))
  data <- list(data.frame(x = rnorm(50)), data.frame(x = rnorm(40)))
  light <- hsmm_sojourn("custom", parameters = "logmean",
                        pmf = function(d, par) dpois(d - 1, exp(par[1])),
                        surv = function(d, par) ppois(d - 2, exp(par[1]), lower.tail = FALSE),
                        start = function(length) log(length - 1))
  models <- list(
    "Poisson sojourns ~ x" = hsmm_model(y, 3, sojourn_formula = ~ x, data = data,
                                        init_dist = "stationary"),
    "transitions ~ x" = hsmm_model(y, 3, sojourn = "negbin", transition_formula = ~ x,
                                   data = data, init_dist = "stationary"),
    "shift 2" = hsmm_model(y, 3, sojourn = hsmm_sojourn("poisson", shift = 2),
                           init_dist = "stationary"),
    "custom" = hsmm_model(y, 3, sojourn = light, init_dist = "stationary"))
  for (name in names(models)) {
    model <- models[[name]]
    objective <- r_objective(model)
    par <- Quendal:::data_start(model) + rnorm(length(model$names), sd = 0.2)
    expect_gradient(objective, par, tolerance = 1e-6, info = name)
  }
  # the first sojourn of each series has the sojourn means of its first
  # time point; the first state, the share at the first time point's
  # transitions
  for (name in c("Poisson sojourns ~ x", "transitions ~ x")) {
    model <- models[[name]]
    par <- Quendal:::data_start(model) + 0.1
    inputs <- Quendal:::likelihood_inputs(model, par)
    loglik <- vapply(seq_along(y), function(i) {
      durations <- inputs$durations[[i]]
      trans <- Quendal:::model_trans(inputs, i)
      first_trans <- if (is.matrix(trans)) trans else trans[, , 1L]
      whole <- if (inherits(durations, "duration_poisson")) {
        duration_poisson(durations$mean[1L, ])
      } else {
        plain_lengths(model, par)$whole
      }
      hsmm_loglik(stationary_init(first_trans, whole), trans, durations, inputs$emis[[i]],
                  first = duration_remaining(whole))
    }, numeric(1))
    expect_equal(-r_objective(model)$fn(par), sum(loglik), tolerance = 1e-12, info = name)
  }
})

# The stationary log-likelihood of one series in plain R log space, from
# the log survivor function of each state, `log_surv_of(d, m)`, over
# lengths 1 .. `reach`, far enough for the rest to be below any double's
# precision: the mean length its logsumexp, the first sojourn's log
# remaining lengths from it, and the forward recursion of
# ref_loglik_log() over sojourns of lengths 1 .. T.
long_stationary_reference <- function(trans, log_surv_of, reach, emis) {
  n_times <- nrow(emis)
  K <- ncol(emis)
  log_s <- lapply(seq_len(K), function(m) log_surv_of(seq_len(reach), m))
  log_mean <- vapply(log_s, logsumexp, numeric(1))
  # the tail sums from each r = 1 .. T, by a backward cumulative logsumexp
  log_later <- lapply(log_s, function(x) {
    rest <- logsumexp(x[-seq_len(n_times)])
    out <- numeric(n_times)
    for (r in n_times:1) {
      rest <- logsumexp(c(rest, x[[r]]))
      out[[r]] <- rest
    }
    out
  })
  log_pmf <- function(len, s, m) {
    whole <- log(exp(log_s[[m]][len]) - exp(log_s[[m]][len + 1L]))
    ifelse(s == 1L, log_s[[m]][len] - log_mean[[m]], whole)
  }
  log_surv <- function(len, s, m) {
    ifelse(s == 1L, log_later[[m]][len] - log_mean[[m]], log_s[[m]][len])
  }
  share <- plain_stationary(trans) * exp(log_mean)
  list(loglik = ref_loglik_log(share / sum(share), trans, log_pmf, log_surv, emis),
       init_dist = share / sum(share))
}

test_that("long sojourns start stationary with no maximum length, as a log-space reference", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  set.seed(12)
  y <- rnorm(60, rep(c(0, 2), c(22, 38)))
  # each case: the sojourn, its working parameters, the log survivor
  # function of each state and how far its sum must go; the long tails
  # end beyond 100,000 lengths in double precision
  size <- c(2, 3)
  mu <- c(500, 4)
  cases <- list(
    "negative binomial of mean 501" = list(
      sojourn = "negbin", w = log(c(size, mu)),
      log_surv = function(d, m) {
        pnbinom(d - 2, size[m], mu = mu[m], lower.tail = FALSE, log.p = TRUE)
      },
      reach = 400000),
    "non-parametric, stay 0.995" = list(
      sojourn = hsmm_sojourn("nonparametric", max_length = 3),
      # log ratios to the tail of lengths 1 .. 3, then logit(stay)
      w = c(log(0.2 / 0.5), log(0.3 / 0.1), log(0.2 / 0.5), log(0.3 / 0.1),
            log(0.1 / 0.5), log(0.3 / 0.1), qlogis(0.995), qlogis(0.6)),
      log_surv = function(d, m) {
        p <- list(c(0.2, 0.2, 0.1), c(0.3, 0.3, 0.3))[[m]]
        tail <- c(0.5, 0.1)[m]
        stay <- c(0.995, 0.6)[m]
        ifelse(d <= 3, log(tail + rev(cumsum(rev(p)))[pmin(d, 3)]),
               log(tail) + (d - 4) * log(stay))
      },
      reach = 400000),
    "3 + Poisson of mean 100,000" = list(
      sojourn = hsmm_sojourn("poisson", shift = 3), w = log(c(1e5, 6)),
      log_surv = function(d, m) {
        ppois(d - 4, c(1e5, 6)[m], lower.tail = FALSE, log.p = TRUE)
      },
      reach = 120000))
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- hsmm_model(y, 2, sojourn = case$sojourn, init_dist = "stationary")
    par <- Quendal:::data_start(model)
    par[model$index$sojourn] <- case$w
    inputs <- Quendal:::likelihood_inputs(model, par)
    reference <- long_stationary_reference(inputs$trans, case$log_surv, case$reach,
                                           inputs$emis[[1L]])
    objective <- r_objective(model)
    expect_equal(-objective$fn(par), reference$loglik, tolerance = 1e-10, info = name)
    expect_equal(unname(inputs$starts[[1L]]$init_dist),
                 reference$init_dist,
                 tolerance = 1e-12, info = name)
    expect_gradient(objective, par, tolerance = 1e-6, info = name)
  }
})

test_that("the survivor's sum beyond the tables is that of every length", {
  # a series of n points, shift, size, mu: near the mean (the difference of
  # two tails) and far beyond it (the tails summed until what is left is
  # negligible), heavy and light tails, a shift beyond the series
  cases <- rbind(c(60, 1, 2, 500), c(60, 1, 0.3, 500), c(79, 1, 2, 20), c(79, 1, 0.5, 20),
                 c(100, 1, 0.2, 3), c(300, 1, 30, 8), c(5, 8, 2, 10))
  for (k in seq_len(nrow(cases))) {
    n <- cases[k, 1]; shift <- cases[k, 2]; size <- cases[k, 3]; mu <- cases[k, 4]
    value <- Quendal:::count_tail_beyond(n, shift, mu,
      function(j) pnbinom(j, size, mu = mu, lower.tail = FALSE),
      function(j) pnbinom(j, size + 1, mu = mu + mu / size, lower.tail = FALSE),
      function(j) mu / (size + mu) * max(1, (j + 1 + size) / (j + 2)))
    # far enough for the rest to be below e^-80 of the sum
    d <- (n + 1):(n + 1000 + 80 * (size + mu) / min(size, 1))
    plain <- sum(pnbinom(d - shift - 1, size, mu = mu, lower.tail = FALSE))
    expect_equal(value, plain, tolerance = 1e-13, info = paste(cases[k, ], collapse = " "))
  }
  for (mean in c(30, 80, 5)) {
    upper <- function(j) ppois(j, mean, lower.tail = FALSE)
    value <- Quendal:::count_tail_beyond(60, 2, mean, upper, upper, function(j) mean / (j + 2))
    plain <- sum(ppois((61:1e5) - 3, mean, lower.tail = FALSE))
    expect_equal(value, plain, tolerance = 1e-13, info = paste("Poisson", mean))
  }
})

test_that("init_dist takes \"stationary\", and only with two states or more", {
  y <- c(0.3, 2.1, 1.7, -0.2, 0.4, 2.6)
  heavy <- hsmm_sojourn("custom", parameters = "a", pmf = function(d, par) 1 / (d * (d + 1)),
                        start = function(length) 0)
  expect_s3_class(hsmm_model(y, 2, init_dist = "stat")$init, "stationary_start")
  expect_identical(hsmm_model(y, 2, init_dist = "stationary")$names,
                   hsmm_model(y, 2, init_dist = c(0.5, 0.5))$names)
  expect_argument_errors(list(
    list(quote(hsmm_model(y, 2, init_dist = "long-run")), "\"stationary\""),
    list(quote(hsmm_model(y, 2, init_dist = c("stationary", "x"))), "\"stationary\""),
    list(quote(hsmm_model(y, 1, init_dist = "stationary")), "at least 2 states"),
    # a tail that never reaches 0: no mean length to weight the share with
    list(quote(hsmm_model(y, 2, sojourn = heavy, init_dist = "stationary")),
         "needs the mean length of the custom sojourns")))
  # nested in no other first state, nor they in it
  first_state <- function(init_dist) list(model = hsmm_model(y, 2, init_dist = init_dist))
  stationary <- first_state("stationary")
  expect_identical(Quendal:::init_nesting(first_state(NULL), stationary), "unknown")
  expect_identical(Quendal:::init_nesting(stationary, first_state(NULL)), "unknown")
  expect_identical(Quendal:::init_nesting(stationary, stationary), "same")
  expect_false(Quendal:::model_objective(stationary$model)$compiled)
})

# ---------------------------------------------------------------------------
# Fits
# ---------------------------------------------------------------------------

# Windows of `width` points cut at random times from one long chain.
stationary_windows <- function(n_windows, width, trans, durations, means, seed) {
  set.seed(seed)
  n <- 40000
  states <- hsmm_simulate(n, stationary_init(trans, durations), trans, durations,
                          first = duration_remaining(durations))
  y <- rnorm(n, means[states])
  starts <- sort(sample.int(n - width, n_windows))
  list(y = lapply(starts, function(s) y[s + seq_len(width) - 1L]),
       states = lapply(starts, function(s) states[s + seq_len(width) - 1L]))
}

test_that("a stationary fit of windows recovers the sojourn means; its methods keep the start", {
  skip_if(Sys.getenv("QUENDAL_SANITIZER") == "valgrind", "R-only work")
  trans <- matrix(c(0, 1, 1, 0), 2)
  truth <- duration_poisson(c(11, 5))
  windows <- stationary_windows(12, 60, trans, truth, c(0, 2.5), seed = 7)
  fit <- hsmm_fit(windows$y, 2, init_dist = "stationary", starts = 1, verbose = FALSE)
  expect_recovered(fit, c(`dur_mean[1]` = 11, `dur_mean[2]` = 5), z = 3)
  expect_false(any(startsWith(names(coef(fit)), "log(init")))
  expect_false(any(startsWith(rownames(confint(fit)), "init")))
  # the reported first state is the long-run share at the estimates
  lengths <- fit$natural$sojourn[, "length"]
  expect_equal(unname(fit$natural$init_dist), unname(lengths / sum(lengths)), tolerance = 1e-12)
  expect_output(print(fit), "First state: stationary")
  expect_output(print(summary(fit)), "First state: stationary")
  expect_s3_class(Quendal:::update_model(fit$model, n_states = 3)$init, "stationary_start")
  expect_equal(logLik(fit, newdata = windows$y)[[1]], fit$loglik, tolerance = 1e-10)

  # decoding and forecasts start as the fit does
  durations <- duration_poisson(fit$natural$sojourn[, "mean"])
  emis <- cbind(dnorm(windows$y[[2]], fit$natural$emission[1, "mean"],
                      fit$natural$emission[1, "sd"]),
                dnorm(windows$y[[2]], fit$natural$emission[2, "mean"],
                      fit$natural$emission[2, "sd"]))
  init <- stationary_init(trans, durations)
  first <- duration_remaining(durations)
  expect_equal(as.vector(hsmm_viterbi(fit)[[2]]),
               as.vector(hsmm_viterbi(init, trans, durations, emis, first = first)))
  expect_equal(unname(hsmm_posterior(fit)[[2]]),
               unname(hsmm_posterior(init, trans, durations, emis, first = first)),
               tolerance = 1e-10)
  forecast <- predict(fit, 3, series = 2)
  expect_equal(nrow(forecast$state), 3L)
  expect_true(all(abs(rowSums(forecast$state) - 1) < 1e-10))

  # simulate() draws the stationary process: the first state's share, and
  # the first sojourn as long on average as the remaining length says
  sims <- simulate(fit, nsim = 400, seed = 2)
  states <- attr(sims[[1]], "states")
  share <- mean(states[1, ] == 1)
  p <- fit$natural$init_dist[[1]]
  expect_lt(abs(share - p), 4 * sqrt(p * (1 - p) / 400))
  first_run <- apply(states, 2, function(s) rle(s)$lengths[1])
  remaining <- duration_remaining(durations)
  in_one <- states[1, ] == 1
  # the mean remaining length in state 1, cut at the window's 60 points
  r <- seq_len(nrow(remaining$pmf))
  cut_mean <- sum(pmin(r, 60) * remaining$pmf[, 1])
  spread <- sqrt(sum(pmin(r, 60)^2 * remaining$pmf[, 1]) - cut_mean^2)
  expect_lt(abs(mean(first_run[in_one]) - cut_mean), 4 * spread / sqrt(sum(in_one)))
})
