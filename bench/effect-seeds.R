# How much the default effect on LaLonde moves with the seed, and what it
# costs, beside the outcome-model options that might steady it: the ATT on
# 1978 earnings and on employment in 1978 (earnings above 0, a risk
# difference) over `seeds` seeds, each seed refitting the weights too.
#   R_LIBS=.Rlib Rscript bench/effect-seeds.R [seeds=20] [variants=default,splits1,weighting]

options(width = 200, warn = 1)
suppressPackageStartupMessages(library(KELVO))
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(hit)) strsplit(sub("^[^=]*=", "", hit[1]), ",")[[1]] else default
}
seeds <- as.integer(option("seeds", 20L))
variants <- list(default = list(), splits1 = list(splits = 1L),
                 ratio = list(augment = "bart.ratio"),
                 weighting = list(augment = FALSE, se = "sandwich"))
variants <- variants[option("variants", c("default", "splits1", "weighting"))]

data(lalonde, package = "KELVO")
lalonde$employed <- lalonde$re78 > 0
formula <- treat ~ age + educ + race + married + nodegree + re74 + re75

runs <- do.call(rbind, lapply(seq_len(seeds), function(seed) {
  set.seed(seed)
  fit_seconds <- system.time(fit <- suppressWarnings(kelvo(formula, data = lalonde)))[["elapsed"]]
  do.call(rbind, lapply(names(variants), function(v) {
    do.call(rbind, lapply(c("re78", "employed"), function(outcome) {
      set.seed(seed)
      seconds <- system.time(e <- do.call(kelvo_effect, c(list(fit, lalonde[[outcome]]),
                                                          variants[[v]])))[["elapsed"]]
      data.frame(seed = seed, variant = v, outcome = outcome, estimate = e$estimate,
                 std.error = e$std.error, seconds = seconds + fit_seconds,
                 ess_control = fit$ess[["control"]])
    }))
  }))
}))

summary <- do.call(rbind, lapply(split(runs, list(runs$variant, runs$outcome), drop = TRUE),
                                 function(r) {
  data.frame(outcome = r$outcome[1], variant = r$variant[1], seeds = nrow(r),
             mean = signif(mean(r$estimate), 4), `SD over seeds` = signif(sd(r$estimate), 3),
             `mean SE` = signif(mean(r$std.error), 3),
             `seconds (fit + effect)` = round(mean(r$seconds), 2),
             `control ESS` = round(mean(r$ess_control), 1), check.names = FALSE)
}))
print(summary[order(summary$outcome, summary$variant), ], row.names = FALSE)
