#include "Processing/Export/VideoRemux.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Processing/Export/ExportStrings.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MovieEdits.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/mediaexport/Mp4Remux.h"

namespace bc::VideoRemux {

namespace {

using media::isobmff::Box;
using media::isobmff::Colour;
using media::isobmff::fourCC;
using media::isobmff::Movie;
using media::isobmff::Track;

media::isobmff::Movie readOrInvalid(const std::filesystem::path& path) {
    try {
        return media::isobmff::readMovie(path);
    } catch (const media::isobmff::IsoBmffFailure&) {
        throw MediaFailure::invalidVideo();
    }
}

// Boxes of a sample entry that the platform describes by keys of their own
// (colour, aspect, fields, HDR) or that may change with any copy ("btrt").
bool describedElsewhere(std::uint32_t type) {
    const std::string name = media::isobmff::fourCCText(type);
    for (const char* other : {"btrt", "colr", "pasp", "fiel", "clap", "gama", "mdcv", "SmDm", "clli", "CoLL", "amve"})
        if (name == other) return true;
    return false;
}

std::vector<Box> extensionAtoms(const Track& track) {
    std::vector<Box> atoms;
    if (track.sampleEntries.empty()) return atoms;
    for (const auto& box : track.sampleEntries.front().children)
        if (!describedElsewhere(box.type)) atoms.push_back(box);
    return atoms;
}

// The payload of the first of two equivalent boxes; the full-box header of
// the second (QuickTime's spelling) is dropped.
std::optional<std::string> hdrValue(const Track& track, std::uint32_t iso, std::uint32_t quickTime) {
    if (track.sampleEntries.empty()) return std::nullopt;
    for (const auto& box : track.sampleEntries.front().children) {
        if (box.type == iso) return box.payload;
        if (box.type == quickTime && box.payload.size() >= 4) return box.payload.substr(4);
    }
    return std::nullopt;
}

// Colour values as the platform reports them: unspecified means absent.
std::optional<int> colourValue(const Track& track, int Colour::*field) {
    Colour colour;
    if (!track.colour(colour)) return std::nullopt;
    const int value = colour.*field;
    if (value == 2) return std::nullopt;
    return value;
}

}  // namespace

bool moviesMatch(const Movie& source, const Movie& output, bool extendedPassthrough) {
    if (source.tracks.size() != output.tracks.size()) return false;
    for (std::size_t i = 0; i < source.tracks.size(); ++i)
        if (source.tracks[i].handler != output.tracks[i].handler) return false;
    constexpr double kDurationTolerance = 1.0 / 48000.0 + 0.000001;
    // A source whose movie header states no length is measured by its
    // tracks; the copy's header then rounds that to its own ticks. The
    // copy's own header must state its length.
    if (!output.headerUsable()) return false;
    const double tolerance = kDurationTolerance + (source.headerUsable() ? 0.0 : 1.0 / output.timescale);
    if (std::fabs(source.lengthSeconds() - output.durationSeconds()) > tolerance) return false;

    const Track* a = source.firstTrackOf(fourCC("vide"));
    const Track* b = output.firstTrackOf(fourCC("vide"));
    if (!a || !b) return false;
    if (a->sampleEntries.empty() != b->sampleEntries.empty()) return false;
    if (!a->sampleEntries.empty() && a->sampleEntries.front().type != b->sampleEntries.front().type) return false;
    if (a->matrix != b->matrix) return false;
    if (!a->sampleEntries.empty()) {
        for (int Colour::*field : {&Colour::primaries, &Colour::transfer, &Colour::matrix})
            if (colourValue(*a, field) != colourValue(*b, field)) return false;
        if (extendedPassthrough) {
            if (extensionAtoms(*a) != extensionAtoms(*b)) return false;
            if (hdrValue(*a, fourCC("mdcv"), fourCC("SmDm")) != hdrValue(*b, fourCC("mdcv"), fourCC("SmDm"))) return false;
            if (hdrValue(*a, fourCC("clli"), fourCC("CoLL")) != hdrValue(*b, fourCC("clli"), fourCC("CoLL"))) return false;
            if (hdrValue(*a, fourCC("amve"), fourCC("amve")) != hdrValue(*b, fourCC("amve"), fourCC("amve"))) return false;
        }
    }
    // A difference of exactly 1 ms already fails.
    if (!(std::fabs(a->presentationStart(source.timescale) - b->presentationStart(output.timescale)) < 0.001)) return false;
    if (!(std::fabs(a->presentationDuration(source.timescale) - b->presentationDuration(output.timescale)) < 0.001)) return false;
    return true;
}

void verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output) {
    const Movie original = readOrInvalid(source);
    const Movie written = readOrInvalid(output);
    if (!moviesMatch(original, written, MediaService::extendedPassthrough.load())) throw MediaFailure::invalidVideo();
}

