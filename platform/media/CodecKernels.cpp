/*
 * Masks FFmpeg's detected CPU flags once per process: AVX-512 goes whenever the run's form is not
 * the widest, and the AVX, FMA and XOP families go too for baseline, which keeps the SSE flags.
 */
#include "platform/media/CodecKernels.h"

#include <mutex>

extern "C" {
#include <libavutil/cpu.h>
}

#include "platform/cpu/KernelForm.h"

namespace bc::media {

void followRunKernelForm() {
    static std::once_flag once;
    std::call_once(once, [] {
        const cpu::KernelForm form = cpu::runKernelForm();
        if (form == cpu::widestForm()) return;  // FFmpeg's own choice is the run's
        int flags = av_get_cpu_flags();
        flags &= ~(AV_CPU_FLAG_AVX512 | AV_CPU_FLAG_AVX512ICL);
        if (form == cpu::KernelForm::baseline)
            flags &= ~(AV_CPU_FLAG_AVX | AV_CPU_FLAG_AVXSLOW | AV_CPU_FLAG_AVX2 | AV_CPU_FLAG_FMA3 | AV_CPU_FLAG_FMA4 |
                       AV_CPU_FLAG_XOP);
        av_force_cpu_flags(flags);
    });
}

}  // namespace bc::media
