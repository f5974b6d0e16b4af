/*
 * Takes a chunk's channels in ascending order from the `clean` callback to the store; markDone
 * comes last, so a cancel or failure in any channel leaves before it.
 */
#include "Processing/Enhancement/ReaderChannels.h"

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Store/EnhancedStore.h"

namespace bc {

void cleanChannels(const ChunkJob& job, FrameRange kept, bool identical,
                   const std::function<std::vector<float>(int channel)>& clean) {
    std::vector<float> first;
    for (int c = 0; c < job.channels; ++c) {
        job.cancelled();
        std::vector<float> out = c > 0 && identical ? first : clean(c);
        if (static_cast<std::int64_t>(out.size()) != kept.end - kept.start)
            throw AudioFailure(AudioFailure::Kind::invalidOutput);
        job.store->write(c, kept.start, out);
        // Moved only after the write, which still needs `out`.
        if (c == 0) first = std::move(out);
    }
    job.store->markDone(job.index);
}

}  // namespace bc
