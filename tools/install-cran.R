# Install the given packages from CRAN, with the repository R is configured
# with, together with any installed dependency that is older than they require
# (Debian's r-cran-* copies can lag behind CRAN).
# Into the project's own library (KELVO_LIB, the Makefile's .Rlib), never
# into R's site libraries: what R already has stays as it is for every other
# user of the machine; a newer dependency placed here is seen only by R
# sessions that put the project's library first.
# Usage: KELVO_LIB=DIR Rscript tools/install-cran.R PKG...

repos <- getOption("repos")
if (length(repos) == 0 || all(!nzchar(repos) | repos == "@CRAN@")) {
  stop("no package repository is set for R; set one with ",
       "options(repos = c(CRAN = \"<mirror URL>\")) in ~/.Rprofile or Rprofile.site, ",
       "then run 'make deps' again", call. = FALSE)
}

lib <- Sys.getenv("KELVO_LIB")
if (!nzchar(lib)) stop("KELVO_LIB (the project's library) is not set", call. = FALSE)
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))

want <- commandArgs(trailingOnly = TRUE)
av <- utils::available.packages(repos = repos)
unknown <- setdiff(want, rownames(av))
if (length(unknown)) {
  stop("not in the configured repository: ", paste(unknown, collapse = " "), call. = FALSE)
}

# Every versioned requirement in the dependency tree of the new packages.
which <- c("Depends", "Imports", "LinkingTo")
tree <- unique(c(want, unlist(tools::package_dependencies(want, db = av, which = which,
                                                          recursive = TRUE))))
tree <- intersect(tree, rownames(av))
base_pkgs <- c("R", rownames(utils::installed.packages(priority = "base")))
too_old <- character()
for (field in av[tree, which]) {
  if (is.na(field)) next
  for (d in strsplit(field, ",")[[1]]) {
    m <- regmatches(d, regexec("^\\s*([[:alnum:].]+)\\s*\\(\\s*([<>=]+)\\s*([^) ]+)\\s*\\)", d))[[1]]
    if (length(m) != 4 || m[2] %in% base_pkgs) next
    have <- tryCatch(utils::packageVersion(m[2], lib.loc = .libPaths()), error = function(e) NULL)
    if (!is.null(have) && !do.call(m[3], list(have, package_version(m[4])))) {
      too_old <- c(too_old, m[2])
    }
  }
}

pkgs <- unique(c(too_old, want))
message("deps: installing from CRAN into ", lib, ": ", paste(pkgs, collapse = " "))
utils::install.packages(pkgs, lib = lib, repos = repos, quiet = TRUE,
                        Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))

failed <- want[!nzchar(vapply(want, function(x) system.file(package = x), ""))]
if (length(failed)) stop("could not install: ", paste(failed, collapse = " "), call. = FALSE)
