/*
 * Copies a movie's packets into a new MP4 or QuickTime file while one audio track's packets come
 * from a second file. remuxReplacingAudio sets up the streams, metadata and chapters, then creates
 * the file and writes the header, merges the two packet sources by decode time, and finally writes
 * the trailer, closes and syncs. Streams have to be complete before the header, which may change
 * the time bases packets are rescaled to. canRemux applies the same stream filter, but lets
 * timecode tracks pass without asking the muxer.
 */
#include "platform/mediaexport/Mp4Remux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media {

namespace {

// FFmpeg reports errno failures as negated errno values.
[[noreturn]] void fail(const char* operation, const std::filesystem::path& path, int code) {
    // FFmpeg's own error codes are negated four-byte tags, far beyond 4096, so a small value is an
    // errno: -28 becomes a system failure with 28 (ENOSPC on Linux). A code of 0, possible when a
    // call succeeds without giving a context, falls through to MediaReadFailure.
    if (code < 0 && -code < 4096 && code != AVERROR_EOF && code != AVERROR_INVALIDDATA)
        throwSystemFailure(operation, path.string(), -code);
    throw MediaReadFailure(detail::ffmpegErrorText(operation, path, code));
}

// Owns the muxer context on every way out, exceptions included. It releases memory and the open
// I/O only; a partly written file stays on disk.
struct Output {
    AVFormatContext* format = nullptr;
    std::filesystem::path path;
    ~Output() {
        if (!format) return;
        // The I/O context is not freed with the format context, so it goes first. After a
        // successful run avio_closep has already set pb to null and this is passed over.
        if (format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

// Stream-level side data that the muxer turns into boxes: rotation, HDR
// mastering and light level, Dolby Vision configuration and the like.
void copySideData(const AVStream* from, AVStream* to) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& side = from->side_data[i];
        // The stream owns the returned buffer, so nothing needs freeing here even if a later
        // allocation throws.
        std::uint8_t* copy = av_stream_new_side_data(to, side.type, side.size);
        if (!copy) throw MediaReadFailure("remux: out of memory");
        std::copy(side.data, side.data + side.size, copy);
    }
}

// A chapter track: FFmpeg reads it into the file's chapters and writes a new
// one from them.
bool chapterTrack(const AVStream* stream) {
    return stream->codecpar->codec_id == AV_CODEC_ID_BIN_DATA && stream->discard == AVDISCARD_ALL;
}

// Cover art is no track of the movie.
bool skipped(const AVStream* stream) { return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || chapterTrack(stream); }

void copyChapters(const AVFormatContext* from, AVFormatContext* to) {
    for (unsigned i = 0; i < from->nb_chapters; ++i) {
        const AVChapter* chapter = from->chapters[i];
        auto* copy = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!copy) throw MediaReadFailure("remux: out of memory");
        copy->id = chapter->id;
        copy->time_base = chapter->time_base;
        copy->start = chapter->start;
        copy->end = chapter->end;
        auto** grown = static_cast<AVChapter**>(av_realloc_array(to->chapters, to->nb_chapters + 1, sizeof(AVChapter*)));
        if (!grown) {
            // A failed reallocation leaves the old array intact and owned by the context; only the
            // new chapter has no owner yet.
            av_free(copy);
            throw MediaReadFailure("remux: out of memory");
        }
        // Owned by the output context from here; freed with it.
        to->chapters = grown;
        to->chapters[to->nb_chapters++] = copy;
        av_dict_copy(&copy->metadata, chapter->metadata, 0);
    }
}

// A timecode track has no codec of its own; the muxer copies it as it is.
bool timecode(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_DATA && stream->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd');
}

AVStream* firstAudio(AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return format->streams[i];
    return nullptr;
}

}  // namespace

