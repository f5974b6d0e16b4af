/*
 * Supplies Matroska input in two ways: small files assembled byte by byte, and real ones produced
 * by command line tools. The byte builders nest from the inside out, since an element's size can
 * be written only once its payload is complete. Real files come from fixture(), which asks
 * generatorFor() for a shell command, runs it on a private file, alters the bytes where the tools
 * cannot produce the wanted form, and links the result into a shared folder. Recipes call
 * fixture() again for their sources, so one request can generate a chain of files. The folder
 * outlives the process and is shared by tests running in parallel.
 */
#include "MatroskaTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "containers/OpusContainer/EBML.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::mkvtest {

namespace W = EBMLWriter;

// Takes ints so that character literals and hex values mix without narrowing errors. Each value
// keeps its low eight bits only, so 256 would become 0.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The bytes carry no terminating zero; the size of the enclosing element gives the length.
Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// The parts follow each other in argument order with nothing between them, so the result can serve
// as the payload of a parent element.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) appendBytes(out, p);
    return out;
}

Bytes el(std::uint32_t id, const Bytes& payload) { return W::element(id, payload); }
Bytes uintEl(std::uint32_t id, std::uint64_t value) { return el(id, W::unsignedBytes(value)); }
Bytes floatEl(std::uint32_t id, double value) { return el(id, W::floatBytes(value)); }
Bytes stringEl(std::uint32_t id, std::string_view value) { return el(id, text(value)); }

// Writes the ID and size by hand, because element() would state the real size. A reader must find
// the end of this element from what follows it.
Bytes unknownSizeEl(std::uint32_t id, const Bytes& payload) {
    Bytes out = W::idBytes(id);
    out.push_back(0xFF);
    appendBytes(out, payload);
    return out;
}

// Only the document type varies. The limits of 4 bytes for an ID and 8 for a size cover the
// elements built here.
Bytes ebmlHeader(std::string_view docType) {
    return el(0x1A45DFA3, concat({uintEl(0x4286, 1), uintEl(0x42F7, 1), uintEl(0x42F2, 4), uintEl(0x42F3, 8),
                                  stringEl(0x4282, docType), uintEl(0x4287, 4), uintEl(0x4285, 2)}));
}

// A duration of 0 or less leaves the element out, which is how a file without a stated length is
// made. Otherwise the length is ticks times scale in nanoseconds: 1000 ticks at 1,000,000 make one
// second.
Bytes info(std::uint64_t scale, double durationTicks) {
    Bytes payload = uintEl(0x2AD7B1, scale);
    if (durationTicks > 0) appendBytes(payload, floatEl(0x4489, durationTicks));
    return el(0x1549A966, payload);
}

// The UID is the number plus 1000, so track 2 gets 1002 and code that confuses the two finds no
// match. The extra bytes must already be encoded elements; they become the entry's last children.
Bytes trackEntry(std::int64_t number, int type, std::string_view codec, const Bytes& extra) {
    return el(0xAE, concat({uintEl(0xD7, static_cast<std::uint64_t>(number)), uintEl(0x73C5, 1000 + number),
                            uintEl(0x83, static_cast<std::uint64_t>(type)), stringEl(0x86, codec), extra}));
}

// A bit depth of 0 means that the element is not written.
Bytes audioSettings(double rate, int channels, int bitDepth) {
    Bytes payload = concat({floatEl(0xB5, rate), uintEl(0x9F, static_cast<std::uint64_t>(channels))});
    if (bitDepth) appendBytes(payload, uintEl(0x6264, static_cast<std::uint64_t>(bitDepth)));
    return el(0xE1, payload);
}

// Lays out the block header: track number, 16-bit time relative to the Cluster, flags, then the
// frames. With lacing flags, the caller must put the lacing header at the start of the frames.
Bytes simpleBlock(std::int64_t track, std::int16_t timecode, std::uint8_t flags, const Bytes& frames) {
    // A block stores its track number in the same variable-length coding as an element size, so
    // track 1 becomes the single byte 0x81.
    Bytes payload = W::sizeBytes(static_cast<std::uint64_t>(track));
    // The time is signed and stored high byte first. Going through the unsigned type keeps the
    // two's complement bits: -2 becomes 0xFFFE and is written as FF FE.
    const auto t = static_cast<std::uint16_t>(timecode);
    payload.push_back(static_cast<std::uint8_t>(t >> 8));
    payload.push_back(static_cast<std::uint8_t>(t & 0xFF));
    payload.push_back(flags);
    appendBytes(payload, frames);
    return el(0xA3, payload);
}

