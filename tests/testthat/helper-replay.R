# A plain-R replay of the backfitting sampler, written draw for draw and
# operation for operation like the compiled sampler, so that a fit and the
# replay started from the same seed must agree to the last bit (or close).
#
# Trees live in an environment of parallel per-node vectors; node handles are
# positions in those vectors, the root is 1, and a freed node is simply left
# unreachable. Row numbers are 1-based here; split dimensions are 0-based as in
# the tree records.

replay_sampler <- function(X, group_labels, boosting_fit, size_burnin, size_backfitting,
                           thin, prob_moves, lambda_scale, omega_a, omega_b,
                           prior_alpha, prior_beta, store_forest = TRUE) {
  n_obs <- nrow(X)
  n_dims <- ncol(X)
  g1 <- group_labels != 0

  # Adds up in list order, one double at a time (sum() would use long double).
  add_up <- function(v) {
    s <- 0
    for (x in v) s <- s + x
    s
  }

  # Uniform index in 0 .. n - 1 from one uniform on (0, 32767).
  random_number <- function(n) {
    if (n - 1 == 32767) return(as.integer(trunc(stats::runif(1, 0, 32767))))
    s <- n / 32767.0
    u <- stats::runif(1, 0, 32767)
    as.integer(min(n - 1, trunc(s * u)))
  }

  rinversegauss <- function(mu, lambda) {
    z <- stats::rnorm(1, 0, 1)
    y <- z * z
    s <- (4 * mu * lambda * y + y * y * mu * mu)^0.5
    x <- y * mu * mu / (2 * lambda) + mu - (mu / (2 * lambda)) * s
    u <- stats::runif(1, 0, 1)
    if (mu / (mu + x) > u) x else mu * mu / x
  }

  # ---- trees -------------------------------------------------------------
  new_tree <- function(beta) {
    tr <- new.env()
    tr$lower <- list(rep(0, n_dims))
    tr$upper <- list(rep(1, n_dims))
    tr$depth <- 0L
    tr$dim <- 0L
    tr$prop <- 0
    tr$loc <- 0
    tr$beta <- beta
    tr$idx <- list(seq_len(n_obs))
    tr$parent <- NA_integer_
    tr$left <- NA_integer_
    tr$right <- NA_integer_
    tr
  }

  # Writes the parent's split fields and returns a new, unlinked child.
  new_child <- function(tr, parent, is_left, dim, prop) {
    tr$dim[parent] <- dim
    tr$prop[parent] <- prop
    lo <- tr$lower[[parent]]
    up <- tr$upper[[parent]]
    loc <- (up[dim + 1] - lo[dim + 1]) * prop + lo[dim + 1]
    tr$loc[parent] <- loc
    if (is_left) up[dim + 1] <- loc else lo[dim + 1] <- loc
    k <- length(tr$depth) + 1L
    tr$lower[[k]] <- lo
    tr$upper[[k]] <- up
    tr$depth[k] <- tr$depth[parent] + 1L
    tr$dim[k] <- 0L
    tr$prop[k] <- 0
    tr$loc[k] <- 0
    tr$beta[k] <- 1
    tr$idx[k] <- list(integer())
    tr$parent[k] <- parent
    tr$left[k] <- NA_integer_
    tr$right[k] <- NA_integer_
    k
  }

  is_leaf <- function(tr, k) is.na(tr$left[k])
  leaves_of <- function(tr, k = 1L) {
    if (is_leaf(tr, k)) k else c(leaves_of(tr, tr$left[k]), leaves_of(tr, tr$right[k]))
  }
  second_gen_of <- function(tr, k = 1L) {
    if (is_leaf(tr, k)) return(integer())
    l <- tr$left[k]
    r <- tr$right[k]
    if (is_leaf(tr, l) && is_leaf(tr, r)) return(k)
    c(second_gen_of(tr, l), second_gen_of(tr, r))
  }
  find_leaf <- function(tr, x) {
    k <- 1L
    while (!is_leaf(tr, k)) {
      k <- if (tr$loc[k] > x[tr$dim[k] + 1]) tr$left[k] else tr$right[k]
    }
    k
  }
  # Preorder record, as the fit writes it.
  record <- function(tr) {
    d <- integer()
    l <- double()
    b <- double()
    visit <- function(k) {
      if (is_leaf(tr, k)) {
        d <<- c(d, -1L); l <<- c(l, -1); b <<- c(b, tr$beta[k])
      } else {
        d <<- c(d, tr$dim[k]); l <<- c(l, tr$prop[k]); b <<- c(b, -1)
        visit(tr$left[k])
        visit(tr$right[k])
      }
    }
    visit(1L)
    list(d = d, l = l, beta = b)
  }

  # ---- sampler state -----------------------------------------------------
  group_counts <- c(n_obs - sum(group_labels), sum(group_labels))
  min_group_count <- min(group_counts)
  group_ratios <- c(min_group_count / group_counts[1], min_group_count / group_counts[2])
  prob_grow <- prob_moves[1]
  prob_prune <- prob_moves[2]
  n_trees <- length(boosting_fit$tree_list)
  w1 <- boosting_fit$balance_weight_boosting_data[, 1]
  w0 <- 1 / w1
  mu <- 1.0
  lambda <- n_trees * lambda_scale
  omega <- 0.5
  parity <- 0L
  forest <- lapply(boosting_fit$tree_list, function(rec) new_tree(rec$beta))

  accepted <- c(GROW = 0L, PRUNE = 0L, CHANGE = 0L)
  store_sweeps <- integer()  # sweep counts at which a draw was stored

  node_sums <- function(rows) {
    S1 <- add_up(w1[rows][g1[rows]])
    S0 <- add_up(w0[rows][!g1[rows]])
    a1 <- 2 * group_ratios[2] * omega * S1
    a0 <- 2 * group_ratios[1] * omega * S0
    e <- lambda / (mu * mu)
    if (parity == 0L) {
      B <- a0 + lambda; A <- a1 + e
    } else {
      B <- a1 + lambda; A <- a0 + e
    }
    list(B = B, M = (B / A)^0.5)
  }
  log_ml <- function(rows) {
    if (length(rows) == 0) return(0.0)
    s <- node_sums(rows)
    0.5 * (log(lambda) - log(s$B)) + lambda / mu - s$B / s$M
  }
  update_beta <- function(tr, k) {
    rows <- tr$idx[[k]]
    if (length(rows) == 0) {
      x <- rinversegauss(mu, lambda)
      if (parity == 1L) x <- 1 / x
      tr$beta[k] <- x * x
      return(invisible())
    }
    s <- node_sums(rows)
    y <- rinversegauss(s$M, s$B)
    x <- if (parity == 0L) y else 1 / y
    tr$beta[k] <- x * x
    w1[rows] <<- w1[rows] * x
    w0[rows] <<- w0[rows] / x
  }
  update_omega <- function() {
    rate <- omega_b
    for (i in seq_len(n_obs)) {
      rate <- rate + if (g1[i]) w1[i] * group_ratios[2] else w0[i] * group_ratios[1]
    }
    shape <- 2 * min_group_count + omega_a
    omega <<- stats::rgamma(1, shape, scale = 1 / rate)
  }
  accept <- function(L) isTRUE(L > log(stats::runif(1, 0, 1)))

  # Proposes a split of node k (dimension, then fraction), creates both children
  # and hands them the rows; returns the two child handles.
  propose_split <- function(tr, k, rows) {
    dim <- random_number(n_dims)
    prop <- stats::runif(1, 1e-100, 1)
    l <- new_child(tr, k, TRUE, dim, prop)
    r <- new_child(tr, k, FALSE, dim, prop)
    goes_left <- tr$loc[k] > X[rows, dim + 1]
    tr$idx[[l]] <- rows[goes_left]
    tr$idx[[r]] <- rows[!goes_left]
    c(l, r)
  }

  grow <- function(tr, k, n_leaf, n_second) {
    par <- tr$parent[k]
    flag <- is.na(par) || {
      sib <- if (tr$left[par] == k) tr$right[par] else tr$left[par]
      !is_leaf(tr, sib)
    }
    ml_parent <- log_ml(tr$idx[[k]])
    kids <- propose_split(tr, k, tr$idx[[k]])
    d <- tr$depth[k]
    stays <- 1 - prior_alpha * (d + 2)^(-prior_beta)
    # a negative quotient (prior_alpha too large) gives NaN, which rejects
    prior <- suppressWarnings(log(prior_alpha * (stays * stays) / ((d + 1)^prior_beta - prior_alpha)))
    proposal <- if (flag) n_leaf / (n_second + 1) else n_leaf / n_second
    L <- prior + log(proposal) + (log(prob_prune) - log(prob_grow)) +
      (log_ml(tr$idx[[kids[1]]]) + log_ml(tr$idx[[kids[2]]]) - ml_parent)
    if (accept(L)) {
      tr$left[k] <- kids[1]
      tr$right[k] <- kids[2]
      tr$idx[k] <- list(integer())
      accepted[["GROW"]] <<- accepted[["GROW"]] + 1L
    }
  }
  prune <- function(tr, k, n_leaf, n_second) {
    l <- tr$left[k]
    r <- tr$right[k]
    merged <- c(tr$idx[[l]], tr$idx[[r]])
    d <- tr$depth[k]
    stays <- 1 - prior_alpha * (d + 2)^(-prior_beta)
    prior <- suppressWarnings(log(((d + 1)^prior_beta - prior_alpha) / ((stays * stays) * prior_alpha)))
    L <- prior + log(n_second / (n_leaf - 1)) + (log(prob_grow) - log(prob_prune)) +
      (log_ml(merged) - log_ml(tr$idx[[l]]) - log_ml(tr$idx[[r]]))
    if (accept(L)) {
      tr$left[k] <- NA_integer_
      tr$right[k] <- NA_integer_
      tr$idx[[k]] <- merged
      accepted[["PRUNE"]] <<- accepted[["PRUNE"]] + 1L
    }
  }
  change <- function(tr, k) {
    merged <- c(tr$idx[[tr$left[k]]], tr$idx[[tr$right[k]]])
    if (length(merged) == 0) return(invisible())
    ml_old <- log_ml(tr$idx[[tr$left[k]]]) + log_ml(tr$idx[[tr$right[k]]])
    saved <- c(tr$dim[k], tr$prop[k], tr$loc[k])
    kids <- propose_split(tr, k, merged)
    L <- (log_ml(tr$idx[[kids[1]]]) + log_ml(tr$idx[[kids[2]]])) - ml_old
    if (accept(L)) {
      tr$left[k] <- kids[1]
      tr$right[k] <- kids[2]
      accepted[["CHANGE"]] <<- accepted[["CHANGE"]] + 1L
    } else {
      tr$dim[k] <- as.integer(saved[1]); tr$prop[k] <- saved[2]; tr$loc[k] <- saved[3]
    }
  }

  # ---- draw loop -----------------------------------------------------------
  weights <- matrix(0, n_obs, size_backfitting)
  omega_store <- numeric(size_backfitting)
  forest_list <- list()
  sweep_count <- 0L
  for (w in seq.int(-size_burnin, length.out = size_burnin + size_backfitting)) {
    draw_forest <- list()
    for (s in seq_len(thin) - 1L) {
      keep <- w >= 0 && s == thin - 1L
      for (t in seq_len(n_trees)) {
        tr <- forest[[t]]
        parity <- (t - 1L) %% 2L
        for (j in seq_len(n_obs)) {
          F <- tr$beta[find_leaf(tr, X[j, ])]^0.5
          w1[j] <- w1[j] / F
          w0[j] <- w0[j] * F
        }
        leaves <- leaves_of(tr)
        second <- second_gen_of(tr)
        n_leaf <- length(leaves)
        n_second <- length(second)
        u <- stats::runif(1, 0, 1)
        if (u < prob_grow) {
          grow(tr, leaves[random_number(n_leaf) + 1], n_leaf, n_second)
        } else if (u < prob_grow + prob_prune) {
          if (n_second > 0) prune(tr, second[random_number(n_second) + 1], n_leaf, n_second)
        } else if (n_second > 0) {
          change(tr, second[random_number(n_second) + 1])
        }
        for (k in leaves_of(tr)) update_beta(tr, k)
        if (store_forest && keep) draw_forest[[t]] <- record(tr)
      }
      update_omega()
      sweep_count <- sweep_count + 1L
      if (keep) {
        weights[, w + 1] <- w1
        omega_store[w + 1] <- omega
        if (store_forest) forest_list[[w + 1]] <- draw_forest
        store_sweeps <- c(store_sweeps, sweep_count)
      }
    }
  }
  list(balance_weight_BART_data = weights, omega_store = omega_store,
       forest_list = forest_list, accepted = accepted, store_sweeps = store_sweeps,
       n_sweeps = sweep_count)
}
