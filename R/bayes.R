# The Bayesian method: the sampler grows and reshapes the trees, and each kept
# draw of the chain gives one set of multipliers, hence one set of estimand
# weights. Chains run as futures (futures.R), so the user's future::plan()
# decides where, each with its own reproducible stream.

#' Sampler settings for `method = "bayes"`
#'
#' The settings of the backfitting sampler that [kelvo()] runs when
#' `method = "bayes"`: how many draws each chain keeps, and the priors of the
#' tree model.
#'
#' Every tree starts as one leaf. A sweep visits the trees in turn; for each it
#' proposes one move (grow a leaf into two, prune two leaves back into one, or
#' change the cut of a node whose children are leaves), accepts it by
#' Metropolis-Hastings, and redraws the tree's leaf factors. A leaf factor
#' multiplies the treated weights of its rows and divides the control weights,
#' and has an inverse-Gaussian prior with mean 1 and shape
#' `n_trees * lambda_scale`, so that the prior variance of a row's log
#' multiplier is about `1 / lambda_scale` whatever the number of trees. A node
#' at depth \eqn{d} is cut with prior probability
#' \eqn{\alpha (1 + d)^{-\beta}}, the usual prior that keeps trees shallow.
#' The rate of the weight likelihood, `omega`, has a gamma prior with shape
#' `omega_a` and rate `omega_b`.
#'
#' How the defaults were chosen: by the simulation of `bench/defaults.R`
#' (`Rscript bench/defaults.R bayes`: three designs from mild to poor
#' overlap, n = 1000, the ATT). The prior settings are the usual ones of
#' tree-ensemble samplers: `prior_alpha = 0.95` and `prior_beta = 2` keep
#' trees shallow, and the prior variance of each row's log multiplier is
#' about 1.
#' * Exact balance mattered most. Without it, the RMSE of the effect was
#'   2 to 3 times larger.
#' * Within that study, 20 or 100 trees, `lambda_scale` 0.25 or 4 and longer
#'   chains changed the RMSE by no more than the noise.
#' * Convergence set the chain length. The effective sample size of the
#'   weights mixes slowest. With one sweep per draw its R-hat reached 1.13
#'   in the poor-overlap design; with four it reached 1.06. A `lambda_scale`
#'   of 0.25 mixed worst (1.63), and 100 trees mixed best (1.01) at twice
#'   the time.
#' * The thinning was then set on LaLonde (`data(lalonde)`, the ATT, 4
#'   chains of 250 draws, seeds 1 to 5). The control ESS has a slow
#'   component: with 4 sweeps per draw its bulk ESS was 165 to 330 and the
#'   largest R-hat 1.012 to 1.035, above 1.01 for every seed; with 8 sweeps
#'   2 or 3 seeds of 5 stayed above 1.01, with 16 one (1.0105). With 24 sweeps per
#'   draw the largest R-hat over omega and the weight summaries was 1.006
#'   (1.009 over seeds 6 to 10), the control ESS's bulk ESS 450 to 750.
#'   The burn-in keeps its length in sweeps (40 draws of 24, as 250 of 4
#'   were). The sampler then does 3.5 times the sweeps: the default fit on
#'   LaLonde, 4 chains one after another, took 2.5 times as long (12.7 s
#'   rather than 5.1 s on a busy 2-core machine).
#' * Even with independent draws, R-hat over 2 chains of 100 draws exceeds
#'   1.01 for one of three quantities about half the time, and over 4 chains
#'   of 250 draws about 1 time in 100: shorter chains than the defaults
#'   can warn whatever the thinning.
#'
#' `bench/coverage.R` reports the coverage of the effect's interval with
#' these defaults.
#'
#' @param draws Number of draws each chain keeps (default 250).
#' @param burnin Number of draws each chain discards first (default 40).
#' @param thin Number of sweeps per draw (default 24).
#' @param prob_moves Probabilities of proposing a grow, a prune and a change
#'   move (default `c(0.25, 0.25, 0.5)`); positive, scaled to sum to one.
#' @param lambda_scale Prior precision of a row's log multiplier (default 1);
#'   larger values shrink the weights towards equal weights.
#' @param omega_a,omega_b Shape and rate of the gamma prior of `omega`
#'   (default 1 and 1).
#' @param prior_alpha,prior_beta The tree prior: a node at depth \eqn{d} is
#'   cut with probability `prior_alpha * (1 + d)^-prior_beta` (defaults 0.95
#'   and 2).
#' @return A list of class "kelvo_sampler" holding the checked settings.
#' @seealso [kelvo()]
#' @examples
#' sampler_control(draws = 500)
#' @export
sampler_control <- function(draws = 250L, burnin = 40L, thin = 24L,
                            prob_moves = c(0.25, 0.25, 0.5), lambda_scale = 1,
                            omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2) {
  if (!is.numeric(prob_moves) || length(prob_moves) != 3L || !all(is.finite(prob_moves)) ||
      !all(prob_moves > 0)) {
    stop("`prob_moves` must be three finite positive numbers (grow, prune, change)",
         call. = FALSE)
  }
  check_sampler_arguments(lambda_scale, omega_a, omega_b, prior_alpha, prior_beta)
  structure(list(
    draws = check_count(draws, "draws", minimum = 1L),
    burnin = check_count(burnin, "burnin", minimum = 0L),
    thin = check_count(thin, "thin", minimum = 1L),
    prob_moves = as.double(prob_moves) / sum(prob_moves),
    lambda_scale = as.double(lambda_scale), omega_a = as.double(omega_a),
    omega_b = as.double(omega_b), prior_alpha = as.double(prior_alpha),
    prior_beta = as.double(prior_beta)
  ), class = "kelvo_sampler")
}

