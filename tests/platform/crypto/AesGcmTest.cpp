/*
 * Checks that opening undoes sealing exactly and that altered data never yields a plaintext. A
 * sealed message is one byte string of nonce, ciphertext and tag, so the tests build or damage it
 * by offset. Sealing with a given nonce is compared with known answers; sealing without one gives
 * new output on each call, so it is checked by round trips. Bad data makes aesGcmOpen return an
 * empty optional, whereas a key or nonce of the wrong length throws Failure.
 */
#include "platform/crypto/AesGcm.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
#include "platform/errors/Failure.h"

namespace bc::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    // Testing i + 1 instead of size() - 1 keeps an empty string from wrapping to a huge count, so
    // "" gives no bytes. "0d18" gives 0x0d and 0x18; a last digit without a partner is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

struct KnownAnswer {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// Test cases 13-15 of McGrew and Viega's GCM definition (256-bit keys, 96-bit IVs, no
// additional data) and two from NIST's gcmEncryptExtIV256 set.
const KnownAnswer kKnownAnswers[] = {
    {"GCM spec 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM spec 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM spec 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"NIST empty", "b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4", "516c33929df5a3284ff463d7", "",
     "", "bdc1ac884d332457a1d2664f168c76f0"},
    {"NIST 128-bit", "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22", "0d18e06c7c725ac9e362e1ce",
     "2db5168e932556f8089a0622981d017d", "fa4362189661d163fcd6a56d8bf0405a", "d636ac1bbedd5cc3ee727dc2ab4a9489"},
};

TEST(AesGcm, KnownAnswersSealAndOpen) {
    for (const KnownAnswer& k : kKnownAnswers) {
        SCOPED_TRACE(k.name);
        const Bytes key = fromHex(k.key), nonce = fromHex(k.nonce), plaintext = fromHex(k.plaintext);
        // The given nonce leads the result, so a 16-byte plaintext seals to 12 + 16 + 16 = 44
        // bytes.
        Bytes expected = nonce;
        for (const char* part : {k.ciphertext, k.tag}) {
            Bytes bytes = fromHex(part);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(toHex(aesGcmSeal(key, nonce, plaintext)), toHex(expected));
        std::optional<Bytes> opened = aesGcmOpen(key, expected);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plaintext);
    }
}

TEST(AesGcm, RandomNonceRoundTrips) {
    const Bytes key = randomBytes(32);
    // 15, 16 and 17 surround the 16-byte AES block; 0 leaves just the nonce and the tag.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100000u}) {
        const Bytes plaintext = randomBytes(size);
        const Bytes first = aesGcmSeal(key, plaintext), second = aesGcmSeal(key, plaintext);
        EXPECT_EQ(first.size(), kAesGcmNonceBytes + size + kAesGcmTagBytes);
        EXPECT_NE(first, second) << "nonces must differ";
        EXPECT_EQ(aesGcmOpen(key, first), plaintext);
        EXPECT_EQ(aesGcmOpen(key, second), plaintext);
    }
}

TEST(AesGcm, TamperedOrShortInputNeverOpens) {
    const Bytes key = randomBytes(32);
    const Bytes plaintext = randomBytes(64);
    const Bytes sealed = aesGcmSeal(key, plaintext);
    struct Tamper {
        const char* what;
        std::size_t index;
    };
    // With 64 bytes of plaintext, the ciphertext covers offsets 12 to 75 and the tag 76 to 91, so
    // these hit the first and last byte of each part.
    for (const Tamper& t : {Tamper{"nonce", 0}, Tamper{"nonce end", kAesGcmNonceBytes - 1},
                            Tamper{"ciphertext", kAesGcmNonceBytes}, Tamper{"ciphertext end", kAesGcmNonceBytes + 63},
                            Tamper{"tag", kAesGcmNonceBytes + 64}, Tamper{"tag end", sealed.size() - 1}}) {
        Bytes changed = sealed;
        changed[t.index] ^= 0x01;
        EXPECT_EQ(aesGcmOpen(key, changed), std::nullopt) << t.what;
    }

    Bytes otherKey = key;
    otherKey[31] ^= 0x80;
    EXPECT_EQ(aesGcmOpen(otherKey, sealed), std::nullopt);

    // The shortest message that can open is 28 bytes, nonce and tag around an empty plaintext, so
    // these lengths stop at 27.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kAesGcmNonceBytes, kAesGcmNonceBytes + kAesGcmTagBytes - 1})
        EXPECT_EQ(aesGcmOpen(key, Bytes(sealed.begin(), sealed.begin() + long(size))), std::nullopt) << size;
    Bytes truncated(sealed.begin(), sealed.end() - 1);
    EXPECT_EQ(aesGcmOpen(key, truncated), std::nullopt);
    Bytes extended = sealed;
    extended.push_back(0);
    EXPECT_EQ(aesGcmOpen(key, extended), std::nullopt);

    // Outside data of any shape is rejected, never crashes.
    std::mt19937 generator(7);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 199, on both sides of that minimum. The fixed seed repeats the
        // noise on every run, though the key is new.
        Bytes noise(generator() % 200);
        for (auto& byte : noise) byte = std::uint8_t(generator());
        EXPECT_EQ(aesGcmOpen(key, noise), std::nullopt);
    }
}

TEST(AesGcm, WrongKeyOrNonceLengthsThrow) {
    const Bytes plaintext = {1, 2, 3};
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        const Bytes key(size, 7);
        EXPECT_THROW(aesGcmSeal(key, plaintext), Failure) << size;
        // 40 bytes are enough for a nonce and a tag, so only the key length can cause the throw.
        EXPECT_THROW(aesGcmOpen(key, Bytes(40, 0)), Failure) << size;
    }
    EXPECT_THROW(aesGcmSeal(Bytes(32, 7), Bytes(16, 0), plaintext), Failure);
}

}  // namespace
}  // namespace bc::crypto
