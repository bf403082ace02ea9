# What each kind of fit offers is one table (method x number of groups); the
# verbs refuse what it does not offer, alone or in combination, each with
# the table's own reason. The tests walk the table itself, both ways: every
# value a kind offers is accepted, and every value or combination it
# refuses is refused with the table's reason before any model is fitted, so
# that an option refused somewhere else, refused late, or listed but never
# refused shows up.

# Fits of every kind on small data (and those a few refusals need), the
# data they were fitted on and how each verb is asked for one value of one
# option, with fast settings for the rest.
capability_fixture <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    frame <- simulate_frame(300)
    # A positive outcome, so that every measure but the odds ratio applies,
    # and a 0/1 one for the odds ratio.
    frame$y <- withr_seed(5, exp(frame$x1 / 2) + frame$treat + stats::runif(300))
    frame$event <- as.numeric(frame$y > stats::median(frame$y))
    groups <- transform(frame, treat = factor(rep(c("a", "b", "c"), length.out = 300)))
    doses <- withr_seed(4, transform(frame, treat = x1 + stats::rnorm(300)))
    several <- function(estimand) {
      withr_seed(3, without_cost_warning(kelvo(frame_formula, data = groups, estimand = estimand,
                                               n_trees = 20)))
    }
    fits <- list(
      "boosting/two" = quick_fit(frame, n_trees = 20),
      "bayes/two" = quick_bayes(frame),
      "boosting/several" = several("ATE"),
      "boosting/continuous" = withr_seed(3, kelvo(frame_formula, data = doses, n_trees = 20)),
      # For the refusals of combinations: a fit whose balance step solved no
      # equations, one with sampling weights, and several groups' ATO.
      loose = quick_fit(frame, n_trees = 20, exact_balance = FALSE),
      weighted = quick_fit(frame, n_trees = 20, s.weights = rep(c(1, 2), 150)),
      overlap = several("ATO"))
    data_of <- list("boosting/two" = frame, "bayes/two" = frame, "boosting/several" = groups,
                    "bayes/several" = groups, "boosting/continuous" = doses,
                    "bayes/continuous" = doses)
    method_of <- function(kind) sub("/.*", "", kind)
    # A fit of `kind` with `...`, small and fast.
    refit <- function(kind, ...) {
      bayes <- method_of(kind) == "bayes"
      withr_seed(6, suppressWarnings(kelvo(
        frame_formula, data = data_of[[kind]], method = method_of(kind), n_trees = 5, ...,
        sampler = if (bayes) sampler_control(draws = 5, burnin = 5, thin = 1) else
          sampler_control(), chains = 1)))
    }
    # The argument `augment` for an outcome model's name in the table.
    model_argument <- function(kind, v) {
      switch(v, none = FALSE,
             formula = if (grepl("continuous", kind)) ~ treat + x1 else ~ x1 + x2,
             "function" = function(x, y, newx) rep(mean(y), nrow(newx)), v)
    }
    # The effect with `option = v`, the rest at `base` and fast settings.
    effect <- function(kind, option, v, base = list(augment = FALSE)) {
      args <- utils::modifyList(list(fit = fits[[kind]], outcome = quote(y), splits = 1L,
                                     replicates = 20L), base)
      if (option == "augment") v <- model_argument(kind, v)
      # A dose inside the observed ones; groups refuse any.
      if (option == "at") v <- if (isTRUE(v)) 0
      if (option == "measure" && v == "odds.ratio") args$outcome <- quote(event)
      args[option] <- list(v)
      withr_seed(7, suppressWarnings(eval(as.call(c(quote(kelvo_effect), args)),
                                          data_of[[kind]])))
    }
    ask <- list(
      method = function(kind, v) kelvo(frame_formula, data = data_of[[kind]], method = v,
                                       estimand = "ATE"),
      estimand = function(kind, v) {
        # Several groups' ATT needs its focal group.
        treated <- if (v == "ATT" && grepl("several", kind)) "b"
        refit(kind, estimand = v, treated = treated)
      },
      s.weights = function(kind, v) refit(kind, estimand = "ATE", s.weights = rep(1, 300)),
      treated = function(kind, v) kelvo(frame_formula, data = data_of[[kind]], treated = 1),
      plot = function(kind, v) plot(fits[[kind]], v),
      beyond = function(kind, v) summary(fits[[kind]], beyond = v),
      predict = function(kind, v) predict(fits[[kind]], data_of[[kind]][1:5, ], type = v),
      sensitivity = function(kind, v) kelvo_sensitivity(fits[[kind]], y, augment = FALSE,
                                                        se = "sandwich"))
    for (option in c("adjust", "augment", "balance", "measure", "effect", "se", "at")) {
      ask[[option]] <- local({
        option <- option
        function(kind, v, base = list(augment = FALSE)) effect(kind, option, v, base)
      })
    }
    made <<- list(fits = fits, data_of = data_of, ask = ask, effect = effect)
    made
  }
})

