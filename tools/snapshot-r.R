# Results of the user-facing layer on a varied set of fits, saved once from a
# trusted build and compared with identical() after a change to the R code:
# a reorganisation must leave fits, weights, summaries, predictions and
# effects exactly as they were. Only what users see is recorded, not the
# fit object's internal fields, so those are free to change.
#
#   R_LIBS=<library> Rscript tools/snapshot-r.R save    <file.rds>
#   R_LIBS=<library> Rscript tools/snapshot-r.R compare <file.rds>
#   R_LIBS=<library> Rscript tools/snapshot-r.R compare-tolerance <file.rds> [tol]
#
# compare-tolerance is for a change that may move results in their last bits:
# every number must agree with the reference to relative `tol` (default
# 1e-10), everything else exactly; it reports the largest relative
# difference and where it is.
#
# Not a test: it takes a minute or so and needs a saved reference.

args <- commandArgs(trailingOnly = TRUE)
modes <- c("save", "compare", "compare-tolerance", "dump")
if (!length(args) %in% 2:3 || !args[1] %in% modes ||
    (length(args) == 3 && args[1] != "compare-tolerance")) {
  stop("usage: Rscript tools/snapshot-r.R save|compare|compare-tolerance <file.rds> [tol]")
}
mode <- args[1]
file <- args[2]
tolerance <- if (length(args) == 3) as.numeric(args[3]) else 1e-10
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "snapshot-cases.R"))
suppressPackageStartupMessages(library(KELVO))
data(lalonde, package = "KELVO")

cases <- list()
add <- function(name, value) cases[[name]] <<- value

# Everything a user reads off a fit.
record_fit <- function(name, fit, newdata) {
  fit$call <- NULL  # do.call() writes the whole function into the call
  s <- summary(fit)
  add(name, list(weights = weights(fit), n_trees = fit$n_trees, ess = fit$ess,
                 loss_curve = fit$loss_curve, balance_curve = fit$balance_curve,
                 balance = s$balance, summary_ess = s$ess, summary_weights = s$weights,
                 ess_draws = s$ess_draws,
                 printed = utils::capture.output(print(fit), print(s))))
  add(paste0(name, "/predict"), predict(fit, newdata))
  if (length(fit$levels) == 2L) {
    add(paste0(name, "/predict-ratio"), predict(fit, newdata, type = "ratio"))
  }
  if (identical(fit$method, "bayes")) add(paste0(name, "/draws"), predict(fit, type = "draws"))
}

formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
new_rows <- lalonde[c(1:20, 200:220, 590:614), ]
new_rows$age[1] <- 80        # beyond the fitted range
new_rows$re74[2] <- -5

boosting_cases <- list(
  att = list(),
  atc = list(estimand = "ATC"),
  ate = list(estimand = "ATE"),
  atg = list(estimand = "ATG"),
  smd_max = list(stop_method = "smd.max", n_trees = 60),
  smd_mean = list(stop_method = "smd.mean", n_trees = 60, estimand = "ATE"),
  all = list(stop_method = "all", n_trees = 40),
  no_exact = list(exact_balance = FALSE),
  minmax = list(scaling = "minmax", estimand = "ATG"),
  subsample = list(subsample = 0.5, n_trees = 80),
  squared = list(loss = "squared", depth = 2, n_bins = 5),
  props = list(split_props = c(0.3, 0.5, 0.7), min_node_size = 5, learning_rate = 0.2)
)
for (name in names(boosting_cases)) {
  set.seed(11)
  fit <- do.call(kelvo, c(list(formula, data = lalonde), boosting_cases[[name]]))
  record_fit(name, fit, new_rows)
}

# The matrix interface and a treatment given as a factor.
set.seed(12)
X <- as.matrix(lalonde[c("age", "educ", "re74", "re75")])
fit_matrix <- kelvo_fit(X, factor(lalonde$treat, labels = c("no", "yes")), estimand = "ATE")
record_fit("matrix", fit_matrix, X[1:30, ])
add("matrix/predict-treat", predict(fit_matrix, X[1:30, ], treat = rep(c("no", "yes"), 15)))

# Effects: sandwich, adjusted, and a short bootstrap of the fit.
set.seed(13)
fit <- kelvo(formula, data = lalonde)
add("effect/sandwich", unclass(kelvo_effect(fit, re78, augment = FALSE, se = "sandwich")))
add("effect/adjust", unclass(kelvo_effect(fit, re78, adjust = TRUE, se = "sandwich")))
set.seed(14)
add("effect/bootstrap", unclass(kelvo_effect(fit, re78, augment = FALSE, replicates = 8)))
fit_ate <- kelvo(formula, data = lalonde, estimand = "ATE", n_trees = 50)
add("effect/ate-adjust", unclass(kelvo_effect(fit_ate, "re78", adjust = TRUE, se = "sandwich")))

# The Bayesian method: two short chains.
set.seed(15)
bayes <- suppressWarnings(kelvo(formula, data = lalonde, method = "bayes", chains = 2,
                                n_trees = 10,
                                sampler = sampler_control(draws = 30, burnin = 20, thin = 1)))
