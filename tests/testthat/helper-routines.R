# Valid arguments of the two .Call routines, small enough to read.

loop_args <- function() {
  list(init_dist = c(0.3, 0.7), trans = matrix(c(0.1, 0.6, 0.9, 0.4), 2),
       dur_pmf = matrix(c(0.5, 0.3, 0.2, 0.6, 0.3, 0.1), 3),
       dur_surv = matrix(c(1, 0.5, 0.2, 0.1, 1, 0.4, 0.1, 0.05), 4),
       emis = matrix(c(0.2, 0.5, 0.9, 0.4, 0.7, 0.1, 0.3, 0.8), 4))
}
iloop_args <- function() {
  a <- loop_args()
  list(init_dist = a$init_dist, trans = a$trans, dur_mean = matrix(c(1, 2, 0.5, 3, 0, 4, 2, 1), 4),
       emis = a$emis)
}

# One of the package's sweep routines ("posterior", "viterbi", ...) called
# directly, with the kind of the durations and the sweep options that the
# R functions pass, and the first sojourn's table (NULL: as the others).
call_sweep <- function(routine, init_dist, trans, durations, emis, first = NULL) {
  .Call(paste0("_Quendal_", routine), init_dist, trans, durations, emis,
        Quendal:::duration_kind(durations), Quendal:::sweep_options(durations), first,
        PACKAGE = "Quendal")
}
