# Parallel chains and bootstrap replicates through the future plan: the same
# work under plan(sequential) and plan(multisession, workers = 2), checked to
# give identical results, with the speed-up (target: at least 1.8 on 2 cores).
#
#   R_LIBS=<lib> Rscript bench/chains.R [n] [bayes]   # n rows, default 2000;
#                                                      # "bayes": the Bayesian fit only
#
# Work: a Bayesian fit with 4 chains (the default sampler settings), and
# kelvo_effect() on a boosting fit with 200 bootstrap replicates. The worker
# sessions are started (and the package loaded in them) before timing, as a
# session that runs several fits pays that once.
#
# The Bayesian fit runs verbose, so that each chain reports how its time
# split between the sampler and the per-draw R work that follows it (the
# draws' multipliers, weight models, balance steps and summaries; target: at
# most 20% of the chain).

suppressPackageStartupMessages({
  library(KELVO)
  library(future)
})
options(width = 200)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "designs.R"))
}, envir = globalenv())

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[1]) else 2000
bayes_only <- "bayes" %in% args[-1]
set.seed(1)
d <- simulate(n, "B")
data <- cbind(d$X, treat = d$treat, y = d$y)
formula <- treat ~ x1 + x2 + x3 + x4 + x5 + x6
boosting <- kelvo(formula, data)
# The convergence check's package, loaded once per session as the workers'
# packages are, so that neither run pays for it.
invisible(loadNamespace("posterior"))

# The chains' reports ("chain k: d draws in t s (sampler s s, ...)"), kept
# by plan, for the time split.
chain_reports <- list()
jobs <- list(
  "bayes fit, 4 chains" = function() {
    set.seed(2)
    reports <- character(0)
    fit <- withCallingHandlers(
      suppressWarnings(kelvo(formula, data, method = "bayes", chains = 4, verbose = TRUE)),
      message = function(m) {
        reports <<- c(reports, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    chain_reports[[plan_label]] <<- reports
    fit$weights
  },
  "bootstrap, 200 replicates" = function() {
    set.seed(3)
    kelvo_effect(boosting, y, replicates = 200)$draws
  }
)

if (bayes_only) jobs <- jobs[1]

timed <- function(job) {
  elapsed <- system.time(value <- job())[["elapsed"]]
  list(value = value, elapsed = elapsed)
}

rows <- list()
for (name in names(jobs)) {
  plan(sequential)
  plan_label <- "sequential"
  sequential_run <- timed(jobs[[name]])
  plan(multisession, workers = 2)
  # Start the workers and load the package in them before timing.
  invisible(future.apply::future_lapply(1:2, function(i) requireNamespace("KELVO")))
  plan_label <- "multisession"
  parallel_run <- timed(jobs[[name]])
  plan(sequential)
  rows[[name]] <- data.frame(
    work = name, sequential_s = sequential_run$elapsed, multisession_2_s = parallel_run$elapsed,
    speedup = sequential_run$elapsed / parallel_run$elapsed, target = ">= 1.8",
    identical = identical(sequential_run$value, parallel_run$value))
}
cat(sprintf("n = %d rows, design B; one run each\n\n", n))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# Each chain's time: the sampler, and the rest (per-draw R work).
split_time <- function(reports, plan) {
  numbers <- regmatches(reports, regexec(
    "chain ([0-9]+): [0-9]+ draws in ([0-9.]+) s \\(sampler ([0-9.]+) s", reports))
  numbers <- do.call(rbind, lapply(Filter(length, numbers), function(x) as.numeric(x[-1])))
  if (is.null(numbers)) return(NULL)
  data.frame(plan = plan, chain = numbers[, 1], chain_s = numbers[, 2], sampler_s = numbers[, 3],
             per_draw_s = numbers[, 2] - numbers[, 3],
             per_draw_share = (numbers[, 2] - numbers[, 3]) / numbers[, 2])
}
chains <- do.call(rbind, Map(split_time, chain_reports, names(chain_reports)))
if (!is.null(chains)) {
  cat("\nBayes fit, each chain's time: the sampler and the per-draw R work after it",
      "(target: at most 20% of the chain)\n")
  print(chains, row.names = FALSE, digits = 3)
  cat(sprintf("per-draw share over all chains: %.1f%%\n",
              100 * sum(chains$per_draw_s) / sum(chains$chain_s)))
}
