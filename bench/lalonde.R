# The LaLonde ATT (README formula) by KELVO's defaults beside the weighting
# methods users compare it with, each run through WeightIt: the weighted
# difference in 1978 earnings, the largest absolute standardized mean
# difference over the design columns (binary columns as raw differences, the
# treated group's SD otherwise, as balance tables report them for the ATT)
# and the control group's Kish effective sample size. KELVO is fitted under
# 20 seeds; its row gives the mean and the SD over them. The experimental
# estimate on these treated men is $1,794 (Dehejia and Wahba, 1999).
# Usage: R_LIBS=.Rlib Rscript bench/lalonde.R [n_seeds]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))
data(lalonde, package = "KELVO")
n_seeds <- seed_count()
formula <- lalonde_formula
treated <- lalonde$treat == 1

design <- stats::model.matrix(~ age + educ + race + married + nodegree + re74 + re75 - 1,
                              data = lalonde)
binary <- apply(design, 2L, function(x) all(x %in% c(0, 1)))
scale <- ifelse(binary, 1, apply(design[treated, ], 2L, stats::sd))

describe_weights <- function(w) {
  mean_of <- function(rows) colSums(design[rows, ] * w[rows]) / sum(w[rows])
  c(estimate = sum(w[treated] * lalonde$re78[treated]) / sum(w[treated]) -
      sum(w[!treated] * lalonde$re78[!treated]) / sum(w[!treated]),
    max_smd = max(abs(mean_of(treated) - mean_of(!treated)) / scale),
    ess_control = sum(w[!treated])^2 / sum(w[!treated]^2))
}

kelvo_runs <- t(vapply(seq_len(n_seeds), function(seed) {
  set.seed(seed)
  describe_weights(weights(suppressWarnings(kelvo(formula, data = lalonde))))
}, numeric(3)))

peers <- list(
  `glm (logistic)` = list(method = "glm"),
  `ebal (means)` = list(method = "ebal"),
  `ebal (moments 2, interactions)` = list(method = "ebal", moments = 2, int = TRUE),
  cbps = list(method = "cbps"),
  `gbm (smd.mean)` = list(method = "gbm", criterion = "smd.mean"),
  bart = list(method = "bart")
)
peer_packages <- c(`gbm (smd.mean)` = "gbm", bart = "dbarts")
peer_rows <- lapply(names(peers), function(name) {
  needs <- c("WeightIt", peer_packages[name][!is.na(peer_packages[name])])
  if (!all(vapply(needs, has_package, TRUE))) return(NULL)
  set.seed(1)
  fit <- suppressWarnings(do.call(WeightIt::weightit, c(list(formula, data = lalonde,
                                                               estimand = "ATT"), peers[[name]])))
  r <- describe_weights(fit$weights)
  data.frame(method = name, estimate = sprintf("%.0f", r[["estimate"]]),
             max_abs_smd = sprintf("%.3f", r[["max_smd"]]),
             ess_control = sprintf("%.1f", r[["ess_control"]]))
})

cat(sprintf("LaLonde ATT: KELVO defaults over %d seeds (mean, SD) and the peers\n\n", n_seeds))
print_table(rbind(
  data.frame(method = "KELVO defaults",
             estimate = sprintf("%.0f (SD %.0f)", mean(kelvo_runs[, "estimate"]),
                                stats::sd(kelvo_runs[, "estimate"])),
             max_abs_smd = sprintf("%.3f", mean(kelvo_runs[, "max_smd"])),
             ess_control = sprintf("%.1f", mean(kelvo_runs[, "ess_control"]))),
  do.call(rbind, peer_rows)
))
