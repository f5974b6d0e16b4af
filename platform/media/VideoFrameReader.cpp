/*
 * Turns a video file into a sequence of displayable RGB pictures with FFmpeg. The constructor
 * picks the stream, works out the clock offset and the turn, and opens the decoder. seek() then
 * repositions the demuxer and decodes forward to the wanted frame, and next() carries on from
 * there. Both go through decode(), which pulls packets until a frame comes out, and convert(),
 * which scales and turns it. The demuxer position, the decoder, its frame buffers and the frame
 * left over from a seek are shared without locking, so calls on one reader must not overlap.
 */
#include "platform/media/VideoFrameReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/media/CodecKernels.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/media/MovieEdits.h"

namespace bc::media {

namespace {

// The turn applied to the decoded pixels as the viewer sees it: clockwise makes the top row the
// right-hand column.
enum class Turn { none, clockwise, halfTurn, counterClockwise };

// Pixels of `source` (w × h) turned by `turn` and, with `mirror`, flipped left to right afterwards.
VideoFrame oriented(VideoFrame source, Turn turn, bool mirror) {
    // The usual upright picture is handed back without touching its pixels.
    if (turn == Turn::none && !mirror) return source;
    const int w = source.width, h = source.height;
    VideoFrame result;
    result.time = source.time;
    // A quarter turn exchanges width and height, a half turn keeps them.
    const bool swaps = turn == Turn::clockwise || turn == Turn::counterClockwise;
    result.width = swaps ? h : w;
    result.height = swaps ? w : h;
    result.pixels.resize(source.pixels.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tx = x, ty = y;
            // Gives the target (tx, ty) of source pixel (x, y). Clockwise with w = 3 and h = 2,
            // (0, 0) goes to (1, 0) and (2, 1) goes to (0, 2) in a result 2 wide and 3 high.
            switch (turn) {
                case Turn::none: break;
                case Turn::clockwise: tx = h - 1 - y; ty = x; break;
                case Turn::halfTurn: tx = w - 1 - x; ty = h - 1 - y; break;
                case Turn::counterClockwise: tx = y; ty = w - 1 - x; break;
            }
            // The flip comes after the turn, so it must use the result's width, which is the
            // source's height after a quarter turn.
            if (mirror) tx = result.width - 1 - tx;
            result.pixels[std::size_t(ty) * std::size_t(result.width) + std::size_t(tx)] =
                source.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)];
        }
    }
    return result;
}

}  // namespace

struct VideoFrameReader::State {
    std::unique_ptr<detail::FfmpegInput> input;
    // Belongs to the format context of `input`, so it is not freed here and is valid as long as
    // `input` is.
    AVStream* stream = nullptr;
    // A clock offset every track of a movie shares (see MovieEdits.h), in
    // the stream's time base: the preview's time 0 is the movie's first moment.
    std::int64_t offset = 0;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* held = nullptr;  // a seek's best frame so far, converted only once it is the one
    SwsContext* scaler = nullptr;
    Turn turn = Turn::none;
    bool mirror = false;
    // Set once the decoder has been told that no more packets come. decode() then just drains it,
    // until seek() clears this together with the decoder's buffers.
    bool flushed = false;
    std::shared_ptr<const VideoFrame> pending;  // decoded past a seek target, given by next()

    // This body runs before the members are destroyed, so the codec goes while `input` is still
    // open. The FFmpeg calls accept null, which a constructor that threw halfway relies on.
    ~State() {
        sws_freeContext(scaler);
        av_frame_free(&held);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }

    [[noreturn]] void fail(const char* operation, int code) const {
        throw MediaReadFailure(detail::ffmpegErrorText(operation, input->path(), code));
    }

