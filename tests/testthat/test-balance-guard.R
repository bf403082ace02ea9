# The balance step never leaves a term summary() reports further from balance
# than the tree weights left it, the SMDs never divide by a spread of about
# zero, and the fit's warnings quote the numbers summary() prints.

# Every term summary() reports for a two-group fit, as |SMD| under the tree
# weights and under the fit's weights.
reported_under_trees <- function(fit) {
  K <- asNamespace("KELVO")
  trees <- K$tree_weights(fit$weight_model, fit$multiplier, fit$group)
  list(trees = abs(K$reported_smd(fit, trees)), after = abs(K$reported_smd(fit)))
}

# The warnings of an expression, and its value.
collect_warnings <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

# Twenty rows of LaLonde: eight treated, twelve controls.
tiny_lalonde <- function(seed = 3) {
  withr_seed(seed, lalonde[c(sample(which(lalonde$treat == 1), 8),
                             sample(which(lalonde$treat == 0), 12)), ])
}

lalonde_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75

test_that("no reported term ends further from balance than the tree weights left it", {
  frame <- simulate_frame(600, shift = c(0.9, -0.6), seed = 8)
  rare <- withr_seed(9, data.frame(x1 = rnorm(800), x2 = rnorm(800),
                                   a = rbinom(800, 1, 0.05), b = rbinom(800, 1, 0.08)))
  rare$treat <- withr_seed(10, rbinom(800, 1, plogis(-0.5 + rare$x1 * rare$x2 + rare$a * rare$b)))
  cases <- list(
    simulated_att = list(data = frame, formula = treat ~ x1 + x2 + flag + colour, estimand = "ATT"),
    simulated_ate = list(data = frame, formula = treat ~ x1 + x2 + flag + colour, estimand = "ATE"),
    lalonde_att = list(data = lalonde, formula = lalonde_formula, estimand = "ATT"),
    lalonde_ato = list(data = lalonde, formula = lalonde_formula, estimand = "ATO"),
    rare_indicators = list(data = rare, formula = treat ~ x1 + x2 + a + b, estimand = "ATT")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- withr_seed(4, suppressWarnings(kelvo(case$formula, data = case$data,
                                                estimand = case$estimand)))
    smd <- reported_under_trees(fit)
    expect_lte(max(smd$after - smd$trees), KELVO:::negligible_gap + 1e-6, label = name)
    expect_lt(max(smd$after[colnames(fit$design)]), 1e-6, label = name)
  }
})

test_that("a term constant in the focal group is standardized by the pooled spread, and says so", {
  lalonde_na <- lalonde
  lalonde_na$re74[c(3, 50, 400)] <- NA
  seen <- collect_warnings(withr_seed(1, kelvo(lalonde_formula, data = lalonde_na,
                                               missing = "indicator", subset = age >= 18)))
  fit <- seen$value
  s <- summary(fit)
  row <- s$beyond["re75 * missing(re74)_1", ]
  expect_true(row$pooled_spread)
  # Among the treated the term is 0 on every row; the SMD divides by the
  # pooled spread, not by 1 (which made it a raw difference in dollars).
  x <- lalonde_na$re75 * is.na(lalonde_na$re74)
  x <- x[lalonde_na$age >= 18]
  group <- lalonde_na$treat[lalonde_na$age >= 18]
  pooled <- sqrt((var(x[group == 1]) + var(x[group == 0])) / 2)
  expect_equal(row$smd_before, (mean(x[group == 1]) - mean(x[group == 0])) / pooled)
  expect_lt(max(abs(c(s$balance$smd_after, s$beyond$smd_after))), 1)
  expect_false(any(s$balance$pooled_spread))
  printed <- capture.output(print(s))
  expect_true(any(grepl("re75 * missing(re74)_1*", printed, fixed = TRUE)))
  expect_true(any(grepl("the treated group's is (near) zero", printed, fixed = TRUE)))
  # Holding missing(re74)'s mean exactly needs the one control row that
  # carries this product: the fit says so, in summary()'s numbers.
  worse <- grep("further from balance than the tree weights", seen$warnings, value = TRUE)
  expect_length(worse, 1L)
  expect_match(worse, sprintf("SMD %.3f after", row$smd_after), fixed = TRUE)
  # Binary terms (a product of two indicators) report a difference in proportions.
  binary <- s$beyond[s$beyond$type == "Binary", ]
  expect_false(any(binary$pooled_spread))
})

