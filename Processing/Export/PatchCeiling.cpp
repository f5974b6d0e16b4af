/*
 * Lowers the decoded true peak of an encoded AAC file by encoding again only the packets around
 * peaks over a ceiling. holdAac supplies the real work as callbacks on a splicer and the clean
 * audio; hold drives them and knows nothing of files. Peaks are measured, turned into patches, and
 * each patch climbs its own ladder of limits until none is due; only then is the file written and
 * measured again. Versions of a patch live in a map shared by the pool's workers under a mutex.
 * The encoded file is replaced at the very end, once hold has returned.
 */
#include "Processing/Export/PatchCeiling.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "Processing/Audio/AudioMedia.h"
#include "Processing/Loudness/TruePeak.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/media/AacPatchSplicer.h"
#include "platform/media/AudioFile.h"

namespace bc::PatchCeiling {

// Walks the packets in order, so starts and ends never decrease and only the last patch can need
// joining. With reach 4 and join 256, peaks at packets 10 and 30 give [6, 15) and [26, 35); the
// gap of 11 is under 256, so they become [6, 35).
std::vector<Patch> patchesOver(const std::vector<double>& peakDB, double ceilingDB, std::int64_t reach, std::int64_t join) {
    const auto count = static_cast<std::int64_t>(peakDB.size());
    std::vector<Patch> patches;
    for (std::int64_t k = 0; k < count; ++k) {
        // Written as a negation so that a NaN peak is skipped too. A peak exactly at the ceiling
        // passes, as it does for Outcome::held.
        if (!(peakDB[static_cast<std::size_t>(k)] > ceilingDB)) continue;
        const Patch patch{std::max<std::int64_t>(k - reach, 0), std::min(k + 1 + reach, count)};
        // A lead-in costs more than the packets between; but a long patch
        // is one encoder, while patches are encoded side by side.
        const bool overlapping = !patches.empty() && patch.first < patches.back().end;
        // Only this join minds the length. Overlapping patches are joined however long they get,
        // because no packet may belong to two patches.
        const bool near = !patches.empty() && patch.first - patches.back().end < join &&
                          patch.end - patches.back().first <= kLongestPatch;
        if (overlapping || near) {
            patches.back().end = patch.end;
        } else {
            patches.push_back(patch);
        }
    }
    return patches;
}

// The inner loop runs rounds of encodes until no ladder has a step due; the outer one writes the
// file, measures it and looks for patches that have newly come up. The figures returned come from
// the last measurement of the file, not from the single tries.
Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled) {
    Outcome outcome;
    CodecCeiling::TiledFigures figures = steps.measure();
    struct State {
        Patch patch;
        CodecCeiling::Ladder ladder;
    };
    std::vector<State> states;
    // Patches over the ceiling in the file as measured, apart from those
    // already worked on (which keep their lowest version).
    const auto find = [&] {
        for (const Patch& patch : patchesOver(figures.peakDB, ceilingDB, steps.reach, steps.shortLeadIn)) {
            const bool known = std::any_of(states.begin(), states.end(), [&](const State& state) {
                return patch.first < state.patch.end && state.patch.first < patch.end;
            });
            if (known) continue;
            // The ladder starts from the highest peak the file's own packets reach inside the
            // patch; -200 dB stands for silence.
            double peak = -200.0;
            for (std::int64_t k = patch.first; k < patch.end; ++k) peak = std::max(peak, figures.peakDB[static_cast<std::size_t>(k)]);
            states.push_back(State{patch, CodecCeiling::Ladder(ceilingDB, firstLimitDB, peak)});
        }
    };
    find();
    std::vector<std::pair<Patch, int>> written;
    for (;;) {
        for (;;) {
            std::vector<std::size_t> due;
            for (std::size_t i = 0; i < states.size(); ++i)
                if (states[i].ladder.due()) due.push_back(i);
            if (due.empty()) break;
            if (cancelled) cancelled();
            ++outcome.rounds;
            // The limits are worked out here, one after another on the calling thread, before
            // encoding begins, so keepLoudness need not allow for parallel calls.
            std::vector<CodecCeiling::Limit> limits;
            for (const std::size_t i : due) {
                const Patch patch = states[i].patch;
                limits.push_back(states[i].ladder.next(
                    steps.keepLoudness ? [&, patch](double c) { return steps.keepLoudness(patch, c); }
                                       : std::function<CodecCeiling::Limit(double)>{}));
            }
            std::vector<Try> tries(due.size());
            std::vector<bool> long_(due.size(), false);
            // The patches are independent: they are encoded side by side.
            ComputePool::shared().parallelFor(due.size(), 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t j = begin; j < end; ++j) {
                    const State& state = states[due[j]];
                    const int version = state.ladder.made() + 1;
                    // The version is one past those made so far. The count must not move before
                    // took() below, which works out the same number again.
                    tries[j] = steps.encode(state.patch, limits[j], version, steps.shortLeadIn);
                    // An encoder not yet in step with the stream: again, as the writer's segments are.
                    if (tries[j].errorDB > tries[j].fileErrorDB + kFidelityDB) {
                        // With the file's own error at -40 dB, a try at -33 dB is over the -34 dB
                        // allowed and is made again. The second try keeps the version number and
                        // replaces the first, whatever its own error.
                        tries[j] = steps.encode(state.patch, limits[j], version, steps.longLeadIn);
                        long_[j] = true;
                    }
                }
            });
            for (std::size_t j = 0; j < due.size(); ++j) {
                State& state = states[due[j]];
                const std::int64_t length = state.patch.end - state.patch.first;
                outcome.patchEncodes += long_[j] ? 2 : 1;
                outcome.longLeadIns += long_[j] ? 1 : 0;
                // A lead-in cannot reach before the file's start: a patch of 29 packets at packet
                // 100 with a lead-in of 256 counts 29 + 100 = 129.
                outcome.packetsEncoded += length + std::min(steps.shortLeadIn, state.patch.first) +
                                          (long_[j] ? length + std::min(steps.longLeadIn, state.patch.first) : 0);
                const int version = state.ladder.made() + 1;
                const int before = state.ladder.best().encode;
                // Either the version that was best or the new one is dropped, so at most one
                // encode a patch is kept in memory. Version 0 is the file's own packets and has
                // nothing to drop.
                if (state.ladder.took(version, limits[j], tries[j].peakDB)) {
                    if (before != 0 && steps.drop) steps.drop(state.patch, before);
                } else if (steps.drop) {
                    steps.drop(state.patch, version);
                }
            }
        }
        // Lists every patch with a better version, not just the new ones, because each write
        // starts again from the first encoded file. Patches whose own packets stayed best are left
        // out.
        std::vector<std::pair<Patch, int>> kept;
        for (const State& state : states)
            if (state.ladder.best().encode != 0) kept.emplace_back(state.patch, state.ladder.best().encode);
        // The same list as last time would only give the same file again.
        if (kept.empty() || kept == written) break;
        steps.rewrite(kept);
        written = kept;
        ++outcome.writes;
        // Needed even after the last permitted write: the outcome below reads these figures.
        figures = steps.measure();
        if (outcome.writes >= kMaxWrites) break;
        // Each patch was decoded in place as the file now decodes, so the
        // whole file finds nothing new unless a packet was not what it seemed.
        const std::size_t known = states.size();
        find();
        if (states.size() == known) break;
    }
    for (const State& state : states)
        if (state.ladder.made() > 0) ++outcome.patches;
    outcome.peakDB = figures.whole.truePeakDB;
    outcome.integratedLUFS = figures.whole.integratedLUFS;
    outcome.held = outcome.peakDB <= ceilingDB;
    return outcome;
}

