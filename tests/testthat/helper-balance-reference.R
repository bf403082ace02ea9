# The balance step's solver as it was written in R before it was compiled,
# kept as the reference the compiled solver must agree with. z is a group's
# standardized basis (rows x columns), b its rows' tree weights.

reference_movable_columns <- function(z, b) {
  centre <- colSums(z * b) / sum(b)
  deviations <- sweep(z, 2L, centre) * sqrt(b)
  qr <- qr(deviations, tol = 1e-9)
  sort(qr$pivot[seq_len(qr$rank)])
}

reference_tilted_means <- function(x, z, b, solution) {
  eta <- drop(z[, solution$columns, drop = FALSE] %*% solution$lambda)
  p <- b * exp(eta - max(eta))
  colSums(x * p) / sum(p)
}

reference_balanced_columns <- function(z, b, solution, which) {
  max(abs(reference_tilted_means(z[, which, drop = FALSE], z, b, solution))) <= 1e-7
}

reference_solve_balance_dual <- function(z, b, tolerance = 1e-10, max_iterations = 200L,
                                         max_lambda = 30, start = NULL) {
  columns <- reference_movable_columns(z, b)
  if (!length(columns)) {
    balanced <- max(abs(colSums(z * b) / sum(b))) < 1e-7
    return(if (balanced) list(columns = integer(0), lambda = numeric(0)) else NULL)
  }
  zc <- z[, columns, drop = FALSE]
  lambda <- numeric(length(columns))
  if (!is.null(start) && identical(start$columns, columns)) lambda <- start$lambda
  solved <- reference_newton_dual(zc, b, lambda, tolerance, max_iterations, max_lambda)
  if (is.null(solved)) return(NULL)
  if (max(abs(colSums(z * solved$p))) > 1e-7) return(NULL)
  list(columns = columns, lambda = solved$lambda)
}

reference_newton_dual <- function(zc, b, lambda, tolerance, max_iterations, max_lambda) {
  gradient_shrinks <- function(candidate, gradient) {
    max(abs(colSums(zc * candidate$p) / sum(candidate$p))) < 0.5 * max(abs(gradient))
  }
  dual <- function(lambda) {
    eta <- drop(zc %*% lambda)
    shift <- max(eta)
    list(value = log(sum(b * exp(eta - shift))) + shift, p = b * exp(eta - shift))
  }
  current <- dual(lambda)
  converged <- FALSE
  for (iteration in seq_len(max_iterations)) {
    p <- current$p / sum(current$p)
    gradient <- colSums(zc * p)
    if (max(abs(gradient)) < tolerance) {
      converged <- TRUE
      break
    }
    hessian <- crossprod(zc * sqrt(p)) - tcrossprod(gradient)
    step <- tryCatch(solve(hessian, -gradient), error = function(e) NULL)
    if (is.null(step)) return(NULL)
    size <- 1
    repeat {
      candidate <- dual(lambda + size * step)
      if (is.finite(candidate$value) &&
          (candidate$value <= current$value + 1e-4 * size * sum(gradient * step) ||
             gradient_shrinks(candidate, gradient))) break
      size <- size / 2
      if (size < 1e-6) break
    }
    if (size < 1e-6) break
    lambda <- lambda + size * step
    if (max(abs(lambda)) > max_lambda) return(NULL)
    current <- candidate
  }
  list(lambda = lambda, p = current$p / sum(current$p), converged = converged)
}

reference_solve_penalised_balance <- function(z, b, delta, start = NULL, max_lambda = 30) {
  columns <- reference_movable_columns(z, b)
  lambda <- numeric(length(columns))
  if (!is.null(start) && identical(start$columns, columns)) lambda <- start$lambda
  if (length(columns)) {
    lambda <- reference_penalised_dual(z[, columns, drop = FALSE], b, delta[columns], lambda)
  }
  if (!all(is.finite(lambda)) || any(abs(lambda) > max_lambda)) return(NULL)
  solution <- list(columns = columns, lambda = lambda)
  exact <- delta == 0
  if (any(exact) && !reference_balanced_columns(z, b, solution, exact)) return(NULL)
  solution
}

reference_penalised_dual <- function(zc, b, delta, lambda, tolerance = 1e-10,
                                     max_iterations = 100L) {
  objective <- function(lambda) {
    eta <- drop(zc %*% lambda)
    shift <- max(eta)
    log(sum(b * exp(eta - shift))) + shift + sum(delta * lambda^2) / 2
  }
  for (iteration in seq_len(max_iterations)) {
    eta <- drop(zc %*% lambda)
    p <- b * exp(eta - max(eta))
    p <- p / sum(p)
    mean_z <- colSums(zc * p)
    gradient <- mean_z + delta * lambda
    if (max(abs(gradient)) < tolerance) break
    hessian <- crossprod(zc * sqrt(p)) - tcrossprod(mean_z) +
      diag(rep_len(delta, length(lambda)), length(lambda))
    step <- tryCatch(solve(hessian, -gradient), error = function(e) NULL)
    if (is.null(step)) break
    size <- 1
    start <- objective(lambda)
    while (!(objective(lambda + size * step) <= start + 1e-4 * size * sum(gradient * step))) {
      size <- size / 2
      if (size < 1e-10) break
    }
    if (size < 1e-10) break
    lambda <- lambda + size * step
  }
  lambda
}

reference_closest_balance <- function(z, b, extra = NULL, max_lambda = 30) {
  if (any(extra)) {
    means_exact <- reference_closest_path(z, b, extra, max_lambda)
    if (!is.null(means_exact)) return(c(means_exact, means_exact = TRUE))
  }
  reference_closest_path(z, b, rep(TRUE, ncol(z)), max_lambda)
}

reference_closest_path <- function(z, b, penalised, max_lambda) {
  columns <- reference_movable_columns(z, b)
  if (!length(columns)) return(NULL)
  zc <- z[, columns, drop = FALSE]
  lambda <- numeric(length(columns))
  best <- NULL
  exact <- !penalised
  for (delta in 10^-(1:8)) {
    lambda <- reference_penalised_dual(zc, b, delta * penalised[columns], lambda)
    if (!all(is.finite(lambda)) || max(abs(lambda)) > max_lambda) break
    if (any(exact) &&
        !reference_balanced_columns(z, b, list(columns = columns, lambda = lambda), exact)) {
      break
    }
    best <- list(columns = columns, lambda = lambda)
  }
  best
}

# The balance basis as R built it: the design, then each square and product
# of its columns held within the fit's range and standardized.
reference_balance_basis <- function(terms, design) {
  if (!is.matrix(design)) design <- do.call(cbind, lapply(design, as.double))
  standardized <- function(j) {
    (pmin(pmax(design[, j], terms$lower[[j]]), terms$upper[[j]]) - terms$centre[[j]]) /
      terms$scale[[j]]
  }
  first <- c(terms$squares, terms$pairs[, 1L])
  second <- c(terms$squares, terms$pairs[, 2L])
  products <- vapply(seq_along(first), function(e) {
    a <- standardized(first[e])
    if (first[e] == second[e]) a * a else a * standardized(second[e])
  }, numeric(nrow(design)))
  basis <- cbind(design + 0, matrix(products, nrow(design)))
  dimnames(basis) <- list(NULL, c(colnames(design), terms$names))
  basis
}
