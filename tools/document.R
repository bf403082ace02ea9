# Writes man/ and NAMESPACE from the roxygen blocks in R/.
# The R files are sourced and the data sets loaded beside them, instead of
# building the package: documenting needs no compiler and leaves src/ alone.
# Usage (from the package root): Rscript tools/document.R

load_without_build <- function(path) {
  env <- roxygen2::load_source(path)
  for (f in list.files(file.path(path, "data"), pattern = "\\.(rda|RData)$",
                       full.names = TRUE)) {
    load(f, envir = env)
  }
  env
}

roxygen2::roxygenise(".", load_code = load_without_build)
