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
#'   the squares and products are held to, with the fit's own point filled.
#'   Each point is labelled by its tolerance, the largest |SMD| every square
#'   and product may keep (the means are always balanced exactly): "exact"
#'   holds them all exactly, 0.01 to 0.2 within that |SMD|, "means only"
#'   lets them go. The path joins only the points that trade one axis for
#'   the other: a point that another matches or beats on both axes (a
#'   tolerance the balance step could not reach, or the means alone keeping
#'   less effective size than a loose hold) is left out, and a line under
#'   the plot names it. Where exact balance of every square and product is
#'   out of reach, a diamond labelled "closest to exact" marks the closest
#'   balance the weights reach, and a line under the plot says so;
#' * "trace" (`method = "bayes"` fits): the trace of each chain, one line per
#'   chain, for `omega` and, for each reweighted group, the effective sample
#'   size of the draw's weights and the standard deviation of their logs,
#'   with the R-hat of each in its panel's title.
#'
#' A fit of several groups ([kelvo_multi]) has each of these but "trace"
#' (it is a boosting fit): its Love plot has one row per covariate and group
#' against the target, and "loss" and "tradeoff" draw one line per
#' two-group fit, in its own colour, named by the group it reweights and
#' that group's target ("group b, weighted to all rows"). An "ATO" fit of
#' several groups has no trade-off to draw: its contrasts' fits give only
#' density ratios, and the overlap weights are balanced in a step of their
#' own.
#'
#' @param x A fit from [kelvo()] or [kelvo_fit()].
#' @param type "balance", "loss", "weights", "tradeoff" or "trace".
#' @param beyond For "balance" on a fit of two groups: the squares and
#'   pairwise products of the covariates that [summary.kelvo()] reports to
#'   add below the design columns, those with the largest absolute SMD after
#'   weighting (what the weights leave undone), the worst first. `TRUE` adds
#'   the worst 20, a whole number `k` the worst `k`, `FALSE` (the default) or
#'   0 none. The labels shrink with the number of rows so that each is drawn.
#' @param ... Not used.
#' @return What was drawn, invisibly:
#'   * "balance": a data frame with columns `covariate`, `type`, `before` and
#'     `after`, the absolute standardized mean differences, one row per design
#'     column (and square or product added by `beyond`) in the order drawn
#'     from top to bottom;
#'   * "loss": a data frame with one row per fitted tree and the columns
#'     `trees`, `loss` (the held-out loss, `NA` when no rows were held out),
#'     `loss_se` (its standard error over the folds, for `stop_method = "cv"`),
#'     `balance` (only when the trees were chosen by balance) and `chosen`
#'     (`TRUE` at the kept number of trees); for several groups, first a
#'     column `group`, the group each two-group fit reweights, its rows one
#'     after another;
#'   * "weights": a data frame with columns `group` ("control" or "treated",
#'     or the treatment's level) and `weight`, one row per row of the fit's
#'     data;
#'   * "tradeoff": a data frame with columns `group` ("control" or "treated",
#'     or for several groups the group each two-group fit reweights),
#'     `tolerance`, `ess`, `max_difference` and `chosen`, one row per group
#'     and tolerance, and a last row per group for the fit itself (`chosen`).
#'     `own_ess` and `own_max_difference` are what the tolerance's own
#'     balance gives (for "exact" out of reach, the closest balance),
#'     `reached` whether it holds every term within the tolerance, and
#'     `dominated` whether another tolerance's point matches or beats it on
#'     both axes, whose values (those of the nearest tolerance that no point
#'     beats) `ess` and `max_difference` then hold: along the rows, more
#'     effective size never comes with tighter balance. Its attribute `notes` holds the lines
#'     written under the plot;
#'   * "trace": a data frame with one row per kept draw and the columns
#'     `draw` (within its chain), `chain` and one per quantity drawn.
#' @seealso [summary.kelvo()] for the numbers behind the Love plot.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, estimand = "ATT")
#' plot(fit)
#' plot(fit, beyond = 10)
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
  shown <- beyond_count(beyond)
  kind <- fit_kind_of(check_fit_fields(x))
  check_capability(kind, "plot", type)
  check_conditions(kind, "plot", list(type = type, estimand = x$estimand))
  if (several_levels(x)) return(plot_groups(x, type, shown))
  if (is_continuous_fit(x)) {
    return(switch(type, balance = plot_dose_balance(x), loss = plot_tree_curves(x$fits[[1L]]),
                  weights = plot_dose_weights(x)))
  }
  switch(type,
    balance = plot_balance(x, shown),
    loss = plot_tree_curves(x),
    weights = plot_weights(x),
    tradeoff = plot_tradeoff(x),
    trace = plot_trace(x)
  )
}

