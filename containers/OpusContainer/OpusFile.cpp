/*
 * Moves Opus audio between files: the reading side loads a container into memory, parses it and
 * decodes it to a float file, and the encoding side pulls chunks from a float file and writes a
 * finished container. Decoding runs from read through parse to decodeToFile, which weaves the
 * parsed gaps into the decoder's output. Encoding runs from encodeFile, fed by readChunk, to a
 * container built in memory and then moved into place. The functions share no state; what one step
 * learns passes to the next in Parsed or Encoded.
 */
#include "containers/OpusContainer/OpusFile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <new>

#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/WebMWriter.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {

namespace S = OpusContainerStrings;

namespace OpusFile {

namespace {

// One second at 48 kHz, the largest piece held per read while encoding.
constexpr std::int64_t kChunkFrames = 48000;

// Case is ignored, so "a.WAV" gives WAV; every other extension, or none, gives CAF.
media::AudioFileType fileTypeFor(const std::filesystem::path& destination) {
    std::string extension = destination.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav" ? media::AudioFileType::wav : media::AudioFileType::caf;
}

// Writes `bytes` to a new hidden file beside `destination`, makes it durable
// and moves it into place without replacing anything.
void writeNewFileByMove(const std::filesystem::path& destination, ByteView bytes) {
    // A bare file name has an empty parent path, which could not be opened for the directory sync
    // below.
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    const std::filesystem::path temporary =
        folder / ("." + destination.filename().string() + "." + fs::uuidString() + ".partial");
    try {
        fs::UniqueFd fd = fs::createExclusive(temporary);
        fs::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     temporary);
        // The sync comes before the move, so the final name appears only once its content has been
        // flushed.
        if (::fsync(fd.get()) != 0) throwSystemFailure("fsync", temporary.string(), errno);
        // Ownership is given up before closing, so that a failed close is reported here and the
        // descriptor is not closed a second time during unwinding.
        const int fdNumber = fd.release();
        if (::close(fdNumber) != 0) throwSystemFailure("close", temporary.string(), errno);
        fs::moveNoReplace(temporary, destination);
    } catch (...) {
        // The error_code form does not throw, so a failed removal cannot replace the failure being
        // passed on.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    // The new name is an entry in the folder, which needs a sync of its own.
    fs::syncDirectory(folder);
}

}  // namespace

Parsed read(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = fs::readFile(std::filesystem::absolute(file), std::numeric_limits<std::size_t>::max() / 2);
    } catch (const std::bad_alloc&) {
        throw OpusFileFailure::damaged(std::string(S::unreadable));
    } catch (const Failure&) {
        throw OpusFileFailure::damaged(std::string(S::unreadable));
    } catch (const std::filesystem::filesystem_error&) {
        throw OpusFileFailure::damaged(std::string(S::unreadable));
    }
    // Parsing stays outside the try block: its OpusFileFailure is a Failure too and would
    // otherwise be turned into the "unreadable" one.
    return parse(byteView(bytes));
}

OpusFileInfo info(const std::filesystem::path& file) {
    const Parsed parsed = read(file);
    // The silence put in for lost packets is part of the recording's length
    // (and of the space its decoding needs).
    std::int64_t frames = parsed.frames;
    // The sum stops at the largest value instead of overflowing. Cuts are negative and shorten it:
    // 96000 frames with gaps of 960 and -480 give 96480.
    for (const SilenceGap& gap : parsed.gaps) frames = gap.frames > std::numeric_limits<std::int64_t>::max() - frames
                                                           ? std::numeric_limits<std::int64_t>::max()
                                                           : frames + gap.frames;
    return {parsed.container, parsed.head.channels, frames, parsed.hasVideo};
}

