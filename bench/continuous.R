# The continuous-treatment study of issue 32: the average dose-response
# curve on the designs of continuous-designs.R, read at the population's
# dose deciles, by WeightIt's continuous weights (each with a weighted spline
# of the outcome on the dose and with g-computation), BART of the outcome,
# the unweighted spline, and KELVO: its weights read as the peers' are, and
# its own curve (kelvo_effect()), with the curve's slope.
#
#   R_LIBS=.Rlib Rscript bench/continuous.R run [designs=linear,nonlinear,spread,interaction,product]
#       [n=1000] [sets=50] [methods=all] [cores=1] [time_limit=120]
#   R_LIBS=.Rlib Rscript bench/continuous.R report [designs=...] [n=...] [methods=...]
#       [format=text|markdown]
#
# `methods` takes fitter names (glm, cbps, ebal, ebal_int, bart, energy,
# kelvo, outcome, naive), "cheap" (glm, cbps, ebal, ebal_int, naive) or
# "all"; `designs=product sets=2` runs one design on its first two data
# sets. Each design x n x data set x fitter is saved on its own under
# bench/continuous-results/; a run skips what is saved, so it can be stopped
# and resumed, and KELVO's rows are added later without refitting the peers.
# The "interaction" design is kept aside while tuning.

options(width = 200, warn = 1)

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_dir", here, envir = globalenv())
  source(file.path(here, "study-common.R"))
  source(file.path(here, "continuous-designs.R"))
  source(file.path(here, "continuous-methods.R"))
}, envir = globalenv())

results_dir <- file.path(bench_dir, "continuous-results")
cheap_fitters <- c("glm", "cbps", "ebal", "ebal_int", "naive")

# --- one data set ---------------------------------------------------------------

result_file <- function(design_name, n, set, fitter) {
  file.path(results_dir, sprintf("%s_n%d_set%03d_%s.rds", design_name, as.integer(n), set, fitter))
}

# One row per curve x dose: the estimate, its interval and the truths (the
# population's curve and the data set's own), with the fitter's balance (the
# largest |weighted correlation| of the dose with the covariates, and with
# their squares and pairwise products), ESS, time and error repeated on each
# row. A skipped fitter gives no rows.
fitter_rows <- function(design, n, set, fitter, run, at) {
  base <- data.frame(design = design$name, n = n, set = set, fitter = fitter)
  if (is.null(run$result)) {
    if (is.na(run$error)) return(NULL)
    return(cbind(base, method = paste(fitter, fitter_curves(fitter), sep = "."), dose = NA_real_, estimate = NA_real_, lower = NA_real_,
                 upper = NA_real_, truth = NA_real_, sample_truth = NA_real_,
                 largest_corr = NA_real_, largest_corr_beyond = NA_real_, ess = NA_real_,
                 time = run$time, error = run$error,
                 warnings = run$warnings, slope = NA_real_, slope_lower = NA_real_,
                 slope_upper = NA_real_, slope_truth = NA_real_))
  }
  d <- run$data
  w <- run$result$weights
  balance <- if (is.null(w)) NA_real_ else largest_correlation(covariate_matrix(d[design$covariates]), d$dose, w)
  beyond <- if (is.null(w)) NA_real_ else largest_beyond_correlation(d[design$covariates], d$dose, w)
  ess <- if (is.null(w)) NA_real_ else kish_ess(w)
  do.call(rbind, lapply(names(run$result$curves), function(name) {
    curve <- run$result$curves[[name]]
    # A curve that comes with its slope (KELVO's) carries it on each row.
    slope <- if (is.null(curve$slope)) list(estimate = NA_real_, conf.int = c(NA_real_, NA_real_)) else
      curve$slope
    cbind(base, method = paste(fitter, name, sep = "."), dose = at, estimate = curve$estimate,
          lower = curve$lower, upper = curve$upper, truth = design$curve(at),
          sample_truth = design$sample_curve(d[design$covariates], at), largest_corr = balance,
          largest_corr_beyond = beyond, ess = ess, time = run$time, error = NA_character_,
          warnings = run$warnings,
          slope = slope$estimate, slope_lower = unname(slope$conf.int[1]),
          slope_upper = unname(slope$conf.int[2]),
          slope_truth = design$slope())
  }))
}