bool copyMatchesSource(const Movie& source, const Movie& copy) {
    // The layout, length, codec, orientation and timing, as the final check
    // sees them; the sample-entry boxes follow.
    Movie withSourceEntries = copy;
    const Track* a = source.firstTrackOf(fourCC("vide"));
    for (auto& track : withSourceEntries.tracks)
        if (a && &track == withSourceEntries.firstTrackOf(fourCC("vide")) && !track.sampleEntries.empty() &&
            !a->sampleEntries.empty() && track.sampleEntries.front().type == a->sampleEntries.front().type)
            track.sampleEntries.front().children = a->sampleEntries.front().children;
    if (!moviesMatch(source, withSourceEntries, false)) return false;
    const Track* b = copy.firstTrackOf(fourCC("vide"));
    if (!a || !b || a->sampleEntries.empty() || b->sampleEntries.empty()) return true;
    const auto& wanted = a->sampleEntries.front().children;
    for (const Box& box : b->sampleEntries.front().children) {
        if (box.type == fourCC("btrt")) continue;
        const auto same = std::find_if(wanted.begin(), wanted.end(), [&](const Box& w) { return w.type == box.type; });
        // A box the source lacks is FFmpeg's own (the repair removes it);
        // one both have must say the same.
        if (same == wanted.end()) {
            if (box.type == fourCC("colr")) return false;  // colour the source never stated
            continue;
        }
        if (box.type == fourCC("colr")) {
            for (int Colour::*field : {&Colour::primaries, &Colour::transfer, &Colour::matrix})
                if (colourValue(*a, field) != colourValue(*b, field)) return false;
            continue;
        }
        if (same->payload != box.payload) return false;
    }
    return true;
}

bool repairKeptTheRest(const Movie& source, const Movie& copy, const Movie& repaired) {
    if (copy.timescale != repaired.timescale || copy.duration != repaired.duration || copy.tracks.size() != repaired.tracks.size())
        return false;
    for (std::size_t i = 0; i < copy.tracks.size(); ++i) {
        Track before = copy.tracks[i];
        Track after = repaired.tracks[i];
        const Track* original = source.trackWithId(after.trackId);
        const bool restored = original && after.handler == fourCC("vide") && original->handler == after.handler &&
                              !original->sampleEntries.empty() && !before.sampleEntries.empty() &&
                              original->sampleEntries.front().type == before.sampleEntries.front().type;
        if (restored && after.sampleDescription != original->sampleDescription) return false;
        if (original && (after.flags != original->flags || after.volume != original->volume)) return false;
        // Everything else as FFmpeg wrote it.
        for (Track* t : {&before, &after}) {
            if (restored) t->sampleEntries.clear(), t->sampleDescription.clear();
            t->flags = 0, t->volume = 0, t->headerOffset = 0;
        }
        if (before.trackId != after.trackId || before.matrix != after.matrix || before.duration != after.duration ||
            before.hasEditList != after.hasEditList || before.edits != after.edits ||
            before.mediaTimescale != after.mediaTimescale || before.mediaDuration != after.mediaDuration ||
            before.languageCode != after.languageCode || before.handler != after.handler ||
            before.sampleDescription != after.sampleDescription || before.sampleCount != after.sampleCount ||
            before.sttsDuration != after.sttsDuration)
            return false;
    }
    return true;
}

bool cleanedAudioInPlace(const Movie& cleaned, const Movie& copy, std::uint32_t trackId, double offsetSeconds) {
    const Track* rendered = cleaned.firstTrackOf(fourCC("soun"));
    const Track* written = copy.trackWithId(trackId);
    if (!rendered || !written || written->handler != fourCC("soun") || rendered->mediaTimescale == 0 ||
        written->mediaTimescale == 0 || rendered->sampleCount != written->sampleCount)
        return false;
    // Where media time 0 plays: the empty edits, less the media time the
    // first edit that shows media starts at.
    const auto zero = [](const Track& track, std::uint32_t movieTimescale) {
        double shown = 0;
        if (track.hasEditList)
            for (const auto& edit : track.edits)
                if (edit.mediaTime != -1) {
                    shown = static_cast<double>(edit.mediaTime) / track.mediaTimescale;
                    break;
                }
        return track.presentationStart(movieTimescale) - shown;
    };
    return std::fabs(zero(*rendered, cleaned.timescale) + offsetSeconds - zero(*written, copy.timescale)) < 0.001;
}

