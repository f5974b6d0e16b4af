#pragma once
// FFmpeg's codecs and filters choose their own kernels from the processor's
// instruction sets. Before any of them opens, this narrows FFmpeg's choice
// to the run's kernel form (platform/cpu/KernelForm.h), so that a run with
// BRINDLECOVE_KERNELS=avx2 encodes and decodes as an AVX2-only processor
// does. Safe to call from any thread, any number of times.

namespace bc::media {

void followRunKernelForm();

}  // namespace bc::media
