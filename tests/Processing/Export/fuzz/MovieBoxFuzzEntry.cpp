/*
 * Feeds one byte string to two sets of readers. The sample table and edit list readers take it
 * first, for track numbers 1 to 3; then the whole-file parser does, and its tracks are queried and
 * the movie matched against itself. The results are thrown away.
 */
#include "tests/Processing/Export/fuzz/MovieBoxFuzzEntry.h"

#include <span>

#include "Processing/Export/VideoRemux.h"
#include "platform/media/MovieEdits.h"
#include "platform/media/SampleTableSteps.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::testing {

int movieBoxFuzzOne(const std::uint8_t* data, std::size_t size) {
    // The decoder's own reading of a sample table that steps back.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (int track = 1; track <= 3; ++track)
        if (auto steps = media::SampleTableSteps::fromBytes(bytes, track)) {
            // The cap ends the loop however long a table the bytes claim; the steps cycle through
            // 1 to 7.
            for (int i = 0; i < 4096 && !steps->ended(); ++i) steps->advance(i % 7 + 1);
            (void)steps->total();
        }
    // The decoder's own reading of edit lists and the movie's shared offset.
    for (int track = 1; track <= 3; ++track)
        if (auto edits = media::movieEditsFromBytes(bytes, track)) (void)edits->inMediaOrder();
    // Only the parser's part is covered, so a throw from the readers above escapes.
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
