#pragma once
// Every failure the program reports is an exception carrying the sentence
// shown to the user (or, for diagnostic-only failures, a detail text).

#include <exception>
#include <string>
#include <utility>

namespace bc {

class Failure : public std::exception {
public:
    explicit Failure(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

private:
    std::string description_;
};

// A failed operating-system call; keeps errno so callers can recognise
// conditions such as a full disk (ENOSPC).
class SystemFailure : public Failure {
public:
    SystemFailure(std::string description, int code)
        : Failure(std::move(description)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The sentence a caught failure carries: its what(), or "An unknown error
// occurred." for anything that is no std::exception.
std::string describeFailure(const std::exception_ptr& error);

// Throws SystemFailure for errno `code`: "<operation> <path>: <strerror>".
[[noreturn]] void throwSystemFailure(const std::string& operation, const std::string& path, int code);

}  // namespace bc
