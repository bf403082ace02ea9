# Exact mean balance: after the trees, each reweighted group's weights are
# moved as little as possible in the Kullback-Leibler sense, starting from the
# tree weights b, so that its weighted covariate means equal the target's:
#   w_i = b_i exp(lambda' z_i), z_i = (x_i - target) / scale.
# lambda minimises the convex dual log sum_i b_i exp(lambda' z_i), whose
# gradient is the weighted mean of z: zero exactly at balance.

# The columns whose means exact balance matches: the design's own, and with
# `moments = 2` or `interactions` functions of its standardized columns. The
# standardization (the fit data's means and standard deviations) and the
# chosen squares and products are learned once and stored, so that new rows
# get the same columns. NULL when the design itself is the basis.
learn_basis_terms <- function(design, moments, interactions, binary = binary_columns(design)) {
  chosen <- identical(interactions, "auto")
  interactions <- products_wanted(interactions, nrow(design), ncol(design), moments)
  if (moments == 1L && !interactions) return(NULL)
  summaries <- native_column_summaries(design)
  centre <- summaries$mean
  scale <- summaries$sd
  scale[!is.finite(scale) | scale == 0] <- 1
  names <- colnames(design)
  squares <- if (moments >= 2L) which(!binary) else integer(0)
  pairs <- if (interactions && ncol(design) > 1L) t(utils::combn(ncol(design), 2L)) else
    matrix(0L, 0L, 2L)
  # Products that are zero on every fit row (two levels of one factor) carry
  # nothing to balance.
  if (nrow(pairs)) {
    z <- standardise(design, centre, scale)
    nonzero <- vapply(seq_len(nrow(pairs)), function(k) {
      any(z[, pairs[k, 1L]] * z[, pairs[k, 2L]] != 0) &&
        !all(design[, pairs[k, 1L]] * design[, pairs[k, 2L]] == 0)
    }, TRUE)
    pairs <- pairs[nonzero, , drop = FALSE]
    # Each product widens every solve of the balance step; past a hundred
    # and twenty, "auto" leaves them out.
    if (chosen && nrow(pairs) > product_count) pairs <- pairs[0L, , drop = FALSE]
  }
  list(centre = centre, scale = scale, lower = summaries$min,
       upper = summaries$max, squares = squares, pairs = pairs,
       names = c(sprintf("%s^2", names[squares]),
                 sprintf("%s*%s", names[pairs[, 1L]], names[pairs[, 2L]])))
}

# Whether the pairwise products join the balance basis. "auto" (the
# default) takes them wherever they are affordable: their values, were they
# all held at once, within `product_cells` numbers. The balance step only
# spends effective sample size on those that are out of balance.
products_wanted <- function(interactions, rows, columns, moments = 2L) {
  if (!identical(interactions, "auto")) return(interactions)
  # `moments = 1` asks for the means alone.
  moments >= 2L && columns > 1L && choose(columns, 2L) * rows <= product_cells
}

# 25 million numbers, 200 MB: 1e5 rows of 22 design columns' products, or
# 1e6 rows of 7.
product_cells <- 2.5e7

# The most products "auto" balances: 16 design columns' pairs. On the study's
# design with 20 covariates (190 products) the balance step took twenty
# times as long as the trees.
product_count <- 120L

# Which basis columns are squares and products rather than the design's own:
# those whose balance is given up first, when it is out of reach or costs
# too much. NULL when the design itself is the basis.
basis_extra <- function(terms) {
  if (is.null(terms)) return(NULL)
  c(rep(FALSE, length(terms$centre)), rep(TRUE, length(terms$names)))
}

# The balance basis of `design` (a matrix, or a list of columns): the design
# and the squares and products that `terms` (from learn_basis_terms()) names,
# filled in one matrix without a copy of any column on the way.
balance_basis <- function(terms, design) {
  if (is.null(terms)) return(design)
  names <- c(if (is.matrix(design)) colnames(design) else names(design), terms$names)
  native_balance_basis(design, product_terms(terms), names)
}

# The fit's balance basis without a matrix of its squares and products: the
# design where it lies and the terms, from which the compiled routines
# compute each square or product as they read it (the design's columns
# first). A million rows' squares and products would take more memory than
# the rest of the balance step. NULL terms: the design.
split_basis <- function(terms, design) {
  if (is.null(terms)) return(design)
  structure(list(design = design, products = product_terms(terms)), class = "split_basis")
}

basis_width <- function(x) {
  if (inherits(x, "split_basis")) ncol(x$design) + length(x$products$first) else ncol(x)
}

basis_column_names <- function(x) {
  if (inherits(x, "split_basis")) c(colnames(x$design), x$products$names) else colnames(x)
}

# Target means of each reweighted group, by estimand. `base` (resampling
# weights of the rows, as in a Bayesian bootstrap) weights the sample means.
calibration_target <- function(estimand, design, group, w, base = NULL) {
  rows <- target_rows(estimand, group)
  # The geometric-mean and the overlap populations have no sample of their
  # own; each tree-weighted group estimates them: meet halfway.
  if (is.null(rows)) return(mean_of_group_means(design, w, group, c(1L, 0L)))
  if (!is.null(base)) return(weighted_column_means(design, base, rows))
  if (all(rows) && is.matrix(design)) colMeans(design) else native_column_means(design, which(rows))
}

# The mean over the groups `groups` (values of `group`) of each group's
# w-weighted column means: the target of populations that no group samples.
mean_of_group_means <- function(design, w, group, groups) {
  Reduce(`+`, lapply(groups, function(g) weighted_column_means(design, w, group == g))) /
    length(groups)
}

