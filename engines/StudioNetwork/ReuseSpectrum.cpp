/*
 * Converts samples to a log-magnitude and phase spectrum and back. reuseSpectrum mirrors the ends,
 * frames, windows and transforms; reuseInverse undoes each step, using overlapAdd both for the
 * signal and for the window energy it divides by. Both directions must keep the same window, hop
 * and padding, or the result shifts or changes level. They evaluate their arrays while holding the
 * shared lock.
 */
#include "engines/StudioNetwork/ReuseSpectrum.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/ReuseFailure.h"

namespace bc::reuse {

namespace mx = mlx::core;

// Storage stays float32 but the precision is that of float16: 0.1 comes back as 0.0999755859375,
// and 70,000 as infinity.
mx::array roundToHalf(const mx::array& value) { return mx::astype(mx::astype(value, mx::float16), mx::float32); }

// A periodic Hann window: the divisor is kFftSize, not kFftSize - 1, so it starts at 0, reaches 1
// in the middle and does not return to 0 at its last sample.
mx::array reuseWindow() {
    constexpr float kTwoPi = 6.28318530717958647692f;
    std::vector<float> window(kFftSize);
    for (int n = 0; n < kFftSize; ++n) window[n] = 0.5f - 0.5f * std::cos(kTwoPi * float(n) / float(kFftSize));
    return mx::array(window.begin(), {kFftSize}, mx::float32);
}

// Sums, for each output position, the frames that cover it. With width 4 and hop 2, position 5
// takes frames 1 and 2, which cover 2 to 5 and 4 to 7.
mx::array overlapAdd(const mx::array& frames, std::int64_t length, int hop) {
    const int batch = frames.shape(0), count = frames.shape(1), width = frames.shape(2);
    return mlxrt::hostKernel(
        "reuse_fp32_ola_ios", {batch, int(length)}, {frames},
        [batch, count, width, length, hop](const std::vector<mx::array>& in, mx::array& out) {
            const float* f = in[0].data<float>();
            float* o = out.data<float>();
            for (int b = 0; b < batch; ++b)
                for (std::int64_t t = 0; t < length; ++t) {
                    // The test on width is needed because integer division rounds towards zero: at
                    // t = 3 in that example (3 - 4) / 2 + 1 is 1, which would skip frame 0.
                    const std::int64_t first = t >= width ? (t - width) / hop + 1 : 0;
                    const std::int64_t last = std::min<std::int64_t>(t / hop, count - 1);
                    float sum = 0;
                    for (std::int64_t k = first; k <= last; ++k)
                        sum += f[(std::int64_t(b) * count + k) * width + (t - k * hop)];
                    o[std::int64_t(b) * length + t] = sum;
                }
        });
}

std::pair<mx::array, mx::array> reuseSpectrum(const std::vector<float>& x) {
    const std::int64_t n = std::int64_t(x.size());
    if (n < kBins) throw ReuseFailure::invalidInput();
    const int half = kFftSize / 2;
    std::vector<float> padded(static_cast<std::size_t>(n + kFftSize));
    // Mirrors without repeating the edge sample: for half = 3 the signal x0 x1 x2 x3 is preceded
    // by x3 x2 x1. This reads x[half], so at least half + 1 samples are needed.
    for (int i = 0; i < half; ++i) padded[i] = x[std::size_t(half - i)];
    std::copy(x.begin(), x.end(), padded.begin() + half);
    for (int i = 0; i < half; ++i) padded[std::size_t(half + n + i)] = x[std::size_t(n - 2 - i)];
    const int frames = int(spectrumFrames(n));
    return mlxrt::withErrorScope("reuseSpectrum", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        const mx::array signal(padded.begin(), {int(padded.size())}, mx::float32);
        // Frame i is a view starting at i * kHop. The padded signal must therefore hold (frames -
        // 1) * kHop + kFftSize samples.
        const mx::array framed = mx::multiply(mx::as_strided(signal, {frames, kFftSize}, {kHop, 1}, 0),
                                              mx::reshape(reuseWindow(), {1, kFftSize}));
        const mx::array spectrum = mx::fft::rfft(framed, kFftSize, -1);
        const mx::array re = mx::real(spectrum), im = mx::imag(spectrum);
        // log1p maps an empty bin to exactly 0, which the silence gate in reuseInverse counts.
        mx::array magnitude = mx::log1p(mx::sqrt(mx::add(mx::square(re), mx::square(im))));
        mx::array phase = mx::arctan2(im, re);
        magnitude = mx::expand_dims(mx::transpose(magnitude, {1, 0}), 0);
        phase = mx::expand_dims(mx::transpose(phase, {1, 0}), 0);
        magnitude = mx::contiguous(magnitude);
        phase = mx::contiguous(phase);
        mx::eval({magnitude, phase});
        return std::make_pair(magnitude, phase);
    });
}

