#!/usr/bin/env bash
# Install the dependencies that are missing: by default what building and
# running the package needs (its Imports, R's headers, and knitr and markdown,
# which build the vignette that make install adds); with --suggests also
# its Suggests, which the tests and the documentation use, so that no test
# skips for want of one.
#   - as root with apt-get: Debian's r-cran-* packages where Debian has them;
#   - everything else from CRAN with install.packages(), using the repository
#     R is configured with (getOption("repos")), into the project's library
#     (KELVO_LIB, by default .Rlib here), never into R's site libraries.
# Usage: tools/install-deps.sh [--dry-run] [--suggests] [--bench] [--check]
#   --suggests also installs the Suggests (make test, doc, readme);
#   --bench also the packages the benchmarks compare against;
#   --check also the programs R CMD check --as-cran runs (make check), which
#   a build, the tests and the demo do not need.
set -euo pipefail

DRY_RUN=0
SUGGESTS=0
BENCH=0
CHECK=0
for arg in "$@"; do
  case "$arg" in
    --dry-run) DRY_RUN=1 ;;
    --suggests) SUGGESTS=1 ;;
    --bench) SUGGESTS=1; BENCH=1 ;;
    --check) SUGGESTS=1; CHECK=1 ;;
    *) echo "deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

run() {  # print the command; execute it unless --dry-run
  echo "+ $*"
  if [[ $DRY_RUN -eq 0 ]]; then "$@"; fi
}

# The project's own library: every package fetched from CRAN goes there, and
# what is already in it counts as present.
export KELVO_LIB="${KELVO_LIB:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.Rlib}"
export R_LIBS="$KELVO_LIB${R_LIBS:+:$R_LIBS}"
mkdir -p "$KELVO_LIB"

command -v Rscript >/dev/null 2>&1 || { echo "deps: R is not installed (Debian: r-base-dev)" >&2; exit 1; }

# What the package needs to build and run, and what its tests, documentation
# and checks add.
R_PKGS=(Rcpp RcppArmadillo dbarts future.apply generics posterior progressr sandwich knitr markdown)
[[ $SUGGESTS -eq 1 ]] && R_PKGS+=(future testthat roxygen2 cobalt WeightIt marginaleffects)
# The benchmarks' peers: gbm for the speed benchmarks and for WeightIt's
# "gbm" method (dbarts, behind its "bart", is above: the effects' default
# outcome model). Its "cbps" and "ebal" methods are WeightIt's own code;
# rootSolve helps their root finding. causaldata holds the
# NHEFS data of bench/real.R.
[[ $BENCH -eq 1 ]] && R_PKGS+=(gbm rootSolve causaldata)

# Packages tried but not required: a failure is reported and the install goes
# on. osqp (WeightIt's "energy" method) needs a newer Matrix than older R
# versions can have; bench/study.R skips energy balancing without it.
OPTIONAL_PKGS=()
[[ $BENCH -eq 1 ]] && OPTIONAL_PKGS+=(osqp)
is_optional() {
  local p
  for p in "${OPTIONAL_PKGS[@]}"; do [[ "$p" == "$1" ]] && return 0; done
  return 1
}

# R package name -> Debian package name, for those Debian ships.
declare -A DEB=(
  [Rcpp]=r-cran-rcpp
  [RcppArmadillo]=r-cran-rcpparmadillo
  [testthat]=r-cran-testthat
  [roxygen2]=r-cran-roxygen2
  [knitr]=r-cran-knitr
  [markdown]=r-cran-markdown
  [future]=r-cran-future
  [future.apply]=r-cran-future.apply
  [generics]=r-cran-generics
  [posterior]=r-cran-posterior
  [progressr]=r-cran-progressr
  [sandwich]=r-cran-sandwich
  [gbm]=r-cran-gbm
)

# One R session lists the missing packages (one R start is the slow part).
missing_r_pkgs() {
  Rscript -e "p <- commandArgs(TRUE); \
    ok <- vapply(p, function(x) nzchar(system.file(package = x)), logical(1)); \
    cat(p[!ok], sep = '\n')" "${R_PKGS[@]}" "${OPTIONAL_PKGS[@]}" 2>/dev/null
}

