// Included first by every source file of the library: the core's switches
// that keep every floating-point operation as written.
#include <quendal/exact_fp.h>
