// The request rules every HTTP call follows, checked against a loopback server.

#include "platform/net/HttpPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/Curl.h"
#include "support/LoopbackHttpServer.h"

namespace bc::net {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;

// Judges every address twice, under the default policy and under the one that admits loopback
// http, so a case also shows what the option must leave refused.
TEST(HttpPolicy, AllowedUrls) {
    const HttpPolicy strict;
    const HttpPolicy loopback{.allowLoopbackHttp = true};
    struct Case {
        const char* url;
        bool strict;
        bool loopback;
    };
    const Case cases[] = {
        {"https://models.example.org/v3/a.bin", true, true},
        {"HTTPS://models.example.org/", true, true},
        {"http://models.example.org/", false, false},
        {"http://127.0.0.1:8080/a", false, true},
        {"http://127.0.0.2:8080/a", false, false},
        {"http://localhost:8080/a", false, false},
        {"ftp://127.0.0.1/a", false, false},
        {"file:///etc/passwd", false, false},
        {"https://", false, false},
        {"models.example.org/a", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAllowedUrl(c.url, strict), c.strict) << c.url;
        EXPECT_EQ(isAllowedUrl(c.url, loopback), c.loopback) << c.url;
    }
}

// The two are kept apart because a transfer can end in a curl error after a response has arrived,
// as when there are too many redirects.
struct Fetched {
    CURLcode code;
    long status;
};

Fetched fetch(const std::string& url, const HttpPolicy& policy, Redirects redirects = Redirects::follow) {
    CurlEasy easy = makeEasy();
    applyHttpPolicy(easy.get(), policy, redirects);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Without a callback curl would print the body to standard output. Returning the full size
    // reports the bytes as taken, since another count aborts the transfer. The plus turns the
    // lambda into a plain function pointer, which the variadic setopt needs.
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return {code, status};
}

// "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers 200 with a cookie on every hop.
HttpResponse hops(const HttpRequest& request, const std::string& base) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (request.target.rfind("/hop/", 0) == 0) {
        const int n = std::stoi(request.target.substr(5));
        HttpResponse response = HttpResponse::text(n == 0 ? 200 : 302, "hop");
        response.headers.emplace_back("Set-Cookie", "tracker=1; Path=/");
        if (n > 0) response.headers.emplace_back("Location", base + "/hop/" + std::to_string(n - 1));
        return response;
    }
    if (request.target == "/to-ftp") {
        HttpResponse response = HttpResponse::text(301);
        response.headers.emplace_back("Location", "ftp://127.0.0.1/file");
        return response;
    }
    if (request.target == "/to-elsewhere") {
        HttpResponse response = HttpResponse::text(307);
        // Takes the port from behind the last colon of the base. The .invalid domain is reserved
        // and never resolves, so an answer can come only if the connection is steered to the
        // loopback server.
        response.headers.emplace_back("Location", "http://forbidden.invalid:" + base.substr(base.rfind(':') + 1) + "/hop/0");
        return response;
    }
    return HttpResponse::text(404);
}

TEST(HttpPolicy, RedirectsCookiesAndLoopbackConfinement) {
    std::string base;
    // The handler holds base by reference because the address is known only once the server
    // exists. Base must be filled before the first request and be declared before the server, so
    // that it outlives it.
    LoopbackHttpServer server([&base](const HttpRequest& request) { return hops(request, base); });
    base = server.url();
    const HttpPolicy loopback{.allowLoopbackHttp = true};

    // Ten redirects are the most allowed: /hop/10 takes exactly ten and ends at /hop/0, while
    // /hop/11 below needs one more and fails.
    const Fetched ten = fetch(server.url("/hop/10"), loopback);
    EXPECT_EQ(ten.code, CURLE_OK);
    EXPECT_EQ(ten.status, 200);
    // Each hop sets a cookie valid for the whole site, so a cookie engine left on would send it
    // back from the second request on.
    for (const HttpRequest& request : server.requests()) EXPECT_FALSE(request.header("cookie")) << request.target;

    EXPECT_EQ(fetch(server.url("/hop/11"), loopback).code, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(fetch(server.url("/to-ftp"), loopback).code, CURLE_UNSUPPORTED_PROTOCOL);

    // A redirect to another host still lands on 127.0.0.1 under the test option.
    server.resetStatistics();
    EXPECT_EQ(fetch(server.url("/to-elsewhere"), loopback).status, 200);
    // The redirect and its target make two requests. A different count stops the test before the
    // second one is indexed.
    ASSERT_EQ(server.requestCount(), 2u);
    // Only the connection is confined: the Host header still names the redirect's host. A missing
    // header becomes an empty text and fails the check.
    EXPECT_EQ(server.requests()[1].header("host").value_or("").rfind("forbidden.invalid:", 0), 0u);

    // Reported, not followed, when the caller checks targets itself.
    EXPECT_EQ(fetch(server.url("/hop/3"), loopback, Redirects::report).status, 302);

    // Without the test option plain http is never spoken.
    server.resetStatistics();
    EXPECT_EQ(fetch(server.url("/hop/0"), HttpPolicy{}).code, CURLE_UNSUPPORTED_PROTOCOL);
    // Refused before anything reached the server, not merely after an answer.
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace bc::net
