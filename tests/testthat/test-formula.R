# The covariates come from the formula's terms as lm() reads them, and the
# design agrees with model.matrix() under the package's contrasts: one
# indicator per level for factors of three or more levels.

lalonde_contrasts <- list(race = stats::contrasts(lalonde$race, contrasts = FALSE))

# model.matrix() of the formula without its intercept, as a plain matrix.
reference_design <- function(formula, data = lalonde) {
  used <- intersect(names(lalonde_contrasts), all.vars(stats::terms(formula, data = data)))
  X <- stats::model.matrix(formula, data,
                           contrasts.arg = if (length(used)) lalonde_contrasts[used])
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(X, "assign") <- attr(X, "contrasts") <- NULL
  unname(X)
}

formula_cases <- list(
  list(name = "dot minus the outcome", formula = treat ~ . - re78,
       columns = c("age", "educ", "race_black", "race_hispan", "race_white", "married",
                   "nodegree", "re74", "re75")),
  list(name = "minus a term", formula = treat ~ age + educ + re74 - educ,
       columns = c("age", "re74")),
  list(name = "numeric interaction", formula = treat ~ age * educ,
       columns = c("age", "educ", "age:educ")),
  list(name = "factor by numeric", formula = treat ~ age + race:re74,
       columns = c("age", "race_black:re74", "race_hispan:re74", "race_white:re74")),
  list(name = "numeric by factor", formula = treat ~ race + re74:race,
       columns = c("race_black", "race_hispan", "race_white", "race_black:re74",
                   "race_hispan:re74", "race_white:re74")),
  list(name = "I() and log()", formula = treat ~ I(age^2) + log(re74 + 1),
       columns = c("I(age^2)", "log(re74 + 1)")),
  list(name = "poly()", formula = treat ~ poly(age, 2) + educ,
       columns = c("poly(age, 2)1", "poly(age, 2)2", "educ")),
  list(name = "ns()", formula = treat ~ splines::ns(re74, df = 3) + married,
       columns = c("splines::ns(re74, df = 3)1", "splines::ns(re74, df = 3)2",
                   "splines::ns(re74, df = 3)3", "married"))
)

for (case in formula_cases) {
  test_that(sprintf("formula terms: %s", case$name), {
    fit <- without_cost_warning(withr_seed(1, kelvo(case$formula, data = lalonde, n_trees = 20,
                                                    moments = 1)))
    expect_identical(colnames(fit$design), case$columns)
    expect_equal(unname(fit$design), reference_design(case$formula))
    # Every design column, interactions included, is balanced and reported.
    expect_identical(summary(fit)$balance$covariate, case$columns)
    expect_lt(max(abs(summary(fit)$balance$smd_after)), 1e-6)
  })
}

test_that("covariates that the formula removes are neither read nor required", {
  fit <- without_cost_warning(withr_seed(1, kelvo(treat ~ . - re78, data = lalonde, n_trees = 10,
                                                  stop_method = "all")))
  expect_false("re78" %in% names(fit$covs))
  expect_silent(predict(fit, lalonde[setdiff(names(lalonde), "re78")]))
})

test_that("predict() recomputes transformed and interaction terms on new rows", {
  formula <- treat ~ poly(age, 2) + log(re74 + 1) + race:educ + married
  fit <- without_cost_warning(withr_seed(2, kelvo(formula, data = lalonde, n_trees = 30)))
  # A fit row gets exactly its fitted weight, with or without its neighbours.
  expect_identical(predict(fit, lalonde), weights(fit))
  expect_identical(predict(fit, lalonde[c(5, 400), ]), weights(fit)[c(5, 400)])
  # The ratio at the fit's own rows, with and without newdata.
  expect_identical(predict(fit, type = "ratio"), predict(fit, lalonde, type = "ratio"))
  # Without a treatment, the weight as a treated row and as a control.
  both <- predict(fit, lalonde[setdiff(names(lalonde), "treat")])
  expect_identical(colnames(both), c("treated", "control"))
  treated <- lalonde$treat == 1
  expect_identical(ifelse(treated, both[, "treated"], both[, "control"]), weights(fit))
})

test_that("a Bayesian fit's draws agree with and without newdata", {
  formula <- treat ~ I(age^2) + age:educ + re74
  fit <- withr_seed(3, suppressWarnings(kelvo(
    formula, data = lalonde, method = "bayes", chains = 2, n_trees = 8,
    sampler = sampler_control(draws = 15, burnin = 10, thin = 1))))
  draws <- predict(fit, type = "draws")
  expect_identical(predict(fit, lalonde, type = "draws"), draws)
  expect_identical(predict(fit, lalonde), weights(fit))
  expect_identical(predict(fit, type = "ratio"), predict(fit, lalonde, type = "ratio"))
  expect_identical(dim(draws), c(nrow(lalonde), length(fit$draws$chain)))
})

test_that("formula errors name what is wrong", {
  expect_error(kelvo(treat ~ age + nothing, data = lalonde), "lacks the columns: nothing")
  expect_error(kelvo(treat ~ 1, data = lalonde), "at least one covariate")
  expect_error(kelvo(treat ~ age + offset(educ), data = lalonde), "offsets")
  expect_error(kelvo(nothing ~ age, data = lalonde), "lacks the columns: nothing")
})

test_that("a spline basis balances its means and squares without a false alarm", {
  # Its squares are met to within a hair of exact, which is no cause to warn.
  expect_silent(fit <- withr_seed(1, kelvo(treat ~ splines::ns(re74, df = 3) + married,
                                          data = lalonde, n_trees = 20, stop_method = "all")))
  expect_lt(max(abs(summary(fit)$balance$smd_after)), 1e-6)
})