    // The next decoded frame into `frame`; false at the end. With `strict`
    // a damaged packet fails, else it is skipped.
    bool decode(bool strict) {
        for (;;) {
            // Frames are taken out before another packet is put in, since one packet may yield
            // several frames or none yet. EAGAIN means the decoder wants more input.
            const int received = avcodec_receive_frame(codec, frame);
            if (received == 0) return true;
            if (received == AVERROR_EOF) return false;
            if (received != AVERROR(EAGAIN)) {
                if (strict) fail("decode", received);
                continue;
            }
            if (flushed) return false;
            int result;
            for (;;) {
                // Packets of other streams must be released before the next read, as each holds
                // its own buffer.
                result = av_read_frame(input->context(), packet);
                if (result < 0 || packet->stream_index == stream->index) break;
                av_packet_unref(packet);
            }
            // Without `strict` a read error counts as the end of the file, so frames already
            // inside the decoder still come out.
            if (result < 0) {
                if (result != AVERROR_EOF && strict) fail("read", result);
                flushed = true;
                // A null packet starts draining: the decoder gives up the frames it held back for
                // reordering, then reports AVERROR_EOF.
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            result = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (result < 0 && result != AVERROR(EAGAIN) && strict) fail("decode", result);
        }
    }

    // In the stream's time base with the clock offset still included, which is why seek() adds the
    // offset to its target before comparing.
    std::int64_t framePts() const {
        const std::int64_t pts = frame->best_effort_timestamp;
        return pts == AV_NOPTS_VALUE ? frame->pts : pts;
    }

    // Converts `source` (the decoded frame by default) and lets it go.
    std::shared_ptr<const VideoFrame> convert(AVFrame* source = nullptr) {
        AVFrame* frame = source != nullptr ? source : this->frame;
        const int width = frame->width, height = frame->height;
        if (width <= 0 || height <= 0) throw MediaReadFailure("decode " + input->path().string() + ": a frame has no size");
        int outWidth = width;
        // The frame's own pixel shape wins over the stream's; a numerator of 0 means it is
        // unknown. Only the width is adjusted: 720 × 576 with pixels of 16:15 becomes 768 × 576.
        const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : stream->sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
            outWidth = std::max(1, int(std::lround(double(width) * aspect.num / aspect.den)));
        }
        // Pictures beyond 4K are shown at 4K: a preview needs no more, and a
        // huge frame must not take gigabytes once converted.
        int outHeight = height;
        constexpr double kMostPixels = 3840.0 * 2160.0;
        if (double(outWidth) * double(outHeight) > kMostPixels) {
            // Both sides shrink by this factor, so the area shrinks by its square, hence the root.
            // 7680 × 4320 has four times the pixels allowed, which gives 0.5 and 3840 × 2160.
            const double shrink = std::sqrt(kMostPixels / (double(outWidth) * double(outHeight)));
            outWidth = std::max(1, int(double(outWidth) * shrink));
            outHeight = std::max(1, int(double(outHeight) * shrink));
        }
        // Reuses the scaler while sizes and format stay the same and replaces it when they change,
        // so a stream may switch resolution midway.
        scaler = sws_getCachedContext(scaler, width, height, AVPixelFormat(frame->format), outWidth, outHeight,
                                      AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler == nullptr) throw MediaReadFailure("decode " + input->path().string() + ": the picture format can't be converted");
        VideoFrame picture;
        picture.width = outWidth;
        picture.height = outHeight;
        picture.pixels.resize(std::size_t(outWidth) * std::size_t(outHeight));
        // RGB32 is packed, so a single plane is filled. A stride of exactly four bytes per pixel
        // gives the unpadded rows VideoFrame promises.
        std::uint8_t* planes[4] = {reinterpret_cast<std::uint8_t*>(picture.pixels.data()), nullptr, nullptr, nullptr};
        int strides[4] = {outWidth * 4, 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, height, planes, strides);
        const AVRational base = stream->time_base;
        const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Ticks times base.num over base.den are seconds. In a 1/90000 base, pts 183000 with
        // offset 3000 becomes 180000/90000, or 2 s.
        picture.time = MediaTime{(pts - offset) * base.num, base.den};
        av_frame_unref(frame);
        return std::make_shared<const VideoFrame>(oriented(std::move(picture), turn, mirror));
    }
};

VideoFrameReader::VideoFrameReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.input = std::make_unique<detail::FfmpegInput>(path);
    AVFormatContext* format = s.input->context();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        const bool picture = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                             (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
        // Every other stream is marked as discarded, further video streams included, so the
        // demuxer need not deliver their packets.
        if (picture && s.stream == nullptr) {
            s.stream = stream;
        } else {
            stream->discard = AVDISCARD_ALL;
        }
    }
    if (s.stream == nullptr) throw MediaReadFailure("decode " + path.string() + ": no video stream");
    // seek() divides by a product containing base.num, and convert() uses base.den as the
    // timescale, so neither may be zero.
    if (s.stream->time_base.num <= 0 || s.stream->time_base.den <= 0) {
        throw MediaReadFailure("decode " + path.string() + ": the video stream has no time base");
    }
    // The edit offset counts in the movie's timescale and is converted to stream ticks: 500 at a
    // timescale of 1000 is 45000 in a 1/90000 base. In other cases the offset stays 0.
    if (detail::isMovieFormat(format) && !detail::isFragmentedMovie(path))
        if (const auto edits = readMovieEdits(path, s.stream->id); edits && edits->movieTimescale > 0)
            s.offset = av_rescale_q(edits->sharedOffset, AVRational{1, static_cast<int>(edits->movieTimescale)}, s.stream->time_base);
    const AVCodec* decoder = avcodec_find_decoder(s.stream->codecpar->codec_id);
    if (!decoder) throw MediaReadFailure("decode " + path.string() + ": no decoder for " + avcodec_get_name(s.stream->codecpar->codec_id));
    s.codec = avcodec_alloc_context3(decoder);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    s.held = av_frame_alloc();
    if (!s.codec || !s.packet || !s.frame || !s.held) throw MediaReadFailure("decode " + path.string() + ": out of memory");
    int result = avcodec_parameters_to_context(s.codec, s.stream->codecpar);
    if (result < 0) s.fail("decode", result);
    s.codec->pkt_timebase = s.stream->time_base;
    s.codec->thread_count = 0;  // as many as the decoder likes: a preview must keep up with 1080p
    followRunKernelForm();
    result = avcodec_open2(s.codec, decoder, nullptr);
    if (result < 0) s.fail("open decoder", result);

    std::size_t size = 0;
    if (const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
        matrix != nullptr && size >= 9 * sizeof(std::int32_t)) {
        // FFmpeg gives the counter-clockwise angle; a negative determinant is a mirror.
        const double angle = av_display_rotation_get(matrix);
        // The angle is NaN for a matrix that has no rotation to give; the picture then isn't
        // turned.
        if (std::isfinite(angle)) {
            // Rounds to the nearest quarter and brings negatives into 0 to 3. An angle of -90
            // gives 1, clockwise; 90 gives -1, which becomes 3, counter-clockwise.
            const long quarter = ((std::lround(-angle / 90.0) % 4) + 4) % 4;
            s.turn = quarter == 1 ? Turn::clockwise : quarter == 2 ? Turn::halfTurn : quarter == 3 ? Turn::counterClockwise : Turn::none;
        }
        const double determinant = double(matrix[0]) * double(matrix[4]) - double(matrix[1]) * double(matrix[3]);
        s.mirror = determinant < 0;
    }
}

