/*
 * Brings an encoded file's peak under a ceiling by encoding again just the segments that exceed
 * it. The first function is the control loop and touches audio only through the callbacks in
 * Steps; the second supplies those callbacks for AAC, with a splicer that holds the versions of
 * each segment. Each round picks a limit per segment, encodes, chooses the new versions, rewrites
 * the file and measures it whole, so the peaks judged are those of the joined file. Choices take
 * effect in the file only at the next rewrite, so a measurement must follow a rewrite.
 */
#include "Processing/Export/SegmentCeiling.h"

#include <algorithm>
#include <map>
#include <vector>

#include "Processing/Audio/AudioMedia.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/media/AacSegmentSplicer.h"
#include "platform/media/AudioFile.h"

namespace bc::SegmentCeiling {

Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled) {
    Outcome outcome;
    outcome.segments = steps.segments;
    CodecCeiling::TiledFigures figures = steps.measure();
    // A ladder for each segment once it is found over the ceiling, from the
    // version the file holds then.
    std::map<std::int64_t, CodecCeiling::Ladder> ladders;
    std::map<std::int64_t, CodecCeiling::Limit> tried;
    bool unmeasured = false;
    for (;;) {
        // Runs again each round, since a segment that was under the ceiling can go over once a
        // neighbour is replaced. With a ceiling of -1.0, a peak of -0.6 starts a ladder and one of
        // exactly -1.0 does not. A segment that has a ladder keeps it, so its earlier tries still
        // count.
        for (std::int64_t s = 0; s < steps.segments && s < static_cast<std::int64_t>(figures.peakDB.size()); ++s) {
            const double peak = figures.peakDB[static_cast<std::size_t>(s)];
            if (peak > ceilingDB && !ladders.count(s)) ladders.emplace(s, CodecCeiling::Ladder(ceilingDB, firstLimitDB, peak));
        }
        std::vector<std::int64_t> due;
        for (const auto& [s, ladder] : ladders)
            if (ladder.due()) due.push_back(s);
        if (due.empty()) break;
        if (cancelled) cancelled();
        ++outcome.rounds;
        // Limits are all settled before the parallel part, which then only looks up both maps;
        // inserting there would be a data race.
        tried.clear();
        for (const std::int64_t s : due) {
            const CodecCeiling::Ladder& ladder = ladders.at(s);
            tried[s] = ladder.next(steps.keepLoudness ? [&, s](double c) { return steps.keepLoudness(s, c); }
                                                     : std::function<CodecCeiling::Limit(double)>{});
        }
        // The segments are independent: they are encoded side by side.
        ComputePool::shared().parallelFor(due.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t s = due[i];
                steps.encode(s, tried.at(s), ladders.at(s).made() + 1);
            }
        });
        for (const std::int64_t s : due) steps.choose(s, ladders.at(s).made() + 1);
        outcome.segmentEncodes += static_cast<std::int64_t>(due.size());
        steps.rewrite();
        figures = steps.measure();
        unmeasured = false;
        for (const std::int64_t s : due) {
            CodecCeiling::Ladder& ladder = ladders.at(s);
            // The ladder has not yet been told of this try, so the number matches the one passed
            // to encode and choose above. It must be read before took().
            const int version = ladder.made() + 1;
            const int before = ladder.best().encode;
            if (ladder.took(version, tried.at(s), figures.peakDB[static_cast<std::size_t>(s)])) {
                // Version 0 is the encoding the file came with and is not dropped.
                if (before != 0 && steps.drop) steps.drop(s, before);
            } else {
                // No lower than the best before it: the file goes back to that one.
                steps.choose(s, before);
                if (steps.drop) steps.drop(s, version);
                // The file on disk still holds the rejected version. Another round's rewrite would
                // put that right; if none follows, the step after the loop does.
                unmeasured = true;
            }
        }
    }
    if (unmeasured) {
        steps.rewrite();
        figures = steps.measure();
    }
    // Counts segments, not tries: one segment encoded three times adds 1 here and 3 to
    // segmentEncodes.
    outcome.reencoded = static_cast<std::int64_t>(ladders.size());
    outcome.peakDB = figures.whole.truePeakDB;
    outcome.integratedLUFS = figures.whole.integratedLUFS;
    outcome.held = outcome.peakDB <= ceilingDB;
    return outcome;
}

Outcome holdAac(const std::filesystem::path& clean, const std::filesystem::path& encoded, const std::filesystem::path& spliced,
                double ceilingDB, double firstLimitDB, int bitRate, const CancellationCheck& cancelled) {
    const media::AudioFileReader reader(clean);
    const std::int64_t frames = reader.frames();
    media::AacSegmentSplicer splicer(encoded, frames, reader.channels(), kProcessingSampleRate, bitRate);
    std::vector<std::int64_t> starts;
    for (std::int64_t s = 0; s < splicer.segments(); ++s) starts.push_back(splicer.ownStart(s));
    bool rewritten = false;
    Steps steps;
    steps.segments = splicer.segments();
    steps.measure = [&] { return CodecCeiling::measureTiles(rewritten ? spliced : encoded, starts, cancelled); };
    // Where a segment's own decoded samples meet its neighbours' packets,
    // its input stays the old one.
    const auto lowered = [&](std::int64_t s) {
        // The outer edges of the first and last segments have no neighbour, so they reach to 0 and
        // to the last frame. A segment too short for its guards gives an empty range, not a
        // reversed one.
        const std::int64_t from = s == 0 ? 0 : splicer.ownStart(s) + media::AacSegmentSplicer::kGuard;
        const std::int64_t to = s + 1 == splicer.segments() ? frames : splicer.ownEnd(s) - media::AacSegmentSplicer::kGuard;
        return std::pair{from, std::max(from, to)};
    };
    steps.keepLoudness = [&](std::int64_t s, double ceiling) {
        CodecCeiling::LoudnessKeeper keeper(clean, std::nullopt, cancelled, lowered(s));
        return keeper.at(ceiling);
    };
    steps.encode = [&](std::int64_t s, const CodecCeiling::Limit& limit, int version) {
        const PlanarAudio input = CodecCeiling::limitedWithin(clean, limit, {splicer.inputStart(s), splicer.inputEnd(s)},
                                                             lowered(s), cancelled);
        splicer.encode(s, input, version, cancelled);
    };
    steps.choose = [&](std::int64_t s, int version) { splicer.choose(s, version); };
    steps.drop = [&](std::int64_t s, int version) { splicer.drop(s, version); };
    steps.rewrite = [&] {
        // Removing a path that does not exist is no error, so the first rewrite passes here too.
        std::filesystem::remove(spliced);
        splicer.write(spliced, cancelled);
        rewritten = true;
    };
    const Outcome outcome = hold(ceilingDB, firstLimitDB, steps, cancelled);
    // With no segment over the ceiling nothing was spliced, and the encoded file stays as it was.
    if (rewritten) std::filesystem::rename(spliced, encoded);
    return outcome;
}

}  // namespace bc::SegmentCeiling
