# The treatment: its values read from the data, checked, and turned into
# groups, two (treated and control) or several.

# The treatment: the formula's left-hand side evaluated on `data`.
treatment_values <- function(formula, data) {
  missing <- setdiff(all.vars(formula[[2L]]), names(data))
  if (length(missing)) {
    stop(sprintf("`data` lacks the columns: %s", paste(missing, collapse = ", ")), call. = FALSE)
  }
  eval(formula[[2L]], data, environment(formula))
}

check_treatment_missing <- function(treat) {
  if ((is.atomic(treat) || is.factor(treat)) && anyNA(treat)) {
    stop(sprintf("missing values in the treatment (%s); `na.action = na.omit` leaves them out",
                 count_of(sum(is.na(treat)), "row")), call. = FALSE)
  }
}

# A treatment is a vector: atomic or a factor, with at most one dimension.
check_treatment_vector <- function(treat) {
  if (is.null(treat) || !(is.atomic(treat) || is.factor(treat)) || length(dim(treat)) > 1L) {
    stop("the treatment must be a vector", call. = FALSE)
  }
}

# The treatment as groups: 1 for the treated value, 0 for the other.
treatment_groups <- function(treat, treated) {
  check_treatment_vector(treat)
  values <- if (is.factor(treat)) levels(droplevels(treat)) else sort(unique(treat))
  if (length(values) != 2L) {
    shown <- paste(utils::head(values, 5L), collapse = ", ")
    stop(sprintf("the treatment must have exactly two values; it has %d: %s%s",
                 length(values), shown, if (length(values) > 5L) ", ..." else ""),
         call. = FALSE)
  }
  if (is.null(treated)) {
    treated <- if (is.logical(treat)) TRUE else if (is.numeric(treat) && all(values %in% 0:1)) 1 else values[[2L]]
  } else if (length(treated) != 1L || is.na(treated) || !(as.character(treated) %in% as.character(values))) {
    stop(sprintf("`treated` must be one of the treatment's values (%s), not %s",
                 paste(values, collapse = ", "), describe(treated)), call. = FALSE)
  }
  is_treated <- as.character(treat) == as.character(treated)
  control <- values[as.character(values) != as.character(treated)]
  treated <- values[as.character(values) == as.character(treated)]
  # A logical treatment is kept as 0/1, as balance tools read it; the label
  # says TRUE, as the user wrote it.
  list(group = as.integer(is_treated), treat = if (is.logical(treat)) as.integer(treat) else treat,
       label = format(treated),
       treated = if (is.logical(treated)) as.integer(treated) else treated,
       control = if (is.logical(control)) as.integer(control) else control)
}

# Several groups' weights each come from a two-group fit against the plan's
# target (fit_contrasts()):
#   ATE: the whole sample (every row) against the group's rows, estimand ATT,
#     so the group is reweighted by f_pooled / f_k to the pooled sample;
#   ATT: the focal group against the group, estimand ATT; the focal group
#     keeps weight 1;
#   ATO: the generalised overlap weights from the ATE fits' density ratios
#     (estimands.R).
# The plan of contrasts a fit is built from: the treatment's levels, each
# row's position among them (`code`), and the two-group fits to run, each
# with the level on its treated side (0: the whole sample), the level on
# its control side and its estimand. Two groups are one contrast, the
# treated against the controls under the estimand (`treatment` then holds
# treatment_groups()). Several are one "ATT" fit per group with the target
# on the treated side: the focal group for the ATT, the whole sample for the
# ATE and the ATO (whose overlap weights come from those fits' ratios).
# `focal` and `reference` are positions in `levels`: the focal group (NULL
# for none) and the level effects are compared against.
contrast_plan <- function(treat, estimand, treated, continuous = FALSE) {
  if (continuous) return(continuous_plan(treat))
  if (!several_groups(treat)) {
    treatment <- treatment_groups(treat, treated)
    return(list(
      levels = c(treatment$control, treatment$treated), code = treatment$group + 1L,
      treat = treatment$treat, estimand = estimand, treatment = treatment,
      focal = estimand_of(estimand)$focal, reference = 1L,
      contrasts = list(list(treated = 2L, control = 1L, estimand = estimand))))
  }
  groups <- multi_groups(treat)
  focal <- multi_estimand(estimand, treated, groups$levels)
  fitted <- if (estimand == "ATT") setdiff(seq_along(groups$levels), focal) else
    seq_along(groups$levels)
  list(levels = groups$levels, code = groups$code, treat = treat, estimand = estimand,
       treatment = NULL, focal = focal, reference = if (is.null(focal)) 1L else focal,
       contrasts = lapply(fitted, function(k) {
         list(treated = if (is.null(focal)) 0L else focal, control = k, estimand = "ATT")
       }))
}