VideoFrameReader::~VideoFrameReader() = default;

std::shared_ptr<const VideoFrame> VideoFrameReader::seek(MediaTime time) {
    State& s = *state_;
    const AVRational base = s.stream->time_base;
    // The last tick of the stream at or before `time`: rounding up would show the next frame early.
    std::int64_t target = 0;
    if (time.isValid()) {
        // The product of two large tick counts may not fit 64 bits, so it is formed in 128.
        const __int128 scaled = __int128(time.value) * base.den;
        const __int128 divisor = __int128(time.timescale) * base.num;
        __int128 quotient = scaled / divisor;
        // Integer division cuts towards zero, which would round a negative time up. -5/2 gives -2
        // and is lowered to -3.
        if (scaled % divisor != 0 && (scaled < 0)) --quotient;
        target = std::int64_t(quotient) + s.offset;
    }
    // The frame kept from an earlier seek belongs to the old position and must not come out of
    // next() after this one.
    s.pending.reset();
    const std::int64_t origin = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
    std::int64_t aim = target;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // To the key frame at or before `aim`. Where decoding from there
        // starts past the target (open GOPs drop their leading frames, an
        // index may be coarse), again from the key frame before that.
        const bool fromStart = aim <= origin || attempt == 7;
        const std::int64_t at = fromStart ? origin : aim;
        // `at` is also the upper limit, so the demuxer may not choose a key frame after it; how
        // far back it goes is left open.
        const int result = avformat_seek_file(s.input->context(), s.stream->index,
                                              std::numeric_limits<std::int64_t>::min(), at, at, 0);
        if (result < 0 && fromStart) s.fail("seek", result);
        // Drops reference frames of the old position and ends draining. `flushed` must be cleared
        // with it, or decode() would stop at once.
        avcodec_flush_buffers(s.codec);
        s.flushed = false;
        av_frame_unref(s.held);
        bool holding = false;
        std::optional<std::int64_t> firstPts;
        while (s.decode(true)) {
            const std::int64_t pts = s.framePts();
            if (!firstPts) firstPts = pts;
            // Frames arrive in presentation order, so the last one kept here is the one shown at
            // the target. The earlier ones are dropped unconverted, which saves their scaling.
            if (pts <= target) {
                av_frame_unref(s.held);
                av_frame_move_ref(s.held, s.frame);
                holding = true;
                continue;
            }
            if (holding) {
                // This frame has already left the decoder, so next() would miss it if it weren't
                // kept. With frames at 0, 40 and 80 and a target of 50, 40 is returned and 80
                // waits.
                s.pending = s.convert();
                return s.convert(s.held);
            }
            if (!fromStart && target > origin) break;  // started past the target: from further back
            return s.convert();  // the target lies before the first frame
        }
        if (holding) return s.convert(s.held);  // the stream ends at or before the target
        if (fromStart) return nullptr;
        // Each retry aims lower than the last: with aim 900 and a first frame at 1000, the next
        // aim is 899. If nothing was decoded, it goes straight to the start.
        aim = firstPts ? std::min(*firstPts, aim) - 1 : origin;
    }
    return nullptr;
}

std::shared_ptr<const VideoFrame> VideoFrameReader::next() {
    State& s = *state_;
    if (s.pending) return std::exchange(s.pending, nullptr);
    // Playback skips damaged packets, where seek() throws on them.
    if (!s.decode(false)) return nullptr;
    return s.convert();
}

}  // namespace bc::media
