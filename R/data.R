#' The LaLonde job-training data
#'
#' Participants in the National Supported Work (NSW) job-training experiment
#' and a comparison sample drawn from the Panel Study of Income Dynamics
#' (PSID), in the form studied by Dehejia and Wahba: 614 men, 185 treated and
#' 429 comparison. The comparison men differ markedly from the treated ones
#' (older, more often white and married, with higher earlier earnings), which
#' makes the data a standard test of balancing weights for the effect on the
#' treated.
#'
#' @format A data frame with 614 rows and 9 columns:
#' \describe{
#'   \item{treat}{1 for an NSW participant (treated), 0 for a PSID comparison man.}
#'   \item{age}{Age in years.}
#'   \item{educ}{Years of schooling.}
#'   \item{race}{A factor with levels `"black"`, `"hispan"` (Hispanic) and `"white"`.}
#'   \item{married}{1 if married, 0 otherwise.}
#'   \item{nodegree}{1 without a high-school degree, 0 otherwise.}
#'   \item{re74}{Real earnings in 1974, US dollars.}
#'   \item{re75}{Real earnings in 1975, US dollars.}
#'   \item{re78}{Real earnings in 1978, US dollars: the outcome.}
#' }
#'
#' @source LaLonde, R. J. (1986). Evaluating the econometric evaluations of
#'   training programs with experimental data. *American Economic Review*,
#'   76(4), 604--620.
#'
#'   Dehejia, R. H. and Wahba, S. (1999). Causal effects in nonexperimental
#'   studies: reevaluating the evaluation of training programs. *Journal of the
#'   American Statistical Association*, 94(448), 1053--1062.
#'
#' @examples
#' data(lalonde)
#' table(lalonde$race, lalonde$treat)
#' tapply(lalonde$re75, lalonde$treat, mean)
"lalonde"
