/*
 * Builds named float32 arrays from seeds, serialises them to safetensors in memory, seals the
 * bytes and writes the packs to a folder. Two builders fill a name-to-array map: one walks the
 * parameter list of the SEMamba code and picks an initial value by name suffix, the other spells
 * out its names and shapes. writeStudioFolder drives the rest: each map becomes an image, the
 * image is hashed and sealed, and the same network map can then feed the export of the two halves.
 */
#include "tools/StudioPacks/StudioPackGenerator.h"

#include <cmath>
#include <mutex>
#include <random>

#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/ModelVault.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "engines/StudioNetwork/SEMamba.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace bc::studiopacks {

namespace mx = mlx::core;

namespace {

// Growable byte buffer behind MLX's Writer interface, so that a save can be captured without a
// file. It keeps one position for seeking and writing; bytes stays public because the caller takes
// the result from it.
class MemoryWriter : public mx::io::Writer {
public:
    bool is_open() const override { return true; }
    bool good() const override { return true; }
    std::size_t tell() override { return position_; }
    void seek(std::int64_t offset, std::ios_base::seekdir way) override {
        // The relative cases add in signed arithmetic so that negative offsets work: with 100
        // bytes held, seeking -8 from the end gives 92. Moving the position alone never changes
        // the buffer's size.
        if (way == std::ios_base::beg) position_ = std::size_t(offset);
        else if (way == std::ios_base::cur) position_ = std::size_t(std::int64_t(position_) + offset);
        else position_ = std::size_t(std::int64_t(bytes.size()) + offset);
    }
    void write(const char* data, std::size_t n) override {
        // Grows only when the write passes the end: 10 bytes held, position 8 and n 4 resize to
        // 12. A write inside the buffer overwrites in place and keeps the tail, and a gap left by
        // seeking past the end is filled with zeros.
        if (bytes.size() < position_ + n) bytes.resize(position_ + n);
        std::copy(data, data + n, bytes.begin() + std::ptrdiff_t(position_));
        position_ += n;
    }
    std::string label() const override { return "memory"; }
    std::vector<std::uint8_t> bytes;

private:
    std::size_t position_ = 0;
};

// Each array gets its own stream, seeded by the pack seed and its name.
std::mt19937 streamFor(std::uint32_t seed, const std::string& name) {
    // Because the name is mixed in, an array's values don't depend on the order of generation or
    // on how many other arrays there are. Renaming an array changes its values.
    std::seed_seq sequence{seed, std::uint32_t(std::hash<std::string>{}(name)), std::uint32_t(name.size())};
    return std::mt19937(sequence);
}

std::int64_t elements(const std::vector<int>& shape) {
    // Counts in 64 bits, since a product of int dimensions could overflow int. An empty shape
    // gives 1, the size of a scalar.
    std::int64_t n = 1;
    for (int s : shape) n *= s;
    return n;
}

mx::array normal(std::uint32_t seed, const std::string& name, const std::vector<int>& shape, double scale) {
    std::mt19937 random = streamFor(seed, name);
    std::normal_distribution<double> distribution(0.0, scale);
    std::vector<float> values(static_cast<std::size_t>(elements(shape)));
    for (float& v : values) v = float(distribution(random));
    return mx::array(values.begin(), mx::Shape(shape.begin(), shape.end()), mx::float32);
}

mx::array constant(const std::vector<int>& shape, float value) {
    return mx::full(mx::Shape(shape.begin(), shape.end()), value, mx::float32);
}

std::vector<float> hann(int n) {
    std::vector<float> w(static_cast<std::size_t>(n));
    // Divides by n rather than n - 1, which gives the periodic window: for 2048, entry 0 is 0,
    // entry 1024 is 1 and the last entry is just above 0.
    for (int i = 0; i < n; ++i) w[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    return w;
}

// Triangular filters evenly spaced on the mel scale from 0 to 24 kHz.
mx::array melBank(int bins, int mels, double rate) {
    const auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    // Each filter needs a lower edge, a centre and an upper edge, and neighbours share them, so 80
    // filters take 82 edges. Edge 0 is 0 Hz and the last is rate / 2.
    std::vector<double> edges(static_cast<std::size_t>(mels + 2));
    for (int i = 0; i < mels + 2; ++i) edges[std::size_t(i)] = toHz(toMel(rate / 2) * i / (mels + 1));
    std::vector<float> fb(static_cast<std::size_t>(bins * mels), 0.0f);
    for (int k = 0; k < bins; ++k) {
        // Bins run from 0 to rate / 2 inclusive, hence bins - 1: 1025 bins at 48 kHz lie 23.4375
        // Hz apart.
        const double hz = rate / 2 * k / (bins - 1);
        for (int m = 0; m < mels; ++m) {
            const double lo = edges[std::size_t(m)], mid = edges[std::size_t(m + 1)], hi = edges[std::size_t(m + 2)];
            const double up = (hz - lo) / (mid - lo), down = (hi - hz) / (hi - mid);
            // The lower of the two ramps forms the triangle, 1 at the centre; outside the edges
            // one ramp is negative and the clamp makes it 0.
            fb[std::size_t(k * mels + m)] = float(std::max(0.0, std::min(up, down)));
        }
    }
    return mx::array(fb.begin(), {bins, mels}, mx::float32);
}

// Product of all dimensions but the first, which is the output count: {1536, 512} gives 512 and
// {512, 7, 80} gives 560.
std::int64_t fanIn(const std::vector<int>& shape) {
    std::int64_t n = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) n *= shape[i];
    return n;
}

}  // namespace

