# Rewrites the blocks of README.md that show the program's output, by running
# the program: what `make demo` prints, and the effects of the README's
# example. Each block sits between <!-- NAME:start --> and <!-- NAME:end -->
# lines, so that the README cannot drift from what the code gives.
#   R_LIBS=.Rlib Rscript tools/readme.R   (make readme)
suppressPackageStartupMessages(library(KELVO))

replace_block <- function(lines, name, content) {
  start <- grep(sprintf("^<!-- %s:start -->$", name), lines)
  end <- grep(sprintf("^<!-- %s:end -->$", name), lines)
  if (length(start) != 1L || length(end) != 1L || end < start) {
    stop(sprintf("README.md needs one <!-- %s:start --> and one <!-- %s:end --> line", name, name))
  }
  c(lines[seq_len(start)], "```", content, "```", lines[end:length(lines)])
}

# What make demo prints, with the machine's folder replaced by a stand-in.
demo_output <- function() {
  folder <- file.path(tempdir(), "demo-output")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("demo/lalonde.R", shQuote(folder)),
                 stdout = TRUE, stderr = FALSE)
  if (!is.null(attr(out, "status"))) stop("demo/lalonde.R failed")
  gsub(normalizePath(folder), "/path/to/KELVO/demo-output", out, fixed = TRUE)
}

# The README's effects example: the default (augmented) effect of the
# boosting fit, the weighting estimate with a bootstrap of the fit and its
# linearisation error, and the Bayesian bootstrap of a Bayesian fit, also
# augmented. The default effect and the Bayesian fit are timed.
effect_output <- function() {
  data(lalonde, package = "KELVO")
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  set.seed(1)
  fit <- kelvo(formula, data = lalonde, estimand = "ATT")
  set.seed(1)
  effect_seconds <- system.time(augmented <- kelvo_effect(fit, re78))[["elapsed"]]
  set.seed(1)
  boosted <- kelvo_effect(fit, re78, augment = FALSE)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  bayes <- withCallingHandlers(
    kelvo(formula, data = lalonde, estimand = "ATT", method = "bayes", chains = 4),
    warning = function(w) {
      message("warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  seconds <- proc.time()[["elapsed"]] - started
  set.seed(1)
  posterior <- kelvo_effect(bayes, re78, augment = FALSE)
  set.seed(1)
  posterior_augmented <- kelvo_effect(bayes, re78)
  rows <- rbind(as.data.frame(augmented), as.data.frame(boosted), as.data.frame(posterior),
                as.data.frame(posterior_augmented))
  table <- data.frame(method = c("boosting, augmented (default)", "boosting, weighting only",
                                 "bayes, weighting only", "bayes, augmented"),
                      estimate = round(rows$estimate, 1),
                      std.error = round(rows$std.error, 1), conf.low = round(rows$conf.low, 1),
                      conf.high = round(rows$conf.high, 1))
  c(utils::capture.output(print(table, row.names = FALSE)), "",
    sprintf("augmented: outcome model %s, cross-fitted; %s; %.1f s",
            augmented$augment, augmented$interval, effect_seconds),
    sprintf("weighting only: %s; linearisation (M-estimation) SE: %.1f", boosted$interval,
            boosted$linearisation_se),
    sprintf("bayes: %s; largest R-hat %.3f (%s); fit in %.0f s on 2 workers",
            posterior$interval, max(bayes$convergence$rhat),
            bayes$convergence$quantity[which.max(bayes$convergence$rhat)], seconds))
}

# A 0/1 outcome: employment in 1978 (earnings above 0), each measure of the
# default effect, and the interval of the sample's own effect.
binary_output <- function() {
  data(lalonde, package = "KELVO")
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  set.seed(1)
  fit <- kelvo(formula, data = lalonde, estimand = "ATT")
  set.seed(1)
  difference <- kelvo_effect(fit, re78 > 0)
  rows <- lapply(c("ratio", "odds.ratio"), function(measure) {
    set.seed(1)
    as.data.frame(kelvo_effect(fit, re78 > 0, measure = measure))
  })
  set.seed(1)
  sample <- kelvo_effect(fit, re78 > 0, effect = "sample")
  table <- rbind(as.data.frame(difference), rows[[1]], rows[[2]], as.data.frame(sample))
  table <- data.frame(measure = c("risk difference", "risk ratio", "odds ratio",
                                  "risk difference, sample's own effect"),
                      estimate = round(table$estimate, 3), std.error = round(table$std.error, 3),
                      conf.low = round(table$conf.low, 3), conf.high = round(table$conf.high, 3))
  c(utils::capture.output(print(difference)), "",
    utils::capture.output(print(table, row.names = FALSE)))
}

# A continuous treatment: a dose that follows the covariates, the balance
# the weights reach and the default dose-response curve with its slope.
dose_output <- function() {
  set.seed(1)
  n <- 1000
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1, 0.5)
  x3 <- stats::runif(n, -1, 1)
  dose <- stats::rnorm(n, 0.6 * x1 + 0.5 * x2 - 0.4 * x3)
  y <- 1 + sin(dose) + x1 + 0.5 * x2 * x3 + stats::rnorm(n)
  data <- data.frame(dose, x1, x2, x3, y)
  seconds <- system.time({
    fit <- kelvo(dose ~ x1 + x2 + x3, data = data)
    curve <- kelvo_effect(fit, y)
  })[["elapsed"]]
  truth <- vapply(curve$at, function(a) 1 + sin(a) + mean(x1 + 0.5 * x2 * x3), 1)
  c(utils::capture.output(print(summary(fit))), "", utils::capture.output(print(curve)), "",
    sprintf("true curve (this sample): %s", paste(sprintf("%.2f", truth), collapse = " ")),
    sprintf("fit and curve in %.1f s", seconds))
}

lines <- readLines("README.md")
lines <- replace_block(lines, "demo", demo_output())
lines <- replace_block(lines, "effects", effect_output())
lines <- replace_block(lines, "binary", binary_output())
lines <- replace_block(lines, "dose", dose_output())
writeLines(lines, "README.md")
cat("README.md: demo, effects, binary and dose blocks rewritten\n")
