# missing = "indicator": missing covariate values are filled and marked, the
# fill and the indicator columns are learned on the fit rows and reused by
# predict(), and the default still stops with a message naming the option.

frame <- simulate_frame(400)
blank <- function(x, rows) replace(x, rows, NA)
some <- c(3, 8, 20, 41, 60, 77, 102, 150, 151, 222, 300, 333)

missing_cases <- list(
  list(name = "numeric", data = transform(frame, x2 = blank(x2, some)),
       indicators = "missing(x2)", filled = "x2"),
  list(name = "factor", data = transform(frame, colour = blank(colour, some)),
       indicators = "colour_(missing)", filled = character(0)),
  list(name = "character", data = transform(frame, colour = blank(as.character(colour), some)),
       indicators = "colour_(missing)", filled = character(0)),
  list(name = "logical", data = transform(frame, flag = blank(flag, some)),
       indicators = "flag_(missing)", filled = character(0)),
  list(name = "numeric and factor",
       data = transform(frame, x1 = blank(x1, some[1:6]), colour = blank(colour, some[7:12])),
       indicators = c("colour_(missing)", "missing(x1)"), filled = "x1")
)

for (case in missing_cases) {
  test_that(sprintf("missing = \"indicator\": %s covariate", case$name), {
    data <- case$data
    expect_error(quick_fit(data, n_trees = 5), "`missing = \"indicator\"`", fixed = TRUE)
    fit <- without_balance_warnings(quick_fit(data, n_trees = 20, missing = "indicator"))
    design <- fit$design
    expect_true(all(case$indicators %in% colnames(design)))
    expect_false(anyNA(design))
    # Each indicator marks exactly the rows where its covariate is missing.
    for (column in case$indicators) {
      variable <- sub("^missing\\((.*)\\)$|_\\(missing\\)$", "\\1", column)
      expect_identical(design[, column] == 1, is.na(data[[variable]]), info = column)
    }
    # Numeric covariates are filled with their observed mean, once, on the fit rows.
    for (v in case$filled) {
      gaps <- is.na(data[[v]])
      expect_equal(design[gaps, v], rep(mean(data[[v]], na.rm = TRUE), sum(gaps)), info = v)
      expect_equal(design[!gaps, v], data[[v]][!gaps], info = v)
    }
    b <- summary(fit)$balance
    expect_identical(b[case$indicators, "type"], rep("Binary", length(case$indicators)))
    expect_lt(max(abs(b[case$indicators, "smd_after"])), 1e-6)
    # New rows get the fit's own fill and indicators: every row alone, its
    # missing values included, gets its fit weight back.
    rows <- which(!stats::complete.cases(data))
    one_by_one <- vapply(rows, function(i) predict(fit, data[i, ]), 1)
    expect_equal(one_by_one, fit$weights[rows], tolerance = 1e-10)
    expect_equal(predict(fit, data), fit$weights, tolerance = 1e-10)
  })
}

test_that("a covariate missing in every row of one group warns, and the fit goes on", {
  for (variable in c("x2", "colour")) {
    data <- frame
    data[[variable]][data$treat == 1] <- NA
    expect_warning(fit <- without_cost_warning(quick_fit(data, n_trees = 10, missing = "indicator")),
                   "exact balance is out of reach")
    expect_true(all(is.finite(fit$weights)) && all(fit$weights >= 0), info = variable)
  }
})

test_that("what missing = \"indicator\" still refuses", {
  cases <- list(
    list(transform(frame, x2 = NA_real_), "covariates with no observed values: x2"),
    list(transform(frame, treat = blank(treat, 1:3)), "missing values in the treatment (3 rows)"),
    list(transform(frame, x1 = replace(x1, 2, Inf)), "infinite values in covariates: x1")
  )
  for (case in cases) {
    expect_error(quick_fit(case[[1]], n_trees = 5, missing = "indicator"), case[[2]],
                 fixed = TRUE, info = case[[2]])
  }
  expect_error(quick_fit(frame, n_trees = 5, missing = "drop"),
               "`missing` must be one of \"fail\", \"indicator\", not \"drop\"", fixed = TRUE)
})

test_that("new rows may be missing only where the fit had missing values", {
  fit <- without_balance_warnings(quick_fit(transform(frame, x2 = blank(x2, some)), n_trees = 10,
                                            missing = "indicator"))
  expect_error(predict(fit, transform(frame[1:5, ], x1 = NA)),
               "missing values in `newdata`: x1; the fit had none there", fixed = TRUE)
  expect_error(predict(fit, transform(frame[1:5, ], colour = "purple")),
               "`newdata` has levels of colour that the fit did not see: purple", fixed = TRUE)
  # A missing value is not the fill value: the indicator tells them apart.
  row <- frame[1, ]
  filled <- transform(row, x2 = mean(frame$x2[-some]))
  expect_false(isTRUE(all.equal(predict(fit, transform(row, x2 = NA)), predict(fit, filled))))
})

test_that("without missing values, missing = \"indicator\" changes nothing", {
  default <- quick_fit(frame, n_trees = 20)
  indicator <- quick_fit(frame, n_trees = 20, missing = "indicator")
  expect_identical(indicator$weights, default$weights)
  expect_identical(indicator$layout, default$layout)
})

test_that("kelvo_fit() takes missing = \"indicator\" too", {
  data <- transform(frame, x1 = blank(x1, some), flag = blank(flag, some))
  expect_error(kelvo_fit(data[-1], data$treat, n_trees = 5),
               "missing values in covariates: x1, flag; `missing = \"indicator\"`", fixed = TRUE)
  fit <- withr_seed(2, kelvo_fit(data[-1], data$treat, n_trees = 10, missing = "indicator"))
  expect_true(all(c("missing(x1)", "flag_(missing)") %in% colnames(fit$design)))
  expect_equal(predict(fit, data[-1], treat = data$treat), fit$weights, tolerance = 1e-10)
})
