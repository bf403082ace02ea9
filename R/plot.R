# Plots of a fit in base graphics: the Love plot of the balance table, the
# curve the number of trees was chosen on, and the weight distributions.

#' Plot a kelvo fit
#'
#' Five views of a fit, drawn with base graphics:
#' * "balance" (the default): a Love plot, the absolute standardized mean
#'   difference of every design column before and after weighting, with a
#'   dashed reference line at 0.1, the usual threshold of good balance;
#' * "loss": the held-out loss against the number of trees, with the kept
#'   number marked; for `stop_method = "cv"` the folds' mean loss with a band
#'   of one standard error. When the trees were chosen by balance (`stop_method`
#'   "smd.max" or "smd.mean"), the balance curve is drawn as well, under the
#'   loss curve, or alone when no rows were held out;
#' * "weights": each group's weights on a log scale, a box plot with the
#'   single weights laid over it. A group that the estimand does not reweight
#'   has all weights 1;
#' * "tradeoff" (boosting fits whose balance has squares or products): each
#'   reweighted group's effective sample size against the largest remaining
#'   standardized mean difference of any balanced term, along the tolerance
#'   the squares and products are held to, from 0 (every one exact) to the
#'   means alone, with the fit's own point filled;
#' * "trace" (`method = "bayes"` fits): the trace of each chain, one line per
#'   chain, for `omega` and, for each reweighted group, the effective sample
#'   size of the draw's weights and the standard deviation of their logs,
#'   with the R-hat of each in its panel's title.
#'
#' @param x A fit from [kelvo()] or [kelvo_fit()].
#' @param type "balance", "loss", "weights", "tradeoff" or "trace".
#' @param beyond For "balance": if `TRUE`, the squares and pairwise products
#'   of the covariates that [summary.kelvo()] reports are drawn too.
#' @param ... Not used.
#' @return What was drawn, invisibly:
#'   * "balance": a data frame with columns `covariate`, `type`, `before` and
#'     `after`, the absolute standardized mean differences, one row per design
#'     column in the order drawn from top to bottom;
#'   * "loss": a data frame with one row per fitted tree and the columns
#'     `trees`, `loss` (the held-out loss, `NA` when no rows were held out),
#'     `loss_se` (its standard error over the folds, for `stop_method = "cv"`),
#'     `balance` (only when the trees were chosen by balance) and `chosen`
#'     (`TRUE` at the kept number of trees);
#'   * "weights": a data frame with columns `group` ("control" or "treated")
#'     and `weight`, one row per row of the fit's data;
#'   * "tradeoff": a data frame with columns `group`, `tolerance`, `ess`,
#'     `max_difference` and `chosen`, one row per group and tolerance, and
#'     a last row per group for the fit itself (`chosen`);
#'   * "trace": a data frame with one row per kept draw and the columns
#'     `draw` (within its chain), `chain` and one per quantity drawn.
#' @seealso [summary.kelvo()] for the numbers behind the Love plot.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, estimand = "ATT")
#' plot(fit)
#' plot(fit, "loss")
#' plot(fit, "weights")
#' plot(fit, "tradeoff")
#' @importFrom graphics abline axTicks axis box boxplot legend mtext par plot.new
#'   plot.window points segments strwidth stripchart text title
#' @importFrom grDevices adjustcolor
#' @export
plot.kelvo <- function(x, type = c("balance", "loss", "weights", "tradeoff", "trace"),
                       beyond = FALSE, ...) {
  type <- match_choice(type, "type", c("balance", "loss", "weights", "tradeoff", "trace"))
  if (several_levels(x)) return(plot_groups(x, type))
  bayes <- identical(x$method, "bayes")
  if (type == "trace" && !bayes) {
    stop("the trace plot needs a fit with method = \"bayes\"", call. = FALSE)
  }
  if (type == "loss" && bayes) {
    stop("a fit with method = \"bayes\" has no loss curve; see plot(fit, \"trace\")",
         call. = FALSE)
  }
  switch(type,
    balance = plot_balance(x, check_flag(beyond, "beyond")),
    loss = plot_tree_curves(x),
    weights = plot_weights(x),
    tradeoff = plot_tradeoff(x),
    trace = plot_trace(x)
  )
}

