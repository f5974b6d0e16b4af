// MediaExport::render: the rendering of one recording through the
// enhancement service, beside the request it renders (RenderExport.h).

#include "Processing/Export/MediaExport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/ExportPaths.h"
#include "Processing/Export/PatchCeiling.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/PolishedSource.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "containers/OpusContainer/CodecTimingSelfTest.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/media/BackgroundAacWriter.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc {

namespace {

constexpr std::int64_t kBlock = 65'536;
constexpr std::int64_t kPolishedBlock = 1'440'000;
// Polished blocks rendered side by side: the rendering is mostly recursions
// in order, so two at once finish in the time of one, and the encoder gets
// the later blocks' segments that much sooner.
constexpr std::size_t kPolishedTogether = 2;
// Polished blocks the road's measure may lag the mix by (each held twice,
// with the original's).
constexpr std::size_t kMeasuredAhead = 2;

// The writing's time (the polished mix, its encode and check) over the
// polishing's when the road's plan is made, from the plain plan cached
// (after a preview) or with both plans made, as the first-export bench
// measures them on stereo speech (the road's last pass is the mix itself).
constexpr double kWritingOverRoadPlan = 4.0;
constexpr double kWritingOverBothPlans = 1.3;
// How far the road's own mix gain may lie from the plain plan's for the
// plain one to be taken (PolishMix.h); the road's loudness is the plain
// plan's within 0.05 LU as well.
constexpr double kPlainMixGainDB = 0.05;

[[noreturn]] void fail(AudioFailure::Kind kind) { throw AudioFailure(kind); }

// The m4a encoder of an export. Segments side by side cost about 1.4 times the
// one encoder's processor time (each segment's lead-in), so they pay only
// where the pool has cores to spare; on one to three, one encoder on a thread
// of its own beside the mix finishes sooner.
class AacExportEncoder {
public:
    static constexpr std::size_t kSegmentedFromThreads = 4;

    AacExportEncoder(const std::filesystem::path& path, int channels) {
        if (ComputePool::shared().threads() >= kSegmentedFromThreads) {
            segmented_.emplace(path, channels, kProcessingSampleRate, AudioMedia::kAacBitRate);
        } else {
            single_.emplace(path, channels, kProcessingSampleRate, AudioMedia::kAacBitRate);
        }
    }
    void write(PlanarAudio planar) {
        AudioMedia::requireAacEncodable(planar);
        if (segmented_) {
            segmented_->write(std::move(planar));
        } else {
            single_->write(std::move(planar));
        }
    }
    void close() {
        if (segmented_) {
            segmented_->close();
        } else {
            single_->close();
        }
    }

private:
    std::optional<media::ParallelAacWriter> segmented_;
    std::optional<media::BackgroundAacWriter> single_;
};

void report(const RenderRequest& request, ProcessingProgress::Stage stage, double fraction) {
    if (request.progress) request.progress(ProcessingProgress{stage, fraction});
}

// The encoded file has the expected length, channels and rate.
void requireEncoded(const std::filesystem::path& out, int channels, std::int64_t expectedFrames) {
    const AudioInfo info = AudioMedia::info(out);
    if (info.frames != expectedFrames || info.channels != channels || info.sampleRate != kProcessingSampleRate)
        fail(AudioFailure::Kind::invalidOutput);
}

// The encoded file for the destination, checked; `out` is beside it. With
// `decoded` an Opus file's figures as it decodes are measured too.
void encode(const RenderRequest& request, const std::filesystem::path& clean, const std::filesystem::path& out,
            const std::string& extension, int channels, std::int64_t expectedFrames, const CancellationCheck& cancelled,
            CodecCeiling::Figures* decoded = nullptr) {
    if (AudioExportFormat::isOpus(extension)) {
        try {
            OpusFile::encode(clean, out, extension == "webm", bitRate(request.opusQuality, channels), cancelled);
            OpusFile::requireCodecTiming();
            const RemovedOnExit check(hiddenSibling(request.destination, "caf"));
            const OpusFileInfo info = OpusFile::decode(out, check.path(), neverCancelled);
            if (info.frames != expectedFrames || info.channels != channels) fail(AudioFailure::Kind::invalidOutput);
            if (decoded) *decoded = CodecCeiling::measure(check.path(), cancelled);
        } catch (const OpusFileFailure& failure) {
            throw MediaFailure::unsupported(failure.description());
        }
        return;
    }
    AudioMedia::convert(clean, out, extension == "m4a", kProcessingSampleRate, cancelled);
    requireEncoded(out, channels, expectedFrames);
}

}  // namespace

