#include "Processing/Export/MediaExport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/DestinationLimits.h"
#include "Processing/Export/ExportPaths.h"
#include "Processing/Media/MediaFailure.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

int channelsOf(const PreparedMedia& prepared) {
    for (const auto& track : prepared.info().audioTracks)
        if (track.id == prepared.trackID()) return track.channels;
    return 1;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Work folder "VeskExport-<UUID>" (mode 0700) under the temporary root; with
// its contents it is removed on every way out.
fs::TemporaryFolder makeWorkFolder() { return fs::TemporaryFolder::create("VeskExport-"); }

// Where a failure of the work happened: our own work files on this computer
// (before the move), or the destination (while moving into place).
struct FailureSite {
    bool moving = false;
    // A work folder of ours (the export's, the recording's) vanished.
    bool workGone = false;
    std::size_t nameBytes = 255;
};

// File-system errors of the work become the sentences the user can act on;
// none carries a path (our temporary ones mean nothing to the user).
[[noreturn]] void translateSystem(int code, const FailureSite& site) {
    const MediaFailure::Place place = site.moving ? MediaFailure::Place::destination : MediaFailure::Place::computer;
    switch (code) {
        case ENOSPC:
        case EDQUOT:
            throw MediaFailure::diskSpace(place);
        case ENAMETOOLONG:
            if (site.moving) throw MediaFailure::nameTooLong(site.nameBytes);
            break;
        case ENOENT:
            if (!site.moving) throw MediaFailure::workFiles();
            throw MediaFailure::access();
        case EACCES:
        case EPERM:
        case EROFS:
            if (site.moving) throw MediaFailure::access();
            break;
        default:
            break;
    }
    throw MediaFailure::writeFailed(place, code);
}

[[noreturn]] void translate(std::exception_ptr error, const FailureSite& site) {
    if (site.workGone) throw MediaFailure::workFiles();
    try {
        std::rethrow_exception(error);
    } catch (const SystemFailure& failure) {
        translateSystem(failure.code(), site);
    } catch (const std::filesystem::filesystem_error& failure) {
        translateSystem(failure.code().value(), site);
    }
}

}  // namespace

bool MediaExport::polishedRender(const ExportSettings& settings) const {
    // Polish is rendered on the real road only, and never for the fast
    // model's unmixed original.
    return enhancement_ && settings.polish.enabled && !(settings.model == SpeechModel::fast && settings.amount <= 0);
}

void MediaExport::holdMatroskaCeiling(const PreparedMedia& prepared, const std::filesystem::path& cleaned,
                                      const std::filesystem::path& output, const std::filesystem::path& work, int rate,
                                      const CodecCeiling::Figures& first, const ProcessingProgressCallback& progress,
                                      const CancellationCheck& cancelled) const {
    double fraction = 0.8;
    // Copy 0 is `output`; the new ones lie in the work folder until one is kept.
    std::vector<std::unique_ptr<RemovedOnExit>> copies;
    // Each copy's decoded figures, measured on the decode its output check made.
    std::vector<CodecCeiling::Figures> decodedFigures{first};
    const auto fileOf = [&](int n) { return n == 0 ? output : copies[static_cast<std::size_t>(n - 1)]->path(); };
    CodecCeiling::LoudnessKeeper keeper(cleaned, std::nullopt, cancelled);
    CodecCeiling::Steps steps;
    steps.keepLoudness = [&](double ceiling) { return keeper.at(ceiling); };
    steps.decodedPeak = [&](int n) {
        if (static_cast<std::size_t>(n) >= decodedFigures.size()) throw AudioFailure(AudioFailure::Kind::invalidOutput);
        return decodedFigures[static_cast<std::size_t>(n)].truePeakDB;
    };
    steps.drop = [&](int n) {
        std::error_code ignored;
        std::filesystem::remove(fileOf(n), ignored);
    };
    steps.encode = [&](const CodecCeiling::Limit& limit, int n) {
        const RemovedOnExit limited(work / ("limited-" + fs::uuidString() + ".caf"));
        CodecCeiling::writeLimited(cleaned, limit, limited.path(), cancelled);
        copies.push_back(std::make_unique<RemovedOnExit>(work / ("copy-" + fs::uuidString() + output.extension().string())));
        steps_.replaceMatroskaAudio(prepared.info().url, prepared.trackID(), limited.path(), fileOf(n), rate, cancelled,
                                    [&](const std::filesystem::path& decoded) {
                                        decodedFigures.push_back(CodecCeiling::measure(decoded, cancelled));
                                    });
        fraction += (0.95 - fraction) / 2;
        if (progress) progress(ProcessingProgress{ProcessingProgress::Stage::writing, fraction});
    };
    const double ceilingDB = PolishSettings::defaultCeilingDB;
    const CodecCeiling::Outcome kept = CodecCeiling::hold(
        ceilingDB, ceilingDB - CodecCeiling::allowance(CodecCeiling::Codec::opus, rate, channelsOf(prepared)).marginDB, steps,
        cancelled);
    if (kept.encode != 0) std::filesystem::rename(fileOf(kept.encode), output);
    if (!kept.held && progress) progress(ProcessingProgress{ProcessingProgress::Stage::writing, 0.95, kept.peakDB});
    if (progress && static_cast<std::size_t>(kept.encode) < decodedFigures.size()) {
        ProcessingProgress stated{ProcessingProgress::Stage::writing, 0.95};
        stated.written = decodedFigures[static_cast<std::size_t>(kept.encode)];
        progress(stated);
    }
}