# Love plot: one row per design column, the first at the top.
plot_balance <- function(fit, beyond = FALSE) {
  summarised <- summary.kelvo(fit, beyond = beyond)
  b <- rbind(summarised$balance, summarised$beyond)
  draw_love_plot(b$covariate, b$type, b$smd_before, b$smd_after, fit$estimand)
}

# The Love plot of rows named `labels`, from their standardized mean
# differences before and after weighting; returns what it drew.
draw_love_plot <- function(labels, type, before, after, estimand) {
  drawn <- data.frame(covariate = labels, type = type, before = abs(before),
                      after = abs(after), stringsAsFactors = FALSE)
  k <- nrow(drawn)
  y <- rev(seq_len(k))

  # The left margin fits the longest covariate name; the top one the legend.
  label_width <- max(strwidth(drawn$covariate, units = "inches", cex = 0.9))
  old <- par(mai = c(0.9, label_width + 0.3, 1.1, 0.3))
  on.exit(par(old))
  plot.new()
  plot.window(xlim = c(0, max(0.1, drawn$before, drawn$after) * 1.05), ylim = c(0.5, k + 0.5),
              xaxs = "i")
  abline(h = y, col = "grey90")
  abline(v = 0.1, lty = 2, col = "grey40")
  segments(drawn$before, y, drawn$after, y, col = "grey70")
  points(drawn$before, y, pch = 1, col = "grey30", cex = 1.1)
  points(drawn$after, y, pch = 19, col = "black", cex = 1.1)
  axis(1)
  axis(2, at = y, labels = drawn$covariate, las = 1, cex.axis = 0.9, tick = FALSE)
  box()
  title(xlab = "Absolute standardized mean difference")
  title(main = sprintf("Covariate balance (%s)", estimand), line = 3)
  legend(x = mean(par("usr")[1:2]), y = par("usr")[4], xjust = 0.5, yjust = 0,
         legend = c("Before weighting", "After weighting", "0.1 threshold"),
         pch = c(1, 19, NA), lty = c(NA, NA, 2), col = c("grey30", "black", "grey40"),
         horiz = TRUE, bty = "n", xpd = NA, cex = 0.85)
  invisible(drawn)
}

# The held-out loss curve and, when the trees were chosen by balance, the
# balance curve, each with the kept number of trees marked.
plot_tree_curves <- function(fit) {
  n <- fit$n_trees_fitted
  chosen <- fit$n_trees
  holdout <- fit$settings$holdout
  # Without held-out rows the fit routine reports a loss of 0 for every tree:
  # there is no curve to show.
  cv <- !is.null(fit$loss_se)
  measured <- cv || (if (is.null(holdout)) any(fit$loss_curve != 0) else holdout > 0)
  drawn <- data.frame(trees = seq_len(n),
                      loss = if (measured) fit$loss_curve else NA_real_)
  if (cv) drawn$loss_se <- fit$loss_se
  if (!is.null(fit$balance_curve)) drawn$balance <- fit$balance_curve
  drawn$chosen <- drawn$trees == chosen

  panels <- list()
  if (measured) {
    panels$loss <- list(values = drawn$loss, se = drawn$loss_se,
                        label = if (cv) sprintf("Cross-validated loss (%d folds)", fit$settings$folds)
                                else "Held-out loss")
  }
  if (!is.null(fit$balance_curve)) {
    statistic <- if (identical(fit$settings$stop_method, "smd.mean")) "Mean" else "Max"
    panels$balance <- list(values = drawn$balance, label = sprintf("%s |SMD|", statistic))
  }

  # A single panel leaves the layout alone, so that it can fill a cell of the
  # user's own par(mfrow = ...) grid.
  old <- if (length(panels) > 1L) par(mfrow = c(length(panels), 1L), mar = c(4.1, 4.6, 2.6, 1.1))
         else par(mar = c(4.1, 4.6, 2.6, 1.1))
  on.exit(par(old))
  kept <- sprintf("%d of %d trees kept", chosen, n)
  if (!length(panels)) {
    plot.new()
    plot.window(xlim = c(1, max(2, n)), ylim = c(0, 1))
    axis(1)
    box()
    abline(v = chosen, lty = 2, col = "firebrick")
    text(mean(c(1, max(2, n))), 0.5,
         "No held-out rows (holdout = 0): the loss curve was not measured")
    title(xlab = "Number of trees", main = "Held-out loss")
    mtext(kept, side = 3, line = 0.2, adj = 1, cex = 0.8)
  }
  for (panel in panels) {
    band <- if (is.null(panel$se)) NULL else cbind(panel$values - panel$se, panel$values + panel$se)
    plot(drawn$trees, panel$values, type = "n", xlab = "Number of trees", ylab = panel$label,
         main = panel$label, las = 1, ylim = range(panel$values, band))
    if (!is.null(band)) {
      # One standard error of the folds' mean either side of it.
      graphics::polygon(c(drawn$trees, rev(drawn$trees)), c(band[, 1L], rev(band[, 2L])),
                        col = "grey88", border = NA)
    }
    graphics::lines(drawn$trees, panel$values)
    abline(v = chosen, lty = 2, col = "firebrick")
    points(chosen, panel$values[chosen], pch = 19, col = "firebrick")
    mtext(kept, side = 3, line = 0.2, adj = 1, cex = 0.8)
  }
  invisible(drawn)
}

