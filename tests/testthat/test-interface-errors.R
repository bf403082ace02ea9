# Every input error of the user-facing layer, with its message: each is caught
# before the fit routine is called, so no message of the core reaches a user.

frame <- simulate_frame(200)
three <- transform(frame, treat = rep(0:2, length.out = 200))
one <- transform(frame, treat = 1)
with_na <- transform(frame, x2 = replace(x2, 3, NA), flag = replace(flag, 5, NA))
with_inf <- transform(frame, x1 = replace(x1, 1, Inf))
small <- frame[c(which(frame$treat == 0), which(frame$treat == 1)[1:15]), ]
few <- frame[c(which(frame$treat == 0), which(frame$treat == 1)[1:22]), ]

fit_cases <- list(
  list(list(data = as.list(frame)), "`data` must be a data frame"),
  list(list(data = frame[0, ]), "`data` has no rows"),
  list(list(formula = ~ x1), "`formula` must be a two-sided formula"),
  list(list(formula = treat ~ x1 + zz), "`data` lacks the columns: zz"),
  list(list(data = with_na), "missing values in covariates: x2, flag"),
  list(list(data = with_inf), "infinite values in covariates: x1"),
  list(list(data = transform(frame, x2 = replace(x2, 4, 1e308))),
       "the design columns `x2` hold values beyond 1e+150 in absolute value"),
  list(list(data = transform(frame, treat = replace(treat, 1, NA))),
       "missing values in the treatment (1 row)"),
  list(list(data = transform(frame, colour = "red")),
       "factor covariates with a single level cannot be balanced; leave out: colour"),
  list(list(data = transform(frame, treat = replace(treat, 1:2, NA))),
       "missing values in the treatment (2 rows)"),
  list(list(data = three, treatment_type = "groups"), "the treatment has 3 groups (0, 1, 2): the ATT needs its focal group as `treated`"),
  list(list(data = one), "the treatment must have exactly two values; it has 1: 1"),
  list(list(treated = 2), "`treated` must be one of the treatment's values (0, 1), not 2"),
  list(list(estimand = "ATX"), "`estimand` must be one of \"ATT\", \"ATC\", \"ATE\", \"ATG\", \"ATO\", not \"ATX\""),
  list(list(holdout = 1), "`holdout` must be a number in [0, 1), not 1"),
  list(list(holdout = -0.1), "`holdout` must be a number in [0, 1), not -0.1"),
  list(list(holdout = NA), "`holdout` must be a number in [0, 1), not NA"),
  list(list(stop_method = "holdout", holdout = 0),
       "`stop_method = \"holdout\"` needs held-out rows"),
  # More folds can help 22 treated rows, never 15.
  list(list(data = few, folds = 2), paste("the treated group has 11 training rows per fold; trees",
                                          "need at least 2 * min_node_size = 20 to make a cut:",
                                          "lower `min_node_size` to 5 or less, or raise `folds`")),
  list(list(data = small), paste("the treated group has 15 rows in all; trees need at least",
                                 "2 * min_node_size = 20 training rows to make a cut, which no",
                                 "number of folds leaves: lower `min_node_size` to 6 or less")),
  list(list(data = small, stop_method = "holdout"),
       "the treated group has 12 training rows; trees need at least 2 * min_node_size = 20"),
  list(list(min_node_size = 0), "`min_node_size` must be a number in [1, Inf), not 0"),
  list(list(n_trees = 0), "`n_trees` must be a whole number of at least 1, not 0"),
  list(list(n_trees = 2.5), "`n_trees` must be a whole number of at least 1, not 2.5"),
  list(list(n_trees = 1:2), "`n_trees` must be a whole number of at least 1, not a integer of length 2"),
  list(list(depth = 0), "`depth` must be a whole number of at least 1, not 0"),
  list(list(learning_rate = 0), "`learning_rate` must be a number in (0, Inf), not 0"),
  list(list(learning_rate = Inf), "`learning_rate` must be a number in (0, Inf), not Inf"),
  list(list(n_bins = 1), "`n_bins` must be a whole number of at least 2, not 1"),
  list(list(split_props = c(0, 0.5)), "`split_props` must be numbers strictly between 0 and 1"),
  list(list(subsample = 0), "`subsample` must be a number in (0, 1], not 0"),
  list(list(subsample = 1.5), "`subsample` must be a number in (0, 1], not 1.5"),
  list(list(loss = "hinge"), "`loss` must be one of \"bhattacharyya\", \"squared\", not \"hinge\""),
  list(list(stop_method = "es.max"), "`stop_method` must be one of \"cv\", \"holdout\", \"smd.max\", \"smd.mean\", \"all\""),
  list(list(folds = 1), "`folds` must be a whole number of at least 2, not 1"),
  list(list(cv_rule = "max"), "`cv_rule` must be one of \"1se\", \"min\", not \"max\""),
  list(list(scaling = "z"), "`scaling` must be one of \"rank\", \"minmax\", not \"z\""),
  list(list(exact_balance = NA), "`exact_balance` must be TRUE or FALSE, not NA"),
  list(list(verbose = "yes"), "`verbose` must be TRUE or FALSE, not \"yes\""),
  list(list(method = "forest"), "`method` must be one of \"boosting\", \"bayes\", not \"forest\""),
  list(list(moments = 3), "`moments` must be 1 or 2, not 3"),
  list(list(interactions = 1:2), "`interactions` must be \"auto\", TRUE or FALSE, not a integer of length 2"),
  list(list(balance_penalty = "none"), "`balance_penalty` must be \"auto\" or a number of 0 or more, not \"none\""),
  list(list(balance_penalty = -1), "`balance_penalty` must be a number in [0, Inf), not -1"),
  list(list(keep_ess = 0), "`keep_ess` must be a number in (0, 1], not 0"),
  list(list(method = "bayes", chains = 0), "`chains` must be a whole number of at least 1, not 0"),
  list(list(method = "bayes", sampler = list(draws = 10)), "`sampler` must come from sampler_control()")
)

