# subset and na.action as lm() has them: a fit on a subset is the fit on
# those rows, the fit records the rows it used, and weights() pads the rows
# that na.exclude left out with NA.

frame <- simulate_frame(400)
gaps <- c(2L, 9L, 30L, 31L, 150L, 399L)
holey <- transform(frame, x2 = replace(x2, gaps, NA))

subset_cases <- list(
  list(name = "a logical expression", subset = quote(x1 > -0.5), rows = which(frame$x1 > -0.5)),
  list(name = "a logical with NA", subset = quote(ifelse(x1 > 2, NA, x2 < 1)),
       rows = which(frame$x1 <= 2 & frame$x2 < 1)),
  list(name = "row numbers", subset = quote(c(300:400, 1:120)), rows = c(300:400, 1:120)),
  list(name = "negative row numbers", subset = quote(-(1:50)), rows = 51:400)
)

for (case in subset_cases) {
  test_that(sprintf("subset given as %s is fitting those rows", case$name), {
    fit <- withr_seed(2, eval(bquote(kelvo(frame_formula, frame, n_trees = 20,
                                           subset = .(case$subset)))))
    alone <- quick_fit(frame[case$rows, ], n_trees = 20)
    expect_identical(fit$weights, alone$weights)
    expect_identical(fit$rows, case$rows)
    expect_identical(weights(fit), alone$weights)
    expect_null(fit$na.action)
    expect_identical(fit$data, frame[case$rows, ])
  })
}

test_that("na.omit and na.exclude leave out the rows with missing covariates", {
  complete <- quick_fit(holey[-gaps, ], n_trees = 20)
  for (action in list(na.omit, "na.exclude")) {
    fit <- quick_fit(holey, n_trees = 20, na.action = action)
    expect_identical(fit$weights, complete$weights)
    expect_identical(fit$rows, setdiff(1:400, gaps))
    expect_identical(as.vector(fit$na.action), gaps)
  }
  expect_identical(weights(fit), predict(fit))
  padded <- weights(fit)
  expect_length(padded, 400)
  expect_identical(which(is.na(padded)), gaps)
  expect_identical(padded[-gaps], complete$weights)
  omitted <- quick_fit(holey, n_trees = 20, na.action = na.omit)
  expect_identical(weights(omitted), complete$weights)
})

test_that("subset and na.exclude together pad within the subset, as lm() does", {
  fit <- quick_fit(holey, n_trees = 20, subset = 1:200, na.action = na.exclude)
  alone <- quick_fit(holey[setdiff(1:200, gaps), ], n_trees = 20)
  expect_identical(fit$weights, alone$weights)
  expect_identical(fit$rows, setdiff(1:200, gaps))
  w <- weights(fit)
  expect_length(w, 200)
  expect_identical(which(is.na(w)), intersect(gaps, 1:200))
  model <- stats::lm(x1 ~ x2, holey, subset = 1:200, na.action = na.exclude)
  expect_identical(is.na(w), unname(is.na(stats::residuals(model))))
})

test_that("an outcome named by its column is read from the rows used", {
  data <- transform(holey, y = x1 + rnorm(400))
  fit <- quick_fit(data, n_trees = 20, na.action = na.exclude)
  alone <- quick_fit(data[-gaps, ], n_trees = 20)
  expect_equal(withr_seed(5, kelvo_effect(fit, y, augment = FALSE, replicates = 2))$estimate,
               withr_seed(5, kelvo_effect(alone, y, augment = FALSE, replicates = 2))$estimate)
  expect_equal(withr_seed(5, kelvo_effect(fit, "y", augment = FALSE, replicates = 2))$estimate,
               withr_seed(5, kelvo_effect(alone, data$y[-gaps], augment = FALSE, replicates = 2))$estimate)
})

test_that("with missing = \"indicator\", na.action leaves out only a missing treatment", {
  data <- transform(holey, treat = replace(treat, c(5, 6), NA))
  expect_error(quick_fit(data, n_trees = 5, missing = "indicator"),
               "missing values in the treatment (2 rows); `na.action = na.omit`", fixed = TRUE)
  fit <- quick_fit(data, n_trees = 20, missing = "indicator", na.action = na.exclude)
  alone <- quick_fit(data[-c(5, 6), ], n_trees = 20, missing = "indicator")
  expect_identical(fit$weights, alone$weights)
  expect_identical(which(is.na(weights(fit))), c(5L, 6L))
  expect_true("missing(x2)" %in% colnames(fit$design))
})

test_that("bad subset and na.action are refused with a message naming them", {
  cases <- list(
    list(list(subset = quote(zz > 1)), "`subset` could not be evaluated: object 'zz' not found"),
    list(list(subset = c(TRUE, FALSE)),
         "a logical `subset` must have one value per row of `data` (400), not 2"),
    list(list(subset = 401), "`subset` has row numbers beyond the 400 rows of `data`"),
    list(list(subset = c(-1, 2)), "`subset` must be a logical vector or row numbers"),
    list(list(subset = quote(x1 > 100)), "`subset` chooses no rows of `data`"),
    list(list(na.action = "zz"), "`na.action` must be a function such as na.omit"),
    list(list(na.action = 1), "`na.action` must be a function such as na.omit"),
    list(list(na.action = na.fail), "`na.action` stopped the fit: missing values in object"),
    list(list(data = transform(holey, x2 = NA_real_), na.action = na.omit),
         "no rows are left once `na.action` has left out those with missing values")
  )
  for (case in cases) {
    args <- list(formula = frame_formula, data = holey, n_trees = 5)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})