# Box plots of each group's weights with the weights themselves laid over.
plot_weights <- function(fit) {
  group <- factor(ifelse(fit$group == 1L, "treated", "control"), levels = c("control", "treated"))
  ess <- effective_sample_size(effective_weights(fit$weights, fit$s.weights), fit$group)
  reweighted <- c(0L, 1L) %in% reweighted_groups(fit$estimand)
  draw_weight_boxes(group, fit$weights, c("Control", "Treated"), ess[c("control", "treated")],
                    reweighted, fit$estimand)
}

# The box plots of weights `w` by the factor `group`, each group's label
# with its rows and effective sample size; returns what it drew.
draw_weight_boxes <- function(group, w, labels, ess, reweighted, estimand) {
  drawn <- data.frame(group = group, weight = w)
  k <- nlevels(group)
  names <- sprintf("%s\nn = %d, ESS = %.1f%s", labels, tabulate(group, k), ess,
                   ifelse(reweighted, "", " (weights 1)"))

  # Weights spread over orders of magnitude: a log axis shows the bulk and the
  # tail alike.
  old <- par(mar = c(5.1, 5.1, 3.1, 1.1))
  on.exit(par(old))
  boxplot(weight ~ group, data = drawn, log = "y", outline = FALSE, names = FALSE,
          xlab = "", ylab = "", yaxt = "n", ylim = range(drawn$weight), col = "grey92",
          border = "grey40", main = sprintf("Weights by group (%s)", estimand))
  # Ticks at 1, 2 and 5 times powers of ten, written as plain numbers.
  ticks <- axTicks(2, log = TRUE)
  axis(2, at = ticks, labels = format(ticks, scientific = FALSE, drop0trailing = TRUE, trim = TRUE),
       las = 1, cex.axis = 0.85)
  mtext("Weight (log scale)", side = 2, line = 3.9)
  axis(1, at = seq_len(k), labels = names, tick = FALSE, line = 0.8)
  stripchart(weight ~ group, data = drawn, vertical = TRUE, method = "jitter", jitter = 0.15,
             pch = 19, cex = 0.5, col = adjustcolor("black", alpha.f = 0.35), add = TRUE)
  invisible(drawn)
}