WeightMap networkWeights(const NetworkOptions& options) {
    WeightMap weights;
    for (const reuse::ParameterSpec& spec : reuse::semambaParameters(options.blocks)) {
        const std::string& name = spec.name;
        const auto& shape = spec.shape;
        // mx::array has no default constructor, so this is a placeholder that every branch below
        // replaces. The branches run in order, and .dtProj.bias must stay ahead of the general
        // .bias test or it would be zeroed.
        mx::array value = mx::array(0.0f);
        if (name.ends_with(".A_log")) {
            std::vector<float> a(static_cast<std::size_t>(elements(shape)));
            // The pattern repeats every 16 entries in row-major order: index 0 gives log 1, index
            // 15 gives log 16, index 16 gives log 1 again.
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::log(float(i % 16 + 1));
            value = mx::array(a.begin(), {shape[0], shape[1]}, mx::float32);
        } else if (name.ends_with(".D")) {
            value = constant(shape, options.skipValue);
        } else if (name.ends_with(".dtProj.bias")) {
            std::mt19937 random = streamFor(options.seed, name);
            // Uniform in the logarithm, so steps between 0.001 and 0.01 are as likely as those
            // between 0.01 and 0.1.
            std::uniform_real_distribution<double> uniform(std::log(1e-3), std::log(1e-1));
            std::vector<float> b(static_cast<std::size_t>(shape[0]));
            for (float& v : b) {
                const double dt = std::exp(uniform(random));
                // Inverse softplus, log(exp(dt) - 1), written with expm1 to keep precision for
                // small dt. For dt = 0.1 it gives about -2.252, and softplus of that returns 0.1.
                v = float(dt + std::log(-std::expm1(-dt)));
            }
            value = mx::array(b.begin(), {shape[0]}, mx::float32);
        } else if (name.ends_with("norm.weight") || name.ends_with(".layers.1.weight")) {
            value = constant(shape, 1.0f);
        } else if (name.ends_with(".layers.2.weight")) {
            value = constant(shape, 0.25f);
        } else if (name.ends_with(".bias") || name.ends_with("norm.bias")) {
            value = constant(shape, 0.0f);
        } else {
            // Products and convolutions: fan-in scaled; the residual trunk's
            // out-projections smaller, so 30 blocks add up gently.
            double scale = 1.0 / std::sqrt(double(fanIn(shape)));
            if (name.ends_with(".outProj.weight")) scale *= 0.5;
            value = normal(options.seed, name, shape, scale);
        }
        weights.emplace(name, value);
    }
    return weights;
}

