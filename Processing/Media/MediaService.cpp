#include "Processing/Media/MediaService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Media/AlignedTrackWriter.h"
#include "Processing/Media/FingerprintBuilder.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaStrings.h"
#include "platform/fs/PathExtension.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/DiskSpace.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BackgroundDecoder.h"
#include "platform/media/MediaFormats.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MediaReadFailure.h"

namespace bc {

namespace {

constexpr std::int64_t kPiece = 16384;
// Pieces the fingerprint reads ahead (about 11 s of audio).
constexpr int kFingerprintGroup = 32;
constexpr std::uint64_t kPrepareMargin = 32'000'000;
// How far (in frames) a resampled copy's length may stray from the source's
// declared length while the fingerprint is still taken as it is written.
constexpr std::int64_t kResampledLengthTolerance = 4800;
constexpr std::string_view kTimes = " × ";
constexpr std::string_view kDot = " · ";

// The code's four bytes as text, or "Video" when they are not printable ASCII.
std::string codeLabel(std::uint32_t code) {
    std::string label;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((code >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e) return "Video";
        label.push_back(static_cast<char>(c));
    }
    return label;
}

// A picture's codec by its common name, as the Matroska facts say it
// ("H.264", not the MP4 sample entry's "avc1"); the container's code for
// one without a common name here.
std::string videoCodecLabel(const media::MediaStream& video) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"h264", "H.264"}, {"hevc", "HEVC"},   {"prores", "ProRes"}, {"av1", "AV1"},      {"vp9", "VP9"},
        {"vp8", "VP8"},    {"mpeg4", "MPEG-4"}, {"mjpeg", "Motion JPEG"}, {"dnxhd", "DNxHD"},
    };
    for (const auto& [codec, name] : names)
        if (video.codecName == codec) return std::string(name);
    return codeLabel(video.codecTag);
}

bool isProRes(std::uint32_t code) {
    for (const char* name : {"ap4x", "ap4h", "apch", "apcn", "apcs", "apco"})
        if (code == MediaService::fourCharCode(name)) return true;
    return false;
}

std::optional<std::string> videoIssue(const media::MediaProbe& probe, const media::MediaStream& video,
                                      const std::filesystem::path& path, bool extended) {
    int videoCount = 0;
    bool extra = false;
    for (const auto& stream : probe.streams) {
        if (stream.kind == media::StreamKind::video) ++videoCount;
        else if (stream.kind != media::StreamKind::audio && !(extended && stream.timedMetadata)) extra = true;
    }
    if (videoCount > 1 || extra) return std::string(strings::kVideoIssueExtraTracks);
    // The copy and its check read MP4/MOV sample tables: from another
    // container a picture of a codec the copy takes is refused for its
    // container, any other for its codec.
    if (probe.formatName != media::kIsoMediaDemuxer) {
        if (video.codecName == "h264" || video.codecName == "hevc" || video.codecName == "prores")
            return fmt::format(strings::kVideoIssueContainer, media::formatLabel(probe.formatName));
        return std::string(extended ? strings::kVideoIssueCodecExtended : strings::kVideoIssueCodec);
    }
    // The copy and its check read one sample table per track.
    if (probe.fragmented) return std::string(strings::kVideoIssueFragmented);
    const auto codecs = MediaService::passthroughCodecs();
    if (std::find(codecs.begin(), codecs.end(), video.codecTag) == codecs.end())
        return std::string(extended ? strings::kVideoIssueCodecExtended : strings::kVideoIssueCodec);
    if (extended) {
        if (lowerExtension(path) == "mp4" && isProRes(video.codecTag)) return std::string(strings::kVideoIssueProResMp4);
        return std::nullopt;
    }
    if (video.transfer != media::TransferFunction::other) return std::string(strings::kVideoIssueHdr);
    return std::nullopt;
}

