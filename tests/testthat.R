library(testthat)
library(Quendal)

test_check("Quendal")
