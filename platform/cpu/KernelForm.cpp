/*
 * Decides which instruction set the run's kernels use, from the processor's features and one
 * environment variable. chooseKernelForm() holds the rules and touches neither, so it can be
 * called with made-up values; askedForm() applies it to the real ones and keeps the answer for the
 * whole process. The other queries build on that answer, and restartForBlasKernels() carries it
 * over to OpenBLAS through a second variable and a re-exec.
 */
#include "platform/cpu/KernelForm.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace bc::cpu {

namespace {

constexpr const char* kVariable = "BRINDLECOVE_KERNELS";

std::string lowered(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The baseline has no name here, so asking for "baseline" is refused like a misspelling.
std::optional<KernelForm> formNamed(std::string_view name) {
    const std::string key = lowered(name);
    if (key == "avx512" || key == "avx-512") return KernelForm::avx512;
    if (key == "avx2") return KernelForm::avx2;
    return std::nullopt;
}

}  // namespace

KernelForm widestForm() {
    // This may run before the constructors that would initialise the checks.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return KernelForm::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelForm::avx2;
    return KernelForm::baseline;
}

// Relies on KernelForm being declared from narrowest to widest: avx2 (1) <= avx512 (2), so an
// AVX-512 processor also runs the AVX2 form.
bool processorRuns(KernelForm form) { return int(form) <= int(widestForm()); }

const char* formName(KernelForm form) {
    switch (form) {
    case KernelForm::avx512:
        return "AVX-512";
    case KernelForm::avx2:
        return "AVX2";
    case KernelForm::baseline:
        break;
    }
    return "the x86-64 baseline";
}

KernelChoice chooseKernelForm(std::optional<std::string_view> asked, KernelForm widest) {
    if (!asked || asked->empty()) return {widest, {}};
    const std::string shown(*asked);
    const auto form = formNamed(*asked);
    if (!form)
        return {widest, std::string(kVariable) + "=" + shown + " names no kernel form: use avx2 or avx512."};
    // For example, avx512 (2) asked where the widest is avx2 (1) gives back avx2 with a refusal.
    if (int(*form) > int(widest))
        return {widest, std::string(kVariable) + "=" + shown + " asks for " + formName(*form) +
                            " kernels, which this processor does not have (it runs " + formName(widest) + ")."};
    return {*form, {}};
}

namespace {

// The form BRINDLECOVE_KERNELS asks for, checked against the processor once.
const std::optional<KernelForm>& askedForm() {
    // A function-local static: the first call reads the environment, and later changes to the
    // variable have no effect.
    static const std::optional<KernelForm> asked = []() -> std::optional<KernelForm> {
        const char* value = std::getenv(kVariable);
        if (value == nullptr || *value == '\0') return std::nullopt;
        const KernelChoice choice = chooseKernelForm(std::string_view(value), widestForm());
        if (!choice.refusal.empty()) {
            std::fprintf(stderr, "%s\n", choice.refusal.c_str());
            // Ends at once, without running static destructors or atexit handlers.
            std::_Exit(2);
        }
        return choice.form;
    }();
    return asked;
}

}  // namespace

KernelForm runKernelForm() { return askedForm().value_or(widestForm()); }

bool runsAvx512() { return runKernelForm() == KernelForm::avx512; }

// With nothing asked this is true even for a form the processor lacks; with avx2 asked, avx512 is
// turned away.
bool runAllows(KernelForm form) {
    const auto& asked = askedForm();
    return !asked || int(form) <= int(*asked);
}

std::string blasCoreFor(KernelForm form) {
    if (form == widestForm()) return {};
    // OpenBLAS's names of the newest kernel set without the wider registers.
    return form == KernelForm::avx2 ? "Haswell" : "Nehalem";
}

void restartForBlasKernels(char** argv) {
    const char* asked = std::getenv(kVariable);
    // A restarted program finds OPENBLAS_CORETYPE set and returns here, which keeps the restart
    // from looping.
    if (asked == nullptr || *asked == '\0' || std::getenv("OPENBLAS_CORETYPE") != nullptr) return;
    const std::string core = blasCoreFor(runKernelForm());
    if (core.empty()) return;
    ::setenv("OPENBLAS_CORETYPE", core.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Not restarted: the run goes on, only OpenBLAS keeping its own kernels.
    ::unsetenv("OPENBLAS_CORETYPE");
}

}  // namespace bc::cpu
