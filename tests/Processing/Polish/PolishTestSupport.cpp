/*
 * Builds 48 kHz test signals in memory and measures their loudness in two independent ways. Speech
 * is synthesised once by external tools, cached, then repeated or cut to length; noisySpeech
 * saturates it, adds hiss, scales it through our own meter and finally stamps clicks on it. Both
 * measuring functions fill the same Reference, so a test can compare the meter under test with
 * libebur128 figure by figure. Audio is planar throughout, one vector per channel, and is
 * interleaved only for libebur128.
 */
#include "PolishTestSupport.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>

#include "Processing/Loudness/LoudnessAccumulator.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::test {

// The range is half open, so start == end gives empty channels rather than an error. The failure
// limit is compared with the end of the range: after failFrom(48000), read(0, 48000) still
// succeeds and read(0, 48001) throws.
PlanarAudio MemorySource::read(std::int64_t start, std::int64_t end) {
    // Counted before the checks, so reads that throw are included in reads().
    ++reads_;
    if (start < 0 || end < start || end > frames()) throw std::out_of_range("MemorySource: bad range");
    if (failFrom_ && end > *failFrom_) throw std::runtime_error("MemorySource: read failed");
    PlanarAudio out;
    for (const auto& channel : samples_) out.emplace_back(channel.begin() + start, channel.begin() + end);
    return out;
}

// The length is rounded to the nearest sample, so 0.25 s gives 12000. A phase of 90 degrees makes
// the first sample equal the amplitude.
std::vector<float> sine(double frequency, double amplitude, double seconds, double phaseDegrees) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * 48000.0));
    std::vector<float> out(n);
    const double phase = phaseDegrees * std::numbers::pi / 180.0;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 48000.0 + phase));
    return out;
}

PlanarAudio stereo(const std::vector<float>& mono) { return {mono, mono}; }

void append(std::vector<float>& to, const std::vector<float>& piece) { to.insert(to.end(), piece.begin(), piece.end()); }

// With a mean of zero the standard deviation is the RMS, which is why rms goes straight into the
// distribution. It holds statistically, not exactly, for a finite length.
std::vector<float> noise(double rms, double seconds, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(rms));
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * 48000.0)));
    for (float& v : out) v = normal(random);
    return out;
}

