# The user-facing fitter: the formula and the matrix front ends, which check
# the settings, choose the rows, build the design once and hand it to the
# engine (engine.R).

#' Covariate-balancing weights from partition-tree ensembles
#'
#' `kelvo()` estimates weights that make the covariate distributions of two
#' groups (treated and control) alike, for the average treatment effect on the
#' treated ("ATT"), on the controls ("ATC"), in the whole sample ("ATE"), or in
#' the population where the two groups meet ("ATG"), or in the overlap population
#' ("ATO", overlap weights). Boosted partition trees
#' over the covariates move the two groups' weights towards each other, cell by
#' cell; the number of trees is then chosen by a held-out loss or by balance.
#' `kelvo_fit()` is the same fit for a covariate matrix or data frame and a
#' treatment vector, for programmatic use.
#'
#' @section How the weights are built:
#' Each row gets a multiplier \eqn{m(x)}, the product of its leaves' factors
#' over the trees. Because every leaf multiplies the treated weights by a factor
#' and divides the control weights by it until the two weighted groups agree,
#' \eqn{m(x)^2} estimates the density ratio \eqn{q(x) = f_0(x) / f_1(x)} up to a
#' constant \eqn{k}. The estimand weights are then
#' * "ATT": treated 1, controls \eqn{1 / q(x)};
#' * "ATC": controls 1, treated \eqn{q(x)};
#' * "ATE": treated \eqn{\pi_1 + \pi_0 q(x)}, controls \eqn{\pi_0 + \pi_1 / q(x)},
#'   with \eqn{\pi} the group proportions; here \eqn{k} is needed and is taken as
#'   the geometric mean of its two sample identities, the treated mean of
#'   \eqn{m^2} and the inverse of the control mean of \eqn{m^{-2}};
#' * "ATO": treated \eqn{1 - e(x)}, controls \eqn{e(x)}, the overlap weights,
#'   with the propensity \eqn{e = \pi_1 / (\pi_1 + \pi_0 q(x))} from the same
#'   density ratio; they reweight both groups to the population whose density
#'   is proportional to \eqn{f(x) e(x) (1 - e(x))}, where the groups overlap most;
#' * "ATG": treated \eqn{m(x)}, controls \eqn{1 / m(x)}, which reweights both
#'   groups to the population whose density is proportional to the geometric
#'   mean \eqn{\sqrt{f_0 f_1}}, the trees' own meeting point. It keeps more
#'   effective sample size than "ATE" when the groups overlap poorly.
#'
#' Each reweighted group's weights are scaled to mean 1; a group that is not
#' reweighted keeps weight 1.
#'
#' @section Several treatment groups:
#' A factor or character treatment with three or more distinct values (or a
#' whole-number one with `treatment_type = "groups"`) gives a fit of several
#' groups, of the same class,
#' with the treatment's `levels`: one two-group fit per group against the
#' target, for "ATE", "ATT" (the focal group named by `treated`) or "ATO".
#' [kelvo_multi] describes it and what its methods show.
#'
#' @section A continuous treatment:
#' A numeric treatment (not logical) with more than two distinct values is
#' taken as a dose, as balance tools take it; `treatment_type` overrides
#' the choice. The weights are stabilized weights \eqn{p(a) p(x) / p(a, x)}
#' for the whole sample (estimand "ATE", which need not be given; an
#' estimand with a focal group, "ATG", "ATO" or `treated` is refused). They
#' come from the same trees, fitted to tell the observed pairs of dose and
#' covariates from pairs whose dose is permuted across rows, and a balance
#' step then makes every covariate exactly uncorrelated with the dose while
#' keeping the means. [kelvo_continuous] describes it and what its methods
#' show; [kelvo_effect()] gives its average dose-response curve.
#'
#' @section Sampling weights:
#' `s.weights` gives each row a sampling (survey) weight, and the row then
#' counts by it wherever rows count: in the trees' cell sums and their
#' held-out loss (with `min_node_size` counting the rows of positive
#' weight), in the rank scaling (the share of the weight total below each
#' value), in the weight model's constants and each group's normalisation,
#' in the targets and means of exact balance, in the balance table of
#' [summary.kelvo()] and in the effect and its standard errors
#' ([kelvo_effect()]). Integer weights give the weights of the data with each
#' row repeated that many times (unless `min_node_size` binds on the copies,
#' or the holdout, folds or subsamples drawn over rows differ from those of
#' copies). A row of weight 0 is left out of all of these but still gets its
#' weight. Subsamples are drawn among the rows of positive weight, and the
#' holdout and folds among all rows.
#'
#' The fit's weights exclude the sampling weights, as WeightIt's do: each
#' reweighted group's weights have sampling-weighted mean 1, and a row's
#' effective weight is `weights(fit) * fit$s.weights` (which is what
#' `lm(weights = )` needs). [predict.kelvo()] returns weights without them,
#' since new rows have none. `method = "bayes"` refuses them: the sampler's
#' likelihood counts rows, and a weighted one would give a posterior whose
#' spread depends on the weights' arbitrary scale. So does a treatment with
#' several groups.
#'
#' @section Cross-validated tree count:
#' With `stop_method = "cv"` the rows are split into `folds` folds, each group
#' spread evenly over them (drawn with R's generator, so `set.seed()`
#' reproduces them). For each fold, `n_trees` trees are grown on the other
#' folds and the held-out loss of the fold is recorded after every tree; the
#' folds run as futures, like the chains of the Bayesian method. The curves'
#' mean and its standard error over the folds give the count (by `cv_rule`),
#' and the trees are then grown once more on all rows, up to that count. A
#' single holdout hangs on which rows it happens to hold out; the folds'
#' average does not. When the count reaches `n_trees`, the loss was still
#' falling: a warning says so, and a larger `n_trees` lets it go on.
#'
#' @section The Bayesian method:
#' With `method = "bayes"` the trees are not grown greedily but sampled: a
#' Markov chain Monte Carlo sampler ([sampler_control()]) grows, prunes and
#' changes the trees of an ensemble of `n_trees`, and every kept draw gives
#' one set of multipliers, hence one set of estimand weights (with exact
#' balance applied draw by draw when `exact_balance = TRUE`). `weights()`
#' returns their posterior mean, [predict.kelvo()] with `type = "draws"` the
#' draws themselves, and [kelvo_effect()] carries their uncertainty into the
#' effect's interval. The convergence of the chains is checked on `omega`
#' and on the spread of the weights (rank-normalised split R-hat and bulk and
#' tail effective sample sizes from the posterior package); a warning names
#' what has R-hat above 1.01. `depth`, `holdout`, `subsample` and
#' `stop_method` are boosting settings and do not apply.
#'
#' @section Covariates:
#' The covariates are the formula's terms, read as [stats::lm()] reads them:
#' `.` stands for every column but the treatment, `-` removes a term, `:` and
#' `*` add interaction columns (the product of two numeric covariates, or a
#' numeric covariate within each level of a factor), and `I()`, `log()`,
#' `poly()` or `splines::ns()` are computed on `data` and recomputed, with
#' the same parameters, on the rows given to [predict.kelvo()]. Every design
#' column, interactions included, is balanced by exact balance and reported
#' by [summary.kelvo()]; the trees see interaction columns as coordinates of
#' their own, which lets a cut follow a product that no single covariate
#' shows (`bench/interactions.R` measures what that gains). Factors and
#' logicals are expanded into indicator columns (one per
#' level for three or more levels, one for two), as [stats::model.matrix()]
#' does with these contrasts. Every design column is mapped into
#' \[0, 1\] by a transform learned on `data` and stored in the fit, so that
#' [predict.kelvo()] maps new rows the same way; values outside the fitted range
#' are clamped to its edges. The default, `scaling = "rank"`, is the empirical
#' distribution function: the histogram bins that candidate cuts are judged on
#' hold equal numbers of rows, and a monotone transformation of a covariate
#' (a log, say) leaves the fit unchanged.
#'
#' @section Missing values:
#' By default (`missing = "fail"`) a covariate with missing values stops the
#' fit, with a message naming the options. `na.action = na.omit` (or
#' `na.exclude`) leaves those rows out, which changes the population the
#' weights describe. `missing = "indicator"` keeps them: for each covariate
#' with missing values in `data`, the missing values are filled and marked,
#' so that the trees and the balance step see who is missing and balance the
#' share of missing values between the groups along with the observed
#' values:
#' * a numeric covariate is filled with its observed mean (over the rows
#'   used, both groups) and gets a 0/1 design column named `missing(x)`;
#'   any constant would do, since with the indicator balanced, balancing the
#'   filled column's mean and square balances those of the observed values;
#' * a factor, character or logical covariate gets a level of its own,
#'   `(missing)`, added after its other levels: its indicator column
#'   `x_(missing)` marks the missing rows, and no observed level is blurred
#'   with them.
#'
#' Terms are computed from the filled values (an interaction with a filled
#' covariate uses the fill value). [summary.kelvo()] reports the indicators'
#' balance like any binary column. The fill values and the columns with
#' indicators are learned on `data` and stored, and [predict.kelvo()] fills
#' and marks missing values of new rows the same way; a covariate without
#' missing values in `data` has no indicator, so a missing value of it in new
#' rows is an error. A covariate missing in every row is an error; one
#' missing in every row of one group leaves its indicator out of balance's
#' reach, which the balance step warns about. `fit$covs` keeps the covariates
#' as given, missing values included. A missing treatment is never filled:
#' it stops the fit, unless `na.action` leaves its rows out.
#'
#' @section Defaults:
#' The defaults were settled by simulation studies with a known truth,
#' several designs held out while tuning, against the weights of the
#' established weighting methods on the same data and on real data
#' (`bench/study.R`, `bench/effects.R` and `bench/real.R` in the sources;
#' `bench/README.md` has their tables, where the weights win and where
#' they lose):
#' * the cross-validated tree count with the one-standard-error rule, which
#'   makes the weights stable from seed to seed without the small effective
#'   sample sizes of the loss minimum;
#' * the balance of the means exactly, and of the squares and pairwise
#'   products within one tolerance, as small as keeps half the effective
#'   sample size of the tree weights (`balance_penalty = "auto"`,
#'   `interactions = "auto"`, `keep_ess = 0.5`). Holding them tighter
#'   (`keep_ess` 0.2 or 0.3) halved the weighting estimate's error where the
#'   outcome depends on a square that drives treatment, and doubled it where
#'   the outcome is linear and noisy; no share set without the outcome wins
#'   both, and the default effect, augmented by an outcome model
#'   ([kelvo_effect()]), pays little for what the weights leave;
#' * depth 3, learning rate 0.05, 200 trees and minimum node size 10, from
#'   an earlier study (`bench/defaults.R`), where other depths, node sizes,
#'   subsampling and more trees gave nothing.
#'
#' @param formula A two-sided formula: the treatment on the left, covariates on
#'   the right (`.` for all other columns); see Covariates.
#' @param data A data frame holding the variables of `formula`.
#' @param X A numeric matrix or a data frame of covariates (`kelvo_fit()`).
#' @param treat The treatment, one value per row of `X` (`kelvo_fit()`).
#' @param estimand "ATT" (default), "ATC", "ATE", "ATG" or "ATO"; see Details.
#'   A continuous treatment's fit is for the whole sample and needs none.
#' @param treated Which value of the treatment marks the treated group. By
#'   default 1 for a 0/1 treatment, `TRUE` for a logical one, and the second
#'   level (as in [stats::glm()]) for a factor or character treatment. With
#'   several treatment groups, the focal group of the "ATT" (no default).
#' @param method "boosting" (default) or "bayes"; see The Bayesian method.
#' @param n_trees The number of trees: for boosting, the number fitted
#'   (default `NULL`: 200), of which `stop_method` chooses how many to keep; for
#'   "bayes", the size of the sampler's ensemble (default `NULL`: 50).
#' @param depth The depth of each tree (default 3): cells are cut at most this
#'   many times, so interactions of up to `depth` covariates are balanced.
#' @param learning_rate The exponent applied to each leaf's group ratio
#'   (default 0.05): smaller values take smaller steps and need more trees.
#' @param n_bins Number of equal-width bins of a cell's side that candidate cuts
#'   are judged on (default 10); cuts are placed at `(1:(n_bins - 1)) / n_bins`.
#' @param split_props Cut positions as fractions of a cell's side, instead of
#'   `n_bins`.
#' @param min_node_size A cell is cut only if each side keeps at least this
#'   many rows of each group (default 10).
#' @param holdout The fraction of each group held out of the tree growing to
#'   measure the loss curve that `stop_method = "holdout"` uses (default 0.2).
#' @param subsample The fraction of each group's training rows that each tree
#'   is grown on (default 1, all); below 1 the rows are drawn with R's
#'   generator, so `set.seed()` reproduces the fit.
#' @param loss The splitting criterion: "bhattacharyya" (default) cuts where
#'   the two groups' weight shares are least alike; "squared" fits the
#'   difference of the groups' normalised weights by least squares.
#' @param stop_method How many trees to keep: "cv" (default) the count
#'   chosen on the held-out loss averaged over `folds` folds (see
#'   Cross-validated tree count); "holdout" the minimum of the loss on one
#'   held-out share of the rows; "smd.max" or "smd.mean" the smallest largest or mean
#'   absolute standardized mean difference over all rows, judged on the tree
#'   weights before any exact balance; "all" every tree. The balance curve
#'   the "smd" rules read is flat near its minimum, and their count moves
#'   with the random subsamples: on LaLonde's ATT over seeds 1 to 10 (200
#'   trees grown) "smd.max" kept 50 to 200 trees (median 104) and left the
#'   controls 16 to 26 effective rows; "cv" is steadier.
#' @param folds For `stop_method = "cv"`: the number of folds (default 5).
#' @param cv_rule For `stop_method = "cv"`: "1se" (default) keeps the fewest
#'   trees whose mean held-out loss is within one standard error of the
#'   minimum; "min" keeps the minimum.
#' @param exact_balance If `TRUE` (the default), the tree weights are then
#'   adjusted as little as possible (in the Kullback-Leibler sense) so that the
#'   weighted covariate means of each reweighted group equal the target's
#'   exactly. Where no weighting of a group can reach the target (a level
#'   that only the other group has), the weights come as close as bounded
#'   multipliers allow (a ridge-penalised balance, its penalty lowered until
#'   the multipliers would grow without bound), and a warning names the
#'   largest difference that remains; balance no longer falls off a cliff to
#'   the tree weights.
#' @param moments With `exact_balance`: 2 (default) balances the means of
#'   the design columns and of the squares of each standardized non-binary
#'   column, so that the groups' spreads match too; 1 the means only.
#' @param interactions With `exact_balance`: the products of every pair of
#'   standardized design columns join the balance basis. "auto" (the
#'   default) adds them with `moments = 2` wherever they are affordable: at
#'   most 120 of them (16 design columns), and their values for all rows,
#'   were they held at once, within 25 million numbers (7 design columns at
#'   1e6 rows); `TRUE` always, `FALSE` never. The balance step spends effective sample size
#'   only on the products out of balance (see `balance_penalty`).
#' @param balance_penalty With `moments = 2` or `interactions`: how much
#'   of the balance of the squares and products is given up for effective
#'   sample size; the means stay exact. The default, "auto", holds every
#'   square and product within one tolerance of the target, as a
#'   standardized mean difference as [summary.kelvo()] reports it, the
#'   tolerance as small as keeps at least the share `keep_ess` of the
#'   effective sample size of the group's tree weights: the largest
#'   remaining difference is made as small as that budget allows, and terms
#'   already within the tolerance cost nothing. All exactly when that keeps
#'   the budget; the means alone where even they do not. Whatever the
#'   budget, no square or product is left further from balance than the
#'   tree weights left it (as [summary.kelvo()] reports it, within 0.01;
#'   where both groups are reweighted, their difference): a term the trees
#'   had brought closer than the tolerance is held there, even where that
#'   costs effective sample size beyond `keep_ess`. Where holding the means
#'   exactly makes that impossible, or balance is out of reach, a warning
#'   of class "kelvo_balance_worse" names the term and its SMD under the
#'   tree weights and after. Each group's
#'   tolerance is kept in `fit$weight_model$calibration` (`tolerance`, with
#'   each column's penalty in `delta`), and the Bayesian method chooses the
#'   tolerance once, on the mean of its draws' tree weights with the budget
#'   judged on a few draws, and balances every draw by it. A number instead
#'   penalises the multipliers of all squares and products alike by
#'   `balance_penalty / n` (n the reweighted group's rows): 0 balances them
#'   exactly, and 1e6 is close to the means alone. The overlap weights of
#'   several groups balance the squares exactly under "auto".
#' @param keep_ess With `balance_penalty = "auto"`: the share of the
#'   effective sample size of each group's tree weights that the balance
#'   step keeps while it balances the squares and products (default
#'   0.5). Larger values keep more effective sample size and hold the
#'   squares and products less tightly. See `plot(fit, "tradeoff")` for the
#'   trade along the tolerance. Where the means alone leave a group less
#'   than this share (with a number as `balance_penalty`: less than half),
#'   a warning of class "kelvo_balance_cost" says so and names the terms
#'   that cost most; `withCallingHandlers(..., kelvo_balance_cost =
#'   function(w) invokeRestart("muffleWarning"))` mutes it alone.
#' @param scaling "rank" (default) or "minmax"; see Covariates.
#' @param chains For "bayes": the number of chains (default 4). They run as
#'   futures, so `future::plan()` decides whether they run one after another
#'   or in parallel (`future::plan(future::multisession)`), and the fit is
#'   the same under `set.seed()` whatever the plan.
#' @param sampler For "bayes": the sampler settings, from [sampler_control()].
#' @param verbose If `TRUE`, reports the fit's stages as messages (in
#'   scripts too; [suppressMessages()] mutes them): each finished
#'   cross-validation fold, such as "kelvo: cross-validation fold 2 of 5
#'   (elapsed 3.1 s, about 4.6 s left)", the time left estimated from the
#'   mean time per finished fold; then "kelvo: growing 39 trees on all rows"
#'   and "kelvo: balance step". A "bayes" fit reports each finished chain
#'   ("kelvo: chain 1 of 4 ...") and then how each chain's time split between
#'   the sampler and the draws' weights. Folds and chains on other workers
#'   are reported as they finish.
#' @param missing What missing covariate values do: "fail" (default) stops
#'   the fit; "indicator" fills them and marks them in indicator columns that
#'   the trees and the balance step see; see Missing values.
#' @param subset Which rows of `data` to use, as in [stats::lm()]: a logical
#'   expression evaluated among the columns of `data` (rows where it is `NA`
#'   are left out) or row numbers. Fitting with `subset` is fitting the
#'   chosen rows of `data`.
#' @param na.action What to do with rows that have a missing treatment or,
#'   unless `missing = "indicator"` keeps them, missing covariate values: a
#'   function such as [stats::na.omit()] or [stats::na.exclude()] (which
#'   leave them out; with `na.exclude`, [weights.kelvo()] pads the weights
#'   with `NA` for them, as [stats::naresid()] does) or [stats::na.fail()], or
#'   its name. Unlike [stats::lm()], the default (`NULL`) does not consult
#'   `getOption("na.action")`: no row is left out unless asked, since leaving
#'   rows out changes the population that the weights describe, and missing
#'   values stop the fit with a message.
#' @param treatment_type How a treatment is taken: "auto" (default) takes a
#'   numeric one with more than two distinct values as continuous and any
#'   other as groups; "groups" takes a whole-number one as several groups;
#'   "continuous" asks for a dose (a numeric treatment with more than two
#'   values). Under "auto", a treatment of at most five small whole numbers
#'   (0, 1, 2, say), which more often codes arms, is still read as a dose,
#'   with a message naming `factor()`. See A continuous treatment.
#' @param s.weights Sampling weights: `NULL` (default, none), a numeric
#'   vector with one finite, non-negative value per row of `data` (`X` for
#'   `kelvo_fit()`), or for `kelvo()` the name of a column of `data`. Each
#'   group needs a positive total. With `subset` or `na.action`, the weights
#'   of the rows used are taken. See Sampling weights.
#'
#' @return An object of class "kelvo": a list with the weights (`weights`,
#'   one per row of `data` used), the treatment and covariates, the
#'   estimand, the settings, the trees or posterior draws and their
#'   diagnostics; [kelvo_object] lists its fields. Balance tools that read
#'   them (such as `cobalt::bal.tab()`) work on it directly.
#' @seealso [summary.kelvo()], [plot.kelvo()], [predict.kelvo()]
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, estimand = "ATT")
#' fit
#' head(weights(fit))
#' \donttest{
#' # The Bayesian method with its defaults: four chains, run in parallel
#' # where a future plan allows it (future::plan(future::multisession)).
#' set.seed(1)
#' bayes <- kelvo(treat ~ age + educ + re74 + re75, data = lalonde, method = "bayes")
#' summary(bayes)
#' }
#' @export
kelvo <- function(formula, data, estimand = "ATT", treated = NULL,
                  method = c("boosting", "bayes"), n_trees = NULL,
                  depth = 3L, learning_rate = 0.05, n_bins = 10L, split_props = NULL,
                  min_node_size = 10, holdout = 0.2, subsample = 1,
                  loss = c("bhattacharyya", "squared"),
                  stop_method = c("cv", "holdout", "smd.max", "smd.mean", "all"),
                  folds = 5L, cv_rule = c("1se", "min"),
                  exact_balance = TRUE, moments = 2L, interactions = "auto",
                  balance_penalty = "auto", keep_ess = 0.5, scaling = c("rank", "minmax"),
                  chains = 4L,
                  sampler = sampler_control(), verbose = FALSE,
                  missing = c("fail", "indicator"), subset = NULL, na.action = NULL,
                  s.weights = NULL, treatment_type = c("auto", "groups", "continuous")) {
  # `missing` names an argument here, so the base function is called by its
  # full name.
  if (base::missing(data) || !is.data.frame(data)) {
    stop("`data` must be a data frame", call. = FALSE)
  }
  if (nrow(data) == 0L) stop("`data` has no rows", call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a two-sided formula: treatment ~ covariates", call. = FALSE)
  }
  estimand_given <- !base::missing(estimand)
  estimand <- check_estimand(estimand)
  missing <- match_choice(missing, "missing", c("fail", "indicator"))
  na.action <- check_na_action(na.action, parent.frame())
  settings <- fit_settings(
    method = method, n_trees = n_trees, depth = depth, learning_rate = learning_rate,
    n_bins = n_bins, split_props = split_props, min_node_size = min_node_size,
    holdout = holdout, subsample = subsample, loss = loss, stop_method = stop_method,
    folds = folds, cv_rule = cv_rule, exact_balance = exact_balance, moments = moments,
    interactions = interactions, balance_penalty = balance_penalty, keep_ess = keep_ess,
    scaling = scaling, chains = chains, sampler = sampler, verbose = verbose)
  s.weights <- sampling_weights(s.weights, nrow(data), "`data`", data)
  subset <- evaluate_subset(substitute(subset), data, parent.frame())
  used <- NULL
  if (!is.null(subset) || !is.null(na.action)) {
    used <- used_rows(formula, data, subset, na.action, missing)
    data <- data[used$rows, , drop = FALSE]
    s.weights <- s.weights[used$rows]
  }
  treat <- treatment_values(formula, data)
  check_treatment_missing(treat)
  check_treatment_vector(treat)
  settings$treatment_type <- treatment_type_of(treat, treatment_type)
  if (settings$treatment_type == "continuous") {
    estimand <- dose_estimand(settings$method, estimand, estimand_given, treated)
  }
  covariates <- formula_layout(formula, data, missing)
  layout <- covariates$layout
  source <- fit_design_source(covariates$design, layout, data)
  covariates$design <- NULL
  fit <- kelvo_engine(source, treat, estimand, treated, settings,
                      layout = layout, covs = data[layout$variables], s_weights = s.weights)
  fit$treatment_name <- deparse1(formula[[2L]])
  # The rows used, where kelvo_effect() looks up an outcome given by name.
  fit$data <- data
  if (!is.null(used)) {
    fit$rows <- used$rows
    fit$na.action <- used$na.action
  }
  fit$call <- match.call()
  fit
}

