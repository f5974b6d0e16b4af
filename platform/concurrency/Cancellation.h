#pragma once
// The one cancellation type of the program, and the shapes of the checks and
// progress callbacks that long work takes as its trailing arguments.

#include <exception>
#include <functional>

namespace bc {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Called repeatedly by long work; throws (normally CancellationError) to stop it.
using CancellationCheck = std::function<void()>;

// Receives the fraction done, 0...1. Runs on the worker; may only post elsewhere.
using ProgressCallback = std::function<void(double)>;

inline void neverCancelled() {}

}  // namespace bc
