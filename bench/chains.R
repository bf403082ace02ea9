# Parallel chains and bootstrap replicates through the future plan: the same
# work under plan(sequential) and plan(multisession, workers = 2), checked to
# give identical results, with the speed-up (target: at least 1.8 on 2 cores).
#
#   R_LIBS=<lib> Rscript bench/chains.R [n]      # n rows, default 2000
#
# Work: a Bayesian fit with 4 chains (the default sampler settings), and
# kelvo_effect() on a boosting fit with 200 bootstrap replicates. The worker
# sessions are started (and the package loaded in them) before timing, as a
# session that runs several fits pays that once.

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

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args)) args[1] else 2000
set.seed(1)
d <- simulate(n, "B")
data <- cbind(d$X, treat = d$treat, y = d$y)
formula <- treat ~ x1 + x2 + x3 + x4 + x5 + x6
boosting <- kelvo(formula, data)

jobs <- list(
  "bayes fit, 4 chains" = function() {
    set.seed(2)
    suppressWarnings(kelvo(formula, data, method = "bayes", chains = 4))$weights
  },
  "bootstrap, 200 replicates" = function() {
    set.seed(3)
    kelvo_effect(boosting, y, replicates = 200)$draws
  }
)

timed <- function(job) {
  elapsed <- system.time(value <- job())[["elapsed"]]
  list(value = value, elapsed = elapsed)
}

rows <- list()
for (name in names(jobs)) {
  plan(sequential)
  sequential_run <- timed(jobs[[name]])
  plan(multisession, workers = 2)
  # Start the workers and load the package in them before timing.
  invisible(future.apply::future_lapply(1:2, function(i) requireNamespace("KELVO")))
  parallel_run <- timed(jobs[[name]])
  plan(sequential)
  rows[[name]] <- data.frame(
    work = name, sequential_s = sequential_run$elapsed, multisession_2_s = parallel_run$elapsed,
    speedup = sequential_run$elapsed / parallel_run$elapsed, target = ">= 1.8",
    identical = identical(sequential_run$value, parallel_run$value))
}
cat(sprintf("n = %d rows, design B; one run each\n\n", n))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