// A URL other than file:// is refused; a file URL becomes its path.
std::filesystem::path localPath(const std::string& location) {
    const auto scheme = location.find("://");
    const bool looksLikeUrl = scheme != std::string::npos && scheme > 0 &&
                              std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(scheme), [](unsigned char c) {
                                  return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                              });
    if (!looksLikeUrl) return location;
    std::string lower = location.substr(0, scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "file") throw MediaFailure::unsupported(std::string(strings::kMediaNotLocalFile));
    std::string rest = location.substr(scheme + 3);
    // Only "file:///path" and "file://localhost/path" name a file here.
    if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') throw MediaFailure::unsupported(std::string(strings::kMediaNotLocalFile));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            decoded.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(rest[i]);
        }
    }
    if (decoded.find('\0') != std::string::npos) throw MediaFailure::unsupported(std::string(strings::kMediaNotLocalFile));
    return decoded;
}

template <class F>
auto mappingUnreadable(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const media::FormatNotAccepted& refused) {
        if (refused.demuxer() == "matroska,webm") throw MediaFailure::unsupported(std::string(strings::kMediaMatroskaMisnamed));
        if (refused.demuxer() == "hls" || refused.demuxer() == "concat") throw MediaFailure::unsupported(std::string(strings::kMediaPlaylist));
        throw MediaFailure::unsupported(fmt::format(strings::kMediaFormatNotAccepted, refused.label()));
    } catch (const media::MediaReadFailure&) {
        throw MediaFailure::unsupported(std::string(strings::kMediaUnreadable));
    }
}

// Copies `input` to a new `output`, shifted by `shift` frames: silence in
// front when positive, the first -shift frames dropped when negative.
void copyShifted(const std::filesystem::path& input, const std::filesystem::path& output, std::int64_t shift,
                 const CancellationCheck& cancelled) {
    media::AudioFileReader reader(input);
    media::AudioFileWriter writer(output, media::AudioFileType::caf, reader.channels(), reader.sampleRate());
    writer.writeInBackground();
    if (shift > 0) {
        for (std::int64_t left = shift; left > 0; left -= kPiece) {
            cancelled();
            writer.writeSilence(std::min(left, kPiece));
        }
    }
    std::int64_t position = shift < 0 ? std::min(reader.frames(), -shift) : 0;
    while (position < reader.frames()) {
        cancelled();
        const std::int64_t n = std::min(reader.frames() - position, kPiece);
        writer.write(AudioMedia::read(reader, position, n, cancelled));
        position += n;
    }
    writer.close();
}

// Free bytes needed to copy `input` with `shift` frames of silence in front
// (when positive) as 32-bit float, plus the margin; saturates, never wraps.
std::uint64_t shiftedCopyNeed(const std::filesystem::path& input, std::int64_t shift) {
    const media::AudioFileReader reader(input);
    const unsigned __int128 bytes = static_cast<unsigned __int128>(4) * static_cast<unsigned>(std::max(0, reader.channels())) *
                                        (static_cast<unsigned __int128>(std::max<std::int64_t>(0, reader.frames())) +
                                         static_cast<unsigned __int128>(std::max<std::int64_t>(0, shift))) +
                                    kPrepareMargin;
    return static_cast<std::uint64_t>(std::min<unsigned __int128>(bytes, std::numeric_limits<std::uint64_t>::max()));
}

// The frames of a track placed on the recording's timeline: the copy is
// padded or cut to this.
std::int64_t alignedLength(double duration) { return std::max<std::int64_t>(0, std::llround(duration * kProcessingSampleRate)); }

// The bytes the free-space check reserves for a decoded copy of `duration`
// seconds, and the most frames that copy may therefore hold: however its
// timestamps run, preparing never writes past the reservation.
double reservedBytes(double duration, int channels) {
    return std::floor(std::max(0.0, duration) * kProcessingSampleRate * channels * 4.0) + static_cast<double>(kPrepareMargin);
}
std::int64_t reservedFrames(double duration, int channels) {
    const double frames = std::floor(reservedBytes(duration, channels) / (4.0 * std::max(1, channels)));
    return frames < 0x1p62 ? static_cast<std::int64_t>(frames) : std::numeric_limits<std::int64_t>::max();
}

