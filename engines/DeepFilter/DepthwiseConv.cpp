/*
 * Adds a lazy depthwise convolution along the frequency axis to the array library's graph. The
 * public function checks shapes, derives the output width and returns an unevaluated array. On
 * evaluation the primitive allocates the output and queues the kernel on its stream's CPU encoder,
 * where the raw float loops run.
 */
#include "engines/DeepFilter/DepthwiseConv.h"

#include <cstring>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>
#include <mlx/utils.h>

namespace bc::dfn {

namespace mx = mlx::core;

namespace {

void depthwiseKernel(const float* x, const float* w, float* out, int frames, int bins, int outBins, int channels,
                     int taps, int stride) {
    const int half = taps / 2;
    for (int t = 0; t < frames; ++t) {
        const float* row = x + static_cast<std::size_t>(t) * bins * channels;
        float* target = out + static_cast<std::size_t>(t) * outBins * channels;
        for (int f = 0; f < outBins; ++f) {
            float* o = target + static_cast<std::size_t>(f) * channels;
            // The output memory arrives uninitialised and the taps accumulate into it.
            std::memset(o, 0, sizeof(float) * static_cast<std::size_t>(channels));
            for (int k = 0; k < taps; ++k) {
                const int source = f * stride + k - half;
                // Skipping out-of-range bins equals zero padding: with 3 taps and stride 2, output
                // bin 0 reads sources -1, 0 and 1, and drops -1.
                if (source < 0 || source >= bins) continue;
                const float* in = row + static_cast<std::size_t>(source) * channels;
                const float* tap = w + static_cast<std::size_t>(k) * channels;
                for (int c = 0; c < channels; ++c) o[c] += tap[c] * in[c];
            }
        }
    }
}

class DepthwiseFrequencyConv : public mx::UnaryPrimitive {
public:
    DepthwiseFrequencyConv(mx::Stream stream, int stride) : mx::UnaryPrimitive(stream), stride_(stride) {}

    void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
        const mx::array& x = inputs[0];
        const mx::array& w = inputs[1];
        // Must precede the weak copy of out below, which captures the data pointer.
        out.set_data(mx::allocator::malloc(out.nbytes()));
        auto& encoder = mx::cpu::get_command_encoder(stream());
        encoder.set_input_array(x);
        encoder.set_input_array(w);
        encoder.set_output_array(out);
        // The task can run after this method returns, so it captures handles and the stride by
        // value; weak copies do not own their buffers.
        encoder.dispatch([x = mx::array::unsafe_weak_copy(x), w = mx::array::unsafe_weak_copy(w),
                          out = mx::array::unsafe_weak_copy(out), stride = stride_]() mutable {
            depthwiseKernel(x.data<float>(), w.data<float>(), out.data<float>(), x.shape(1), x.shape(2), out.shape(2),
                            x.shape(3), w.shape(0), stride);
        });
    }
    void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
        throw std::runtime_error("[DepthwiseFrequencyConv] has no GPU kernel");
    }
    const char* name() const override { return "DepthwiseFrequencyConv"; }
    // Stride is the only state besides the inputs, so graph simplification may merge two nodes
    // only when it matches.
    bool is_equivalent(const mx::Primitive& other) const override {
        const auto* same = dynamic_cast<const DepthwiseFrequencyConv*>(&other);
        return same != nullptr && same->stride_ == stride_;
    }

private:
    int stride_;
};

}  // namespace

mx::array depthwiseFrequencyConv(const mx::array& x, const mx::array& kernel, int stride) {
    if (x.ndim() != 4 || kernel.ndim() != 2 || x.shape(3) != kernel.shape(1) || kernel.shape(0) % 2 != 1 ||
        x.dtype() != mx::float32 || kernel.dtype() != mx::float32 || stride < 1) {
        throw std::invalid_argument("[depthwiseFrequencyConv] unexpected shapes or types");
    }
    const int taps = kernel.shape(0), bins = x.shape(2);
    // For 32 bins, 3 taps and stride 2: (32 + 2 - 3) / 2 + 1 = 16, the division rounding down.
    const int outBins = (bins + 2 * (taps / 2) - taps) / stride + 1;
    // The kernel indexes raw pointers as dense row-major data, so strided or transposed views must
    // be made contiguous first.
    const mx::array input = mx::contiguous(x);
    const mx::array weights = mx::contiguous(kernel);
    return mx::array({x.shape(0), x.shape(1), outBins, x.shape(3)}, mx::float32,
                     std::make_shared<DepthwiseFrequencyConv>(mx::to_stream({}), stride), {input, weights});
}

}  // namespace bc::dfn
