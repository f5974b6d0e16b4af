#pragma once
// One small recording of every kind the program opens, and the MIME types a
// desktop gives it. The media tests open, prepare and export each; the
// desktop entry's test holds its MimeType list equal to the names here.
// Each is made by the command-line tools when a test asks for it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bc::testing {

// What an export with the picture kept does with the recording.
enum class Picture {
    none,       // an audio recording
    copied,     // the copy keeps the picture
    audioOnly,  // refused before any work with the description's sentence
};

struct RecordingFormat {
    std::string_view file;  // its name, with the extension such files have
    // The command that writes it, "{}" standing for its path; "ape" and
    // "amr-wb" for the writers below (no encoder of either is packaged).
    std::vector<std::string_view> make;
    std::string_view demuxer;  // FFmpeg's demuxer that reads it; "" for the program's own readers
    // The MIME types a desktop knows the file by: first the one this
    // system's database gives it ("" where it has none), then the names
    // other databases use for the same files.
    std::vector<std::string_view> mime;
    Picture picture = Picture::none;
    // The sentence of a refused copy (Picture::audioOnly).
    std::string_view audioOnlySentence = {};
};

inline constexpr std::string_view kCodecSentence =
    "Picture passthrough supports H.264, HEVC and ProRes video. Choose Audio Only for this file.";