// Whether the file begins with an ISO base media "ftyp" box.
bool isoMediaContent(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char head[8] = {};
    return file.read(head, sizeof head) && std::string_view(head + 4, 4) == "ftyp";
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

MediaService::Dependencies::Dependencies() : availableBytes(fs::availableBytes) {}

MediaService& MediaService::shared() {
    static MediaService service;
    return service;
}

MediaService::MediaService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::uint32_t MediaService::fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) code = code << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return code;
}

std::vector<std::uint32_t> MediaService::passthroughCodecs() {
    std::vector<std::uint32_t> codes{fourCharCode("avc1"), fourCharCode("hvc1")};
    if (extendedPassthrough.load())
        for (const char* name : {"hev1", "dvh1", "dvhe", "ap4x", "ap4h", "apch", "apcn", "apcs", "apco"}) codes.push_back(fourCharCode(name));
    return codes;
}

void MediaService::checkReadable(const std::filesystem::path& path) const {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        // A link that leads back to itself is no drive to reconnect.
        if (errno == ELOOP) throw MediaFailure::unsupported(std::string(strings::kMediaLinkLoop));
        throw MediaFailure::sourceAccess();
    }
    // Only regular files: a FIFO or device would block or never end.
    if (S_ISDIR(info.st_mode)) throw MediaFailure::unsupported(std::string(strings::kMediaFolder));
    if (!S_ISREG(info.st_mode)) throw MediaFailure::unsupported(std::string(strings::kMediaNotRegularFile));
    if (::access(path.c_str(), R_OK) != 0) throw MediaFailure::sourceAccess();
}

MediaDescription MediaService::describe(const std::filesystem::path& given) const {
    const std::filesystem::path path = localPath(given.string());
    checkReadable(path);
    const auto& containers = dependencies_.containers;
    // An MP4 or M4A named .mkv or .webm is opened by its content.
    if (isoMediaContent(path)) return inspectAsset(path);
    if (containers.matroskaHandles && containers.matroskaHandles(path)) return describeMatroska(path);
    if (containers.opusHandles && containers.opusHandles(path)) return describeOpus(path);
    return inspectAsset(path);
}

void MediaService::rethrowContainerFailure(std::exception_ptr error) const {
    if (dependencies_.containers.classify)
        if (const auto failure = dependencies_.containers.classify(error)) throw MediaFailure::unsupported(failure->sentence);
    std::rethrow_exception(error);
}

MediaDescription MediaService::describeMatroska(const std::filesystem::path& path) const {
    const auto& containers = dependencies_.containers;
    ContainerInfo info;
    try {
        info = containers.matroskaInfo(path);
    } catch (...) {
        rethrowContainerFailure(std::current_exception());
    }
    std::vector<const ContainerTrack*> audio;
    const ContainerTrack* video = nullptr;
    for (const auto& track : info.tracks) {
        // A track id is 32 bits: a wider number would be truncated into
        // another track's id, so such a track is left out.
        const bool fitsId = track.number >= std::numeric_limits<std::int32_t>::min() &&
                            track.number <= std::numeric_limits<std::int32_t>::max();
        if (track.type == 2 && fitsId) audio.push_back(&track);
        if (track.type == 1 && !video) video = &track;
    }
    if (!video && containers.opusHandles && containers.opusHandles(path) && !audio.empty() && audio.front()->codec == "A_OPUS")
        return describeOpus(path);
    if (audio.empty()) throw MediaFailure::noAudio();
    auto codecName = [&](const std::string& codec) {
        return containers.matroskaCodecName ? containers.matroskaCodecName(codec) : codec.substr(std::min<std::size_t>(2, codec.size()));
    };
    MediaDescription description;
    description.url = path;
    description.duration = info.duration;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        MediaTrack track;
        track.id = static_cast<std::int32_t>(audio[i]->number);
        track.name = "Audio " + std::to_string(i + 1) + std::string(kDot) + codecName(audio[i]->codec);
        if (!audio[i]->language.empty() && audio[i]->language != "und") track.name += std::string(kDot) + audio[i]->language;
        track.channels = audio[i]->channels;
        track.sampleRate = audio[i]->sampleRate;
        description.audioTracks.push_back(std::move(track));
    }
    const std::string label = info.docType == "webm" ? "WebM" : "MKV";
    description.hasVideo = video != nullptr;
    description.videoSummary = video ? std::to_string(video->width) + std::string(kTimes) + std::to_string(video->height) +
                                           std::string(kDot) + codecName(video->codec) + std::string(kDot) + label
                                     : std::string(strings::kVideoAudioRecording);
    description.matroskaDocType = info.docType == "webm" ? "webm" : "matroska";
    return description;
}

