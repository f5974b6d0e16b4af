#pragma once
// Failures of the Enhance engine and its install, each carrying the sentence
// shown to the user. The engine throws invalidInput, modelDamaged and
// invalidOutput; modelUnavailable comes from the callers that find the model
// missing (the workspace, the enhancement service).

#include <functional>
#include <string_view>

#include "platform/errors/Failure.h"

namespace bc {

class EnhanceFailure : public Failure {
public:
    enum class Kind { invalidInput, modelUnavailable, modelDamaged, invalidOutput };

    explicit EnhanceFailure(Kind kind);
    static EnhanceFailure invalidInput() { return EnhanceFailure(Kind::invalidInput); }
    static EnhanceFailure modelUnavailable() { return EnhanceFailure(Kind::modelUnavailable); }
    static EnhanceFailure modelDamaged() { return EnhanceFailure(Kind::modelDamaged); }
    static EnhanceFailure invalidOutput() { return EnhanceFailure(Kind::invalidOutput); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const EnhanceFailure& other) const noexcept { return kind_ == other.kind_; }

    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
};

}  // namespace bc

template <>
struct std::hash<bc::EnhanceFailure> {
    std::size_t operator()(const bc::EnhanceFailure& failure) const noexcept {
        return std::hash<bc::EnhanceFailure::Kind>()(failure.kind());
    }
};
