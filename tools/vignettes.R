# Builds the vignettes against the package as installed in LIB and adds them
# to that installation, as an install from a built tarball would: the html,
# its source and its R code in doc/, and the index that vignette() and
# browseVignettes() read. R CMD INSTALL of a source folder installs no
# vignette, and building a tarball first would compile the package twice.
#   R_LIBS=.Rlib Rscript tools/vignettes.R .Rlib   (part of make install)
# The index is made by the same functions R CMD build and R CMD INSTALL use.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: Rscript tools/vignettes.R LIB")
package <- read.dcf("DESCRIPTION", fields = "Package")[[1L]]
installed <- file.path(normalizePath(args[[1L]]), package)
if (!dir.exists(installed)) stop(sprintf("%s is not installed in %s", package, args[[1L]]))

# A copy of the sources, so that the build leaves vignettes/ as it is.
work <- tempfile("vignettes")
dir.create(file.path(work, "vignettes"), recursive = TRUE)
invisible(file.copy("DESCRIPTION", work))
invisible(file.copy(list.files("vignettes", full.names = TRUE), file.path(work, "vignettes"),
                    recursive = TRUE))

# library(KELVO) in a vignette must load the installation being documented.
.libPaths(c(dirname(installed), .libPaths()))
sources <- tools::pkgVignettes(dir = work)
for (file in sources$docs) {
  started <- proc.time()[["elapsed"]]
  tools::buildVignette(file, dir = dirname(file), tangle = TRUE, quiet = TRUE)
  cat(sprintf("vignette %s: built in %.0f s\n", basename(file),
              proc.time()[["elapsed"]] - started))
}

built <- tools::pkgVignettes(dir = work, output = TRUE, source = TRUE)
index <- tools:::.build_vignette_index(built)
doc <- file.path(installed, "doc")
dir.create(doc, showWarnings = FALSE)
invisible(file.copy(c(built$docs, built$outputs, unlist(built$sources)), doc, overwrite = TRUE))
saveRDS(index, file.path(installed, "Meta", "vignette.rds"))
tools:::.writeVignetteHtmlIndex(package, file.path(doc, "index.html"), index)
# The package's HTML help index was written by the install, before doc/
# existed, and so had no link to the vignettes: written again, it links
# doc/index.html, which lists the vignette as HTML.
tools:::.writePkgIndices(".", installed)
unlink(work, recursive = TRUE)
