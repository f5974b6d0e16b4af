// Every video copy keeps each sound where it was against the picture: MP4,
// MOV, MKV and WebM copies of recordings whose audio is AAC, Opus, Vorbis,
// FLAC or MP3 (where the container holds it), with clocks that start at 0,
// at 1.4 s or an hour in, audio that starts after or before the picture,
// lost audio packets, a file cut at half and an overstated Duration. Each
// file's audio is decoded by the ffmpeg tool on its own clock from 1 s
// before its own first picture; the copy's speech, cross-correlated with
// the source's, must sit at lag 0 at the start, the middle and the end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/DamageRecipes.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Store/StoreTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

namespace fsys = std::filesystem;

constexpr int kRate = 48000;
// 1 ms, and 0.5 ms more for a tick of a millisecond's rounding.
constexpr int kTolerance = 72;

struct Codec {
    const char* name;
    const char* encoder;
};

struct Container {
    const char* extension;
    const char* format;
    const char* video;
    std::vector<Codec> codecs;
    bool matroska;
};

std::string probe(const std::vector<std::string>& arguments) {
    std::string out;
    EXPECT_TRUE(runTool(arguments, &out));
    return out;
}

// When the first picture shows, on the file's own clock.
double firstPicture(const fsys::path& file) {
    const std::string out = probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                                   "-read_intervals", "%+#1", "-of", "csv=p=0", file.string()});
    return std::stod(out);
}

// The shift of `ours` against `reference` over [from, from + length) with
// the best normalised correlation, within ±reach.
int bestLag(const std::vector<float>& ours, const std::vector<float>& reference, std::size_t from, std::size_t length, int reach) {
    double best = -2;
    int lag = -reach - 1;
    double referenceEnergy = 0;
    for (std::size_t i = from; i < std::min(from + length, reference.size()); ++i) referenceEnergy += reference[i] * reference[i];
    for (int shift = -reach; shift <= reach; ++shift) {
        double sum = 0, energy = 0;
        for (std::size_t i = from; i < std::min(from + length, reference.size()); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + shift;
            if (j < 0 || static_cast<std::size_t>(j) >= ours.size()) continue;
            const float v = ours[static_cast<std::size_t>(j)];
            sum += static_cast<double>(v) * reference[i];
            energy += static_cast<double>(v) * v;
        }
        if (energy <= 0 || referenceEnergy <= 0) continue;
        const double score = sum / std::sqrt(energy * referenceEnergy);
        if (score > best) best = score, lag = shift;
    }
    return lag;
}

// The loudest 100 ms window's start around `centre` (in frames).
std::size_t loudestNear(const std::vector<float>& x, std::size_t centre, std::size_t window) {
    std::size_t best = centre;
    double loudest = -1;
    for (int m = -5; m <= 5; ++m) {
        const auto at = static_cast<std::ptrdiff_t>(centre) + m * static_cast<std::ptrdiff_t>(window);
        if (at < 0 || static_cast<std::size_t>(at) + window > x.size()) continue;
        double e = 0;
        for (std::size_t i = 0; i < window; ++i) e += x[static_cast<std::size_t>(at) + i] * x[static_cast<std::size_t>(at) + i];
        if (e > loudest) loudest = e, best = static_cast<std::size_t>(at);
    }
    return best;
}

// The first block of the first audio stream, on the file's clock, as the
// ffprobe tool lists packets.
double firstAudioPacket(const fsys::path& file) {
    const std::string out = probe({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time",
                                   "-read_intervals", "%+#1", "-of", "csv=p=0", file.string()});
    return std::stod(out);
}

// When the first audio sample shows, on the file's clock: the first decoded
// frame's time, as the ffprobe tool reads an MPEG-4 edit list (packets it
// does not present give no frame).
double firstAudioSample(const fsys::path& file) {
    const std::string out = probe({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=pts_time",
                                   "-of", "csv=p=0", file.string()});
    return std::stod(out);
}