MediaDescription MediaService::describeOpus(const std::filesystem::path& path) const {
    const auto& containers = dependencies_.containers;
    OpusStreamInfo info;
    try {
        info = containers.opusInfo(path);
    } catch (...) {
        const auto error = std::current_exception();
        const auto failure = containers.classify ? containers.classify(error) : std::nullopt;
        if (!failure) throw;
        if (failure->notOpus) {
            // Ogg Vorbis and the like: FFmpeg may read them; if not, the reader's own sentence.
            try {
                return inspectAsset(path);
            } catch (...) {
                throw MediaFailure::unsupported(failure->sentence);
            }
        }
        throw MediaFailure::unsupported(failure->sentence);
    }
    if (info.frames < 1) throw AudioFailure(AudioFailure::Kind::empty);
    MediaDescription description;
    description.url = path;
    description.duration = static_cast<double>(info.frames) / kProcessingSampleRate;
    description.audioTracks.push_back(MediaTrack{1, "Opus", info.channels, kProcessingSampleRate});
    description.videoSummary = std::string(info.hasVideo ? strings::kVideoWebmAudioOnly : strings::kVideoAudioRecording);
    description.opus = true;
    return description;
}

MediaDescription MediaService::inspectAsset(const std::filesystem::path& path) const {
    const media::MediaProbe probe = mappingUnreadable([&] { return media::probeMedia(path); });
    if (!(probe.durationSeconds > 0) || !std::isfinite(probe.durationSeconds)) throw AudioFailure(AudioFailure::Kind::empty);
    MediaDescription description;
    description.url = path;
    description.duration = probe.durationSeconds;
    const media::MediaStream* video = nullptr;
    for (const auto& stream : probe.streams) {
        if (stream.kind == media::StreamKind::video && !video) video = &stream;
        if (stream.kind != media::StreamKind::audio || !stream.decodable) continue;
        MediaTrack track;
        track.id = stream.trackId;
        track.name = "Audio " + std::to_string(description.audioTracks.size() + 1);
        if (!stream.language.empty()) track.name += std::string(kDot) + stream.language;
        track.channels = stream.channels;
        track.sampleRate = stream.sampleRate;
        description.audioTracks.push_back(std::move(track));
    }
    if (description.audioTracks.empty()) throw MediaFailure::noAudio();
    if (!video) {
        description.videoSummary = std::string(strings::kVideoAudioRecording);
        return description;
    }
    description.hasVideo = true;
    description.videoSummary = std::to_string(video->width) + std::string(kTimes) + std::to_string(video->height) + std::string(kDot) +
                               videoCodecLabel(*video);
    description.videoExportIssue = videoIssue(probe, *video, path, extendedPassthrough.load());
    return description;
}

