// Whether the hand-written vector code is built: SSE2 where the compiler
// targets it, unless the build asks for the portable code alone
// (QZBMP_NO_VECTOR, from configuring with QZBMP_VECTOR=OFF). Sources test
// QZBMP_HAVE_SSE2, not __SSE2__, so that both builds compile every path
// they keep.
#ifndef QZFILER_QZBMPRD_VECTORPATHS_H_
#define QZFILER_QZBMPRD_VECTORPATHS_H_

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
#define QZBMP_HAVE_SSE2 1
#include <emmintrin.h>
#endif

#endif  // QZFILER_QZBMPRD_VECTORPATHS_H_
