# Covariate scaling: a monotone map of each design column into [0, 1],
# learned on the fit data and stored so that new rows map the same way.

# Learns one transform per column of the numeric matrix `X`.
# "rank": the empirical CDF F(v) = #(x <= v) / n, so histogram bins are
#   equal-frequency and a monotone change of a covariate leaves the fit as is;
# "minmax": (v - min) / (max - min).
learn_scaling <- function(X, method) {
  columns <- lapply(seq_len(ncol(X)), function(j) {
    x <- X[, j]
    if (method == "rank") {
      values <- sort(unique(x))
      cdf <- cumsum(tabulate(match(x, values), nbins = length(values))) / length(x)
      list(values = values, cdf = cdf)
    } else {
      list(min = min(x), max = max(x))
    }
  })
  names(columns) <- colnames(X)
  list(method = method, columns = columns)
}

# Maps the columns of `X` into [0, 1] with a stored transform. Values outside
# the fit data's range are clamped to its edges.
apply_scaling <- function(scaling, X) {
  out <- matrix(0, nrow(X), ncol(X))
  for (j in seq_len(ncol(X))) {
    column <- scaling$columns[[j]]
    x <- X[, j]
    out[, j] <- if (scaling$method == "rank") {
      # Clamping below the smallest value: position 0 becomes position 1.
      position <- findInterval(x, column$values)
      column$cdf[pmax(position, 1L)]
    } else {
      range <- column$max - column$min
      if (range > 0) pmin(pmax((x - column$min) / range, 0), 1) else rep(0, length(x))
    }
  }
  dimnames(out) <- dimnames(X)
  out
}
