# What `verbose = TRUE` prints: labelled stages of a fit or of an effect
# estimate, as messages (suppressMessages() mutes them), in scripts as in a
# console. A stage of many steps (folds, chains, outcome models, bootstrap
# replicates) reports its finished steps with the time spent and an
# estimate of the time left.

# Says that a stage starts, such as "kelvo: balance step".
report_stage <- function(verbose, text) {
  if (verbose) message(text)
  invisible()
}

# A function to call once per finished step of a stage of `steps` steps:
# it prints "label k of K (elapsed 3.1 s, about 4.6 s left)", the time left
# from the mean time per finished step so far. A long stage prints about
# ten such lines, not one per step, and always its last one.
step_reporter <- function(label, steps, clock = function() proc.time()[["elapsed"]]) {
  started <- clock()
  done <- 0L
  every <- max(1L, ceiling(steps / 10))
  function() {
    done <<- done + 1L
    if (done %% every != 0L && done != steps) return(invisible())
    elapsed <- clock() - started
    left <- elapsed / done * max(0, steps - done)
    message(sprintf("%s %d of %d (elapsed %.1f s, about %.1f s left)",
                    label, done, steps, elapsed, left))
    invisible()
  }
}

# Runs `expr`; with `verbose`, reports each finished step of the first
# stage it starts (a seeded_lapply(), whose tasks signal progressr steps).
# Tasks on other workers are heard as future relays their steps, so the
# lines come as the tasks finish, whatever the plan.
with_step_reports <- function(verbose, label, expr) {
  if (!verbose) return(expr)
  listen_for_steps(label, expr)
}

# The listening half of with_step_reports(); while it is on the stack,
# progress is signalled even where progressr would render none (scripts),
# and KELVO adds no bar of its own: these lines take its place.
listen_for_steps <- function(label, expr) {
  stage <- NULL
  report <- NULL
  withCallingHandlers(expr, progression = function(p) {
    if (is.null(stage)) {
      if (identical(p$type, "initiate")) {
        stage <<- p$progressor_uuid
        report <<- step_reporter(label, p$steps)
      }
    } else if (identical(p$progressor_uuid, stage) && identical(p$type, "update")) {
      report()
    }
  })
}

# TRUE where a verbose caller listens for steps (listen_for_steps()).
listening_for_steps <- function() on_call_stack(listen_for_steps)
