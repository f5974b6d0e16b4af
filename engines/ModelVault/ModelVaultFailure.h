#pragma once
// Failure of the sealed-weight reader. It carries a diagnostic detail, not a
// sentence for the user: callers translate it into their own failures.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class ModelVaultFailure : public Failure {
public:
    enum class Kind { missing, damaged };

    // Nothing exists at the path.
    static ModelVaultFailure missing();
    // The file exists but is not an intact, expected pack.
    static ModelVaultFailure damaged(std::string detail);

    Kind kind() const noexcept { return kind_; }
    // Empty for `missing`.
    const std::string& detail() const noexcept { return detail_; }

    bool operator==(const ModelVaultFailure& other) const noexcept {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    ModelVaultFailure(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace bc
