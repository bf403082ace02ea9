# The compiled balance solver against the R solver it replaced
# (helper-balance-reference.R): the same columns, multipliers and tilted
# weights on groups that reach exact balance, that trade it for a penalty,
# that cannot reach it, whose rows carry unequal weights, whose columns are
# constant or collinear within the group, and from a warm start.

# A group's standardized basis: `n` rows of `p` columns whose means sit
# `shift` away from the target 0.
balance_group <- function(n = 300, p = 4, shift = 0.2, seed = 1) {
  withr_seed(seed, {
    z <- matrix(stats::rnorm(n * p), n, p) + shift
    colnames(z) <- paste0("z", seq_len(p))
    z
  })
}

unit_weights <- function(z) rep(1, nrow(z))
tree_like_weights <- function(z) withr_seed(2, stats::rexp(nrow(z)))

# The normalised tilt of a solution, as the fit applies it.
tilted_weights <- function(z, b, solution) {
  eta <- drop(z[, solution$columns, drop = FALSE] %*% solution$lambda)
  p <- b * exp(eta - max(eta))
  p / sum(p)
}

solver_cases <- list(
  exact = list(z = balance_group(), b = unit_weights, solve = "exact"),
  weighted_rows = list(z = balance_group(seed = 3), b = tree_like_weights, solve = "exact"),
  collinear_and_constant = list(
    z = local({
      z <- balance_group(seed = 4)
      cbind(z, both = z[, 1] + z[, 2], again = z[, 3], level = 0)
    }),
    b = tree_like_weights, solve = "exact"),
  constant_off_target = list(z = cbind(balance_group(seed = 5), level = 0.5),
                             b = unit_weights, solve = "exact"),
  penalised = list(z = balance_group(shift = 0.5, seed = 6), b = tree_like_weights,
                   solve = "penalised", delta = c(0, 0, 0.02, 0.5)),
  penalised_collinear = list(
    z = local({
      z <- balance_group(seed = 7)
      cbind(z, both = z[, 1] - z[, 4])
    }),
    b = unit_weights, solve = "penalised", delta = c(0, 0, 0.1, 0.1, 0.1)),
  unreachable = list(z = local({
    z <- balance_group(n = 200, seed = 8)
    z[, 2] <- abs(z[, 2]) + 0.1  # every row above the target
    z
  }), b = tree_like_weights, solve = "closest"),
  unreachable_squares = list(z = local({
    z <- balance_group(n = 200, seed = 9)
    z[, 4] <- z[, 1]^2 + 0.5  # a square whose target lies below every row
    z
  }), b = unit_weights, solve = "closest", extra = c(FALSE, FALSE, FALSE, TRUE)),
  diverging = list(z = local({
    z <- balance_group(n = 200, seed = 10)
    z[, 1] <- abs(z[, 1]) + 0.05
    z
  }), b = unit_weights, solve = "exact")
)

solve_both <- function(case, start = NULL) {
  z <- case$z
  b <- case$b(z)
  switch(case$solve,
    exact = list(KELVO:::solve_balance_dual(z, b, start = start),
                 reference_solve_balance_dual(z, b, start = start)),
    penalised = list(KELVO:::solve_penalised_balance(z, b, case$delta, start),
                     reference_solve_penalised_balance(z, b, case$delta, start)),
    closest = list(KELVO:::closest_balance(z, b, case$extra),
                   reference_closest_balance(z, b, case$extra))
  )
}

expect_same_solution <- function(compiled, reference, z, b, label) {
  expect_identical(is.null(compiled), is.null(reference), label = label)
  if (is.null(reference)) return(invisible())
  expect_identical(compiled$columns, reference$columns, label = label)
  expect_equal(compiled$lambda, unname(reference$lambda), tolerance = 1e-10, label = label)
  expect_identical(compiled$means_exact, reference$means_exact, label = label)
  expect_equal(tilted_weights(z, b, compiled), tilted_weights(z, b, reference),
               tolerance = 1e-10, label = label)
}

test_that("the compiled solver finds the R solver's columns, multipliers and weights", {
  found <- character(0)
  for (name in names(solver_cases)) {
    case <- solver_cases[[name]]
    both <- solve_both(case)
    expect_same_solution(both[[1]], both[[2]], case$z, case$b(case$z), name)
    if (!is.null(both[[1]])) found <- c(found, name)
  }
  # Each kind of group took the path it was built for.
  expect_setequal(found, setdiff(names(solver_cases), c("constant_off_target", "diverging")))
  expect_identical(solve_both(solver_cases$collinear_and_constant)[[1]]$columns, 1:4)
  expect_null(KELVO:::solve_balance_dual(solver_cases$unreachable$z,
                                         solver_cases$unreachable$b(solver_cases$unreachable$z)))
})

test_that("a warm start gives the solution the R solver reaches from it", {
  for (name in c("exact", "weighted_rows", "penalised")) {
    case <- solver_cases[[name]]
    cold <- solve_both(case)[[1]]
    start <- list(columns = cold$columns, lambda = cold$lambda * 0.9)
    both <- solve_both(case, start)
    expect_same_solution(both[[1]], both[[2]], case$z, case$b(case$z), name)
    # A start on other columns is ignored, as the R solver ignores it.
    elsewhere <- list(columns = rev(cold$columns), lambda = cold$lambda)
    expect_identical(solve_both(case, elsewhere)[[1]], cold, label = name)
  }
})