# Effective sample size against the largest remaining difference, one line
# per reweighted group along the tolerance path, the fit's own point filled.
plot_tradeoff <- function(fit) {
  path <- balance_tradeoff(fit)
  groups <- unique(path$group)
  colours <- c(control = "#1B6CA8", treated = "#C0392B")[groups]
  shown <- path[is.finite(path$ess), ]
  on_path <- !shown$chosen
  old <- par(mar = c(5.1, 4.6, 4.6, 1.1))
  on.exit(par(old))
  plot(range(0, shown$max_difference), range(0, shown$ess), type = "n", las = 1,
       xlab = "Largest remaining standardized mean difference of a balanced term",
       ylab = "Effective sample size",
       main = sprintf("Balance against effective sample size (%s)", fit$estimand))
  for (g in groups) {
    rows <- shown$group == g & on_path
    graphics::lines(shown$max_difference[rows], shown$ess[rows], col = colours[[g]])
    points(shown$max_difference[rows], shown$ess[rows], col = colours[[g]], pch = 1, cex = 0.9)
    labelled <- spaced_points(shown$max_difference[rows], shown$ess[rows],
                              diff(par("usr")[1:2]), diff(par("usr")[3:4]))
    text(shown$max_difference[rows][labelled], shown$ess[rows][labelled],
         tolerance_labels(shown$tolerance[rows][labelled]), pos = 4, cex = 0.7, col = "grey30")
    own <- shown$group == g & shown$chosen
    points(shown$max_difference[own], shown$ess[own], col = colours[[g]], pch = 19, cex = 1.4)
  }
  # Above the panel, where no point can be.
  legend("bottom", inset = c(0, 1.01), xpd = TRUE, horiz = TRUE,
         legend = c(groups, "this fit"), col = c(colours, "black"),
         lty = c(rep(1, length(groups)), NA), pch = c(rep(1, length(groups)), 19), bty = "n",
         cex = 0.85)
  invisible(path)
}

tolerance_labels <- function(tolerance) {
  ifelse(tolerance == 0, "exact", ifelse(is.finite(tolerance), formatC(tolerance, format = "g"),
                                         "means only"))
}

# Which points of a path get a label: each one at least 4% of the plot away
# from the last labelled one, so that labels of points that coincide do not
# overprint.
spaced_points <- function(x, y, width, height) {
  keep <- logical(length(x))
  last <- NULL
  for (i in seq_along(x)) {
    if (is.null(last) || abs(x[i] - x[last]) / width + abs(y[i] - y[last]) / height > 0.04) {
      keep[i] <- TRUE
      last <- i
    }
  }
  keep
}

# One panel per traced quantity, one line per chain.
plot_trace <- function(fit) {
  trace <- fit$draws$trace
  quantities <- setdiff(names(trace), c("draw", "chain"))
  rhat <- stats::setNames(fit$convergence$rhat, fit$convergence$quantity)
  chains <- sort(unique(trace$chain))
  colours <- grDevices::hcl.colors(max(2L, length(chains)), "Dark 3")
  old <- par(mfrow = c(length(quantities), 1L), mar = c(3.1, 4.6, 2.1, 1.1), oma = c(1, 0, 0, 0))
  on.exit(par(old))
  for (q in quantities) {
    plot(range(trace$draw), range(trace[[q]]), type = "n", xlab = "", ylab = q, las = 1,
         main = sprintf("%s (R-hat %.3f)", q, rhat[[q]]), cex.main = 0.95)
    for (k in seq_along(chains)) {
      rows <- trace$chain == chains[[k]]
      graphics::lines(trace$draw[rows], trace[[q]][rows], col = colours[[k]])
    }
  }
  mtext("Draw (within chain)", side = 1, outer = TRUE, line = 0)
  invisible(trace)
}

# plot() of a fit of several groups: the balance or the weights.
plot_groups <- function(x, type) {
  if (!type %in% c("balance", "weights")) {
    stop(sprintf("a fit of several groups has the \"balance\" and \"weights\" plots, not \"%s\"",
                 type), call. = FALSE)
  }
  levels <- as.character(x$levels)
  if (type == "weights") {
    reweighted <- if (is.null(x$focal)) rep(TRUE, length(levels)) else levels != x$focal
    return(draw_weight_boxes(factor(levels[x$code], levels = levels), x$weights, levels,
                             x$ess, reweighted, x$estimand))
  }
  b <- summarise_groups(x)$balance
  draw_love_plot(sprintf("%s (%s)", b$covariate, b$group), b$type, b$smd_before, b$smd_after,
                 x$estimand)
}
