// Replays the fuzz seeds, a few hundred mutations of each and random bytes
// through the fuzz entries, so every build exercises them (the time-boxed
// libFuzzer runs need clang).

#include <gtest/gtest.h>

#include <random>

#include "fuzz/MatroskaFuzzEntries.h"
#include "fuzz/MatroskaFuzzSeeds.h"

namespace bc {
namespace {

// Works on a copy of the seed and gives it one to six edits at random places. A cut at offset 0
// empties the copy, and the loop must then stop, since the next edit would take a remainder by a
// size of zero.
Bytes mutated(const Bytes& seed, std::mt19937& random) {
    Bytes out = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !out.empty(); ++e) {
        const std::size_t at = random() % out.size();
        switch (random() % 5) {
        case 0: out[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 1: out[at] = std::array<std::uint8_t, 5>{0xFF, 0x00, 0x80, 0x01, 0x7F}[random() % 5]; break;
        case 2: out.resize(at); break;
        // Puts one to eight copies of a single random byte before the chosen one, so later bytes
        // shift and stored lengths may stop matching.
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
    // The fixed seed lets a run repeat its inputs, so a failure can be reproduced.
    std::mt19937 random(5);
    for (const auto& [name, bytes] : fuzz::matroskaSeeds()) {
        for (const auto& [prefix, entry] : entries) {
            // The prefix of a seed's name picks its entry, so a "tracks-" seed goes to the tracks
            // entry alone.
            if (!name.starts_with(prefix)) continue;
            entry(bytes.data(), bytes.size());
            for (int round = 0; round < 300; ++round) {
                const Bytes input = mutated(bytes, random);
                entry(input.data(), input.size());
            }
        }
    }
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 63, so the entries meet empty input too.
        Bytes noise(random() % 64);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        for (const auto& [prefix, entry] : entries) entry(noise.data(), noise.size());
    }
}

}  // namespace
}  // namespace bc