test_that("a group read in place from the basis is solved as its standardized copy", {
  x <- balance_group(n = 500, p = 5, shift = 0, seed = 11)
  x[, 5] <- x[, 4] * 2 + 1  # collinear within every group
  rows <- which(withr_seed(12, stats::runif(500)) < 0.4)
  target <- colMeans(x) + 0.1
  target[5] <- 2 * target[4] + 1  # so the collinear column is balanced with the fourth
  scale <- apply(x, 2L, stats::sd)
  z <- KELVO:::standardise(x[rows, , drop = FALSE], target, scale)
  group <- KELVO:::standardized_group(x, rows, target, scale)
  b <- withr_seed(13, stats::rexp(length(rows)))
  extra <- c(FALSE, FALSE, FALSE, TRUE, TRUE)
  expect_identical(KELVO:::movable_columns(group, b), KELVO:::movable_columns(z, b))
  expect_identical(KELVO:::solve_balance_dual(group, b), KELVO:::solve_balance_dual(z, b))
  expect_identical(KELVO:::solve_penalised_balance(group, b, extra * 0.1),
                   KELVO:::solve_penalised_balance(z, b, extra * 0.1))
  expect_identical(KELVO:::balance_within(group, b, extra, Inf),
                   KELVO:::balance_within(z, b, extra, Inf))
  solution <- KELVO:::solve_balance_dual(z, b)
  expect_identical(solution$columns, 1:4)
  expect_identical(KELVO:::remaining_imbalance(group, b, solution),
                   KELVO:::remaining_imbalance(z, b, solution))
  expect_named(KELVO:::remaining_imbalance(z, b, solution))
})

test_that("column summaries are colMeans(), sd(), min() and max() to the last bit", {
  x <- cbind(wide = withr_seed(14, stats::rnorm(1001, 3e8, 1e3)), constant = 2.5,
             ties = rep(c(0, 1, 1), length.out = 1001), tiny = withr_seed(15, stats::runif(1001)) * 1e-12)
  for (rows in list(seq_len(1001), 1:2, 7L)) {
    m <- x[rows, , drop = FALSE]
    summaries <- KELVO:::native_column_summaries(m)
    expect_identical(summaries$mean, colMeans(m))
    expect_identical(summaries$sd, apply(m, 2L, stats::sd))
    expect_identical(summaries$min, apply(m, 2L, min))
    expect_identical(summaries$max, apply(m, 2L, max))
  }
})

test_that("the balance basis is built as R built it, column by column", {
  X <- cbind(a = withr_seed(17, stats::rnorm(60)), b = withr_seed(18, stats::runif(60)),
             c = rep(0:1, 30))
  new <- rbind(X, c(10, -3, 1), c(NaN, 0.5, 0))  # beyond the range, not a number
  listed <- list(a = new[, "a"], b = new[, "b"], c = as.integer(new[, "c"]))
  for (interactions in c(FALSE, TRUE)) {
    terms <- KELVO:::learn_basis_terms(X, 2L, interactions)
    expect_identical(KELVO:::balance_basis(terms, new), reference_balance_basis(terms, new))
    expect_identical(KELVO:::balance_basis(terms, listed), reference_balance_basis(terms, listed))
  }
  # An integer design is summarised as its doubles are.
  expect_identical(KELVO:::native_column_summaries(matrix(1:6, 3, 2)),
                   KELVO:::native_column_summaries(matrix(as.double(1:6), 3, 2)))
})

test_that("bad inputs to the solver are errors, not crashes", {
  z <- balance_group(n = 50, p = 3, seed = 16)
  b <- rep(1, 50)
  with_na <- z
  with_na[7, 2] <- NA
  with_inf <- z
  with_inf[3, 1] <- Inf
  group <- KELVO:::standardized_group(z, 1:50, c(0, 0, 0), c(1, 1, 1))
  exact <- function(z, b, ...) KELVO:::solve_balance_dual(z, b, ...)
  cases <- list(
    list(function() exact(with_na, b), "missing or infinite"),
    list(function() exact(with_inf, b), "missing or infinite"),
    list(function() exact(z, b[-1]), "length 50"),
    list(function() exact(z, replace(b, 4, -1)), "nonnegative"),
    list(function() exact(z, replace(b, 4, NA)), "nonnegative"),
    list(function() exact(z, rep(0, 50)), "not all be zero"),
    list(function() exact(z, b, start = list(columns = 1:3, lambda = 1)), "length 3"),
    list(function() exact(z, b, columns = 4L), "columns"),
    list(function() exact(z, b, max_iterations = 0L), "max_iterations"),
    list(function() exact(as.vector(z), b), "double matrix"),
    list(function() exact(replace(group, "rows", list(c(1:49, 51L))), b), "rows"),
    list(function() exact(replace(group, "rows", list(integer(0))), numeric(0)), "no rows"),
    list(function() exact(replace(group, "centre", list(c(0, 0))), b), "centre"),
    list(function() exact(replace(group, "scale", list(NULL)), b), "both a centre and a scale"),
    list(function() exact(replace(group, "scale", list(c(1, 0, 1))), b), "missing or infinite"),
    list(function() KELVO:::solve_penalised_balance(z, b, c(0, 1)), "length 3"),
    list(function() KELVO:::solve_penalised_balance(z, b, c(0, -1, 1)), "nonnegative"),
    list(function() KELVO:::closest_balance(z, b, c(TRUE, NA, FALSE)), "TRUE or FALSE"),
    list(function() KELVO:::movable_columns(z, b[1:3]), "length 50"),
    list(function() KELVO:::tilt_of(z, b, list(columns = 2:3, lambda = c(1, NaN))), "finite"),
    list(function() KELVO:::native_column_summaries(matrix("1", 2, 2)), "numeric matrix")
  )
  for (k in seq_along(cases)) {
    expect_error(cases[[k]][[1]](), cases[[k]][[2]], label = paste("case", k))
  }
})