test_that("on twenty rows the warnings quote summary()'s largest |SMD|", {
  for (moments in 1:2) {
    seen <- collect_warnings(withr_seed(2, kelvo(lalonde_formula, data = tiny_lalonde(),
                                                 min_node_size = 3, moments = moments)))
    fit <- seen$value
    s <- summary(fit)
    largest <- max(abs(c(s$balance$smd_after, s$beyond$smd_after)))
    out_of_reach <- grep("out of reach", seen$warnings, value = TRUE)
    expect_length(out_of_reach, 1L)
    expect_match(out_of_reach, sprintf("difference is %.3g", largest), fixed = TRUE)
    # Out of reach, the difference that cannot be balanced has to go
    # somewhere: a mean may take up to a quarter more than the tree weights
    # left it, never more, and the fit says which term moved.
    smd <- reported_under_trees(fit)
    means <- colnames(fit$design)
    allowed <- pmax(smd$trees[means] + KELVO:::negligible_gap, 1.25 * smd$trees[means])
    expect_true(all(smd$after[means] <= allowed + 1e-6))
    worse <- max(smd$after - smd$trees)
    expect_identical(any(grepl("further from balance than the tree weights", seen$warnings)),
                     worse > KELVO:::negligible_gap)
  }
})

test_that("a dose is decorrelated from the products of the covariates that drive it", {
  n <- 800
  d <- withr_seed(5, {
    x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
    data.frame(x, dose = 0.8 * x[, 1] * x[, 2] + 0.3 * x[, 1] + rnorm(n))
  })
  fit <- withr_seed(6, kelvo(dose ~ x1 + x2 + x3 + x4, data = d))
  s <- summary(fit)
  product <- s$beyond[s$beyond$covariate == "x1 * x2", ]
  expect_gt(abs(product$corr_before), 0.5)
  expect_lt(max(abs(s$beyond$corr_after)), 0.05)
  expect_lt(max(abs(s$balance$corr_after)), 1e-6)
  # The weights of the stacked fit alone (the trees), against the final ones.
  trees <- withr_seed(6, kelvo(dose ~ x1 + x2 + x3 + x4, data = d, exact_balance = FALSE))
  terms <- cbind(fit$design, KELVO:::beyond_terms(fit$design, fit$layout))
  under_trees <- abs(KELVO:::dose_correlations(terms, d$dose, weights(trees)))
  after <- abs(c(s$balance$corr_after, s$beyond$corr_after))
  expect_lte(max(after - under_trees), KELVO:::negligible_gap + 1e-6)
  # New rows get the fit's weights from the same products.
  expect_equal(predict(fit, d[1:20, ]), weights(fit)[1:20])
  printed <- capture.output(print(s))
  expect_true(any(grepl("Squares and pairwise products of the covariates (10 terms)", printed,
                        fixed = TRUE)))
  # Without products (`interactions = FALSE`) the dose is held against the
  # covariates and their squares only, as before.
  plain <- withr_seed(6, kelvo(dose ~ x1 + x2 + x3 + x4, data = d, interactions = FALSE))
  expect_identical(nrow(plain$decorrelation$pairs), 0L)
  expect_gt(max(abs(summary(plain)$beyond$corr_after)), 0.1)
})

test_that("a dose out of reach is warned about in the correlations summary() prints", {
  d <- withr_seed(1, {
    d <- data.frame(x1 = rnorm(60), x2 = rbinom(60, 1, 0.5))
    transform(d, dose = 3 * x1 + 0.05 * rnorm(60))
  })
  seen <- collect_warnings(withr_seed(2, kelvo(dose ~ x1 + x2, data = d, min_node_size = 3)))
  s <- summary(seen$value)
  largest <- max(abs(c(s$balance$corr_after, s$beyond$corr_after)))
  out_of_reach <- grep("out of reach for the rows", seen$warnings, value = TRUE)
  expect_length(out_of_reach, 1L)
  expect_match(out_of_reach, sprintf("correlation with the treatment is %.3g", largest),
               fixed = TRUE)
})
