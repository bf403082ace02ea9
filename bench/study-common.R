# What the weighting study (study.R) and the effect study (effects.R) share:
# the chunks of data sets saved one file per design x n x chunk x method x
# estimand, the covariate matrix and weights the peers take, and the printers
# of the reports. Sourced by both after study-designs.R; `results_dir` and
# `run_data_set()` are each script's own.

chunk_file <- function(design_name, n, sets, method, estimand) {
  file.path(results_dir, sprintf("%s_n%d_%s_%s_sets%03d-%03d.rds", design_name, as.integer(n),
                                 method, estimand, min(sets), max(sets)))
}

# Covariates as numbers: every level of a factor a column of its own.
covariate_matrix <- function(X) {
  factors <- names(X)[vapply(X, is.factor, logical(1))]
  contrasts <- lapply(X[factors], function(f) stats::contrasts(f, contrasts = FALSE))
  M <- stats::model.matrix(~ . - 1, data = X, contrasts.arg = if (length(factors)) contrasts)
  attr(M, "assign") <- attr(M, "contrasts") <- NULL
  M
}

kish_ess <- function(w) sum(w)^2 / sum(w^2)

print_markdown <- function(df) {
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df))) {
    cat("| ", paste(vapply(df[i, ], as.character, ""), collapse = " | "), " |\n", sep = "")
  }
  cat("\n")
}

# Plain printing as bench-utils.R's print_table() does; that file is not
# sourced here because it attaches KELVO, which a report does not need.
print_plain <- function(df) {
  print(df, row.names = FALSE, right = FALSE)
  cat("\n")
}

