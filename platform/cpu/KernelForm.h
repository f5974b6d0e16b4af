#pragma once
// Which instruction set this run's own kernels use. The widest form the
// processor has runs unless BRINDLECOVE_KERNELS names a narrower one
// ("avx2", "avx512"), so that a processor with AVX-512 can reproduce what
// an AVX2-only one computes, for tests and for a user's report. A form the
// processor lacks is refused, never emulated.
//
// Kernels compiled as target_clones are not steered by it: without
// contraction or reassociation their forms give the same bits, and only
// the hand-written forms (and FFmpeg's and OpenBLAS's) round differently.

#include <optional>
#include <string>
#include <string_view>

namespace bc::cpu {

enum class KernelForm { baseline, avx2, avx512 };

// The widest form this processor runs: AVX-512F, else AVX2 with FMA, else
// the x86-64 baseline.
KernelForm widestForm();
bool processorRuns(KernelForm form);

// "AVX-512", "AVX2" or "the x86-64 baseline".
const char* formName(KernelForm form);

struct KernelChoice {
    KernelForm form = KernelForm::baseline;
    // Why the asked form cannot run; empty when it can.
    std::string refusal;
};

// The form a run takes when BRINDLECOVE_KERNELS is `asked` (nullopt or
// empty: not set) on a processor whose widest form is `widest`.
KernelChoice chooseKernelForm(std::optional<std::string_view> asked, KernelForm widest);

// The form of this run, read from the environment once. A refused value
// ends the process with its sentence on standard error and status 2: the
// run asked for would otherwise be a different one.
KernelForm runKernelForm();
// Whether this run uses the AVX-512 forms (the processor has them and they
// were not turned away).
bool runsAvx512();
// Whether BRINDLECOVE_KERNELS leaves `form` to this run. Kernels check the
// processor themselves and this beside it, so that a test build emulating
// AVX-512 on a narrower processor still runs its AVX-512 forms.
bool runAllows(KernelForm form);

// OpenBLAS reads its kernel set when it loads, before main. When
// BRINDLECOVE_KERNELS asks for a form and OPENBLAS_CORETYPE is unset, the
// program starts itself again once with the matching core type, so that the
// whole run computes as on that processor. Returns only when no restart
// was needed (or it failed, the run then going on with OpenBLAS's own).
void restartForBlasKernels(char** argv);
// The OPENBLAS_CORETYPE that matches `form` on this processor; empty when
// OpenBLAS's own choice already does.
std::string blasCoreFor(KernelForm form);

}  // namespace bc::cpu
