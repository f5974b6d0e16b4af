/*
 * Sends a known burst through encoding, Ogg writing, reading and decoding, then finds by
 * cross-correlation how far it moved. The alignment measurement picks the reference window with
 * the most energy and compares it with the decoded samples at each lag up to a limit on either
 * side. The gate runs the test once and keeps its result, so later calls cost only a check of that
 * result.
 */
#include "containers/OpusContainer/CodecTimingSelfTest.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::OpusFile {

namespace {

// At 48 kHz this is 2 s, with the burst starting in the middle; the correlation window is 1 s and
// the burst lasts 10 ms.
constexpr std::int64_t kSignalFrames = 96000;
constexpr std::int64_t kBurstStart = 48000;
constexpr int kBurstLength = 480;
constexpr std::int64_t kWindow = 48000;
constexpr std::int64_t kReadLimit = 2'880'000;  // 60 s

double dot(const float* a, const float* b, std::int64_t n) {
    double s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

}  // namespace

std::vector<float> timingTestSignal() {
    std::vector<float> signal(kSignalFrames, 0.0f);
    const float pi = std::numbers::pi_v<float>;
    for (int i = 0; i < kBurstLength; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        // The window is 0 at sample 0 and again at sample 479, so the burst starts and ends
        // without a jump.
        const float window = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(i) / 479.0f);
        // The frequency is the derivative of the phase, 2000 + 600000 t: 2,000 Hz at the start and
        // 8,000 Hz after 10 ms.
        signal[kBurstStart + i] = 0.5f * window * std::sin(2.0f * pi * (2000.0f * t + 300000.0f * t * t));
    }
    return signal;
}

std::optional<int> measureAlignment(std::span<const float> ref, std::span<const float> dec, int maxLag,
                                    double energyFloor) {
    const std::int64_t L = maxLag;
    const auto refLength = static_cast<std::int64_t>(ref.size());
    // The reference must hold a window with maxLag samples to spare on both sides. Requiring at
    // least as many decoded samples keeps each shifted window below inside that buffer as well.
    if (L < 0 || refLength <= 2 * L + kWindow || dec.size() < ref.size()) return std::nullopt;

    std::int64_t best = L;
    double bestEnergy = -1;
    // Windows advance by half their length, so a short burst cut by one window can lie whole in
    // the next. For the test signal and a maxLag of 400 they start at 400 and 24,400; the first
    // cuts off the end of the burst at 48,400, so the second wins.
    for (std::int64_t s = L; s + kWindow + L <= refLength; s += kWindow / 2) {
        const double energy = dot(ref.data() + s, ref.data() + s, kWindow);
        if (energy > bestEnergy) {
            bestEnergy = energy;
            best = s;
        }
    }
    // The energy is a sum of squares over the window, not a mean, so the floor has to be chosen on
    // that scale. Silence gives 0 and is refused for a floor of 0 or more.
    if (!(bestEnergy > energyFloor)) return std::nullopt;

    // Entry k belongs to lag k - L: with a maxLag of 400 there are 801 entries and c[400] is zero
    // lag.
    std::vector<double> c(static_cast<std::size_t>(2 * L + 1));
    double largest = -INFINITY;
    for (std::int64_t k = 0; k <= 2 * L; ++k) {
        c[k] = dot(ref.data() + best, dec.data() + best - L + k, kWindow);
        largest = std::max(largest, c[k]);
    }
    if (!(largest > 0)) return std::nullopt;

    std::optional<std::int64_t> chosen;
    // A tonal signal correlates almost as well one period away, so the largest value alone could
    // name the wrong peak. Local peaks within 5% of the largest are candidates, and the one
    // closest to zero lag is taken.
    for (std::int64_t k = 0; k <= 2 * L; ++k) {
        if (c[k] < 0.95 * largest) continue;
        if (k > 0 && c[k] < c[k - 1]) continue;
        if (k < 2 * L && c[k] < c[k + 1]) continue;
        // Nearest to zero lag; on a tie the earlier (negative) one stays.
        if (!chosen || std::llabs(k - L) < std::llabs(*chosen - L)) chosen = k;
    }
    if (!chosen) return std::nullopt;
    return static_cast<int>(*chosen - L);
}

std::vector<float> readMonoSamples(const std::filesystem::path& file, std::int64_t frameLimit) {
    media::AudioFileReader reader(file);
    const std::int64_t n = std::min(reader.frames(), frameLimit);
    // An empty result makes measureAlignment return none, since it is too short to hold a window.
    if (n < 1) return {};
    auto planar = reader.read(0, n);
    if (planar.empty()) return {};
    return std::move(planar.front());
}

std::optional<int> measureAlignment(const std::filesystem::path& reference, const std::filesystem::path& decoded,
                                    int maxLag, double energyFloor) {
    const std::vector<float> ref = readMonoSamples(reference, kReadLimit);
    const std::vector<float> dec = readMonoSamples(decoded, kReadLimit);
    return measureAlignment(ref, dec, maxLag, energyFloor);
}

bool codecTimingSelfTest() {
    try {
        const fs::TemporaryFolder folder = fs::TemporaryFolder::create("opus-timing-");
        const std::filesystem::path burst = folder.path() / "burst.caf";
        const std::filesystem::path opus = folder.path() / "burst.opus";
        const std::filesystem::path decoded = folder.path() / "decoded.caf";
        {
            // The scope ends the writer's life before the encoder opens the same file.
            media::AudioFileWriter writer(burst, media::AudioFileType::caf, 1, 48000.0);
            writer.write(std::vector<std::vector<float>>{timingTestSignal()});
            writer.close();
        }
        const Encoded encoded = encodeFile(burst, 96000);
        const Bytes bytes = writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames);
        fs::writeNewFile(opus, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Read back from disk rather than reused from memory, so the Ogg writer and reader are
        // part of what is tested.
        const Parsed parsed = read(opus);
        const OpusFileInfo info = decodeToFile(parsed, decoded);
        // A different length means the trimming at the start or end went wrong, whatever the
        // alignment says.
        if (info.frames != kSignalFrames) return false;
        const auto lag = measureAlignment(burst, decoded, 400, 0.000001);
        // A lag that could not be measured counts as a failure; measured lags from -2 to 2 pass.
        return lag && std::abs(*lag) < 3;
    } catch (...) {
        return false;
    }
}

void CodecTimingGate::require() {
    // Threads arriving during the test wait here until it is done, which also makes passed_
    // visible to them. If test_ throws, the flag stays unset and the next call runs the test
    // again.
    std::call_once(once_, [this] { passed_ = test_(); });
    if (!passed_) throw OpusFileFailure::damaged(std::string(OpusContainerStrings::timingSelfTestFailed));
}

void requireCodecTiming() {
    // A function-local static is initialised once even under concurrent calls, so the whole
    // process shares this gate.
    static CodecTimingGate gate(codecTimingSelfTest);
    gate.require();
}

}  // namespace bc::OpusFile