# Learns one calibration per reweighted group: the estimand's, or the
# `groups` (values of `group`) of several, all to one given `target`.
# Returns the calibration and the calibrated weights (normalise_calibration()).
# For a group whose targets cannot be reached (outside the hull of its rows)
# the closest balance is learned instead (with `closest`), and
# `on_unreachable(g, gap)` is told the largest remaining standardized
# difference; a group for which not even that is found (or, without
# `closest`, sought) keeps its tree weights, `gap` NULL, and NULL is returned
# when no group has a calibration.
# Many draws of one posterior calibrate the same design: `frame` (from
# calibration_frame()) saves recomputing its column summaries, and `start`, a
# previous calibration, starts the Newton iterations from its multipliers.
# `extra` (from basis_extra()) marks the squares and products: with a
# `penalty` above 0 their balance is traded for effective sample size (the
# penalty is divided by the group's size, so that the trade tilts towards
# balance as the sample grows), and when balance is out of reach they are
# the first to give way. `penalty` may instead hold one penalty per basis
# column (0 holds the column exactly), divided by the group's size as a
# number is, or a matrix of them with one column per group, named by its
# value; be "auto" (minimax_balance()); or be a list by group of the
# per-column penalties a fit chose (balance_with_penalties()). A
# `tolerance` holds the squares and products within it instead, as
# balance_within() does.
# Sampling weights `s` weight the targets and the balanced means: the tilt
# is solved on s * w and then applied to w, so that the weights stay apart
# from s, and each group's weights get s-weighted mean 1.
learn_calibration <- function(estimand, design, group, w, base = NULL,
                              frame = calibration_frame(design), start = NULL,
                              on_unreachable = warn_unreachable, extra = NULL, penalty = 0,
                              s = NULL, keep = balance_cost_share, target = NULL,
                              groups = reweighted_groups(estimand), budget_draws = NULL,
                              tolerance = NULL, closest = TRUE, ceilings = tree_term_gaps,
                              reported_scale = NULL) {
  b <- effective_weights(w, s)
  if (is.null(target)) {
    target <- calibration_target(estimand, design, group, b, if (is.null(s)) base else s)
  }
  scale <- frame$scale
  per_column <- is.numeric(penalty) && (is.matrix(penalty) || length(penalty) > 1L)
  penalised <- per_column || (is.numeric(penalty) && penalty > 0 && any(extra))
  minimax <- identical(penalty, "auto") && any(extra)
  # Read only where the squares and products are held to a tolerance.
  smd_scale <- once(if (is.null(reported_scale)) {
    function() term_smd_scale(design, group, estimand, scale, s)
  } else reported_scale)
  ceilings_of <- group_ceilings(groups, function(g, solution = no_tilt) {
    rows <- group == g
    ceilings(standardized_group(design, which(rows), target, scale), b[rows], extra, solution)
  })
  groups <- lapply(groups, function(g) {
    rows <- group == g
    z <- standardized_group(design, which(rows), target, scale)
    from <- start_multipliers(start, g)
    solution <- if (!is.null(tolerance)) {
      balance_within(z, b[rows], extra, tolerance, smd_scale)
    } else if (minimax) {
      minimax_balance(z, b[rows], extra, smd_scale, from, keep = keep,
                      draws = if (!is.null(budget_draws)) budget_draws[rows, , drop = FALSE],
                      ceiling = ceilings_of$ceiling(g), floor = ceilings_of$floor)
    } else if (is.list(penalty)) {
      # A rule chosen once (a fit's per-column penalties), applied again.
      balance_with_penalties(z, b[rows], penalty[[as.character(g)]], from)
    } else if (penalised) {
      delta <- if (per_column) group_penalty(penalty, g) else extra * penalty
      found <- solve_penalised_balance(z, b[rows], delta / sum(rows), from)
      if (per_column && !is.null(found)) found$delta <- delta / sum(rows)
      found
    } else {
      solve_balance_dual(z, b[rows], start = from)
    }
    if (is.null(solution)) {
      # Out of reach: the closest balance that bounded multipliers reach,
      # drawn back towards the tree weights where it would leave a term
      # further from the target than they did.
      if (closest) {
        solution <- closest_balance(z, b[rows], extra)
        # With the means exact only squares and products are missed, and
        # drawing back would give up the means: the fit names what got worse.
        if (!is.null(solution) && !isTRUE(solution$means_exact)) {
          solution <- closest_within_ceilings(
            z, b[rows], solution, function(found) ceilings(z, b[rows], extra, found))
        } else if (!is.null(solution)) {
          solution$over_ceiling <- TRUE
        }
      }
      gap <- remaining_imbalance(z, b[rows], solution)
      # With the means exact, a square or product missed by a hundredth of a
      # standard deviation is balance in all but name: not worth a warning.
      if (!isTRUE(solution$means_exact) || gap > negligible_gap) on_unreachable(g, gap)
      if (is.null(solution)) return(NULL)
    }
    # The penalty the squares and products were held with (0: exactly; Inf:
    # let go; penalties per column are in `delta`), which the linearisation
    # error needs.
    if (is.null(solution$penalty)) solution$penalty <- if (penalised && !per_column) penalty else 0
    ceilings_of$solved(g, solution)
    list(group = g, columns = solution$columns, lambda = solution$lambda, normaliser = 1,
         penalty = solution$penalty, tolerance = solution$tolerance, delta = solution$delta,
         over_ceiling = isTRUE(solution$over_ceiling))
  })
  groups <- Filter(Negate(is.null), groups)
  if (!length(groups)) return(NULL)
  normalise_calibration(list(target = target, scale = scale, lower = frame$lower,
                             upper = frame$upper, groups = groups), w, group, design, s)
}

# Group g's penalty per basis column: a matrix holds one column per group.
group_penalty <- function(penalty, g) if (is.matrix(penalty)) penalty[, as.character(g)] else penalty

# Applies a calibration whose groups have no normaliser yet to the weights
# `w`, once, and scales each group's tilted weights back to (s-weighted) mean
# 1 on the fit data: the calibration with its normalisers and the weights,
# to the bit as apply_calibration() gives them from it (a tilt divided by 1
# is itself).
normalise_calibration <- function(calibration, w, group, design, s = NULL) {
  tilted <- apply_calibration(calibration, w, group, design)
  for (k in seq_along(calibration$groups)) {
    rows <- group == calibration$groups[[k]]$group
    normaliser <- row_mean(tilted, s, rows)
    calibration$groups[[k]]$normaliser <- normaliser
    tilted[rows] <- tilted[rows] / normaliser
  }
  list(calibration = calibration, weights = tilted)
}