run_chunk <- function(design, n, sets, tasks, cores, time_limit) {
  rows <- parallel::mclapply(sets, function(set) run_data_set(design, n, set, tasks, time_limit),
                             mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(rows, inherits, logical(1), "try-error")
  if (any(failed)) stop("a data set's run failed: ", as.character(rows[[which(failed)[1]]]))
  rows <- do.call(rbind, rows)
  for (i in seq_len(nrow(tasks))) {
    part <- rows[rows$method == tasks$method[i] & rows$estimand == tasks$estimand[i], ]
    saveRDS(part, chunk_file(design$name, n, sets, tasks$method[i], tasks$estimand[i]))
  }
  rows
}

# The package may be in the middle of a reinstall (its folder is then
# missing for a minute or two): wait for it rather than skip KELVO's fits.
wait_for_kelvo <- function(minutes = 15) {
  for (i in seq_len(minutes)) {
    if (nzchar(system.file(package = "KELVO"))) return(invisible(TRUE))
    if (i == 1) cat("KELVO is not installed (yet); waiting up to", minutes, "minutes\n")
    Sys.sleep(60)
  }
  invisible(FALSE)
}

weights_formula <- function(covariates) reformulate(covariates, response = "treat")

# Weights a difference in means can use: one finite, non-negative weight per
# row, with positive total weight in each group.
weights_problem <- function(w, treat) {
  if (is.null(w)) return("no weights returned")
  if (length(w) != length(treat)) return("wrong number of weights")
  if (any(!is.finite(w)) || any(w < 0)) return("weights not finite and non-negative")
  if (sum(w[treat == 1]) <= 0 || sum(w[treat == 0]) <= 0) return("a group has zero total weight")
  NA_character_
}

# Every chunk of data sets of every design and n that has (method, estimand)
# pairs not saved yet, with a progress line per chunk (chunk_summary() is
# each script's own).
run_chunks <- function(options, methods) {
  started <- proc.time()[["elapsed"]]
  chunks <- split(seq_len(options$sets), ceiling(seq_len(options$sets) / options$chunk))
  for (n in options$n) for (name in options$designs) for (sets in chunks) {
    design <- study_designs[[name]]
    tasks <- missing_tasks(design, n, sets, methods, options$estimands)
    if (nrow(tasks) == 0) next
    rows <- run_chunk(design, n, sets, tasks, options$cores, options$time_limit)
    cat(sprintf("[%6.0fs] %-12s n = %-5d sets %d-%d: %s\n", proc.time()[["elapsed"]] - started,
                name, n, min(sets), max(sets), chunk_summary(rows)))
    flush.console()
  }
}

# Each method's RMSE over the best peer's on the same design, n and
# estimand, `is_peer(method)` telling the peers. A peer that failed on more
# than `most_failed` of the data sets is not a candidate: its RMSE over the
# runs that survived flatters it.
add_peer_ratio <- function(summary, is_peer, most_failed = 0.1) {
  key <- paste(summary$design, summary$n, summary$estimand)
  candidate <- is_peer(summary$method) & !is.na(summary$rmse) &
    summary$failed <= most_failed * summary$sets
  best <- tapply(ifelse(candidate, summary$rmse, NA), key, function(x)
    if (all(is.na(x))) NA_real_ else min(x, na.rm = TRUE))
  best_name <- tapply(seq_along(key), key, function(i) {
    peers <- i[candidate[i]]
    if (length(peers) == 0) NA_character_ else summary$method[peers[which.min(summary$rmse[peers])]]
  })
  summary$vs_best_peer <- summary$rmse / best[key]
  summary$best_peer <- best_name[key]
  summary$best_rmse <- best[key]
  summary
}

# One row per design x n x estimand x method (summarise_method() is each
# script's own), with the ratio to the best peer, in the order the designs
# and methods are listed; `truth(design, estimand, method)` gives the true
# effect.
summarise_results <- function(rows, truth, is_peer) {
  groups <- split(rows, list(rows$design, rows$n, rows$estimand, rows$method), drop = TRUE)
  summary <- do.call(rbind, lapply(groups, function(g)
    summarise_method(g, truth(g$design[1], g$estimand[1], g$method[1]))))
  summary <- add_peer_ratio(summary, is_peer)
  order_by <- order(match(summary$design, names(study_designs)), summary$n,
                    summary$estimand, match(summary$method, all_method_names()))
  summary[order_by, ]
}

# The command (`run` or `report`) and the key=value options after it, lists
# comma-separated; unknown keys and commands are refused. Returns the
# command and value(key, default), the given value split at commas or the
# default.
parse_command_line <- function(args, known) {
  command <- if (length(args) && !grepl("=", args[1])) args[1] else "run"
  pairs <- args[grepl("=", args)]
  given <- stats::setNames(sub("^[^=]*=", "", pairs), sub("=.*$", "", pairs))
  unknown <- setdiff(names(given), known)
  if (length(unknown)) stop("unknown option(s): ", paste(unknown, collapse = ", "),
                            "; known: ", paste(known, collapse = ", "), call. = FALSE)
  if (!command %in% c("run", "report")) stop("the command is `run` or `report`, not ", command,
                                             call. = FALSE)
  list(command = command, value = function(key, default) {
    if (is.na(given[key])) default else strsplit(given[[key]], ",")[[1]]
  })
}

# The checks the study scripts share on their options: `methods` the known
# method names (`hint` adds to the message what else may be named), and
# `sets` required unless a report may show every data set saved.
check_study_options <- function(options, methods, hint = "", sets_required = TRUE) {
  bad <- setdiff(options$designs, names(study_designs))
  if (length(bad)) stop("unknown design(s): ", paste(bad, collapse = ", "), "; known: ",
                        paste(names(study_designs), collapse = ", "), call. = FALSE)
  bad <- setdiff(options$methods, methods)
  if (length(bad)) stop("unknown method(s): ", paste(bad, collapse = ", "), "; known: ",
                        paste(methods, collapse = ", "), hint, call. = FALSE)
  if (!all(options$estimands %in% c("ATT", "ATE"))) stop("estimands are ATT and ATE", call. = FALSE)
  if (anyNA(options$n) || any(options$n < 50)) stop("n must be numbers of rows >= 50", call. = FALSE)
  if ((sets_required && is.na(options$sets)) || isTRUE(options$sets < 1) ||
      is.na(options$chunk) || options$chunk < 1) {
    stop("sets and chunk must be positive whole numbers", call. = FALSE)
  }
  if (is.na(options$cores) || options$cores < 1) stop("cores must be 1 or 2", call. = FALSE)
  if (is.na(options$time_limit) || options$time_limit <= 0) {
    stop("time_limit must be a positive number of seconds", call. = FALSE)
  }
  if (!options$format %in% c("text", "markdown")) stop("format is text or markdown", call. = FALSE)
  options
}

# Runs f(); returns its value (NULL when it failed), the elapsed seconds, the
# error message and the warnings it gave. A step that runs past `time_limit`
# seconds is stopped and counted as failed: some peers' solvers can search
# for hours on balance constraints that no weights can meet.
run_step <- function(f, time_limit) {
  warnings <- character()
  error <- NA_character_
  on.exit(setTimeLimit())
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = time_limit)
  value <- withCallingHandlers(
    tryCatch(f(), error = function(e) {
      error <<- conditionMessage(e)
      NULL
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  setTimeLimit()
  list(value = value, seconds = proc.time()[["elapsed"]] - started, error = error,
       warnings = unique(warnings))
}
