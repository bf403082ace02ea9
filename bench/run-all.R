# Runs the three speed benchmarks (boosting.R, evaluate.R, backfitting.R), each
# in its own R process against the same library, shows their own output, and
# ends with one table: each bench, KELVO's time, the peer's time, their ratio
# against the goal, and peak memory against its reference.
#
# Run:  R_LIBS=.Rlib Rscript bench/run-all.R      (or: make bench)

options(width = 200)  # the summary table on one line per bench
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
scripts <- c("boosting.R", "evaluate.R", "backfitting.R")

results <- list()
notes <- character()
for (script in scripts) {
  out <- tempfile(fileext = ".rds")
  cat(sprintf("==== %s ====\n", script))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(file.path(here, script)),
                                                           "--result", shQuote(out)))
  if (status != 0 || !file.exists(out)) {
    cat(sprintf("NOTE: %s failed (status %s); its rows are missing.\n", script, status))
    next
  }
  saved <- readRDS(out)
  unlink(out)
  results[[script]] <- saved$rows
  notes <- c(notes, saved$notes)
}
if (length(results) == 0) stop("no benchmark produced results")
res <- do.call(rbind, results)

ratio <- res$kelvo_s / res$peer_s
met <- ifelse(is.na(res$goal) | is.na(ratio), "-", ifelse(ratio <= res$goal, "yes", "NO"))
load <- tryCatch(scan("/proc/loadavg", what = "", n = 1, quiet = TRUE), error = function(e) "NA")
cat(sprintf("\n==== Summary (times: elapsed seconds; load average now %s on %d cores) ====\n\n",
            load, parallel::detectCores()))
print(data.frame(
  bench = res$bench, n = formatC(res$n, format = "g"), runs = res$runs,
  KELVO_s = sprintf("%.3f", res$kelvo_s), peer = res$peer,
  peer_s = ifelse(is.na(res$peer_s), "NA", sprintf("%.3f", res$peer_s)),
  ratio = ifelse(is.na(ratio), "NA", sprintf("%.3f", ratio)),
  goal = ifelse(is.na(res$goal), "-", paste("<=", res$goal)), met = met,
  peak_over_ref = ifelse(is.na(res$memory), "-", sprintf("%.2f", res$memory)),
  memory_goal = res$memory_goal
), row.names = FALSE, right = FALSE)
if (length(notes)) cat("\n", paste(notes, collapse = "\n"), "\n", sep = "")
cat("\nTimes are medians of the runs shown, KELVO and the peer run in turn in one process.\n")
