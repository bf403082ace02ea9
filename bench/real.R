# Real data beside the simulations: the default kelvo_effect() against the
# peers' weights (difference in means, and the weighted regression their
# guides recommend) and BART of the outcome alone, on two data sets with an
# established analysis.
#   - LaLonde (the package's lalonde): the ATT of job training on 1978
#     earnings; the experiment these treated men came from gives $1,794.
#   - NHEFS (causaldata's nhefs_complete, 1566 smokers): the ATE of quitting
#     smoking on weight gain 1971-82 (kg); the textbook analysis of these
#     data (inverse probability weights from a logistic model with squares of
#     age, intensity, years and weight) gives about 3.4 kg (95% CI 2.4 to
#     4.5), standardization 3.5.
# KELVO's estimate is repeated over `seeds` seeds, to show how much it moves.
#   R_LIBS=.Rlib Rscript bench/real.R [seeds=5]

options(width = 200, warn = 1)
suppressPackageStartupMessages(library(KELVO))
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) && grepl("^seeds=", args[1])) as.integer(sub("seeds=", "", args[1])) else 5L

data(lalonde, package = "KELVO")
nhefs <- causaldata::nhefs_complete
nhefs <- transform(nhefs, education = factor(education), exercise = factor(exercise),
                   active = factor(active))
cases <- list(
  list(name = "LaLonde", data = lalonde, estimand = "ATT", outcome = "re78",
       formula = treat ~ age + educ + race + married + nodegree + re74 + re75,
       reference = "experimental 1794"),
  list(name = "NHEFS", data = nhefs, estimand = "ATE", outcome = "wt82_71",
       formula = qsmk ~ sex + race + age + education + smokeintensity + smokeyrs +
         exercise + active + wt71,
       reference = "textbook IP weighting 3.4 (2.4, 4.5)")
)

peers <- list(glm = list(method = "glm"), ebal = list(method = "ebal", moments = 2, int = TRUE),
              cbps = list(method = "cbps"), gbm = list(method = "gbm", criterion = "smd.mean"),
              bart = list(method = "bart"))

row <- function(method, estimate, se = NA, ess = NA, seconds = NA) {
  data.frame(method = method, estimate = estimate, std.error = se, ess_control = ess,
             seconds = seconds)
}

# KELVO: the default effect and the weighted difference in means, per seed.
kelvo_rows <- function(case) {
  y <- case$data[[case$outcome]]
  runs <- lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    fit_time <- system.time(fit <- suppressWarnings(kelvo(case$formula, data = case$data,
                                                          estimand = case$estimand)))
    set.seed(seed)
    effect_time <- system.time(effect <- kelvo_effect(fit, y))
    dm <- kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
    set.seed(seed)
    ob <- kelvo_effect(fit, y, balance = "outcome")
    c(default = effect$estimate, default_se = effect$std.error, dm = dm$estimate,
      dm_se = dm$std.error, ob = ob$estimate, ob_se = ob$std.error, ess = fit$ess[["control"]],
      fit_s = fit_time[["elapsed"]], effect_s = effect_time[["elapsed"]])
  })
  r <- do.call(rbind, runs)
  m <- colMeans(r)
  spread <- function(x) sprintf("%.3g (SD %.2g over %d seeds)", mean(x), stats::sd(x), seeds)
  cat(sprintf("  kelvo default: %s; weighting only: %s; outcome balance: %s\n",
              spread(r[, "default"]), spread(r[, "dm"]), spread(r[, "ob"])))
  rbind(row("kelvo (default, augmented)", m[["default"]], m[["default_se"]], m[["ess"]],
            m[["fit_s"]] + m[["effect_s"]]),
        row("kelvo, weighting only", m[["dm"]], m[["dm_se"]], m[["ess"]], m[["fit_s"]]),
        row("kelvo, balance = \"outcome\"", m[["ob"]], m[["ob_se"]], NA, NA))
}

peer_rows <- function(case) {
  d <- case$data
  d$.y <- d[[case$outcome]]
  treat <- d[[all.vars(case$formula[[2L]])]]
  X <- stats::model.matrix(case$formula, d)[, -1, drop = FALSE]
  target <- if (case$estimand == "ATT") treat == 1 else rep(TRUE, length(treat))
  centred <- sweep(X, 2, colMeans(X[target, , drop = FALSE]))
  rows <- lapply(names(peers), function(peer) {
    set.seed(1)
    seconds <- system.time(w <- do.call(WeightIt::weightit, c(list(case$formula, data = d,
                                                                     estimand = case$estimand),
                                                                peers[[peer]]))$weights)
    dm <- stats::lm(d$.y ~ treat, weights = w)
    reg <- stats::lm(d$.y ~ treat * centred, weights = w)
    se <- function(model) sqrt(sandwich::vcovHC(model, type = "HC0")["treat", "treat"])
    ess <- sum(w[treat == 0])^2 / sum(w[treat == 0]^2)
    rbind(row(paste0(peer, ", difference in means"), stats::coef(dm)[["treat"]], se(dm), ess,
              seconds[["elapsed"]]),
          row(paste0(peer, ", weighted regression"), stats::coef(reg)[["treat"]], se(reg), ess,
              seconds[["elapsed"]]))
  })
  do.call(rbind, rows)
}

bart_row <- function(case) {
  d <- case$data
  y <- d[[case$outcome]]
  treat <- d[[all.vars(case$formula[[2L]])]]
  X <- stats::model.matrix(case$formula, d)[, -1, drop = FALSE]
  # dbarts fits a probit model to a 0/1 outcome: its draws are then on the
  # probit scale, and go through pnorm() before they are averaged.
  binary <- all(y %in% c(0, 1))
  set.seed(1)
  seconds <- system.time({
    run <- function(x, y, x_test) {
      draws <- dbarts::bart(x, y, x_test, ndpost = 500L, nskip = 200L, verbose = FALSE,
                            seed = sample.int(.Machine$integer.max, 1L))$yhat.test
      if (binary) stats::pnorm(draws) else draws
    }
    draws <- if (case$estimand == "ATT") {
      mean(y[treat == 1]) - rowMeans(run(X[treat == 0, ], y[treat == 0], X[treat == 1, ]))
    } else {
      n <- length(y)
      p <- run(cbind(X, treat), y, rbind(cbind(X, treat = 1), cbind(X, treat = 0)))
      rowMeans(p[, seq_len(n)] - p[, n + seq_len(n)])
    }
  })
  row("bart, outcome model alone", mean(draws), stats::sd(draws), NA, seconds[["elapsed"]])
}

for (case in cases) {
  cat(sprintf("\n%s (%s; %s):\n", case$name, case$estimand, case$reference))
  table <- rbind(kelvo_rows(case), peer_rows(case), bart_row(case))
  table$estimate <- signif(table$estimate, 4)
  table$std.error <- signif(table$std.error, 3)
  table$ess_control <- round(table$ess_control, 1)
  table$seconds <- round(table$seconds, 1)
  print(table, row.names = FALSE)
}
