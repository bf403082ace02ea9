# The classes of a rank scaling that the trees' cut points separate, found
# from the full empirical CDF: the reference that the fit's own classes
# (found from its rows) must equal. Returns, per design column, the fitted values at which a class starts and
# the scaled value that stands for each class.
cut_classes <- function(scaling, trees) {
  # (Boosting fits find the same classes from their rows: classes_of_fit().)
  cuts <- KELVO:::cut_points(trees, length(scaling$columns))
  lapply(seq_along(scaling$columns), function(j) {
    column <- scaling$columns[[j]]
    # The first fitted value whose scaled value reaches a cut goes right of it.
    first <- sort(unique(findInterval(cuts[[j]], column$cdf, left.open = TRUE) + 1L))
    list(starts = column$values[first], scaled = c(column$cdf[1L], column$cdf[first]))
  })
}

# Maps the columns of `X` (a matrix or a list of columns) onto their
# classes' representative scaled values.
apply_cut_classes <- function(classes, X) {
  KELVO:::native_scale_by_classes(X, lapply(classes, `[[`, "starts"), lapply(classes, `[[`, "scaled"))
}