# The balance the group can afford (`balance_penalty = "auto"`): the means
# exactly, and the squares and products each within a tolerance t of the
# target, t as small as keeps at least the share `keep` (`keep_ess`) of the
# effective sample size the tree weights `b` had. One tolerance for every
# term is the minimax rule: the largest remaining difference is what a
# reader of the balance table sees, and terms already within t cost
# nothing, so the budget goes where the imbalance is. t is read as the
# standardized mean difference summary() reports for the term:
# `smd_scale()` gives term_smd_scale(), which turns a column's tilted mean
# into it, and is called only once exact balance is out of the budget.
# Exact balance of every term is tried first; where the means alone break
# the budget, they are all that is balanced. The solution records its
# tolerance and each column's penalty (see tolerance_balance()); NULL when
# even the means are out of reach.
minimax_balance <- function(z, b, extra, smd_scale, start = NULL, keep = balance_cost_share,
                            draws = NULL, steps = 6L, ceiling = NULL, floor = negligible_gap) {
  affordable <- budget_check(z, b, keep, draws)
  width <- length(extra)
  # A rule for many draws holds no term exactly: a draw that cannot reach
  # every square and product exactly can still come within a tolerance.
  exact <- if (is.null(draws)) solve_balance_dual(z, b, start = start)
  if (!is.null(exact)) exact$delta <- ifelse(seq_len(width) %in% exact$columns, 0, Inf)
  if (!is.null(exact) && affordable(exact)) {
    exact$tolerance <- 0
    return(exact)
  }
  means <- balance_within(z, b, extra, Inf)
  if (is.null(means)) return(NULL)
  smd_scale <- smd_scale()
  means$tolerance <- Inf
  means$delta <- ifelse(extra, Inf, 0)
  # No square or product may end beyond its ceiling, whatever the budget; a
  # term may always move within `floor` of the target.
  limit <- if (is.null(ceiling)) rep(Inf, width) else
    ifelse(extra, pmax(ceiling, floor / smd_scale), Inf)
  held <- hold_within(z, b, extra, means, limit, smd_scale, exact)
  loose <- held$solution
  limit <- held$limit
  # A term let go (see hold_within()) is not held; the tolerance is sought
  # for the others.
  sought <- extra & !held$released
  gap <- largest_term_smd(z, b, loose, sought, smd_scale)
  if (!affordable(loose) || gap <= minimax_resolution) return(loose)
  within <- function(solution) !any(extra & abs(tilt_of(z, b, solution)$means) > limit)
  # Bisection on log t between a tolerance that keeps the budget (`upper`)
  # and one that does not (`lower`; exact balance did not), each solve
  # starting from the last that kept it.
  upper <- gap
  lower <- minimax_resolution
  for (step in seq_len(steps)) {
    t <- sqrt(lower * upper)
    tolerance <- ifelse(sought, pmin(t / smd_scale, limit * ceiling_margin), limit)
    solution <- tolerance_balance(z, b, extra, tolerance, loose, affordable)
    # A solve that stops short of its tolerances must not have pushed a term past its ceiling.
    if (!is.null(solution) && affordable(solution) && within(solution)) {
      # The tolerance reached, which the iterations may miss by a little.
      solution$tolerance <- largest_term_smd(z, b, solution, sought, smd_scale)
      solution$over_ceiling <- loose$over_ceiling
      loose <- solution
      upper <- t
    } else {
      lower <- t
    }
  }
  loose
}

# The loosest balance the minimax rule allows, and the limit per column it
# was held to: the means exact and each square and product within its
# `limit` (in units of its column's scale), the ceiling that keeps it no
# further from the target than the tree weights left it (group_ceilings()).
# The means alone where they keep every term within it; else the terms held
# within their limits, whatever that costs; failing that, exact balance of
# every term (`exact`, when within reach); failing that, the limits
# loosened. A term that cannot be held with the means exact (a mean that only rows far out in a product can balance)
# is let go (`released`, its limit Inf), the others still held, and the
# solution is marked `over_ceiling`: the fit warns, naming the term.
hold_within <- function(z, b, extra, means, limit, smd_scale, exact = NULL) {
  gaps <- function(candidate) abs(tilt_of(z, b, candidate)$means)
  over <- function(candidate) extra & gaps(candidate) > limit
  none <- rep(FALSE, length(extra))
  if (!any(over(means))) return(list(solution = means, limit = limit, released = none))
  # A solution that holds the terms, with the tolerance it reached over
  # those not `released`, and whether a ceiling had to give.
  found <- function(solution, limit, released = none, over_ceiling = FALSE) {
    solution$tolerance <- largest_term_smd(z, b, solution, extra & !released, smd_scale)
    if (over_ceiling) solution$over_ceiling <- TRUE
    list(solution = solution, limit = limit, released = released)
  }
  held <- hold_terms(z, b, extra, means, limit, over)
  if (!is.null(held$solution)) return(found(held$solution, limit))
  if (!is.null(exact)) {
    exact$tolerance <- 0
    return(list(solution = exact, limit = limit, released = none))
  }
  # Out of reach as they are, the ceilings are loosened twofold at a time
  # (never beyond where the means alone leave a term), so that the terms
  # are still held as close to them as the means allow.
  alone <- gaps(means)
  for (factor in c(2, 4, 8)) {
    loosened <- ifelse(extra, pmin(limit * factor, pmax(alone, limit)), Inf)
    held <- hold_terms(z, b, extra, means, loosened,
                       function(candidate) extra & gaps(candidate) > loosened)
    if (!is.null(held$solution)) return(found(held$solution, loosened, over_ceiling = TRUE))
  }
  released <- if (any(held$missed)) held$missed else over(means)
  limit[released] <- Inf
  means$over_ceiling <- TRUE
  retried <- hold_terms(z, b, extra, means, limit, over)
  if (!is.null(retried$solution)) {
    return(found(retried$solution, limit, released, over_ceiling = TRUE))
  }
  released <- over(means) | released
  limit[released] <- Inf
  list(solution = means, limit = limit, released = released)
}

# The terms held within `limit`, from the means-exact solution `means`: up
# to three tolerance solves, each holding the terms the last one missed
# twice as tightly. The solution (NULL when none holds every term) and the
# terms the last solve missed.
hold_terms <- function(z, b, extra, means, limit, over) {
  # Held a little inside each limit: the tolerance solve stops within 2% of its targets.
  tolerance <- limit * ceiling_margin
  held <- NULL
  missed <- rep(FALSE, length(extra))
  for (attempt in seq_len(3L)) {
    found <- tolerance_balance(z, b, extra, tolerance, if (is.null(held)) means else held)
    if (is.null(found)) break
    held <- found
    missed <- over(held)
    if (!any(missed)) return(list(solution = held, missed = missed))
    tolerance[missed] <- tolerance[missed] / 2
  }
  list(solution = NULL, missed = missed)
}