// The timestamp comes before the blocks because their times are offsets from it: a block at 20 in
// a Cluster at 40 plays at tick 60.
Bytes cluster(std::uint64_t timestamp, const Bytes& blocks) {
    return el(0x1F43B675, concat({uintEl(0xE7, timestamp), blocks}));
}

Bytes file(const Bytes& level1, std::string_view docType) {
    return concat({ebmlHeader(docType), el(0x18538067, level1)});
}

// Replaces an existing file. If the path cannot be opened, the stream is already in a failed
// state, the write does nothing and the check throws.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives empty bytes, not an exception, so a caller cannot tell it
// from an empty file.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the raw wait status, not the exit code; fixture() decodes it with WIFEXITED and
// WEXITSTATUS. In a chain joined by && the redirection applies to the last command only.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Returns the command's standard output, with zero bytes kept, since each chunk is appended by its
// length. The exit status is not reported: a command that fails shows up as short or empty output.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Single quotes make the shell take spaces and dollar signs literally. The path must not contain a
// single quote itself, which would end the quoting.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

namespace {

// Creating folders that already exist is no error, so each call may do it, also from several
// processes at once.
std::filesystem::path fixtureFolder() {
    const std::filesystem::path folder = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "test-fixtures" / "matroska";
    std::filesystem::create_directories(folder);
    return folder;
}

// Without -nostdin ffmpeg could read from the terminal of the test run, and without -y it would
// ask before overwriting. The fragments here end in a space because the recipes join them
// directly.
const std::string kFF = "ffmpeg -nostdin -v error -y ";
// Three seconds, the same length as tone.wav, with which it is muxed.
const std::string kVideoSmall = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 ";
// Two seconds each, by the sources' own length: a "-t" would make ffmpeg
// state a Duration even on a pipe.
const std::string kVideo2s = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
const std::string kTone2s = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 ";
// At 25 frames per second, -g 25 puts at most one second between keyframes.
const std::string kVP9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -g 25 ";

// Rewrites every Cluster's size field as "unknown" (same length), as live
// recorders write them.
void makeClustersUnknownSize(const std::filesystem::path& path) {
    Bytes bytes = readFile(path);
    const auto header = [&](std::size_t pos) { return EBMLReader::readElementHeader(bytes, pos); };
    auto ebml = header(0);
    // First skips the EBML header, then steps inside the Segment. The Segment's own size is not
    // used, so it may itself be unknown, as in a file written to a pipe.
    std::size_t pos = ebml->payloadStart + ebml->size;
    auto segment = header(pos);
    pos = segment->payloadStart;
    while (pos < bytes.size()) {
        auto h = header(pos);
        // An element that already has an unknown size gives no position for its successor, so the
        // walk ends there.
        if (!h || h->unknownSize) break;
        if (h->id == 0x1F43B675) {
            const std::size_t sizeAt = pos + h->idLength;
            const std::size_t length = h->payloadStart - sizeAt;
            // The first byte keeps the leading zeros that tell the field's length, and the
            // remaining bits become ones. For eight bytes 0xFF >> 7 gives 0x01, followed by seven
            // 0xFF; for one byte it is 0xFF.
            bytes[sizeAt] = static_cast<std::uint8_t>(0xFF >> (length - 1));
            for (std::size_t i = 1; i < length; ++i) bytes[sizeAt + i] = 0xFF;
        }
        // Uses the size decoded before the field was overwritten. Reading the header again here
        // would lose the way to the next element.
        pos = h->payloadStart + h->size;
    }
    writeFile(path, bytes);
}

// Header stripping as muxers do it (ContentCompAlgo 3): the first `count`
// bytes, common to every frame, move into the track's ContentCompSettings.
// mkvmerge no longer offers it, so the test rebuilds its own remux of the
// file: one track, frames in SimpleBlocks without lacing.
void stripHeaders(const std::filesystem::path& path, std::size_t count) {
    const Bytes bytes = readFile(path);
    const auto header = [&](std::size_t pos) { return EBMLReader::readElementHeader(bytes, pos); };
    const auto ebml = header(0);
    std::size_t pos = ebml->payloadStart + ebml->size;
    const auto segment = header(pos);
    const Bytes ebmlBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    Bytes level1;
    Bytes prefix;
    // Visits the sibling elements in a range, passing the offset of each ID so that a caller can
    // copy the element with its header. It dereferences each header unchecked, so the range must
    // hold whole elements of known size.
    const auto children = [&](std::size_t from, std::size_t to, auto&& each) {
        for (std::size_t at = from; at < to;) {
            const auto h = header(at);
            each(*h, at);
            at = h->payloadStart + h->size;
        }
    };
    // The common prefix comes from the first frame.
    std::vector<std::pair<std::uint64_t, Bytes>> clusters;  // timestamp, blocks
    // The first pass collects the Clusters and finds the prefix, because the track entry written
    // in the second pass has to contain it.
    children(segment->payloadStart, bytes.size(), [&](const EBMLReader::ElementHeader& h, std::size_t) {
        if (h.id != 0x1F43B675) return;
        std::uint64_t time = 0;
        Bytes blocks;
        children(h.payloadStart, h.payloadStart + h.size, [&](const EBMLReader::ElementHeader& c, std::size_t) {
            if (c.id == 0xE7) {
                // The timestamp is a big-endian integer of variable length: 0x03 0xE8 becomes 3 *
                // 256 + 232 = 1000.
                for (std::size_t i = 0; i < c.size; ++i) time = (time << 8) | bytes[c.payloadStart + i];
            } else if (c.id == 0xA3) {
                Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(c.payloadStart),
                              bytes.begin() + static_cast<std::ptrdiff_t>(c.payloadStart + c.size));
                // The frame starts at offset 4, after one byte of track number, two of time and
                // one of flags. That holds only for track numbers coded in one byte and blocks
                // without lacing.
                if (prefix.empty()) prefix.assign(payload.begin() + 4, payload.begin() + 4 + static_cast<std::ptrdiff_t>(count));
                // A reader puts the same prefix before each frame, so a frame that starts
                // differently could not be restored.
                if (!std::equal(prefix.begin(), prefix.end(), payload.begin() + 4))
                    throw std::runtime_error("frames without a common header");
                payload.erase(payload.begin() + 4, payload.begin() + 4 + static_cast<std::ptrdiff_t>(count));
                // The block is shorter now, so it is wrapped again to get a matching size field.
                appendBytes(blocks, el(0xA3, payload));
            }
        });
        clusters.emplace_back(time, std::move(blocks));
    });
    // Only the Info and Tracks elements are carried over. Index elements such as Cues are dropped,
    // because the positions they hold no longer match the shortened Clusters.
    children(segment->payloadStart, bytes.size(), [&](const EBMLReader::ElementHeader& h, std::size_t at) {
        if (h.id == 0x1549A966) appendBytes(level1, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(h.payloadStart + h.size)));
        if (h.id != 0x1654AE6B) return;
        Bytes entry;
        children(h.payloadStart, h.payloadStart + h.size, [&](const EBMLReader::ElementHeader& e, std::size_t) {
            if (e.id != 0xAE) return;
            children(e.payloadStart, e.payloadStart + e.size, [&](const EBMLReader::ElementHeader& f, std::size_t fat) {
                // Leaves out an earlier content encoding, which is replaced below, and the CRC-32
                // element, whose checksum would not match the changed entry.
                if (f.id == 0x6D80 || f.id == 0xBF) return;
                appendBytes(entry, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(fat),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(f.payloadStart + f.size)));
            });
        });
        appendBytes(entry, el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, prefix)})))));
        appendBytes(level1, el(0x1654AE6B, el(0xAE, entry)));
    });
    // Clusters follow the track entry, so a reader knows the stripped prefix before it meets the
    // first frame.
    for (const auto& [time, blocks] : clusters) appendBytes(level1, cluster(time, blocks));
    writeFile(path, concat({ebmlBytes, el(0x18538067, level1)}));
}

