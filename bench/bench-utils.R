# Helpers shared by the benchmark scripts in this folder: simulated data,
# wall-clock timing, peak-memory measurement and table printing.
# Sourced by the scripts; not meant to be run on its own.

suppressPackageStartupMessages(library(KELVO))
options(width = 200)

# The command line without the runner's `--result FILE` (see run-all.R).
bench_args <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match("--result", args)
  if (!is.na(at)) args <- args[-c(at, at + 1)]
  args
}

# Command-line sizes, e.g. `Rscript bench/boosting.R 1e5 1e6`; `default` when none given.
bench_sizes <- function(default) {
  args <- bench_args()
  if (length(args) == 0) return(default)
  sizes <- suppressWarnings(as.numeric(unlist(strsplit(args, ","))))
  if (anyNA(sizes) || any(sizes < 100)) stop("sizes must be numbers of rows >= 100, e.g. 1e5 1e6")
  sort(unique(sizes))
}

# The LaLonde scripts' model (the README's) and their number of seeds, the
# first command-line number (default 20).
lalonde_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
seed_count <- function(default = 20L) {
  args <- suppressWarnings(as.integer(bench_args()))
  if (length(args) && !is.na(args[1])) args[1] else default
}

has_package <- function(name) {
  ok <- requireNamespace(name, quietly = TRUE)
  if (!ok) cat(sprintf("NOTE: package '%s' is not installed; its comparison is skipped.\n", name))
  ok
}

# n rows on [0,1]^p with Beta(2,2) covariates; group drawn from a logistic model
# in a few centred covariates, so the two groups differ in their distributions.
simulate_data <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rbeta(n * p, 2, 2), n, p)
  eta <- 3 * (X[, 1] - 0.5) - 2 * (X[, 2] - 0.5) + 4 * (X[, 3] - 0.5) * (X[, 4] - 0.5)
  g <- stats::rbinom(n, 1, stats::plogis(eta))
  list(X = X, g = as.integer(g))
}

# Calls the fit routine with every argument named; unnamed ones take these defaults.
core_fit <- function(X, g, n_trees, max_resol, train_flags = rep(1L, nrow(X)),
                      learning_rate = 1, split_props = (1:9) / 10, min_node_size = 20,
                      l2_loss = FALSE, size_burnin = 0L, size_backfitting = 0L, thin = 1L,
                      prob_moves = c(0.25, 0.25, 0.5), lambda_scale = 1, omega_a = 1,
                      omega_b = 1, prior_alpha = 0.95, prior_beta = 2, store_forest = FALSE,
                      quiet = TRUE) {
  KELVO:::native_run_adaboost(
    X = X, group_labels = g, n_trees = as.integer(n_trees), max_resol = as.integer(max_resol),
    learning_rate = learning_rate, split_props = split_props,
    train_flags = as.integer(train_flags), min_node_size = min_node_size, ignored_scalar = 0,
    l2_loss = l2_loss, size_burnin = as.integer(size_burnin),
    size_backfitting = as.integer(size_backfitting), thin = as.integer(thin),
    prob_moves = prob_moves, lambda_scale = lambda_scale, omega_a = omega_a, omega_b = omega_b,
    prior_alpha = prior_alpha, prior_beta = prior_beta, store_forest = store_forest,
    quiet = quiet, subsample_indices = matrix(0L, 0, 0)
  )
}

# --- peak memory (Linux only) ------------------------------------------------
# Writing "5" to clear_refs resets the resident high-water mark (VmHWM) to the
# current RSS, so VmHWM after a call minus VmRSS before it is the call's peak
# extra resident memory.

proc_status_kb <- function(field) {
  lines <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  line <- grep(paste0("^", field, ":"), lines, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line[1]))
}

reset_peak_rss <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

# Runs f() once; returns its value, elapsed seconds and peak extra bytes (NA
# where the high-water mark cannot be reset).
run_measured <- function(f) {
  invisible(gc())
  reset_ok <- reset_peak_rss()
  before <- proc_status_kb("VmRSS")
  elapsed <- system.time(value <- f(), gcFirst = FALSE)[["elapsed"]]
  peak <- proc_status_kb("VmHWM")
  extra <- if (reset_ok) (peak - before) * 1024 else NA_real_
  list(value = value, elapsed = elapsed, peak_extra = extra)
}

