library(testthat)
library(KELVO)

test_check("KELVO")
