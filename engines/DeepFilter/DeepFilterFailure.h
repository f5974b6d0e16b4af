#pragma once
// Failures of the fast engine, each carrying the sentence shown to the user.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class DeepFilterFailure : public Failure {
public:
    enum class Kind { missingWeight, unexpectedShape, nonFiniteOutput };

    static DeepFilterFailure missingWeight(std::string name);
    static DeepFilterFailure unexpectedShape(std::string name);
    static DeepFilterFailure nonFiniteOutput();

    Kind kind() const noexcept { return kind_; }
    // The tensor's full name; empty for nonFiniteOutput.
    const std::string& name() const noexcept { return name_; }

    bool operator==(const DeepFilterFailure& other) const noexcept {
        return kind_ == other.kind_ && name_ == other.name_;
    }

private:
    DeepFilterFailure(Kind kind, std::string name, std::string sentence);

    Kind kind_;
    std::string name_;
};

}  // namespace bc