// Returns exactly count samples, all NaN when either input holds a non-finite value; finishWindow
// takes that as the sign to redo the window.
std::vector<float> reuseInverse(const mx::array& magnitudeIn, const mx::array& phase, std::int64_t count) {
    return mlxrt::withErrorScope("reuseInverse", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        const int frames = magnitudeIn.shape(2);
        // Tested on the raw inputs, because the gate and the clamp below could hide a bad value.
        const mx::array finite = mx::logical_and(mx::all(mx::isfinite(magnitudeIn)), mx::all(mx::isfinite(phase)));
        // Frames where more than half the bins are exactly silent come back silent.
        const mx::array silentBins = mx::sum(mx::astype(mx::less_equal(magnitudeIn, mx::array(0.0f)), mx::int32), 1, true);
        // The half is an integer: with 481 bins it is 240, so 241 silent bins silence the frame.
        const mx::array gate = mx::greater(silentBins, mx::array(kBins / 2));
        const mx::array magnitude = mx::where(gate, mx::array(0.0f), magnitudeIn);
        // A negative magnitude would give a negative amplitude and so turn the phase by half a
        // cycle; it becomes 0 instead.
        const mx::array amplitude = mx::expm1(mx::maximum(magnitude, mx::array(0.0f)));
        const mx::array re = mx::multiply(amplitude, mx::cos(phase)), im = mx::multiply(amplitude, mx::sin(phase));
        const mx::array complexSpectrum =
            mx::transpose(mx::add(mx::astype(re, mx::complex64), mx::multiply(mx::astype(im, mx::complex64),
                                                                              mx::array(mx::complex64_t(0, 1)))),
                          {0, 2, 1});
        const mx::array window = mx::reshape(reuseWindow(), {1, 1, kFftSize});
        // The window is applied a second time here, which is why the sum is divided by overlapped
        // squared windows.
        const mx::array framed = mx::multiply(mx::fft::irfft(complexSpectrum, kFftSize, -1), window);
        const std::int64_t length = std::int64_t(frames - 1) * kHop + kFftSize;
        const mx::array sum = overlapAdd(framed, length, kHop);
        const mx::array norm = overlapAdd(mx::broadcast_to(mx::square(window), {1, frames, kFftSize}), length, kHop);
        // The floor avoids 0 / 0 at the very first position, where the window is 0.
        const mx::array signal = mx::divide(sum, mx::maximum(norm, mx::array(1e-10f)));
        // Cuts the half transform of padding from each end, leaving (frames - 1) * kHop samples.
        const mx::array kept = mx::contiguous(mx::slice(mx::reshape(signal, {int(length)}), {kFftSize / 2}, {int(length - kFftSize / 2)}));
        mx::eval({kept, finite});
        std::vector<float> out;
        if (!finite.item<bool>()) return std::vector<float>(std::size_t(count), std::numeric_limits<float>::quiet_NaN());
        const float* data = kept.data<float>();
        out.assign(data, data + kept.size());
        // Trims a surplus, or fills a shortfall at the end with a value close to silence.
        out.resize(std::size_t(count), 1e-8f);
        return out;
    });
}

}  // namespace bc::reuse
