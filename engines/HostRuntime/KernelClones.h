#pragma once
// Plain loops compiled for AVX-512, AVX2 and the x86-64 baseline, the form
// chosen as the hand-written kernels' is: by the processor and
// BRINDLECOVE_KERNELS (platform/cpu/KernelForm.h), not by the loader as
// target_clones would, since the AVX-512 form contracts multiply-adds the
// AVX2 one does not and so rounds otherwise.
//
//   [[gnu::always_inline]] inline void scaleRows(const float* x, float* out, int n) { ... }
//   void scale(const float* x, float* out, int n) {
//       static const auto run = mlxrt::chooseClone<scaleRows>();
//       run(x, out, n);
//   }

#include <type_traits>

#include "engines/HostRuntime/Avx512Target.h"
#include "platform/cpu/KernelForm.h"

namespace bc::mlxrt {

template <auto Body, class Signature = std::remove_pointer_t<decltype(Body)>>
struct KernelClones;

template <auto Body, class Result, class... Arguments>
struct KernelClones<Body, Result(Arguments...)> {
    using Function = Result (*)(Arguments...);
    [[BC_AVX512F]] static Result avx512(Arguments... arguments) { return Body(arguments...); }
    [[gnu::target("avx2")]] static Result avx2(Arguments... arguments) { return Body(arguments...); }
    static Result baseline(Arguments... arguments) { return Body(arguments...); }

    static Function choose() {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && cpu::runAllows(cpu::KernelForm::avx512)) return &avx512;
        if (__builtin_cpu_supports("avx2") && cpu::runAllows(cpu::KernelForm::avx2)) return &avx2;
        return &baseline;
    }
};

template <auto Body>
auto chooseClone() {
    return KernelClones<Body>::choose();
}

}  // namespace bc::mlxrt