// Each decoded buffer is split at the gap positions. With 300 decoded frames, a gap of 50 at 100
// writes 100 frames, 50 of silence, then 200. A gap of -30 at 100 writes 100, skips 30 and writes
// 170, and the result counts 270.
OpusFileInfo decodeToFile(const Parsed& parsed, const std::filesystem::path& destination,
                          const CancellationCheck& check) {
    // The decoder is made before the writer, so a failure to create it leaves no output file.
    OpusPacketDecoder decoder(parsed.head.channels);
    media::AudioFileWriter writer(destination, fileTypeFor(destination), parsed.head.channels, 48000.0);
    std::int64_t written = 0;  // decoded frames, without the silence put in
    std::size_t gap = 0;
    std::int64_t silence = 0;
    // Kept outside the callback because a cut may be longer than what is left of one buffer and
    // then goes on into the next.
    std::int64_t cutting = 0;  // decoded frames still to cut
    decodeAudio(decoder, parsed, [&](const PlanarBuffer& buffer) {
        const auto n = static_cast<std::int64_t>(buffer.front().size());
        std::int64_t offset = 0;
        while (offset < n) {
            if (cutting > 0) {
                const std::int64_t cut = std::min(cutting, n - offset);
                offset += cut;
                // Cut frames count as written too, since gap positions refer to the decoded output
                // before any cutting.
                written += cut;
                cutting -= cut;
                continue;
            }
            // A cut may carry the position past the next gap, so a gap already passed is applied
            // here rather than missed. Several gaps at one position are taken in turn.
            if (gap < parsed.gaps.size() && parsed.gaps[gap].at <= written) {
                const std::int64_t frames = parsed.gaps[gap++].frames;
                if (frames < 0) {
                    cutting = -frames;
                    silence += frames;
                    continue;
                }
                writer.writeSilence(frames);
                silence += frames;
                continue;
            }
            std::int64_t take = n - offset;
            // Stops at the next gap. That gap lies beyond the current position here, so at least
            // one frame is taken and the loop advances.
            if (gap < parsed.gaps.size()) take = std::min(take, parsed.gaps[gap].at - written);
            std::vector<std::span<const float>> views;
            for (const auto& channel : buffer) views.emplace_back(channel.data() + offset, static_cast<std::size_t>(take));
            writer.write(views);
            offset += take;
            written += take;
        }
    }, check);
    writer.close();
    return {parsed.container, parsed.head.channels, parsed.frames + silence, parsed.hasVideo};
}

OpusFileInfo decode(const std::filesystem::path& file, const std::filesystem::path& destination,
                    const CancellationCheck& check) {
    const Parsed parsed = read(file);
    return decodeToFile(parsed, destination, check);
}

// A file of 100000 frames yields 48000, 48000 and 4000 frames, then none. An empty read also ends
// the sequence.
std::optional<PlanarBuffer> readChunk(media::AudioFileReader& file, std::int64_t& position) {
    const std::int64_t count = std::min(kChunkFrames, file.frames() - position);
    if (count <= 0) return std::nullopt;
    PlanarBuffer buffer = file.read(position, count);
    position += count;
    if (buffer.empty() || buffer.front().empty()) return std::nullopt;
    return buffer;
}

Encoded encodeFile(const std::filesystem::path& source, int bitRate, const CancellationCheck& check) {
    media::AudioFileReader file(source);
    // A wrong sample rate is reported through the same failure as a wrong channel count.
    if (file.sampleRate() != 48000.0 || file.channels() < 1 || file.channels() > 2)
        throw OpusFileFailure::unsupportedChannels(file.channels());
    std::int64_t position = 0;
    return encodeAudio(file.channels(), file.frames(), [&] { return readChunk(file, position); }, bitRate, check);
}

void encode(const std::filesystem::path& source, const std::filesystem::path& destination, bool webm, int bitRate,
            const CancellationCheck& check) {
    // Fail before the work when the destination is taken; the final move
    // refuses to replace it in any case.
    if (fs::existsNoFollow(destination)) throwSystemFailure("create", destination.string(), EEXIST);
    const Encoded encoded = encodeFile(source, bitRate, check);
    // The whole container exists in memory before the disk is touched, so a failed or cancelled
    // encoding leaves no file to clean up.
    const Bytes bytes = webm ? writeWebM(encoded.head, encoded.packets, encoded.samples, encoded.frames)
                             : writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames);
    writeNewFileByMove(destination, bytes);
}

}  // namespace OpusFile

}  // namespace bc
