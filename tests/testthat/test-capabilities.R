# What each kind of fit offers is one table (method x number of groups); the
# verbs refuse what it does not offer, each with the table's own reason. The
# test walks the table itself, so that an option refused somewhere else, or
# listed but never refused, shows up.

test_that("every option the table does not offer is refused by its verb with the table's reason", {
  frame <- simulate_frame(300)
  frame$y <- frame$x1 + frame$treat + rnorm(300)
  groups <- transform(frame, treat = factor(rep(c("a", "b", "c"), length.out = 300)))
  doses <- withr_seed(4, transform(frame, treat = x1 + rnorm(300)))
  fits <- list(
    "boosting/two" = quick_fit(frame, n_trees = 20),
    "bayes/two" = quick_bayes(frame),
    "boosting/several" = withr_seed(3, without_cost_warning(
      kelvo(frame_formula, data = groups, estimand = "ATE", n_trees = 20))),
    "boosting/continuous" = withr_seed(3, kelvo(frame_formula, data = doses, n_trees = 20)))
  data_of <- list("boosting/two" = frame, "bayes/two" = frame, "boosting/several" = groups,
                  "bayes/several" = groups, "boosting/continuous" = doses,
                  "bayes/continuous" = doses)
  # Each option as its verb takes it.
  ask <- list(
    method = function(kind, v) kelvo(frame_formula, data = data_of[[kind]], method = v,
                                     estimand = "ATE"),
    estimand = function(kind, v) {
      kelvo(frame_formula, data = data_of[[kind]], estimand = v, n_trees = 5,
            method = sub("/.*", "", kind))
    },
    s.weights = function(kind, v) {
      kelvo(frame_formula, data = data_of[[kind]], s.weights = rep(1, 300), n_trees = 5,
            estimand = "ATE", method = sub("/.*", "", kind))
    },
    adjust = function(kind, v) kelvo_effect(fits[[kind]], y, adjust = v, augment = FALSE),
    augment = function(kind, v) kelvo_effect(fits[[kind]], y, augment = v),
    balance = function(kind, v) kelvo_effect(fits[[kind]], y, balance = v, augment = FALSE),
    measure = function(kind, v) kelvo_effect(fits[[kind]], y, measure = v, augment = FALSE),
    effect = function(kind, v) kelvo_effect(fits[[kind]], y, effect = v),
    se = function(kind, v) kelvo_effect(fits[[kind]], y, se = v, augment = FALSE),
    plot = function(kind, v) plot(fits[[kind]], v),
    predict = function(kind, v) predict(fits[[kind]], data_of[[kind]][1:5, ], type = v),
    sensitivity = function(kind, v) kelvo_sensitivity(fits[[kind]], y, augment = FALSE),
    treated = function(kind, v) kelvo(frame_formula, data = data_of[[kind]], treated = 1)
  )
  # Every value an option can take.
  values <- list(method = c("boosting", "bayes"), estimand = c("ATT", "ATC", "ATE", "ATG", "ATO"),
                 s.weights = TRUE, adjust = c(FALSE, TRUE),
                 augment = c("none", "bart", "bart.groups", "bart.ratio", "spline", "linear"),
                 balance = c("fit", "outcome"), measure = c("difference", "ratio", "odds.ratio"),
                 effect = c("population", "sample"),
                 se = c("auto", "bootstrap", "linearisation", "sandwich"),
                 plot = c("balance", "loss", "weights", "tradeoff", "trace"),
                 predict = c("weights", "ratio", "draws"), sensitivity = TRUE,
                 treated = TRUE)
  table <- KELVO:::capability_table
  expect_setequal(names(table), c(names(fits), "bayes/several", "bayes/continuous"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  refused <- 0L
  for (kind in names(table)) {
    offers <- table[[kind]]$offers
    # A kind that is not offered at all offers no method; the rest is moot.
    # The others offer their own method, and another method is another kind.
    options <- if (!length(offers$method)) "method" else setdiff(names(offers), "method")
    for (option in options) {
      asked <- if (option == "method") sub("/.*", "", kind) else values[[option]]
      for (v in setdiff(asked, offers[[option]])) {
        reason <- table[[kind]]$refusals[[option]]
        expect_false(is.null(reason), info = paste(kind, option))
        message <- KELVO:::refusal_text(reason, v)
        expect_error(ask[[option]](kind, v), message, fixed = TRUE,
                     info = paste(kind, option, v))
        refused <- refused + 1L
      }
    }
  }
  # The walk reached the refusals the kinds are known for.
  expect_gte(refused, 25L)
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