# The number of squares and products the Love plot adds: none, the worst
# `beyond_shown` for TRUE, or the worst `beyond` for a whole number. All 63
# terms of seven covariates would bury the few that matter.
beyond_count <- function(beyond) {
  if (is.logical(beyond) && length(beyond) == 1L && !is.na(beyond)) {
    return(if (beyond) beyond_shown else 0L)
  }
  if (!is.numeric(beyond) || length(beyond) != 1L || is.na(beyond) || beyond < 0 ||
      beyond != round(beyond) || !is.finite(beyond)) {
    stop(sprintf("`beyond` must be TRUE, FALSE or a whole number of terms, not %s",
                 describe(beyond)), call. = FALSE)
  }
  as.integer(min(beyond, .Machine$integer.max))
}

beyond_shown <- 20L

# Love plot: one row per design column, the first at the top, then the
# `shown` worst squares and products.
plot_balance <- function(fit, shown = 0L) {
  summarised <- summary.kelvo(fit, beyond = shown > 0L)
  b <- summarised$balance
  if (shown > 0L && !is.null(summarised$beyond)) {
    b <- rbind(b, worst_terms(summarised$beyond, shown))
  }
  draw_love_plot(b$covariate, b$type, b$smd_before, b$smd_after, fit$estimand)
}

# The Love plot of rows named `labels`, from their standardized mean
# differences (or, as `statistic` names them, other imbalances) before and
# after weighting; returns what it drew.
draw_love_plot <- function(labels, type, before, after, estimand,
                           statistic = "Absolute standardized mean difference",
                           main = sprintf("Covariate balance (%s)", estimand)) {
  drawn <- data.frame(covariate = labels, type = type, before = abs(before),
                      after = abs(after), stringsAsFactors = FALSE)
  k <- nrow(drawn)
  y <- rev(seq_len(k))

  # The top margin fits the legend; the labels shrink to fit their rows and
  # the left margin fits the longest of them.
  old <- par(mai = c(0.9, 0.3, 1.1, 0.3))
  on.exit(par(old))
  cex <- love_label_cex(k, par("pin")[2L], par("csi"))
  label_width <- max(strwidth(drawn$covariate, units = "inches", cex = cex))
  par(mai = c(0.9, label_width + 0.3, 1.1, 0.3))
  plot.new()
  plot.window(xlim = c(0, max(0.1, drawn$before, drawn$after) * 1.05), ylim = c(0.5, k + 0.5),
              xaxs = "i")
  abline(h = y, col = "grey90")
  abline(v = 0.1, lty = 2, col = "grey40")
  segments(drawn$before, y, drawn$after, y, col = "grey70")
  points(drawn$before, y, pch = 1, col = "grey30", cex = 1.1)
  points(drawn$after, y, pch = 19, col = "black", cex = 1.1)
  axis(1)
  axis(2, at = y, labels = drawn$covariate, las = 1, cex.axis = cex, tick = FALSE)
  box()
  title(xlab = statistic)
  title(main = main, line = 3)
  legend(x = mean(par("usr")[1:2]), y = par("usr")[4], xjust = 0.5, yjust = 0,
         legend = c("Before weighting", "After weighting", "0.1 threshold"),
         pch = c(1, 19, NA), lty = c(NA, NA, 2), col = c("grey30", "black", "grey40"),
         horiz = TRUE, bty = "n", xpd = NA, cex = 0.85)
  invisible(drawn)
}

