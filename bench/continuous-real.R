# A real continuous exposure: the NHEFS smokers of causaldata, cigarettes
# smoked per day in 1971 (smokeintensity, up to 25 a day as the textbook
# example keeps them) against the weight change from 1971 to 1982 (wt82_71),
# adjusted for sex, race, age, education, years of smoking, exercise,
# activity and the 1971 weight. Prints each method's curve on a grid of
# doses and the balance its weights reach; there is no truth to score.
#
#   R_LIBS=.Rlib Rscript bench/continuous-real.R [methods=all|cheap|glm,ebal,...] [time_limit=300]

options(width = 200, warn = 1)

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "study-common.R"))
  source(file.path(here, "continuous-methods.R"))
}, envir = globalenv())

nhefs_covariates <- c("sex", "race", "age", "education", "smokeyrs", "exercise", "active", "wt71")

nhefs_dose_data <- function() {
  data("nhefs", package = "causaldata", envir = environment())
  d <- as.data.frame(nhefs)
  d <- d[!is.na(d$wt82_71) & d$smokeintensity <= 25, c("smokeintensity", "wt82_71", nhefs_covariates)]
  names(d)[1:2] <- c("dose", "y")
  for (column in names(d)) attr(d[[column]], "label") <- NULL
  d
}

real_options <- function(args) {
  parsed <- parse_command_line(args, c("methods", "time_limit"))
  known <- names(dose_fitters())
  methods <- parsed$value("methods", "all")
  methods <- unique(unlist(lapply(methods, function(m) {
    switch(m, all = known, cheap = c("glm", "cbps", "ebal", "naive"), m)
  })))
  bad <- setdiff(methods, known)
  if (length(bad)) stop("unknown method(s): ", paste(bad, collapse = ", "), call. = FALSE)
  list(methods = methods, time_limit = as.numeric(parsed$value("time_limit", 300)))
}

main <- function() {
  options <- real_options(commandArgs(trailingOnly = TRUE))
  d <- nhefs_dose_data()
  # The deciles tie at 5, 10, 15 and 20 (smokers round to packs), so the
  # curve is read on a grid over the whole range instead.
  at <- c(2, 5, 10, 15, 20, 25)
  M <- covariate_matrix(d[nhefs_covariates])
  cat(sprintf("NHEFS: %d smokers of up to 25 cigarettes a day; largest unweighted |correlation| %.3f\n\n",
              nrow(d), largest_correlation(M, d$dose, rep(1, nrow(d)))))
  curves <- list()
  balance <- list()
  for (fitter in options$methods) {
    package <- fitter_package(fitter)
    if (!is.na(package) && !nzchar(system.file(package = package))) next
    set.seed(1)  # each fitter's own draws, whichever ran before it
    run <- run_fitter(dose_fitters()[[fitter]], d, nhefs_covariates, at, options$time_limit)
    if (is.null(run$result)) {
      cat(fitter, if (is.na(run$error)) "skipped: it gives no curve yet" else paste("failed:", run$error), "\n")
      next
    }
    w <- run$result$weights
    for (name in names(run$result$curves)) {
      method <- paste(fitter, name, sep = ".")
      curve <- run$result$curves[[name]]
      curves[[method]] <- sprintf("%.2f (%.2f, %.2f)", curve$estimate, curve$lower, curve$upper)
    }
    balance[[fitter]] <- data.frame(
      method = fitter,
      largest_corr = if (is.null(w)) "-" else sprintf("%.3f", largest_correlation(M, d$dose, w)),
      ess = if (is.null(w)) "-" else sprintf("%.0f", kish_ess(w)),
      seconds = sprintf("%.1f", run$time))
  }
  cat("Weight change (kg) by cigarettes a day, with 95% intervals\n")
  table <- do.call(rbind, curves)
  colnames(table) <- paste(at, "a day")
  print_plain(data.frame(method = names(curves), table, check.names = FALSE))
  cat("Balance of the weights (largest |weighted correlation| with the exposure, cobalt's definition)\n")
  print_plain(do.call(rbind, balance))
}

if (sys.nframe() == 0) main()