ceiling_margin <- 0.97

# How far from the target the tree weights `b` (or their tilt by
# `solution`) leave each column of the group's basis, in units of the
# column's scale (as z holds the group): a
# list with one vector per column, the gaps of the terms summary() reports
# for it. summary() reports a product with a binary covariate d for both of
# its values, as x * d and x * (1 - d); with the means exact the two move
# together, so both bound the product (a square, or a design column, is
# one term of its own).
tree_term_gaps <- function(z, b, extra, solution = no_tilt) {
  z <- as_group(z)
  means <- tilt_of(z, b, solution)$means
  gaps <- as.list(means)
  if (!is.null(z$columns) || !inherits(z$x, "split_basis")) return(gaps)
  raw <- means * z$scale
  terms <- z$x$products
  p <- ncol(z$x$design)
  binary <- binary_columns(z$x$design)
  for (k in seq_along(terms$first)) {
    a <- terms$first[[k]]
    c <- terms$second[[k]]
    spread <- terms$scale[[a]] * terms$scale[[c]]
    # The raw product's gap from the basis column's, which is centred and scaled.
    product <- spread * raw[[p + k]] + terms$centre[[c]] * raw[[a]] + terms$centre[[a]] * raw[[c]]
    variants <- product_variant_gaps(product, raw[[a]], raw[[c]], a != c && binary[[a]],
                                     a != c && binary[[c]])
    gaps[[p + k]] <- variants / spread / z$scale[[p + k]]
  }
  gaps
}

# The ceilings of the groups' balance (see tree_term_gaps(), which
# `gaps_of(g, solution)` gives for group g under a solution, by default the
# tree weights): `ceiling(g)` per basis column, and the `floor` (an SMD)
# within which a term may always move. Where both groups of two are
# reweighted, summary() reports the difference of their means, which must
# not grow: the first group solved is held within half the difference the
# tree weights left (`solved(g, solution)` records each solution), the
# second within what the first left of it. Else a group's own smallest gap
# per column is its ceiling. The gaps are computed only when first asked for.
group_ceilings <- function(groups, gaps_of) {
  keys <- as.character(unlist(groups))
  jointly <- length(keys) == 2L && setequal(keys, c("0", "1"))
  trees <- once(function() lapply(stats::setNames(keys, keys), gaps_of))
  solved <- list()
  smallest <- function(v) min(abs(v))
  list(
    ceiling = function(g) {
      gaps <- trees()
      if (!jointly) return(vapply(gaps[[as.character(g)]], smallest, 1))
      difference <- Map(`-`, gaps[["1"]], gaps[["0"]])
      first <- setdiff(keys, as.character(g))
      if (is.null(solved[[first]])) return(vapply(difference, smallest, 1) / 2)
      other <- gaps_of(as.integer(first), solved[[first]])
      pmax(vapply(seq_along(difference), function(j) {
        min(abs(difference[[j]]) - abs(other[[j]]))
      }, 1), 0)
    },
    solved = function(g, solution) {
      if (jointly && is.null(solved[[setdiff(keys, as.character(g))]])) {
        solved[[as.character(g)]] <<- solution[c("columns", "lambda")]
      }
    },
    floor = if (jointly) negligible_gap / 2 else negligible_gap
  )
}

# The gaps of a product x * z and of the products summary() reports beside
# it where x or z is binary (x * (1 - z) and so on), from the gaps of x, z
# and x * z: each is linear in them.
product_variant_gaps <- function(product, first, second, first_binary, second_binary) {
  c(product, if (first_binary) second - product, if (second_binary) first - product,
    if (first_binary && second_binary) product - first - second)
}

# A solution with no multipliers: the tree weights themselves.
no_tilt <- list(columns = integer(0), lambda = numeric(0))

# Closest balance out of reach, kept near the tree weights. `gaps_of(solution)`
# gives the gaps of the terms summary() reports for each basis column
# (tree_term_gaps()); none may end much further from the target than the
# tree weights left it. What cannot be balanced has to go somewhere (a
# level no control has leaves its difference to the other levels), so a
# term may take up to a quarter more than its tree-weight gap, and the
# solution is then marked `over_ceiling` (the fit names the term). The
# terms the closest balance pushes further out (and those it cannot move
# at all) are first held where the tree weights left them, every other
# column balanced exactly; where that is out of reach, the largest share t
# of the closest balance's multipliers (t = 1, 0.95, ..., 0; 0 is the tree
# weights) that keeps every term within bounds. A tilt centred elsewhere
# differs by a constant factor, which the normalisation of the group's
# weights removes, so a solution serves the calibration's own target.
closest_within_ceilings <- function(z, b, solution, gaps_of, slack = negligible_gap) {
  z <- as_group(z)
  trees <- gaps_of(no_tilt)
  allowed <- lapply(trees, function(v) pmax(abs(v) + slack, abs(v) * (1 + closest_give)))
  beyond <- function(candidate, bound) {
    mapply(function(gap, limit) any(abs(gap) > limit), gaps_of(candidate), bound)
  }
  mark <- function(candidate) {
    if (any(beyond(candidate, lapply(trees, function(v) abs(v) + slack)))) {
      candidate$over_ceiling <- TRUE
    }
    candidate
  }
  pushed <- beyond(solution, allowed)
  if (!any(pushed)) return(mark(solution))
  means <- tilt_of(z, b, solution)$means
  tree_means <- tilt_of(z, b, no_tilt)$means
  stuck <- abs(abs(means) - abs(tree_means)) < 1e-8 & abs(tree_means) > slack
  held <- pushed | stuck
  if (!is.null(z$centre) && is.null(z$columns)) {
    # The levels of a factor sum to one: what one level cannot take, the
    # others must, so where holding the first set fails, every indicator
    # the tree weights left off target is held where they left it.
    indicators <- basis_binary(z$x) & abs(tree_means) > slack
    for (hold in list(held, held | indicators)) {
      shifted <- z
      shifted$centre[hold] <- z$centre[hold] + tree_means[hold] * z$scale[hold]
      found <- solve_balance_dual(shifted, b)
      if (!is.null(found) && !any(beyond(found, allowed))) return(mark(found))
    }
  }
  for (t in seq(1, 0, by = -0.05)) {
    shrunk <- solution
    shrunk$lambda <- solution$lambda * t
    if (!any(beyond(shrunk, allowed))) return(mark(shrunk))
  }
  shrunk
}

