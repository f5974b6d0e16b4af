// Replays random and mutated store records through the fuzz entry.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Processing/Store/EnhancedStore.h"

// Encodes one valid record, damages a fresh copy of it per round and hands that to the fuzz entry.
// The entry's return value is ignored, so an input fails only by crashing or throwing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace bc {
namespace {

TEST(StoreStateFuzzReplay, MutatedRecordsNeverCrashTheReader) {
    EnhancedStore::State seed{1, 8'160'001, 2, 5, 2'880'000, 1'920'000, std::string(64, 'a'), {0, 1, 3}, {{1, std::string(64, 'b')}}};
    const std::string valid = seed.encoded();
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 random(1108);
    for (int i = 0; i < 600; ++i) {
        std::string input = valid;
        const int edits = 1 + static_cast<int>(random() % 6);
        // An edit can empty the input, and the modulo below would then divide by zero.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 4) {
            case 0: input[at] = static_cast<char>(random() % 256); break;
            case 1: input.erase(at, 1 + random() % 8); break;
            // The modulus must equal the literal's 20 characters.
            case 2: input.insert(at, std::string(1 + random() % 3, "0123456789-.e\"[]{},:"[random() % 20])); break;
            default: input.resize(at); break;
            }
        }
        // Rounds 0, 10, 20 and so on, 60 in all, drop the edits for 0 to 63 random bytes.
        if (i % 10 == 0) {
            input.assign(random() % 64, '\0');
            for (char& c : input) c = static_cast<char>(random() % 256);
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    EXPECT_TRUE(EnhancedStore::State::decode(valid));
}

}  // namespace
}  // namespace bc