#' @rdname kelvo
#' @param ... For `kelvo_fit()`: the arguments of `kelvo()` after `data`
#'   (`estimand`, `treated`, the tuning arguments, `missing` and
#'   `na.action`), which it passes on.
#' @export
kelvo_fit <- function(X, treat, ..., s.weights = NULL) {
  if (!(is.matrix(X) || is.data.frame(X))) {
    stop("`X` must be a matrix or a data frame of covariates", call. = FALSE)
  }
  covs <- as.data.frame(X, stringsAsFactors = FALSE)
  if (ncol(covs) == 0L) stop("the model needs at least one covariate", call. = FALSE)
  if (nrow(covs) == 0L) stop("`X` has no rows", call. = FALSE)
  if (is.null(colnames(X))) names(covs) <- paste0("x", seq_len(ncol(covs)))
  check_treatment_vector(treat)
  if (length(treat) != nrow(covs)) {
    stop(sprintf("`treat` must have one value per row of `X` (%d), not %d", nrow(covs),
                 length(treat)), call. = FALSE)
  }
  refused <- intersect(names(list(...)), c("formula", "data", "subset"))
  if (length(refused)) {
    stop(sprintf("kelvo_fit() takes its rows as `X` and `treat`, not %s; use kelvo() for those",
                 paste0("`", refused, "`", collapse = ", ")), call. = FALSE)
  }
  # The formula front end on the covariates' own columns, the treatment
  # beside them under a name no column can have.
  data <- covs
  response <- treatment_column(names(covs))
  data[[response]] <- treat
  formula <- stats::as.formula(call("~", as.name(response),
                                    str2lang(paste(backquote(names(covs)), collapse = " + "))),
                               env = baseenv())
  fit <- kelvo(formula, data, ..., s.weights = sampling_weights(s.weights, nrow(covs), "`X`"))
  fit$treatment_name <- NULL
  fit$data <- NULL
  fit$call <- match.call()
  fit
}