void MediaService::ensureFreeSpace(const std::filesystem::path& folder, std::uint64_t bytes) const {
    const auto available = dependencies_.availableBytes ? dependencies_.availableBytes(folder) : std::nullopt;
    if (!available || *available >= bytes) return;
    std::error_code error;
    const bool temporary = std::filesystem::equivalent(folder, fs::temporaryRoot(), error) || folder == fs::temporaryRoot();
    throw MediaFailure::diskSpace(temporary ? MediaFailure::Place::computer : MediaFailure::Place::destination);
}

std::shared_ptr<PreparedMedia> MediaService::prepare(const std::filesystem::path& path, std::optional<std::int32_t> trackID,
                                                     const CancellationCheck& cancelled) const {
    // Taken before the first read: a recording that changes while it is
    // decoded is not the one the copy holds.
    // Its content digest settles a later doubt (only the change time moved).
    const std::optional<SourceStamp> stamp = SourceStamp::withContent(localPath(path.string()));
    try {
        return prepareStamped(path, trackID, stamp, cancelled);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // A recording cut or replaced while it was read fails as damaged or
        // unreadable; the change is the cause to name.
        if (!stamp) throw;
        switch (compareSource(*stamp, localPath(path.string()))) {
        case SourceComparison::unreadable: throw MediaFailure::sourceAccess();
        case SourceComparison::changed: throw MediaFailure::unsupported(std::string(strings::kMediaSourceChanged));
        case SourceComparison::same: break;
        }
        throw;
    }
}

std::shared_ptr<PreparedMedia> MediaService::prepareStamped(const std::filesystem::path& path, std::optional<std::int32_t> trackID,
                                                            const std::optional<SourceStamp>& stamp,
                                                            const CancellationCheck& cancelled) const {
    const MediaDescription description = describe(path);
    const MediaTrack* chosen = nullptr;
    const auto& tracks = description.audioTracks;
    if (trackID) {
        const auto found = std::find_if(tracks.begin(), tracks.end(), [&](const MediaTrack& t) { return t.id == *trackID; });
        if (found == tracks.end()) throw MediaFailure::noAudio();
        chosen = &*found;
    } else {
        const auto found = std::find_if(tracks.begin(), tracks.end(), [](const MediaTrack& t) { return t.channels == 1 || t.channels == 2; });
        if (found != tracks.end()) chosen = &*found;
        else if (!tracks.empty()) chosen = &tracks.front();
        else throw MediaFailure::noAudio();
    }
    if (chosen->channels != 1 && chosen->channels != 2) throw AudioFailure(AudioFailure::Kind::unsupportedChannels);

    // The Matroska path holds an intermediate file beside "original.caf".
    const double decodedBytes = reservedBytes(description.duration, chosen->channels);
    const double needBytes = description.matroskaDocType ? 2 * decodedBytes - static_cast<double>(kPrepareMargin) : decodedBytes;
    // A declared duration beyond any disk (a damaged header) saturates
    // rather than wrapping to a small figure.
    const std::uint64_t need = needBytes < 0x1p64 ? static_cast<std::uint64_t>(needBytes) : std::numeric_limits<std::uint64_t>::max();
    ensureFreeSpace(fs::temporaryRoot(), need);

    // Removed on every failure below by its destructor.
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskMedia-");
    const std::filesystem::path output = folder.path() / "original.caf";
    // Where the copy's length is known before it is written, the fingerprint
    // is taken as it is written; otherwise (or when the length turns out
    // otherwise) the copy is read back.
    std::optional<FingerprintBuilder> builder;
    const media::AudioFileWriter::Observer observer = [&](const std::vector<std::span<const float>>& run) {
        if (builder) builder->add(run);
    };
    mappingUnreadable([&] {
        if (description.matroskaDocType) {
            decodeMatroska(description.url, chosen->id, chosen->channels, description.duration, folder.path(), output, cancelled);
        } else if (description.opus) {
            try {
                dependencies_.containers.opusDecode(description.url, output, cancelled);
            } catch (...) {
                rethrowContainerFailure(std::current_exception());
            }
        } else if (description.hasVideo || tracks.size() > 1) {
            builder.emplace(chosen->channels, alignedLength(description.duration));
            decodeTrack(description, chosen->id, output, cancelled, observer);
        } else {
            // Without resampling the copy holds the source's frames; with it,
            // about as many as the source declares, resampled. Placed on its
            // timestamps as a movie's track is, and as long as its audio.
            const AudioInfo source = AudioMedia::info(description.url);
            if (source.sampleRate == kProcessingSampleRate) builder.emplace(source.channels, source.frames);
            else if (const double resampled = static_cast<double>(source.frames) * kProcessingSampleRate / source.sampleRate;
                     source.sampleRate > 0 && resampled < 0x1p62)
                builder.emplace(source.channels, std::llround(resampled), kResampledLengthTolerance);
            decodeTrack(description, chosen->id, output, cancelled, observer, false);
        }
    });
    cancelled();
    const AudioInfo info = AudioMedia::info(output);
    std::optional<Fingerprint> taken = builder ? builder->finish() : std::nullopt;
    if (taken && (info.frames != builder->frames() || info.channels != builder->channels())) taken.reset();
    Fingerprint print = taken ? std::move(*taken) : fingerprint(output, cancelled);
    // Every decode road ends here, so samples beyond any sound get one
    // outcome whatever the format: the copy's block peaks hold every sample's
    // magnitude (NaN and infinity are refused while decoding).
    if (std::any_of(print.waveform.begin(), print.waveform.end(), [](float peak) { return !(peak <= AudioMedia::kLargestSample); }))
        throw AudioFailure(AudioFailure::Kind::nonfiniteInput);
    std::string key = cacheKey(print.digest, info.channels, info.frames);
    auto prepared = std::make_shared<PreparedMedia>(description, chosen->id, std::move(print.waveform), std::move(folder),
                                                    info.frames, std::move(key), stamp);
    prepared->checkSource();
    return prepared;
}