# The size of the Love plot's row labels: 0.9 while they fit, else as large
# as lets each fit its row, `panel_height / rows` inches, with a third of a
# line between neighbours, for axis() leaves out a label that would touch
# the one before. `line_height` is the device's line height in inches.
love_label_cex <- function(rows, panel_height, line_height) {
  min(0.9, panel_height / rows / (1.35 * line_height))
}

# The held-out loss curve and, when the trees were chosen by balance, the
# balance curve, each with the kept number of trees marked.
plot_tree_curves <- function(fit) {
  drawn <- tree_curves(fit)
  draw_tree_curves(list(drawn), fit$settings)
  invisible(drawn)
}

# One row per fitted tree: the held-out loss (NA when nothing was held out),
# its standard error over the folds, the balance curve and the kept count.
tree_curves <- function(fit) {
  n <- fit$n_trees_fitted
  holdout <- fit$settings$holdout
  # Without held-out rows the fit routine reports a loss of 0 for every tree:
  # there is no curve to show.
  cv <- !is.null(fit$loss_se)
  measured <- cv || (if (is.null(holdout)) any(fit$loss_curve != 0) else holdout > 0)
  drawn <- data.frame(trees = seq_len(n),
                      loss = if (measured) fit$loss_curve else NA_real_)
  if (cv) drawn$loss_se <- fit$loss_se
  if (!is.null(fit$balance_curve)) drawn$balance <- fit$balance_curve
  drawn$chosen <- drawn$trees == fit$n_trees
  drawn
}

# The curves of tree_curves(), one per fit, one panel per kind of curve. A
# single curve is drawn in black with the kept count in the corner; several
# each in a colour of their own, named by `labels` in a legend.
draw_tree_curves <- function(curves, settings, labels = NULL) {
  first <- curves[[1L]]
  cv <- !is.null(first$loss_se)
  panels <- list()
  if (!all(is.na(first$loss))) {
    panels$loss <- list(column = "loss", se = if (cv) "loss_se",
                        label = if (cv) sprintf("Cross-validated loss (%d folds)", settings$folds)
                                else "Held-out loss")
  }
  if (!is.null(first$balance)) {
    statistic <- if (identical(settings$stop_method, "smd.mean")) "Mean" else "Max"
    panels$balance <- list(column = "balance", label = sprintf("%s |SMD|", statistic))
  }
  single <- is.null(labels)
  line_colours <- if (single) "black" else contrast_colours(length(curves))
  mark_colours <- if (single) "firebrick" else line_colours
  band_colours <- if (single) "grey88" else adjustcolor(line_colours, alpha.f = 0.2)
  chosen <- vapply(curves, function(d) which(d$chosen)[1L], 1L)
  fitted <- vapply(curves, nrow, 1L)
  trees <- range(unlist(lapply(curves, `[[`, "trees")))
  note <- function() {
    if (single) {
      mtext(sprintf("%d of %d trees kept", chosen, fitted), side = 3, line = 0.2, adj = 1,
            cex = 0.8)
    } else {
      legend("topright", legend = sprintf("%s: %d of %d trees kept", labels, chosen, fitted),
             col = line_colours, lty = 1, pch = 19, bty = "n", cex = 0.75)
    }
  }

  # A single panel leaves the layout alone, so that it can fill a cell of the
  # user's own par(mfrow = ...) grid.
  old <- if (length(panels) > 1L) par(mfrow = c(length(panels), 1L), mar = c(4.1, 4.6, 2.6, 1.1))
         else par(mar = c(4.1, 4.6, 2.6, 1.1))
  on.exit(par(old))
  if (!length(panels)) {
    plot.new()
    plot.window(xlim = c(1, max(2, trees[2L])), ylim = c(0, 1))
    axis(1)
    box()
    abline(v = chosen, lty = 2, col = mark_colours)
    text(mean(c(1, max(2, trees[2L]))), 0.5,
         "No held-out rows (holdout = 0): the loss curve was not measured")
    title(xlab = "Number of trees", main = "Held-out loss")
    note()
  }
  for (panel in panels) {
    values <- lapply(curves, `[[`, panel$column)
    bands <- lapply(curves, function(d) {
      if (!is.null(panel$se)) cbind(d[[panel$column]] - d[[panel$se]],
                                    d[[panel$column]] + d[[panel$se]])
    })
    plot(trees, range(unlist(values), unlist(bands)), type = "n", xlab = "Number of trees",
         ylab = panel$label, main = panel$label, las = 1)
    for (i in seq_along(curves)) {
      x <- curves[[i]]$trees
      band <- bands[[i]]
      if (!is.null(band)) {
        # One standard error of the folds' mean either side of it.
        graphics::polygon(c(x, rev(x)), c(band[, 1L], rev(band[, 2L])), col = band_colours[[i]],
                          border = NA)
      }
    }
    for (i in seq_along(curves)) {
      graphics::lines(curves[[i]]$trees, values[[i]], col = line_colours[[i]])
      abline(v = chosen[[i]], lty = 2, col = mark_colours[[i]])
      points(chosen[[i]], values[[i]][chosen[[i]]], pch = 19, col = mark_colours[[i]])
    }
    note()
  }
  invisible()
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
  draw_tradeoff(path, c(control = "#1B6CA8", treated = "#C0392B")[groups], groups,
                fit$estimand)
}

