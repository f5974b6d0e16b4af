#include "platform/crypto/AesGcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/crypto/Random.h"
#include "platform/errors/Failure.h"

namespace bc::crypto {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw Failure("The cipher could not be started.");
    return context;
}

void checkKey(std::span<const std::uint8_t> key) {
    if (key.size() != kAesGcmKeyBytes) throw Failure("An AES-256-GCM key must be 32 bytes long.");
}

void checkLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX) - kAesGcmNonceBytes - kAesGcmTagBytes)
        throw Failure("The data is too large to encrypt in one piece.");
}

}  // namespace

std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> plaintext) {
    std::uint8_t nonce[kAesGcmNonceBytes];
    fillRandom(nonce, sizeof nonce);
    return aesGcmSeal(key32, nonce, plaintext);
}

std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce12,
                                     std::span<const std::uint8_t> plaintext) {
    checkKey(key32);
    if (nonce12.size() != kAesGcmNonceBytes) throw Failure("An AES-256-GCM nonce must be 12 bytes long.");
    checkLength(plaintext.size());

    std::vector<std::uint8_t> combined(kAesGcmNonceBytes + plaintext.size() + kAesGcmTagBytes);
    std::copy(nonce12.begin(), nonce12.end(), combined.begin());
    std::uint8_t* body = combined.data() + kAesGcmNonceBytes;

    CipherContext context = newContext();
    int length = 0;
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce12.data()) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(context.get(), body, &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    int finalLength = 0;
    ok = ok && EVP_EncryptFinal_ex(context.get(), body + length, &finalLength) == 1;
    ok = ok && static_cast<std::size_t>(length + finalLength) == plaintext.size();
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                                   body + plaintext.size()) == 1;
    if (!ok) throw Failure("Encryption failed.");
    return combined;
}

std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key32,
                                                    std::span<const std::uint8_t> combined) {
    checkKey(key32);
    if (combined.size() < kAesGcmNonceBytes + kAesGcmTagBytes) return std::nullopt;
    checkLength(combined.size() - kAesGcmNonceBytes - kAesGcmTagBytes);

    const auto nonce = combined.first(kAesGcmNonceBytes);
    const auto ciphertext = combined.subspan(kAesGcmNonceBytes, combined.size() - kAesGcmNonceBytes - kAesGcmTagBytes);
    const auto tag = combined.last(kAesGcmTagBytes);
    std::vector<std::uint8_t> plaintext(ciphertext.size());

    CipherContext context = newContext();
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key32.data(), nonce.data()) != 1)
        throw Failure("Decryption could not be started.");
    if (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1)
        return std::nullopt;
    // OpenSSL's ctrl takes a non-const pointer but only reads the expected tag.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::nullopt;
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &finalLength) != 1) {
        // Never hand out unauthenticated plaintext.
        std::fill(plaintext.begin(), plaintext.end(), 0);
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace bc::crypto