closest_give <- 0.25

# Which columns of a basis (a matrix or a split_basis()) hold only 0 and 1.
basis_binary <- function(x) {
  if (!inherits(x, "split_basis")) return(unname(binary_columns(x)))
  c(unname(binary_columns(x$design)), rep(FALSE, length(x$products$first)))
}

# Balance with the means exact and each square and product within
# `tolerance` of the target, read as the standardized mean difference
# summary() reports for its term (`smd_scale()` gives term_smd_scale()):
# 0 holds them exactly, Inf lets them go (the means alone). NULL when out
# of reach.
balance_within <- function(z, b, extra, tolerance, smd_scale = NULL) {
  if (tolerance == 0) return(solve_balance_dual(z, b))
  means <- which(!extra)
  solution <- solve_balance_dual(group_columns(z, means), b)
  if (is.null(solution)) return(NULL)
  solution <- list(columns = means[solution$columns], lambda = solution$lambda)
  if (is.infinite(tolerance)) solution else
    tolerance_balance(z, b, extra, tolerance / smd_scale(), solution)
}

# The largest |SMD| of the squares and products (`extra`) under a solution.
largest_term_smd <- function(z, b, solution, extra, smd_scale) {
  if (!any(extra)) return(0)
  max(abs(tilt_of(z, b, solution)$means[extra] * smd_scale[extra]))
}

# A function that calls `f` the first time and returns its value ever after.
once <- function(f) {
  value <- NULL
  function() {
    if (is.null(value)) value <<- f()
    value
  }
}

# The tolerance below which a square or product counts as balanced: a
# thousandth of a standard deviation.
minimax_resolution <- 0.001

# Whether a solution keeps the budget: the tilt of the tree weights `b`
# keeps the share `keep` of their effective sample size. With `draws`
# (columns of other tree weights of the group, as a posterior's draws give
# them), the rule the solution's penalties make is applied to each, and the
# median draw must keep that share of its own: one rule then serves every
# draw, whose weights are rougher than their mean.
budget_check <- function(z, b, keep, draws = NULL) {
  if (is.null(draws)) {
    floor <- keep * kish_size(b)
    return(function(solution) tilted_size(z, b, solution) >= floor)
  }
  function(solution) {
    shares <- apply(draws, 2L, function(d) {
      applied <- balance_with_penalties(z, d, solution$delta, solution)
      if (is.null(applied)) 0 else tilted_size(z, d, applied) / kish_size(d)
    })
    stats::median(shares) >= keep
  }
}

# Balance with the means exact and each square and product within its
# tolerance `tolerance` (in units of the column's scale, one per basis
# column): the dual with an L1 penalty, solved as a sequence of ridge
# penalties (a column held at its tolerance has ridge delta = t / |lambda|).
# Each column's delta comes from a local linear model of its tilted mean in
# its multiplier, m = d + h lambda, whose slope h is the secant between
# successive solves: then delta = t h / (|d| - t) holds m at t, and a
# column whose intercept d is within t needs no multiplier at all. `from`,
# a solution on the same basis, starts the sequence. Returns the solution
# with `delta`, each basis column's penalty (0 exact, Inf not balanced),
# or NULL when the means are out of reach or, with `affordable` (from
# budget_check()), when the budget breaks on the way.
tolerance_balance <- function(z, b, extra, tolerance, from, affordable = NULL,
                              iterations = 15L) {
  width <- length(extra)
  means <- which(!extra)
  lambda <- full_multipliers(from, width)
  m <- tilt_of(z, b, from)$means
  slope <- rep(1, width)
  solution <- NULL
  for (iteration in seq_len(iterations)) {
    intercept <- m - slope * lambda
    delta <- rep(Inf, width)
    delta[means] <- 0
    held <- extra & abs(intercept) > tolerance
    delta[held] <- tolerance[held] * slope[held] / (abs(intercept[held]) - tolerance[held])
    columns <- which(is.finite(delta))
    # The solver keeps the first of columns that are collinear within the
    # group: the means first, then the held terms furthest beyond their
    # tolerance, so that a term it must drop is one that needs it least.
    # (Rounded, so that the last bits of the means never reorder them.)
    columns <- columns[order(extra[columns], -signif(abs(m[columns]) / tolerance[columns], 6))]
    found <- solve_penalised_balance(group_columns(z, columns), b, delta[columns],
                                     list(columns = seq_along(columns), lambda = lambda[columns]))
    if (is.null(found)) return(NULL)
    solution <- list(columns = columns[found$columns], lambda = found$lambda, delta = delta)
    moved <- full_multipliers(solution, width)
    means_now <- tilt_of(z, b, solution)$means
    step <- moved - lambda
    secant <- (means_now - m) / step
    usable <- abs(step) > 1e-8 & is.finite(secant) & secant > 0
    slope[usable] <- secant[usable]
    lambda <- moved
    m <- means_now
    ratio <- abs(m[extra]) / tolerance[extra]
    if (max(ratio) <= 1.02 && all(ratio[held[extra]] >= 0.9)) break
    # Each iteration holds the terms tighter and spends more effective size:
    # one that already breaks the budget short of the tolerance says that
    # the tolerance is out of reach.
    if (!is.null(affordable) && max(ratio) > 1.1 && !affordable(solution)) return(NULL)
  }
  solution
}

