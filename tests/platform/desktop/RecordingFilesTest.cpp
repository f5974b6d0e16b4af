// Which handed-over files open as recordings: by extension, by content for
// a name of no known type, and never a folder, a missing or a text file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "platform/desktop/RecordingFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::desktop {
namespace {

// A short PCM WAV's bytes: enough for a content check to know it.
std::string waveBytes() {
    std::string bytes = "RIFF";
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff); };
    auto put16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff); };
    put32(36 + 200);
    bytes += "WAVEfmt ";
    put32(16); put16(1); put16(1); put32(48000); put32(96000); put16(2); put16(16);
    bytes += "data";
    put32(200);
    bytes += std::string(200, '\0');
    return bytes;
}

TEST(RecordingFilesTest, ExtensionsOfTheProgramsFormatsOrAudioContentUnderAnUnknownName) {
    const auto folder = fs::TemporaryFolder::create("VeskMedia-");
    const auto at = [&](const char* name, const std::string& bytes) {
        const auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const std::string wave = waveBytes();
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;
    };
    const Case cases[] = {
        {"talk.wav", wave, true},
        // The extension decides a known name, whatever the bytes (the media
        // service then says what is wrong with them).
        {"clip.MKV", "not really", true},
        {"talk.webm", "", true},
        {"show.ts", "", true},
        {"notes.txt", "Remember the milk.\n", false},
        {"notes.txt.wav.txt", wave, false},
        // Known to the type database as something the program cannot read.
        {"song.mpc", wave, false},
        {"take", wave, true},
        {"talk.v2", wave, true},
        {"take-two", "plain words, not sound\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRecordingFile(at(c.name, c.bytes)), c.opens);
    }
    std::filesystem::create_directory(folder.path() / "folder.wav");
    EXPECT_FALSE(isRecordingFile(folder.path() / "folder.wav"));
    EXPECT_FALSE(isRecordingFile(folder.path() / "missing.wav"));
}

}  // namespace
}  // namespace bc::desktop