// The Matroska Duration (Info's 0x4489) multiplied by `factor`, in place.
damage::Bytes durationTimes(damage::Bytes bytes, double factor) {
    const std::size_t at = bytes.find(std::string("\x44\x89", 2));
    EXPECT_NE(at, std::string::npos);
    const auto size = static_cast<unsigned char>(bytes[at + 2]) & 0x7f;
    unsigned char* p = reinterpret_cast<unsigned char*>(bytes.data() + at + 3);
    if (size == 8) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
        double value;
        std::memcpy(&value, &bits, 8);
        value *= factor;
        std::memcpy(&bits, &value, 8);
        for (int i = 7; i >= 0; --i, bits >>= 8) p[i] = static_cast<unsigned char>(bits & 0xff);
    } else {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | p[i];
        float value;
        std::memcpy(&value, &bits, 4);
        value = static_cast<float>(value * factor);
        std::memcpy(&bits, &value, 4);
        for (int i = 3; i >= 0; --i, bits >>= 8) p[i] = static_cast<unsigned char>(bits & 0xff);
    }
    return bytes;
}

struct Shape {
    const char* name;
    std::vector<std::string> beforeVideo, beforeAudio, output;  // ffmpeg arguments
    bool lostPackets = false, cut = false, overstated = false;
    bool matroskaOnly = false;  // what ffmpeg cannot make of an MPEG-4 file that still opens
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {"clock at 0", {}, {}, {}},
        {"clock at 1.4 s", {}, {}, {"-output_ts_offset", "1.4"}},
        // An MPEG-4 file holds an hour's offset as an hour of silence.
        {"clock at 3600 s", {}, {}, {"-output_ts_offset", "3600"}, false, false, false, true},
        {"audio 0.2 s after the picture", {}, {"-itsoffset", "0.2"}, {}},
        {"audio 0.3 s before the picture", {"-itsoffset", "0.3"}, {}, {}},
        {"a packet lost every 2 s", {}, {}, {}, true},
        // A partial download of an MPEG-4 file has no index to read.
        {"cut at half", {}, {}, {}, false, true, false, true},
        {"Duration overstated", {}, {}, {}, false, false, true, true},
    };
    return all;
}

struct Row {
    Container container;
    Codec codec;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.container.extension << " " << row.codec.name; }

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(info.param.container.extension) + "_" + info.param.codec.name;
}

std::vector<Row> rows() {
    const std::vector<Container> containers{
        {"mp4", "mp4", "libx264", {{"aac", "aac"}, {"mp3", "libmp3lame"}}, false},
        {"mov", "mov", "libx264", {{"aac", "aac"}, {"mp3", "libmp3lame"}}, false},
        {"mkv", "matroska", "libx264",
         {{"aac", "aac"}, {"opus", "libopus"}, {"vorbis", "libvorbis"}, {"flac", "flac"}, {"mp3", "libmp3lame"}}, true},
        {"webm", "webm", "libvpx", {{"opus", "libopus"}, {"vorbis", "libvorbis"}}, true},
    };
    std::vector<Row> all;
    for (const Container& c : containers)
        for (const Codec& codec : c.codecs) all.push_back({c, codec});
    return all;
}

class CopyTiming : public ::testing::TestWithParam<Row> {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("copy-timing-");
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::unique_ptr<EnhancementService> enhancement;
    MediaService media;

    void SetUp() override {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
        configuration.loadFastEngine = storetest::fakeLoader(log, halved);
        enhancement = std::make_unique<EnhancementService>(std::move(configuration));
    }

    fsys::path at(const std::string& name) const { return scratch.path() / name; }

    // 6 s of speech (which cleaning keeps), made once per row.
    fsys::path speech() {
        const fsys::path voice = at("voice.wav"), speech = at("speech.wav");
        if (!fsys::exists(speech)) {
            requireTool({"espeak-ng", "-s", "170", "-w", voice.string(),
                         "Every word of this recording plays where its lips move. The quick brown fox jumps over the lazy "
                         "dog while the picture goes on, and nothing runs ahead or falls behind."});
            requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", voice.string(), "-af", "apad", "-t", "6", "-ar",
                         "48000", "-ac", "1", speech.string()});
        }
        return speech;
    }

    fsys::path make(const Row& row, const Shape& shape, const std::string& stem) {
        const fsys::path source = at(stem + "." + row.container.extension);
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y"};
        args.insert(args.end(), shape.beforeVideo.begin(), shape.beforeVideo.end());
        for (const char* a : {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=6"}) args.push_back(a);
        args.insert(args.end(), shape.beforeAudio.begin(), shape.beforeAudio.end());
        for (const std::string& a : {std::string("-i"), speech().string(), std::string("-c:v"), std::string(row.container.video),
                                     std::string("-g"), std::string("25"), std::string("-c:a"), std::string(row.codec.encoder),
                                     std::string("-ar"), std::string("48000")})
            args.push_back(a);
        if (std::string(row.container.video) == "libx264") {
            args.push_back("-pix_fmt");
            args.push_back("yuv420p");
        } else {
            args.push_back("-b:v");
            args.push_back("200k");
        }
        args.insert(args.end(), shape.output.begin(), shape.output.end());
        const fsys::path made = shape.lostPackets || shape.cut || shape.overstated ? at(stem + "-whole." + row.container.extension) : source;
        for (const std::string& a : {std::string("-f"), std::string(row.container.format), made.string()}) args.push_back(a);
        requireTool(args);
        if (shape.lostPackets) {
            // The first packet starting in each 2 s after the first is lost;
            // the others keep their times.
            requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", made.string(), "-map", "0", "-c", "copy", "-bsf:a",
                         "noise=drop=gt(pts*tb\\,1)*lt(mod(pts*tb\\,2)\\,duration*tb)", "-f", row.container.format,
                         source.string()});
        }
        if (shape.cut) damage::write(source, damage::cutAt(damage::read(made), 0.5));
        if (shape.overstated) damage::write(source, durationTimes(damage::read(made), 2.0));
        return source;
    }
};

