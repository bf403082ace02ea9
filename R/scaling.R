# Covariate scaling: a monotone map of each design column into [0, 1],
# learned on the fit data and stored so that new rows map the same way.

# Learns one transform per column of the numeric matrix `X` and returns it
# with the scaled fit data.
# "rank": the empirical CDF F(v) = #(x <= v) / n, so histogram bins are
#   equal-frequency and a monotone change of a covariate leaves the fit as is;
# "minmax": (v - min) / (max - min).
learn_scaling <- function(X, method) {
  scaled <- matrix(0, nrow(X), ncol(X), dimnames = dimnames(X))
  columns <- vector("list", ncol(X))
  names(columns) <- colnames(X)
  for (j in seq_len(ncol(X))) {
    x <- X[, j]
    if (method == "rank") {
      # One sort gives the distinct values, each row's rank among them and
      # the empirical CDF at each: the last sorted position of every value.
      order <- sort.list(x, method = "radix")
      sorted <- x[order]
      last <- c(sorted[-1L] != sorted[-length(sorted)], TRUE)
      cdf <- which(last) / length(x)
      columns[[j]] <- list(values = sorted[last], cdf = cdf)
      # The same value apply_scaling() finds by searching.
      scaled[order, j] <- cdf[cumsum(c(TRUE, last[-length(last)]))]
    } else {
      columns[[j]] <- list(min = min(x), max = max(x))
    }
  }
  scaling <- list(method = method, columns = columns)
  if (method != "rank") scaled <- apply_scaling(scaling, X)
  list(scaling = scaling, scaled = scaled)
}

# Maps the columns of `X` into [0, 1] with a stored transform. Values outside
# the fit data's range are clamped to its edges.
apply_scaling <- function(scaling, X) {
  out <- matrix(0, nrow(X), ncol(X), dimnames = dimnames(X))
  for (j in seq_len(ncol(X))) {
    column <- scaling$columns[[j]]
    x <- X[, j]
    out[, j] <- if (scaling$method == "rank") {
      empirical_cdf(column, x)
    } else {
      range <- column$max - column$min
      if (range > 0) pmin(pmax((x - column$min) / range, 0), 1) else rep(0, length(x))
    }
  }
  out
}

# The stored empirical CDF at `x`, clamped below to the smallest fitted value.
# Searching in sorted order reads the table forwards once; searches in random
# order jump around a large table and cost several times more.
empirical_cdf <- function(column, x) {
  order <- sort.list(x, method = "radix")
  position <- findInterval(x[order], column$values)
  out <- numeric(length(x))
  out[order] <- column$cdf[pmax(position, 1L)]
  out
}