check_sampler_control <- function(sampler) {
  if (!inherits(sampler, "kelvo_sampler")) {
    stop("`sampler` must come from sampler_control()", call. = FALSE)
  }
  sampler
}

# Stops unless every prior parameter lies in the range where each term the
# sampler computes from it is a finite number. The tree prior's log term
# log[a (1 - a (d+2)^-b)^2 / ((d+1)^b - a)] is finite at every depth d >= 0
# exactly when 0 < a < 1 and 0 <= b < Inf. Returns TRUE invisibly.
check_sampler_arguments <- function(lambda_scale, omega_a, omega_b, prior_alpha, prior_beta) {
  positive <- "a finite positive number"
  check_number(lambda_scale, "lambda_scale", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(omega_a, "omega_a", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(omega_b, "omega_b", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(prior_alpha, "prior_alpha", 0, 1, open_lower = TRUE, open_upper = TRUE,
               requirement = "a number strictly between 0 and 1")
  check_number(prior_beta, "prior_beta", 0, Inf, requirement = "a finite nonnegative number")
  invisible(TRUE)
}

# Bayes: the chains' draws, their posterior mean weights and the convergence
# diagnostics of the weights; `unreachable`, what each chain's balance steps
# could not reach, for the engine to report.
fit_bayes <- function(learned, design, group, estimand, settings, denominator, basis = design,
                      extra = NULL) {
  draws <- fit_posterior(learned$scaled, design, group, estimand, settings, denominator, basis,
                         extra)
  weights <- mean_of_chain_sums(draws$weight_sums, length(draws$chain))
  unreachable <- draws$unreachable
  draws$trace <- weight_trace(draws, draws$summaries)
  draws$weight_sums <- draws$summaries <- draws$unreachable <- NULL
  convergence <- convergence_table(draws$trace[setdiff(names(draws$trace), c("draw", "chain"))],
                                   draws$chain)
  warn_unconverged(convergence)
  list(weights = weights, n_trees = settings$n_trees, draws = draws,
       convergence = convergence, scaling = learned$scaling, unreachable = unreachable)
}

# Runs the chains as futures and pools their draws: each draw's weight model,
# the chain of each draw, omega and the forests with each chain's scale, and
# per draw the balance summaries that summary() reports. No rows x draws
# matrix comes back from a chain: of the draws' weights only each chain's sum,
# for their mean; the forests give the multipliers again
# (fit_draw_multipliers()) and the models the weights (predict(type = "draws")).
# The chains sample first; the balance of the squares and products is then
# chosen once, on the draws' mean tree weights (draw_balance_rule()), and
# each chain balances its draws by that rule where it ran.
fit_posterior <- function(scaled, design, group, estimand, settings, denominator,
                          basis = design, extra = NULL) {
  sampler <- settings$sampler
  chains <- settings$chains
  # With `verbose`, a line as each chain finishes (R/progress.R), and each
  # chain's time split once they all have; the sampler's own report would
  # only say that it runs, so it stays quiet.
  verbose <- settings$verbose
  sampled <- with_step_reports(verbose, "kelvo: chain", seeded_lapply(
    chains, sample_chain, scaled = scaled, group = group, settings = settings,
    chunk_size = NULL  # one future per worker: fewer sessions to start and to hear back from
  ))
  rule <- draw_balance_rule(sampled, group, estimand, basis, extra, settings)
  # Balancing draws no random numbers: the chains' streams are not needed.
  runs <- future.apply::future_lapply(
    sampled, balance_chain, scaled = scaled, design = design, basis = basis, extra = extra,
    group = group, estimand = estimand, settings = settings, denominator = denominator,
    rule = rule, announce = verbose, future.seed = NULL, future.chunk.size = NULL)
  pooled <- function(field, combine) do.call(combine, lapply(runs, `[[`, field))
  list(
    weight_sums = lapply(runs, `[[`, "weight_sum"),
    summaries = pooled("summaries", rbind),
    smd = pooled("smd", cbind),
    ess = pooled("ess", cbind),
    models = pooled("models", c),
    forests = pooled("forests", c),
    scale = unlist(lapply(runs, function(run) rep(run$scale, sampler$draws))),
    omega = pooled("omega", c),
    chain = rep(seq_len(chains), each = sampler$draws),
    unreachable = lapply(runs, `[[`, "unreachable"),
    rule = rule
  )
}

# The draws per chain that judge the balance rule's budget.
budget_draw_count <- 4L

# One chain's sampler: its forests, scale and omega, and the mean of its
# draws' log multipliers, from which the balance rule is chosen.
sample_chain <- function(k, scaled, group, settings) {
  started <- proc.time()[["elapsed"]]
  sampler <- settings$sampler
  core <- native_sample(
    scaled, group, n_trees = settings$n_trees, burnin = sampler$burnin,
    draws = sampler$draws,
    thin = sampler$thin, prob_moves = sampler$prob_moves, lambda_scale = sampler$lambda_scale,
    omega_a = sampler$omega_a, omega_b = sampler$omega_b, prior_alpha = sampler$prior_alpha,
    prior_beta = sampler$prior_beta, learning_rate = settings$learning_rate,
    split_props = settings$split_props, min_node_size = settings$min_node_size,
    squared_loss = settings$loss == "squared", quiet = TRUE, store_draw_weights = FALSE
  )
  forests <- core$forest_list
  scale <- core$c[[1L]]
  # Multipliers from the recorded forests, not the sampler's running products,
  # so that predict() on the fit's rows gives the fit's weights bit for bit.
  multiplier <- forest_multipliers(forests, scaled, scale)
  # A few draws, spread over the chain, for the rule's budget.
  kept <- unique(round(seq(1, ncol(multiplier), length.out = budget_draw_count)))
  list(k = k, forests = forests, scale = scale, omega = core$omega_store[, 1L],
       log_multiplier = rowMeans(log(multiplier)),
       budget_multipliers = multiplier[, kept, drop = FALSE],
       seconds = proc.time()[["elapsed"]] - started)
}

# The balance of the squares and products that every draw applies: under
# "auto", the minimax rule chosen once for the fit on the geometric mean of
# all draws' multipliers, its budget judged on a few draws of each chain
# (the median must keep `keep_ess` of its effective sample size), recorded
# as each reweighted group's per-column penalties; otherwise the fixed
# penalty (0 balances them exactly).
draw_balance_rule <- function(sampled, group, estimand, basis, extra, settings) {
  penalty <- settings$balance_penalty
  if (!identical(penalty, "auto")) return(penalty)
  if (!settings$exact_balance || !any(extra)) return(0)
  multiplier <- exp(Reduce(`+`, lapply(sampled, `[[`, "log_multiplier")) / length(sampled))
  # The draws' own tree weights, before any balance, judge the budget.
  draws <- do.call(cbind, lapply(sampled, `[[`, "budget_multipliers"))
  budget <- apply(draws, 2L, function(m) {
    estimand_weights(weight_model(m, group, estimand), m, group)
  })
  chosen <- balancing_weights(multiplier, group, estimand, basis, TRUE, extra = extra,
                              penalty = "auto", on_unreachable = function(...) NULL,
                              keep = settings$keep_ess, budget_draws = budget)$model$calibration
  if (is.null(chosen)) return(0)
  rule <- lapply(chosen$groups, `[[`, "delta")
  names(rule) <- vapply(chosen$groups, function(g) as.character(g$group), "")
  if (any(vapply(rule, is.null, TRUE))) 0 else rule
}

# The rule a Bayesian fit's draws were balanced by; fits made before the
# rule was recorded held the squares exactly under "auto".
draw_rule <- function(fit) {
  if (is.null(fit$draws$rule)) fixed_penalty(fit$settings$balance_penalty) else fit$draws$rule
}

# One chain's draws balanced by `rule`: every kept draw's multipliers, weight
# model, weights and balance, all computed where the chain ran, so that the
# main session only pools. With `announce`, says how the chain's time split
# between the sampler and the draws' weights.
balance_chain <- function(chain, scaled, design, basis, extra, group, estimand, settings,
                          denominator, rule, announce) {
  started <- proc.time()[["elapsed"]]
  # The multipliers again from the forests, rather than a rows x draws
  # matrix shipped back from the sampler and out again.
  multiplier <- forest_multipliers(chain$forests, scaled, chain$scale)
  unreachable <- unreachable_counter()
  balanced <- balance_draws(multiplier, group, estimand, basis, extra, settings, unreachable,
                            rule)
  weights <- balanced$weights
  out <- list(models = balanced$models, forests = chain$forests,
              scale = chain$scale, weight_sum = sum_over_draws(weights),
              summaries = weight_summaries(weights, group, estimand),
              smd = draw_smd(design, group, weights, denominator),
              ess = draw_ess(weights, group),
              omega = chain$omega, unreachable = unreachable$state())
  if (announce) {
    balancing <- proc.time()[["elapsed"]] - started
    message(sprintf(paste0("chain %d: %d draws in %.1f s (sampler %.1f s, ",
                           "draws' weights and balance %.1f s)"),
                    chain$k, ncol(multiplier), chain$seconds + balancing, chain$seconds,
                    balancing))
  }
  out
}

# Every draw's weight model and weights, through balancing_weights() as for
# a fit, each draw's balance step starting from the previous draw's
# multipliers; `rule` (draw_balance_rule()) says how the squares and
# products are held.
balance_draws <- function(multiplier, group, estimand, basis, extra, settings, unreachable,
                          rule = fixed_penalty(settings$balance_penalty)) {
  exact <- settings$exact_balance
  frame <- if (exact) calibration_frame(basis)
  models <- vector("list", ncol(multiplier))
  weights <- multiplier
  previous <- NULL
  for (s in seq_along(models)) {
    balanced <- balancing_weights(multiplier[, s], group, estimand, basis, exact, frame = frame,
                                  start = previous, on_unreachable = unreachable$note,
                                  extra = extra, penalty = rule)
    unreachable$next_draw()
    models[[s]] <- balanced$model
    weights[, s] <- balanced$weights
    previous <- balanced$model$calibration
  }
  list(models = models, weights = weights)
}

# Multipliers of the rows of `scaled` under each forest, on the fit's scale.
forest_multipliers <- function(forests, scaled, scale) {
  native_evaluate_posterior(forests, scaled)$balance_store * scale
}

# Multipliers of the rows of `scaled` under every draw of `draws` (rows x
# draws), chain by chain, each chain's forests on its own scale as the chain
# evaluated them.
draw_multipliers <- function(draws, scaled) {
  by_chain <- lapply(split(seq_along(draws$chain), draws$chain), function(s) {
    forest_multipliers(draws$forests[s], scaled, draws$scale[[s[[1L]]]])
  })
  do.call(cbind, unname(by_chain))
}

# The multipliers of a Bayesian fit's own rows under every draw. The stored
# scaling maps the fit's design to the very scaled design the chains sampled
# on, so these are the chains' multipliers bit for bit.
fit_draw_multipliers <- function(fit) {
  draw_multipliers(fit$draws, apply_scaling(fit$scaling, fit$design))
}

# Estimand weights of every draw (rows x draws) for rows with multipliers `M`,
# groups `group` and design `design`.
draw_weights <- function(models, M, group, design, terms = NULL) {
  out <- M
  for (s in seq_len(ncol(M))) {
    out[, s] <- estimand_weights(models[[s]], M[, s], group, design, terms)
  }
  out
}

# Each row's sum over the draws (columns), draw by draw in order.
sum_over_draws <- function(W) {
  total <- numeric(nrow(W))
  for (s in seq_len(ncol(W))) total <- total + W[, s]
  total
}

# Each row's mean over the draws of the chains `chain`: each chain's sum, as
# the chain computed it, then the chains' sums in order, so that the fit and
# predict() agree to the last bit.
mean_over_draws <- function(W, chain) {
  sums <- lapply(split(seq_len(ncol(W)), chain), function(s) sum_over_draws(W[, s, drop = FALSE]))
  mean_of_chain_sums(sums, ncol(W))
}

# The mean over `n_draws` draws from each chain's sum of its draws, the
# chains' sums added in order: the one order of the fit and of predict().
mean_of_chain_sums <- function(sums, n_draws) {
  Reduce(`+`, sums) / n_draws
}
