#pragma once
// The array library reports its failures as standard exceptions, some of
// them from its evaluation threads. Engine work runs inside an error scope
// so such a failure reaches the caller as one exception type naming the
// operation that was under way.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/concurrency/Cancellation.h"
#include "platform/errors/Failure.h"

namespace bc::mlxrt {

// Diagnostic failure: "[<operation>] <the library's message>".
class MlxError : public Failure {
public:
    MlxError(std::string_view operation, std::string_view detail);
    const std::string& operation() const noexcept { return operation_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string operation_;
    std::string detail_;
};

namespace detail {
// A failed evaluation can leave its error stored on the stream, where it
// would surface in a later, unrelated evaluation: wait for the stream and
// drop it.
void settleAfterFailure() noexcept;
}  // namespace detail

// Runs f() and returns its result. Any std::exception it throws becomes an
// MlxError, except our own failures and cancellation, which pass unchanged.
// After such a failure it briefly takes the MLX lock to settle the stream.
template <class F>
auto withErrorScope(std::string_view operation, F&& f) -> std::invoke_result_t<F&&> {
    try {
        return std::forward<F>(f)();
    } catch (const Failure&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        detail::settleAfterFailure();
        throw MlxError(operation, e.what());
    }
}

}  // namespace bc::mlxrt
