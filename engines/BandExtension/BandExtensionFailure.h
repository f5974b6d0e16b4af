#pragma once
// Failures of the band extender. No sentence for the user: the studio
// engine maps them onto its own failures.

#include "platform/errors/Failure.h"

namespace bc {

class BandExtensionFailure : public Failure {
public:
    enum class Kind { missingFiles, damagedWeights, invalidOutput };

    explicit BandExtensionFailure(Kind kind, const std::string& detail = {})
        : Failure(std::string(kind == Kind::missingFiles     ? "band extender files missing"
                              : kind == Kind::damagedWeights ? "band extender weights damaged"
                                                             : "invalid output of the band extender") +
                  (detail.empty() ? "" : ": " + detail)),
          kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    bool operator==(const BandExtensionFailure& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace bc
