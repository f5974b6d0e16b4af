#include "Processing/Media/ContainerServices.h"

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
        for (const auto& track : info.tracks)
            result.tracks.push_back(ContainerTrack{static_cast<std::int64_t>(track.number), static_cast<int>(track.type), track.codec,
                                                   static_cast<int>(track.channels), static_cast<double>(track.sampleRate), track.name,
                                                   track.language, static_cast<int>(track.width), static_cast<int>(track.height)});
        return result;
    };
    services.matroskaCodecName = [](const std::string& codec) { return std::string(Matroska::codecName(codec)); };
    services.matroskaExtractAudio = [](const std::filesystem::path& path, std::int64_t track, const std::filesystem::path& folder,
                                       const CancellationCheck& check) {
        const auto extracted = Matroska::extractAudio(path, track, folder, check);
        return ExtractedTrackAudio{extracted.file, extracted.isDecoded48k, static_cast<std::int64_t>(extracted.leadNanoseconds)};
    };
#endif
    services.classify = [](std::exception_ptr error) -> std::optional<ContainerFailureInfo> {
        try {
            std::rethrow_exception(error);
#ifdef BC_WITH_OPUS_FILE
        } catch (const OpusFileFailure& failure) {
            return ContainerFailureInfo{failure.description(), failure.failureCase() == OpusFileFailure::Case::notOpus};
#endif
#ifdef BC_WITH_MATROSKA
        } catch (const MatroskaFailure& failure) {
            return ContainerFailureInfo{failure.description(), false};
#endif
        } catch (...) {
        }
        return std::nullopt;
    };
    return services;
}

}  // namespace bc