# Balance with a penalty per basis column chosen before (`delta`: 0 exact,
# Inf not balanced), as minimax_balance() records it: how every posterior
# draw applies the rule chosen once for the fit. `start`, a previous
# solution on the same basis, starts the solve.
balance_with_penalties <- function(z, b, delta, start = NULL) {
  columns <- which(is.finite(delta))
  subset <- group_columns(z, columns)
  from <- if (!is.null(start) && all(start$columns %in% columns)) {
    list(columns = match(start$columns, columns), lambda = start$lambda)
  }
  if (all(delta[columns] == 0)) {
    found <- solve_balance_dual(subset, b, start = from)
    if (is.null(found)) return(NULL)
    return(list(columns = columns[found$columns], lambda = found$lambda, delta = delta))
  }
  # A draw further from the target than the one the rule was chosen on may
  # not reach its tolerances with bounded multipliers: it holds the squares
  # and products more loosely, tenfold at a time, the means still exact.
  for (looser in 10^(0:3)) {
    found <- solve_penalised_balance(subset, b, delta[columns] * looser, from)
    if (!is.null(found)) {
      delta[columns] <- delta[columns] * looser
      return(list(columns = columns[found$columns], lambda = found$lambda, delta = delta))
    }
  }
  NULL
}

# A solution's multipliers as one per basis column (0 where it has none).
full_multipliers <- function(solution, width) {
  lambda <- numeric(width)
  lambda[solution$columns] <- solution$lambda
  lambda
}

# The Kish effective size of the tilt b exp(z lambda) of a solution.
tilted_size <- function(z, b, solution) kish_size(tilt_of(z, b, solution)$weights)

# The one wording of balance out of reach: for a single fit, or counted over
# the `total` draws of a posterior (`draws` of them missed it). `who` names
# the groups (0 and 1 for the controls and the treated). `gap` is the
# largest remaining difference, named by its term (NULL when the groups kept
# their tree weights): with `reported`, the `statistic` as summary()
# reports it, else in standard deviations of the term's column.
warn_unreachable <- function(who, gap = NULL, draws = NULL, total = NULL, reported = FALSE,
                             statistic = "standardized mean difference") {
  if (!is.character(who)) who <- ifelse(sort(unique(who)) == 1L, "treated", "controls")
  where <- if (is.null(draws)) "" else sprintf(" in %d of %d draws", draws, total)
  outcome <- if (is.null(gap)) "their tree weights are kept" else if (reported) {
    sprintf(paste0("the weights come as close as they can: the largest remaining %s ",
                   "is %.3g (%s), as summary() reports it"), statistic, gap, names(gap))
  } else {
    sprintf(paste0("the weights come as close as they can: the largest remaining ",
                   "difference is %.3g standard deviations (%s)"), gap, names(gap))
  }
  warning(sprintf(paste0("exact balance is out of reach for the %s%s: the target means lie ",
                         "outside what reweighting them can give; %s"),
                  paste(who, collapse = " and the "), where, outcome), call. = FALSE)
}

# Exact balance moves the tree weights as little as it can, but targets far
# out in a group's tails can leave it few effective rows: when the balance
# step keeps less than `share` of the effective sample size the trees'
# weights had (the budget `keep_ess` under "auto", which only the means can
# break; else half), the fit says so and names the balanced terms that pull
# hardest (the largest multipliers of the standardized columns).
warn_balance_cost <- function(fitted, group, s, basis_names, share = balance_cost_share) {
  calibration <- fitted$weight_model$calibration
  if (is.null(calibration) || is.null(fitted$multiplier)) return(invisible())
  trees <- effective_weights(tree_weights(fitted$weight_model, fitted$multiplier, group), s)
  before <- effective_sample_size(trees, group)
  after <- effective_sample_size(effective_weights(fitted$weights, s), group)
  for (g in calibration$groups) {
    side <- if (g$group == 1L) "treated" else "control"
    if (!(after[[side]] < share * before[[side]] * (1 - 1e-8))) next
    pull <- stats::setNames(abs(g$lambda), basis_names[g$columns])
    costly <- names(sort(pull, decreasing = TRUE))[seq_len(min(3L, length(pull)))]
    # A class of its own, so that a script that has read it once can mute
    # just this warning.
    warning(warningCondition(sprintf(paste0(
      "the balance step leaves the %s an effective sample size of %.1f of %d rows, %.0f%% of ",
      "the %.1f their tree weights had; the terms that cost most: %s. Balancing fewer terms ",
      "(`moments = 1`, a larger `balance_penalty`) keeps more; where the means alone cost ",
      "this much, the groups overlap poorly there"),
      if (g$group == 1L) "treated" else "controls", after[[side]], sum(group == g$group),
      100 * after[[side]] / before[[side]], before[[side]], paste(costly, collapse = ", ")),
      class = "kelvo_balance_cost"))
  }
  invisible()
}

# The share of the tree weights' effective sample size below which the cost
# of a fixed balance penalty is worth a warning.
balance_cost_share <- 0.5

# The share below which a fit's balance step warns: its budget under "auto".
cost_warning_share <- function(settings) {
  if (identical(settings$balance_penalty, "auto") && !is.null(settings$keep_ess)) {
    settings$keep_ess
  } else balance_cost_share
}

