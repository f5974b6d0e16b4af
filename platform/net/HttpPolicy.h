#pragma once
// The one set of rules every HTTP request of the program follows: TLS
// verified against the system's certificate store, https only, redirects
// only to https and at most ten of them, no cookies.
//
// Tests talk plain http to their own server on 127.0.0.1; allowLoopbackHttp
// permits that and nothing more: every connection is then forced to
// 127.0.0.1 and no proxy is used, so a test can never reach the network.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace bc::net {

struct HttpPolicy {
    bool allowLoopbackHttp = false;  // tests only
};

inline constexpr long kMaxRedirects = 10;

// True when `url` may be requested: https with a host, or, under
// allowLoopbackHttp, http to 127.0.0.1. Also true for https under that
// option (the connection still goes to 127.0.0.1).
bool isAllowedUrl(std::string_view url, const HttpPolicy& policy);

enum class Redirects {
    follow,  // curl follows them within the policy
    report,  // curl hands 3xx answers back; the caller checks targets with isAllowedUrl
};

// Applies the policy to `easy`; throws bc::Failure when curl refuses one of
// the settings (a library built without TLS, for one).
void applyHttpPolicy(CURL* easy, const HttpPolicy& policy, Redirects redirects = Redirects::follow);

}  // namespace bc::net