// Two seconds of a 440 Hz tone; video rows add two seconds of a test picture.
inline const std::vector<RecordingFormat>& recordingFormats() {
#define BC_TONE "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"
#define BC_PICTURE "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"
#define BC_H264 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"
    static const std::vector<RecordingFormat> formats = {
        // Audio files.
        {"tone.wav", {BC_TONE, "{}"}, "wav", {"audio/x-wav", "audio/vnd.wave", "audio/wav"}},
        {"tone.w64", {BC_TONE, "-f", "w64", "{}"}, "w64", {""}},
        {"tone.aiff", {BC_TONE, "{}"}, "aiff", {"audio/x-aiff", "audio/aiff"}},
        {"tone.caf", {BC_TONE, "{}"}, "caf", {"", "audio/x-caf"}},
        {"tone.au", {BC_TONE, "{}"}, "au", {"audio/basic"}},
        {"tone.flac", {BC_TONE, "{}"}, "flac", {"audio/flac", "audio/x-flac"}},
        {"tone.mp3", {BC_TONE, "-c:a", "libmp3lame", "{}"}, "mp3", {"audio/mpeg"}},
        {"tone.m4a", {BC_TONE, "-c:a", "aac", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2", {"audio/mp4", "audio/x-m4a"}},
        {"tone.aac", {BC_TONE, "-c:a", "aac", "-f", "adts", "{}"}, "aac", {"audio/aac", "audio/x-aac"}},
        {"tone.ac3", {BC_TONE, "-c:a", "ac3", "{}"}, "ac3", {"audio/ac3"}},
        {"tone.eac3", {BC_TONE, "-c:a", "eac3", "{}"}, "eac3", {"audio/ac3", "audio/eac3"}},
        {"tone.dts", {BC_TONE, "-ac", "2", "-c:a", "dca", "-strict", "-2", "{}"}, "dts", {"audio/vnd.dts", "audio/x-dts"}},
        {"voice.amr", {"sox", "-n", "-r", "8000", "-c", "1", "-t", "amr-nb", "{}", "synth", "2", "sine", "440"}, "amr",
         {"audio/AMR"}},
        {"voice.awb", {"amr-wb"}, "amr",
         {"audio/AMR-WB"}},
        {"tone.ogg", {BC_TONE, "-c:a", "libvorbis", "{}"}, "ogg", {"audio/x-vorbis+ogg", "audio/ogg"}},
        {"tone.oga", {BC_TONE, "-c:a", "flac", "{}"}, "ogg", {"audio/x-flac+ogg"}},
        {"voice.spx", {BC_TONE, "-ar", "16000", "-c:a", "libspeex", "{}"}, "ogg", {"audio/x-speex+ogg"}},
        {"tone.opus", {BC_TONE, "-c:a", "libopus", "{}"}, "", {"audio/x-opus+ogg", "audio/opus"}},
        {"tone.wv", {BC_TONE, "-c:a", "wavpack", "{}"}, "wv", {"audio/x-wavpack"}},
        {"silence.ape", {"ape"}, "ape", {"audio/x-ape"}},
        {"tone.wma", {BC_TONE, "-c:a", "wmav2", "{}"}, "asf", {"audio/x-ms-wma"}},
        {"tone.mka", {BC_TONE, "-c:a", "flac", "{}"}, "", {"audio/x-matroska"}},
        {"tone.weba", {BC_TONE, "-c:a", "libopus", "-f", "webm", "{}"}, "", {"video/webm"}},
        // Movies the copy keeps the picture of.
        {"film.mp4", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2", {"video/mp4"},
         Picture::copied},
        {"film.m4v", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "-f", "mp4", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2",
         {"video/mp4", "video/x-m4v"}, Picture::copied},
        {"film.mov", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2", {"video/quicktime"},
         Picture::copied},
        {"film.3gp", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2", {"video/3gpp"},
         Picture::copied},
        {"film.3g2", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "mov,mp4,m4a,3gp,3g2,mj2", {"video/3gpp2"},
         Picture::copied},
        {"film.mkv", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "libopus", "{}"}, "", {"video/x-matroska"}, Picture::copied},
        {"film.webm", {BC_TONE, BC_PICTURE, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus", "{}"}, "",
         {"video/webm"}, Picture::copied},
        // Movies whose picture only an audio export can leave behind.
        {"camcorder.avi", {BC_TONE, BC_PICTURE, "-c:v", "mjpeg", "-c:a", "pcm_s16le", "{}"}, "avi",
         {"video/x-msvideo", "video/vnd.avi", "video/avi", "video/x-avi"}, Picture::audioOnly, kCodecSentence},
        {"broadcast.ts", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "mpegts", {"video/mp2t"}, Picture::audioOnly,
         "Pictures in MPEG-TS files cannot be copied untouched yet. Choose Audio Only for this video."},
        {"dvd.mpg", {BC_TONE, BC_PICTURE, "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob", "{}"}, "mpeg", {"video/mpeg"},
         Picture::audioOnly, kCodecSentence},
        {"clip.wmv", {BC_TONE, BC_PICTURE, "-c:v", "wmv2", "-c:a", "wmav2", "{}"}, "asf", {"video/x-ms-wmv"},
         Picture::audioOnly, kCodecSentence},
        {"clip.asf", {BC_TONE, BC_PICTURE, "-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf", "{}"}, "asf",
         {"application/vnd.ms-asf", "video/x-ms-asf"}, Picture::audioOnly, kCodecSentence},
        {"stream.flv", {BC_TONE, BC_PICTURE, BC_H264, "-c:a", "aac", "{}"}, "flv", {"video/x-flv"}, Picture::audioOnly,
         "Pictures in FLV files cannot be copied untouched yet. Choose Audio Only for this video."},
        {"tape.dv",
         {BC_TONE, "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2", "-pix_fmt", "yuv420p", "-c:v", "dvvideo",
          "-c:a", "pcm_s16le", "-ac", "2", "-f", "dv", "{}"},
         "dv", {"video/dv"}, Picture::audioOnly, kCodecSentence},
        {"film.ogv", {BC_TONE, BC_PICTURE, "-c:v", "libtheora", "-c:a", "libvorbis", "{}"}, "ogg", {"video/ogg"},
         Picture::audioOnly, kCodecSentence},
    };
#undef BC_TONE
#undef BC_PICTURE
#undef BC_H264
    return formats;
}

// A Monkey's Audio file (format version 3.99, 16-bit stereo at 44.1 kHz) of
// `samples` frames of silence. No APE encoder is packaged; a frame flagged as
// stereo silence needs no coded data, and FFmpeg's decoder reads it so.
inline void writeSilentApe(const std::filesystem::path& path, std::uint32_t samples) {
    constexpr std::uint32_t kBlocksPerFrame = 4608, kFrameBytes = 16;
    const std::uint32_t frames = (samples + kBlocksPerFrame - 1) / kBlocksPerFrame;
    const std::uint32_t finalBlocks = samples - (frames - 1) * kBlocksPerFrame;
    std::string bytes;
    auto u16 = [&](std::uint32_t v) { bytes += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    bytes += "MAC ";
    u16(3990);
    u16(0);
    u32(52);                     // descriptor
    u32(24);                     // header
    u32(4 * frames);             // seek table
    u32(0);                      // stored WAV header
    u32(kFrameBytes * frames);   // audio data
    u32(0);
    u32(0);                      // WAV tail
    bytes.append(16, '\0');      // MD5 (not checked)
    u16(2000);                   // compression level "normal"
    u16(0);                      // format flags
    u32(kBlocksPerFrame);
    u32(finalBlocks);
    u32(frames);
    u16(16);
    u16(2);
    u32(44100);
    const std::uint32_t first = 52 + 24 + 4 * frames;
    for (std::uint32_t i = 0; i < frames; ++i) u32(first + i * kFrameBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        u32(0x80000000u);  // CRC with the "frame flags follow" bit
        u32(3);            // stereo silence
        u32(0);
        u32(0);
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// An AMR-WB file (the "#!AMR-WB" storage format) of `frames` 20 ms frames
// of the 6.60 kbit/s mode, every coded bit zero: a valid stream FFmpeg
// decodes to a low, steady signal.
inline void writePlainAmrWb(const std::filesystem::path& path, int frames) {
    std::string bytes = "#!AMR-WB\n";
    for (int i = 0; i < frames; ++i) {
        bytes += '\x04';  // frame type 0, quality bit set
        bytes.append(17, '\0');
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes the recording into `folder`; its path, or empty when the tool failed.
inline std::filesystem::path makeRecording(const RecordingFormat& format, const std::filesystem::path& folder) {
    const std::filesystem::path out = folder / std::string(format.file);
    if (format.make.size() == 1 && format.make.front() == "ape") {
        writeSilentApe(out, 88200);
        return out;
    }
    if (format.make.size() == 1 && format.make.front() == "amr-wb") {
        writePlainAmrWb(out, 100);
        return out;
    }
    std::vector<std::string> arguments;
    for (const std::string_view a : format.make) arguments.emplace_back(a == "{}" ? out.string() : std::string(a));
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

}  // namespace bc::testing