// Returns the shell command for a fixture, with {out} where the output path belongs. Building the
// command can take long, because naming a source through the in lambda generates that source
// first. A recipe must therefore not depend on itself, directly or through another one. An unknown
// name throws.
std::string generatorFor(const std::string& name, const std::filesystem::path& dir) {
    const auto in = [&](const std::string& n) { return quoted(fixture(n)); };
    (void)dir;
    // These differ only in their encoder options; each one encodes tone.wav.
    static const std::map<std::string, std::string> audioCodecs{
        {"ac3.mka", "-c:a ac3 -b:a 192k"},        {"eac3.mka", "-c:a eac3 -b:a 192k"},
        {"mp2.mka", "-c:a mp2 -b:a 192k"},        {"mp3.mka", "-c:a libmp3lame -b:a 128k"},
        {"mp3_44k.mka", "-c:a libmp3lame -b:a 128k -ar 44100"},
        {"flac.mka", "-c:a flac"},                {"pcm16.mka", "-c:a pcm_s16le"},
        {"pcm24be.mka", "-c:a pcm_s24be"},        {"pcmf32.mka", "-c:a pcm_f32le"},
        {"aac.mka", "-c:a aac -b:a 96k"},         {"opus.mka", "-c:a libopus -b:a 64k"}};
    if (const auto it = audioCodecs.find(name); it != audioCodecs.end())
        return kFF + "-i " + in("tone.wav") + " " + it->second + " {out}";
    if (name == "tone.wav")
        return kFF + "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)+0.1*sin(2*PI*1234*t)|0.3*sin(2*PI*550*t):s=48000:d=3' "
                     "-c:a pcm_s16le {out}";
    // No command is needed, since fixture() writes the subtitle text itself.
    if (name == "subs.srt") return "";
    // One non-zero sample at index 48000, exactly one second in, so a delay added by a codec can
    // be measured as a shift of the peak.
    if (name == "click.wav")
        return kFF + "-f lavfi -i \"aevalsrc='if(eq(n,48000),0.9,0)':s=48000:d=2\" -c:a pcm_s16le {out}";
    if (name == "click_ac3.mka") return kFF + "-i " + in("click.wav") + " -c:a ac3 -b:a 192k {out}";
    if (name == "click_mp3.mka") return kFF + "-i " + in("click.wav") + " -c:a libmp3lame -b:a 192k {out}";
    // The codecs' whole delay (AC-3 256, LAME 576 + 529 samples) announced
    // as CodecDelay, as a careful muxer would.
    if (name == "click_ac3_delay.mka")
        return "cp " + in("click_ac3.mka") + " {out} && mkvpropedit -q {out} --edit track:1 --set codec-delay=5333333";
    // The delay is given in nanoseconds at 48 kHz: 1105 samples / 48000 are 23,020,833 ns, and the
    // 256 samples of AC-3 are 5,333,333 ns.
    if (name == "click_mp3_delay.mka")
        return "cp " + in("click_mp3.mka") + " {out} && mkvpropedit -q {out} --edit track:1 --set codec-delay=23020833";
    // The map order makes video the first track, audio the second and subtitles the third.
    if (name == "h264_aac_srt.mkv")
        return kFF + "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -i " + in("tone.wav") + " -i " +
               in("subs.srt") +
               " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k "
               "-c:s srt -metadata:s:a:0 language=eng {out}";
    if (name == "vp9_opus.webm") return kFF + kVideoSmall + "-i " + in("tone.wav") + " " + kVP9 + "-c:a libopus -b:a 64k {out}";
    if (name == "vp9_vorbis.webm")
        return kFF + kVideoSmall + "-i " + in("tone.wav") + " " + kVP9 + "-c:a libvorbis -q:a 3 {out}";
    // The cluster limit is in milliseconds, so three seconds spread over several Clusters.
    // fixture() then makes their sizes unknown.
    if (name == "live.webm")
        return kFF + kVideoSmall + "-i " + in("tone.wav") + " " + kVP9 +
               "-c:a libopus -b:a 64k -f webm -live 1 -cluster_time_limit 1000 {out}";
    // Written to a pipe, as a browser's recorder or "ffmpeg ... -f webm -"
    // writes: no Duration, no Cues, a Segment of unknown size. Audio comes
    // first, as browsers order their tracks. (The pipe's status is tee's: an
    // empty file tells that ffmpeg failed.)
    const std::string toPipe = " - | tee {out} && test -s {out}";
    if (name == "pipe.webm")
        return kFF + kVideo2s + kTone2s +
               "-map 1:a -map 0:v -c:v libvpx -deadline realtime -cpu-used 8 -b:v 100k -g 25 -c:a libopus -b:a 64k -f webm" +
               toPipe;
    // The same from a Matroska muxer, its Clusters then made unknown-size.
    if (name == "pipe_live.mkv")
        return kFF + kVideo2s + kTone2s +
               "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k -f matroska -live 1" + toPipe;
    // The track numbers count from 0 within each input: 1 is the audio of the first file, 0 the
    // only track of the second. --no-subtitles applies to the first input, before which it stands.
    if (name == "two_audio.mkv")
        return "mkvmerge -q -o {out} --no-subtitles --language 1:eng " + in("h264_aac_srt.mkv") +
               " --language 0:ger --track-name 0:Commentary " + in("ac3.mka");
    // A plain copy, so that fixture() can strip the headers without touching the cached source.
    if (name == "ac3_stripped.mka") return "cp " + in("ac3.mka") + " {out}";
    if (name == "mp3_stripped.mka") return "cp " + in("mp3.mka") + " {out}";
    throw std::runtime_error("no such fixture: " + name);
}

}  // namespace

