# The Bayesian method's defaults by simulation: run through
#   R_LIBS=<lib> Rscript bench/defaults.R bayes [reps]     # default 4 data sets per design
# (sourced by defaults.R after designs.R). Designs A, B and C of designs.R at
# n = 1000, the ATT. Each sampler setting is compared with the defaults on
# the same data sets: bias and RMSE of the effect (the posterior mean of the
# Bayesian bootstrap), whether the 95% interval holds the truth, the largest
# R-hat over the traced summaries and the effect, the control ESS of the
# posterior mean weights and the fit's time. Logistic-regression propensity
# weights are the reference.

args <- commandArgs(trailingOnly = TRUE)
reps <- suppressWarnings(as.integer(args[args != "bayes"]))
reps <- if (length(reps) && !is.na(reps[1])) reps[1] else 4L
n <- 1000
formula <- treat ~ x1 + x2 + x3 + x4 + x5 + x6
settings <- list(
  "defaults" = list(),
  "thin 1" = list(sampler = sampler_control(thin = 1)),
  "draws 500, burn-in 500" = list(sampler = sampler_control(draws = 500, burnin = 500)),
  "lambda_scale 0.25" = list(sampler = sampler_control(lambda_scale = 0.25)),
  "lambda_scale 4" = list(sampler = sampler_control(lambda_scale = 4)),
  "20 trees" = list(n_trees = 20),
  "100 trees" = list(n_trees = 100),
  "no exact balance" = list(exact_balance = FALSE)
)

rows <- list()
for (design in c("A", "B", "C")) {
  truth <- truths(design, 2e5)$effect[["ATT"]]
  for (r in seq_len(reps)) {
    set.seed(100 * r + match(design, LETTERS))
    d <- simulate(n, design)
    data <- cbind(d$X, treat = d$treat, y = d$y)
    lw <- logistic_weights(d$X, d$treat, "ATT")
    rows[[length(rows) + 1]] <- data.frame(
      design = design, rep = r, setting = "logistic weights",
      estimate = effect_estimate(lw, d$y, d$treat), covered = NA, max_rhat = NA,
      ess_control = sum(lw[d$treat == 0])^2 / sum(lw[d$treat == 0]^2), seconds = NA, truth = truth)
    for (name in names(settings)) {
      set.seed(r)
      seconds <- system.time({
        fit <- suppressWarnings(do.call(kelvo, c(list(formula, data, estimand = "ATT",
                                                      method = "bayes"), settings[[name]])))
      })[["elapsed"]]
      est <- suppressWarnings(kelvo_effect(fit, y))
      rows[[length(rows) + 1]] <- data.frame(
        design = design, rep = r, setting = name, estimate = est$estimate,
        covered = est$conf.int[[1]] <= truth && truth <= est$conf.int[[2]],
        max_rhat = max(fit$convergence$rhat, est$convergence$rhat, na.rm = TRUE),
        ess_control = fit$ess[["control"]], seconds = seconds, truth = truth)
    }
    progress("bayes: design %s, data set %d of %d", design, r, reps)
  }
}
results <- do.call(rbind, rows)
summary_rows <- lapply(split(results, list(results$setting, results$design), drop = TRUE), function(x) {
  error <- x$estimate - x$truth
  data.frame(design = x$design[1], setting = x$setting[1], reps = nrow(x), bias = mean(error),
             rmse = sqrt(mean(error^2)), coverage = mean(x$covered),
             max_rhat = max(x$max_rhat), ess_control = mean(x$ess_control),
             seconds = mean(x$seconds))
})
table <- do.call(rbind, summary_rows)
table <- table[order(table$design, match(table$setting, c(names(settings), "logistic weights"))), ]
rownames(table) <- NULL
show(sprintf("Bayesian method, ATT, n = %d, %d data sets per design", n, reps), table)
if (dir.exists("bench")) saveRDS(results, file.path("bench", "defaults-bayes-results.rds"))
