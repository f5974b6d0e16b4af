// Replays seeds, mutated seeds, random bytes and kept crashers through the
// fuzz entries, so every build runs them (the libFuzzer runs need clang).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "fuzz/FuzzSeeds.h"
#include "fuzz/OpusFuzzEntries.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

Bytes mutate(const Bytes& seed, std::mt19937& random) {
    Bytes out = seed;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = out.empty() ? 0 : random() % out.size();
        switch (random() % 6) {
        case 0:
            if (!out.empty()) out[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        case 1:
            if (!out.empty()) out[at] = static_cast<std::uint8_t>(random());
            break;
        case 2:  // interesting values: all ones, zero, 0x80
            if (!out.empty()) out[at] = std::array<std::uint8_t, 4>{0xFF, 0x00, 0x80, 0x01}[random() % 4];
            break;
        case 3:
            out.resize(at);
            break;
        case 4:
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 1 + random() % 16, static_cast<std::uint8_t>(random()));
            break;
        default:  // duplicate a stretch
            if (!out.empty()) {
                const std::size_t length = std::min<std::size_t>(out.size() - at, 1 + random() % 64);
                const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + length));
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(random() % (out.size() + 1)), piece.begin(), piece.end());
            }
        }
    }
    return out;
}

void replay(Entry entry, const std::string& kind) {
    std::mt19937 random(kind == "ogg" ? 1 : 2);
    std::vector<Bytes> seeds;
    for (auto& [name, bytes] : fuzz::seedFiles())
        if (name.rfind(kind + "-", 0) == 0) seeds.push_back(bytes);
    ASSERT_FALSE(seeds.empty());
    int runs = 0;
    for (const Bytes& seed : seeds) {
        entry(seed.data(), seed.size());
        ++runs;
        for (std::size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 23) entry(seed.data(), cut), ++runs;
    }
    for (int i = 0; i < 400; ++i) {
        const Bytes input = mutate(seeds[random() % seeds.size()], random);
        entry(input.data(), input.size());
        ++runs;
    }
    for (int i = 0; i < 50; ++i) {
        Bytes garbage(random() % 200);
        for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
        entry(garbage.data(), garbage.size());
        ++runs;
    }
    EXPECT_GT(runs, 450);
}

TEST(FuzzReplay, OggEntry) { replay(fuzz::oggOpusEntry, "ogg"); }
TEST(FuzzReplay, WebMEntry) { replay(fuzz::webmOpusEntry, "webm"); }

// The damaged seeds are of the kinds their names say: each meets the rule
// written for it, so the fuzzers start from inside those paths.
TEST(FuzzReplay, DamagedSeedsMeetTheirRules) {
    std::map<std::string, Bytes> seeds;
    for (auto& [name, bytes] : fuzz::seedFiles()) seeds[name] = bytes;
    const auto frames = [&](const std::string& name) { return OpusFile::parse(seeds.at(name)).frames; };
    const auto failure = [&](const std::string& name) -> std::optional<OpusFileFailure::Case> {
        try {
            OpusFile::parse(seeds.at(name));
        } catch (const OpusFileFailure& f) {
            return f.failureCase();
        }
        return std::nullopt;
    };
    EXPECT_EQ(OpusFile::parse(seeds.at("ogg-chained")).links.size(), 3u);
    EXPECT_EQ(frames("ogg-chained"), 2 * frames("ogg-2ch-5000") + frames("ogg-2ch-700"));
    EXPECT_EQ(frames("ogg-family1"), frames("ogg-2ch-5000"));
    EXPECT_EQ(OpusFile::parse(seeds.at("ogg-family1")).head.channels, 2);
    // A live file cut inside its last Cluster reads up to the cut.
    const std::int64_t live = frames("webm-live");
    EXPECT_EQ(live, 288'000);
    EXPECT_GT(frames("webm-live-cut"), live / 2);
    EXPECT_LT(frames("webm-live-cut"), live);
    // A file cut short of its stated Duration reads up to the cut too.
    EXPECT_EQ(failure("webm-cut"), std::nullopt);
    EXPECT_GT(frames("webm-cut"), 0);
    using Case = OpusFileFailure::Case;
    const std::pair<const char*, Case> refused[] = {
        {"ogg-chained-mixed", Case::unsupportedChannels},
        {"ogg-family1-swapped", Case::unsupportedChannels},
        {"webm-live-damaged-block", Case::damaged},
    };
    for (const auto& [name, expected] : refused) EXPECT_EQ(failure(name), expected) << name;
    // A damaged block inside a whole Cluster costs only that block.
    for (const char* name : {"webm-damaged-block", "webm-damaged-last-block"}) {
        EXPECT_EQ(failure(name), std::nullopt) << name;
        EXPECT_GT(frames(name), 0) << name;
    }
    // Cut and same-serial chains: whichever way they are read, they go
    // through the entries without a fault.
    for (const char* name : {"ogg-cut", "ogg-chained-cut", "ogg-chained-same-serial"}) {
        SCOPED_TRACE(name);
        fuzz::oggOpusEntry(seeds.at(name).data(), seeds.at(name).size());
    }
}

TEST(FuzzReplay, KeptCrashers) {
    const std::filesystem::path folder = std::filesystem::path(BRINDLECOVE_SOURCE_DIR) / "tests/containers/OpusContainer/fuzz/regressions";
    if (!std::filesystem::exists(folder)) return;  // none kept so far
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string bytes = fs::readFile(file.path(), 1 << 20);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        SCOPED_TRACE(file.path().string());
        fuzz::oggOpusEntry(data, bytes.size());
        fuzz::webmOpusEntry(data, bytes.size());
    }
}

}  // namespace
}  // namespace bc
