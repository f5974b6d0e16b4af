// BRINDLECOVE_KERNELS chooses the kernel form of a run: a narrower form than
// the processor's is taken, a wider one or an unknown name is refused with
// its sentence, and every kernel steered by it follows it (this program is
// run a second time by CTest with the AVX2 form asked for).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
}

#include "engines/DeepFilter/HotKernels.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"
#include "platform/cpu/KernelForm.h"
#include "platform/media/CodecKernels.h"

namespace bc::cpu {
namespace {

TEST(KernelForm, TheAskedFormIsTakenWhereTheProcessorRunsItAndRefusedElsewhere) {
    struct Case {
        std::optional<std::string> asked;
        KernelForm widest;
        KernelForm form;
        const char* refusal;  // a part of the sentence, or null when taken
    };
    const Case cases[] = {
        {std::nullopt, KernelForm::avx512, KernelForm::avx512, nullptr},
        {"", KernelForm::avx2, KernelForm::avx2, nullptr},
        {"avx2", KernelForm::avx512, KernelForm::avx2, nullptr},
        {"AVX2", KernelForm::avx512, KernelForm::avx2, nullptr},
        {"avx512", KernelForm::avx512, KernelForm::avx512, nullptr},
        {"avx2", KernelForm::avx2, KernelForm::avx2, nullptr},
        {"avx512", KernelForm::avx2, KernelForm::avx2,
         "BRINDLECOVE_KERNELS=avx512 asks for AVX-512 kernels, which this processor does not have (it runs AVX2)."},
        {"avx2", KernelForm::baseline, KernelForm::baseline,
         "which this processor does not have (it runs the x86-64 baseline)"},
        {"sse9", KernelForm::avx512, KernelForm::avx512, "BRINDLECOVE_KERNELS=sse9 names no kernel form: use avx2 or avx512."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked.value_or("(not set)"));
        const KernelChoice choice =
            chooseKernelForm(c.asked ? std::optional<std::string_view>(*c.asked) : std::nullopt, c.widest);
        EXPECT_EQ(choice.form, c.form);
        if (c.refusal) {
            EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
        } else {
            EXPECT_EQ(choice.refusal, "");
        }
    }
}

// The refusal comes before anything runs: this very program, started with a
// name no form has, stops while it loads.
TEST(KernelForm, ARefusedFormEndsTheRunWithItsSentence) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE* run = ::popen(("BRINDLECOVE_KERNELS=sse9 '" + self + "' --gtest_list_tests 2>&1").c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, run) != nullptr) said += buffer;
    const int status = ::pclose(run);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(said, "BRINDLECOVE_KERNELS=sse9 names no kernel form: use avx2 or avx512.\n");
}

TEST(KernelForm, EveryKernelSteeredByTheRunFollowsItsForm) {
    const KernelForm form = runKernelForm();
    const char* asked = std::getenv("BRINDLECOVE_KERNELS");
    EXPECT_EQ(form, asked && *asked ? chooseKernelForm(std::string_view(asked), widestForm()).form : widestForm());
    EXPECT_EQ(runsAvx512(), form == KernelForm::avx512);

    const dfn::KernelForm engineForm = form == KernelForm::avx512 ? dfn::KernelForm::avx512
                                       : form == KernelForm::avx2 ? dfn::KernelForm::avx2
                                                                  : dfn::KernelForm::baseline;
    EXPECT_EQ(dfn::hotKernels().form, engineForm);
    EXPECT_EQ(dfn::cloneForm(), engineForm);
    EXPECT_EQ(reuse::kernelsAvx512Available(), form == KernelForm::avx512);

    media::followRunKernelForm();
    if (form != KernelForm::avx512) {
        EXPECT_EQ(av_get_cpu_flags() & (AV_CPU_FLAG_AVX512 | AV_CPU_FLAG_AVX512ICL), 0);
    }
    EXPECT_EQ(blasCoreFor(form).empty(), form == widestForm());
}

}  // namespace
}  // namespace bc::cpu