# The trade-off paths in `path`, group g's line in `colours[[g]]` and named
# `labels` in the legend (`short` in the notes), `note` over the panel;
# returns `path`. Two groups'
# short names fit a legend above the panel; the contrasts' longer ones go
# inside, bottom right, where the paths (rising from exact balance) leave
# room. A path joins the points no other beats on both axes; where exact
# balance is out of reach, a diamond marks the closest the weights come.
# Under the axis, what the labels mean and which points were left out.
draw_tradeoff <- function(path, colours, labels, estimand, inside = FALSE, note = NULL,
                          short = labels) {
  groups <- unique(path$group)
  along <- !path$chosen
  # Each point at its own solve: the frontier's, and the closest to exact
  # balance (drawn even where another point beats it).
  closest <- along & path$tolerance == 0 & !path$reached & is.finite(path$own_ess)
  shown <- path[(along & !path$dominated & is.finite(path$ess)) | closest, ]
  shown$ess <- shown$own_ess
  shown$max_difference <- shown$own_max_difference
  shown <- shown[order(shown$group, shown$max_difference), ]
  fit_points <- path[path$chosen & is.finite(path$ess), ]
  notes <- c("Labels: the |SMD| each square and product is held within",
             tradeoff_notes(path, groups, short, closest))
  # As many characters a line as the device is wide, about; the margin
  # below the axis's title grows to hold them.
  letter <- strwidth(paste(letters, collapse = ""), units = "inches", cex = 0.7) / 26
  notes <- unlist(lapply(notes, strwrap, width = max(floor(0.9 * par("din")[1L] / letter), 30L)))
  old <- par(mar = c(max(5.1, 4.4 + 0.85 * length(notes)), 4.6, 4.6, 1.1))
  on.exit(par(old))
  label_cex <- 0.7
  texts <- tolerance_labels(shown$tolerance, shown$reached)
  # Room right of each point for its label and the gap text() leaves.
  widths <- strwidth(texts, units = "inches", cex = label_cex) + par("cin")[1L] * label_cex
  xlim <- label_xlim(shown$max_difference, widths, par("pin")[1L])
  plot(range(0, shown$max_difference, fit_points$max_difference, xlim),
       range(0, shown$ess, fit_points$ess), type = "n", las = 1,
       xlab = "Largest remaining standardized mean difference of a balanced term",
       ylab = "Effective sample size",
       main = sprintf("Balance against effective sample size (%s)", estimand))
  for (g in groups) {
    rows <- shown$group == g
    joined <- rows & !shown$dominated
    graphics::lines(shown$max_difference[joined], shown$ess[joined], col = colours[[g]])
    marks <- ifelse(shown$tolerance[rows] == 0 & !shown$reached[rows], 5, 1)
    points(shown$max_difference[rows], shown$ess[rows], col = colours[[g]], pch = marks,
           cex = ifelse(marks == 5, 1.2, 0.9))
    labelled <- spaced_points(shown$max_difference[rows], shown$ess[rows],
                              diff(par("usr")[1:2]), diff(par("usr")[3:4]))
    text(shown$max_difference[rows][labelled], shown$ess[rows][labelled],
         texts[rows][labelled], pos = 4, cex = label_cex, col = "grey30")
    own <- fit_points$group == g
    points(fit_points$max_difference[own], fit_points$ess[own], col = colours[[g]], pch = 19,
           cex = 1.4)
  }
  key <- list(legend = c(labels, "this fit"), col = c(colours, "black"),
              lty = c(rep(1, length(groups)), NA), pch = c(rep(1, length(groups)), 19),
              bty = "n", cex = if (inside) 0.75 else 0.85)
  if (inside) {
    do.call(legend, c(list("bottomright"), key))
  } else {
    # Above the panel, where no point can be.
    do.call(legend, c(list("bottom", inset = c(0, 1.01), xpd = TRUE, horiz = TRUE), key))
  }
  if (!is.null(note)) mtext(note, side = 3, line = 0.2, cex = 0.75)
  for (k in seq_along(notes)) {
    mtext(notes[[k]], side = 1, line = 3.5 + 0.85 * k, cex = 0.7, col = "grey30")
  }
  invisible(structure(path, notes = notes))
}

