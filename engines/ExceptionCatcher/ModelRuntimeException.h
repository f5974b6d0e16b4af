#pragma once
// The exception the model runtime throws when loading or running a compiled
// model fails inside the runtime itself (as opposed to ordinary failures the
// caller handles). performCatchingException() turns it into a false result.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace bc {

class ModelRuntimeException : public std::exception {
public:
    explicit ModelRuntimeException(std::string name, std::optional<std::string> reason = std::nullopt)
        : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_.value_or("")) {}

    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string name_;
    std::optional<std::string> reason_;
    std::string what_;
};

}  // namespace bc