# The trade between balance and effective sample size along the
# tolerance the squares and products are held to (0 holds them exactly,
# Inf lets them go; the means stay exact): for each tolerance, each
# reweighted group's effective sample size and its largest remaining
# difference from the target over the basis, as the standardized mean
# difference summary() reports. A last row per group is the fit itself
# (`chosen`), at its own tolerance (NA for a fixed `balance_penalty`).
# Boosting fits whose basis has squares or products.
# Each tolerance's own solve is kept in `own_ess` and `own_max_difference`,
# and `reached` says whether it held every term within the tolerance. Where
# exact balance is out of reach its row is the closest the weights come.
# More effective size never buys tighter balance along a path: a point that
# another tolerance's point beats on both axes (a solve that missed its
# tolerance, or the means alone costing more than a loose hold) shows that
# point instead, `dominated` (see tradeoff_frontier()).
balance_tradeoff <- function(fit, tolerances = c(0, 0.01, 0.02, 0.05, 0.1, 0.2, Inf)) {
  extra <- basis_extra(fit$basis_terms)
  calibration <- fit$weight_model$calibration
  if (!has_tradeoff(fit)) {
    stop(paste0("the trade-off needs a boosting fit whose balance step has squares or ",
                "products (exact_balance = TRUE with moments = 2 or interactions = TRUE)"),
         call. = FALSE)
  }
  basis <- split_basis(fit$basis_terms, fit$design)
  s <- fit$s.weights
  w <- tree_weights(fit$weight_model, fit$multiplier, fit$group)
  b <- effective_weights(w, s)
  # Each tolerance's balance of the fit's groups, to the fit's target; a
  # group out of reach at a tolerance has no point there, except exact
  # balance, whose closest reachable balance stands in for it.
  out_of_reach <- integer(0)
  path <- lapply(tolerances, function(t) learn_calibration(
    fit$estimand, basis, fit$group, w, frame = calibration, extra = extra, s = s,
    target = calibration$target, tolerance = t, closest = t == 0,
    groups = vapply(calibration$groups, `[[`, 1L, "group"),
    on_unreachable = function(g, ...) if (t == 0) out_of_reach <<- c(out_of_reach, g)
  )$calibration)
  smd_scale <- term_smd_scale(basis, fit$group, fit$estimand, calibration$scale, s)
  do.call(rbind, lapply(calibration$groups, function(g) {
    in_group <- fit$group == g$group
    z <- standardized_group(basis, which(in_group), calibration$target, calibration$scale)
    points <- vapply(c(lapply(path, start_multipliers, g$group), list(g)), function(solution) {
      if (is.null(solution)) return(c(NA_real_, NA_real_))
      tilt <- tilt_of(z, b[in_group], solution)
      c(kish_size(tilt$weights), max(abs(tilt$means * smd_scale)))
    }, numeric(2))
    on_path <- seq_along(tolerances)
    ess <- points[1L, on_path]
    difference <- points[2L, on_path]
    reached <- is.finite(ess) & ifelse(tolerances == 0, !(g$group %in% out_of_reach),
                                       difference <= tolerances * (1 + tolerance_slack))
    shown <- tradeoff_frontier(ess, difference)
    own_tolerance <- if (is.null(g$tolerance)) NA_real_ else g$tolerance
    chosen <- points[, length(tolerances) + 1L]
    data.frame(group = if (g$group == 1L) "treated" else "control",
               tolerance = c(tolerances, own_tolerance),
               ess = c(ess[shown], chosen[[1L]]),
               max_difference = c(difference[shown], chosen[[2L]]),
               chosen = c(rep(FALSE, length(tolerances)), TRUE),
               reached = c(reached, if (is.na(own_tolerance)) NA else TRUE),
               dominated = c(shown != on_path, FALSE),
               own_ess = c(ess, chosen[[1L]]), own_max_difference = c(difference, chosen[[2L]]),
               stringsAsFactors = FALSE)
  }))
}

# TRUE for a boosting fit whose balance step has squares or products to let go.
has_tradeoff <- function(fit) {
  any(basis_extra(fit$basis_terms)) && !is.null(fit$multiplier) &&
    !is.null(fit$weight_model$calibration)
}

# A tolerance counts as reached within this share of it: the balance step
# stops its iterations there.
tolerance_slack <- 0.02

# For each point of a path (effective size `ess`, largest difference
# `difference`, in the order of the tolerances), the point it is shown as:
# itself, unless another point has at least its effective size and at most
# its difference, one of them strictly; then, of the points that beat it
# and that none beats in turn, the one of the nearest tolerance (the tighter
# of two as near), so that the rows stay in the order of their tolerances
# as far as the points allow. The points shown then trade one axis against
# the other. Missing points stay as they are.
tradeoff_frontier <- function(ess, difference) {
  known <- which(is.finite(ess) & is.finite(difference))
  # Which of the points `j` beat point i; the slack keeps rounding from
  # making one point beat its twin.
  beats <- function(j, i) {
    slack <- 1e-9 * max(1, abs(ess[[i]]), abs(difference[[i]]))
    ess[j] >= ess[[i]] - slack & difference[j] <= difference[[i]] + slack &
      (ess[j] > ess[[i]] + slack | difference[j] < difference[[i]] - slack)
  }
  beaten <- vapply(seq_along(ess), function(i) i %in% known && any(beats(known, i)), TRUE)
  vapply(seq_along(ess), function(i) {
    if (!beaten[[i]]) return(i)
    better <- known[beats(known, i)]
    unbeaten <- better[!beaten[better]]
    # Of the points that beat it, the tightest is never beaten itself, but
    # for the slack.
    if (!length(unbeaten)) return(better[order(difference[better], -ess[better])][[1L]])
    unbeaten[order(abs(unbeaten - i), unbeaten)][[1L]]
  }, 1L)
}

# Counts the draws in which some group's balance was out of reach, for one
# warning after all of them: `note(g, gap)` records group g of the current
# draw, `next_draw()` closes the draw, `state()` gives what was recorded.
unreachable_counter <- function() {
  draws <- 0L
  groups <- integer(0)
  gap <- NULL
  current <- FALSE
  list(
    note = function(g, remaining = NULL) {
      groups <<- union(groups, g)
      if (!is.null(remaining) && (is.null(gap) || remaining > gap)) gap <<- remaining
      current <<- TRUE
    },
    next_draw = function() {
      if (current) draws <<- draws + 1L
      current <<- FALSE
    },
    state = function() list(draws = draws, groups = groups, gap = gap)
  )
}

# One warning for the draws that missed balance, pooled over chains. With
# `report(gap)`, the gap is given as summary() reports its term.
report_unreachable <- function(states, total, report = NULL) {
  draws <- sum(vapply(states, `[[`, 1L, "draws"))
  if (draws > 0L) {
    gaps <- unlist(lapply(states, `[[`, "gap"))
    gap <- if (length(gaps)) gaps[which.max(gaps)]
    if (!is.null(report)) gap <- report(gap)
    warn_unreachable(unlist(lapply(states, `[[`, "groups")), gap = gap, draws = draws,
                     total = total, reported = !is.null(report))
  }
}