TEST_P(CopyTiming, EverySoundStaysWithItsPicture) {
    const Row row = GetParam();
    int n = 0;
    for (const Shape& shape : shapes()) {
        if (shape.matroskaOnly && !row.container.matroska) continue;
        SCOPED_TRACE(shape.name);
        const std::string stem = "source-" + std::to_string(n++);
        const fsys::path source = make(row, shape, stem);
        const fsys::path copy = at("copy-" + stem + "." + row.container.extension);
        std::shared_ptr<PreparedMedia> prepared;
        try {
            prepared = media.prepare(source, std::nullopt);
            ExportSettings settings;
            settings.weights = at("fast.pack");  // the fake engine reads nothing
            settings.destination = copy;
            settings.video = true;
            MediaExport(media, *enhancement).run(*prepared, settings);
        } catch (const Failure& failure) {
            ADD_FAILURE() << row.container.extension << " " << row.codec.name << ", " << shape.name << ": "
                          << failure.description();
            continue;
        }
        // Each file against its own picture.
        const double sourcePicture = firstPicture(source), copyPicture = firstPicture(copy);
        // A lost packet leaves a gap of its own length in an exact clock
        // (Vorbis in Matroska and WebM included).
        const bool exactSource = shape.lostPackets;
        const std::vector<float> original = timedDecode(source, sourcePicture - 1, exactSource);
        const std::vector<float> copied = timedDecode(copy, copyPicture - 1);
        const std::size_t length = std::min(original.size(), copied.size());
        if (length < static_cast<std::size_t>(2 * kRate)) {
            ADD_FAILURE() << "no sound around the picture: " << original.size() << " and " << copied.size() << " frames";
            continue;
        }
        std::vector<int> lags;
        for (const double where : {0.2, 0.5, 0.8}) {
            const auto centre = static_cast<std::size_t>(where * static_cast<double>(length - 9600));
            lags.push_back(bestLag(copied, original, loudestNear(original, centre, 4800), 9600, 4800));
        }
        const double sourceDistance = firstAudioPacket(source) - sourcePicture;
        const double copyDistance = firstAudioPacket(copy) - copyPicture;
        std::printf("[ %s %s, %s ] picture %.3f -> %.3f s, first audio packet %+.4f -> %+.4f s from it, lags %d %d %d frames\n",
                    row.container.extension, row.codec.name, shape.name, sourcePicture, copyPicture, sourceDistance,
                    copyDistance, lags[0], lags[1], lags[2]);
        EXPECT_NEAR(copyPicture, sourcePicture, 0.0005);
        for (int lag : lags) EXPECT_LE(std::abs(lag), kTolerance) << "lag " << lag;
        // The copy's own audio track starts where the source's did (its
        // Opus CodecDelay moved back by the pre-skip; an MPEG-4 track's
        // first packet is its encoder's priming, before its first sample).
        if (row.container.matroska) {
            EXPECT_NEAR(copyDistance + 0.0065, sourceDistance + (std::string(row.codec.name) == "opus" ? 0.0065 : 0.0), 0.0015);
        } else {
            EXPECT_NEAR(firstAudioSample(copy) - copyPicture, firstAudioSample(source) - sourcePicture, 0.0015);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyTiming, ::testing::ValuesIn(rows()), rowName);

}  // namespace
}  // namespace bc::testing
