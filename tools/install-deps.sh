#!/usr/bin/env bash
# Install only the build/test dependencies that are missing.
# Usage: tools/install-deps.sh [--dry-run]
set -euo pipefail

DRY_RUN=0
[[ "${1:-}" == "--dry-run" ]] && DRY_RUN=1

run() {  # print the command; execute it unless --dry-run
  echo "+ $*"
  if [[ $DRY_RUN -eq 0 ]]; then "$@"; fi
}

# R package name -> Debian package name
declare -A DEB=(
  [Rcpp]=r-cran-rcpp
  [RcppArmadillo]=r-cran-rcpparmadillo
  [testthat]=r-cran-testthat
)

missing=()
for pkg in Rcpp RcppArmadillo testthat; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done

# R headers: Debian keeps them outside R_HOME, so also ask R CMD config.
have_headers() {
  [[ -f "$(R RHOME)/include/R.h" ]] && return 0
  local d
  for d in $(R CMD config --cppflags 2>/dev/null); do
    [[ "$d" == -I* && -f "${d#-I}/R.h" ]] && return 0
  done
  return 1
}
need_headers=0
have_headers || need_headers=1

if [[ ${#missing[@]} -eq 0 && $need_headers -eq 0 ]]; then
  echo "deps: all present"
  exit 0
fi
what=("${missing[@]}")
[[ $need_headers -eq 1 ]] && what+=("R headers (R.h)")
echo "deps: missing: ${what[*]}"

if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("${DEB[$pkg]}"); done
  [[ $need_headers -eq 1 ]] && debs+=(r-base-dev)
  run apt-get update
  run env DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]}"
else
  if [[ $need_headers -eq 1 ]]; then
    echo "deps: R headers (R.h) not found; install R development files (e.g. r-base-dev)" >&2
    exit 1
  fi
  # No root/apt: install from CRAN into the user library.
  pkgs=$(printf "'%s'," "${missing[@]}")
  run Rscript -e "lib <- Sys.getenv('R_LIBS_USER'); dir.create(lib, recursive = TRUE, showWarnings = FALSE); \
install.packages(c(${pkgs%,}), lib = lib, repos = 'https://cloud.r-project.org')"
fi