void MediaExport::render(const RenderRequest& request, const CancellationCheck& cancelled) const {
    if (steps_.render) {
        steps_.render(request, cancelled);
        return;
    }
    EnhancementService& enhancement = *enhancement_;
    cancelled();
    const std::string extension = lowerExtension(request.destination);
    const auto& allowed = AudioExportFormat::extensions();
    if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end() || !std::isfinite(request.amount) ||
        request.amount < 0 || request.amount > 1)
        fail(AudioFailure::Kind::invalidSettings);
    if (fs::existsNoFollow(request.destination) || samePath(request.source, request.destination))
        fail(AudioFailure::Kind::destinationExists);
    const AudioInfo sourceInfo = enhancement.audioInfo(request.source);

    // Removed on every way out, after the store below is closed.
    const fs::TemporaryFolder temporary = fs::TemporaryFolder::create("VeskClean-");
    enhancement.isolated(cancelled, [&](EnhancementService::Isolated& actor) {
        std::filesystem::path work = request.source;
        if (request.sourceIsPrepared) {
            if (sourceInfo.sampleRate != kProcessingSampleRate) fail(AudioFailure::Kind::invalidSettings);
        } else {
            report(request, ProcessingProgress::Stage::decoding, 0);
            work = temporary.path() / "source.caf";
            AudioMedia::convert(request.source, work, false, kProcessingSampleRate, cancelled);
        }
        const AudioInfo workInfo = AudioMedia::info(work);
        const auto expected = std::llround(static_cast<double>(sourceInfo.frames) * kProcessingSampleRate / sourceInfo.sampleRate);
        if (std::llabs(workInfo.frames - expected) > 1) fail(AudioFailure::Kind::invalidOutput);

        FrameRange span{0, workInfo.frames};
        if (request.range) {
            span = *request.range;
            if (span.start == span.end || span.start < 0 || span.end > workInfo.frames || span.start > span.end)
                fail(AudioFailure::Kind::invalidSettings);
        }
        if (span.end <= span.start) fail(AudioFailure::Kind::invalidSettings);
        const ChunkPlan plan(workInfo.frames, request.model);
        report(request, ProcessingProgress::Stage::preparing, 0);

        std::optional<std::string> storeKey;
        if (request.sourceIsPrepared && request.cacheKey) storeKey = *request.cacheKey + std::string(request.model.cacheSuffix());

        std::shared_ptr<EnhancedStore> store;
        struct StoreCloser {
            EnhancementService::Isolated& actor;
            std::shared_ptr<EnhancedStore>& store;
            const std::optional<std::string>& key;
            ~StoreCloser() {
                if (store) actor.closeStore(store, key);
            }
        } closer{actor, store, storeKey};

        const bool unmixed = request.model == SpeechModel::fast && request.amount <= 0;
        if (!unmixed) {
            store = actor.openStore(storeKey, temporary.path() / "enhanced", workInfo.frames, workInfo.channels, plan,
                                    request.model);
            std::vector<std::int64_t> relevant;
            for (std::int64_t i = 0; i < plan.count; ++i) {
                const FrameRange kept = plan.keptRange(i);
                if (kept.start < span.end && span.start < kept.end) relevant.push_back(i);
            }
            // Damaged finished chunks (digest or NaN) are cleaned again first.
            store->dropDamaged(relevant, cancelled);
            std::vector<std::int64_t> pending;
            for (const auto i : relevant)
                if (!store->isDone(i)) pending.push_back(i);
            std::size_t handled = 0;
            for (const auto index : pending) {
                cancelled();
                if (!store->isDone(index))
                    actor.processChunk(index, plan, work, workInfo.frames, workInfo.channels, request.weights, request.model,
                                       *store, cancelled);
                ++handled;
                report(request, ProcessingProgress::Stage::enhancing,
                       static_cast<double>(handled) / static_cast<double>(pending.size()));
                actor.yield(cancelled);
            }
            for (const auto i : relevant)
                if (!store->isDone(i)) fail(AudioFailure::Kind::invalidOutput);
        }

        // A polished lossy file is limited in the band its codec keeps, below
        // the ceiling by what the codec is known to overshoot, and checked
        // after the codec (below).
        const bool streamed = extension == "m4a";
        const bool lossy = streamed || AudioExportFormat::isOpus(extension);
        const CodecCeiling::Allowance codec =
            streamed ? CodecCeiling::allowance(CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, workInfo.channels)
            : lossy  ? CodecCeiling::allowance(CodecCeiling::Codec::opus, bitRate(request.opusQuality, sourceInfo.channels),
                                               workInfo.channels)
                     : request.laterCodec;
        double ceilingDB = PolishSettings::defaultCeilingDB;
        std::shared_ptr<PolishedSource> polished;
        PolishReport shown;
        const float amount = request.model.effectiveAmount(request.amount);
        // The road's last measure is the export's own render: the plan is
        // settled after the mix, and the mix made again only when its
        // loudness missed, or when its mix gain (below 100 %) is not the one
        // the mix was made with.
        std::optional<VoicePolish::RoadDraft> draft;
        std::shared_ptr<CleanedAudioSource> cleaned;
        std::optional<PCMFileSource> original;
        if (request.polish && request.polish->enabled && store && request.cacheKey && request.sourceIsPrepared &&
            !request.range) {
            // What the writing takes beside the planning before it, so a time
            // left counts it while the plans are made.
            const bool shownCached = VoicePolish::readCachedPlan(store->folder(), workInfo.frames, workInfo.channels,
                                                                 *request.polish, true).has_value();
            const double laterShare = shownCached ? kWritingOverRoadPlan : kWritingOverBothPlans;
            const auto planning = [&](double f) {
                if (!request.progress) return;
                ProcessingProgress progress{ProcessingProgress::Stage::polishing, f};
                progress.laterShare = laterShare;
                request.progress(progress);
            };
            planning(0);
            cleaned = std::make_shared<CleanedAudioSource>(*request.cacheKey, request.model, workInfo.frames,
                                                           workInfo.channels, store->folder().parent_path());
            original.emplace(work);
            // The plan of this road, loud as the plain one that is shown.
            draft = actor.suspendWhile([&] {
                return VoicePolish::draftRoad(*cleaned, &*original, store->folder(), *request.polish, codec, planning,
                                              cancelled);
            });
            VoicePolish::RoadPlan plans = draft->plans;
            if (draft->settled) draft.reset();
            ceilingDB = plans.shown.ceilingDB;
            shown = std::move(plans.shown.report);
            polished = std::make_shared<PolishedSource>(cleaned, std::move(plans.plan), codec.bandHz, std::move(plans.kept));
        }

        cancelled();
        report(request, ProcessingProgress::Stage::writing, 0);
        const std::filesystem::path clean = temporary.path() / "clean.caf";
        // AAC is encoded in segments on the compute pool while the mix (and the polish
        // rendering) goes on; the other formats encode the clean file after.
        // A polished lossy file is decoded and measured after the codec, and
        // encoded again from the clean file when it went over the ceiling:
        // the streamed AAC keeps a clean file for that too.
        const bool ceilingChecked = polished && lossy && ceilingCheck_;
        // The writing fraction spans the mix and what follows it: AAC is
        // encoded during the mix and only checked after; WAV is converted
        // after it; Opus is encoded and decoded again to check it.
        // A polished WAV is measured as written, after its conversion.
        const bool measuredPlain = polished && !lossy && request.laterCodec.plain();
        const double mixShare = streamed                                  ? (ceilingChecked ? 0.8 : 0.95)
                                : AudioExportFormat::isOpus(extension) ? 0.5
                                : measuredPlain                         ? 0.7
                                                                        : 0.85;
        const RemovedOnExit out(hiddenSibling(request.destination, extension));
        // The mix into `out` (and the clean file), its writing reported over
        // [from, to); with `measure` each polished block and the original's
        // are measured too, beside the mix.
        // Below 100 % the polished mix gets the one gain that brings it to the
        // loudness shown at that amount within the ceiling (PolishMix.h): the
        // road's own, or the plain plan's where the road's is within
        // kPlainMixGainDB of it. So the mix can be made before the road that
        // is measured in it is settled, the file within 0.05 LU of the
        // loudness shown (as the road's plan is), and an export with both
        // plans cached takes the same gain.
        const bool mixGained = polished && amount < 1.0f;
        const auto mixGainFor = [&](const PolishReport& onRoad) {
            if (!mixGained || !onRoad.mix) return 0.0;
            const double target = reportAtAmount(shown, amount).outputLUFS;
            const double own = mixGainToDB(*onRoad.mix, amount, target);
            if (!shown.mix) return own;
            const double plain = mixGainToDB(*shown.mix, amount, target);
            return std::fabs(own - plain) <= kPlainMixGainDB ? plain : own;
        };
        const auto mix = [&](double from, double to, VoicePolish::RoadMeasure* measure, double mixGainInDB) {
            media::AudioFileReader reader(work);
            std::optional<media::AudioFileWriter> writer;
            std::optional<AacExportEncoder> encoder;
            if (streamed) {
                try {
                    encoder.emplace(out.path(), workInfo.channels);
                } catch (const SystemFailure& failure) {
                    if (failure.code() == EEXIST) fail(AudioFailure::Kind::invalidSettings);
                    throw;
                }
            }
            if (!streamed || ceilingChecked)
                writer.emplace(clean, media::AudioFileType::caf, workInfo.channels, kProcessingSampleRate);
            // The measure, on a thread of its own, in order, at most kMeasuredAhead
            // blocks behind the mix; a failure of it comes back here.
            std::optional<WorkerPool> measuring;
            if (measure) measuring.emplace(1, "export-measure");
            std::deque<std::future<void>> measured;
            const std::int64_t block = polished ? kPolishedBlock : kBlock;
            const auto mixGain = static_cast<float>(std::pow(10.0, mixGainInDB / 20.0));
            std::deque<PlanarAudio> renderedAhead;
            for (std::int64_t pos = span.start; pos < span.end;) {
                cancelled();
                const std::int64_t m = std::min(span.end - pos, block);
                PlanarAudio p;
                if (polished) {
                    if (renderedAhead.empty()) {
                        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
                        for (std::int64_t at = pos; at < span.end && ranges.size() < kPolishedTogether; at += block)
                            ranges.emplace_back(at, std::min(span.end, at + block));
                        auto rendered = actor.suspendWhile([&] { return polished->readSideBySide(ranges); });
                        for (auto& b : rendered) renderedAhead.push_back(std::move(b));
                    }
                    p = std::move(renderedAhead.front());
                    renderedAhead.pop_front();
                    if (static_cast<int>(p.size()) < workInfo.channels) fail(AudioFailure::Kind::invalidOutput);
                }
                PlanarAudio x = AudioMedia::read(reader, pos, m, cancelled);
                AudioMedia::requireFinite(x);
                if (static_cast<int>(x.size()) != workInfo.channels) fail(AudioFailure::Kind::invalidOutput);
                if (measuring) {
                    while (measured.size() >= kMeasuredAhead) {
                        measured.front().get();
                        measured.pop_front();
                    }
                    measured.push_back(measuring->submit(
                        [measure, polishedBlock = p, originalBlock = x] { measure->feed(polishedBlock, originalBlock); }));
                }
                if (store) {
                    for (int c = 0; c < workInfo.channels; ++c) {
                        std::vector<float> e;
                        if (polished) {
                            e = std::move(p[static_cast<std::size_t>(c)]);
                        } else {
                            if (c >= store->channels() || pos + m > store->frames()) fail(AudioFailure::Kind::invalidOutput);
                            e = store->read(c, pos, m);
                        }
                        auto& channel = x[static_cast<std::size_t>(c)];
                        if (static_cast<std::int64_t>(e.size()) != m) fail(AudioFailure::Kind::invalidOutput);
                        for (std::int64_t j = 0; j < m; ++j)
                            channel[static_cast<std::size_t>(j)] =
                                amount * e[static_cast<std::size_t>(j)] + channel[static_cast<std::size_t>(j)] * (1 - amount);
                        if (mixGained)
                            for (float& v : channel) v *= mixGain;
                    }
                    AudioMedia::requireFinite(x);
                }
                if (writer) writer->write(x);
                if (encoder) encoder->write(std::move(x));
                pos += m;
                report(request, ProcessingProgress::Stage::writing,
                       from + (to - from) * static_cast<double>(pos - span.start) / static_cast<double>(span.end - span.start));
            }
            if (encoder) encoder->close();
            if (writer) writer->close();
            for (auto& block : measured) block.get();
        };
        // Where the writing stands once the mix is made.
        double mixed = mixShare;
        if (draft) {
            // Until the road is settled its report is the plain plan's.
            const double mixedWith = mixGainFor(shown);
            VoicePolish::RoadMeasure measure(*draft);
            mix(0.0, mixShare, &measure, mixedWith);
            cancelled();
            // A miss (rare) takes the next quarter of what is left for the
            // road's passes, the next for the mix made again.
            const double quarter = (0.98 - mixShare) / 4;
            const bool landed = actor.suspendWhile([&] {
                return VoicePolish::settleRoad(
                    *draft, measure, *cleaned, &*original,
                    [&](double f) { report(request, ProcessingProgress::Stage::writing, mixShare + quarter * f); },
                    cancelled);
            });
            const double settledGain = mixGainFor(draft->plans.plan.report);
            if (!landed || settledGain != mixedWith) {
                std::filesystem::remove(out.path());
                std::filesystem::remove(clean);
                polished = std::make_shared<PolishedSource>(cleaned, draft->plans.plan, codec.bandHz, draft->plans.kept);
                mix(mixShare + quarter, mixShare + 2 * quarter, nullptr, settledGain);
                mixed = mixShare + 2 * quarter;
            }
        } else {
            mix(0.0, mixShare, nullptr, polished ? mixGainFor(polished->plan().report) : 0.0);
        }

        cancelled();
        const std::int64_t expectedFrames = span.end - span.start;
        CodecCeiling::Figures opusFigures;
        if (streamed) {
            requireEncoded(out.path(), sourceInfo.channels, expectedFrames);
        } else {
            encode(request, clean, out.path(), extension, sourceInfo.channels, expectedFrames, cancelled,
                   ceilingChecked ? &opusFigures : nullptr);
        }
        // What the polished file is, as it decodes, measured on the file
        // written: a WAV here, a lossy file after its codec (below). A file a
        // later step encodes states none.
        std::optional<CodecCeiling::Figures> written;
        if (measuredPlain) {
            report(request, ProcessingProgress::Stage::writing, 0.8);
            written = CodecCeiling::measure(out.path(), cancelled);
        }
        if (ceilingChecked && streamed) {
            report(request, ProcessingProgress::Stage::writing, mixed + (0.98 - mixed) / 2);
            // Only stretches around the packets that went over are encoded again.
            const RemovedOnExit spliced(hiddenSibling(request.destination, extension));
            const PatchCeiling::Outcome kept = PatchCeiling::holdAac(clean, out.path(), spliced.path(), ceilingDB,
                                                                     ceilingDB - codec.marginDB, AudioMedia::kAacBitRate, cancelled);
            requireEncoded(out.path(), sourceInfo.channels, expectedFrames);
            written = CodecCeiling::Figures{kept.integratedLUFS, kept.peakDB};
            // No version held the ceiling: the file keeps the lowest, and says its peak.
            if (!kept.held && request.progress)
                request.progress(ProcessingProgress{ProcessingProgress::Stage::writing, 0.98, kept.peakDB});
        } else if (ceilingChecked) {
            double fraction = mixed + (0.98 - mixed) / 2;
            report(request, ProcessingProgress::Stage::writing, fraction);
            // Encode 0 is `out`; the new ones lie beside it until one is kept.
            std::vector<std::unique_ptr<RemovedOnExit>> encodes;
            std::vector<CodecCeiling::Figures> opusDecoded{opusFigures};
            const auto fileOf = [&](int n) {
                return n == 0 ? out.path() : encodes[static_cast<std::size_t>(n - 1)]->path();
            };
            // New encodes keep the loudness of the first.
            CodecCeiling::LoudnessKeeper keeper(clean, std::nullopt, cancelled);
            CodecCeiling::Steps steps;
            steps.keepLoudness = [&](double ceiling) { return keeper.at(ceiling); };
            steps.decodedPeak = [&](int n) { return opusDecoded[static_cast<std::size_t>(n)].truePeakDB; };
            steps.drop = [&](int n) {
                std::error_code ignored;
                std::filesystem::remove(fileOf(n), ignored);
            };
            // Opus is encoded again whole: its packets carry the encoder's
            // prediction from one to the next, so another encoder's cannot be
            // put between them.
            steps.encode = [&](const CodecCeiling::Limit& limit, int n) {
                cancelled();
                encodes.push_back(std::make_unique<RemovedOnExit>(hiddenSibling(request.destination, extension)));
                const std::filesystem::path limitedClean = temporary.path() / "limited.caf";
                std::filesystem::remove(limitedClean);
                CodecCeiling::writeLimited(clean, limit, limitedClean, cancelled);
                CodecCeiling::Figures figures;
                encode(request, limitedClean, fileOf(n), extension, sourceInfo.channels, expectedFrames, cancelled, &figures);
                opusDecoded.push_back(figures);
                fraction += (0.98 - fraction) / 2;
                report(request, ProcessingProgress::Stage::writing, fraction);
            };
            const CodecCeiling::Outcome kept = CodecCeiling::hold(ceilingDB, ceilingDB - codec.marginDB, steps, cancelled);
            if (kept.encode != 0) std::filesystem::rename(fileOf(kept.encode), out.path());
            written = opusDecoded[static_cast<std::size_t>(kept.encode)];
            // No encode held the ceiling: the file keeps the lowest, and says its peak.
            if (!kept.held && request.progress)
                request.progress(ProcessingProgress{ProcessingProgress::Stage::writing, 0.98, kept.peakDB});
        }
        report(request, ProcessingProgress::Stage::writing, 0.98);
        cancelled();
        moveIntoPlace(out.path(), request.destination);
        if (request.progress) {
            ProcessingProgress done{ProcessingProgress::Stage::writing, 1};
            done.written = written;
            request.progress(done);
        }
    });
}

}  // namespace bc