# Runs `code` with every entry to an outcome model, a rebalancing of the
# weights, a bootstrap replicate or a posterior draw stopping with
# "fitted": a refusal that comes after work has started shows as that.
before_any_model <- function(code) {
  ns <- asNamespace("KELVO")
  work <- c("outcome_predictions", "level_predictions", "dose_predictions", "outcome_balance",
            "bootstrap_estimates", "multi_bootstrap", "posterior_effect")
  for (f in work) {
    suppressMessages(trace(f, tracer = quote(stop("fitted", call. = FALSE)), where = ns,
                           print = FALSE))
  }
  on.exit(for (f in work) suppressMessages(untrace(f, where = ns)))
  code
}

# An outcome model that stops if it is ever fitted.
never_fitted <- function(x, y, newx) stop("fitted")

test_that("the guard against work sees an outcome model, a rebalancing and a replicate", {
  fits <- capability_fixture()$fits
  frame <- capability_fixture()$data_of[["boosting/two"]]
  calls <- list(
    quote(kelvo_effect(fits[["boosting/two"]], frame$y, augment = "spline")),
    quote(kelvo_effect(fits[["boosting/two"]], frame$y, augment = FALSE, balance = "outcome",
                       se = "sandwich")),
    quote(kelvo_effect(fits[["boosting/several"]], frame$y, augment = FALSE, replicates = 2)),
    quote(kelvo_effect(fits[["bayes/two"]], frame$y, augment = FALSE)))
  for (call in calls) expect_error(before_any_model(eval(call)), "fitted", info = deparse1(call))
  expect_error(kelvo_effect(fits[["boosting/two"]], frame$y, augment = never_fitted), "fitted")
})

test_that("every value the table offers is accepted by its verb", {
  fixture <- capability_fixture()
  table <- KELVO:::capability_table
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # Where an effect's option is offered only with others (the sandwich only
  # without augmentation, say), the walk tries the next of these bases; a
  # base may be refused only by one of the kind's combinations.
  bases <- list(list(augment = "spline"), list(augment = FALSE, se = "sandwich"),
                list(augment = FALSE))
  effect_options <- c("adjust", "augment", "balance", "measure", "effect", "se", "at")
  accepted <- 0L
  for (kind in names(table)) {
    offers <- table[[kind]]$offers
    if (!length(offers$method)) next
    reasons <- vapply(table[[kind]]$conditions$effect, `[[`, "", "reason")
    usable <- Filter(function(base) {
      all(vapply(names(base), function(o) {
        v <- if (o == "augment" && isFALSE(base[[o]])) "none" else base[[o]]
        is.null(offers[[o]]) || v %in% offers[[o]]
      }, TRUE))
    }, bases)
    # The fixtures are fitted with their kind's method.
    for (option in setdiff(names(offers), "method")) {
      for (v in offers[[option]]) {
        # FALSE stands for the option not asked for (no sampling weights,
        # no `treated`, no sensitivity table): nothing to run.
        if (isFALSE(v) && option %in% c("s.weights", "treated", "sensitivity")) next
        info <- paste(kind, option, v)
        if (option %in% effect_options) {
          ran <- FALSE
          for (base in usable) {
            outcome <- tryCatch(fixture$ask[[option]](kind, v, base), error = function(e) e)
            if (!inherits(outcome, "error")) {
              ran <- TRUE
              break
            }
            expect_true(conditionMessage(outcome) %in% reasons,
                        info = paste(info, "refused outside the table:", conditionMessage(outcome)))
          }
          expect_true(ran, info = info)
        } else {
          expect_error(suppressWarnings(fixture$ask[[option]](kind, v)), NA, info = info)
        }
        accepted <- accepted + 1L
      }
    }
  }
  expect_gte(accepted, 70L)
})

