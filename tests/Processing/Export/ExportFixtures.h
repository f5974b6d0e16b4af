#pragma once
// Fixtures of the export tests, made once per test process with ffmpeg in
// the process's private temporary root, and the oracles that re-read outputs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Media/Fixtures.h"
#include "Processing/Store/StoreTestSupport.h"

namespace bc::testing {

// A folder that lives until the test process ends.
const std::filesystem::path& fixtureFolder();

// 1 s H.264 160x90 + AAC mono, MPEG-4.
std::filesystem::path h264Mp4();
// A phone-style QuickTime movie turned by 90°: H.264 with B-frames, two AAC
// tracks (mono "eng" 48 kHz, stereo 44.1 kHz not enabled).
std::filesystem::path rotatedPhoneMov();
// HEVC tagged "hvc1", BT.2020 / PQ colour (HDR10 signalling) + AAC, MPEG-4.
std::filesystem::path hevcHdrMp4();
// The HDR10 movie with boxes FFmpeg 5.1 does not know in its sample entry:
// ambient viewing environment ("amve") and coding constraints ("ccst").
std::filesystem::path hevcUnknownBoxesMp4();
// HEVC with a Dolby Vision profile 8.1 configuration box ("dvvC").
std::filesystem::path dolbyVisionMp4();
// Harder movies: a timed-text subtitle track, a timecode track, video that
// starts 0.5 s after the audio, audio stored before the video, and HEVC
// tagged "hev1".
std::filesystem::path subtitledMp4();
std::filesystem::path chapteredMp4();
std::filesystem::path timecodeMov();
std::filesystem::path delayedVideoMp4();
std::filesystem::path audioFirstMov();
std::filesystem::path hev1Mp4();
// H.264 + Opus Matroska and VP9 + Opus WebM movies, 1 s.
std::filesystem::path matroskaMovie();
std::filesystem::path webmMovie();
// 1.5 s of speech-like stereo audio at 48 kHz as float CAF.
std::filesystem::path stereoSpeechCaf();

// MD5 of every packet of one video stream ("v:0"), from ffmpeg's framemd5.
std::vector<std::string> videoPacketDigests(const std::filesystem::path& movie, const std::string& stream = "v:0");
// The first audio stream as the ffmpeg tool decodes it on the file's own
// clock (-copyts), holes filled with silence, mono 48 kHz floats: from the
// clock's 0 (a late start stays late), or from `from` seconds on (what lies
// before is cut, silence fills up to a later start).
// `exact`: every packet placed at its stamp to the millisecond (lost packets
// become silence of their length), as a container with an exact clock
// defines it; otherwise ffmpeg's 0.1 s tolerance.
std::vector<float> timedDecode(const std::filesystem::path& file, std::optional<double> from = std::nullopt,
                               bool exact = false);

// ffprobe's duration_ts and time base denominator of one stream ("a:0").
std::int64_t probedDurationTs(const std::filesystem::path& file, const std::string& stream = "a:0");

// Appends `box` to the first video track's first sample entry, growing
// every box around it (the movie's index must follow its media data).
void addToVideoSampleEntry(const std::filesystem::path& path, const std::string& box);
// An ISO-BMFF box of `type` around `payload`.
std::string boxOf(const std::string& type, const std::string& payload);

// Half of every sample: what the export tests' fake engine makes of a
// channel, so the cleaned audio differs from the original exactly.
std::vector<float> halved(std::span<const float> in);
// An enhancement service whose stores lie in `root` / "EnhancedAudio" and
// whose fast engine is that halving fake, its loads and calls kept in `log`.
std::unique_ptr<EnhancementService> halvingEnhancement(const std::filesystem::path& root,
                                                       std::shared_ptr<storetest::EngineLog> log);

// Planar audio as one interleaved run of samples, as libebur128 takes it.
std::vector<float> interleaved(const PlanarAudio& audio);

// Stereo 48 kHz float CAF of `frames` frames: syllables every 300 ms that
// open with a 10 ms noise burst from near silence, which AAC at 192 kbit/s
// lifts by about 3 dB, far past what it does to speech.
void writeNoiseBursts(const std::filesystem::path& path, std::int64_t frames);

// Integrated loudness and true peak of a file's first audio stream by
// FFmpeg's ebur128 filter: an oracle apart from our own meter. With
// `dualMono` a mono stream counts as played on both speakers, as ours does.
struct FfmpegLoudness {
    double integratedLUFS = -999.0;
    double truePeakDB = -999.0;
};
FfmpegLoudness ffmpegLoudness(const std::filesystem::path& file, bool dualMono = false);

// Every entry (files and folders) directly in `folder` whose name starts with `prefix`.
std::vector<std::filesystem::path> entriesStartingWith(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace bc::testing
