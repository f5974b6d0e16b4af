/*
 * Builds each kind of download failure with its finished sentence, then stores the raw numbers or
 * text beside it, so a caller can act on them without parsing the sentence.
 */
#include "ModelDelivery/Downloader/DownloadTypes.h"

#include <fmt/format.h>
#include <system_error>

#include "ModelDelivery/Downloader/DownloadStrings.h"
#include "platform/text/Format.h"

namespace bc {

using namespace download_strings;

DownloadFailure DownloadFailure::notEnoughSpace(std::int64_t needed, std::int64_t available) {
    DownloadFailure failure(Kind::notEnoughSpace,
                            fmt::format(kNotEnoughSpace, formatByteCount(needed), formatByteCount(available)));
    failure.needed_ = needed;
    failure.available_ = available;
    return failure;
}

DownloadFailure DownloadFailure::unavailable(int status) {
    DownloadFailure failure(Kind::unavailable,
                            fmt::format(kUnavailable, formatInteger(status)));
    failure.status_ = status;
    return failure;
}

DownloadFailure DownloadFailure::corrupted(std::string path) {
    DownloadFailure failure(Kind::corrupted, kCorrupted);
    failure.detail_ = std::move(path);
    return failure;
}

DownloadFailure DownloadFailure::storage(std::string text) {
    // The sentence must be formatted before text is moved into detail_ below.
    DownloadFailure failure(Kind::storage, fmt::format(kStorage, text));
    failure.detail_ = std::move(text);
    return failure;
}

// errno values are POSIX codes, which generic_category turns into text; that text then becomes
// both the detail and part of the sentence.
DownloadFailure DownloadFailure::storageErrno(int code) {
    return storage(std::generic_category().message(code));
}

DownloadFailure DownloadFailure::notSetUp() { return DownloadFailure(Kind::notSetUp, kNotSetUp); }

}  // namespace bc
