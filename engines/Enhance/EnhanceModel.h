#pragma once
// The downloadable Enhance model and its life on disk: the release (identity,
// files with sizes and digests, the download base URL), the folders of the
// install, the installation of a verified download, the installed test, the
// move of an install left in the legacy folder, its size and its removal.
//
// On disk, under the install root (by default fs::dataFolder()/"Enhance"):
//   "v3-download"    the staging folder the download fills (the release's
//                    files at their relative paths);
//   "v3-installing"  exists only while an installation runs;
//   "v3"             the install: "encoder.mlmodelc", "decoder.mlmodelc"
//                    (compiled model folders) and the marker "installed.json".
//
// The release is a build input (BRINDLECOVE_ENHANCE_RELEASE), checked when
// the build is configured; a build without one has an empty file list and
// nothing to download. All operations are synchronous file-system work and
// hold no locks; the caller runs at most one installation at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/Enhance/EnhanceIdentity.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::EnhanceModel {

// One downloadable file: its place relative to the staging folder, its exact
// size and its SHA-256 digest (64 lower-case hexadecimal characters).
struct File {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;

    bool operator==(const File&) const = default;
};

// A package of the download and the name its compiled model gets in the
// install: the encoder's, then the decoder's, in installation order. A
// package folder holds "model.mlxfn" (the graph) and "signature.json".
struct Package {
    std::string folder;    // relative to the staging folder
    std::string compiled;  // "encoder.mlmodelc" or "decoder.mlmodelc"

    bool operator==(const Package&) const = default;
};

struct Release {
    std::vector<File> files;
    std::vector<Package> packages;  // empty when the build has no release
};

// The release this build was configured with (empty by default).
const Release& release();

// "studio-v3-coreml-eabb192".
std::string_view identity();
// The downloadable files of the build's release, in download order.
const std::vector<File>& files();
// The sum of their sizes (the build checks it cannot overflow).
std::int64_t downloadBytes();
// The model service's base URL (BRINDLECOVE_MODEL_SERVICE_URL) followed by
// "/models/studio/v3/"; empty when the build names no model service.
const std::string& baseURL();

// The given folder, or fs::dataFolder()/"Enhance" (the data folder is made
// when missing; a failure to make it is thrown as SystemFailure).
std::filesystem::path root(const std::optional<std::filesystem::path>& given = std::nullopt);
// root/"v3-download" and root/"v3".
std::filesystem::path stagingDirectory(const std::optional<std::filesystem::path>& given = std::nullopt);
std::filesystem::path installDirectory(const std::optional<std::filesystem::path>& given = std::nullopt);

struct InstalledModels {
    std::filesystem::path encoder;  // root/"v3"/"encoder.mlmodelc"
    std::filesystem::path decoder;  // root/"v3"/"decoder.mlmodelc"

    bool operator==(const InstalledModels&) const = default;
};

// The two compiled models when root/"v3" holds a readable marker of the
// current identity and both models carry their "signature.json"; none at
// the first problem. Never throws.
std::optional<InstalledModels> installedModels(const std::optional<std::filesystem::path>& given = std::nullopt) noexcept;
// installedModels() of the default root is present.
bool isInstalled() noexcept;

// Installs a verified download from `staging` into root/"v3":
// per package (with a cancellation check first) every file's size and
// SHA-256 is matched with the release, the package is loaded by the model
// runtime, and its files are hard-linked (else copied) into "v3-installing"
// under the compiled name, the graph first and the signature last; then the
// engine is built from the two compiled models once (trial load), everything
// is made durable, the marker is written atomically and "v3-installing"
// takes the place of "v3" in one step (an older "v3" is then deleted).
// Finally the staging folder is deleted.
// Failures: EnhanceFailure::modelDamaged for a package that does not verify
// or load; the trial load's failure, file-system failures and cancellation
// unchanged. Every failure first deletes "v3-installing"; an earlier "v3"
// and the staging folder stay as they were.
void install(const std::filesystem::path& staging, const std::optional<std::filesystem::path>& given = std::nullopt,
             const CancellationCheck& cancelled = neverCancelled);
// The same with an explicit release (generated test releases).
void install(const Release& release, const std::filesystem::path& staging,
             const std::optional<std::filesystem::path>& given, const CancellationCheck& cancelled = neverCancelled);

// Moves an install left by an earlier version (base/"Studio") to
// base/"Enhance" when it is current and no current install is there, then
// deletes the legacy folder. `base` defaults to fs::dataFolder() (not made).
// True when an install was moved; false when there was no legacy folder or
// nothing of it was usable. File-system failures are thrown (the legacy
// folder then stays); the caller ignores result and failure alike.
bool migrateLegacyInstall(const std::optional<std::filesystem::path>& base = std::nullopt);

// Bytes allocated on disk by the regular files below the root, hidden ones
// included; 0 when the root cannot be listed. Never throws.
std::int64_t installedSize(const std::optional<std::filesystem::path>& given = std::nullopt) noexcept;

// Deletes the root with everything inside when it exists (install and any
// partial download); file-system failures are thrown.
void remove(const std::optional<std::filesystem::path>& given = std::nullopt);

// The install marker "installed.json": {"identity": <text>, "installed":
// <seconds since 2001-01-01 00:00:00 UTC>}.
struct Marker {
    std::string identity;
    double installed = 0;

    bool operator==(const Marker&) const = default;
};
std::string encodeMarker(const Marker& marker);
// None for anything but a JSON object with a text "identity" and a finite
// number "installed" (other keys are ignored).
std::optional<Marker> decodeMarker(std::string_view text) noexcept;

}  // namespace bc::EnhanceModel
