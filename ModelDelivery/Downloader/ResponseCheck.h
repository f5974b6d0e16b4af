#pragma once
// Whether an answer to a segment's range request may be written, judged from
// its status line and headers before any body byte is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ModelDelivery/Downloader/DownloadTypes.h"

namespace bc {

// What the header lines of one answer said. A new status line (an interim
// answer, or the next hop of a redirect) starts it afresh.
struct ResponseHead {
    int status = 0;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentLength;
    std::optional<std::string> contentEncoding;
    std::optional<std::string> location;
    bool complete = false;  // the empty line after the headers was seen

    // Takes one raw header line as curl hands it over (with its CR LF).
    void take(std::string_view line);
};

enum class Verdict {
    accept,     // write the body
    temporary,  // retry later, without limit (408, 425, 429, 5xx)
    unusable,   // retry later, but an answer that can never succeed as it is: counted
    permanent,  // unavailable(status)
    redirect,   // follow `location` when the rules allow it
};

// 200 only for a segment that is the whole file; 206 only with the exact
// "bytes first-last/size"; either with a Content-Length, when given, equal
// to the segment's length and no Content-Encoding other than identity.
Verdict judge(const ResponseHead& head, const Segment& segment, std::int64_t fileBytes);

}  // namespace bc
