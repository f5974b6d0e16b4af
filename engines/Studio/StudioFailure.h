#pragma once
// The studio engine's failures, each carrying the sentence shown to the user.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class StudioFailure : public Failure {
public:
    enum class Kind { startFailed, invalidInput, modelUnavailable, modelDamaged, invalidOutput };

    static StudioFailure startFailed(std::string detail);
    static StudioFailure invalidInput();
    static StudioFailure modelUnavailable();
    static StudioFailure modelDamaged();
    static StudioFailure invalidOutput();

    Kind kind() const noexcept { return kind_; }
    // For startFailed; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    bool operator==(const StudioFailure& other) const noexcept {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    StudioFailure(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace bc
