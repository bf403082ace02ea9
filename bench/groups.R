# What a bootstrap replicate of a three-group fit costs against one of a
# two-group fit on the same rows: kelvo_effect() with 20 replicates on
# simulated data (n rows, 5 covariates, the default settings), the time per
# replicate of each and their ratio, for the ATE and the ATT.
# Usage: R_LIBS=.Rlib Rscript bench/groups.R [n]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))

n <- bench_sizes(2000)[1]
replicates <- 20L
dat <- simulate_data(n, 5, seed = 1)
frame <- as.data.frame(dat$X)
# The three groups: the control group split in two by a covariate-driven coin.
set.seed(2)
frame$arm <- ifelse(dat$g == 1L, "t", ifelse(stats::runif(n) < frame$V1, "a", "b"))
frame$treat <- dat$g
frame$y <- frame$V1 + frame$V2 + frame$treat + stats::rnorm(n)

per_replicate <- function(formula, ...) {
  set.seed(3)
  fit <- kelvo(formula, data = frame, ...)
  elapsed <- system.time(suppressWarnings(
    kelvo_effect(fit, y, augment = FALSE, se = "bootstrap", replicates = replicates)))[["elapsed"]]
  elapsed / replicates
}

load_note()
rows <- do.call(rbind, lapply(c("ATE", "ATT"), function(estimand) {
  two <- per_replicate(treat ~ V1 + V2 + V3 + V4 + V5, estimand = estimand)
  three <- per_replicate(arm ~ V1 + V2 + V3 + V4 + V5, estimand = estimand,
                         treated = if (estimand == "ATT") "t")
  data.frame(estimand = estimand, n = fmt_n(n), two_groups_s = fmt_s(two),
             three_groups_s = fmt_s(three), ratio = fmt_r(three / two))
}))
cat(sprintf("Seconds per bootstrap replicate, %d replicates, n = %s\n\n", replicates, fmt_n(n)))
print_table(rows)
cat("\nGoal: a three-group replicate at most 3 times a two-group one.\n")
