/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, using one buffer laid out as
 * nonce, ciphertext, tag. Sealing fills that buffer in place, and opening splits it by the same
 * fixed sizes, so the two must change together. Opening tells two kinds of failure apart: a wrong
 * key length or a cipher that does not start throws Failure, while data that is too short or does
 * not authenticate gives nullopt.
 */
#include "platform/crypto/AesGcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/crypto/Random.h"
#include "platform/errors/Failure.h"

namespace bc::crypto {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The context is owned from here on, so the throws in the callers free it too.
CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw Failure("The cipher could not be started.");
    return context;
}

void checkKey(std::span<const std::uint8_t> key) {
    if (key.size() != kAesGcmKeyBytes) throw Failure("An AES-256-GCM key must be 32 bytes long.");
}

// EVP takes int lengths, so long inputs go through in pieces.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Each piece lands at its input's offset, which works because GCM output is as long as its input.
// An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one makes no call and succeeds.
bool updateInPieces(EVP_CIPHER_CTX* context, Update update, std::span<const std::uint8_t> input, std::uint8_t* output) {
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t piece = std::min(kPieceBytes, input.size() - at);
        int written = 0;
        // A piece that wrote fewer bytes than it read would leave a gap before the next one, so it
        // counts as failure.
        if (update(context, output + at, &written, input.data() + at, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece)
            return false;
        at += piece;
    }
    return true;
}

}  // namespace

// Draws a new random nonce for each call; it travels at the front of the result, so the reader
// needs only the key.
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> plaintext) {
    std::uint8_t nonce[kAesGcmNonceBytes];
    fillRandom(nonce, sizeof nonce);
    return aesGcmSeal(key32, nonce, plaintext);
}

// The caller must not use a nonce twice under one key: GCM's secrecy and its tag both depend on
// that.
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce12,
                                     std::span<const std::uint8_t> plaintext) {
    checkKey(key32);
    if (nonce12.size() != kAesGcmNonceBytes) throw Failure("An AES-256-GCM nonce must be 12 bytes long.");

    // With a 12-byte nonce and 100 bytes of plaintext, the ciphertext starts at offset 12 and the
    // tag at 112.
    std::vector<std::uint8_t> combined(kAesGcmNonceBytes + plaintext.size() + kAesGcmTagBytes);
    std::copy(nonce12.begin(), nonce12.end(), combined.begin());
    std::uint8_t* body = combined.data() + kAesGcmNonceBytes;

    CipherContext context = newContext();
    // No nonce length is set because 12 bytes is OpenSSL's default for GCM, which the check above
    // matches. Each later step runs only if those before it succeeded.
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce12.data()) == 1;
    ok = ok && updateInPieces(context.get(), EVP_EncryptUpdate, plaintext, body);
    int finalLength = 0;
    // GCM has no padding, so the final call adds no bytes; it completes the tag, which can be
    // fetched only afterwards.
    ok = ok && EVP_EncryptFinal_ex(context.get(), body + plaintext.size(), &finalLength) == 1 && finalLength == 0;
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                                   body + plaintext.size()) == 1;
    if (!ok) throw Failure("Encryption failed.");
    return combined;
}

std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key32,
                                                    std::span<const std::uint8_t> combined) {
    checkKey(key32);
    // Keeps the subtraction below from wrapping around. Input of exactly this size passes and is a
    // sealed empty plaintext.
    if (combined.size() < kAesGcmNonceBytes + kAesGcmTagBytes) return std::nullopt;

    const auto nonce = combined.first(kAesGcmNonceBytes);
    const auto ciphertext = combined.subspan(kAesGcmNonceBytes, combined.size() - kAesGcmNonceBytes - kAesGcmTagBytes);
    const auto tag = combined.last(kAesGcmTagBytes);
    std::vector<std::uint8_t> plaintext(ciphertext.size());

    CipherContext context = newContext();
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce.data()) != 1)
        throw Failure("Decryption could not be started.");
    // What this writes is not yet authenticated; it may leave the function only after the final
    // call has compared the tag.
    if (!updateInPieces(context.get(), EVP_DecryptUpdate, ciphertext, plaintext.data())) return std::nullopt;
    // OpenSSL's ctrl takes a non-const pointer but only reads the expected tag.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::nullopt;
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &finalLength) != 1) {
        // Never hand out unauthenticated plaintext.
        std::fill(plaintext.begin(), plaintext.end(), 0);
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace bc::crypto
