# What the balance step costs beside the trees: kelvo() with 100 trees and
# no tree-count search (stop_method "all") on 1e5 rows and 10 covariates,
# with the default balance basis (the means, squares and pairwise products
# under the minimax rule) against the means alone (`moments = 1`), for two
# groups and for a dose. The means-only fit is the reference: the goal is
# the default within 1.5 times it. Each time is the median of 3 runs, the
# two fits in turn so that both see the same load.
# Usage: R_LIBS=.Rlib Rscript bench/balance-cost.R [n]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))
suppressPackageStartupMessages(library(KELVO))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[[1]]) else 1e5
p <- 10
dat <- simulate_data(n, p, seed = 1)
frame <- as.data.frame(dat$X)
names(frame) <- paste0("x", seq_len(p))
frame$treat <- dat$g
# A dose driven by the same covariates, one of them through a product.
frame$dose <- with(frame, 2 * x1 + x2 * x3 + stats::rnorm(n, sd = 0.5))

time_fit <- function(formula, ...) {
  elapsed <- system.time(suppressWarnings(kelvo(formula, data = frame, n_trees = 100,
                                                stop_method = "all", ...)))[["elapsed"]]
  elapsed
}

kinds <- list(two_groups = treat ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10,
              dose = dose ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10)
rows <- lapply(names(kinds), function(kind) {
  times <- replicate(3, {
    set.seed(1)
    default <- time_fit(kinds[[kind]])
    set.seed(1)
    means <- time_fit(kinds[[kind]], moments = 1)
    c(default = default, means = means)
  })
  med <- apply(times, 1, stats::median)
  data.frame(kind = kind, n = n, default_s = round(med[["default"]], 2),
             means_only_s = round(med[["means"]], 2),
             ratio = round(med[["default"]] / med[["means"]], 2), goal = 1.5)
})
print(do.call(rbind, rows), row.names = FALSE)
