# What the default effect costs: kelvo() and then kelvo_effect() with its
# defaults (the augmented estimate, cross-fitted trees), one after the other
# on one core, on LaLonde and on the mild design at 10,000 and 100,000 rows,
# for the ATT and the ATE (whose outcome models are fitted in both groups).
#   R_LIBS=.Rlib Rscript bench/effect-time.R [sizes=10000,100000]

options(width = 200, warn = 1)
suppressPackageStartupMessages(library(KELVO))
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "study-designs.R"))
})
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) && grepl("^sizes=", args[1])) {
  as.numeric(strsplit(sub("^sizes=", "", args[1]), ",")[[1]])
} else c(1e4, 1e5)
future::plan(future::sequential)

time_default <- function(label, formula, data, outcome, estimand) {
  set.seed(1)
  fit_s <- system.time(fit <- suppressWarnings(kelvo(formula, data = data, estimand = estimand)))
  set.seed(1)
  effect_s <- system.time(effect <- kelvo_effect(fit, data[[outcome]]))
  cat(sprintf("%-14s %-4s n = %6d: kelvo() %6.1f s, kelvo_effect() %6.1f s, together %6.1f s (%s)\n",
              label, estimand, nrow(data), fit_s[["elapsed"]], effect_s[["elapsed"]],
              fit_s[["elapsed"]] + effect_s[["elapsed"]],
              if (grepl("bootstrap", effect$interval)) "bootstrap interval" else "linearisation interval"))
}

data(lalonde, package = "KELVO")
for (estimand in c("ATT", "ATE")) {
  time_default("LaLonde", treat ~ age + educ + race + married + nodegree + re74 + re75, lalonde,
               "re78", estimand)
}
for (n in sizes) {
  set.seed(7)
  d <- study_designs$mild$simulate(n)
  for (estimand in c("ATT", "ATE")) {
    time_default("mild design", reformulate(study_designs$mild$covariates, "treat"), d, "y",
                 estimand)
  }
}