# The lines under the trade-off plot that say what it does not draw: exact
# balance out of reach, a tolerance the balance step stopped short of (its
# label starred), and the points another matches or beats on both axes, by
# group (named by `labels` where there are several).
tradeoff_notes <- function(path, groups, labels, closest) {
  unreached <- unique(path$group[closest])
  named <- function(g, text) {
    if (length(groups) > 1L) sprintf("%s: %s", labels[[match(g, groups)]], text) else text
  }
  beaten <- vapply(groups, function(g) {
    rows <- path$group == g & !path$chosen & path$dominated & !closest
    if (!any(rows)) return(NA_character_)
    named(g, paste(tolerance_labels(path$tolerance[rows]), collapse = ", "))
  }, "")
  beaten <- beaten[!is.na(beaten)]
  missed <- !path$chosen & !path$dominated & !path$reached & path$tolerance > 0
  c(if (length(unreached)) {
      sprintf("Exact balance is out of reach%s: the diamond is the closest the weights come",
              if (length(groups) > 1L) {
                sprintf(" for %s", paste(labels[match(unreached, groups)], collapse = "; "))
              } else "")
    },
    if (any(missed)) "*: the balance step stopped short of this tolerance, at the point drawn",
    if (length(beaten)) {
      sprintf("Not drawn, another point as good or better on both axes: %s",
              paste(beaten, collapse = "; "))
    })
}

# The x-range from 0 that leaves room right of each point `x` for its label,
# `width` inches wide, in a panel `panel` inches wide. The axis adds 4% of
# the range either side, so a point sits at (x + 0.04 upper) / (1.08 upper)
# of the panel, which must leave the label's share of it free.
label_xlim <- function(x, width, panel) {
  room <- pmax(1.04 - 1.08 * width / panel, 0.25)
  c(0, max(0, x, x / room))
}

