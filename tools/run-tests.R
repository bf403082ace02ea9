# Run the testthat suite against the installed package and finish with a
# one-line summary: "N passed, N failed[, N skipped]".
# Exit status: 0 if everything passed, 1 on any failure, error or no tests.
# Usage: Rscript tools/run-tests.R [test_dir] [package]
#   (defaults: tests/testthat KELVO; the arguments exist to test this runner)

options(warn = 1)  # print warnings as they happen, never after the summary line
# The whole suite runs here, the slower tests that skip on CRAN included.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

args <- commandArgs(trailingOnly = TRUE)
test_path <- if (length(args) >= 1) args[[1]] else "tests/testthat"
pkg <- if (length(args) >= 2) args[[2]] else "KELVO"

finish <- function(passed, failed, skipped = 0L, note = NULL) {
  if (!is.null(note)) message(note)
  flush(stderr())
  line <- sprintf("%d passed, %d failed", as.integer(passed), as.integer(failed))
  if (skipped > 0) line <- sprintf("%s, %d skipped", line, as.integer(skipped))
  cat(line, "\n", sep = "")
  flush(stdout())
  quit(save = "no", status = if (failed > 0) 1L else 0L)
}

tryCatch({
  suppressPackageStartupMessages({
    library(testthat)
    library(pkg, character.only = TRUE)
  })
  if (length(list.files(test_path, pattern = "^test.*\\.[rR]$")) == 0) {
    finish(0, 1, note = sprintf("no tests ran (no test files in %s)", test_path))
  }

  res <- test_dir(test_path,
                  reporter = ProgressReporter$new(show_praise = FALSE),
                  stop_on_failure = FALSE,
                  package = pkg, load_package = "installed")
  df <- as.data.frame(res)

  passed  <- sum(df$passed)
  failed  <- sum(df$failed) + sum(df$error)  # errors inside test blocks count as failures
  skipped <- sum(df$skipped)
  if (passed + failed + skipped == 0) finish(0, 1, note = "no tests ran")
  finish(passed, failed, skipped)
}, error = function(e) {
  finish(0, 1, note = paste("test runner error:", conditionMessage(e)))
})
