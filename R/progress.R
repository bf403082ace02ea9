# What `verbose` prints: labelled stages of a fit or of an effect
# estimate, as messages (suppressMessages() mutes them), in scripts as in a
# console. A stage of many steps (folds, chains, outcome models, bootstrap
# replicates) reports its finished steps with the time spent and an
# estimate of the time left. `verbose = NA` (kelvo_effect()'s default)
# reports a stage only once it looks like taking more than quiet_seconds().

# Says that a stage starts, such as "kelvo: balance step" (`verbose` TRUE
# only: the start of a stage says nothing about how long it will take).
report_stage <- function(verbose, text) {
  if (isTRUE(verbose)) message(text)
  invisible()
}

# How long a stage may run before `verbose = NA` reports it, in seconds;
# the option lets the tests lower it.
quiet_seconds <- function() getOption("KELVO.quiet_seconds", 10)

# The clock the stages are timed by; the option lets the tests fake it.
progress_clock <- function() {
  clock <- getOption("KELVO.progress_clock")
  if (is.function(clock)) clock() else proc.time()[["elapsed"]]
}

# A function to call once per finished step of a stage of `steps` steps:
# it prints "label k of K (elapsed 3.1 s, about 4.6 s left)", the time left
# from the mean time per finished step so far. A long stage prints about
# ten such lines, not one per step, and always its last one. With `quiet`
# (seconds) it stays silent until the stage's elapsed and projected time
# together pass `quiet`, and then speaks to its end.
step_reporter <- function(label, steps, clock = progress_clock, quiet = NULL) {
  started <- clock()
  done <- 0L
  every <- max(1L, ceiling(steps / 10))
  speaking <- is.null(quiet)
  function() {
    done <<- done + 1L
    if (!speaking) {
      elapsed <- clock() - started
      speaking <<- elapsed / done * steps > quiet
    }
    if (!speaking || (done %% every != 0L && done != steps)) return(invisible())
    elapsed <- clock() - started
    left <- elapsed / done * max(0, steps - done)
    message(sprintf("%s %d of %d (elapsed %.1f s, about %.1f s left)",
                    label, done, steps, elapsed, left))
    invisible()
  }
}

# Runs `expr`; with `verbose` TRUE, reports each finished step of the first
# stage it starts (a seeded_lapply(), whose tasks signal progressr steps),
# with NA only a stage that runs long (step_reporter()'s `quiet`). Tasks on
# other workers are heard as future relays their steps, so the lines come
# as the tasks finish, whatever the plan. `reporter(steps)` may give the
# reporter instead, to count several calls' steps as one stage.
with_step_reports <- function(verbose, label, expr, reporter = NULL) {
  if (isFALSE(verbose)) return(expr)
  if (is.null(reporter)) reporter <- stage_reporter(verbose, label)
  listen_for_steps(expr, reporter)
}

# A function of a stage's step count that gives its step_reporter() as
# `verbose` (TRUE or NA) asks.
stage_reporter <- function(verbose, label) {
  function(steps) step_reporter(label, steps, quiet = if (is.na(verbose)) quiet_seconds())
}

# The listening half of with_step_reports(); while it is on the stack,
# progress is signalled even where progressr would render none (scripts),
# and KELVO adds no bar of its own: these lines take its place.
listen_for_steps <- function(expr, reporter) {
  stage <- NULL
  report <- NULL
  withCallingHandlers(expr, progression = function(p) {
    if (is.null(stage)) {
      if (identical(p$type, "initiate")) {
        stage <<- p$progressor_uuid
        report <<- reporter(p$steps)
      }
    } else if (identical(p$progressor_uuid, stage) && identical(p$type, "update")) {
      report()
    }
  })
}

# TRUE where a verbose caller listens for steps (listen_for_steps()).
listening_for_steps <- function() on_call_stack(listen_for_steps)
