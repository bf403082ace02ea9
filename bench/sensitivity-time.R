# What kelvo_sensitivity() costs, and what sharing the outcome models saves:
# on LaLonde, the ATT of the treatment (two groups) and the ATE of `race`
# (three groups), the table with the defaults against each version's
# kelvo_effect() on its own (the versions refitted by kelvo() under the
# seed the table draws), with each version's interval and seconds, how many
# versions reused outcome models an earlier one fitted, and whether the
# estimates and standard errors agree to the last digit. One process, the
# sequential plan.
#   R_LIBS=.Rlib Rscript bench/sensitivity-time.R [cases=two,three] [replicates=200]

options(width = 200, warn = 1)
suppressPackageStartupMessages(library(KELVO))
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(hit)) strsplit(sub("^[^=]*=", "", hit[1]), ",")[[1]] else default
}
cases <- option("cases", c("two", "three"))
replicates <- as.integer(option("replicates", 200L))

data(lalonde, package = "KELVO")
setups <- list(
  two = list(formula = treat ~ age + educ + race + married + nodegree + re74 + re75,
             estimand = "ATT", n_trees = NULL),
  three = list(formula = race ~ age + educ + married + nodegree + re74 + re75,
               estimand = "ATE", n_trees = 60))

seconds <- function(expr) system.time(expr)[["elapsed"]]

for (case in cases) {
  setup <- setups[[case]]
  fitting <- c(list(setup$formula, data = lalonde, estimand = setup$estimand),
               if (!is.null(setup$n_trees)) list(n_trees = setup$n_trees))
  set.seed(2026)
  fit <- suppressWarnings(do.call(kelvo, fitting))
  said <- character(0)
  set.seed(1)
  together <- seconds(table <- withCallingHandlers(
    suppressWarnings(kelvo_sensitivity(fit, re78, replicates = replicates, verbose = TRUE)),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  shared <- sum(grepl("outcome models as fitted for an earlier version", said))
  # The seed the table drew first from the caller's stream.
  set.seed(1)
  seed <- sample.int(.Machine$integer.max, 1L)
  cat(sprintf("--- %s (%s, %d rows)\n", case, setup$estimand, nrow(lalonde)))
  alone_total <- 0
  agree <- TRUE
  for (setting in unique(table$setting)) {
    change <- if (setting == "as fitted") list() else eval(str2lang(sprintf("list(%s)", setting)))
    set.seed(seed)
    version <- if (setting == "as fitted") fit else
      suppressWarnings(do.call(kelvo, c(fitting, change)))
    set.seed(seed)
    took <- seconds(alone <- suppressWarnings(kelvo_effect(version, lalonde$re78,
                                                           replicates = replicates)))
    alone_total <- alone_total + took
    rows <- table$setting == setting
    agree <- agree && identical(table$estimate[rows], unname(alone$estimate)) &&
      identical(table$std.error[rows], unname(alone$std.error))
    cat(sprintf("  %-24s kelvo_effect() alone %6.1f s, %s\n", setting, took,
                if (grepl("bootstrap", alone$interval)) "bootstrap interval" else
                  "linearisation interval"))
  }
  cat(sprintf(paste0("  kelvo_sensitivity() %6.1f s; its versions' kelvo_effect() alone %6.1f s ",
                     "(refits aside); %d of %d versions reused outcome models; results ",
                     "identical: %s\n"),
              together, alone_total, shared, length(unique(table$setting)), agree))
}