WeightMap bandExtenderWeights(std::uint32_t seed) {
    WeightMap w;
    const std::vector<float> window = hann(2048);
    w.emplace("feature_extractor.mel_spec.spectrogram.window", mx::array(window.begin(), {2048}, mx::float32));
    w.emplace("head.istft.window", mx::array(window.begin(), {2048}, mx::float32));
    w.emplace("feature_extractor.mel_spec.mel_scale.fb", melBank(1025, 80, 48000.0));
    w.emplace("backbone.embed.weight", normal(seed, "backbone.embed.weight", {512, 7, 80}, 1.0 / std::sqrt(560.0)));
    w.emplace("backbone.embed.bias", constant({512}, 0.0f));
    for (const char* norm : {"backbone.norm", "backbone.final_layer_norm"}) {
        w.emplace(std::string(norm) + ".weight", constant({512}, 1.0f));
        w.emplace(std::string(norm) + ".bias", constant({512}, 0.0f));
    }
    // Half the usual fan-in scale, unlike the other products here.
    w.emplace("head.out.weight", normal(seed, "head.out.weight", {2050, 512}, 0.5 / std::sqrt(512.0)));
    w.emplace("head.out.bias", constant({2050}, 0.0f));
    for (int i = 0; i < 8; ++i) {
        const std::string p = "backbone.convnext." + std::to_string(i) + ".";
        w.emplace(p + "gamma", constant({512}, 0.1f));
        // The last dimension is 1 because each channel is convolved on its own, so the fan-in is
        // just the kernel's 7.
        w.emplace(p + "dwconv.weight", normal(seed, p + "dwconv.weight", {512, 7, 1}, 1.0 / std::sqrt(7.0)));
        w.emplace(p + "dwconv.bias", constant({512}, 0.0f));
        w.emplace(p + "norm.weight", constant({512}, 1.0f));
        w.emplace(p + "norm.bias", constant({512}, 0.0f));
        w.emplace(p + "pwconv1.weight", normal(seed, p + "pwconv1.weight", {1536, 512}, 1.0 / std::sqrt(512.0)));
        w.emplace(p + "pwconv1.bias", constant({1536}, 0.0f));
        w.emplace(p + "pwconv2.weight", normal(seed, p + "pwconv2.weight", {512, 1536}, 1.0 / std::sqrt(1536.0)));
        w.emplace(p + "pwconv2.bias", constant({512}, 0.0f));
    }
    return w;
}

std::vector<std::uint8_t> safetensorsImage(const WeightMap& weights) {
    // Held by its concrete type so that the bytes can be moved out once the save has returned.
    auto writer = std::make_shared<MemoryWriter>();
    mlxrt::withErrorScope("safetensorsImage", [&] {
        mlxrt::initialise();
        // Arrays from mx::full are lazy and get evaluated during the save, so the lock spans the
        // whole call.
        std::lock_guard lock(mlxrt::mlxLock());
        mx::save_safetensors(writer, weights);
    });
    return std::move(writer->bytes);
}

StudioFolder writeStudioFolder(const std::filesystem::path& folder, const NetworkOptions& options,
                               std::uint32_t extenderSeed, bool halves) {
    std::filesystem::create_directories(folder);
    StudioFolder digests;
    const WeightMap network = networkWeights(options);
    const auto seal = [&](const WeightMap& weights, const std::string& name) {
        const std::vector<std::uint8_t> image = safetensorsImage(weights);
        const std::vector<std::uint8_t> sealed = ModelVault::seal(image);
        fs::writeAtomically(folder / name, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
        // The digest covers the image before sealing, so it identifies the plaintext weights and
        // not the bytes on disk.
        return crypto::sha256Hex(image);
    };
    digests.networkDigest = seal(network, "studio-a.pack");
    digests.extenderDigest = seal(bandExtenderWeights(extenderSeed), "studio-b.pack");
    if (halves) {
        // Loads from the map that was sealed above, with the same block count, so the halves and
        // studio-a.pack hold the same weights.
        const reuse::SEMamba model = reuse::loadSEMamba(network, reuse::ReuseMode::foldShared, options.blocks);
        // Clears halves left by an earlier run before the export writes new ones.
        std::filesystem::remove_all(folder / "studio-c.mlmodelc");
        std::filesystem::remove_all(folder / "studio-d.mlmodelc");
        reuse::exportStudioHalves(model, folder);
    }
    return digests;
}

}  // namespace bc::studiopacks
