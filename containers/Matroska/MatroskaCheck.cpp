#include <map>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaRemux.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;
namespace E = MatroskaElements;

namespace {

[[noreturn]] void failed(std::string_view detail) { throw MatroskaFailure::outputCheckFailed(std::string(detail)); }

}  // namespace

void verifyReplacedAudio(const std::filesystem::path& output, std::int64_t trackNumber, const TrackDigests& expected,
                         std::size_t packets, std::int64_t frames, const CancellationCheck& check) {
    {
        const MappedFile mapped(output);
        const ByteView bytes = mapped.bytes();
        const Layout layout = scanLayout(bytes, true);
        bool found = false;
        for (const MatroskaTrackEntry& entry : layout.tracks)
            if (entry.number == trackNumber && entry.codec == "A_OPUS") found = true;
        if (!found) failed(S::cleanedTrackMissing);

        std::size_t count = 0;
        std::map<std::int64_t, crypto::Sha256> digests;
        for (const EBMLElement& cluster : layout.level1) {
            if (cluster.id != E::cluster) continue;
            check();
            for (const EBMLElement& child : children(bytes, cluster.data)) {
                const auto block = blockHeader(bytes, child.id, child.data);
                if (!block) continue;
                if (block->track == trackNumber) {
                    ++count;
                    continue;
                }
                digests[block->track].update(bytes.data() + child.start, child.data.end - child.start);
            }
        }
        TrackDigests found_;
        for (auto& [number, digest] : digests) found_[number] = crypto::toHex(digest.finish());
        if (found_ != expected) failed(S::otherTracksChanged);
        if (count != packets) failed(S::packetsMissing);
    }

    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("matroska-check-");
    // What the reading rejects here is the copy just written, not the
    // recording it came from: its sentence says so.
    ExtractedAudio extracted;
    try {
        extracted = extractAudio(output, trackNumber, folder.path(), check);
    } catch (const MatroskaFailure& failure) {
        if (failure.failureCase() != MatroskaFailure::Case::damaged) throw;
        failed(failure.detail());
    } catch (const OpusFileFailure& failure) {
        if (failure.failureCase() != OpusFileFailure::Case::damaged) throw;
        failed(failure.detail());
    }
    const media::AudioFileReader decoded(extracted.file);
    if (!extracted.isDecoded48k || decoded.frames() != frames || extracted.leadNanoseconds != 0) failed(S::wrongLength);
}

}  // namespace bc::Matroska
