/*
 * Checks the speech model enum and the chunk plan against fixed expectations. The model tests go
 * from text and JSON to a value and back, then read the properties hanging on each value. Where
 * the build defines the key shares, another test opens the fast pack independently of the model
 * code and compares digests. The plan tests build a ChunkPlan from a frame count and a model,
 * first against exact figures, then through expectTiling, which walks the kept ranges for gaps and
 * overlaps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Media/SpeechModelCoding.h"

#ifdef BC_TEST_VAULT_SHARES
#include <openssl/evp.h>

#include "VaultKeyShares.h"
#endif

namespace bc {
namespace {

TEST(SpeechModelTest, RawValuesAndLegacyNames) {
    struct Case {
        const char* text;
        std::optional<SpeechModel::Value> model;
    };
    // Matching is exact: a capital letter, a trailing space, the empty string and a cache suffix
    // without its dash all give no model, while the two legacy names map to current ones.
    const Case cases[] = {{"studio", SpeechModel::studio}, {"mossformer", SpeechModel::studio}, {"enhance", SpeechModel::enhance},
                          {"fast", SpeechModel::fast},     {"deepfilternet", SpeechModel::fast}, {"Studio", std::nullopt},
                          {"", std::nullopt},              {"dfn3", std::nullopt},               {"fast ", std::nullopt}};
    for (const auto& c : cases) {
        const auto model = SpeechModel::fromRawValue(c.text);
        // Presence is compared first and the values only when both sides have one, so a mismatch
        // is reported without dereferencing an empty optional.
        EXPECT_EQ(model.has_value(), c.model.has_value()) << c.text;
        if (model && c.model) {
            EXPECT_EQ(SpeechModel::Value(*model), *c.model) << c.text;
        }
    }
    // Legacy values decode, and re-encode as the current value.
    EXPECT_EQ(nlohmann::json("mossformer").get<SpeechModel>(), SpeechModel::studio);
    EXPECT_EQ(nlohmann::json(nlohmann::json("mossformer").get<SpeechModel>()), nlohmann::json("studio"));
    EXPECT_EQ(nlohmann::json("deepfilternet").get<SpeechModel>(), SpeechModel::fast);
    // An unknown name and a non-string both have to surface as the JSON library's own exception
    // type, so one catch covers either.
    EXPECT_THROW(nlohmann::json("dfn3").get<SpeechModel>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(3).get<SpeechModel>(), nlohmann::json::exception);
}

TEST(SpeechModelTest, PropertiesOfEachModel) {
    const SpeechModel studio = SpeechModel::studio, enhance = SpeechModel::enhance, fast = SpeechModel::fast;
    // Array equality also pins the order of the cases.
    EXPECT_EQ(SpeechModel::allCases(), (std::array<SpeechModel::Value, 3>{SpeechModel::studio, SpeechModel::enhance, SpeechModel::fast}));
    EXPECT_EQ(studio.modelIdentifier(), "studio-v4");
    EXPECT_EQ(enhance.modelIdentifier(), "enhance-v3");
    EXPECT_EQ(fast.modelIdentifier(), "fast-fp32");
    EXPECT_EQ(studio.resourceName(), "Studio");
    EXPECT_EQ(fast.resourceName(), "fast");
    EXPECT_FALSE(enhance.resourceName());
    EXPECT_EQ(std::string("K") + std::string(fast.cacheSuffix()), "K-dfn3");
    EXPECT_EQ(studio.cacheSuffix(), "-studio4");
    EXPECT_EQ(enhance.cacheSuffix(), "-enhance3");
    EXPECT_EQ(enhance.storeIdentity(), "studio-v3-coreml-eabb192");
    // rfind with position 0 matches only at the start, making this a prefix test that leaves the
    // rest of the identity free.
    EXPECT_EQ(studio.storeIdentity().rfind("studio-v4-reuse24-", 0), 0u);
    EXPECT_EQ(fast.effectiveAmount(0.25f), 0.25f);
    EXPECT_EQ(studio.effectiveAmount(0.25f), 1.0f);
    EXPECT_EQ(enhance.effectiveAmount(0.25f), 1.0f);
    EXPECT_TRUE(enhance.isDownloadable());
    EXPECT_FALSE(fast.isDownloadable());
    EXPECT_TRUE(fast.usesAmount());
    EXPECT_FALSE(studio.usesAmount());
    // Studio goes in twice, so four entries must leave three; this fails if the hash and equality
    // disagree.
    std::unordered_set<SpeechModel> set{studio, enhance, fast, SpeechModel::studio};
    EXPECT_EQ(set.size(), 3u);
}

#ifdef BC_TEST_VAULT_SHARES
// The fast model's digest is the SHA-256 of the pack's plaintext, opened here
// by hand with OpenSSL: "BCV1", a 12-byte nonce, the AES-256-GCM ciphertext
// and its 16-byte tag, under the XOR of the build's two key shares.
TEST(SpeechModelTest, FastDigestIsThePacksPlaintextDigest) {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    const SpeechModel fast = SpeechModel::fast;
    // Without a pack the digest must be empty. That is checked before the skip, which leaves the
    // test.
    if (!std::filesystem::exists(pack)) {
        EXPECT_EQ(SpeechModel::expectedDigest(), "") << "a digest without a pack";
        GTEST_SKIP() << "this build has no fast pack";
    }
    std::ifstream in(pack, std::ios::binary);
    const std::vector<unsigned char> sealed((std::istreambuf_iterator<char>(in)), {});
    // Strictly more than 32 bytes means at least one byte of ciphertext, so the unsigned
    // subtraction for bodyLength cannot wrap: 33 bytes give a length of 1.
    ASSERT_GT(sealed.size(), 4u + 12 + 16);
    ASSERT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "BCV1");
    unsigned char key[32];
    for (std::size_t i = 0; i < 32; ++i) key[i] = vault_shares::kShareA[i] ^ vault_shares::kShareB[i];
    const unsigned char* nonce = sealed.data() + 4;
    const unsigned char* body = nonce + 12;
    const std::size_t bodyLength = sealed.size() - 4 - 12 - 16;
    std::vector<unsigned char> tag(sealed.end() - 16, sealed.end());

    std::vector<unsigned char> plaintext(bodyLength);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(context);
    int written = 0, finalWritten = 0;
    // The steps short-circuit in order. The tag has to be set before the final call, because that
    // call verifies it and fails on a wrong key or altered bytes. No nonce length is set, as 12
    // bytes is GCM's default.
    const bool opened = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
                        EVP_DecryptUpdate(context, plaintext.data(), &written, body, static_cast<int>(bodyLength)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                        EVP_DecryptFinal_ex(context, plaintext.data() + written, &finalWritten) == 1;
    // Freed before the assertion, since a failing ASSERT returns at once and would leak the
    // context.
    EVP_CIPHER_CTX_free(context);
    ASSERT_TRUE(opened) << "the pack does not open under the build's key";

    unsigned char digest[32];
    unsigned int digestLength = 0;
    ASSERT_EQ(EVP_Digest(plaintext.data(), plaintext.size(), digest, &digestLength, EVP_sha256(), nullptr), 1);
    std::string hex;
    // Zero padding keeps two digits per byte (10 becomes "0a"), so a SHA-256 digest gives 64
    // characters.
    for (unsigned int i = 0; i < digestLength; ++i) hex += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(SpeechModel::expectedDigest(), hex);
    EXPECT_EQ(fast.storeIdentity(), hex);
}
#endif

// The kept ranges of every plan tile [0, frames) without gap or overlap.
void expectTiling(const ChunkPlan& plan) {
    // Holds where the next kept range must start. With no chunks it stays 0, which matches a plan
    // of zero frames.
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < plan.count; ++i) {
        const FrameRange kept = plan.keptRange(i);
        ASSERT_EQ(kept.start, next) << "chunk " << i;
        ASSERT_LT(kept.start, kept.end) << "chunk " << i;
        ASSERT_LE(kept.end, plan.inputRange(i).end);
        next = kept.end;
    }
    EXPECT_EQ(next, plan.frames);
}

TEST(ChunkPlanTest, FiguresOfTheLengthsThatMatter) {
    struct Case {
        SpeechModel::Value model;
        std::int64_t frames;
        ChunkPlan expected;  // frames, window, stride, crop, count
        std::vector<FrameRange> kept;
    };
    // Fills the fields directly, so the expected figures don't come from the constructor under
    // test.
    auto plan = [](std::int64_t f, std::int64_t w, std::int64_t s, std::int64_t c, std::int64_t n) {
        ChunkPlan p;
        p.frames = f, p.window = w, p.stride = s, p.crop = c, p.count = n;
        return p;
    };
    // In the overlapping fast plans, stride is window less two crops: 2,880,000 - 960,000 =
    // 1,920,000. Chunk 0 keeps up to 2,880,000 - 480,000 = 2,400,000, exactly where chunk 1 starts
    // keeping (1,920,000 + 480,000). Chunk 1 reaches 4,320,000 in the same way, so one frame more
    // needs a third chunk. Negative lengths count as zero.
    const Case cases[] = {
        {SpeechModel::studio, 0, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::fast, -5, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::enhance, -5, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::studio, 1, plan(1, 1, 1, 0, 1), {{0, 1}}},
        {SpeechModel::studio, 2'880'000, plan(2'880'000, 2'880'000, 2'880'000, 0, 1), {{0, 2'880'000}}},
        {SpeechModel::studio, 2'880'001, plan(2'880'001, 2'880'000, 2'880'000, 0, 2), {{0, 2'880'000}, {2'880'000, 2'880'001}}},
        {SpeechModel::enhance, 2'880'001, plan(2'880'001, 2'880'000, 2'880'000, 0, 2), {{0, 2'880'000}, {2'880'000, 2'880'001}}},
        {SpeechModel::fast, 2'880'000, plan(2'880'000, 2'880'000, 2'880'000, 0, 1), {{0, 2'880'000}}},
        {SpeechModel::fast, 2'880'001, plan(2'880'001, 2'880'000, 1'920'000, 480'000, 2), {{0, 2'400'000}, {2'400'000, 2'880'001}}},
        {SpeechModel::fast, 4'320'000, plan(4'320'000, 2'880'000, 1'920'000, 480'000, 2), {{0, 2'400'000}, {2'400'000, 4'320'000}}},
        {SpeechModel::fast, 4'320'001, plan(4'320'001, 2'880'000, 1'920'000, 480'000, 3),
         {{0, 2'400'000}, {2'400'000, 4'320'000}, {4'320'000, 4'320'001}}},
    };
    for (const auto& c : cases) {
        const ChunkPlan actual(c.frames, c.model);
        EXPECT_EQ(actual, c.expected) << SpeechModel(c.model).rawValue() << " " << c.frames;
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(actual.keptRange(static_cast<std::int64_t>(i)), c.kept[i]);
    }
}

TEST(ChunkPlanTest, KeptRangesTileEveryLength) {
    // Lengths sit around the edges: just under a crop, just under a window, and either side of
    // 6,240,000, the next fast boundary after 4,320,000. The longest is sixty windows plus 17
    // frames.
    for (SpeechModel::Value model : SpeechModel::allCases())
        for (std::int64_t frames : {1LL, 479'999LL, 2'879'999LL, 4'800'000LL, 6'239'999LL, 6'240'001LL, 172'800'017LL}) {
            // Assertions inside expectTiling report only the chunk, so the trace adds the length.
            SCOPED_TRACE(frames);
            expectTiling(ChunkPlan(frames, model));
        }
}

}  // namespace
}  // namespace bc
