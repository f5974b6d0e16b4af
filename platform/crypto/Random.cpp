/*
 * Fills buffers with random bytes from OpenSSL's RAND_bytes; randomBytes sizes a vector and leaves
 * the filling to fillRandom.
 */
#include "platform/crypto/Random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/errors/Failure.h"

namespace bc::crypto {

void fillRandom(std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        // RAND_bytes takes its length as an int, so 3,000,000,000 bytes go as 2,147,483,647 and
        // then 852,516,353.
        int chunk = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
        if (RAND_bytes(data, chunk) != 1) throw Failure("The system’s random number generator failed.");
        data += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fillRandom(bytes.data(), count);
    return bytes;
}

}  // namespace bc::crypto