# A point's label: its tolerance, "exact" or "means only"; exact balance
# out of reach (not `reached`) is the closest the weights come to it, and
# a tolerance missed is starred.
tolerance_labels <- function(tolerance, reached = TRUE) {
  ifelse(tolerance == 0, ifelse(reached, "exact", "closest to exact"),
         ifelse(is.finite(tolerance),
                paste0(formatC(tolerance, format = "g"), ifelse(reached, "", "*")), "means only"))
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

# plot() of a fit of several groups: the Love plot of each group against the
# target, the weights, and each contrast's loss curve or trade-off.
plot_groups <- function(x, type, shown = 0L) {
  check_capability(fit_kind_of(x), "beyond", type == "balance" && shown > 0L)
  levels <- as.character(x$levels)
  switch(type,
    balance = {
      b <- summarise_groups(x)$balance
      draw_love_plot(sprintf("%s (%s)", b$covariate, b$group), b$type, b$smd_before,
                     b$smd_after, x$estimand)
    },
    weights = {
      reweighted <- if (is.null(x$focal)) rep(TRUE, length(levels)) else levels != x$focal
      draw_weight_boxes(factor(levels[x$code], levels = levels), x$weights, levels, x$ess,
                        reweighted, x$estimand)
    },
    loss = plot_contrast_curves(x),
    tradeoff = plot_contrast_tradeoff(x)
  )
}

# The loss (and balance) curve of each contrast's fit, one colour each.
plot_contrast_curves <- function(fit) {
  curves <- lapply(fit$fits, tree_curves)
  draw_tree_curves(curves, fit$settings, contrast_labels(fit))
  drawn <- do.call(rbind, Map(function(group, d) cbind(group = group, d), names(fit$fits), curves))
  rownames(drawn) <- NULL
  drawn$group <- as.character(drawn$group)
  invisible(drawn)
}

# The trade-off of each contrast's fit whose balance step has squares or
# products; the others are named under the title. An "ATO" fit has none,
# which the capability table refuses.
plot_contrast_tradeoff <- function(fit) {
  plan <- fit_plan(fit)
  labels <- contrast_labels(fit)
  groups <- names(fit$fits)
  traded <- vapply(fit$fits, has_tradeoff, TRUE)
  if (!any(traded)) {
    stop(paste0("the trade-off needs contrasts' fits whose balance step has squares or ",
                "products (exact_balance = TRUE with moments = 2 or interactions = TRUE)"),
         call. = FALSE)
  }
  paths <- lapply(which(traded), function(i) {
    path <- balance_tradeoff(contrast_fit(fit, plan, i))
    path$group <- groups[[i]]
    path
  })
  path <- do.call(rbind, paths)
  rownames(path) <- NULL
  colours <- stats::setNames(contrast_colours(length(groups)), groups)[traded]
  draw_tradeoff(path, colours, labels[traded], fit$estimand, inside = TRUE,
                short = sprintf("group %s", groups[traded]),
                note = if (!all(traded)) {
                  sprintf("Nothing to trade: %s", paste(labels[!traded], collapse = "; "))
                })
}

# One colour per contrast, the same in the loss and the trade-off plot.
contrast_colours <- function(k) grDevices::hcl.colors(max(2L, k), "Dark 3")[seq_len(k)]

# The plan of a fit of several groups; a fit saved before fits stored
# their plan has what it takes to rebuild it.
fit_plan <- function(fit) {
  if (is.null(fit$plan)) contrast_plan(fit$treat, fit$estimand, fit$focal) else fit$plan
}

# Each contrast's fit named as its warnings name it.
contrast_labels <- function(fit) {
  plan <- fit_plan(fit)
  vapply(plan$contrasts, contrast_label, "", levels = plan$levels)
}

# Contrast i's two-group fit with its rows of the design, which the fits
# leave behind (fit_contrasts()).
contrast_fit <- function(fit, plan, i) {
  sub <- fit$fits[[i]]
  sub$design <- fit$design[contrast_rows(plan$contrasts[[i]], fit$code)$rows, , drop = FALSE]
  sub
}
