#include "ModelDelivery/Downloader/DownloadTypes.h"

#include <system_error>

#include "ModelDelivery/Downloader/DownloadStrings.h"
#include "platform/text/Format.h"

namespace bc {

using namespace download_strings;

DownloadFailure DownloadFailure::notEnoughSpace(std::int64_t needed, std::int64_t available) {
    DownloadFailure failure(Kind::notEnoughSpace, std::string(kNotEnoughSpaceStart) + formatByteCount(needed) +
                                                      kNotEnoughSpaceMiddle + formatByteCount(available) +
                                                      kNotEnoughSpaceEnd);
    failure.needed_ = needed;
    failure.available_ = available;
    return failure;
}

DownloadFailure DownloadFailure::unavailable(int status) {
    DownloadFailure failure(Kind::unavailable,
                            std::string(kUnavailableStart) + formatInteger(status) + kUnavailableEnd);
    failure.status_ = status;
    return failure;
}

DownloadFailure DownloadFailure::corrupted(std::string path) {
    DownloadFailure failure(Kind::corrupted, kCorrupted);
    failure.detail_ = std::move(path);
    return failure;
}

DownloadFailure DownloadFailure::storage(std::string text) {
    DownloadFailure failure(Kind::storage, std::string(kStorageStart) + text + kStorageEnd);
    failure.detail_ = std::move(text);
    return failure;
}

DownloadFailure DownloadFailure::storageErrno(int code) {
    return storage(std::generic_category().message(code));
}

DownloadFailure DownloadFailure::notSetUp() { return DownloadFailure(Kind::notSetUp, kNotSetUp); }

}  // namespace bc
