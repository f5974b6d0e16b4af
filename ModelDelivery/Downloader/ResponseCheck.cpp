/*
 * Collects the headers of an HTTP answer and decides whether its body fits the requested segment.
 * take is fed line by line and keeps the status and four headers as text; judge then reads the
 * finished head, sorting out failures and redirects by status before it compares range, encoding
 * and length.
 */
#include "ModelDelivery/Downloader/ResponseCheck.h"

#include <cctype>
#include <charconv>

#include "platform/text/Format.h"

namespace bc {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Decimal digits only, no sign, no overflow.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    // from_chars reports values above the int64 range as an error. The digit loop before it is
    // needed because from_chars would accept a leading minus.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void ResponseHead::take(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        *this = ResponseHead{};
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        std::string_view rest = line.substr(space + 1);
        // "HTTP/1.1 206 Partial Content" gives "206". With fewer than three digits status stays 0,
        // which judge answers with permanent.
        const std::string_view code = rest.substr(0, std::min<std::size_t>(3, rest.size()));
        if (const auto value = decimal(code); value && code.size() == 3) status = static_cast<int>(*value);
        return;
    }
    const std::string_view content = trimmed(line);
    // The line that ends the headers is just CR LF and trims to nothing.
    if (content.empty()) {
        complete = true;
        return;
    }
    // Only the first colon splits, so a location value keeps the one after its scheme.
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trimmed(content.substr(0, colon));
    std::string value(trimmed(content.substr(colon + 1)));
    if (equalsIgnoringCase(name, "content-range")) contentRange = std::move(value);
    else if (equalsIgnoringCase(name, "content-length")) contentLength = std::move(value);
    else if (equalsIgnoringCase(name, "content-encoding")) contentEncoding = std::move(value);
    else if (equalsIgnoringCase(name, "location")) location = std::move(value);
}

Verdict judge(const ResponseHead& head, const Segment& segment, std::int64_t fileBytes) {
    const int status = head.status;
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) return Verdict::temporary;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        return head.location && !head.location->empty() ? Verdict::redirect : Verdict::permanent;
    }
    if (status != 200 && status != 206) return Verdict::permanent;
    // A 200 carries the file from its start, so its body would be the wrong bytes for a later or
    // shorter segment.
    if (status == 200 && !(segment.first == 0 && segment.length() == fileBytes)) return Verdict::unusable;
    if (status == 206) {
        const std::string expected = "bytes " + formatInteger(segment.first) + "-" + formatInteger(segment.last) +
                                     "/" + formatInteger(fileBytes);
        // For bytes 0 to 1023 of 4096 the text must be "bytes 0-1023/4096". A missing header is an
        // empty optional, which is unequal to any string and so refused too.
        if (head.contentRange != expected) return Verdict::unusable;
    }
    // An encoded body is not the file's own bytes, so it could not be written at the segment's
    // offsets.
    if (head.contentEncoding && !equalsIgnoringCase(*head.contentEncoding, "identity")) return Verdict::unusable;
    if (head.contentLength) {
        const auto length = decimal(*head.contentLength);
        if (!length || *length != segment.length()) return Verdict::unusable;
    }
    return Verdict::accept;
}

}  // namespace bc
