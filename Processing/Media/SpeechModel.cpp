/*
 * Maps the three cleanup models to the strings that name them in storage, diagnostics, resources
 * and caches, and reads stored names back. The pack digests alone depend on the build, through
 * generated headers that may be absent. The switches have no default case, so a compiler can warn
 * when a new model is left out.
 */
#include "Processing/Media/SpeechModel.h"

// The build hands over pack digests as generated headers when it has the packs.
#if __has_include("generated/FastPackDigest.h")
#include "generated/FastPackDigest.h"
#define BC_HAVE_FAST_PACK_DIGEST 1
#endif
#if __has_include("generated/StudioPackDigests.h")
#include "generated/StudioPackDigests.h"
#define BC_HAVE_STUDIO_PACK_DIGESTS 1
#endif

namespace bc {

// Older names are only read: "mossformer" becomes studio, which rawValue() writes as "studio".
std::optional<SpeechModel> SpeechModel::fromRawValue(std::string_view text) {
    if (text == "studio" || text == "mossformer") return SpeechModel(studio);
    if (text == "enhance") return SpeechModel(enhance);
    if (text == "fast" || text == "deepfilternet") return SpeechModel(fast);
    return std::nullopt;
}

std::string_view SpeechModel::rawValue() const {
    switch (value_) {
        case studio: return "studio";
        case enhance: return "enhance";
        case fast: return "fast";
    }
    // Reached only if value_ holds something outside the enum.
    return "studio";
}

std::string_view SpeechModel::modelIdentifier() const {
    switch (value_) {
        case studio: return "studio-v4";
        case enhance: return "enhance-v3";
        case fast: return "fast-fp32";
    }
    return "studio-v4";
}

std::optional<std::string_view> SpeechModel::resourceName() const {
    switch (value_) {
        case studio: return "Studio";
        case enhance: return std::nullopt;
        case fast: return "fast";
    }
    return std::nullopt;
}

// Changing a suffix changes the names built from it, so audio kept under the old name is no longer
// found.
std::string_view SpeechModel::cacheSuffix() const {
    switch (value_) {
        case studio: return "-studio4";
        case enhance: return "-enhance3";
        case fast: return "-dfn3";
    }
    return "-studio4";
}

// For the fast model this is the whole pack digest, so different weights change the identity while
// the cache suffix stays.
std::string SpeechModel::storeIdentity() const {
    switch (value_) {
        case studio: return studioModelIdentity();
        case enhance: return std::string(kEnhanceModelIdentity);
        case fast: return std::string(expectedDigest());
    }
    return {};
}

std::string_view SpeechModel::expectedDigest() {
#ifdef BC_HAVE_FAST_PACK_DIGEST
    return std::string_view(::kFastPackDigest);
#else
    return {};
#endif
}

std::string studioModelIdentity() {
#ifdef BC_HAVE_STUDIO_PACK_DIGESTS
    const std::string_view a(::kStudioAPackDigest);
    const std::string_view b(::kStudioBPackDigest);
#else
    const std::string_view a, b;
#endif
    // Digests starting 01234567 and 89abcdef give "studio-v4-reuse24-01234567-bwe-89abcdef". With
    // empty digests substr(0, 8) is still valid and yields nothing, leaving
    // "studio-v4-reuse24--bwe-".
    return "studio-v4-reuse24-" + std::string(a.substr(0, 8)) + "-bwe-" + std::string(b.substr(0, 8));
}

}  // namespace bc
