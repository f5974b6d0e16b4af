/*
 * Performs one blocking GET and returns its status and body from memory. Two libcurl callbacks
 * share a Transfer on httpGet's stack: one collects the body, the other polls for cancellation.
 * Each stops the transfer through its return value and records why, and httpGet turns that record
 * into an exception afterwards.
 */
#include "platform/net/HttpGet.h"

#include <exception>

#include "platform/net/Curl.h"

namespace bc::net {

namespace {

struct Transfer {
    std::string body;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    const CancellationCheck* cancelled = nullptr;
    std::exception_ptr cancellation;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    // With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 is refused whole.
    if (transfer.body.size() + bytes > transfer.maxBody) {
        transfer.tooLarge = true;
        return 0;  // ends the transfer
    }
    transfer.body.append(data, bytes);
    return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    try {
        (*transfer.cancelled)();
    } catch (...) {
        // Kept for httpGet to rethrow, since an exception must not unwind through libcurl's C
        // frames.
        transfer.cancellation = std::current_exception();
        return 1;  // aborts
    }
    return 0;
}

// curl_easy_setopt is variadic and converts nothing, so Value must be exactly the type the option
// reads; hence 1L and the cast to long.
template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw HttpGetFailure("The request could not be set up.");
}

}  // namespace

HttpGetReply httpGet(const std::string& url, const HttpGetOptions& options, const CancellationCheck& cancelled) {
    if (!isAllowedUrl(url, options.policy)) throw HttpGetFailure("The address is not allowed.");
    cancelled();
    auto easy = makeEasy();
    applyHttpPolicy(easy.get(), options.policy);
    // Whatever the policy allows for the first request, redirects go to https only.
    set(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    Transfer transfer;
    transfer.maxBody = options.maxBody;
    transfer.cancelled = &cancelled;
    set(easy.get(), CURLOPT_URL, url.c_str());
    set(easy.get(), CURLOPT_HTTPGET, 1L);
    set(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(easy.get(), CURLOPT_WRITEFUNCTION, &receive);
    set(easy.get(), CURLOPT_WRITEDATA, &transfer);
    set(easy.get(), CURLOPT_NOPROGRESS, 0L);
    set(easy.get(), CURLOPT_XFERINFOFUNCTION, &progress);
    set(easy.get(), CURLOPT_XFERINFODATA, &transfer);
    const CURLcode result = curl_easy_perform(easy.get());
    // Both deliberate stops also make curl report an error, so the recorded reasons are looked at
    // before the result code.
    if (transfer.cancellation) std::rethrow_exception(transfer.cancellation);
    if (transfer.tooLarge) throw HttpGetFailure("The reply is too large.");
    if (result != CURLE_OK) throw HttpGetFailure(curl_easy_strerror(result));
    HttpGetReply reply;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(transfer.body);
    return reply;
}

}  // namespace bc::net
