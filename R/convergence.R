# Convergence of the chains: a few scalar summaries per draw (omega and the
# spread of the weights), judged with rank-normalised split R-hat and the bulk
# and tail effective sample sizes.

rhat_limit <- 1.01

# Per-draw summaries of the weights: each reweighted group's Kish effective
# sample size and the standard deviation of its log weights. `W` holds the
# estimand weights of the draws (rows x draws).
weight_summaries <- function(W, group, estimand) {
  out <- list()
  for (g in reweighted_groups(estimand)) {
    label <- if (g == 1L) "treated" else "control"
    Wg <- W[group == g, , drop = FALSE]
    logs <- log(Wg)
    centred <- logs - rep(colMeans(logs), each = nrow(logs))
    out[[paste0("ess.", label)]] <- colSums(Wg)^2 / colSums(Wg^2)
    out[[paste0("sd_log_weight.", label)]] <- sqrt(colSums(centred^2) / (nrow(logs) - 1L))
  }
  as.data.frame(out)
}

# The trace of a posterior: omega and the weight summaries, per draw, with
# each draw's chain and its position within the chain.
weight_trace <- function(draws, summaries) {
  cbind(data.frame(draw = stats::ave(draws$chain, draws$chain, FUN = seq_along),
                   chain = draws$chain, omega = draws$omega),
        summaries)
}

# R-hat and effective sample sizes of each per-draw quantity (a named list
# or data frame of vectors, draws ordered chain by chain).
convergence_table <- function(quantities, chain) {
  n_chains <- length(unique(chain))
  rows <- lapply(names(quantities), function(name) {
    x <- matrix(quantities[[name]], ncol = n_chains)
    data.frame(quantity = name, rhat = posterior::rhat(x), ess_bulk = posterior::ess_bulk(x),
               ess_tail = posterior::ess_tail(x), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# Warns, naming the quantities whose chains disagree.
warn_unconverged <- function(table) {
  if (all(is.na(table$rhat))) {
    warning("too few draws to judge whether the chains have converged; keep more draws ",
            "(sampler_control(draws =))", call. = FALSE)
    return(invisible(table$quantity))
  }
  bad <- table$quantity[!is.na(table$rhat) & table$rhat > rhat_limit]
  if (length(bad)) {
    warning(sprintf(paste0("the chains have not converged: R-hat above %s for %s; run longer ",
                           "chains (sampler_control(draws =, burnin =)) or more of them"),
                    format(rhat_limit), paste(bad, collapse = ", ")), call. = FALSE)
  }
  invisible(bad)
}