# The rows of a several-group contrast's fit, its treated side's first, and
# the side of each (1 treated, 0 control).
contrast_rows <- function(contrast, code) {
  treated <- if (contrast$treated == 0L) seq_along(code) else which(code == contrast$treated)
  rows <- c(treated, which(code == contrast$control))
  list(rows = rows, side = rep(1:0, c(length(treated), length(rows) - length(treated))))
}

# The levels (positions) that a several-group plan fits, one per contrast.
fitted_levels <- function(plan) vapply(plan$contrasts, `[[`, 1L, "control")

# TRUE for a fit of three or more groups.
several_levels <- function(fit) length(fit$levels) > 2L && !is_continuous_fit(fit)

# TRUE for a fit of a continuous treatment.
is_continuous_fit <- function(fit) identical(fit$settings$treatment_type, "continuous")

# How the treatment is taken: "continuous" for a numeric one (not logical)
# with more than two distinct values, as balance tools take it, else
# "groups"; `type` ("groups" or "continuous") overrides the choice.
treatment_type_of <- function(treat, type = c("auto", "groups", "continuous")) {
  type <- match_choice(type, "treatment_type", c("auto", "groups", "continuous"))
  numeric_dose <- is.numeric(treat) && !is.factor(treat) && is.null(dim(treat)) &&
    length(unique(treat[!is.na(treat)])) > 2L
  if (type == "continuous" && !numeric_dose) {
    stop(sprintf(paste0("`treatment_type = \"continuous\"` needs a numeric treatment with more ",
                        "than two distinct values, not %s"), describe(treat)), call. = FALSE)
  }
  if (type == "auto") {
    type <- if (numeric_dose) "continuous" else "groups"
    if (numeric_dose && looks_like_arms(treat)) {
      message(sprintf(paste0(
        "the treatment's values %s are read as a dose (a continuous treatment); for groups, ",
        "give it as a factor (`factor(treat)`) or set `treatment_type = \"groups\"`"),
        paste(sort(unique(treat[!is.na(treat)])), collapse = ", ")))
    }
  }
  type
}

# A few small whole numbers (0, 1, 2 or 1 to 5, say) code arms more often
# than doses: the fit says how it reads them.
looks_like_arms <- function(treat, most = 5L) {
  values <- unique(treat[!is.na(treat)])
  length(values) <= most && all(values == round(values)) && all(abs(values) <= 10)
}

# TRUE for a treatment with three or more distinct values: the several-group fit.
several_groups <- function(treat) {
  (is.atomic(treat) || is.factor(treat)) && is.null(dim(treat)) &&
    length(unique(treat[!is.na(treat)])) >= 3L
}

# The treatment as groups: its distinct values (factor order, else sorted)
# and each row's position among them.
multi_groups <- function(treat) {
  if (!(is.factor(treat) || is.character(treat) ||
        (is.numeric(treat) && all(treat == round(treat))))) {
    stop(sprintf(paste0("a treatment with several groups must be a factor, character or ",
                        "whole-number vector; this one has %d distinct values"),
                 length(unique(treat))), call. = FALSE)
  }
  levels <- if (is.factor(treat)) levels(droplevels(treat)) else sort(unique(treat))
  list(levels = levels, code = match(as.character(treat), as.character(levels)))
}

# The focal level (position in `levels`) of a several-group fit's estimand:
# the ATT's, none for the others (which estimands there are: capabilities.R).
multi_estimand <- function(estimand, treated, levels) {
  shown <- paste(levels, collapse = ", ")
  if (estimand != "ATT") {
    if (!is.null(treated)) {
      stop(sprintf(paste0("`treated` names the focal group of the ATT; the %s reweights ",
                          "every group and has none"), estimand), call. = FALSE)
    }
    return(NULL)
  }
  if (is.null(treated)) {
    stop(sprintf(paste0("the treatment has %d groups (%s): the ATT needs its focal group as ",
                        "`treated`, or use estimand = \"ATE\" or \"ATO\""),
                 length(levels), shown), call. = FALSE)
  }
  if (length(treated) != 1L || is.na(treated) ||
      !(as.character(treated) %in% as.character(levels))) {
    stop(sprintf("`treated` must be one of the treatment's values (%s), not %s", shown,
                 describe(treated)), call. = FALSE)
  }
  match(as.character(treated), as.character(levels))
}
