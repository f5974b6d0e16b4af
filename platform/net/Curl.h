#pragma once
// libcurl handles owned by RAII types, and the one global initialisation.

#include <curl/curl.h>

#include <memory>

namespace bc::net {

// curl_global_init, once per process and before any handle; thread-safe.
// Every constructor below calls it.
void initialiseCurl();

struct CurlEasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// New handles; throw bc::Failure when curl cannot make one.
CurlEasy makeEasy();
CurlMulti makeMulti();

// Appends `line` to `list` (which may be empty); throws bc::Failure on failure.
void appendHeader(CurlSlist& list, const char* line);

}  // namespace bc::net