namespace {

const char* kText =
    "The quick brown fox jumps over the lazy dog while the farmer watches from the gate. "
    "She sells sea shells by the sea shore, and the shells she sells are surely seashells. "
    "Peter Piper picked a peck of pickled peppers; how many pickled peppers did Peter Piper pick? "
    "A sailor went to sea to see what he could see, and all that he could see was the sea. "
    "Six sleek swans swam swiftly southwards, passing the misty hills and the silent stations. "
    "Our weekly podcast starts with a short summary of the news, followed by a conversation with a guest.";

std::vector<float> makeSpeech() {
    auto folder = fs::TemporaryFolder::create("polish-test-");
    const std::string wav = (folder.path() / "speech.wav").string();
    const std::string raw = (folder.path() / "speech.f32").string();
    const std::string text = (folder.path() / "speech.txt").string();
    {
        // The inner scope closes the stream, so the text is flushed to disk before espeak-ng opens
        // it.
        std::ofstream out(text);
        out << kText << ' ' << kText << '\n';
    }
    const std::string speak = "espeak-ng -s 160 -f '" + text + "' -w '" + wav + "'";
    const std::string convert = "sox '" + wav + "' -r 48000 -c 1 -b 32 -e floating-point -t raw '" + raw + "'";
    // The short circuit keeps sox from running when espeak-ng has failed and left no usable WAV.
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0)
        throw std::runtime_error("speech fixture: espeak-ng or sox failed");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops any trailing bytes that do not fill a whole float.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace

std::vector<float> speech(double seconds) {
    static std::once_flag once;
    static std::vector<float> cached;
    // If makeSpeech throws, the flag stays unset and the next call tries again. Once it has
    // succeeded, the cache is only read.
    std::call_once(once, [] { cached = makeSpeech(); });
    const auto n = static_cast<std::size_t>(std::llround(seconds * 48000.0));
    std::vector<float> out;
    out.reserve(n);
    // Repeats the cached speech from its start until n samples are there: with 40 s cached, a
    // request for 95 s takes 40, 40 and 15.
    while (out.size() < n) {
        const std::size_t take = std::min(n - out.size(), cached.size());
        out.insert(out.end(), cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

PlanarAudio noisySpeech(double seconds, int channels, double lufs, double clickEverySeconds) {
    // A gentle saturation gives the synthetic voice the peak-to-loudness
    // ratio of recorded speech (about 13 dB instead of 17).
    std::vector<float> voice = speech(seconds);
    for (float& v : voice) v = std::tanh(2.0f * v);
    PlanarAudio audio;
    for (int c = 0; c < channels; ++c) {
        std::vector<float> channel = voice;
        // A separate seed for each channel keeps the hiss uncorrelated between them.
        const std::vector<float> hiss = noise(0.002, seconds, 17u + static_cast<std::uint32_t>(c));
        for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = channel[i] * (c == 0 ? 1.0f : 0.9f) + hiss[i];
        audio.push_back(std::move(channel));
    }
    // The order matters: the hiss is scaled along with the voice, while the clicks come afterwards
    // and keep their fixed level whatever lufs is. The result with clicks may therefore measure
    // slightly off lufs.
    scaleToLoudness(audio, lufs);
    if (clickEverySeconds > 0.0) {
        const auto step = static_cast<std::size_t>(clickEverySeconds * 48000.0);
        // The first click falls half an interval in: for 7 s the step is 336000 frames and the
        // first click is at 168000.
        for (std::size_t i = step / 2; i < audio[0].size(); i += step)
            for (auto& channel : audio) {
                channel[i] = 0.9f;
                if (i + 1 < channel.size()) channel[i + 1] = -0.7f;
            }
    }
    return audio;
}

void scaleToLoudness(PlanarAudio& audio, double lufs) {
    const double now = ourMeasure(audio, false).integrated;
    // One gain for all channels preserves their balance. Going from -36 to -30 LUFS is 6 dB, a
    // factor of about 1.995.
    const auto gain = static_cast<float>(std::pow(10.0, (lufs - now) / 20.0));
    for (auto& channel : audio)
        for (float& v : channel) v *= gain;
}

Reference ebur128Measure(const PlanarAudio& audio, bool truePeak) {
    const auto channels = static_cast<unsigned>(audio.size());
    int mode = EBUR128_MODE_I | EBUR128_MODE_LRA;
    if (truePeak) mode |= EBUR128_MODE_TRUE_PEAK;
    ebur128_state* state = ebur128_init(channels, 48000, mode);
    if (!state) throw std::runtime_error("ebur128_init failed");
    // Dual mono counts the single channel twice, which reads about 3 dB higher than plain mono.
    if (channels == 1) ebur128_set_channel(state, 0, EBUR128_DUAL_MONO);
    const std::size_t n = audio[0].size();
    std::vector<float> interleaved;
    constexpr std::size_t kChunk = 48000;
    for (std::size_t s = 0; s < n; s += kChunk) {
        const std::size_t count = std::min(kChunk, n - s);
        interleaved.resize(count * channels);
        for (std::size_t i = 0; i < count; ++i)
            for (unsigned c = 0; c < channels; ++c) interleaved[i * channels + c] = audio[c][s + i];
        ebur128_add_frames_float(state, interleaved.data(), count);
    }
    Reference r;
    ebur128_loudness_global(state, &r.integrated);
    ebur128_loudness_range(state, &r.range);
    if (truePeak) {
        double highest = 0.0;
        for (unsigned c = 0; c < channels; ++c) {
            double peak = 0.0;
            ebur128_true_peak(state, c, &peak);
            highest = std::max(highest, peak);
        }
        // libebur128 returns the peak as a linear amplitude, so 0.5 becomes about -6.02 dB.
        // Silence gets the -200 floor because the logarithm of zero is not finite.
        r.truePeakDB = highest > 0.0 ? 20.0 * std::log10(highest) : -200.0;
    }
    ebur128_destroy(&state);
    return r;
}

// One meter is fed every piece in order, so its state carries across the piece boundaries; the
// last piece may be shorter than block.
Reference ourMeasure(const PlanarAudio& audio, bool truePeak, std::int64_t block) {
    LoudnessAccumulator meter(static_cast<int>(audio.size()), truePeak);
    const auto n = static_cast<std::int64_t>(audio[0].size());
    for (std::int64_t s = 0; s < n; s += block) {
        const std::int64_t end = std::min(s + block, n);
        PlanarAudio piece;
        for (const auto& channel : audio) piece.emplace_back(channel.begin() + s, channel.begin() + end);
        meter.feed(piece);
    }
    Reference r;
    r.integrated = LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
    r.range = LoudnessAccumulator::loudnessRange(meter.segmentEnergy());
    // Starts from peakInSegment and then takes in the segmentPeak list, so both count towards the
    // maximum. Unlike in ebur128Measure, truePeakDB is filled in even when truePeak is false.
    float highest = meter.peakInSegment();
    for (float p : meter.segmentPeak()) highest = std::max(highest, p);
    r.truePeakDB = highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -200.0;
    return r;
}

}  // namespace bc::test
