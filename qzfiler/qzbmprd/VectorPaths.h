// Which hand-written vector code is built, all of it in arch/x86/.
// QZBMP_HAVE_SSE2: SSE2 where the compiler targets it, as every x86-64
// build does; QZBMP_X86_KERNELS: the kernels for later instruction sets,
// taken only where the processor has them (CpuFeatures). A build asks for
// the portable code alone with QZBMP_NO_VECTOR (configuring with
// QZBMP_VECTOR=OFF). Sources test these, not __SSE2__, so that both builds
// compile every path they keep.
#ifndef QZFILER_QZBMPRD_VECTORPATHS_H_
#define QZFILER_QZBMPRD_VECTORPATHS_H_

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
#define QZBMP_HAVE_SSE2 1
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QZBMP_X86_KERNELS 1
// The AVX-512 kernels' target: byte and word lanes (BW) at 128 and 256 bits
// too (VL).
#define QZBMP_AVX512_TARGET "avx512f,avx512bw,avx512vl"
#endif
#endif

#endif  // QZFILER_QZBMPRD_VECTORPATHS_H_
