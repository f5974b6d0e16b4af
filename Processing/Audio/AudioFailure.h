#pragma once
// The failure of the audio core; each kind carries its user sentence.

#include <functional>
#include <string_view>

#include "platform/errors/Failure.h"

namespace bc {

class AudioFailure : public Failure {
public:
    enum class Kind {
        unsupportedChannels,
        empty,
        invalidOutput,
        destinationExists,
        invalidSettings,
        missingModel,
        invalidModel,
        nonfiniteInput,
    };

    explicit AudioFailure(Kind kind);
    Kind kind() const noexcept { return kind_; }

    // Equal when the kinds are equal.
    bool operator==(const AudioFailure& other) const noexcept { return kind_ == other.kind_; }

    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
};

}  // namespace bc

// Hashed by kind, as equality compares.
template <>
struct std::hash<bc::AudioFailure> {
    std::size_t operator()(const bc::AudioFailure& failure) const noexcept {
        return std::hash<bc::AudioFailure::Kind>()(failure.kind());
    }
};
