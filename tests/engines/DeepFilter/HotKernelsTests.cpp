#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engines/DeepFilter/HotKernels.h"
#include "engines/DeepFilter/Signals.h"

namespace bc {
namespace {

using dfn::HotKernels;
using dfn::KernelForm;
using testing::gaussianNoise;

// Outputs are written into a buffer with this many guard values after them.
constexpr std::size_t kGuard = 64;

// Runs `kernel` into a NaN-filled buffer of `size` values plus guards;
// fails when it writes beyond `size`.
std::vector<float> written(std::size_t size, const std::function<void(float*)>& kernel) {
    std::vector<float> out(size + kGuard, std::nanf(""));
    kernel(out.data());
    for (std::size_t i = size; i < out.size(); ++i) EXPECT_TRUE(std::isnan(out[i])) << "wrote past the end at " << i;
    out.resize(size);
    return out;
}

// The baseline form adds the same terms in the same order as the scalar
// form with the same instructions, so it must agree bit for bit; the other
// forms fuse each multiply and add, within rounding of sums of a few
// hundred terms of order one.
void expectAgreement(KernelForm form, const std::vector<float>& got, const std::vector<float>& scalar) {
    ASSERT_EQ(got.size(), scalar.size());
    if (form == KernelForm::baseline) {
        EXPECT_EQ(std::memcmp(got.data(), scalar.data(), got.size() * sizeof(float)), 0);
        return;
    }
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], scalar[i], 1e-4f * (1.0f + std::abs(scalar[i]))) << "at " << i;
}

// Each of `forms` against the scalar form, `run` giving a kernel's output.
void expectEveryFormAgrees(const std::vector<const HotKernels*>& forms,
                           const std::function<std::vector<float>(const HotKernels&)>& run) {
    const std::vector<float> expected = run(*dfn::hotKernelsOf(KernelForm::scalar));
    for (const HotKernels* form : forms) {
        SCOPED_TRACE(dfn::formName(form->form));
        expectAgreement(form->form, run(*form), expected);
    }
}

// The forms this processor can run, besides the scalar one.
std::vector<const HotKernels*> vectorForms() {
    std::vector<const HotKernels*> forms;
    for (KernelForm form : {KernelForm::baseline, KernelForm::avx2, KernelForm::avx512}) {
        if (const HotKernels* kernels = dfn::hotKernelsOf(form)) {
            forms.push_back(kernels);
        } else {
            std::cout << "this processor has no " << dfn::formName(form) << " form\n";
        }
    }
    return forms;
}

