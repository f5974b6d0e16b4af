/*
 * Runs arbitrary bytes through the Matroska layout scan, track parsing and block parsing, and
 * turns impossible results into crashes. A MatroskaFailure is swallowed as a normal refusal, while
 * a range outside its container calls std::abort. The layout entry also goes on from the scan into
 * the blocks of each Cluster found.
 */
#include "MatroskaFuzzEntries.h"

#include <cstdlib>

#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaReader.h"

namespace bc::fuzz {

namespace {

namespace E = MatroskaElements;

// Every frame must lie inside the block it came from.
void blocksOf(ByteView bytes, ByteRange range) {
    for (const EBMLElement& child : Matroska::children(bytes, range)) {
        const auto header = Matroska::blockHeader(bytes, child.id, child.data);
        if (!header) continue;
        try {
            for (const ByteRange& frame : Matroska::lacedFrames(bytes, *header))
                if (frame.start < header->frames.start || frame.end > header->frames.end || frame.start > frame.end)
                    std::abort();
        } catch (const MatroskaFailure&) {
        }
    }
}

// Other exception types pass through, so they still count as findings.
template <class F>
int guarded(F&& work) {
    try {
        work();
    } catch (const MatroskaFailure&) {
    }
    return 0;
}

}  // namespace

int matroskaLayoutEntry(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    return guarded([&] {
        // The result is dropped: the call only exercises this mode. A refusal here ends the entry
        // before the second scan.
        Matroska::scanLayout(bytes, false);
        const Matroska::Layout layout = Matroska::scanLayout(bytes, true);
        for (const EBMLElement& element : layout.level1) {
            if (element.data.end > size || element.data.start > element.data.end) std::abort();
            if (element.id == E::cluster) {
                // Guarded separately, so a refused timestamp does not keep the walks below from
                // running.
                guarded([&] { Matroska::clusterTimestamp(bytes, element.data); });
                // The strict walk the extraction uses on whole Clusters.
                guarded([&] { Matroska::strictChildren(bytes, element.data); });
                blocksOf(bytes, element.data);
            }
        }
    });
}

int matroskaTracksEntry(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    guarded([&] { Matroska::trackEntries(bytes, {0, size}); });
    // Reads the same input again, now as the payload of a single TrackEntry.
    return guarded([&] { Matroska::parseTrackEntry(bytes, {E::trackEntry, 0, {0, size}}); });
}

int matroskaBlocksEntry(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    // As a Cluster's payload, and as the payload of one SimpleBlock or
    // BlockGroup.
    blocksOf(bytes, {0, size});
    // Here the input starts directly with a block header or a group's children, without an element
    // header around it.
    for (const std::uint32_t id : {E::simpleBlock, E::blockGroup}) {
        const auto header = Matroska::blockHeader(bytes, id, {0, size});
        if (header) guarded([&] { Matroska::lacedFrames(bytes, *header); });
    }
    return 0;
}

}  // namespace bc::fuzz
