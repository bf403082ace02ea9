# Covariate scaling: a monotone map of each design column into [0, 1],
# learned on the fit data and stored so that new rows map the same way.

# Learns one transform per column of the numeric matrix `X` and returns it
# with the scaled fit data.
# "rank": the empirical CDF F(v) = #(x <= v) / n, so histogram bins are
#   equal-frequency and a monotone change of a covariate leaves the fit as is;
# "minmax": (v - min) / (max - min).
# With sampling weights `s`, the rows count by them: the CDF is their share,
# and the range is that of the rows of positive weight.
learn_scaling <- function(X, method, keep_cdf = TRUE, s = NULL) {
  if (method == "rank") {
    ranked <- if (is.null(s)) native_rank_scaling(X, keep_cdf) else weighted_rank_scaling(X, s)
    names(ranked$columns) <- colnames(X)
    return(list(scaling = list(method = method, columns = ranked$columns),
                scaled = ranked$scaled))
  }
  counted <- if (is.null(s)) TRUE else s > 0
  columns <- lapply(seq_len(ncol(X)), function(j) {
    list(min = min(X[counted, j]), max = max(X[counted, j]))
  })
  names(columns) <- colnames(X)
  scaling <- list(method = method, columns = columns)
  list(scaling = scaling, scaled = apply_scaling(scaling, X))
}

# The empirical CDF of each column with rows counted by `s`: F(v) = s-total
# of x <= v over the whole total, as native_rank_scaling() returns it.
weighted_rank_scaling <- function(X, s) {
  total <- sum(s)
  scaled <- matrix(0, nrow(X), ncol(X))
  columns <- lapply(seq_len(ncol(X)), function(j) {
    o <- order(X[, j])
    x <- X[o, j]
    last <- c(x[-1L] != x[-length(x)], TRUE)  # the last row of each run of ties
    cdf <- cumsum(s[o])[last] / total
    scaled[o, j] <<- cdf[cumsum(c(TRUE, last[-length(last)]))]
    list(values = x[last], cdf = cdf)
  })
  list(scaled = scaled, columns = columns)
}

# Maps the columns of `X` (a matrix, or a list of columns such as a data
# frame's) into [0, 1] with a stored transform. Values outside the fit data's
# range are clamped to its edges.
apply_scaling <- function(scaling, X) {
  columns <- scaling$columns
  if (scaling$method == "rank") {
    # The empirical CDF is a step function that starts a new step at each
    # fitted value after the first; below the first it is clamped to its value.
    return(native_scale_by_classes(X, lapply(columns, function(column) column$values[-1L]),
                                   lapply(columns, `[[`, "cdf")))
  }
  out <- matrix(0, n_rows(X), length(columns))
  for (j in seq_along(columns)) {
    x <- design_column(X, j)
    range <- columns[[j]]$max - columns[[j]]$min
    out[, j] <- if (range > 0) pmin(pmax((x - columns[[j]]$min) / range, 0), 1) else
      rep(0, length(x))
  }
  out
}

# Column j of a design given as a matrix or as a list of columns.
design_column <- function(X, j) if (is.matrix(X)) X[, j] else X[[j]]

n_rows <- function(X) if (is.matrix(X)) nrow(X) else length(X[[1L]])

# What the trees can tell apart. Each cut of a tree compares a row's scaled
# coordinate with a cut point, and with the rank scaling every cut point
# falls between two fitted values, so a new row's cell depends only on which
# of those fitted values it lies between. Mapping each class of values to one
# representative scaled value therefore gives exactly the multipliers of the
# full empirical CDF, with a search among a few cut values instead of a sort.

# The classes of a boosting fit, from its design and rank-scaled design: the
# classes the full empirical CDF would give, without building it.
classes_of_fit <- function(design, scaled, trees) {
  cuts <- lapply(cut_points(trees, ncol(design)), function(c) sort(unique(c)))
  native_classes_from_rows(design, scaled, cuts)
}

# Every cut point of the tree records, per column, computed as the evaluation
# computes it: from the cell that the preceding preorder entries define,
# starting from the unit cube.
cut_points <- function(trees, n_columns) {
  cuts <- replicate(n_columns, numeric(0), simplify = FALSE)
  for (tree in trees) {
    lower <- numeric(n_columns)
    upper <- rep(1, n_columns)
    pending <- list()  # cells of right subtrees not yet entered
    for (i in seq_along(tree$d)) {
      j <- tree$d[[i]] + 1L
      if (j > 0L) {
        cut <- (upper[j] - lower[j]) * tree$l[[i]] + lower[j]
        cuts[[j]] <- c(cuts[[j]], cut)
        right_lower <- lower
        right_lower[j] <- cut
        pending[[length(pending) + 1L]] <- list(lower = right_lower, upper = upper)
        upper[j] <- cut
      } else if (length(pending)) {
        cell <- pending[[length(pending)]]
        pending[[length(pending)]] <- NULL
        lower <- cell$lower
        upper <- cell$upper
      }
    }
  }
  cuts
}
