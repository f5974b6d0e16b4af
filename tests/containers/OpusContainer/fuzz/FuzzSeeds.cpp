/*
 * Encodes short synthetic audio and turns it into named Ogg and WebM files, first intact and then
 * damaged or unusual. The variants are made from finished files by joining, cutting, swapping the
 * first page or patching bytes, so everything outside the change stays as the real writers made
 * it. Names are part of the contract: the seed writer selects by prefix, and the sentence tests
 * look up some seeds by their full name.
 */
#include "FuzzSeeds.h"

#include <map>
#include <stdexcept>

#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/WebMWriter.h"
#include "tests/Processing/Media/DamageRecipes.h"

namespace bc::fuzz {

namespace {

using Encoded = OpusFile::Encoded;

// The samples are a sawtooth between 0 and 0.48 that climbs by 3 steps a frame in the first
// channel and 4 in the second, so the channels differ and each run gets the same input.
Encoded encode(int channels, std::int64_t frames) {
    PlanarBuffer audio(channels, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i) audio[c][i] = static_cast<float>(((i * (c + 3)) % 97) / 200.0);
    bool given = false;
    return OpusFile::encodeAudio(
        channels, frames,
        [&]() -> std::optional<PlanarBuffer> {
            // The encoder pulls audio until it gets nullopt: the whole buffer comes once, then the
            // end. With zero frames the end comes at once.
            if (given || frames == 0) return std::nullopt;
            given = true;
            return audio;
        },
        24'000);
}

Bytes ogg(const Encoded& e, std::uint32_t serial) { return OpusFile::writeOgg(e.head, e.packets, e.samples, e.frames, serial); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) appendBytes(all, part);
    return all;
}

Bytes cut(const Bytes& bytes, double fraction) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * fraction));
}

// The stereo file with a mapping family 1 header (one stream, coupled, the
// channels in `order`) on its first page; the other pages stay as written.
Bytes familyOne(const Encoded& e, std::uint32_t serial, std::uint8_t first, std::uint8_t second) {
    const Bytes plain = ogg(e, serial);
    Bytes head = e.head.bytes();
    // Byte 18 is the mapping family, the last byte of a family 0 header. Family 1 adds the stream
    // count, the coupled count and one entry per channel, so the source must be stereo.
    head[18] = 1;
    appendBytes(head, Bytes{1, 1, first, second});
    OggWriter writer(serial);
    const ByteView packets[] = {head};
    writer.writePage(packets, 0, true, false);
    Bytes file = writer.take();
    // A page header of 27 bytes, one segment table entry and the header packet: 27 + 1 + 19 = 47.
    // The pages after it are copied unchanged, so the new page must carry the same serial.
    const std::size_t firstPage = 27 + 1 + e.head.bytes().size();
    file.insert(file.end(), plain.begin() + static_cast<std::ptrdiff_t>(firstPage), plain.end());
    return file;
}

namespace damage = testing::damage;

// The Info's Duration (ID 44 89, an 8-byte float) turned into a Void of the
// same length.
std::string withoutDuration(const Bytes& webm) {
    std::string bytes(webm.begin(), webm.end());
    const std::size_t at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) throw std::runtime_error("no Duration");
    // Duration takes 2 + 1 + 8 = 11 bytes. The Void has a one-byte ID and size 9, also 11, with
    // the old size byte now part of its content. No enclosing size or later offset has to change.
    bytes[at] = '\xEC';
    bytes[at + 1] = '\x89';
    return bytes;
}

Bytes damagedBlock(const Bytes& webm, double fraction) {
    const std::string damaged = damage::damageBlockSize(std::string(webm.begin(), webm.end()), fraction);
    return Bytes(damaged.begin(), damaged.end());
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> seedFiles() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    std::map<std::pair<int, std::int64_t>, Encoded> made;
    for (int channels : {1, 2}) {
        for (std::int64_t frames : {std::int64_t(0), std::int64_t(700), std::int64_t(5'000)}) {
            // The reference stays valid while more entries are added, because std::map does not
            // move its elements.
            const Encoded& e = made.emplace(std::pair(channels, frames), encode(channels, frames)).first->second;
            const std::string name = std::to_string(channels) + "ch-" + std::to_string(frames);
            seeds.emplace_back("ogg-" + name, ogg(e, 1234));
            seeds.emplace_back("webm-" + name, OpusFile::writeWebM(e.head, e.packets, e.samples, e.frames));
        }
    }
    // The damaged and unusual kinds real files arrive in.
    const Encoded& mono = made.at({1, 5'000});
    // The lookups throw if the loops above stop making these lengths.
    const Encoded& stereo = made.at({2, 5'000});
    const Encoded& shortStereo = made.at({2, 700});
    seeds.emplace_back("ogg-chained", joined({ogg(stereo, 1), ogg(shortStereo, 2), ogg(stereo, 3)}));
    // Both links are equally long, so 0.8 of the whole cuts the second one and leaves the first
    // complete.
    seeds.emplace_back("ogg-chained-cut", cut(joined({ogg(stereo, 1), ogg(stereo, 2)}), 0.8));
    // The order matters: the sentence test expects "2 and 1 channels".
    seeds.emplace_back("ogg-chained-mixed", joined({ogg(stereo, 1), ogg(mono, 2)}));
    seeds.emplace_back("ogg-chained-same-serial", joined({ogg(stereo, 7), ogg(stereo, 7)}));
    seeds.emplace_back("ogg-cut", cut(ogg(stereo, 1234), 0.5));
    seeds.emplace_back("ogg-family1", familyOne(stereo, 1234, 0, 1));
    seeds.emplace_back("ogg-family1-swapped", familyOne(stereo, 1234, 1, 0));
    const Bytes webm = OpusFile::writeWebM(stereo.head, stereo.packets, stereo.samples, stereo.frames);
    seeds.emplace_back("webm-damaged-block", damagedBlock(webm, 0.3));
    seeds.emplace_back("webm-damaged-last-block", damagedBlock(webm, 0.95));
    // Cut where more than the 100 ms a WebM may fall short of its Duration
    // is lost; long enough for two Clusters.
    const Encoded longer = encode(2, 288'000);
    const Bytes longWebM = OpusFile::writeWebM(longer.head, longer.packets, longer.samples, longer.frames);
    seeds.emplace_back("webm-cut", cut(longWebM, 0.5));
    // As live recorders write it: no Duration, Clusters of unknown size.
    const std::string live = damage::unknownClusterSizes(withoutDuration(longWebM));
    seeds.emplace_back("webm-live", Bytes(live.begin(), live.end()));
    // Without a Cluster size there is no known end within which to skip the damage, so the
    // sentence test expects this seed to fail and name the byte.
    const std::string liveDamaged = damage::unknownClusterSizes(damage::damageBlockSize(withoutDuration(longWebM), 0.3));
    seeds.emplace_back("webm-live-damaged-block", Bytes(liveDamaged.begin(), liveDamaged.end()));
    seeds.emplace_back("webm-live-cut", cut(Bytes(live.begin(), live.end()), 0.8));
    return seeds;
}

}  // namespace bc::fuzz
