/*
 * Builds small movies and sounds by running command-line tools, and reads results back through the
 * same tools as plain numbers, digests and samples. Each movie is written under a fixed name in
 * one shared folder and reused when that name already exists, so the file itself is the cache.
 * What the encoder can't be asked for is patched into the finished file as raw bytes: a turned
 * track matrix, or extra boxes in the video sample entry. Such patches must run just once per
 * file, so those builders return early when their file is there. The other helpers supply a
 * predictable fake engine, test noise and loudness figures.
 */
#include "ExportFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::testing {

namespace {

// The name alone decides whether the tool runs: a second call with the same name and other
// arguments gets the first file back. The output path goes last on the command line, so
// `arguments` holds inputs and options only.
std::filesystem::path makeOnce(const std::string& name, const std::vector<std::string>& arguments) {
    const auto path = fixtureFolder() / name;
    if (!std::filesystem::exists(path)) {
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back(path.string());
        requireTool(command);
    }
    return path;
}

// Turns the first track header's identity matrix into a 90° rotation, the
// way phones store portrait video.
void rotateFirstTrack(const std::filesystem::path& path) {
    std::string bytes;
    {
        // The inner scope closes the reader before the same path is truncated and rewritten below.
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        bytes = buffer.str();
    }
    // Both patterns hold zero bytes, so their length of 36 is passed explicitly; without it the
    // string would end at the first zero.
    const std::string identity("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00",
                               36);
    const std::string rotated("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                              "\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x5a\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00",
                              36);
    // The search starts at the first track header because the movie header before it carries a
    // matrix of its own, which must stay as it is.
    const auto tkhd = bytes.find("tkhd");
    const auto at = bytes.find(identity, tkhd);
    ASSERT_NE(tkhd, std::string::npos);
    ASSERT_NE(at, std::string::npos);
    // Old and new matrix have the same length, so no box size or offset in the file changes.
    bytes.replace(at, identity.size(), rotated);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads four bytes, most significant first, as box sizes are stored: 00 00 01 10 gives 272. The
// cast to unsigned char keeps a byte above 0x7f from being sign-extended over the higher bits. The
// caller must make sure that four bytes are there.
std::uint32_t sizeAt(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The inverse of sizeAt: fills the four bytes from the last to the first while `v` shifts down, so
// 272 puts 10 in the last byte and 01 in the one before it.
void setSizeAt(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
}

// Offset of the first child box of `type` in [from, to), or npos.
std::size_t childBox(const std::string& bytes, std::size_t from, std::size_t to, const std::string& type) {
    // A box's size counts its own 8-byte header, so adding it lands on the next sibling. Nested
    // boxes are stepped over, not entered; callers descend by passing the inside of a box as the
    // range.
    for (std::size_t at = from; at + 8 <= to; at += sizeAt(bytes, at)) {
        // A size below 8 can't cover the header. Stopping here also prevents an endless loop on
        // size 0, which would never advance.
        if (sizeAt(bytes, at) < 8) break;
        if (bytes.compare(at + 4, 4, type) == 0) return at;
    }
    return std::string::npos;
}

}  // namespace

// The movie box follows the media data in ffmpeg's files, so no chunk
// offset moves.
void addToVideoSampleEntry(const std::filesystem::path& path, const std::string& box) {
    // The whole file is edited in memory and written back once, after all the checks have passed.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        bytes = buffer.str();
    }
    std::vector<std::size_t> chain;
    const std::size_t moov = childBox(bytes, 0, bytes.size(), "moov");
    ASSERT_NE(moov, std::string::npos);
    // Chunk offsets count from the start of the file. Bytes inserted into a movie box that lies
    // behind the media data leave them valid; in front of it, every offset would be wrong. A file
    // without media data fails here too, since npos is larger than any offset.
    ASSERT_GT(moov, childBox(bytes, 0, bytes.size(), "mdat"));
    // The loop header has no step: `trak` moves on at the end of the body, searching from the end
    // of the current track, and becomes npos after the last one.
    for (std::size_t trak = childBox(bytes, moov + 8, moov + sizeAt(bytes, moov), "trak"); trak != std::string::npos;) {
        const std::size_t end = trak + sizeAt(bytes, trak);
        const std::size_t mdia = childBox(bytes, trak + 8, end, "mdia");
        const std::size_t hdlr = childBox(bytes, mdia + 8, mdia + sizeAt(bytes, mdia), "hdlr");
        // The handler type sits 16 bytes into its box: 8 of header, 4 of version and flags, 4
        // reserved. Tracks of another type, such as sound, are passed over.
        if (bytes.compare(hdlr + 16, 4, "vide") == 0) {
            const std::size_t minf = childBox(bytes, mdia + 8, mdia + sizeAt(bytes, mdia), "minf");
            const std::size_t stbl = childBox(bytes, minf + 8, minf + sizeAt(bytes, minf), "stbl");
            const std::size_t stsd = childBox(bytes, stbl + 8, stbl + sizeAt(bytes, stbl), "stsd");
            // These are the offsets of all boxes that enclose the new one, outermost first. The
            // last is the first sample entry, which follows 8 bytes of header, 4 of version and
            // flags and 4 of entry count in the sample description.
            chain = {moov, trak, mdia, minf, stbl, stsd, stsd + 16};
            break;
        }
        trak = childBox(bytes, end, moov + sizeAt(bytes, moov), "trak");
    }
    // An empty chain means that no video track was found.
    ASSERT_EQ(chain.size(), 7u);
    // The end is taken from the old size, so the box becomes the entry's last child, after those
    // added by earlier calls.
    const std::size_t entryEnd = chain.back() + sizeAt(bytes, chain.back());
    bytes.insert(entryEnd, box);
    // The insertion point lies behind the start of every box in the chain, so their offsets still
    // hold. With a 32-byte box, an entry of 150 bytes at offset 1000 gets it at 1150 and grows to
    // 182, and the six boxes around it grow by 32 as well.
    for (const std::size_t at : chain) setSizeAt(bytes, at, sizeAt(bytes, at) + static_cast<std::uint32_t>(box.size()));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The size includes the header, so a 4-byte payload gives a box of 12 bytes. `type` has to be
// exactly four characters, or the size would not match the content.
std::string boxOf(const std::string& type, const std::string& payload) {
    std::string box(4, '\0');
    setSizeAt(box, 0, static_cast<std::uint32_t>(8 + payload.size()));
    return box + type + payload;
}

// The static initializer creates the folder on the first call; later calls return the same path.
const std::filesystem::path& fixtureFolder() {
    static const std::filesystem::path folder = [] {
        auto path = privateTemporaryRoot() / "fixtures";
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

std::filesystem::path h264Mp4() {
    return makeOnce("h264.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                 "sine=f=440:d=1:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                 "yuv420p", "-c:a", "aac", "-b:a", "64k", "-metadata", "title=Interview", "-metadata",
                                 "comment=Take two"});
}

std::filesystem::path rotatedPhoneMov() {
    const auto path = fixtureFolder() / "phone.mov";
    // makeOnce would reuse the file, but the rotation would then run again and search past the
    // matrix already turned, so an existing file has to return before both.
    if (std::filesystem::exists(path)) return path;
    // The video is mapped first, which makes its track header the first one, the one that gets
    // rotated. Clearing the second sound track's disposition removes its default flag.
    makeOnce("phone.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=30:duration=1", "-f", "lavfi", "-i",
                           "sine=f=440:d=1:sample_rate=48000", "-f", "lavfi", "-i", "sine=f=660:d=1:sample_rate=44100",
                           "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac:a:1", "2", "-metadata:s:a:0",
                           "language=eng", "-disposition:a:1", "0", "-movie_timescale", "600"});
    rotateFirstTrack(path);
    return path;
}

std::filesystem::path hevcHdrMp4() {
    const auto path = fixtureFolder() / "hevc.mp4";
    // Returning here keeps the two boxes from being appended again on a later call.
    if (std::filesystem::exists(path)) return path;
    makeOnce("hevc.mp4",
                    {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=1", "-f", "lavfi", "-i",
                     "sine=f=440:d=1:sample_rate=48000", "-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
                     "-x265-params",
                     "log-level=none:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
                     "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
                     "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-tag:v", "hvc1", "-c:a",
                     "aac", "-b:a", "64k"});
    // The HDR10 boxes a camera writes: mastering display (BT.2020 primaries,
    // D65, 1000 / 0.0001 cd/m²) and content light level (1000 / 400).
    const std::string mastering("\x84\xd0\x3e\x80\x33\x90\x86\xc4\x1d\x4c\x0b\xb8\x3d\x13\x40\x42"
                                "\x00\x98\x96\x80\x00\x00\x00\x01",
                                24);
    addToVideoSampleEntry(path, boxOf("mdcv", mastering));
    addToVideoSampleEntry(path, boxOf("clli", std::string("\x03\xe8\x01\x90", 4)));
    return path;
}

std::filesystem::path hevcUnknownBoxesMp4() {
    const auto path = fixtureFolder() / "hevc-unknown.mp4";
    if (std::filesystem::exists(path)) return path;
    // Works on a copy, so the plain HDR movie keeps its own sample entry for the tests that use
    // it. The copy already has that movie's two boxes, and the new ones follow them.
    std::filesystem::copy_file(hevcHdrMp4(), path);
    addToVideoSampleEntry(path, boxOf("amve", std::string("\x00\x00\x13\x88\x3d\x13\x40\x42", 8)));
    addToVideoSampleEntry(path, boxOf("ccst", std::string("\x00\x00\x00\x00\x7c\x00\x00\x00", 8)));
    return path;
}

std::filesystem::path dolbyVisionMp4() {
    const auto path = fixtureFolder() / "dolbyvision.mp4";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::copy_file(hev1Mp4(), fixtureFolder() / "dv-base.mp4");
    // Streams are copied, not encoded again; only the sample entry's tag changes, before the
    // configuration box is added to the new file.
    makeOnce("dolbyvision.mp4", {"-i", (fixtureFolder() / "dv-base.mp4").string(), "-c", "copy", "-tag:v", "hvc1"});
    // Version 1.0, profile 8, level 1, RPU and base layer present, compatibility 1.
    std::string config("\x01\x00\x10\x0d\x10", 5);
    // Pads the 5 bytes given with 19 zeros to the box's fixed payload of 24, which makes a box of
    // 32 bytes.
    config.resize(24, '\0');
    addToVideoSampleEntry(path, boxOf("dvvC", config));
    return path;
}

std::filesystem::path subtitledMp4() {
    const auto subtitles = fixtureFolder() / "lines.srt";
    if (!std::filesystem::exists(subtitles))
        std::ofstream(subtitles) << "1\n00:00:00,100 --> 00:00:00,800\nHello there.\n";
    // The subtitle file is the third input, hence map 2. Its one cue, from 0.1 to 0.8 s, fits
    // within the second of picture.
    return makeOnce("subtitled.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                      "sine=f=440:d=1:sample_rate=48000", "-i", subtitles.string(), "-map", "0", "-map", "1",
                                      "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                                      "aac", "-c:s", "mov_text"});
}

std::filesystem::path chapteredMp4() {
    const auto chapters = fixtureFolder() / "chapters.txt";
    if (!std::filesystem::exists(chapters))
        std::ofstream(chapters) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n";
    // The chapter file is input 2 and supplies only chapters, so it is not mapped as a stream. In
    // its time base of 1/1000 the two chapters run from 0 to 0.5 s and from 0.5 to 1 s, which
    // covers the movie.
    return makeOnce("chaptered.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                      "sine=f=440:d=1:sample_rate=48000", "-i", chapters.string(), "-map_chapters", "2", "-map",
                                      "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                                      "aac"});
}

std::filesystem::path timecodeMov() {
    return makeOnce("timecode.mov", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                     "sine=f=440:d=1:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                     "yuv420p", "-c:a", "aac", "-timecode", "01:00:00:00"});
}

std::filesystem::path delayedVideoMp4() {
    // The offset applies only to the input that follows it, the picture. That runs from 0.5 to 1.5
    // s and so ends together with the 1.5 s of sound.
    return makeOnce("delayed.mp4", {"-itsoffset", "0.5", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f",
                                    "lavfi", "-i", "sine=f=440:d=1.5:sample_rate=48000", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

std::filesystem::path audioFirstMov() {
    return makeOnce("audiofirst.mov", {"-f", "lavfi", "-i", "sine=f=440:d=1:sample_rate=48000", "-f", "lavfi", "-i",
                                       "testsrc=size=160x90:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                                       "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

std::filesystem::path hev1Mp4() {
    // No tag is requested here, unlike in the HDR movie, so the muxer's own choice stands.
    return makeOnce("hev1.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=1", "-f", "lavfi", "-i",
                                 "sine=f=440:d=1:sample_rate=48000", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "log-level=none", "-c:a", "aac"});
}

std::filesystem::path matroskaMovie() {
    return makeOnce("movie.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                  "sine=f=440:d=1:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                  "yuv420p", "-c:a", "libopus", "-b:a", "48k"});
}

std::filesystem::path webmMovie() {
    return makeOnce("movie.webm", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1", "-f", "lavfi", "-i",
                                   "sine=f=440:d=1:sample_rate=48000", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                                   "-cpu-used", "8", "-c:a", "libopus", "-b:a", "48k"});
}

std::filesystem::path stereoSpeechCaf() {
    const auto path = fixtureFolder() / "speech.caf";
    // Checked before the speech is synthesized, as makeOnce only guards the step after it.
    if (std::filesystem::exists(path)) return path;
    const auto voice = fixtureFolder() / "voice.wav";
    requireTool({"espeak-ng", "-w", voice.string(), "Cleaning speech on this computer keeps every word and every pause."});
    // Speech in both channels with a little noise under it, at 48 kHz.
    return makeOnce("speech.caf", {"-i", voice.string(), "-f", "lavfi", "-i", "anoisesrc=d=10:r=48000:a=0.02", "-filter_complex",
                                   "[0]aresample=48000,pan=stereo|c0=c0|c1=0.8*c0[v];[v][1]amix=inputs=2:duration=first[a]",
                                   "-map", "[a]", "-ac", "2", "-c:a", "pcm_f32le"});
}

// Multiplying by a power of two changes only the exponent of an ordinary float, so a test can
// expect exact values without rounding.
std::vector<float> halved(std::span<const float> in) {
    std::vector<float> out(in.begin(), in.end());
    for (float& value : out) value *= 0.5f;
    return out;
}

// The caller keeps its own shared pointer to the log, and can read from it what the engine did
// while the service runs.
std::unique_ptr<EnhancementService> halvingEnhancement(const std::filesystem::path& root,
                                                       std::shared_ptr<storetest::EngineLog> log) {
    EnhancementService::Configuration configuration;
    configuration.stores = EnhancedCache::Location{root / "EnhancedAudio", StorageProbe::system()};
    configuration.loadFastEngine = storetest::fakeLoader(std::move(log), halved);
    return std::make_unique<EnhancementService>(std::move(configuration));
}

// Takes one sample from each channel in turn: {1, 2} and {3, 4} become 1, 3, 2, 4. There must be
// at least one channel, and the first sets the length, so no other may be shorter.
std::vector<float> interleaved(const PlanarAudio& audio) {
    std::vector<float> samples;
    samples.reserve(audio.size() * audio.front().size());
    for (std::size_t i = 0; i < audio.front().size(); ++i)
        for (const auto& channel : audio) samples.push_back(channel[i]);
    return samples;
}

std::vector<std::string> videoPacketDigests(const std::filesystem::path& movie, const std::string& stream) {
    std::string text;
    // With stream copy the digests are of the stored packets, not of decoded pictures, so equal
    // lists mean that the video was passed through byte for byte.
    EXPECT_TRUE(runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-map", "0:" + stream, "-c", "copy", "-f",
                         "framemd5", "-"},
                        &text));
    std::vector<std::string> digests;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash[, side data...]
        std::istringstream fields(line);
        std::string field;
        // The empty body is intended: each round overwrites `field`, and after six it holds the
        // hash. Time stamps are left out, so a copy shifted in time still compares equal.
        for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
        }
        digests.push_back(field);
    }
    return digests;
}

std::vector<float> timedDecode(const std::filesystem::path& file, std::optional<double> from, bool exact) {
    // The filter counts its start in samples: 1.5 s becomes 72000 at 48 kHz.
    const std::string first = std::to_string(from ? std::llround(*from * 48000) : 0);
    std::string bytes;
    // Without -copyts ffmpeg would move the file's start to zero and hide a late beginning. The
    // async option fills gaps with silence, so an index in the result stands for a time on the
    // file's clock.
    EXPECT_TRUE(runTool({"ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", file.string(), "-map", "0:a:0", "-af",
                         "aresample=async=1:first_pts=" + first + (exact ? ":min_hard_comp=0.001" : ""), "-f", "f32le", "-ar", "48000", "-ac", "1", "-"},
                        &bytes))
        << file;
    // The division drops an incomplete float at the end. The bytes are copied rather than
    // reinterpreted, since a string's buffer is not an array of floats.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::int64_t probedDurationTs(const std::filesystem::path& file, const std::string& stream) {
    std::string text;
    EXPECT_TRUE(runTool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration_ts", "-of",
                         "default=noprint_wrappers=1:nokey=1", file.string()},
                        &text));
    // stoll ignores the line break after the number and throws when there is none, as when ffprobe
    // prints N/A; the result is then -1.
    try {
        return std::stoll(text);
    } catch (...) {
        return -1;
    }
}

std::vector<std::filesystem::path> entriesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // With the error code, a folder that can't be opened yields an empty list instead of an
    // exception. The order of the entries is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

void writeNoiseBursts(const std::filesystem::path& path, std::int64_t frames) {
    // The fixed seed repeats the same noise on each run with the same standard library. Burst and
    // floor draw from one generator, so changing the order of the draws changes the whole signal.
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, 48000);
    constexpr std::int64_t kPiece = 1 << 16;
    // Pieces of 65536 frames bound the memory used; 100000 frames are written as 65536 and 34464.
    for (std::int64_t start = 0; start < frames; start += kPiece) {
        const std::int64_t n = std::min(kPiece, frames - start);
        std::vector<std::vector<float>> planar(2, std::vector<float>(static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i) {
            // Tone and syllables follow the position in the whole file, so they run on unbroken
            // from piece to piece.
            const std::int64_t at = start + i;
            const double t = static_cast<double>(at) / 48000.0;
            // A syllable takes 14400 frames, or 300 ms: noise over the voice for the first 480,
            // the voice alone up to 9600, then 100 ms of the faint floor.
            const std::int64_t inSyllable = at % 14'400;
            const float burst = inSyllable < 480 ? 0.6f * noise(random) : 0.0f;
            const float voice = inSyllable < 9'600 ? static_cast<float>(0.35 * std::sin(2 * M_PI * 140.0 * t) +
                                                                        0.15 * std::sin(2 * M_PI * 2300.0 * t))
                                                   : 0.0f;
            const float floor = 0.0005f * noise(random);
            planar[0][static_cast<std::size_t>(i)] = burst + voice + floor;
            // The right channel has the signal at 0.85 but the same floor as the left.
            planar[1][static_cast<std::size_t>(i)] = 0.85f * (burst + voice) + floor;
        }
        writer.write(planar);
    }
    writer.close();
}

FfmpegLoudness ffmpegLoudness(const std::filesystem::path& file, bool dualMono) {
    std::string output;
    const std::string filter = dualMono ? "ebur128=peak=true:dualmono=true" : "ebur128=peak=true";
    // ffmpeg prints these measurements to its error stream, so a shell joins that to the output.
    // The log level stays at its default, because the summary would be missing at the error level
    // used elsewhere.
    runTool({"sh", "-c", "ffmpeg -nostdin -nostats -i '" + file.string() + "' -map 0:a:0 -af " + filter + " -f null - 2>&1"},
            &output);
    FfmpegLoudness figures;
    // The filter also logs running values while it measures, so the last occurrence of a key is
    // the one from the final summary. atof skips the blanks and stops at the unit: "I: -23.0 LUFS"
    // gives -23.0. A missing key gives -999, the struct's own default.
    const auto last = [&](const std::string& key) {
        const auto at = output.rfind(key);
        return at == std::string::npos ? -999.0 : std::atof(output.c_str() + at + key.size());
    };
    figures.integratedLUFS = last("I:");
    figures.truePeakDB = last("Peak:");
    return figures;
}

}  // namespace bc::testing