void requireCopyable(const std::filesystem::path& source, const std::filesystem::path& output) {
    // A stream copy presents each track's media as one run: a track whose
    // edits show its media in parts would lose its cuts, and its picture
    // its step with the sound.
    for (const Track& track : readOrInvalid(source).tracks) {
        const auto shown = std::count_if(track.edits.begin(), track.edits.end(), [](const auto& edit) { return edit.mediaTime != -1; });
        if (track.hasEditList && shown > 1) throw MediaFailure::unsupported(std::string(strings::kExportVideoEditCuts));
    }
    try {
        // The copy holds every sample the movie's tables name: a file cut
        // short cannot pass its check, so it is refused before any work.
        if (media::probeMedia(source).cutShort) throw MediaFailure::unsupported(std::string(strings::kExportVideoCutShort));
        if (!media::canRemux(source, output.extension() == ".mp4"))
            throw MediaFailure::unsupported(std::string(strings::kExportContainerRefused));
    } catch (const media::MediaReadFailure&) {
        throw MediaFailure::invalidVideo();
    }
}

void exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac, const std::filesystem::path& output,
                 const CancellationCheck& cancelled, const Steps& steps) {
    const std::filesystem::path& source = prepared.info().url;
    const Movie movie = readOrInvalid(source);
    media::Mp4RemuxRequest request;
    request.source = source;
    request.replacement = cleanedAac;
    request.replacedTrackId = prepared.trackID();
    request.output = output;
    request.mp4 = output.extension() == ".mp4";
    request.movieTimescale = movie.timescale;
    for (const auto& track : movie.tracks) {
        Colour colour;
        if (!track.colour(colour)) request.tracksWithoutColour.push_back(static_cast<std::int32_t>(track.trackId));
    }
    try {
        if (!media::canRemux(source, request.mp4)) throw MediaFailure::unsupported(std::string(strings::kExportContainerRefused));
        media::remuxReplacingAudio(request, cancelled);
        if (steps.afterCopy) steps.afterCopy(output);
        const Movie copy = readOrInvalid(output);
        if (!copyMatchesSource(movie, copy)) throw MediaFailure::invalidVideo();
        // FFmpeg drops sample-description boxes it doesn't know (ambient
        // viewing, coding constraints), enables one track per media type and
        // writes full volume: the source's descriptions, flags and volumes are
        // put back, and the result must differ from the copy in nothing else.
        if (steps.repair) {
            steps.repair(output, source, movie);
        } else {
            media::isobmff::restoreVideoSampleDescriptions(output, source);
            media::isobmff::restoreTrackHeaders(output, movie.tracks);
        }
        if (!repairKeptTheRest(movie, copy, readOrInvalid(output))) throw MediaFailure::invalidVideo();
        // The cleaned track starts where the source's did: the decoded
        // frames before a late track's first sample (silence) are not shown.
        const auto id = static_cast<std::uint32_t>(prepared.trackID());
        const Track* original = movie.trackWithId(id);
        std::int64_t empty = 0;
        if (original && original->hasEditList)
            for (const auto& edit : original->edits) {
                if (edit.mediaTime != -1) break;
                empty += edit.segmentDuration;
            }
        // The decoded recording starts after a clock offset every track
        // shares (see platform/media/MovieEdits.h): its first frame plays there.
        const std::optional<media::MovieEdits> edits = media::readMovieEdits(source, static_cast<int>(id));
        const std::int64_t offset = edits && edits->movieTimescale == movie.timescale ? std::min(edits->sharedOffset, empty) : 0;
        if (empty > 0 && movie.timescale > 0 && copy.timescale == movie.timescale)
            media::isobmff::presentTrackLater(output, id, empty, offset);
        const Movie written = readOrInvalid(output);
        const Track* cleaned = written.trackWithId(id);
        const double offsetSeconds = movie.timescale > 0 ? static_cast<double>(offset) / movie.timescale : 0.0;
        if (!cleanedAudioInPlace(readOrInvalid(cleanedAac), written, id, offsetSeconds) || !original || !cleaned ||
            !(std::fabs(cleaned->presentationStart(written.timescale) - original->presentationStart(movie.timescale)) < 0.001))
            throw MediaFailure::invalidVideo();
    } catch (const media::MediaReadFailure&) {
        throw MediaFailure::invalidVideo();
    } catch (const media::isobmff::IsoBmffFailure&) {
        throw MediaFailure::invalidVideo();
    }
}

}  // namespace bc::VideoRemux
