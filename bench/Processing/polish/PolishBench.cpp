// Loudness meter against libebur128 on 10 minutes of stereo speech, with and
// without true peak, and the real-time factor of the polish render.

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "PolishTestSupport.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/PolishedSource.h"
#include "Processing/Polish/VoicePolish.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of three runs, in seconds.
double timed(const std::function<void()>& work) {
    // Larger than any real time, so the first run always replaces it. The minimum is kept because
    // other activity on the machine can only add time.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Results are stored here because a volatile write must be carried out, which keeps the optimiser
// from dropping the measured work.
volatile double sink = 0.0;

// Expects two channels of equal length. Each run builds a fresh meter, so the three runs do the
// same work and setup is part of the time, as it is for libebur128 below.
double ours(const bc::PlanarAudio& audio, bool truePeak) {
    constexpr std::size_t kChunk = 48000;
    return timed([&] {
        bc::LoudnessAccumulator meter(2, truePeak);
        std::vector<std::span<const float>> piece(2);
        for (std::size_t s = 0; s < audio[0].size(); s += kChunk) {
            // The last piece may be short: 100000 frames are fed as 48000, 48000 and 4000.
            const std::size_t count = std::min(kChunk, audio[0].size() - s);
            // The spans point into `audio` without copying, so the time is that of the meter and
            // not of moving samples.
            for (std::size_t c = 0; c < 2; ++c) piece[c] = std::span<const float>(audio[c].data() + s, count);
            meter.feed(std::span<const std::span<const float>>(piece));
        }
        sink = bc::LoudnessAccumulator::integratedLoudness(meter.segmentEnergy()) +
               (meter.segmentPeak().empty() ? 0.0 : meter.segmentPeak().back());
    });
}

// Takes the same piece size as our meter. Lengths and `s` count frames, while the data pointer
// moves by 2 * s because each frame holds two floats.
double reference(const std::vector<float>& interleaved, std::size_t frames, bool truePeak) {
    constexpr std::size_t kChunk = 48000;
    return timed([&] {
        // The true peak flag must be set here, since the library refuses the peak query at the end
        // without it.
        ebur128_state* state =
            ebur128_init(2, 48000, EBUR128_MODE_I | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0));
        for (std::size_t s = 0; s < frames; s += kChunk)
            ebur128_add_frames_float(state, interleaved.data() + 2 * s, std::min(kChunk, frames - s));
        double loudness = 0.0;
        ebur128_loudness_global(state, &loudness);
        double peak = 0.0;
        // Reading one channel is enough to use the result; the peak filtering of both channels was
        // already done while the frames were added.
        if (truePeak) ebur128_true_peak(state, 0, &peak);
        sink = loudness + peak;
        ebur128_destroy(&state);
    });
}

}  // namespace

int main() {
    constexpr double kSeconds = 600.0;
    bc::PlanarAudio audio = bc::test::noisySpeech(kSeconds, 2, -23.0, 12.0);
    const std::size_t frames = audio[0].size();
    // libebur128 wants interleaved samples; they are laid out once here, outside the timing.
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = audio[0][i];
        interleaved[2 * i + 1] = audio[1][i];
    }

    // All four meter timings must come before `audio` is moved into the memory source below.
    const double oursI = ours(audio, false);
    const double refI = reference(interleaved, frames, false);
    const double oursTP = ours(audio, true);
    const double refTP = reference(interleaved, frames, true);

    auto cleaned = std::make_shared<bc::test::MemorySource>(std::move(audio));
    auto start = Clock::now();
    // No original is passed, so this is the time of the plan alone; the second plan differs only
    // in that argument.
    const bc::PolishPlan plan = bc::VoicePolish::plan(*cleaned, nullptr, std::nullopt, bc::PolishSettings{}, nullptr);
    const double planSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With the original (as the preview and the export plan): every
    // normalised pass also keeps the figures of the amount's mix.
    start = Clock::now();
    // The cleaned audio stands in as its own original, which is enough to time the extra work.
    const bc::PolishPlan withOriginal = bc::VoicePolish::plan(*cleaned, cleaned.get(), std::nullopt, bc::PolishSettings{}, nullptr);
    const double planWithOriginalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sink = static_cast<float>(withOriginal.report.outputLUFS);
    // The mix figures alone, over the whole recording once.
    bc::PolishMixMeter mixMeter(2);
    start = Clock::now();
    // Blocks of 1,440,000 frames are 30 s at 48 kHz, so ten minutes take 20 blocks. The second
    // argument of read is the end position, not a count, and is held to the recording's length.
    for (std::int64_t s = 0; s < cleaned->frames(); s += 1'440'000) {
        const auto block = cleaned->read(s, std::min<std::int64_t>(s + 1'440'000, cleaned->frames()));
        mixMeter.feed(block, block);
    }
    // Finishing the meter belongs to the measured pass, so the clock is read after it.
    sink = static_cast<float>(mixMeter.finish().originalLUFS);
    const double mixSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Built from the plan made without an original, and before the clock starts, so only the reads
    // are timed as rendering.
    bc::PolishedSource polished(cleaned, plan);
    start = Clock::now();
    for (std::int64_t s = 0; s < polished.frames(); s += 1'440'000) {
        const auto block = polished.read(s, std::min<std::int64_t>(s + 1'440'000, polished.frames()));
        // The loop condition keeps every requested range non-empty, so there is a first sample to
        // store.
        sink = block[0][0];
    }
    const double renderSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("audio_seconds: %.1f\n", kSeconds);
    std::printf("ours_integrated_s: %.3f\n", oursI);
    std::printf("libebur128_integrated_s: %.3f\n", refI);
    std::printf("ours_integrated_truepeak_s: %.3f\n", oursTP);
    std::printf("libebur128_integrated_truepeak_s: %.3f\n", refTP);
    std::printf("polish_plan_s: %.3f\n", planSeconds);
    std::printf("polish_plan_with_original_s: %.3f\n", planWithOriginalSeconds);
    std::printf("mix_figures_one_pass_s: %.3f\n", mixSeconds);
    std::printf("polish_render_s: %.3f\n", renderSeconds);
    // Seconds of audio rendered per second of work: 3 s for the 600 s would print 200.0.
    std::printf("polish_render_realtime_factor: %.1f\n", kSeconds / renderSeconds);
    // The reference time is on top, so a value above 1 means our meter is the faster one.
    std::printf("ratio_libebur128_over_ours_integrated: %.2f\n", refI / oursI);
    std::printf("ratio_libebur128_over_ours_truepeak: %.2f\n", refTP / oursTP);
    return 0;
}
