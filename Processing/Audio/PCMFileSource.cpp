/*
 * Reads frame ranges from an audio file that already has the processing rate and one or two
 * channels, one read at a time under a lock. readCancellable gives callers one way to read any
 * source with a cancellation check, handing the check down when the source is such a file.
 */
#include "Processing/Audio/PCMFileSource.h"

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"

namespace bc {

PCMFileSource::PCMFileSource(const std::filesystem::path& path) : file_(path) {
    frames_ = file_.frames();
    channels_ = file_.channels();
    // Nothing is resampled here, so the rate has to match exactly.
    if (file_.sampleRate() != kProcessingSampleRate || frames_ < 1 || channels_ < 1 || channels_ > 2)
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
}

PlanarAudio PCMFileSource::read(std::int64_t start, std::int64_t end) { return read(start, end, neverCancelled); }

PlanarAudio PCMFileSource::read(std::int64_t start, std::int64_t end, const CancellationCheck& cancelled) {
    // An empty range is refused, whereas ArrayAudioSource answers it with empty channels.
    if (start < 0 || end <= start || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    // Held for the whole read, because all callers share one file reader; a second thread waits
    // until every piece is read or a failure ends the call.
    std::lock_guard guard(lock_);
    PlanarAudio result = AudioMedia::read(file_, start, end - start, cancelled);
    if (static_cast<int>(result.size()) != channels_) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    for (const auto& channel : result)
        if (static_cast<std::int64_t>(channel.size()) != end - start) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    return result;
}

PlanarAudio readCancellable(AudioBlockSource& source, std::int64_t start, std::int64_t end, const CancellationCheck& cancelled) {
    // An empty function would throw when called, so it is replaced. The reference keeps the
    // temporary alive to the end of the function.
    const CancellationCheck& check = cancelled ? cancelled : CancellationCheck(neverCancelled);
    check();
    // A file can stop between pieces; other sources are checked only before and after the whole
    // read.
    if (auto* file = dynamic_cast<PCMFileSource*>(&source)) return file->read(start, end, check);
    PlanarAudio block = source.read(start, end);
    check();
    return block;
}

}  // namespace bc
