# The effect of three treatment groups: the default augmented estimate (one
# BART model of every group, linearisation interval) against the weighted
# difference in means (fixed-weights sandwich interval: its default
# bootstrap of 200 refits per data set would take hours here), on a
# simulated design with a known truth: four covariates, the groups drawn by
# a multinomial logit in x1, x2, x3 and x1^2 (confounding), an outcome
# nonlinear in the covariates (sin, |x|, a product) with effects that vary
# with x1 and x2, so that the ATE and the ATT differ. For each of `sets`
# data sets of n rows: bias, RMSE and 95% coverage of the contrasts b - a
# and c - a, ATE and ATT (focal group a). The truth is each contrast's mean
# effect over the target, from 200,000 rows of the same design; bias_se is
# the bias's Monte Carlo standard error.
# Usage: R_LIBS=.Rlib Rscript bench/groups-effect.R [n] [sets]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))

args <- bench_args()
n <- if (length(args) >= 1L) as.integer(args[[1L]]) else 900L
sets <- if (length(args) >= 2L) as.integer(args[[2L]]) else 30L

covariates <- function(rows) {
  x <- matrix(stats::rnorm(4L * rows), rows, dimnames = list(NULL, paste0("x", 1:4)))
  as.data.frame(x)
}

group_of <- function(d) {
  eta <- cbind(a = 0, b = 0.8 * d$x1 - 0.6 * d$x2, c = -0.7 * d$x1 + 0.6 * d$x3 + 0.4 * d$x1^2)
  p <- exp(eta) / rowSums(exp(eta))
  factor(c("a", "b", "c")[apply(p, 1L, function(q) sample.int(3L, 1L, prob = q))],
         levels = c("a", "b", "c"))
}

# Each row's effect of b and of c against a.
effects_of <- function(d) {
  cbind(b = 1 + 0.5 * d$x1, c = 2 - 0.5 * (d$x2 > 0) + 0.3 * d$x1^2)
}

outcome_of <- function(d, g) {
  base <- 2 * d$x1 + sin(2 * d$x2) + d$x1 * d$x3 + abs(d$x4)
  tau <- effects_of(d)
  base + ifelse(g == "b", tau[, "b"], 0) + ifelse(g == "c", tau[, "c"], 0) + stats::rnorm(nrow(d))
}

set.seed(100)
population <- covariates(200000L)
population_g <- group_of(population)
population_tau <- effects_of(population)
truth <- list(ATE = colMeans(population_tau),
              ATT = colMeans(population_tau[population_g == "a", ]))

one_set <- function(s) {
  set.seed(1000 + s)
  d <- covariates(n)
  d$g <- group_of(d)
  d$y <- outcome_of(d, d$g)
  do.call(rbind, lapply(c("ATE", "ATT"), function(estimand) {
    fit <- suppressWarnings(kelvo(g ~ x1 + x2 + x3 + x4, data = d, estimand = estimand,
                                  treated = if (estimand == "ATT") "a"))
    estimates <- list(
      augmented = suppressWarnings(kelvo_effect(fit, y)),
      weighted = kelvo_effect(fit, y, augment = FALSE, se = "sandwich"))
    do.call(rbind, lapply(names(estimates), function(name) {
      e <- estimates[[name]]
      interval <- confint(e)
      data.frame(set = s, estimand = estimand, estimator = name, contrast = names(coef(e)),
                 error = unname(coef(e) - truth[[estimand]]),
                 covered = interval[, 1L] <= truth[[estimand]] &
                   truth[[estimand]] <= interval[, 2L],
                 interval = e$interval, stringsAsFactors = FALSE)
    }))
  }))
}

load_note()
started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(seq_len(sets), one_set))
elapsed <- proc.time()[["elapsed"]] - started

keys <- unique(results[c("estimand", "estimator", "contrast")])
table <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
  rows <- merge(results, keys[i, ])
  data.frame(keys[i, ], truth = fmt_r(truth[[keys$estimand[i]]][[sub(" - a", "", keys$contrast[i])]]),
             bias = fmt_r(mean(rows$error)),
             bias_se = fmt_r(stats::sd(rows$error) / sqrt(nrow(rows))),
             rmse = fmt_r(sqrt(mean(rows$error^2))),
             coverage = fmt_r(mean(rows$covered)),
             intervals = paste(unique(sub(",.*", "", rows$interval)), collapse = "; "),
             stringsAsFactors = FALSE)
}))
cat(sprintf("Three groups, n = %d, %d data sets (%.0f s)\n\n", n, sets, elapsed))
print_table(table[order(table$estimand, table$contrast, table$estimator), ])