namespace {

// The floor of -200 dB covers an empty range and a zero sum, whose logarithm is not finite. A sum
// of 0.04 over 4 samples is a mean of 0.01, so -20 dB.
double energyDB(double sum, std::int64_t count) {
    return count > 0 && sum > 0.0 ? 10.0 * std::log10(sum / static_cast<double>(count)) : -200.0;
}

// The energy of decoded - wanted over [from, to) (dB), `decoded` starting
// at sample `decodedAt`, `wanted` at `wantedAt`.
double errorDB(const PlanarAudio& decoded, std::int64_t decodedAt, const PlanarAudio& wanted, std::int64_t wantedAt,
               std::int64_t from, std::int64_t to) {
    double sum = 0.0;
    for (std::size_t c = 0; c < decoded.size() && c < wanted.size(); ++c)
        for (std::int64_t t = from; t < to; ++t) {
            // Each buffer has its own origin: with decodedAt 1000, sample 1500 is at index 500.
            // Both must cover the whole of [from, to), as nothing checks the index.
            const double d = static_cast<double>(decoded[c][static_cast<std::size_t>(t - decodedAt)]) -
                             wanted[c][static_cast<std::size_t>(t - wantedAt)];
            sum += d * d;
        }
    return energyDB(sum, (to - from) * static_cast<std::int64_t>(decoded.size()));
}

// The largest true peak of decoded samples [from, to), `decoded` starting
// at `decodedAt` and reaching a packet beyond both.
double peakDB(const PlanarAudio& decoded, std::int64_t decodedAt, std::int64_t from, std::int64_t to) {
    float highest = 0.0f;
    std::vector<float> peaks;
    for (const auto& channel : decoded) {
        peaks.resize(channel.size());
        // Runs over the whole channel, margins included, so that peaks between samples near the
        // edges see their neighbours; only [from, to) is then counted.
        truePeakSamplesInto(channel, 0.0f, peaks);
        for (std::int64_t t = from; t < to; ++t) highest = std::max(highest, peaks[static_cast<std::size_t>(t - decodedAt)]);
    }
    return highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -200.0;
}

}  // namespace

