// Replays the fuzz seeds, a few hundred mutations of each and random bytes
// through the fuzz entries, so every build exercises them (the time-boxed
// libFuzzer runs need clang).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaReader.h"

#include "fuzz/MatroskaFuzzEntries.h"
#include "fuzz/MatroskaFuzzSeeds.h"

namespace bc {
namespace {

Bytes mutated(const Bytes& seed, std::mt19937& random) {
    Bytes out = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !out.empty(); ++e) {
        const std::size_t at = random() % out.size();
        switch (random() % 5) {
        case 0: out[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 1: out[at] = std::array<std::uint8_t, 5>{0xFF, 0x00, 0x80, 0x01, 0x7F}[random() % 5]; break;
        case 2: out.resize(at); break;
        case 3: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 1 + random() % 8, static_cast<std::uint8_t>(random())); break;
        default: out[at] = static_cast<std::uint8_t>(random()); break;
        }
    }
    return out;
}

TEST(MatroskaFuzzReplay, SeedsMutationsAndNoise) {
    using Entry = int (*)(const std::uint8_t*, std::size_t);
    const std::pair<const char*, Entry> entries[] = {{"layout-", fuzz::matroskaLayoutEntry},
                                                     {"tracks-", fuzz::matroskaTracksEntry},
                                                     {"blocks-", fuzz::matroskaBlocksEntry}};
    std::mt19937 random(5);
    for (const auto& [name, bytes] : fuzz::matroskaSeeds()) {
        for (const auto& [prefix, entry] : entries) {
            if (!name.starts_with(prefix)) continue;
            entry(bytes.data(), bytes.size());
            for (int round = 0; round < 300; ++round) {
                const Bytes input = mutated(bytes, random);
                entry(input.data(), input.size());
            }
        }
    }
    for (int round = 0; round < 200; ++round) {
        Bytes noise(random() % 64);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        for (const auto& [prefix, entry] : entries) entry(noise.data(), noise.size());
    }
}

// The damaged seeds are what their names say: the strict walk of whole
// Clusters refuses the overwritten block size, the tolerant walk stops at it.
TEST(MatroskaFuzzReplay, DamagedSeedsMeetTheirRules) {
    std::map<std::string, Bytes> seeds;
    for (const auto& [name, bytes] : fuzz::matroskaSeeds()) seeds[name] = bytes;
    const Bytes& blocks = seeds.at("blocks-damaged");
    EXPECT_EQ(Matroska::children(blocks, {0, blocks.size()}).size(), 2u);
    EXPECT_THROW(Matroska::strictChildren(blocks, {0, blocks.size()}), MatroskaFailure);

    const Bytes& file = seeds.at("layout-damaged-block");
    int clusters = 0, refused = 0;
    for (const EBMLElement& element : Matroska::scanLayout(file, true).level1) {
        if (element.id != MatroskaElements::cluster) continue;
        ++clusters;
        try {
            Matroska::strictChildren(file, element.data);
        } catch (const MatroskaFailure& failure) {
            ++refused;
            EXPECT_EQ(failure.description(), "This file is damaged or incomplete (malformed element).");
        }
    }
    EXPECT_EQ(clusters, 3);
    EXPECT_EQ(refused, 1);
    EXPECT_LT(seeds.at("layout-cut").size(), seeds.at("layout-file").size());

    // Clusters of unknown size end where the next begins: a broken block
    // size with a Cluster after it is damage, in the last Cluster a cut.
    try {
        Matroska::scanLayout(seeds.at("layout-live-damaged-block"), true);
        ADD_FAILURE() << "a damaged live Cluster was read";
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure.description(), "This file is damaged or incomplete (malformed element).");
    }
    const auto live = Matroska::scanLayout(seeds.at("layout-live-cut-last-block"), true);
    EXPECT_EQ(std::count_if(live.level1.begin(), live.level1.end(),
                            [](const EBMLElement& e) { return e.id == MatroskaElements::cluster; }),
              2);
}

}  // namespace
}  // namespace bc
