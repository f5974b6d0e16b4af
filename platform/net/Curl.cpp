/*
 * Starts libcurl and hands out its handles in owning pointers, turning a null or failing result
 * into an exception. Both makers pass through the same once-guard first.
 */
#include "platform/net/Curl.h"

#include <mutex>

#include "platform/errors/Failure.h"

namespace bc::net {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An exception leaves the once-flag unset, so the next call tries again.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Failure("The network library could not start.");
    });
}

CurlEasy makeEasy() {
    initialiseCurl();
    CurlEasy easy(curl_easy_init());
    if (!easy) throw Failure("The network library could not make a request.");
    return easy;
}

CurlMulti makeMulti() {
    initialiseCurl();
    CurlMulti multi(curl_multi_init());
    if (!multi) throw Failure("The network library could not start a transfer group.");
    return multi;
}

void appendHeader(CurlSlist& list, const char* line) {
    curl_slist* extended = curl_slist_append(list.get(), line);
    if (!extended) throw Failure("The network library ran out of memory.");
    (void)list.release();
    // Appending to a non-empty list returns the same head; without the release, reset would free
    // it.
    list.reset(extended);
}

}  // namespace bc::net