bool canRemux(const std::filesystem::path& source, bool mp4) {
    detail::FfmpegInput input(source);
    const AVOutputFormat* format = av_guess_format(mp4 ? "mp4" : "mov", nullptr, nullptr);
    if (!format) return false;
    for (unsigned i = 0; i < input.context()->nb_streams; ++i) {
        const AVStream* stream = input.context()->streams[i];
        if (skipped(stream) || timecode(stream)) continue;
        // The query gives 1 for yes, 0 for no and a negative code when the format can't tell; the
        // last counts as a refusal too.
        if (avformat_query_codec(format, stream->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
    }
    return true;
}

void remuxReplacingAudio(const Mp4RemuxRequest& request, const CancellationCheck& cancelled) {
    detail::FfmpegInput source(request.source);
    detail::FfmpegInput replacement(request.replacement);
    AVStream* cleaned = firstAudio(replacement.context());
    if (!cleaned) throw MediaReadFailure("remux " + request.replacement.string() + ": no audio stream");

    Output out;
    out.path = request.output;
    int result = avformat_alloc_output_context2(&out.format, nullptr, request.mp4 ? "mp4" : "mov", nullptr);
    if (result < 0 || !out.format) fail("create", request.output, result);

    AVFormatContext* in = source.context();
    // Maps a source stream index to its output index, -1 for streams left out: video, cover art,
    // audio gives 0, -1, 1.
    std::vector<int> outIndex(in->nb_streams, -1);
    int replacedIndex = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* from = in->streams[i];
        if (skipped(from)) continue;
        // The type is compared as well as the ID, so an ID that belongs to a video track replaces
        // nothing and ends in the failure below the loop.
        const bool replaced = from->id == request.replacedTrackId && from->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        AVStream* to = avformat_new_stream(out.format, nullptr);
        if (!to) throw MediaReadFailure("remux: out of memory");
        result = avcodec_parameters_copy(to->codecpar, replaced ? cleaned->codecpar : from->codecpar);
        if (result < 0) fail("remux", request.output, result);
        if (const auto& none = request.tracksWithoutColour;
            std::find(none.begin(), none.end(), from->id) != none.end()) {
            to->codecpar->color_primaries = AVCOL_PRI_UNSPECIFIED;
            to->codecpar->color_trc = AVCOL_TRC_UNSPECIFIED;
            to->codecpar->color_space = AVCOL_SPC_UNSPECIFIED;
            to->codecpar->color_range = AVCOL_RANGE_UNSPECIFIED;
        }
        // Becomes the track ID only through use_stream_ids_as_track_ids below; otherwise the muxer
        // numbers the tracks itself.
        to->id = from->id;
        // Only a hint to the muxer, which may choose another when the header is written; packets
        // are therefore rescaled to the stream's value read after that.
        to->time_base = replaced ? cleaned->time_base : from->time_base;
        to->disposition = from->disposition;
        // The muxer sizes timecode samples and frame durations from these.
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        av_dict_copy(&to->metadata, from->metadata, 0);
        // Side data describes the source's own media, which a replaced track no longer carries.
        if (!replaced) copySideData(from, to);
        outIndex[i] = to->index;
        if (replaced) replacedIndex = to->index;
    }
    // Checked before the output is created, so an unknown ID leaves no file behind.
    if (replacedIndex < 0) throw MediaReadFailure("remux " + request.source.string() + ": no audio track with that ID");
    av_dict_copy(&out.format->metadata, in->metadata, 0);
    copyChapters(in, out.format);

    // FFmpeg's own open would accept an existing file, so the name is claimed exclusively first.
    // The descriptor is kept for the sync at the end.
    const fs::UniqueFd created = fs::createExclusive(request.output);
    // The "file:" prefix keeps FFmpeg from reading a colon in the path as the end of a protocol
    // name.
    result = avio_open2(&out.format->pb, ("file:" + request.output.string()).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (result < 0) fail("create", request.output, result);

    // FFmpeg writes Dolby Vision configuration boxes only at this level.
    out.format->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "use_metadata_tags", 0);
    av_dict_set(&options, "use_stream_ids_as_track_ids", "1", 0);
    if (request.movieTimescale > 0) av_dict_set(&options, "movie_timescale", std::to_string(request.movieTimescale).c_str(), 0);
    result = avformat_write_header(out.format, &options);
    // Freed before the result is examined, because fail throws. The muxer leaves any options it
    // did not use in here.
    av_dict_free(&options);
    if (result < 0) fail("write", request.output, result);

    AVStream* replacedOut = out.format->streams[replacedIndex];
    AVPacket* packet = av_packet_alloc();
    AVPacket* audio = av_packet_alloc();
    // Takes both packets before the null check, so if just one allocation failed the other is
    // still freed; av_packet_free accepts null.
    struct Packets {
        AVPacket* a;
        AVPacket* b;
        ~Packets() {
            av_packet_free(&a);
            av_packet_free(&b);
        }
    } owner{packet, audio};
    if (!packet || !audio) throw MediaReadFailure("remux: out of memory");

    // The cleaned audio is fed alongside the source's packets, by time, so the
    // muxer's interleaving queue stays short.
    bool audioPending = false, audioDone = false;
    auto nextAudio = [&] {
        for (;;) {
            const int got = av_read_frame(replacement.context(), audio);
            if (got == AVERROR_EOF) {
                audioDone = true;
                return;
            }
            if (got < 0) fail("read", request.replacement, got);
            if (audio->stream_index == cleaned->index) break;
            av_packet_unref(audio);
        }
        audioPending = true;
    };
    // Writes cleaned audio up to and including the time of `until`, and keeps the first later
    // packet for the next call. With bases 1/48000 and 1/15360, audio at 48000 against video at
    // 15360 is one second each, so it is written; audio at 49024 waits. A null `until` drains the
    // rest, and a missing time on either side writes without waiting.
    auto writeAudioUpTo = [&](const AVPacket* until, const AVRational untilBase) {
        for (;;) {
            if (!audioPending && !audioDone) nextAudio();
            if (!audioPending) return;
            if (until && audio->dts != AV_NOPTS_VALUE && until->dts != AV_NOPTS_VALUE &&
                av_compare_ts(audio->dts, cleaned->time_base, until->dts, untilBase) > 0)
                return;
            av_packet_rescale_ts(audio, cleaned->time_base, replacedOut->time_base);
            audio->stream_index = replacedIndex;
            audio->pos = -1;
            const int written = av_interleaved_write_frame(out.format, audio);
            // av_interleaved_write_frame takes over the packet's data and leaves it blank even on
            // failure, so it is no longer pending and needs no unref.
            audioPending = false;
            if (written < 0) fail("write", request.output, written);
        }
    };

    for (std::int64_t count = 0;; ++count) {
        // Packets that are dropped count too, so a long run of them still reaches the cancellation
        // check.
        if (count % 64 == 0) cancelled();
        result = av_read_frame(in, packet);
        if (result == AVERROR_EOF) break;
        if (result < 0) fail("read", request.source, result);
        const int target = outIndex[static_cast<std::size_t>(packet->stream_index)];
        // Drops packets of streams left out and the original media of the replaced track, whose
        // place the cleaned audio takes. Nothing else consumes them, hence the unref.
        if (target < 0 || target == replacedIndex) {
            av_packet_unref(packet);
            continue;
        }
        const AVRational from = in->streams[packet->stream_index]->time_base;
        // Has to come before the rescale below, since the packet's time is compared in its source
        // time base.
        writeAudioUpTo(packet, from);
        av_packet_rescale_ts(packet, from, out.format->streams[target]->time_base);
        packet->stream_index = target;
        // The byte position belonged to the source file and means nothing in the output.
        packet->pos = -1;
        result = av_interleaved_write_frame(out.format, packet);
        if (result < 0) fail("write", request.output, result);
    }
    cancelled();
    writeAudioUpTo(nullptr, AVRational{1, 1});
    result = av_write_trailer(out.format);
    if (result < 0) fail("write", request.output, result);
    // Write errors stay recorded in the I/O context, so one that no earlier call returned is still
    // caught here.
    if (out.format->pb->error < 0) fail("write", request.output, out.format->pb->error);
    result = avio_closep(&out.format->pb);
    if (result < 0) fail("write", request.output, result);
    // Follows the close, which flushes FFmpeg's last buffered bytes to the file; an earlier sync
    // would miss them.
    if (::fsync(created.get()) != 0) throwSystemFailure("write", request.output.string(), errno);
}

}  // namespace bc::media
