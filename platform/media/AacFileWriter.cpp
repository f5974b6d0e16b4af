/*
 * Accepts planar audio in blocks of any length and feeds it to the encoder in whole encoder
 * frames, holding the remainder until more arrives. write() appends to the pending samples,
 * encodes the full frames among them and passes the packets straight to the file; close() encodes
 * the short rest, flushes the encoder and completes the file. After close() a write throws and
 * another close() does nothing.
 */
#include "platform/media/AacFileWriter.h"

#include "platform/errors/Failure.h"
#include "platform/media/AacEncoding.h"

namespace bc::media {

struct AacFileWriter::State {
    std::filesystem::path path;
    detail::AacSettings settings;
    detail::M4aOutput output;
    detail::AacEncoder encoder;
    std::vector<std::vector<float>> pending;  // less than one encoder frame between writes
    std::vector<detail::Packet> packets;
    // Samples per channel given to the encoder, and so the stream position of the next frame;
    // `written` also counts those still pending.
    std::int64_t sent = 0;
    std::int64_t written = 0;
    bool closed = false;

    State(const std::filesystem::path& file, const detail::AacSettings& s)
        : path(file), settings(s), output(file), encoder(s, file), pending(static_cast<std::size_t>(s.channels)) {
        output.start(encoder);
    }

    void writePackets() {
        for (auto& packet : packets) output.write(*packet);
        packets.clear();
    }

    // Encodes `count` frames of `pending` from `from`. The caller drops the
    // encoded frames once per write: dropping each frame on its own moved the
    // rest of a long write once per frame.
    void encode(std::int64_t from, std::int64_t count) {
        std::vector<const float*> channels;
        for (const auto& channel : pending) channels.push_back(channel.data() + from);
        encoder.encode(channels, static_cast<int>(count), sent, packets);
        sent += count;
        writePackets();
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate)
    : state_(std::make_unique<State>(path, detail::aacSettings(path, channels, sampleRate, bitRate))) {}

AacFileWriter::~AacFileWriter() = default;

void AacFileWriter::write(const std::vector<std::span<const float>>& planar) {
    State& s = *state_;
    if (s.closed) throw Failure("write " + s.path.string() + ": the file is closed");
    if (static_cast<int>(planar.size()) != s.settings.channels) throw Failure("write " + s.path.string() + ": wrong channel count");
    // The checks come before any change, so a rejected block leaves the pending samples as they
    // were.
    for (const auto& channel : planar)
        if (channel.size() != planar.front().size()) throw Failure("write " + s.path.string() + ": channels differ in length");
    for (std::size_t c = 0; c < planar.size(); ++c) s.pending[c].insert(s.pending[c].end(), planar[c].begin(), planar[c].end());
    s.written += static_cast<std::int64_t>(planar.front().size());
    const std::int64_t frameSize = s.encoder.frameSize();
    std::int64_t from = 0;
    // What was encoded is dropped even when a later frame fails, as before.
    struct DropEncoded {
        State& s;
        // A reference, because the guard is built while `from` is 0 and must see where the loop
        // stopped.
        const std::int64_t& from;
        ~DropEncoded() {
            for (auto& channel : s.pending) channel.erase(channel.begin(), channel.begin() + from);
        }
    } drop{s, from};
    // With frames of 1024 and 2500 samples pending, this encodes at 0 and 1024 and leaves 452.
    for (; static_cast<std::int64_t>(s.pending.front().size()) - from >= frameSize; from += frameSize) s.encode(from, frameSize);
}

void AacFileWriter::close() {
    State& s = *state_;
    if (s.closed) return;
    // Set first, so that after a failure a later call returns at once instead of flushing the
    // encoder again.
    s.closed = true;
    if (!s.pending.front().empty()) s.encode(0, static_cast<std::int64_t>(s.pending.front().size()));
    s.encoder.flush(s.packets);
    s.writePackets();
    s.output.finish();
}

std::int64_t AacFileWriter::framesWritten() const { return state_->written; }

}  // namespace bc::media
