#pragma once
// Failures of the studio speech network's runtime. They carry no sentence
// for the user: the studio engine maps them onto its own failures.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class ReuseFailure : public Failure {
public:
    enum class Kind { missingFiles, damagedWeights, invalidInput, invalidOutput };

    explicit ReuseFailure(Kind kind, std::string detail = {});
    Kind kind() const noexcept { return kind_; }
    bool operator==(const ReuseFailure& other) const noexcept { return kind_ == other.kind_; }

    static ReuseFailure missingFiles() { return ReuseFailure(Kind::missingFiles); }
    static ReuseFailure damagedWeights(std::string detail = {}) { return ReuseFailure(Kind::damagedWeights, std::move(detail)); }
    static ReuseFailure invalidInput() { return ReuseFailure(Kind::invalidInput); }
    static ReuseFailure invalidOutput() { return ReuseFailure(Kind::invalidOutput); }

private:
    Kind kind_;
};

}  // namespace bc