# R headers: Debian keeps them outside R_HOME, so also ask R CMD config.
have_headers() {
  [[ -f "$(R RHOME)/include/R.h" ]] && return 0
  local d
  for d in $(R CMD config --cppflags 2>/dev/null); do
    [[ "$d" == -I* && -f "${d#-I}/R.h" ]] && return 0
  done
  return 1
}

# Programs used outside R, with the Debian package that has each: R CMD
# check --as-cran checks README.md with pandoc, reads configure and cleanup
# with checkbashisms and checks the sizes of PDF files with qpdf. (The
# vignette needs no pandoc: the markdown package renders it.)
declare -A TOOL_DEB=(
  [pandoc]=pandoc
  [checkbashisms]=devscripts
  [qpdf]=qpdf
)

# Before R 4.4, marginaleffects takes `%||%` from backports, which must be
# 1.5.0 or later (Debian's may be older): without it marginaleffects fails
# on every model.
backports_too_old() {
  [[ $SUGGESTS -eq 1 ]] || return 1
  Rscript -e "quit(status = if (getRversion() < '4.4.0' && \
    (!nzchar(system.file(package = 'backports')) || \
     utils::packageVersion('backports') < '1.5.0')) 0 else 1)" 2>/dev/null
}

mapfile -t missing < <(missing_r_pkgs | grep -v "^$" || true)
if backports_too_old; then missing+=(backports); fi
need_headers=0; have_headers || need_headers=1
tools_missing=()
# Only make check runs the check tools.
tools=()
[[ $CHECK -eq 1 ]] && tools+=(pandoc checkbashisms qpdf)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || tools_missing+=("$tool")
done

if [[ ${#missing[@]} -eq 0 && $need_headers -eq 0 && ${#tools_missing[@]} -eq 0 ]]; then
  echo "deps: all present"
  exit 0
fi
what=("${missing[@]}" "${tools_missing[@]}")
[[ $need_headers -eq 1 ]] && what+=("R headers (R.h)")
echo "deps: missing: ${what[*]}"

# --- Debian packages, as root -------------------------------------------------
cran=("${missing[@]}")
if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
  run apt-get -o DPkg::Lock::Timeout=600 update -qq
  debs=()
  cran=()
  for pkg in "${missing[@]}"; do
    deb="${DEB[$pkg]:-}"
    # Use Debian's package only when the archive really has it.
    if [[ -n "$deb" ]] && apt-cache show "$deb" >/dev/null 2>&1; then
      debs+=("$deb")
    else
      cran+=("$pkg")
    fi
  done
  [[ $need_headers -eq 1 ]] && debs+=(r-base-dev)
  for tool in "${tools_missing[@]}"; do debs+=("${TOOL_DEB[$tool]}"); done
  if [[ ${#debs[@]} -gt 0 ]]; then
    run env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${debs[@]}"
  fi
else
  if [[ $need_headers -eq 1 ]]; then
    echo "deps: R headers (R.h) not found; install R's development files (Debian: r-base-dev)" >&2
    exit 1
  fi
  for tool in "${tools_missing[@]}"; do
    echo "deps: $tool not found (Debian: ${TOOL_DEB[$tool]}); make check needs it" >&2
  done
fi

# --- CRAN packages ------------------------------------------------------------
required=()
optional=()
for pkg in "${cran[@]}"; do
  if is_optional "$pkg"; then optional+=("$pkg"); else required+=("$pkg"); fi
done
install_cran="$(dirname "${BASH_SOURCE[0]}")/install-cran.R"
if [[ ${#required[@]} -gt 0 ]]; then
  run Rscript "$install_cran" "${required[@]}"
fi
for pkg in "${optional[@]}"; do
  run Rscript "$install_cran" "$pkg" ||
    echo "deps: optional package $pkg could not be installed; going on without it" >&2
done
exit 0
