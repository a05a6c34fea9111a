// Included first by every source file of the library.
//
// The kernels promise results that are identical bit for bit whatever flags
// R was built with, so each multiply and each add must stay one rounded IEEE
// operation in the order written: no fused multiply-add, no reassociation,
// no fast-math shortcuts.  R's flags may ask for all of these (-O3,
// -march=native, or clang's default contraction on arm64), so they are
// switched off here, in the source, for everything that follows.
#ifndef QUENDAL_EXACT_FP_H
#define QUENDAL_EXACT_FP_H

#if defined(__clang__)
#pragma clang fp contract(off)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "no-fast-math", "no-unsafe-math-optimizations", \
                     "no-associative-math", "no-reciprocal-math", "signed-zeros",        \
                     "trapping-math", "no-finite-math-only")
#endif

#endif
