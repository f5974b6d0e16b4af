/*
 * Recognises a full disk or an exhausted quota by its error code, and raises the failure that
 * stands for both.
 */
#include "Processing/Store/StoreDiskSpace.h"

#include <cerrno>

#include "Processing/Media/MediaFailure.h"

namespace bc {

bool isDiskFull(const SystemFailure& failure) noexcept {
    return failure.code() == ENOSPC || failure.code() == EDQUOT;
}

void throwStoreDiskSpace() { throw MediaFailure::diskSpace(MediaFailure::Place::computer); }

}  // namespace bc