record_fit("bayes", bayes, new_rows)
add("bayes/trace", bayes$draws$trace)
add("bayes/convergence", bayes$convergence)
set.seed(16)
add("bayes/effect", unclass(suppressWarnings(kelvo_effect(bayes, re78, augment = FALSE))))
add("bayes/effect-adjust", unclass(suppressWarnings(kelvo_effect(bayes, re78, adjust = TRUE))))
set.seed(17)
bayes_ate <- suppressWarnings(kelvo(treat ~ age + educ + re74, data = lalonde, method = "bayes",
                                    chains = 1, n_trees = 8, estimand = "ATE",
                                    sampler = sampler_control(draws = 20, burnin = 10)))
record_fit("bayes-ate", bayes_ate, new_rows)

# The default effect: augmented by a cross-fitted outcome model.
set.seed(18)
add("effect/augmented", unclass(kelvo_effect(fit, re78)))

# Several groups: three levels of a simulated treatment, each estimand, with
# the warnings each fit says.
set.seed(19)
groups_data <- local({
  n <- 450
  x1 <- rnorm(n)
  x2 <- runif(n)
  arm <- factor(c("b", "a", "c")[1L + (x1 + rnorm(n) > 0) + (x2 > 0.6)], levels = c("b", "a", "c"))
  data.frame(arm, x1, x2, y = x1 + x2 + (arm == "c") + rnorm(n))
})
for (estimand in c("ATE", "ATT", "ATO")) {
  set.seed(20)
  said <- character()
  fit_groups <- withCallingHandlers(
    kelvo(arm ~ x1 + x2, data = groups_data, estimand = estimand,
          treated = if (estimand == "ATT") "a", n_trees = 40),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  name <- paste0("groups-", tolower(estimand))
  record_fit(name, fit_groups, groups_data[1:25, ])
  add(paste0(name, "/warnings"), said)
  add(paste0(name, "/effect-sandwich"),
      unclass(kelvo_effect(fit_groups, y, augment = FALSE, se = "sandwich")))
  set.seed(21)
  add(paste0(name, "/effect-bootstrap"),
      unclass(suppressWarnings(kelvo_effect(fit_groups, y, augment = FALSE, replicates = 6))))
}

# The largest relative difference |a - b| / max(|a|, |b|) between two
# results, over every number in them, with the path to it; a difference in
# anything but numbers (a string, a name, a missing value, a shape) is Inf.
# Numbers below 1e-6 in size (balanced SMDs and KS statistics, zero but for
# rounding) are compared by their absolute difference.
relative_difference <- function(a, b, path = "") {
  worst <- list(difference = 0, path = path)
  if (!identical(attributes(a), attributes(b))) {
    same_shape <- identical(names(a), names(b)) && identical(dim(a), dim(b)) &&
      identical(dimnames(a), dimnames(b)) &&
      identical(class(a), class(b))
    if (!same_shape || !is.numeric(a)) return(list(difference = Inf, path = paste(path, "(attributes)")))
  }
  if (is.list(a)) {
    if (!is.list(b) || length(a) != length(b)) return(list(difference = Inf, path = path))
    for (k in seq_along(a)) {
      inner <- relative_difference(a[[k]], b[[k]],
                                   paste0(path, "$", if (is.null(names(a))) k else names(a)[k]))
      if (inner$difference > worst$difference) worst <- inner
    }
    return(worst)
  }
  if (is.numeric(a) && is.numeric(b) && length(a) == length(b)) {
    a <- as.double(a)
    b <- as.double(b)
    if (!identical(is.na(a), is.na(b))) return(list(difference = Inf, path = path))
    a <- a[!is.na(a)]
    b <- b[!is.na(b)]
    unequal <- a != b
    if (!any(unequal)) return(worst)
    gap <- abs(a[unequal] - b[unequal]) / pmax(abs(a[unequal]), abs(b[unequal]), 1e-6)
    gap[is.na(gap)] <- Inf  # infinities of different sign
    return(list(difference = max(gap), path = path))
  }
  if (identical(a, b)) worst else list(difference = Inf, path = path)
}

if (mode == "compare-tolerance") {
  ref <- readRDS(file)
  stopifnot(identical(names(ref), names(cases)))
  differences <- lapply(names(ref), function(k) relative_difference(ref[[k]], cases[[k]], k))
  sizes <- vapply(differences, `[[`, 1, "difference")
  worst <- differences[[which.max(sizes)]]
  cat(sprintf("largest relative difference over all %d cases: %.3g (%s)\n", length(ref),
              worst$difference, if (worst$difference > 0) worst$path else "none"))
  cat(sprintf("cases not identical: %d\n", sum(sizes > 0)))
  if (any(sizes > tolerance)) {
    cat("BEYOND", format(tolerance), ":", names(ref)[sizes > tolerance], "\n")
    quit(status = 1)
  }
} else {
  finish_snapshot(cases, mode, file)
}
