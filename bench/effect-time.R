# What the default effect costs: kelvo() and then kelvo_effect() with its
# defaults (the augmented estimate, cross-fitted trees) on LaLonde and on the
# mild design at 10,000 and 100,000 rows, for the ATT and the ATE (whose
# outcome models are fitted in both groups); one process (the sequential
# plan), then two workers (multisession). Beside them, at each size, the
# cost of what a user would run instead: one BART of the outcome on all rows
# with dbarts' defaults (1000 draws after 100), the treatment among its
# covariates, alone and predicting every row under both treatments.
#   R_LIBS=.Rlib Rscript bench/effect-time.R [sizes=10000,100000] [workers=1,2] [estimands=ATT,ATE]

options(width = 200, warn = 1)
suppressPackageStartupMessages(library(KELVO))
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "study-designs.R"))
})
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(hit)) as.numeric(strsplit(sub("^[^=]*=", "", hit[1]), ",")[[1]]) else default
}
sizes <- option("sizes", c(1e4, 1e5))
workers <- option("workers", c(1, 2))
hit <- grep("^estimands=", args, value = TRUE)
estimands <- if (length(hit)) strsplit(sub("^estimands=", "", hit[1]), ",")[[1]] else c("ATT", "ATE")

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

# One BART of the outcome with dbarts' defaults on all rows, the treatment a
# covariate: fitted alone, and predicting every row under both treatments.
time_bart <- function(data, covariates) {
  x <- cbind(as.matrix(data[covariates]), treat = data$treat)
  set.seed(1)
  alone <- system.time(dbarts::bart(x, data$y, verbose = FALSE))[["elapsed"]]
  both <- rbind(x, x)
  both[, "treat"] <- rep(c(1, 0), each = nrow(x))
  set.seed(1)
  predicting <- system.time(dbarts::bart(x, data$y, both, verbose = FALSE))[["elapsed"]]
  cat(sprintf("%-14s      n = %6d: one BART with dbarts' defaults %6.1f s, predicting both treatments %6.1f s\n",
              "mild design", nrow(data), alone, predicting))
}

data(lalonde, package = "KELVO")
for (w in workers) {
  if (w == 1) future::plan(future::sequential) else future::plan(future::multisession, workers = w)
  cat(sprintf("--- %d worker%s\n", w, if (w == 1) "" else "s"))
  for (estimand in estimands) {
    time_default("LaLonde", treat ~ age + educ + race + married + nodegree + re74 + re75, lalonde,
                 "re78", estimand)
  }
  for (n in sizes) {
    set.seed(7)
    d <- study_designs$mild$simulate(n)
    for (estimand in estimands) {
      time_default("mild design", reformulate(study_designs$mild$covariates, "treat"), d, "y",
                   estimand)
    }
  }
}
future::plan(future::sequential)
for (n in sizes) {
  set.seed(7)
  time_bart(study_designs$mild$simulate(n), study_designs$mild$covariates)
}
