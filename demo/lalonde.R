# Balancing weights on the LaLonde data: the job-training participants
# (treated) against a comparison sample from a household survey (controls).
# Fits ATT weights, prints the fit and its balance table, and writes the Love
# plot and the tree-count curve as PNG files into a folder it names: the
# first command-line argument, or a temporary folder.
library(KELVO)
data(lalonde)

set.seed(2026)
fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
             data = lalonde, estimand = "ATT")
print(fit)
cat("\n")
print(summary(fit))

args <- commandArgs(trailingOnly = TRUE)
folder <- if (length(args) >= 1) args[[1]] else file.path(tempdir(), "kelvo-demo")
dir.create(folder, recursive = TRUE, showWarnings = FALSE)
folder <- normalizePath(folder)
draw <- function(file, type) {
  grDevices::png(file.path(folder, file), width = 800, height = 600, res = 110)
  on.exit(grDevices::dev.off())
  plot(fit, type)
}
draw("love-plot.png", "balance")
draw("loss-curve.png", "loss")
draw("weights.png", "weights")
cat(sprintf("\nPlots written to %s: love-plot.png, loss-curve.png, weights.png\n", folder))

# The effect on 1978 earnings: the weights augmented by a cross-fitted
# outcome model, the default; set.seed() makes the outcome model reproducible.
set.seed(2)
cat("\n")
print(kelvo_effect(fit, re78))
