/*
 * Decides which addresses may be requested and puts the same rules on a curl handle before its
 * transfer. isAllowedUrl lets curl's own URL parser split the text and judges the parts, while
 * applyHttpPolicy sets the options that bind the transfer itself, redirects included. An option
 * curl refuses ends in an exception, so a handle is not used with half the rules on it.
 */
#include "platform/net/HttpPolicy.h"

#include <memory>
#include <string>

#include "platform/errors/Failure.h"
#include "platform/net/Curl.h"

namespace bc::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// Gives an empty string when the URL lacks the part. The unique_ptr frees curl's buffer even if
// copying it into the string throws.
std::string part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, TextDeleter> owned(raw);
    return owned.get();
}

template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw Failure("The network library refused a security setting.");
    }
}

}  // namespace

bool isAllowedUrl(std::string_view text, const HttpPolicy& policy) {
    initialiseCurl();
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return false;
    // curl needs a terminated string, which a string_view does not promise. A NUL inside would
    // make curl judge only the text before it.
    const std::string owned(text);
    // No guessing of a missing scheme, no other defaults.
    if (owned.find('\0') != std::string::npos) return false;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    const std::string host = part(url.get(), CURLUPART_HOST);
    if (host.empty()) return false;
    if (scheme == "https") return true;
    // The host is compared as text, so "localhost" is refused.
    return policy.allowLoopbackHttp && scheme == "http" && host == "127.0.0.1";
}

void applyHttpPolicy(CURL* easy, const HttpPolicy& policy, Redirects redirects) {
    const char* protocols = policy.allowLoopbackHttp ? "http,https" : "https";
    set(easy, CURLOPT_PROTOCOLS_STR, protocols);
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(easy, CURLOPT_NOSIGNAL, 1L);
    // The cookie engine stays off: it starts only with CURLOPT_COOKIEFILE,
    // COOKIEJAR or COOKIELIST, and none is ever set.
    if (redirects == Redirects::follow) {
        set(easy, CURLOPT_FOLLOWLOCATION, 1L);
        set(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    } else {
        set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (policy.allowLoopbackHttp) {
        static curl_slist loopbackOnly{const_cast<char*>("::127.0.0.1:"), nullptr};
        set(easy, CURLOPT_CONNECT_TO, &loopbackOnly);
        set(easy, CURLOPT_NOPROXY, "*");
    }
}

}  // namespace bc::net
