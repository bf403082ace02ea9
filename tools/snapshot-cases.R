# Shared by tools/snapshot.R and tools/snapshot-r.R: saves the cases a script
# recorded, or compares them with a saved reference, case by case, with
# identical(). "dump" saves without the message, for a side-by-side look.
finish_snapshot <- function(cases, mode, file) {
  if (mode %in% c("save", "dump")) {
    saveRDS(cases, file)
    if (mode == "save") cat(sprintf("saved %d cases to %s\n", length(cases), file))
    return(invisible(TRUE))
  }
  ref <- readRDS(file)
  stopifnot(identical(names(ref), names(cases)))
  same <- vapply(names(ref), function(k) identical(ref[[k]], cases[[k]]), logical(1))
  if (all(same)) {
    cat(sprintf("identical: all %d cases\n", length(same)))
  } else {
    cat("DIFFERENT:", names(same)[!same], "\n")
    quit(status = 1)
  }
}