Outcome holdAac(const std::filesystem::path& clean, const std::filesystem::path& encoded, const std::filesystem::path& spliced,
                double ceilingDB, double firstLimitDB, int bitRate, const CancellationCheck& cancelled) {
    using Stretch = media::AacPatchSplicer::Stretch;
    const media::AudioFileReader reader(clean);
    const std::int64_t frames = reader.frames();
    const media::AacPatchSplicer splicer(encoded, frames, reader.channels(), kProcessingSampleRate, bitRate);
    const std::int64_t packets = splicer.packets();
    std::vector<std::int64_t> starts;
    for (std::int64_t k = 0; k < packets; ++k) starts.push_back(splicer.outputStart(k));
    // Without packets there is still one tile, starting at 0, to measure.
    if (starts.empty()) starts.push_back(0);

    // Where a patch's own decoded samples meet the file's packets, its
    // input stays the old one.
    const auto lowered = [&](const Stretch& stretch) {
        // At the file's start or end there is no neighbouring packet to match, so the lowered
        // range runs right to the edge. A patch too short for both guards gives an empty range,
        // not a reversed one.
        const std::int64_t from = stretch.first == 0 ? 0 : splicer.ownStart(stretch) + media::AacPatchSplicer::kGuard;
        const std::int64_t to = stretch.end == packets ? frames : splicer.ownEnd(stretch) - media::AacPatchSplicer::kGuard;
        return std::pair{from, std::max(from, to)};
    };
    // The samples a patch's packets change: theirs and the next packet's.
    const auto changed = [&](const Patch& patch) {
        // The packet after the patch decodes from the patch's last one as well, so [26, 35)
        // changes the samples from the start of packet 26 to the start of packet 36.
        return std::pair{splicer.outputStart(patch.first), splicer.outputStart(std::min(patch.end + 1, packets))};
    };

    // Guards the two maps, which encode uses from several workers. The flag needs no lock: only
    // measure and rewrite use it, both on hold's own thread.
    std::mutex lock;
    std::map<std::pair<std::int64_t, int>, media::AacPatchSplicer::Version> versions;
    std::map<std::int64_t, double> fileErrors;
    bool rewritten = false;
    Steps steps;
    // Rounded up to whole packets, so that the peak itself lies inside the guard and the fade,
    // where the lower limit applies in full. A sum of 3000 samples with packets of 1024 would give
    // 3.
    steps.reach = (media::AacPatchSplicer::kGuard + CodecCeiling::kFadeFrames + 256 + splicer.frameSize() - 1) / splicer.frameSize();
    steps.shortLeadIn = media::AacPatchSplicer::kShortLeadIn;
    steps.longLeadIn = media::AacPatchSplicer::kLongLeadIn;
    steps.measure = [&] { return CodecCeiling::measureTiles(rewritten ? spliced : encoded, starts, cancelled); };
    steps.keepLoudness = [&](const Patch& patch, double ceiling) {
        CodecCeiling::LoudnessKeeper keeper(clean, std::nullopt, cancelled, lowered(Stretch{patch.first, patch.end}));
        return keeper.at(ceiling);
    };
    steps.encode = [&](const Patch& patch, const CodecCeiling::Limit& limit, int version, std::int64_t leadIn) {
        const Stretch stretch{patch.first, patch.end, leadIn};
        const std::int64_t inputStart = splicer.inputStart(stretch);
        const PlanarAudio input =
            CodecCeiling::limitedWithin(clean, limit, {inputStart, splicer.inputEnd(stretch)}, lowered(stretch), cancelled);
        media::AacPatchSplicer::Version made = splicer.encode(stretch, input, cancelled);
        const auto [from, to] = changed(patch);
        const auto [at, decoded] = splicer.decodeAround(stretch, made);
        Try result;
        result.peakDB = peakDB(decoded, at, from, to);
        // Compared with the limited input, not the clean audio; otherwise the limiting itself
        // would count as codec error and force the long lead-in.
        result.errorDB = errorDB(decoded, at, input, inputStart, from, to);
        std::optional<double> fileError;
        {
            const std::lock_guard guard(lock);
            if (const auto known = fileErrors.find(patch.first); known != fileErrors.end()) fileError = known->second;
        }
        // Worked out once a patch, outside the lock so that other workers are not held up. The
        // first packet is enough as key because patches never overlap, and the figure stays valid
        // because the encoded file does not change meanwhile.
        if (!fileError) {
            // The file's own packets against the clean audio they were made of.
            const auto [fileAt, fileDecoded] = splicer.decodeAround(stretch, nullptr);
            const PlanarAudio original = media::AudioFileReader(clean).read(from, to - from);
            fileError = errorDB(fileDecoded, fileAt, original, from, from, to);
        }
        result.fileErrorDB = *fileError;
        const std::lock_guard guard(lock);
        fileErrors[patch.first] = *fileError;
        versions[{patch.first, version}] = std::move(made);
        return result;
    };
    steps.drop = [&](const Patch& patch, int version) {
        const std::lock_guard guard(lock);
        versions.erase({patch.first, version});
    };
    steps.rewrite = [&](const std::vector<std::pair<Patch, int>>& kept) {
        std::vector<std::pair<Stretch, media::AacPatchSplicer::Version>> spliceList;
        // Copies the versions, since a second write needs them again. at() throws if hold ever
        // asks for one it has dropped.
        for (const auto& [patch, version] : kept) spliceList.emplace_back(Stretch{patch.first, patch.end}, versions.at({patch.first, version}));
        std::filesystem::remove(spliced);
        splicer.write(spliced, spliceList, cancelled);
        rewritten = true;
    };
    const Outcome outcome = hold(ceilingDB, firstLimitDB, steps, cancelled);
    // Until here the encoded file is as it was, so a failure or cancellation earlier leaves it
    // whole. The new file takes its place even when the ceiling was not reached; the outcome tells
    // the caller.
    if (rewritten) std::filesystem::rename(spliced, encoded);
    return outcome;
}

}  // namespace bc::PatchCeiling
