#include "Processing/Media/MediaFailure.h"

#include <fmt/format.h>

#include "Processing/Media/MediaStrings.h"

namespace bc {

MediaFailure MediaFailure::unsupported(std::string text) { return MediaFailure(Kind::unsupported, std::move(text)); }

MediaFailure MediaFailure::diskSpace(Place place) {
    std::string_view where = strings::kMediaPlaceComputer;
    if (place == Place::destination) where = strings::kMediaPlaceDestination;
    if (place == Place::computerOrDestination) where = strings::kMediaPlaceComputerOrDestination;
    return MediaFailure(Kind::diskSpace, fmt::format(strings::kMediaDiskSpace, where), place);
}

MediaFailure MediaFailure::noAudio() { return MediaFailure(Kind::noAudio, std::string(strings::kMediaNoAudio)); }
MediaFailure MediaFailure::unavailable() { return MediaFailure(Kind::unavailable, std::string(strings::kMediaUnavailable)); }
MediaFailure MediaFailure::invalidVideo() { return MediaFailure(Kind::invalidVideo, std::string(strings::kMediaInvalidVideo)); }
MediaFailure MediaFailure::access() { return MediaFailure(Kind::access, std::string(strings::kMediaAccess)); }
MediaFailure MediaFailure::sourceAccess() { return MediaFailure(Kind::sourceAccess, std::string(strings::kMediaSourceAccess)); }

}  // namespace bc
