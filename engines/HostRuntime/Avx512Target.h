#pragma once
// The attribute of functions written for AVX-512F, called only where the
// processor has it: [[BC_AVX512F]], or [[BC_AVX512F, gnu::always_inline]].
// A test build that runs these functions on processors without AVX-512, its
// intrinsics emulated, defines it as nothing before this header, and the
// widest vector register as 32 bytes.
#ifndef BC_AVX512F
#define BC_AVX512F gnu::target("avx512f")
#endif
#ifndef BC_VECTOR_REGISTER_BYTES
#define BC_VECTOR_REGISTER_BYTES 64
#endif
