#' @keywords internal
#' @useDynLib Quendal, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