void MediaService::decodeTrack(const MediaDescription& description, std::int32_t trackID, const std::filesystem::path& output,
                               const CancellationCheck& cancelled, const media::AudioFileWriter::Observer& observer,
                               bool toDescribedLength) const {
    const media::MediaProbe probe = media::probeMedia(description.url);
    const auto stream = std::find_if(probe.streams.begin(), probe.streams.end(), [&](const media::MediaStream& s) {
        return s.kind == media::StreamKind::audio && s.trackId == trackID;
    });
    const auto track = std::find_if(description.audioTracks.begin(), description.audioTracks.end(),
                                    [&](const MediaTrack& t) { return t.id == trackID; });
    if (stream == probe.streams.end() || track == description.audioTracks.end()) throw MediaFailure::noAudio();
    if (track->channels != 1 && track->channels != 2) throw AudioFailure(AudioFailure::Kind::unsupportedChannels);

    media::BackgroundDecoder decoder(std::make_unique<media::AudioStreamDecoder>(description.url, stream->index, track->channels));
    media::AudioFileWriter file(output, media::AudioFileType::caf, track->channels, kProcessingSampleRate);
    if (observer) file.observe(observer);
    file.writeInBackground();
    // A fragmented movie's times are its fragmenting muxer's: FFmpeg's puts
    // the encoder's first packet at zero and moves the rest by the picture's
    // delay, and its stated length is an estimate from the fragments. The
    // second block follows the first directly, as FFmpeg decodes it, and
    // every later one keeps its place after it (a real gap stays a gap);
    // the copy ends where the audio does.
    const bool fragmented = probe.fragmented;
    // A movie's track is as long as the movie; elsewhere the copy ends where
    // the audio does, as ffmpeg decodes it (a length estimated from the
    // timestamps of a joined MPEG-TS would be mostly silence).
    const bool movie = probe.formatName == media::kIsoMediaDemuxer;
    TrackTimeline timeline;
    timeline.clockMayJump = decoder.clockMayJump();
    timeline.exactClock = decoder.clockIsExact();
    timeline.lengthSeconds = description.duration;
    timeline.limitFrames = reservedFrames(description.duration, track->channels);
    timeline.othersRun = decoder.othersRun();
    AlignedTrackWriter writer(file, decoder.sampleRate(),
                              fragmented || !toDescribedLength || !movie ? std::nullopt : std::optional(alignedLength(description.duration)),
                              timeline);
    cancelled();
    media::DecodedAudio block;
    int blocks = 0;
    std::int64_t firstEnd = 0;  // where the first block ends, at the input rate
    std::int64_t pulledIn = 0;  // how much earlier the blocks after the first play
    while (decoder.read(block)) {
        if (fragmented && block.timed) {
            if (blocks == 0) firstEnd = block.position + static_cast<std::int64_t>(block.planar.front().size());
            if (blocks == 1) pulledIn = std::max<std::int64_t>(0, block.position - firstEnd);
            block.position -= pulledIn;
        }
        writer.add(block.planar, block.timed ? std::optional(block.position) : std::nullopt, block.lastStampAt);
        ++blocks;
        cancelled();
    }
    if (decoder.endedShort() && toDescribedLength && movie && !fragmented) {
        // A movie cut short: its track is what the file holds, not padded
        // to the movie's stated length with silence where the file stops.
        file.close();
        removeQuietly(output);
        decodeTrack(description, trackID, output, cancelled, observer, false);
        return;
    }
    writer.finish();
    file.close();
}