# The closest balance within reach: the dual with a ridge penalty delta on
# the multipliers always has a bounded solution, whose imbalance shrinks with
# delta. The penalty is lowered tenfold at a time, each solve starting from
# the last, as long as the multipliers stay within `max_lambda` and the
# columns held exactly stay balanced; the last such solution is returned
# (NULL when even the first is not). Columns that the group cannot move at
# all (constant or collinear within it) are left as they are.
# When the means are within reach, only the `extra` columns (squares and
# products) are penalised, so the means stay exact.
closest_balance <- function(z, b, extra = NULL, max_lambda = 30) {
  z <- as_group(z)
  if (any(extra)) {
    means_exact <- native_balance_closest(z, b, extra, 10^-(1:8), max_lambda)
    if (!is.null(means_exact)) return(c(means_exact, means_exact = TRUE))
  }
  native_balance_closest(z, b, rep(TRUE, group_width(z)), 10^-(1:8), max_lambda)
}

# The largest remaining difference of a square or product, in standard
# deviations, that passes without a warning when the means are exact.
negligible_gap <- 0.01

# Balance with a penalty `delta` per column (0 for the columns that must be
# balanced exactly): the dual log sum b exp(z lambda) + sum delta lambda^2 / 2,
# whose solution leaves column j a weighted mean of -delta_j lambda_j, so
# directions in which the group varies less than delta are only partly
# balanced. Newton's method with backtracking, from `start` (a previous
# solution) where it has the same columns. NULL when the exact columns are
# out of reach.
solve_penalised_balance <- function(z, b, delta, start = NULL, max_lambda = 30) {
  native_balance_penalised(as_group(z), b, as.double(delta), start, max_lambda)
}

# The tilt b exp(z lambda - max) of a solution and each column's mean under
# it, named by the columns.
tilt_of <- function(z, b, solution) {
  z <- as_group(z)
  tilt <- native_tilt(z, b, solution$columns, solution$lambda)
  names(tilt$means) <- basis_column_names(z$x)[if (is.null(z$columns)) seq_len(basis_width(z$x)) else
                                                   z$columns]
  tilt
}

# The largest remaining standardized difference of any column under the
# solution's tilt, named by its column; NULL when there is no solution.
remaining_imbalance <- function(z, b, solution) {
  if (is.null(solution)) return(NULL)
  gap <- abs(tilt_of(z, b, solution)$means)
  gap[which.max(gap)]
}

# The column summaries a calibration keeps: the scale of each column (its
# standard deviation, 1 where that is 0) and its range.
calibration_frame <- function(design) {
  summaries <- native_column_summaries(design)
  scale <- summaries$sd
  scale[!is.finite(scale) | scale == 0] <- 1
  list(scale = scale, lower = summaries$min, upper = summaries$max)
}

# The multipliers a previous calibration found for group `g`, with their columns.
start_multipliers <- function(start, g) {
  for (previous in start$groups) {
    if (previous$group == g) return(previous[c("columns", "lambda")])
  }
  NULL
}

# Applies a learned calibration to weights `w` of rows with design `design`
# (a matrix, or a list of columns): the balance basis itself, or with
# `terms` (from learn_basis_terms()) the design, whose squares and products
# are then computed row by row rather than stored, as for a split_basis().
# New values beyond the fit data's range are clamped to it, as the trees see
# them, so that the exponential tilt never extrapolates.
apply_calibration <- function(calibration, w, group, design, terms = NULL) {
  products <- product_terms(terms)
  if (inherits(design, "split_basis")) {
    products <- design$products
    design <- design$design
  }
  for (g in calibration$groups) {
    rows <- which(group == g$group)
    # lambda' z = sum_j x_j lambda_j / scale_j - sum_j target_j lambda_j / scale_j,
    # row by row: no temporary the size of the whole design.
    slope <- g$lambda / calibration$scale[g$columns]
    w <- native_tilt_weights(w, design, rows, as.integer(g$columns),
                             as.double(calibration$lower[g$columns]),
                             as.double(calibration$upper[g$columns]), as.double(slope),
                             -sum(calibration$target[g$columns] * slope), g$normaliser,
                             products)
  }
  w
}

# The basis terms as the compiled routines read them: each square or
# product's two design columns and name, and each design column's
# standardization and range.
product_terms <- function(terms) {
  if (is.null(terms)) return(NULL)
  list(first = as.integer(c(terms$squares, terms$pairs[, 1L])),
       second = as.integer(c(terms$squares, terms$pairs[, 2L])),
       centre = as.double(terms$centre), scale = as.double(terms$scale),
       lower = as.double(terms$lower), upper = as.double(terms$upper), names = terms$names)
}

# (x - centre) / scale, column by column.
standardise <- function(x, centre, scale) {
  for (j in seq_len(ncol(x))) x[, j] <- (x[, j] - centre[[j]]) / scale[[j]]
  x
}

# A reweighted group's standardized basis as the compiled solver reads it:
# (x[rows, ] - centre) / scale, computed where it is needed rather than
# copied out of x. Every function that takes a group's `z` takes this or the
# matrix z itself.
standardized_group <- function(x, rows = NULL, centre = NULL, scale = NULL) {
  list(x = x, rows = rows, columns = NULL, centre = centre, scale = scale)
}

as_group <- function(z) if (is.list(z) && !inherits(z, "split_basis")) z else standardized_group(z)

# The group with only the columns `which` of its basis.
group_columns <- function(z, which) {
  z <- as_group(z)
  z$columns <- if (is.null(z$columns)) which else z$columns[which]
  z
}

group_width <- function(z) if (is.null(z$columns)) basis_width(z$x) else length(z$columns)

# The columns of z that reweighting the group can move independently: those
# neither constant nor collinear within it, by the rank of their b-weighted
# deviations (as qr(tol = 1e-9) finds it), in column order.
movable_columns <- function(z, b) native_movable_columns(as_group(z), b)

# Exact balance by damped Newton on the dual, from `start` (a previous
# solution) where it has the same columns; `columns`, when the group's
# movable columns are known already, saves finding them. Columns that are
# constant or collinear within the group are left out when already balanced
# (they need no multiplier); when one of them is not, balance is out of reach
# and NULL is returned. So it is when the multipliers diverge (beyond
# `max_lambda` per standard deviation), which is how a target outside the
# group's hull shows in the iterations. Near the optimum the dual changes by
# less than its rounding, so a step is also taken when it halves the
# imbalance.
solve_balance_dual <- function(z, b, tolerance = 1e-10, max_iterations = 200L, max_lambda = 30,
                               start = NULL, columns = NULL) {
  native_balance_exact(as_group(z), b, columns, start, tolerance, max_iterations, max_lambda)
}
