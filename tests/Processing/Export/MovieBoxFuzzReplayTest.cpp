// Replays mutated movies through the movie box reader's fuzz entry, so every
// run exercises the reader the export check depends on.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../Media/DamageRecipes.h"
#include "ExportFixtures.h"
#include "tests/Processing/Export/fuzz/MovieBoxFuzzEntry.h"

namespace bc::testing {
namespace {

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Offsets of box headers whose type is four letters: where mutations hurt.
std::vector<std::size_t> boxOffsets(const std::string& bytes) {
    std::vector<std::size_t> offsets;
    for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::isalpha(static_cast<unsigned char>(bytes[i])) && std::isalnum(static_cast<unsigned char>(bytes[i + 1])) &&
            std::isalnum(static_cast<unsigned char>(bytes[i + 2])) && std::isalnum(static_cast<unsigned char>(bytes[i + 3])) &&
            static_cast<unsigned char>(bytes[i - 4]) == 0)
            offsets.push_back(i - 4);
    return offsets;
}

TEST(MovieBoxFuzzReplay, MutatedMoviesNeverCrash) {
    std::mt19937 random(20261215);
    int inputs = 0;
    auto run = [&](const std::string& bytes) {
        movieBoxFuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
    };
    // Whole movies, and the damaged kinds real movies arrive in: cut short,
    // durations of 0xFFFFFFFF, a zero timescale, chunks outside the file,
    // and a fragmented movie.
    using namespace damage;
    const std::string movie = fileBytes(h264Mp4());
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", h264Mp4().string(), "-c", "copy", "-movflags",
                 "frag_keyframe+empty_moov", (fixtureFolder() / "fragmented-seed.mp4").string()});
    const std::vector<std::string> seeds = {movie,
                                            fileBytes(rotatedPhoneMov()),
                                            fileBytes(hevcHdrMp4()),
                                            cutAt(movie, 0.5),
                                            allOnesDurations(movie),
                                            zeroMediaTimescale(movie),
                                            chunkOffsetsOutside(movie),
                                            fileBytes(fixtureFolder() / "fragmented-seed.mp4")};
    for (const std::string& seed : seeds) {
        const auto offsets = boxOffsets(seed);
        ASSERT_FALSE(offsets.empty());
        run(seed);
        for (int round = 0; round < 120; ++round) {
            std::string mutated = seed;
            const std::size_t box = offsets[random() % offsets.size()];
            switch (round % 4) {
                case 0:  // a box size made wrong
                    for (int k = 0; k < 4; ++k) mutated[box + static_cast<std::size_t>(k)] = static_cast<char>(random());
                    break;
                case 1:  // bytes flipped just after a header (counts, versions)
                    for (int k = 0; k < 1 + round % 6; ++k) {
                        const std::size_t at = std::min(mutated.size() - 1, box + 8 + random() % 24);
                        mutated[at] = static_cast<char>(random());
                    }
                    break;
                case 2:  // cut short
                    mutated.resize(box + random() % 64);
                    break;
                default:  // a 64-bit size
                    mutated[box] = mutated[box + 1] = mutated[box + 2] = 0, mutated[box + 3] = 1;
                    break;
            }
            run(mutated);
        }
    }
    for (int i = 0; i < 50; ++i) {
        std::string noise(random() % 512, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        run(noise);
    }
    EXPECT_GT(inputs, 400);
}

}  // namespace
}  // namespace bc::testing