test_that("kelvo() rejects bad input with a message naming it", {
  for (case in fit_cases) {
    args <- list(formula = frame_formula, data = frame, n_trees = 5)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo, args), case[[2]], fixed = TRUE, class = "simpleError",
                 info = case[[2]])
  }
})

test_that("kelvo_fit() refuses the same settings with the same messages", {
  settings <- setdiff(names(formals(kelvo)), c("formula", "data", "subset"))
  for (case in fit_cases) {
    if (!all(names(case[[1]]) %in% settings) || grepl("training rows", case[[2]])) next
    args <- list(X = frame[c("x1", "x2")], treat = frame$treat, n_trees = 5)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo_fit, args), case[[2]], fixed = TRUE, class = "simpleError",
                 info = case[[2]])
  }
})

test_that("kelvo_fit() checks its matrix and treatment", {
  expect_error(kelvo_fit(frame$x1, frame$treat), "`X` must be a matrix or a data frame")
  expect_error(kelvo_fit(matrix(0, 200, 0), frame$treat), "the model needs at least one covariate")
  expect_error(kelvo_fit(frame[0, 2:3], frame$treat[0]), "`X` has no rows")
  expect_error(kelvo_fit(frame[2:3], frame$treat[-1]),
               "`treat` must have one value per row of `X` (200), not 199", fixed = TRUE)
  expect_error(kelvo_fit(frame[2:3], as.list(frame$treat)), "the treatment must be a vector")
  expect_error(kelvo_fit(frame[1:4, 2:3], matrix(c(0, 1, 0, 1), 2)), "the treatment must be a vector")
  expect_error(kelvo_fit(frame[2:3], frame$treat, subset = 1:10),
               "kelvo_fit() takes its rows as `X` and `treat`, not `subset`; use kelvo() for those",
               fixed = TRUE)
})

test_that("predict() rejects new data that does not fit the model", {
  fit <- quick_fit(frame, n_trees = 5)
  cases <- list(
    list(list(newdata = frame[c("x1", "colour")]), "`newdata` lacks the covariates: x2, flag"),
    list(list(newdata = transform(frame, colour = "purple")),
         "`newdata` has levels of colour that the fit did not see: purple"),
    list(list(newdata = transform(frame, x1 = NA)), "missing values in `newdata`: x1"),
    list(list(newdata = "frame"), "`newdata` must be a data frame"),
    list(list(newdata = frame, treat = 1:3), "`treat` must have one value per row of `newdata` (200), not 3"),
    list(list(newdata = transform(frame, treat = 2)), "the treatment of `newdata` must take the fit's values (1, 0)"),
    list(list(newdata = frame, type = "link"), "`type` must be one of \"weights\", \"ratio\", \"draws\", not \"link\"")
  )
  for (case in cases) {
    expect_error(do.call(predict, c(list(fit), case[[1]])), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
})

test_that("the node-size advice looks at every group, so following it once is enough", {
  data(lalonde, package = "KELVO", envir = environment())
  lalonde_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  tiny <- lalonde[c(which(lalonde$treat == 1)[1:8], which(lalonde$treat == 0)[1:12]), ]
  # The groups' sizes differ, so the first group named is not the one that binds.
  three <- transform(simulate_frame(21), g = factor(rep(c("a", "b", "c"), c(9, 7, 5))))
  dose <- transform(simulate_frame(12), dose = x1 - 0.5 * x2)
  # Each design, and the groups its message must name.
  cases <- list(
    list(list(formula = lalonde_formula, data = tiny), c("control group", "treated group")),
    list(list(formula = lalonde_formula, data = tiny, stop_method = "holdout"),
         c("control group", "treated group")),
    list(list(formula = g ~ x1 + x2, data = three, estimand = "ATE"),
         sprintf("group %s of the treatment", c("a", "b", "c"))),
    list(list(formula = g ~ x1 + x2, data = three, estimand = "ATT", treated = "a"),
         sprintf("group %s of the treatment", c("a", "b", "c"))),
    list(list(formula = dose ~ x2 + flag, data = dose), "the sample has 12 rows in all")
  )
  fit_with <- function(args, size) {
    args <- c(args, list(n_trees = 10, min_node_size = size))
    withr_seed(3, suppressWarnings(do.call(kelvo, args)))
  }
  for (case in cases) {
    message <- tryCatch(fit_with(case[[1]], 10), error = conditionMessage)
    expect_type(message, "character")
    for (name in case[[2]]) expect_match(message, name, fixed = TRUE, info = name)
    advised <- as.numeric(sub(".*lower `min_node_size` to ([0-9]+) or less.*", "\\1", message))
    expect_false(is.na(advised), info = message)
    # The advice is the largest size every group allows: one more is refused.
    expect_s3_class(fit_with(case[[1]], advised), "kelvo")
    expect_error(fit_with(case[[1]], advised + 1), "lower `min_node_size`", fixed = TRUE,
                 info = message)
  }
})