run_data_set <- function(design, n, set, fitters, time_limit) {
  d <- design$simulate(n, continuous_seed(design$name, n, set))
  at <- design$deciles()
  all_fitters <- dose_fitters()
  for (fitter in fitters) {
    # A seed per fitter: its draws do not depend on which others ran before it.
    set.seed(continuous_seed(paste(design$name, fitter), n, set))
    run <- run_fitter(all_fitters[[fitter]], d, design$covariates, at, time_limit)
    run$data <- d
    rows <- fitter_rows(design, n, set, fitter, run, at)
    # Nothing is saved for a skipped fitter, so that it runs once it exists.
    if (!is.null(rows)) saveRDS(rows, result_file(design$name, n, set, fitter))
  }
  invisible(TRUE)
}

available_fitters <- function(fitters) {
  needed <- vapply(fitters, fitter_package, "")
  missing <- !is.na(needed) & !vapply(needed, function(p) is.na(p) || nzchar(system.file(package = p)), TRUE)
  if (any(missing)) cat("skipped, package missing:", paste0(fitters[missing], " (", needed[missing], ")"), "\n")
  fitters[!missing]
}

run_study <- function(options) {
  dir.create(results_dir, showWarnings = FALSE)
  fitters <- available_fitters(options$methods)
  started <- proc.time()[["elapsed"]]
  for (n in options$n) for (name in options$designs) {
    design <- continuous_designs[[name]]
    design$curve(design$deciles())  # the truth sample once, before forking
    design$slope()
    todo <- Filter(function(set) {
      !all(file.exists(result_file(name, n, set, fitters)))
    }, seq_len(options$sets))
    done <- parallel::mclapply(todo, function(set) {
      missing <- fitters[!file.exists(result_file(name, n, set, fitters))]
      run_data_set(design, n, set, missing, options$time_limit)
    }, mc.cores = options$cores, mc.preschedule = FALSE)
    failed <- vapply(done, inherits, logical(1), "try-error")
    if (any(failed)) stop("a data set's run failed: ", as.character(done[[which(failed)[1]]]))
    cat(sprintf("[%6.0fs] %-12s n = %-5d %d data sets run\n", proc.time()[["elapsed"]] - started,
                name, n, length(todo)))
    flush.console()
  }
}

# --- the report -----------------------------------------------------------------

read_results <- function(options) {
  files <- list.files(results_dir, pattern = "\\.rds$", full.names = TRUE)
  rows <- do.call(rbind, lapply(files, function(file) {
    saved <- readRDS(file)
    # Rows saved before the slope or the squares' and products' balance
    # were recorded have none.
    for (column in c("slope", "slope_lower", "slope_upper", "slope_truth", "largest_corr_beyond")) {
      if (is.null(saved[[column]])) saved[[column]] <- rep(NA_real_, nrow(saved))
    }
    saved
  }))
  if (is.null(rows)) stop("no results saved under ", results_dir, call. = FALSE)
  rows[rows$design %in% options$designs & rows$n %in% options$n &
         rows$fitter %in% options$methods & rows$set <= options$sets, ]
}

# Per design x n x method: the RMSE of the curve over doses and data sets,
# the mean over doses of the absolute pointwise bias, the pointwise coverage
# and width of the 95% interval (of the population's curve), the mean
# largest |weighted correlation| with the covariates and with their squares
# and products, the mean ESS and the seconds per data set.
summarise_curve <- function(g) {
  ok <- !is.na(g$estimate)
  error <- g$estimate[ok] - g$truth[ok]
  bias <- tapply(error, g$dose[ok], mean)
  covered <- g$lower[ok] <= g$truth[ok] & g$truth[ok] <= g$upper[ok]
  per_set <- g[!duplicated(g$set), ]
  data.frame(design = g$design[1], n = g$n[1], method = g$method[1],
             sets = length(unique(g$set[ok])), failed = sum(is.na(per_set$estimate)),
             rmse = sqrt(mean(error^2)), abs_bias = mean(abs(bias)),
             coverage = if (all(is.na(covered))) NA_real_ else mean(covered),
             width = mean(g$upper[ok] - g$lower[ok]),
             largest_corr = mean(per_set$largest_corr, na.rm = TRUE),
             largest_corr_beyond = mean(per_set$largest_corr_beyond, na.rm = TRUE),
             ess = mean(per_set$ess, na.rm = TRUE), seconds = mean(per_set$time))
}

# The ratio of each RMSE to the best peer's on the same design and n; the
# naive spline is a floor, not a peer, and KELVO is not its own peer.
summarise_study <- function(rows) {
  summary <- do.call(rbind, lapply(split(rows, list(rows$design, rows$n, rows$method), drop = TRUE),
                                   summarise_curve))
  peer <- !grepl("^(kelvo|naive)", summary$method) & summary$failed <= 0.1 * (summary$sets + summary$failed)
  key <- paste(summary$design, summary$n)
  best <- tapply(ifelse(peer, summary$rmse, NA), key, function(x) {
    if (all(is.na(x))) NA_real_ else min(x, na.rm = TRUE)
  })
  summary$vs_best_peer <- summary$rmse / best[key]
  summary[order(match(summary$design, names(continuous_designs)), summary$n, summary$rmse), ]
}

