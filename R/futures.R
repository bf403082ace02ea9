# Work spread over the user's future::plan(): chains, bootstrap replicates.
# Every task gets its own random stream, derived from one draw of the
# caller's generator, so that results reproduce under set.seed() whatever
# the plan.

# FUN(1), ..., FUN(n) as futures, each with its own L'Ecuyer-CMRG stream.
# The caller's generator, kind included, is left as that one draw leaves it:
# futures run in this session would otherwise leave their own kind behind.
# `chunk_size` NULL sends one chunk of tasks per worker, for many small tasks.
# Each finished task is a step of progress, which progressr reports from any
# backend once the user asks for it (progressr::handlers(global = TRUE), or
# progressr::with_progress()); otherwise nothing is shown.
seeded_lapply <- function(n, FUN, ..., chunk_size = 1L) {
  step <- progressr::progressor(steps = n)
  task <- function(i, ...) {
    value <- FUN(i, ...)
    step()
    value
  }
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
  future.apply::future_lapply(seq_len(n), task, ..., future.seed = seeds,
                              future.chunk.size = chunk_size)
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