test_that("every value the table does not offer is refused with its reason, before any model", {
  fixture <- capability_fixture()
  table <- KELVO:::capability_table
  # Every value an option can take.
  values <- list(method = c("boosting", "bayes"), estimand = c("ATT", "ATC", "ATE", "ATG", "ATO"),
                 s.weights = TRUE, adjust = c(FALSE, TRUE),
                 augment = c("none", "bart", "bart.groups", "bart.ratio", "spline", "linear",
                             "formula", "function"),
                 balance = c("fit", "outcome"), measure = c("difference", "ratio", "odds.ratio"),
                 effect = c("population", "sample"),
                 se = c("auto", "bootstrap", "linearisation", "sandwich"), at = c(FALSE, TRUE),
                 plot = c("balance", "loss", "weights", "tradeoff", "trace"),
                 beyond = c(FALSE, TRUE), predict = c("weights", "ratio", "draws"),
                 sensitivity = TRUE, treated = TRUE)
  expect_setequal(names(table), c("boosting/two", "bayes/two", "boosting/several",
                                  "bayes/several", "boosting/continuous", "bayes/continuous"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  refused <- 0L
  for (kind in names(table)) {
    offers <- table[[kind]]$offers
    # A kind that is not offered at all offers no method; the rest is moot.
    # The others offer their own method, and another method is another kind.
    options <- if (!length(offers$method)) "method" else setdiff(names(offers), "method")
    for (option in options) {
      expect_false(is.null(values[[option]]), info = option)
      asked <- if (option == "method") sub("/.*", "", kind) else values[[option]]
      for (v in setdiff(asked, offers[[option]])) {
        reason <- table[[kind]]$refusals[[option]]
        expect_false(is.null(reason), info = paste(kind, option))
        expect_error(before_any_model(fixture$ask[[option]](kind, v)),
                     KELVO:::refusal_text(reason, v), fixed = TRUE, info = paste(kind, option, v))
        refused <- refused + 1L
      }
    }
  }
  # The walk reached the refusals the kinds are known for.
  expect_gte(refused, 35L)
})

test_that("every combination the table refuses is refused with its reason, before any model", {
  fixture <- capability_fixture()
  fits <- fixture$fits
  table <- KELVO:::capability_table
  # A call for each combination: an outcome model that stops if fitted
  # wherever the combination has one.
  examples <- list(
    odds_ratio_of_numeric = list(measure = "odds.ratio", augment = never_fitted),
    ratio_of_negative = list(measure = "ratio", augment = never_fitted, outcome = quote(y - 10)),
    adjust_and_augment = list(adjust = TRUE, augment = never_fitted),
    sample_without_model = list(effect = "sample", augment = FALSE),
    sandwich_of_augmented = list(se = "sandwich", augment = never_fitted),
    linearisation_with_adjust = list(se = "linearisation", adjust = TRUE, augment = FALSE),
    linearisation_with_outcome_balance = list(se = "linearisation", augment = FALSE,
                                              balance = "outcome"),
    linearisation_unsolved = list(se = "linearisation", augment = FALSE, fit = "loose"),
    function_without_weights = list(augment = never_fitted, fit = "weighted"),
    linearisation_of_weighting = list(se = "linearisation", augment = FALSE))
  named <- unlist(lapply(table, function(entry) names(entry$conditions$effect)))
  expect_setequal(names(examples), named)
  walked <- 0L
  for (kind in names(table)) {
    conditions <- table[[kind]]$conditions$effect
    data <- fixture$data_of[[kind]]
    for (name in names(conditions)) {
      args <- examples[[name]]
      fit <- if (is.null(args$fit)) fits[[kind]] else fits[[args$fit]]
      outcome <- if (is.null(args$outcome)) quote(y) else args$outcome
      args$fit <- args$outcome <- NULL
      call <- as.call(c(quote(kelvo_effect), list(fit, outcome, splits = 1L), args))
      expect_error(before_any_model(eval(call, data)), conditions[[name]]$reason, fixed = TRUE,
                   info = paste(kind, name))
      walked <- walked + 1L
    }
  }
  expect_identical(walked, 18L)
  # The ATO of several groups has no trade-off to draw.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot_conditions <- table[["boosting/several"]]$conditions$plot
  expect_named(plot_conditions, "tradeoff_of_overlap")
  expect_error(plot(fits$overlap, "tradeoff"), plot_conditions$tradeoff_of_overlap$reason,
               fixed = TRUE)
})

test_that("replicates are checked where the kind's interval reads them, before any model", {
  fixture <- capability_fixture()
  fits <- fixture$fits
  # Two groups by boosting check them whatever the interval; several groups
  # where the interval is the bootstrap; a Bayesian fit and a dose never.
  cases <- list(
    list("boosting/two", list(augment = "spline"), TRUE),
    list("boosting/two", list(augment = FALSE, se = "sandwich"), TRUE),
    list("boosting/several", list(augment = FALSE, se = "bootstrap"), TRUE),
    list("boosting/several", list(augment = FALSE), TRUE),
    list("boosting/several", list(augment = FALSE, se = "sandwich"), FALSE),
    list("boosting/several", list(augment = "spline"), FALSE),
    list("bayes/two", list(augment = FALSE), FALSE),
    list("boosting/continuous", list(augment = FALSE), FALSE))
  for (case in cases) {
    info <- paste(case[[1]], deparse1(case[[2]]))
    run <- function() {
      do.call(kelvo_effect, c(list(fits[[case[[1]]]], fixture$data_of[[case[[1]]]]$y,
                                   replicates = 1, splits = 1L), case[[2]]))
    }
    if (case[[3]]) {
      expect_error(before_any_model(run()), "`replicates` must be a whole number of at least 2",
                   fixed = TRUE, info = info)
    } else {
      expect_s3_class(suppressWarnings(run()), "kelvo_effect")
    }
  }
})

test_that("a value no kind offers, as a damaged fit holds, is refused in plain words", {
  fit <- quick_fit(n_trees = 10)
  fit$estimand <- 2147483648
  expect_error(kelvo_sensitivity(fit, fit$covs$x1 + rnorm(length(fit$weights))),
               "`estimand = 2147483648` is not available", fixed = TRUE)
})

test_that("a damaged fit's fields are refused in plain words", {
  frame <- simulate_frame(120)
  two <- quick_fit(frame, n_trees = 10)
  dose <- withr_seed(3, kelvo(frame_formula, data = transform(frame, treat = x1 + rnorm(120)),
                              n_trees = 10))
  y <- frame$x1 + rnorm(120)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(replace(two, "method", list(character(0))), function(f) plot(f, "tradeoff"),
         "the fit's method or treatment is damaged"),
    list(replace(two, "method", list(character(0))), function(f) kelvo_effect(f, y),
         "the fit's method or treatment is damaged"),
    list(replace(dose, "treat", list(1i)), function(f) summary(f),
         "the fit's treatment is damaged"),
    list(replace(dose, "treat", list(replace(dose$treat, 2, NA))), function(f) kelvo_effect(f, y),
         "the fit's treatment is damaged"),
    list(replace(two, "s.weights", list(2)), function(f) kelvo_sensitivity(f, y, augment = FALSE),
         "`s.weights` must have one value per row (120), not 1"),
    list(replace(two, "denominator", list(matrix(NA_real_, 2, 2))), function(f) summary(f),
         "the fit's stored standard deviations are damaged"),
    list(replace(two, "weights", list(c("a", "b"))), function(f) summary(f),
         "the fit's `weights` is damaged"),
    list(replace(two, "design", list(NULL)), function(f) kelvo_sensitivity(f, y, augment = FALSE),
         "the fit's `design` is damaged"),
    list(replace(two, "ess", list(data.frame(a = 1:2))), function(f) kelvo_effect(f, y),
         "the fit's `ess` is damaged"),
    list(replace(two, "basis_terms", list(identity)), function(f) predict(f, frame[1:3, ]),
         "the fit's `basis_terms` is damaged"),
    list(replace(two, "group", list(globalenv())), function(f) summary(f),
         "the fit's `group` is damaged"))
  for (case in cases) {
    expect_error(case[[2]](case[[1]]), case[[3]], fixed = TRUE, info = case[[3]])
  }
})

test_that("a damaged fit's estimand is named in plain words wherever it is read", {
  fit <- quick_fit(n_trees = 10)
  fit$estimand <- 1i
  expect_error(summary(fit), "the fit's estimand must be one of \"ATT\", \"ATC\"")
})
