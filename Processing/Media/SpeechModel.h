#pragma once
// The three cleanup models: which engine runs and how derived audio is keyed.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engines/Enhance/EnhanceIdentity.h"

namespace bc {

class SpeechModel {
public:
    enum Value { studio, enhance, fast };

    constexpr SpeechModel(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "studio" (and the legacy "mossformer"), "enhance", "fast" (and the
    // legacy "deepfilternet"); exact, case-sensitive; anything else is none.
    static std::optional<SpeechModel> fromRawValue(std::string_view text);
    static constexpr std::array<Value, 3> allCases() { return {studio, enhance, fast}; }

    // The current raw value, also what a model is stored as.
    std::string_view rawValue() const;
    // Version tag shown in diagnostics.
    std::string_view modelIdentifier() const;
    // Name of the shipped files: the folder "Studio", the pack base name
    // "fast"; none for the downloaded enhance model.
    std::optional<std::string_view> resourceName() const;
    static constexpr std::string_view packExtension() { return "pack"; }
    // Appended to a recording's cache key to name its store and caches.
    std::string_view cacheSuffix() const;
    // The tag an enhanced store written by this model carries.
    std::string storeIdentity() const;
    // Lower-case hex SHA-256 of the fast model's weight pack, fixed at build
    // time; empty when the build has no pack (the model is then missing).
    static std::string_view expectedDigest();

    // Only the fast model mixes by the user's amount; the others are always full.
    float effectiveAmount(float amount) const { return value_ == fast ? amount : 1.0f; }
    bool isDownloadable() const { return value_ == enhance; }
    bool usesAmount() const { return value_ == fast; }

private:
    Value value_;
};

// The studio release: "studio-v4-reuse24-" + 8 digest characters of each of
// its two weight packs (fixed at build time).
std::string studioModelIdentity();

}  // namespace bc

template <>
struct std::hash<bc::SpeechModel> {
    std::size_t operator()(bc::SpeechModel model) const noexcept {
        return std::hash<std::string_view>()(model.rawValue());
    }
};
