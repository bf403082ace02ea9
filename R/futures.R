# Work spread over the user's future::plan(): chains, bootstrap replicates.
# Every task gets its own random stream, derived from one draw of the
# caller's generator, so that results reproduce under set.seed() whatever
# the plan.

# FUN(1), ..., FUN(n) as futures, each with its own L'Ecuyer-CMRG stream.
# The caller's generator, kind included, is left as that one draw leaves it:
# futures run in this session would otherwise leave their own kind behind.
# `chunk_size` NULL sends one chunk of tasks per worker, for many small tasks.
# Each finished task is a step of progress (see with_progress_bar()).
seeded_lapply <- function(n, FUN, ..., chunk_size = 1L) {
  start <- sample.int(.Machine$integer.max, 1L)
  restore <- save_random_state()
  on.exit(restore())
  RNGkind("L'Ecuyer-CMRG")
  set.seed(start)
  seeds <- vector("list", n)
  seed <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  with_progress_bar(n, run_seeded_tasks(n, FUN, ..., seeds = seeds, chunk_size = chunk_size))
}

# The futures of seeded_lapply(); the progressor lives in this frame, so that
# it starts and finishes inside any progress bar around the call. Its own
# arguments follow the dots, so that a task's argument named, say, `s` is
# not taken for `seeds`.
run_seeded_tasks <- function(n, FUN, ..., seeds, chunk_size) {
  # The tasks need the design, whatever its size: future's default cap on
  # what a future may carry (500 MiB) would stop a fit of some six million
  # rows. A cap the user set stays.
  if (is.null(getOption("future.globals.maxSize"))) {
    old <- options(future.globals.maxSize = Inf)
    on.exit(options(old))
  }
  # A verbose caller hears the steps even where progressr renders none.
  step <- progressr::progressor(steps = n, enable = progress_signalled())
  future.apply::future_lapply(seq_len(n), stepping_task(FUN, step), ..., future.seed = seeds,
                              future.chunk.size = chunk_size)
}

# FUN as a task that signals a step when it is done. The futures carry the
# task with its environment: built here, that holds FUN and the progressor
# only, not run_seeded_tasks()'s frame, whose dots (the design, say) would
# travel a second time beside the tasks' arguments.
stepping_task <- function(FUN, step) {
  force(FUN)
  force(step)
  function(i, ...) {
    value <- FUN(i, ...)
    step()
    value
  }
}

# Progress. Folds, chains, replicates and outcome models signal a progressr
# step each; whoever asked for progress (progressr::handlers(global = TRUE),
# or progressr::with_progress() around the call) sees every step, on any
# backend. Nobody asking, long work in an interactive session still gets a
# bar, as users of future-based packages expect: `expr` then runs inside
# with_progress() with the user's handlers (a text bar unless they chose
# another), which shows only once the work has run for two seconds, so
# quick calls stay silent. (progressr sets its own delay option to 0 when
# it loads, so a user's choice cannot be told from it; asking for progress
# as above shows every step at once.)
with_progress_bar <- function(steps, expr) {
  if (!progress_bar_wanted(steps)) return(expr)
  old <- options(progressr.enable_after = 2)
  on.exit(options(old))
  progressr::with_progress(expr)
}

# Whether to add that bar: for work of several steps, where progressr
# renders progress at all (option progressr.enable, by default only in an
# interactive session: never in scripts, tests or checks unless asked), and
# not where the user reports progress already, whose bars would double, nor
# where `verbose` prints its lines (with_step_reports()), which a bar would
# write over.
progress_bar_wanted <- function(steps, enabled = getOption("progressr.enable", interactive()),
                                global = progressr::handlers(global = NA),
                                reporting = inside_with_progress() || listening_for_steps()) {
  steps >= 2 && isTRUE(enabled) && !isTRUE(global) && !reporting
}

# Whether progress steps are signalled at all: where progressr renders
# them, or where a verbose caller listens for them.
progress_signalled <- function() {
  isTRUE(getOption("progressr.enable", TRUE)) || listening_for_steps()
}

# TRUE inside a progressr::with_progress() call: the user's, or a bar of
# ours around a stage that runs another (a bootstrap on a sequential plan).
inside_with_progress <- function() on_call_stack(progressr::with_progress)

# TRUE where `fun` is running, at any depth of the calls that led here.
on_call_stack <- function(fun) {
  any(vapply(seq_len(sys.nframe()), function(i) identical(sys.function(i), fun), logical(1L)))
}

# A function that puts R's generator back as it is now.
save_random_state <- function() {
  kinds <- RNGkind()
  saved <- get(".Random.seed", envir = globalenv())
  function() {
    RNGkind(kinds[[1L]], kinds[[2L]], kinds[[3L]])
    assign(".Random.seed", saved, envir = globalenv())
  }
}