# The name under which kelvo_fit() hands the treatment to kelvo(), one
# that no covariate has.
treatment_column <- function(covariates) {
  name <- "(treatment)"
  while (name %in% covariates) name <- paste0(name, ".")
  name
}

#' Several treatment groups
#'
#' When the treatment of [kelvo()] or [kelvo_fit()] has three or more
#' distinct values (a factor, character or whole-number vector), the fit is a
#' set of two-group fits, one per group, and the result is a "kelvo" fit
#' like any other, with the treatment's `levels`: `print()`, `summary()`
#' (each group against the target and the largest pairwise imbalance),
#' `plot()`, [weights()], [predict()], `WeightIt::as.weightit()` and
#' [kelvo_effect()] (each level against a reference level) work on it.
#'
#' @section Estimands:
#' * "ATE": each group is reweighted to the whole sample. Group k's weights
#'   are the control weights of a two-group "ATT" fit whose treated side is
#'   every row of the data and whose control side is group k's rows (so these
#'   rows are on both sides): they estimate \eqn{f(x) / f_k(x)}, with \eqn{f}
#'   the pooled density, and exact balance matches group k's means to the
#'   whole sample's.
#' * "ATT": `treated` names the focal group (there is no default with several
#'   groups). Each other group is reweighted to it by a two-group "ATT" fit of
#'   the focal group against that group; the focal group keeps weight 1.
#' * "ATO": the generalised overlap weights. The "ATE" fits' density ratios
#'   give each group's propensity \eqn{e_k(x) = \pi_k f_k(x) / f(x)}
#'   (normalised to sum to 1 over the groups); with
#'   \eqn{h(x) = 1 / \sum_k 1 / e_k(x)}, group k is weighted
#'   \eqn{h(x) / e_k(x)}, which reweights every group to the population whose
#'   density is proportional to \eqn{f(x) h(x)}, where all groups overlap.
#'   For two groups these are the overlap weights \eqn{1 - e} and \eqn{e}.
#'   With `exact_balance`, each group's means are then matched to the mean of
#'   the groups' weighted means, as for two groups.
#'
#' "ATC" and "ATG" have no several-group form here (for the former, use
#' "ATT" with the control level as `treated`), and `method = "bayes"` is
#' refused: the groups' posteriors are separate, and a joint one for the
#' effects' intervals would need a sampler of its own.
#'
#' Every two-group fit uses the settings of the call: the tree count by
#' `stop_method` (cross-validated by default), the balance step, and R's
#' generator through [future::plan()] as futures, so that `set.seed()`
#' reproduces the fit whatever the plan. Each group needs enough rows for a
#' cut, as the groups of a two-group fit do.
#'
#' @section Balance summary:
#' `summary()` compares each group with the target (the whole sample for
#' "ATE", the focal group for "ATT", the mean of the groups' weighted means
#' for "ATO") on every design column, before and after weighting, by the
#' standardized mean difference: the group's minus the target's mean,
#' divided by the focal group's standard deviation ("ATT") or the root mean
#' of the groups' variances, taken from the unweighted data (binary columns:
#' the raw difference in proportions). It also gives, for every pair of
#' groups, the largest absolute SMD between them, and each group's effective
#' sample size.
#' @section Plots:
#' `plot()` draws the Love plot of each group against the target
#' (`type = "balance"`, the absolute SMDs of the balance summary, one row
#' per covariate and group), each group's weights on a log scale
#' (`type = "weights"`), each two-group fit's loss curve with its kept
#' number of trees (`type = "loss"`, one line per fit, named by the group it
#' reweights and that group's target) or its trade-off between balance and
#' effective sample size (`type = "tradeoff"`, not for "ATO"), and returns
#' what it drew, invisibly, as [plot.kelvo()] does, with a column `group`.
#' @section New rows:
#' [predict()] gives each new row the weight its group's fit gives it, the
#' group read from `treat` or from the treatment column of `newdata`;
#' without a treatment, a matrix with one column per group, the weight each
#' row would get in that group. `type` must be "weights".
#' @section WeightIt:
#' `WeightIt::as.weightit()` turns a several-group fit into a "weightit"
#' object of a multi-category treatment, as [as.weightit.kelvo()] does for
#' two groups: the weights, the treatment, the covariates, the estimand and
#' the focal group of the "ATT".
#' @section Effects:
#' [kelvo_effect()] on a fit of several groups estimates each level's
#' potential-outcome mean over the target population and compares each
#' level with the reference level (the focal group for the "ATT", else the
#' first level; relevel a factor treatment to choose another), by
#' `measure` as for two groups: the difference, or for 0/1 and
#' never-negative outcomes the ratio, and for 0/1 outcomes the odds ratio.
#' By default the mean of level k is augmented, as for two groups:
#' \deqn{\hat\mu_k = \sum_i a_i \hat m_k(x_i) + \sum_{T_i = k} \tilde w_i
#' \{y_i - \hat m_k(x_i)\},}{mu_k = sum a m_k + sum_(T = k) w (y - m_k),}
#' with \eqn{\tilde w}{w} the weights normalised within level k and
#' \eqn{a} the target's share of each row: \eqn{1/n} for the "ATE", the
#' focal group's rows for the "ATT", and for the "ATO" each group's
#' normalised weights divided by the number of groups (the mean of the
#' groups' weighted means, which is what the balance targets). The outcome
#' models are those of two groups: by default one BART model of every group
#' with each level as a 0/1 column, predicting every row under every level;
#' `"bart.groups"`, `"spline"`, `"linear"`, a formula or a function are
#' fitted within each level. They are cross-fitted on five folds drawn
#' within each level (two above 20,000 rows), `splits` fold splits averaged.
#' `augment = FALSE` gives the weighted means.
#'
#' The intervals are those of two groups. With `se = "auto"` the augmented
#' contrasts get the normal interval of their linearisation error, which
#' holds the weights and the outcome models fixed (also for the "ATO",
#' whose overlap population is estimated from the weights: that part is
#' not counted), unless a reweighted group keeps less than 10% of its rows
#' in effective sample size, where the default is the bootstrap. The
#' bootstrap resamples rows within each group and refits every two-group
#' fit (the replicates run as futures, reproducible under `set.seed()`
#' whatever the plan), keeps each row's cross-fitted predictions and
#' re-estimates the contrasts under the replicate's weights; for the trees
#' the replicates are widened by the outcome model's posterior variance, as
#' for two groups. The weighted means get the bootstrap by default, or with
#' `se = "sandwich"` the fixed-weights HC0 sandwich, which is always
#' reported too. `effect = "sample"` gives the intervals of the sample's
#' own contrasts. `adjust = TRUE` is not available (its regression centres
#' one treated-control contrast at its target; the augmented estimate
#' adjusts for the covariates instead), nor `balance = "outcome"` (it
#' rebalances one two-group fit's tree weights), nor `augment =
#' "bart.ratio"` (one density ratio). The result is a "kelvo_effect" with
#' one estimate per contrast: `estimate`, `std.error`, `conf.int` (one row
#' per contrast), `means` (each level's mean over the target), `reference`,
#' `measure`, `augment`, `linearisation_se` (augmented), `sandwich_se`
#' (weighted means), `draws`, `n_draws`, `interval`, `level`, `effect` and
#' `estimand`; `print()` says which estimator, and `coef()`, `confint()`
#' (whose `parm` picks contrasts) and `as.data.frame()` give one entry per
#' contrast. [kelvo_sensitivity()] gives one row per setting and contrast.
#' @name kelvo_multi
#' @return A "kelvo" fit, with the fields of every fit and those of several
#'   groups (`fits`, the contrasts' two-group fits; `overlap`, the "ATO"
#'   weight model) that [kelvo_object] lists.
#' @examples
#' \donttest{
#' set.seed(1)
#' n <- 600
#' x <- rnorm(n)
#' group <- factor(sample(c("a", "b", "c"), n, replace = TRUE,
#'                        prob = c(0.4, 0.3, 0.3)))
#' x[group == "b"] <- x[group == "b"] + 0.5
#' data <- data.frame(group, x, y = x + (group == "c") + rnorm(n))
#' fit <- kelvo(group ~ x, data = data, estimand = "ATE", n_trees = 50)
#' fit
#' summary(fit)
#' kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
#' kelvo_effect(fit, y, augment = "linear")
#' }
NULL