TEST(DeepFilterHotKernels, EveryFormAgreesWithTheScalarForm) {
    const HotKernels& scalar = *dfn::hotKernelsOf(KernelForm::scalar);
    ASSERT_NE(dfn::hotKernelsOf(dfn::hotKernels().form), nullptr);
    const std::vector<const HotKernels*> forms = vectorForms();
    ASSERT_FALSE(forms.empty());

    // Dense-patch convolutions as the network has them (one and two inputs,
    // 3 x 3 taps), a stride of 2, a single frame, frames before the first
    // (null rows), no bias; position counts that leave every remainder of
    // the blocks.
    struct Convolution {
        int timeKernel, freqKernel, in, stride, positions;
        bool early, bias, rectified;
    };
    const Convolution convolutions[] = {
        {3, 3, 1, 1, 32, false, true, true},  {3, 3, 2, 1, 96, true, true, true},  {3, 3, 2, 2, 13, false, true, false},
        {1, 3, 4, 1, 7, false, false, false}, {2, 1, 3, 1, 1, true, true, true},   {3, 3, 1, 1, 5, true, false, true},
    };
    for (const Convolution& c : convolutions) {
        SCOPED_TRACE("convolution " + std::to_string(c.timeKernel) + "x" + std::to_string(c.freqKernel) + ", " +
                     std::to_string(c.in) + " in, stride " + std::to_string(c.stride) + ", " +
                     std::to_string(c.positions) + " positions");
        const std::size_t padded = static_cast<std::size_t>((c.positions - 1) * c.stride + c.freqKernel) * c.in;
        const std::vector<float> input = gaussianNoise(padded * c.timeKernel, 1, 1.0f);
        const std::vector<float> kernel = gaussianNoise(static_cast<std::size_t>(c.timeKernel) * c.freqKernel * c.in * 64, 2, 0.5f);
        const std::vector<float> bias = gaussianNoise(64, 3, 0.5f);
        std::vector<const float*> rows;
        for (int dt = 0; dt < c.timeKernel; ++dt)
            rows.push_back(c.early && dt == 0 ? nullptr : input.data() + dt * padded);
        const auto run = [&](const HotKernels& k) {
            return written(static_cast<std::size_t>(c.positions) * 64, [&](float* out) {
                k.convolutionRow(rows.data(), c.timeKernel, c.freqKernel, c.in, c.stride, kernel.data(),
                                 c.bias ? bias.data() : nullptr, c.positions, c.rectified, out);
            });
        };
        expectEveryFormAgrees(forms, run);
    }

    // Time taps: the filter pathway's 5 taps of 64 inputs into 10 outputs
    // over the 96 bins of frames, rectified onto an addend; one and all 16
    // outputs; row counts that leave every remainder.
    struct TimeTaps {
        int timeKernel, in, outputs;
        std::size_t rows, frameStride;
        bool rectified;
    };
    const TimeTaps timeTaps[] = {{5, 64, 10, 96 * 3, 96, true}, {5, 64, 10, 97, 96, false}, {2, 16, 16, 7, 5, true},
                                 {1, 3, 1, 1, 1, false},        {3, 8, 16, 13, 13, false}};
    for (const TimeTaps& t : timeTaps) {
        SCOPED_TRACE("time taps " + std::to_string(t.timeKernel) + " x " + std::to_string(t.in) + " -> " +
                     std::to_string(t.outputs) + ", " + std::to_string(t.rows) + " rows");
        const std::vector<float> x = gaussianNoise((t.rows + (t.timeKernel - 1) * t.frameStride) * t.in, 4, 1.0f);
        std::vector<float> w = gaussianNoise(static_cast<std::size_t>(t.timeKernel) * t.in * 16, 5, 0.2f);
        std::vector<float> bias = gaussianNoise(16, 6, 0.5f);
        for (std::size_t i = 0; i < w.size(); ++i)
            if (static_cast<int>(i % 16) >= t.outputs) w[i] = 0.0f;
        for (int o = t.outputs; o < 16; ++o) bias[o] = 0.0f;
        const std::vector<float> addend = gaussianNoise(t.rows * t.outputs, 7, 1.0f);
        const auto run = [&](const HotKernels& k) {
            return written(t.rows * t.outputs, [&](float* out) {
                k.timeTapRows(x.data(), t.frameStride, w.data(), bias.data(), t.timeKernel, t.in, t.outputs, t.rows,
                              t.rectified, t.rectified ? addend.data() : nullptr, out);
            });
        };
        expectEveryFormAgrees(forms, run);
    }

    // Depthwise taps as the encoder and decoder have them (64 channels, 3
    // taps, strides 1 and 2), and channel counts that leave every
    // remainder of the vector widths; more taps than bins.
    struct Depthwise {
        int frames, bins, channels, taps, stride;
    };
    const Depthwise depthwise[] = {{3, 32, 64, 3, 2}, {2, 8, 64, 3, 1}, {1, 96, 64, 3, 2},
                                   {2, 7, 21, 5, 1},  {1, 2, 3, 5, 2},  {1, 5, 80, 1, 1}};
    for (const Depthwise& d : depthwise) {
        SCOPED_TRACE("depthwise " + std::to_string(d.bins) + " bins, " + std::to_string(d.channels) + " channels, " +
                     std::to_string(d.taps) + " taps, stride " + std::to_string(d.stride));
        const int outBins = (d.bins + 2 * (d.taps / 2) - d.taps) / d.stride + 1;
        const std::vector<float> x = gaussianNoise(static_cast<std::size_t>(d.frames) * d.bins * d.channels, 11, 1.0f);
        const std::vector<float> w = gaussianNoise(static_cast<std::size_t>(d.taps) * d.channels, 12, 0.5f);
        const auto run = [&](const HotKernels& k) {
            return written(static_cast<std::size_t>(d.frames) * outBins * d.channels, [&](float* out) {
                k.depthwiseRows(x.data(), w.data(), out, d.frames, d.bins, outBins, d.channels, d.taps, d.stride);
            });
        };
        expectEveryFormAgrees(forms, run);
    }

    // One output over frequency taps: the mask's 3 taps of 64 inputs over 32
    // bins; inputs that are no multiple of 16, a stride of 2, more taps
    // than bins.
    struct FrequencyTaps {
        int frames, bins, in, taps, stride;
    };
    const FrequencyTaps frequencyTaps[] = {{3, 32, 64, 3, 1}, {2, 11, 40, 5, 2}, {1, 2, 7, 5, 1}, {2, 9, 16, 1, 1}};
    for (const FrequencyTaps& f : frequencyTaps) {
        SCOPED_TRACE("frequency taps " + std::to_string(f.bins) + " bins, " + std::to_string(f.in) + " in, " +
                     std::to_string(f.taps) + " taps, stride " + std::to_string(f.stride));
        const int outF = (f.bins + 2 * (f.taps / 2) - f.taps) / f.stride + 1;
        const std::vector<float> x = gaussianNoise(static_cast<std::size_t>(f.frames) * f.bins * f.in, 13, 1.0f);
        const std::vector<float> w = gaussianNoise(static_cast<std::size_t>(f.taps) * f.in, 14, 0.3f);
        const auto run = [&](const HotKernels& k) {
            return written(static_cast<std::size_t>(f.frames) * outF, [&](float* out) {
                k.frequencyTapRows(x.data(), w.data(), 0.25f, f.frames, f.bins, f.in, f.taps, f.stride, outF, out);
            });
        };
        expectEveryFormAgrees(forms, run);
    }

    // The recurrent product, each form from its own panels of the same
    // weights: one to four channels (pairs and a channel alone). A channel's
    // result does not depend on the channels beside it.
    const std::vector<float> weight = gaussianNoise(dfn::hiddenRows * dfn::hiddenColumns, 8, 0.1f);
    const std::vector<float> bias = gaussianNoise(dfn::hiddenColumns, 9, 0.5f);
    const std::vector<float> states = gaussianNoise(4 * dfn::hiddenRows, 10, 1.0f);
    const auto product = [&](const HotKernels& k, int channels, const float* h) {
        const std::vector<float> panels = dfn::hiddenPanels(weight.data(), k.hiddenPanelWidth);
        return written(static_cast<std::size_t>(channels) * dfn::hiddenColumns,
                       [&](float* out) { k.hiddenProduct(panels.data(), bias.data(), h, channels, out); });
    };
    const std::vector<float> expected = product(scalar, 4, states.data());
    for (const HotKernels* form : forms) {
        SCOPED_TRACE(dfn::formName(form->form));
        const std::vector<float> four = product(*form, 4, states.data());
        expectAgreement(form->form, four, expected);
        for (int channels = 1; channels <= 3; ++channels) {
            SCOPED_TRACE(std::to_string(channels) + " channels");
            const std::vector<float> some = product(*form, channels, states.data() + (4 - channels) * dfn::hiddenRows);
            const std::vector<float> same(four.end() - static_cast<std::ptrdiff_t>(some.size()), four.end());
            EXPECT_EQ(std::memcmp(some.data(), same.data(), some.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace
}  // namespace bc
