#pragma once
// One small GET under the program's HTTP rules (HttpPolicy): redirects only
// to https, a whole-transfer time limit, a cap on the body, cancellable.
// For short replies (the update check); downloads have their own code.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/concurrency/Cancellation.h"
#include "platform/errors/Failure.h"
#include "platform/net/HttpPolicy.h"

namespace bc::net {

struct HttpGetOptions {
    HttpPolicy policy;
    std::chrono::milliseconds timeout{20'000};
    std::size_t maxBody = 64 * 1024;
};

struct HttpGetReply {
    long status = 0;
    std::string body;
};

// A transfer that did not give a whole reply: refused address, connection
// failure, time limit, a body over the cap, a refused redirect. Cancellation
// throws the check's error instead.
class HttpGetFailure : public Failure {
public:
    using Failure::Failure;
};

// Blocking; the status is whatever the server answered.
HttpGetReply httpGet(const std::string& url, const HttpGetOptions& options = {},
                     const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc::net
