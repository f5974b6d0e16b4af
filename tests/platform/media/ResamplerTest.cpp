/*
 * Pushes the same random noise, cut into the same calls, through the project's Resampler and
 * through a single soxr converter, then compares the two outputs channel by channel, first by
 * length and then byte by byte. The audio is planar, one vector per channel, and both paths step
 * through it with a running offset, so they see identical block boundaries. Both are flushed after
 * the last block, because a converter holds samples back until it knows that no input follows.
 */
#include <gtest/gtest.h>

#include <soxr.h>

#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/media/Resampler.h"

namespace bc::media {
namespace {

using Planar = std::vector<std::vector<float>>;

// The whole stream through one soxr converter for all channels, as the
// library is meant to be used, in the same calls: the reference.
Planar throughOneConverter(const Planar& input, double from, double to, const std::vector<std::size_t>& calls) {
    // The _S formats are soxr's split layout, one pointer per channel, which is why the planar
    // vectors can be passed without interleaving.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(from, to, static_cast<unsigned>(input.size()), &error, &io, &quality, nullptr);
    EXPECT_TRUE(soxr && !error);
    Planar output(input.size());
    std::size_t at = 0;
    auto drain = [&](bool end, std::size_t frames) {
        // A generous guess at one pass's output: 1000 frames from 44100 to 48000 give 1089 rounded
        // up, plus 4096 makes 5185. The loop copes if it is too small.
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * to / from)) + 4096;
        std::size_t used = 0;
        for (;;) {
            std::vector<const float*> in;
            std::vector<float*> out;
            for (std::size_t c = 0; c < input.size(); ++c) {
                // Pointers are gathered anew on every pass, since the resize below may move a
                // channel's storage and the input has advanced by what was consumed.
                in.push_back(input[c].data() + at + used);
                output[c].resize(output[c].size() + room);
                out.push_back(output[c].data() + output[c].size() - room);
            }
            std::size_t consumed = 0, produced = 0;
            // A null input tells soxr that the stream has ended and that it should hand out what
            // it still holds.
            soxr_process(soxr, end ? nullptr : static_cast<soxr_in_t>(in.data()), frames - used, end ? nullptr : &consumed,
                         static_cast<soxr_out_t>(out.data()), room, &produced);
            for (auto& channel : output) channel.resize(channel.size() - room + produced);
            used += consumed;
            // While input is fed, a completely filled buffer may mean more output is waiting, so a
            // pass must also come back short before the loop ends. When flushing, only an empty
            // pass ends it.
            if (end ? produced == 0 : (used >= frames && produced < room)) break;
        }
    };
    for (std::size_t frames : calls) {
        drain(false, frames);
        at += frames;
    }
    drain(true, 0);
    soxr_delete(soxr);
    // The stream's exact length, as the resampler promises.
    const auto total = static_cast<std::size_t>(std::llround(static_cast<double>(at) * to / from));
    // Cuts a surplus or pads with zeros. The first case feeds 73769 frames, which make 80292.79 at
    // 48000, so each channel ends with 80293.
    for (auto& channel : output) channel.resize(total, 0.0f);
    return output;
}

// Channels converted side by side, each by a converter of its own, give
// bit for bit what one converter for all of them gives, over rates up and
// down and ragged calls.
TEST(Resampler, ChannelsSideBySideMatchOneConverterForAll) {
    struct Case {
        double from;
        double to;
        int channels;
        std::vector<std::size_t> calls;
    };
    const std::vector<Case> cases = {
        {44100, 48000, 2, {16384, 16384, 1000, 1, 40000}},
        {22050, 48000, 3, {7, 30000, 4096}},
        {96000, 48000, 2, {100000, 3}},
        {8000, 48000, 1, {12345}},
    };
    // The fixed seed gives the same noise on every run. The generator is shared by the cases, so
    // reordering them changes their input.
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    for (const Case& c : cases) {
        std::size_t total = 0;
        for (std::size_t frames : c.calls) total += frames;
        Planar input(static_cast<std::size_t>(c.channels), std::vector<float>(total));
        for (auto& channel : input)
            for (float& v : channel) v = normal(generator);

        Resampler resampler(c.from, c.to, c.channels);
        Planar ours(input.size());
        std::size_t at = 0;
        auto append = [&](const Planar& block) {
            for (std::size_t ch = 0; ch < ours.size(); ++ch) ours[ch].insert(ours[ch].end(), block[ch].begin(), block[ch].end());
        };
        for (std::size_t frames : c.calls) {
            std::vector<std::span<const float>> views;
            for (const auto& channel : input) views.emplace_back(channel.data() + at, frames);
            append(resampler.process(views));
            at += frames;
        }
        append(resampler.finish());

        const Planar reference = throughOneConverter(input, c.from, c.to, c.calls);
        const std::string label = std::to_string(c.from) + "->" + std::to_string(c.to) + " x" + std::to_string(c.channels);
        ASSERT_EQ(ours.size(), reference.size());
        for (std::size_t ch = 0; ch < ours.size(); ++ch) {
            ASSERT_EQ(ours[ch].size(), reference[ch].size()) << label;
            // Comparing bytes is stricter than comparing floats: it would even tell 0.0 from -0.0.
            EXPECT_EQ(std::memcmp(ours[ch].data(), reference[ch].data(), ours[ch].size() * sizeof(float)), 0) << label << " channel " << ch;
        }
    }
}

}  // namespace
}  // namespace bc::media