# Memory is measured in a fresh child R process run with a fixed mmap threshold:
# with malloc's default (adaptive) threshold, memory freed earlier in the same
# process stays resident and is reused unseen, so the high-water mark would
# undercount. The child is the same script called as
#   Rscript <script> --memory-child <n>
# and prints one line "PEAK_EXTRA <bytes> <reference bytes>".
memory_child_n <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match("--memory-child", args)
  if (is.na(at)) return(NA_real_)
  as.numeric(args[at + 1])
}

report_memory_child <- function(peak_extra, reference_bytes) {
  cat(sprintf("PEAK_EXTRA %.0f %.0f\n", peak_extra, reference_bytes))
  quit(save = "no", status = 0)
}

# Runs this script's memory child for size n; returns c(peak_extra, reference) in bytes.
measure_in_child <- function(n) {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- normalizePath(sub("^--file=", "", file_arg[1]))
  line <- character()
  for (attempt in 1:3) {  # a child can fail to load the package while it is being reinstalled
    if (attempt > 1) Sys.sleep(30)
    out <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"),
      c(shQuote(script), "--memory-child", format(n, scientific = FALSE)),
      stdout = TRUE, stderr = FALSE,
      env = c("MALLOC_MMAP_THRESHOLD_=131072", "MALLOC_TRIM_THRESHOLD_=131072")
    ))
    line <- grep("^PEAK_EXTRA ", out, value = TRUE)
    if (length(line) > 0) break
  }
  if (length(line) == 0) {
    cat(sprintf("NOTE: memory measurement for n = %s failed.\n", format(n)))
    return(c(NA_real_, NA_real_))
  }
  as.numeric(strsplit(line[1], " ")[[1]][2:3])
}

# Best elapsed time of `reps` runs of f(); the value of the last run is kept.
time_best <- function(f, reps) {
  best <- Inf
  value <- NULL
  for (r in seq_len(reps)) {
    value <- NULL
    invisible(gc())
    t <- system.time(value <- f(), gcFirst = FALSE)[["elapsed"]]
    best <- min(best, t)
  }
  list(value = value, elapsed = best)
}

# Median elapsed times of `reps` runs of KELVO's f and the peer's g, run in
# turn (f, g, f, g, ...) so that both see the same load on a shared machine;
# g may be NULL (peer not installed). The value of f's last run is kept.
time_pair <- function(f, g, reps) {
  k <- p <- rep(NA_real_, reps)
  value <- NULL
  for (r in seq_len(reps)) {
    value <- NULL
    invisible(gc())
    k[r] <- system.time(value <- f(), gcFirst = FALSE)[["elapsed"]]
    if (!is.null(g)) {
      invisible(gc())
      p[r] <- system.time(g(), gcFirst = FALSE)[["elapsed"]]
    }
  }
  list(value = value, kelvo = stats::median(k), peer = if (is.null(g)) NA_real_ else stats::median(p))
}

# Rows for the combined table of run-all.R, and notes printed below it:
# saved to the file given as `--result FILE`, if any. Columns: bench, n, runs,
# kelvo_s, peer, peer_s, goal (the largest ratio KELVO/peer allowed, NA when
# none), memory (peak extra bytes / reference bytes, NA when not measured),
# memory_goal (text).
save_result <- function(rows, notes = character()) {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match("--result", args)
  if (!is.na(at)) saveRDS(list(rows = rows, notes = notes), args[at + 1])
}

# 1-minute load average: other work on the machine skews every timing.
load_note <- function() {
  load <- tryCatch(scan("/proc/loadavg", what = "", n = 1, quiet = TRUE), error = function(e) "NA")
  cat(sprintf("(load average at start: %s on %d cores)\n", load, parallel::detectCores()))
}

# --- printing ------------------------------------------------------------------

fmt_n <- function(n) formatC(n, format = "g")
fmt_s <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))
fmt_r <- function(x) ifelse(is.na(x), "NA", sprintf("%.3f", x))

print_table <- function(df) {
  print(df, row.names = FALSE, right = FALSE)
  cat("\n")
}