void MediaService::decodeMatroska(const std::filesystem::path& path, std::int64_t track, int channels, double duration,
                                  const std::filesystem::path& folder, const std::filesystem::path& output,
                                  const CancellationCheck& cancelled) const {
    ExtractedTrackAudio extracted;
    try {
        extracted = dependencies_.containers.matroskaExtractAudio(path, track, folder, cancelled);
    } catch (...) {
        rethrowContainerFailure(std::current_exception());
    }
    if (!extracted.isDecoded48k && !extracted.packets.empty()) {
        try {
            decodePlaced(extracted, channels, duration, output, cancelled);
        } catch (const media::MediaReadFailure& failure) {
            // Only a decoder's refusal is "couldn't decode"; cancellation and
            // file-system errors (a full disk) pass through as themselves.
            // A codec the system decodes whose every packet fails is damage,
            // not a codec to convert.
            removeQuietly(extracted.file);
            const bool noDecoder = failure.description().find(": no decoder for ") != std::string::npos;
            throw MediaFailure::unsupported(std::string(noDecoder ? strings::kMediaCannotDecodeExtracted : strings::kMediaAudioDamaged));
        } catch (...) {
            removeQuietly(extracted.file);
            throw;
        }
        removeQuietly(extracted.file);
        return;
    }
    std::filesystem::path decoded = extracted.file;
    if (!extracted.isDecoded48k) {
        decoded = folder / ("matroska-decoded-" + fs::uuidString() + ".caf");
        try {
            AudioMedia::convert(extracted.file, decoded, false, kProcessingSampleRate, cancelled);
        } catch (const media::MediaReadFailure&) {
            removeQuietly(decoded);
            removeQuietly(extracted.file);
            throw MediaFailure::unsupported(std::string(strings::kMediaCannotDecodeExtracted));
        } catch (...) {
            removeQuietly(decoded);
            removeQuietly(extracted.file);
            throw;
        }
    }
    const std::int64_t shift = std::llround(static_cast<double>(extracted.leadNanoseconds) * kProcessingSampleRate / 1e9);
    try {
        // The silence put in front is written too: a late first block (or a
        // hostile lead of hours) must not fill the disk.
        ensureFreeSpace(fs::temporaryRoot(), shiftedCopyNeed(decoded, shift));
        copyShifted(decoded, output, shift, cancelled);
    } catch (...) {
        if (decoded != extracted.file) removeQuietly(decoded);
        removeQuietly(extracted.file);
        throw;
    }
    if (decoded != extracted.file) removeQuietly(decoded);
    removeQuietly(extracted.file);
}

