/*
 * Sends each input down two paths through one reused file: first opened just as it is, then sealed
 * and loaded as arrays. The two expected exception types are swallowed; another type would escape
 * to the caller.
 */
#include "engines/ModelVault/fuzz/ModelVaultFuzzEntry.h"

#include <fstream>
#include <vector>

#include "engines/HostRuntime/MlxError.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fuzzing {

namespace {

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void modelVaultEntry(const std::uint8_t* data, std::size_t size) {
    // Created on the first call and kept for the whole process, so later inputs only rewrite one
    // file.
    static const fs::TemporaryFolder folder = fs::TemporaryFolder::create("VaultFuzz-");
    const std::vector<std::uint8_t> bytes(data, data + size);
    // This is the digest of the raw input, which is the plaintext of the second path, so there the
    // checksum matches and the parser is reached.
    const std::string digest = crypto::sha256Hex(bytes);
    const auto file = folder.path() / "input.pack";

    write(file, bytes);
    try {
        ModelVault::open(file, digest);
    } catch (const ModelVaultFailure&) {
    }

    write(file, ModelVault::seal(bytes));
    try {
        const auto arrays = ModelVault::loadArrays(file, digest);
        (void)arrays;
    } catch (const ModelVaultFailure&) {
    } catch (const mlxrt::MlxError&) {
    }
}

}  // namespace bc::fuzzing
