// Throughput of the digests and the cipher on a 64 MiB buffer; the file
// digest (recordings' cache keys) is the headline.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"

namespace {

// Both the size of the buffer and the amount every measured run is divided into, so each `work`
// has to process exactly one whole buffer.
constexpr std::size_t kBytes = 64 * 1024 * 1024;

// Best of three runs, in MB/s (10^6 bytes per second).
template <class Work>
double megabytesPerSecond(Work&& work) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A run of 0.05 s gives 67,108,864 / 0.05 / 1e6, about 1342 MB/s. Starting from 0 lets the
        // first run always set the value.
        best = std::max(best, double(kBytes) / seconds / 1e6);
    }
    return best;
}

}  // namespace

int main() {
    using namespace bc::crypto;
    const std::vector<std::uint8_t> data = randomBytes(kBytes);
    const std::vector<std::uint8_t> key = randomBytes(kAesGcmKeyBytes);
    // Volatile, so that the compiler has to keep the reads of the results that feed it.
    volatile std::uint8_t sink = 0;

    const double digest = megabytesPerSecond([&] { sink = sink + sha256(data)[0]; });
    std::vector<std::uint8_t> sealed;
    // Has to run before the opening below, which decrypts what the last of these three runs left
    // in `sealed`.
    const double seal = megabytesPerSecond([&] { sealed = aesGcmSeal(key, data); });
    const double open = megabytesPerSecond([&] { sink = sink + aesGcmOpen(key, sealed)->at(0); });

    bc::fs::TemporaryFolder folder = bc::fs::TemporaryFolder::create("CryptoBench-");
    const auto file = folder.path() / "data";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is hashed.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    const double fileDigest = megabytesPerSecond([&] { sink = sink + std::uint8_t(sha256FileHex(file)[0]); });

    std::printf("sha256_memory_MBps: %.0f\n", digest);
    std::printf("aes256gcm_seal_MBps: %.0f\n", seal);
    std::printf("aes256gcm_open_MBps: %.0f\n", open);
    std::printf("sha256_file_MBps: %.0f\n", fileDigest);
    return 0;
}
