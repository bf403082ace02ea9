# How much the LaLonde ATT moves with the seed, by tree-count rule and
# balance basis: the weighted difference in 1978 earnings, the trees kept and
# the control effective sample size over 20 seeds (README formula, defaults
# otherwise).
# Usage: R_LIBS=.Rlib Rscript bench/seeds.R [n_seeds]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))
data(lalonde, package = "KELVO")
n_seeds <- seed_count()
formula <- lalonde_formula

rules <- list(
  `holdout, means (former default)` = list(stop_method = "holdout", moments = 1),
  `cv 1se, means` = list(moments = 1),
  `cv min, means` = list(cv_rule = "min", moments = 1),
  `holdout, means and squares` = list(stop_method = "holdout"),
  `cv 1se, means and squares (default)` = list(),
  `cv min, means and squares` = list(cv_rule = "min"),
  `cv 1se, squares and interactions` = list(interactions = TRUE),
  `  the same, balance_penalty 30` = list(interactions = TRUE, balance_penalty = 30),
  `  the same, balance_penalty 1000` = list(interactions = TRUE, balance_penalty = 1000)
)

fit_once <- function(seed, arguments) {
  set.seed(seed)
  fit <- suppressWarnings(do.call(kelvo, c(list(formula, data = lalonde), arguments)))
  w <- weights(fit)
  treated <- lalonde$treat == 1
  c(estimate = sum(w[treated] * lalonde$re78[treated]) / sum(w[treated]) -
      sum(w[!treated] * lalonde$re78[!treated]) / sum(w[!treated]),
    trees = fit$n_trees, ess_control = fit$ess[["control"]])
}

rows <- lapply(names(rules), function(rule) {
  started <- proc.time()[["elapsed"]]
  r <- t(vapply(seq_len(n_seeds), fit_once, numeric(3), arguments = rules[[rule]]))
  data.frame(rule = rule, mean = sprintf("%.0f", mean(r[, "estimate"])),
             sd = sprintf("%.0f", stats::sd(r[, "estimate"])),
             range = sprintf("%.0f to %.0f", min(r[, "estimate"]), max(r[, "estimate"])),
             trees = sprintf("%.0f (%d to %d)", mean(r[, "trees"]), min(r[, "trees"]),
                             max(r[, "trees"])),
             ess_control = sprintf("%.1f (%.1f to %.1f)", mean(r[, "ess_control"]),
                                   min(r[, "ess_control"]), max(r[, "ess_control"])),
             s_per_fit = sprintf("%.2f", (proc.time()[["elapsed"]] - started) / n_seeds))
})
cat(sprintf("LaLonde ATT over %d seeds\n\n", n_seeds))
print_table(do.call(rbind, rows))