MediaExport::MediaExport(const MediaService& media, EnhancementService& enhancement)
    : media_(media),
      enhancement_(&enhancement),
      steps_{{},
             [](const std::filesystem::path& source, std::int32_t track, const std::filesystem::path& wav,
                const std::filesystem::path& output, int rate, const CancellationCheck& cancelled,
                const Matroska::DecodedAudioSink& decoded) {
                 Matroska::replaceAudio(source, track, wav, output, rate, cancelled, decoded);
             },
             {}} {}

MediaExport::MediaExport(const MediaService& media, Steps steps) : media_(media), steps_(std::move(steps)) {}

std::uint64_t MediaExport::cleanedBytes(const PreparedMedia& prepared) {
    // The prepared length, not the described duration (0 for some Matroska files).
    const auto frames = static_cast<std::uint64_t>(std::max<std::int64_t>(prepared.frames(), 0));
    return multiply(multiply(frames, static_cast<std::uint64_t>(std::max(channelsOf(prepared), 1))), 4);
}

void MediaExport::run(const PreparedMedia& prepared, const ExportSettings& settings, const CancellationCheck& cancelled) const {
    const MediaDescription& info = prepared.info();
    const std::filesystem::path& destination = settings.destination;
    prepared.checkSource();
    if (fs::existsNoFollow(destination) || samePath(destination, info.url)) throw AudioFailure(AudioFailure::Kind::destinationExists);

    // Always checked: no environment switches this off.
    const std::filesystem::path parent = destination.parent_path().empty() ? "." : destination.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0) throw MediaFailure::access();

    const std::uint64_t need = cleanedBytes(prepared);
    std::error_code sizeError;
    const std::uint64_t sourceSize = std::filesystem::file_size(info.url, sizeError);
    // A kept movie (about the source's size) is written in the work folder
    // under the temporary root before it moves: it is reserved there too.
    const std::uint64_t movie = settings.video && !sizeError ? sourceSize : 0;
    media_.ensureFreeSpace(fs::temporaryRoot(), add(add(multiply(need, 3), 32'000'000), movie));
    media_.ensureFreeSpace(parent, add(add(need, 16'000'000), movie));

    const std::string extension = lowerExtension(destination);
    const bool matroska = info.matroskaDocType.has_value();
    if (settings.video) {
        const std::vector<std::string> movie = matroska ? std::vector<std::string>{"mkv", "webm"} : std::vector<std::string>{"mp4", "mov"};
        if (!listed(movie, extension)) throw AudioFailure(AudioFailure::Kind::invalidSettings);
        if (info.videoExportIssue) throw MediaFailure::unsupported(*info.videoExportIssue);
    } else if (!listed(AudioExportFormat::extensions(), extension)) {
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    }
    // What the destination's file system cannot store fails now, not at the
    // move after all the work. WAV holds the float samples; a movie about
    // the source; the compressed formats stay far below any limit.
    const DestinationLimits limits = DestinationLimits::of(parent);
    const std::uint64_t expected = settings.video ? movie : extension == "wav" ? add(need, 4096) : 0;
    checkDestination(destination, limits, expected);
    // Copies beside the destination that a killed run left there.
    removeStaleWorkBeside(parent);

    std::optional<fs::TemporaryFolder> work;
    FailureSite site;
    site.nameBytes = static_cast<std::size_t>(limits.nameBytes);
    try {
        work.emplace(makeWorkFolder());
        const RemovedOnExit output(work->path() / ("cleaned." + extension));
        const RemovedOnExit aac(prepared.folder() / ("export-" + fs::uuidString() + ".m4a"));
        const RemovedOnExit wav(prepared.folder() / ("export-" + fs::uuidString() + ".wav"));
        if (settings.video && !info.hasVideo) throw MediaFailure::invalidVideo();
        // A copy its check would refuse for what the source is fails now,
        // not after the cleaning.
        if (settings.video && matroska) {
            try {
                Matroska::requireCopyable(info.url, prepared.trackID());
            } catch (const MatroskaFailure& failure) {
                throw MediaFailure::unsupported(failure.description());
            }
        } else if (settings.video) {
            VideoRemux::requireCopyable(info.url, output.path());
        }

        RenderRequest request;
        request.source = prepared.pcm();
        request.destination = !settings.video ? output.path() : matroska ? wav.path() : aac.path();
        request.weights = settings.weights;
        request.model = settings.model;
        request.amount = settings.amount;
        request.sourceIsPrepared = true;
        request.cacheKey = prepared.cacheKey();
        request.polish = settings.polish;
        request.opusQuality = settings.video ? OpusQuality::standard : settings.opusQuality;
        const int matroskaRate = channelsOf(prepared) < 2 ? 128'000 : 160'000;
        if (settings.video && matroska)
            request.laterCodec = CodecCeiling::allowance(CodecCeiling::Codec::opus, matroskaRate, channelsOf(prepared));
        request.progress = settings.progress;
        // A kept picture is put back after the render: the render's writing
        // is the first four fifths of the export's.
        if (settings.video && settings.progress)
            request.progress = [outer = settings.progress](const ProcessingProgress& report) {
                ProcessingProgress scaled = report;
                if (scaled.stage == ProcessingProgress::Stage::writing) scaled.fraction *= 0.8;
                outer(scaled);
            };
        render(request, cancelled);
        prepared.checkSource();

        if (settings.video && matroska) {
            const int rate = matroskaRate;
            try {
                // The copy's output check decodes it; a polished one is measured on that decode.
                const bool ceilingChecked = polishedRender(settings) && ceilingCheck_;
                std::optional<CodecCeiling::Figures> first;
                steps_.replaceMatroskaAudio(info.url, prepared.trackID(), wav.path(), output.path(), rate, cancelled,
                                            [&](const std::filesystem::path& decoded) {
                                                if (ceilingChecked) first = CodecCeiling::measure(decoded, cancelled);
                                            });
                if (ceilingChecked) {
                    if (!first) throw AudioFailure(AudioFailure::Kind::invalidOutput);
                    holdMatroskaCeiling(prepared, wav.path(), output.path(), work->path(), rate, *first, settings.progress,
                                        cancelled);
                }
            } catch (const MatroskaFailure& failure) {
                throw MediaFailure::unsupported(failure.description());
            } catch (const OpusFileFailure& failure) {
                throw MediaFailure::unsupported(failure.description());
            }
        } else if (settings.video) {
            VideoRemux::exportVideo(prepared, aac.path(), output.path(), cancelled, steps_.video);
            if (settings.progress) settings.progress(ProcessingProgress{ProcessingProgress::Stage::writing, 0.9});
            VideoRemux::verifyVideo(info.url, output.path());
        }
        // What the copy read must be the recording as it was prepared: one
        // cut, extended or rewritten meanwhile is read consistently by
        // nothing, so the file is not finished.
        if (settings.video) prepared.checkSource();
        cancelled();
        site.moving = true;
        moveIntoPlace(output.path(), destination);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // A recording that went away or changed during the work is the
        // cause of whatever failed then (a read error, a "damaged" copy),
        // not the destination; so is a work folder another program removed.
        const std::exception_ptr error = std::current_exception();
        prepared.checkSource();
        site.workGone = (work && !fs::existsNoFollow(work->path())) || !fs::existsNoFollow(prepared.folder());
        translate(error, site);
    }
}

}  // namespace bc
