/*
 * Builds the failures of the media work: each factory pairs a kind with its sentence and, where
 * given, a place, through the private constructor. The sentences come from MediaStrings.h, except
 * in unsupported(), which takes the caller's text as it is. Each sentence is composed here and
 * stored whole.
 */
#include "Processing/Media/MediaFailure.h"

#include <fmt/format.h>

#include <cstring>

#include "Processing/Media/MediaStrings.h"

namespace bc {

MediaFailure MediaFailure::unsupported(std::string text) { return MediaFailure(Kind::unsupported, std::move(text)); }

// The place picks the words put into the sentence and is also kept for place().
MediaFailure MediaFailure::diskSpace(Place place) {
    std::string_view where = strings::kMediaPlaceComputer;
    if (place == Place::destination) where = strings::kMediaPlaceDestination;
    if (place == Place::computerOrDestination) where = strings::kMediaPlaceComputerOrDestination;
    return MediaFailure(Kind::diskSpace, fmt::format(strings::kMediaDiskSpace, where), place);
}

// These leave the place at its default, computer, which says nothing about where they arose.
MediaFailure MediaFailure::noAudio() { return MediaFailure(Kind::noAudio, std::string(strings::kMediaNoAudio)); }
MediaFailure MediaFailure::unavailable() { return MediaFailure(Kind::unavailable, std::string(strings::kMediaUnavailable)); }
MediaFailure MediaFailure::invalidVideo() { return MediaFailure(Kind::invalidVideo, std::string(strings::kMediaInvalidVideo)); }
MediaFailure MediaFailure::access() { return MediaFailure(Kind::access, std::string(strings::kMediaAccess)); }
MediaFailure MediaFailure::sourceAccess() { return MediaFailure(Kind::sourceAccess, std::string(strings::kMediaSourceAccess)); }

// The four destination checks share Kind::name, so only their sentences tell them apart, in
// operator== as well.
MediaFailure MediaFailure::nameTooLong(std::size_t bytes) {
    return MediaFailure(Kind::name, fmt::format(strings::kMediaNameTooLong, bytes), Place::destination);
}
MediaFailure MediaFailure::nameCharacters() {
    return MediaFailure(Kind::name, std::string(strings::kMediaNameCharacters), Place::destination);
}
MediaFailure MediaFailure::pathTooLong() {
    return MediaFailure(Kind::name, std::string(strings::kMediaPathTooLong), Place::destination);
}
MediaFailure MediaFailure::fileTooLarge() {
    return MediaFailure(Kind::name, std::string(strings::kMediaFileTooLarge), Place::destination);
}
MediaFailure MediaFailure::workFiles() { return MediaFailure(Kind::workFiles, std::string(strings::kMediaWorkFilesGone)); }

// `code` is the errno saved right after the failed call, as later calls may overwrite errno. A
// place other than destination gets the computer's sentence.
MediaFailure MediaFailure::writeFailed(Place place, int code) {
    const std::string_view sentence =
        place == Place::destination ? strings::kMediaDestinationWriteFailed : strings::kMediaComputerWriteFailed;
    // The sentence is chosen at run time, so fmt cannot check it while compiling: a placeholder
    // beyond the one argument would throw here.
    return MediaFailure(Kind::writeFailed, fmt::format(fmt::runtime(sentence), std::strerror(code)), place);
}

}  // namespace bc