void MediaService::decodePlaced(const ExtractedTrackAudio& extracted, int channels, double duration, const std::filesystem::path& output,
                                const CancellationCheck& cancelled) const {
    media::BackgroundDecoder decoder(extracted.codec
                                         ? std::make_unique<media::AudioStreamDecoder>(extracted.file, channels, extracted.packets, *extracted.codec)
                                         : std::make_unique<media::AudioStreamDecoder>(extracted.file, channels, extracted.packets));
    media::AudioFileWriter file(output, media::AudioFileType::caf, channels, kProcessingSampleRate);
    file.writeInBackground();
    // Each block plays at its own time, as the placement rule reads the
    // container's times, and the copy ends where the audio does.
    TrackTimeline timeline;
    timeline.exactClock = decoder.clockIsExact();
    timeline.exactTolerance = decoder.exactTolerance();
    timeline.lengthSeconds = duration;
    timeline.limitFrames = reservedFrames(duration, channels);
    for (const media::StampRun& run : extracted.othersRun) {
        const auto frames = [&](std::int64_t nanoseconds) {
            return static_cast<std::int64_t>(static_cast<__int128>(nanoseconds) * std::llround(decoder.sampleRate()) / 1'000'000'000);
        };
        timeline.othersRun.push_back({frames(run.from), frames(run.to)});
    }
    AlignedTrackWriter writer(file, decoder.sampleRate(), std::nullopt, timeline);
    cancelled();
    media::DecodedAudio block;
    while (decoder.read(block)) {
        writer.add(block.planar, block.timed ? std::optional(block.position) : std::nullopt, block.lastStampAt);
        cancelled();
    }
    writer.finish();
    file.close();
}

MediaService::Fingerprint MediaService::fingerprint(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    media::AudioFileReader reader(file);
    const std::int64_t length = reader.frames();
    crypto::Sha256 digest;
    Fingerprint result;
    PeakTracker peaks(length);
    // Pieces are read a group at a time; while the next group is read, the
    // digest and the peaks of this one are taken side by side, each in the
    // pieces' order, so the result is that of one pass piece by piece.
    const auto readGroup = [&](std::int64_t position) {
        std::vector<PlanarAudio> group;
        for (int i = 0; i < kFingerprintGroup && position < length; ++i) {
            const std::int64_t n = std::min(length - position, kPiece);
            group.push_back(AudioMedia::read(reader, position, n, cancelled));
            position += n;
        }
        return group;
    };
    std::int64_t next = 0;
    std::vector<PlanarAudio> group;
    if (length > 0) {
        cancelled();
        group = readGroup(0);
        next = std::min(length, kPiece * kFingerprintGroup);
    }
    while (!group.empty()) {
        cancelled();
        std::vector<PlanarAudio> following;
        ComputePool::shared().parallelFor(3, 1, [&](std::size_t task, std::size_t) {
            if (task == 0) {
                for (const PlanarAudio& piece : group)
                    for (const auto& channel : piece) digest.update(channel.data(), channel.size() * sizeof(float));
            } else if (task == 1) {
                for (const PlanarAudio& piece : group) peaks.add(std::vector<std::span<const float>>(piece.begin(), piece.end()));
            } else if (next < length) {
                following = readGroup(next);
            }
        });
        next = std::min(length, next + kPiece * kFingerprintGroup);
        group = std::move(following);
    }
    result.waveform = peaks.finish();
    const auto bytes = digest.finish();
    result.digest = crypto::toHex(bytes);
    return result;
}

std::string MediaService::cacheKey(const std::string& digest, int channels, std::int64_t frames) {
    return crypto::sha256Hex("v2|" + digest + "|" + std::to_string(channels) + "|" + std::to_string(frames));
}

}  // namespace bc
