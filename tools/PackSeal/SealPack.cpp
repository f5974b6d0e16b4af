// Development tool: seals a safetensors file into a weight pack under the
// build's vault key and prints the plaintext's SHA-256 (the pack's expected
// digest).
//
//   brindlecove-seal-pack <plaintext.safetensors> <output.pack>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engines/ModelVault/ModelVault.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace {

constexpr std::size_t kMaxPlaintextBytes = std::size_t{1} << 31;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <plaintext.safetensors> <output.pack>\n", argv[0]);
        return 2;
    }
    try {
        const std::string plaintext = bc::fs::readFile(argv[1], kMaxPlaintextBytes);
        if (plaintext.empty()) {
            std::fprintf(stderr, "%s is empty\n", argv[1]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
        const std::vector<std::uint8_t> sealed = bc::ModelVault::seal(bytes);
        bc::fs::writeAtomically(argv[2], std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
        std::printf("%s\n", bc::crypto::sha256Hex(bytes).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sealing failed: %s\n", error.what());
        return 1;
    }
}
