#include "tests/Processing/Export/fuzz/MovieBoxFuzzEntry.h"

#include <span>

#include "Processing/Export/VideoRemux.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::testing {

int movieBoxFuzzOne(const std::uint8_t* data, std::size_t size) {
    try {
        const auto movie = media::isobmff::parseMovieFile(std::span<const std::uint8_t>(data, size));
        for (const auto& track : movie.tracks) {
            media::isobmff::Colour colour;
            (void)track.colour(colour);
            (void)track.presentationStart(movie.timescale);
            (void)track.presentationDuration(movie.timescale);
        }
        (void)VideoRemux::moviesMatch(movie, movie, true);
    } catch (const media::isobmff::IsoBmffFailure&) {
    }
    return 0;
}

}  // namespace bc::testing