std::filesystem::path fixture(const std::string& name) {
    const std::filesystem::path folder = fixtureFolder();
    const std::filesystem::path target = folder / name;
    // Existence is the only test. After a recipe changes, the old file stays in use until it is
    // deleted from the folder.
    if (std::filesystem::exists(target)) return target;
    // Generated under a private name and then put in place whole, so test
    // processes running side by side never see a half-written fixture.
    const std::filesystem::path partial =
        folder / (".partial-" + std::to_string(::getpid()) + "-" + fs::uuidString() + "-" + name);
    if (name == "subs.srt") {
        // Both cues end within the three seconds of the video they are muxed with.
        const std::string srt = "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:02,800\nWorld\n";
        writeFile(partial, Bytes(srt.begin(), srt.end()));
    } else {
        std::string command = generatorFor(name, folder);
        // Replaces each occurrence, because the pipe recipes name the output twice, for tee and
        // for test. The private name ends in the fixture's name, so ffmpeg can still pick the
        // container from the extension.
        for (std::size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, quoted(partial));
        const int status = run(command);
        // mkvmerge exits with 1 for warnings.
        if (status != 0 && !(command.starts_with("mkvmerge") && WIFEXITED(status) && WEXITSTATUS(status) == 1))
            throw std::runtime_error("fixture command failed: " + command);
        if (name == "live.webm" || name == "pipe_live.mkv") makeClustersUnknownSize(partial);
        // Two bytes are enough to cover the sync pattern at the start of AC-3 and MP3 frames;
        // stripHeaders() throws if a frame differs.
        if (name.ends_with("_stripped.mka")) stripHeaders(partial, 2);
    }
    // The first copy made stays: a process beside this one may have made its
    // own and be reading it (ffmpeg gives each file a new segment identity),
    // so a later copy never replaces it.
    std::error_code linked;
    // Creating a link fails if the target exists, where a rename would silently replace it. That
    // makes the first process win in a single step.
    std::filesystem::create_hard_link(partial, target, linked);
    // An existing target means that another process was first. Any other error, such as a file
    // system without hard links, falls back to renaming.
    if (linked && linked != std::errc::file_exists) {
        std::filesystem::rename(partial, target);
    } else {
        // After a successful link this removes only the second name of the same file; after a lost
        // race it removes the surplus copy.
        std::filesystem::remove(partial);
    }
    return target;
}

// With channels at 0 the -ac option is left out and the stream keeps its own layout. If ffmpeg
// fails, the result is empty or short, not an exception.
std::vector<float> ffmpegSamples(const std::filesystem::path& file, const std::string& map, int channels) {
    const std::string layout = channels > 0 ? " -ac " + std::to_string(channels) : "";
    const std::string raw = capture("ffmpeg -nostdin -v error -i " + quoted(file) + " -map " + map + layout +
                                    " -f f32le -acodec pcm_f32le -");
    // Four bytes make one sample, and the division drops an incomplete one at the end: 10 bytes
    // give 2 samples.
    std::vector<float> samples(raw.size() / 4);
    std::memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
}

// Each channel gets its own pitch, 300 Hz for the first, 400 Hz for the second and so on, so
// swapped channels can be told apart. 96000 frames last two seconds.
void writeCleanedAudio(const std::filesystem::path& path, int channels, std::int64_t frames) {
    media::AudioFileWriter writer(path, media::AudioFileType::wav, channels, 48000.0);
    std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels),
                                           std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            planar[c][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (300 + 100 * c) * i / 48000.0));
    writer.write(planar);
    writer.close();
}

}  // namespace bc::mkvtest
