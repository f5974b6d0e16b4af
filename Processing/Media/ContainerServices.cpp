/*
 * Fills a ContainerServices table with lambdas that call the readers compiled in and copy their
 * results into the plain structs of the header, so that callers need no reader header. A reader
 * left out of the build leaves its functions unset, while classify is set in every build.
 * Exceptions of the readers leave these functions unchanged; the caller passes them to classify,
 * which turns the known ones into a sentence.
 */
#include "Processing/Media/ContainerServices.h"

#include <cmath>

#include <limits>

// The container readers are wired in when this build has them.
#ifdef BC_WITH_OPUS_FILE
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#endif
#ifdef BC_WITH_MATROSKA
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#endif

namespace bc {

ContainerServices realContainerServices() {
    ContainerServices services;
#ifdef BC_WITH_OPUS_FILE
    // Captured by value below, as the stored functions outlive this call.
    auto summary = [](const OpusFileInfo& info) {
        return OpusStreamInfo{info.container == OpusContainerKind::webm, info.channels, info.frames, info.hasVideo};
    };
    services.opusHandles = [](const std::filesystem::path& path) { return OpusFile::handles(path); };
    services.opusInfo = [summary](const std::filesystem::path& path) { return summary(OpusFile::info(path)); };
    services.opusDecode = [summary](const std::filesystem::path& path, const std::filesystem::path& output,
                                    const CancellationCheck& check) { return summary(OpusFile::decode(path, output, check)); };
#endif
#ifdef BC_WITH_MATROSKA
    services.matroskaHandles = [](const std::filesystem::path& path) { return Matroska::handles(path); };
    services.matroskaInfo = [](const std::filesystem::path& path) {
        const MatroskaInfo info = Matroska::info(path);
        ContainerInfo result;
        result.docType = info.docType;
        result.duration = info.duration;
        // A value too wide for int must not wrap into a plausible one (a type of
        // 2^32 + 2 would become audio): it counts as unknown (type, size) or as
        // no channels, which the channel check refuses.
        const auto narrow = [](auto value) {
            return value >= 0 && value <= std::numeric_limits<int>::max() ? static_cast<int>(value) : 0;
        };
        // The values are matched to ContainerTrack's fields by position, so a field added there
        // must be added here in the same place. The number is not narrowed: the media service
        // leaves out a track whose number does not fit 32 bits.
        for (const auto& track : info.tracks)
            result.tracks.push_back(ContainerTrack{static_cast<std::int64_t>(track.number), narrow(track.type), track.codec,
                                                   narrow(track.channels), static_cast<double>(track.sampleRate), track.name,
                                                   track.language, narrow(track.width), narrow(track.height)});
        return result;
    };
    services.matroskaCodecName = [](const std::string& codec) { return std::string(Matroska::codecName(codec)); };
    services.matroskaExtractAudio = [](const std::filesystem::path& path, std::int64_t track, const std::filesystem::path& folder,
                                       const CancellationCheck& check) {
        const auto extracted = Matroska::extractAudio(path, track, folder, check);
        // Also filled by position: the packets start empty and the codec unset, and both are
        // filled below where the reader gave them.
        ExtractedTrackAudio result{extracted.file, extracted.isDecoded48k, static_cast<std::int64_t>(extracted.leadNanoseconds), {}, std::nullopt,
                                   extracted.othersRun};
        result.packets.reserve(extracted.frames.size());
        for (const Matroska::PlacedFrame& frame : extracted.frames) result.packets.push_back({frame.offset, frame.size, frame.nanoseconds});
        // Without a bare codec the field stays unset, and the media service then opens the decoder
        // without one. The rate is rounded, not cut: 44,099.9999 becomes 44,100.
        if (!extracted.bareCodec.empty())
            result.codec = media::StreamCodec{extracted.bareCodec, std::vector<std::uint8_t>(extracted.codecPrivate.begin(), extracted.codecPrivate.end()),
                                              static_cast<int>(std::lround(extracted.sampleRate)), extracted.channels};
        return result;
    };
#endif
    // Rethrows the error to learn its type, so `error` must hold an exception; a null pointer here
    // is undefined behaviour.
    services.classify = [](std::exception_ptr error) -> std::optional<ContainerFailureInfo> {
        try {
            std::rethrow_exception(error);
#ifdef BC_WITH_OPUS_FILE
        } catch (const OpusFileFailure& failure) {
            // notOpus makes the media service try the file with FFmpeg before it reports this
            // sentence. A Matroska failure never asks for that.
            return ContainerFailureInfo{failure.description(), failure.failureCase() == OpusFileFailure::Case::notOpus};
#endif
#ifdef BC_WITH_MATROSKA
        } catch (const MatroskaFailure& failure) {
            return ContainerFailureInfo{failure.description(), false};
#endif
        } catch (...) {
        }
        // Reached for an error of another type. It is swallowed only here: the caller still holds
        // it and can rethrow it.
        return std::nullopt;
    };
    return services;
}

}  // namespace bc
