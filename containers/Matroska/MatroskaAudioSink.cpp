/*
 * Turns the frames of one audio track into input for a decoder. The constructor chooses the form
 * from the codec's ID, refuses parameters that form cannot carry, and opens the output with any
 * header it needs. Frames then go through append one at a time in playing order, and finish ends
 * the stream. Opus packets are gathered in memory with their sample counts; every other codec goes
 * to a file, whose running size is held under a limit derived from the source's size.
 */
#include "containers/Matroska/MatroskaAudioSink.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/OpusContainer/OpusHead.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;

namespace {

[[noreturn]] void damaged(std::string_view detail) { throw MatroskaFailure::damaged(std::string(detail)); }
[[noreturn]] void unsupported(std::string_view name) { throw MatroskaFailure::unsupportedCodec(std::string(name)); }

bool isAC3(std::string_view codec) { return codec == "A_AC3" || codec == "A_AC3/BSID9" || codec == "A_AC3/BSID10"; }

// The order matters: a rate's position is the index that AAC headers carry, so 48000 is 3 and
// 44100 is 4.
constexpr int kSamplingRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

std::optional<int> samplingIndex(double rate) {
    for (int i = 0; i < 13; ++i)
        if (rate == kSamplingRates[i]) return i;
    return std::nullopt;
}

std::uint8_t channelConfigFrom(std::int64_t channels) {
    if (channels < 1 || channels > 7) unsupported(S::aacChannelLayout);
    return static_cast<std::uint8_t>(channels);
}

// Lowest byte first: 0x1234 in 2 bytes becomes 34 12. The bytes from `at` to `at + size` must
// already exist in `out`.
void putLE(Bytes& out, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The largest PCM data a WAV header's 32-bit sizes can describe.
constexpr std::uint64_t kMaxWavData = 0xFFFFFFFFull - 36;

// Output beyond this multiple of the source can only come from hostile
// lacing or header stripping; real tracks stay close to 1.
constexpr std::uint64_t kOutputFactor = 8;
// Keeps small sources from hitting the limit: a 1,000-byte source may give 8,000 + 1,048,576
// bytes.
constexpr std::uint64_t kOutputSlack = 1 << 20;

}  // namespace

// Reads the rate, profile and channels from the AudioSpecificConfig in CodecPrivate, or falls back
// on the track's own fields when that has under two bytes. For example 11 90 gives object type 2,
// index 3 (48 kHz) and channel configuration 2.
ADTSConfig adtsParameters(const MatroskaTrackEntry& entry) {
    ADTSConfig config;
    const Bytes& asc = entry.codecPrivate;
    if (asc.size() < 2) {
        std::optional<int> index = samplingIndex(entry.sampleRate);
        // With SBR the core codec runs at half the output rate, and ADTS states the core's: 48000
        // becomes 24000, index 6. If the half is not in the table, the index of the full rate
        // stays.
        if (entry.codec.find("SBR") != std::string::npos) {
            if (const auto halved = samplingIndex(entry.sampleRate / 2)) index = halved;
        }
        config.samplingIndex = static_cast<std::uint8_t>(index.value_or(3));
        config.profile = 1;
        config.channelConfig = channelConfigFrom(entry.channels);
        return config;
    }
    const int objectType = asc[0] >> 3;
    const int index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    const int channelConfig = (asc[1] >> 3) & 15;
    if (index > 12) unsupported(S::aacSampleRate);
    config.samplingIndex = static_cast<std::uint8_t>(index);
    // SBR and parametric stereo have no ADTS profile of their own, so the stream is labelled as
    // its AAC LC core, profile 1. The index read above is already the core's.
    if (objectType == 5 || objectType == 29) {
        config.profile = 1;
        if (channelConfig >= 8) unsupported(S::aacChannelLayout);
        config.channelConfig =
            channelConfig == 0 ? channelConfigFrom(entry.channels) : static_cast<std::uint8_t>(channelConfig);
    } else if (objectType >= 1 && objectType <= 4) {
        // ADTS stores the object type less one in two bits, which is why only types 1 to 4 are
        // accepted here.
        config.profile = static_cast<std::uint8_t>(objectType - 1);
        config.channelConfig = channelConfigFrom(channelConfig == 0 ? entry.channels : channelConfig);
    } else {
        unsupported(S::aacProfile);
    }
    return config;
}

Bytes wavHeader(int bits, bool isFloat, int channels, std::uint32_t sampleRate, std::uint32_t dataSize) {
    Bytes header(44, 0);
    const auto text = [&](std::size_t at, std::string_view value) {
        std::copy(value.begin(), value.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(bits * channels / 8);
    text(0, "RIFF");
    // The RIFF size leaves out the 8 bytes of its own tag and size field: 44 - 8 = 36. Data within
    // kMaxWavData keeps the sum inside 32 bits.
    putLE(header, 4, static_cast<std::uint64_t>(dataSize) + 36, 4);
    text(8, "WAVEfmt ");
    putLE(header, 16, 16, 4);
    putLE(header, 20, isFloat ? 3 : 1, 2);
    putLE(header, 22, static_cast<std::uint64_t>(channels), 2);
    putLE(header, 24, sampleRate, 4);
    putLE(header, 28, static_cast<std::uint64_t>(sampleRate) * blockAlign, 4);
    putLE(header, 32, blockAlign, 2);
    putLE(header, 34, static_cast<std::uint64_t>(bits), 2);
    text(36, "data");
    putLE(header, 40, dataSize, 4);
    return header;
}

int decoderDelaySamples(std::string_view codec) {
    // Measured against FFmpeg's decoders, which emit the codec's delay
    // samples rather than dropping them (see the sync tests).
    (void)codec;
    return 0;
}

AudioSink::AudioSink(const MatroskaTrackEntry& entry, const std::filesystem::path& folder, std::size_t sourceSize)
    : entry_(entry) {
    const std::string& codec = entry.codec;
    std::string extension;
    if (codec == "A_OPUS") {
        kind_ = Kind::opus;
        // Opus opens no file, so writer_ stays null; written() and the destructor test for that.
        return;
    }
    if (codec.starts_with("A_AAC")) {
        kind_ = Kind::adts;
        adts_ = adtsParameters(entry);
        extension = "aac";
    } else if (isAC3(codec)) {
        extension = "ac3";
    } else if (codec == "A_EAC3") {
        extension = "ec3";
    } else if (codec == "A_MPEG/L3") {
        extension = "mp3";
    } else if (codec == "A_MPEG/L2") {
        extension = "mp2";
    } else if (codec == "A_FLAC") {
        if (!startsWith(entry.codecPrivate, "fLaC")) damaged(S::missingFLACHeader);
        extension = "flac";
    } else if (codec == "A_VORBIS") {
        // Its three headers are the CodecPrivate, handed to the decoder.
        if (entry.codecPrivate.empty() || entry.codecPrivate[0] != 2) damaged(S::missingVorbisHeaders);
        extension = "vorbis";
    } else if (codec == "A_PCM/INT/LIT" || codec == "A_PCM/INT/BIG" || codec == "A_PCM/FLOAT/IEEE") {
        kind_ = Kind::pcm;
        // Clamped before narrowing: a depth of 2^32 + 16 would otherwise become 16 and pass the
        // check below, whereas 1024 is refused.
        bits_ = static_cast<int>(std::clamp<std::int64_t>(entry.bitDepth, 0, 1024));
        float_ = codec == "A_PCM/FLOAT/IEEE";
        bigEndian_ = codec == "A_PCM/INT/BIG";
        const bool bitsOK = bits_ == 8 || bits_ == 16 || bits_ == 24 || bits_ == 32 || bits_ == 64;
        // The WAV header's fields: 16-bit channels and block align, 32-bit
        // rate and byte rate.
        const double rate = std::round(entry.sampleRate);
        const bool rateOK = entry.sampleRate > 0 && rate >= 1 && rate <= 768000;
        const bool channelsOK = entry.channels >= 1 && entry.channels <= 8;
        if (!bitsOK || !rateOK || !channelsOK) damaged(S::unusualPCM);
        channels_ = static_cast<int>(entry.channels);
        sampleRate_ = static_cast<std::uint32_t>(rate);
        const std::uint64_t byteRate = static_cast<std::uint64_t>(sampleRate_) * (bits_ / 8) * channels_;
        if (byteRate > 0xFFFFFFFFull) damaged(S::unusualPCM);
        extension = "wav";
    } else {
        unsupported(codecName(codec));
    }

    outputLimit_ = kOutputFactor * sourceSize + kOutputSlack;
    path_ = folder / ("matroska-audio-" + fs::uuidString() + "." + extension);
    writer_ = std::make_unique<BufferedWriter>(path_, [](int) { damaged(S::couldNotCreate); });
    if (codec == "A_FLAC") {
        count(entry.codecPrivate.size());
        writer_->write(entry.codecPrivate);
    } else if (kind_ == Kind::pcm) {
        // Holds the place of the header with a data size of 0; finish() overwrites it once the
        // length is known.
        count(44);
        writer_->write(wavHeader(bits_, float_, channels_, sampleRate_, 0));
    }
}

AudioSink::~AudioSink() {
    if (writer_) writer_->closeQuietly();
}

// Called before the bytes are written, so the file does not grow past the limit.
void AudioSink::count(std::size_t bytes) {
    outputBytes_ += bytes;
    if (outputBytes_ > outputLimit_) damaged(S::trackLargerThanFile);
}

std::int64_t AudioSink::written() const { return writer_ ? writer_->offset() : 0; }

// `stripHeader` holds the bytes that the container removed from the front of every frame, so each
// branch puts them back ahead of the frame's own.
void AudioSink::append(ByteView frame) {
    const Bytes& strip = entry_.stripHeader;
    switch (kind_) {
    case Kind::opus: {
        scratch_.assign(strip.begin(), strip.end());
        appendBytes(scratch_, frame);
        // Checked at once: an invalid packet ends the track here, so hostile
        // lacing (hundreds of empty frames in a few bytes) cannot pile up.
        const auto samples = opusPacketSamples(scratch_);
        if (!samples) damaged(S::malformedOpusPacket);
        opus_.packets.push_back(scratch_);
        opus_.samples.push_back(*samples);
        break;
    }
    case Kind::adts: {
        // The length field has 13 bits and includes the 7-byte header, so the payload can be at
        // most 8184 bytes.
        const std::size_t length = frame.size() + strip.size() + 7;
        if (length > 8191) unsupported(S::aacFrameTooLong);
        count(length);
        // Sync word, MPEG-4 without a CRC, then the packed fields. LC at 48 kHz stereo with a
        // length of 300 gives FF F1 4C 80 25 9F FC.
        const std::uint8_t header[7] = {
            0xFF,
            0xF1,
            static_cast<std::uint8_t>((adts_.profile & 3) << 6 | adts_.samplingIndex << 2 |
                                      ((adts_.channelConfig >> 2) & 1)),
            static_cast<std::uint8_t>((adts_.channelConfig & 3) << 6 | ((length >> 11) & 3)),
            static_cast<std::uint8_t>((length >> 3) & 0xFF),
            static_cast<std::uint8_t>((length & 7) << 5 | 0x1F),
            0xFC,
        };
        writer_->write(header);
        writer_->write(strip);
        writer_->copy(frame, 0, frame.size());
        break;
    }
    case Kind::pcm: {
        scratch_.assign(strip.begin(), strip.end());
        appendBytes(scratch_, frame);
        // Tested before the total grows, so the narrowing to 32 bits in finish() loses nothing.
        if (pcmBytes_ + scratch_.size() > kMaxWavData) unsupported(S::pcmTooLong);
        count(scratch_.size());
        // WAV samples are little-endian, so 12 34 56 in 24 bits becomes 56 34 12. Samples are
        // counted from the start of each frame, and bytes short of a whole sample at its end stay
        // as they are.
        if (bigEndian_ && bits_ > 8) {
            const std::size_t width = static_cast<std::size_t>(bits_ / 8);
            for (std::size_t at = 0; at + width <= scratch_.size(); at += width)
                std::reverse(scratch_.begin() + static_cast<std::ptrdiff_t>(at),
                             scratch_.begin() + static_cast<std::ptrdiff_t>(at + width));
        }
        pcmBytes_ += scratch_.size();
        writer_->write(scratch_);
        break;
    }
    case Kind::raw:
        count(strip.size() + frame.size());
        writer_->write(strip);
        writer_->copy(frame, 0, frame.size());
        break;
    }
}

// Call it once, after the last frame: the Opus packets are moved out, and the file is closed. A
// track without Opus packets is an error.
AudioSink::Result AudioSink::finish() {
    if (kind_ == Kind::opus) {
        if (opus_.packets.empty()) damaged(S::noPackets);
        return std::move(opus_);
    }
    if (kind_ == Kind::pcm)
        writer_->patch(0, wavHeader(bits_, float_, channels_, sampleRate_, static_cast<std::uint32_t>(pcmBytes_)));
    writer_->close();
    return path_;
}

}  // namespace bc::Matroska