print_study <- function(summary, format) {
  shown <- summary
  for (column in c("rmse", "abs_bias", "width", "largest_corr", "largest_corr_beyond",
                   "vs_best_peer")) {
    shown[[column]] <- sprintf("%.3f", shown[[column]])
  }
  shown$coverage <- ifelse(is.na(shown$coverage), "-", sprintf("%.2f", shown$coverage))
  shown$width[shown$coverage == "-"] <- "-"
  shown$largest_corr[shown$largest_corr %in% c("NA", "NaN")] <- "-"
  shown$largest_corr_beyond[shown$largest_corr_beyond %in% c("NA", "NaN")] <- "-"
  shown$ess <- ifelse(is.nan(shown$ess), "-", sprintf("%.0f", shown$ess))
  shown$seconds <- sprintf("%.1f", shown$seconds)
  if (format == "markdown") print_markdown(shown) else print_plain(shown)
}

# The slope of the curve, for the methods that give one: its RMSE, bias and
# the coverage and width of its 95% interval, one value per data set.
summarise_slopes <- function(rows) {
  rows <- rows[!is.na(rows$slope), ]
  if (!nrow(rows)) return(NULL)
  per_set <- rows[!duplicated(rows[c("design", "n", "method", "set")]), ]
  do.call(rbind, lapply(split(per_set, list(per_set$design, per_set$n, per_set$method), drop = TRUE),
                        function(g) {
    error <- g$slope - g$slope_truth
    data.frame(design = g$design[1], n = g$n[1], method = g$method[1], sets = nrow(g),
               truth = sprintf("%.3f", g$slope_truth[1]), rmse = sprintf("%.3f", sqrt(mean(error^2))),
               bias = sprintf("%.3f", mean(error)),
               coverage = sprintf("%.2f", mean(g$slope_lower <= g$slope_truth &
                                                 g$slope_truth <= g$slope_upper)),
               width = sprintf("%.3f", mean(g$slope_upper - g$slope_lower)))
  }))
}

print_truths <- function(designs) {
  for (name in designs) {
    design <- continuous_designs[[name]]
    at <- design$deciles()
    cat(sprintf("%s (%s): %s\n  deciles %s\n  mu(a)   %s\n  average derivative %.3f, slope %.3f\n",
                name, design$role, design$about, paste(sprintf("%6.2f", at), collapse = " "),
                paste(sprintf("%6.2f", design$curve(at)), collapse = " "), design$average_derivative(),
                design$slope()))
  }
  cat("\n")
}

# --- command line ---------------------------------------------------------------

study_options <- function(args) {
  parsed <- parse_command_line(args, c("designs", "n", "sets", "methods", "cores", "time_limit",
                                       "format"))
  value <- parsed$value
  methods <- value("methods", "all")
  known <- names(dose_fitters())
  methods <- unique(unlist(lapply(methods, function(m) switch(m, all = known, cheap = cheap_fitters, m))))
  options <- list(command = parsed$command, designs = value("designs", names(continuous_designs)),
                  n = as.integer(value("n", 1000)), sets = as.integer(value("sets", 50)),
                  methods = methods, cores = as.integer(value("cores", 1)),
                  time_limit = as.numeric(value("time_limit", 120)),
                  format = value("format", "text"))
  bad <- c(setdiff(options$designs, names(continuous_designs)), setdiff(options$methods, known))
  if (length(bad)) stop("unknown design(s) or method(s): ", paste(bad, collapse = ", "), call. = FALSE)
  if (anyNA(options$n) || any(options$n < 50) || is.na(options$sets) || options$sets < 1 ||
      is.na(options$cores) || options$cores < 1 || is.na(options$time_limit)) {
    stop("n >= 50, sets >= 1, cores >= 1 and time_limit are numbers", call. = FALSE)
  }
  options
}

main <- function() {
  options <- study_options(commandArgs(trailingOnly = TRUE))
  if (options$command == "run") run_study(options)
  print_truths(options$designs)
  rows <- read_results(options)
  print_study(summarise_study(rows), options$format)
  slopes <- summarise_slopes(rows)
  if (!is.null(slopes)) {
    cat("\nThe slope of the curve, Cov(A, mu(A)) / Var(A)\n")
    if (options$format == "markdown") print_markdown(slopes) else print_plain(slopes)
  }
}

if (sys.nframe() == 0) main()
