/*
 * Makes complete weight maps for the tests from one table of tensor names and shapes. The helpers
 * append the groups that recur, and both pack builders walk the finished table and turn each entry
 * into a float32 array. One fills in constants and then overwrites the few tensors that carry the
 * signal, so those writes must follow its loop; the other draws seeded random values. The flags
 * set on batch-norm entries tell both builders which values need to be one or near it.
 */
#include "engines/DeepFilter/SyntheticPack.h"

#include <cmath>
#include <optional>
#include <random>

#include <mlx/ops.h>

namespace bc::testing {

namespace mx = mlx::core;

namespace {

// The third field marks the variance and the fourth the weight, so the weight entry has to spell
// out false before its true.
void batchNorm(std::vector<PackTensor>& out, const std::string& prefix, int channels) {
    out.push_back({prefix + ".weight", {channels}, false, true});
    out.push_back({prefix + ".bias", {channels}});
    out.push_back({prefix + ".running_mean", {channels}});
    out.push_back({prefix + ".running_var", {channels}, true});
}

void block(std::vector<PackTensor>& out, const std::string& prefix) {
    out.push_back({prefix + ".0.weight", {64, 1, 1, 3}});
    out.push_back({prefix + ".1.weight", {64, 64, 1, 1}});
    batchNorm(out, prefix + ".2", 64);
}

// Each layer has 768 rows, three gate sets of 256 units, and takes 256 inputs. The first and last
// dimensions of the input shape therefore multiply to 256 in each call below: 16 * 16 or 8 * 32.
void squeezedGRU(std::vector<PackTensor>& out, const std::string& prefix, mx::Shape in, int layers,
                 std::optional<mx::Shape> outShape) {
    out.push_back({prefix + ".linear_in.0.weight", in});
    for (int k = 0; k < layers; ++k) {
        const std::string n = std::to_string(k);
        out.push_back({prefix + ".gru.weight_ih_l" + n, {768, 256}});
        out.push_back({prefix + ".gru.bias_ih_l" + n, {768}});
        out.push_back({prefix + ".gru.weight_hh_l" + n, {768, 256}});
        out.push_back({prefix + ".gru.bias_hh_l" + n, {768}});
    }
    // With no output shape the tensor is left out of the table altogether, as for df_dec.df_gru.
    if (outShape) out.push_back({prefix + ".linear_out.0.weight", *outShape});
}

mx::array filled(const mx::Shape& shape, float value) { return mx::full(shape, value, mx::float32); }

}  // namespace

// The random pack draws from a single generator in this order, so adding, moving or resizing an
// entry changes the values of those after it, even with the same seed.
std::vector<PackTensor> fastPackTensors() {
    std::vector<PackTensor> t;
    t.push_back({"erb_fb", {481, 32}});
    t.push_back({"mask.erb_inv_fb", {32, 481}});
    t.push_back({"enc.erb_conv0.1.weight", {64, 1, 3, 3}});
    batchNorm(t, "enc.erb_conv0.2", 64);
    block(t, "enc.erb_conv1");
    block(t, "enc.erb_conv2");
    block(t, "enc.erb_conv3");
    t.push_back({"enc.df_conv0.1.weight", {64, 1, 3, 3}});
    t.push_back({"enc.df_conv0.2.weight", {64, 64, 1, 1}});
    batchNorm(t, "enc.df_conv0.3", 64);
    block(t, "enc.df_conv1");
    t.push_back({"enc.df_fc_emb.0.weight", {32, 96, 16}});
    squeezedGRU(t, "enc.emb_gru", {16, 32, 16}, 1, mx::Shape{16, 16, 32});
    squeezedGRU(t, "erb_dec.emb_gru", {16, 32, 16}, 2, mx::Shape{16, 16, 32});
    for (const char* p : {"erb_dec.conv3p", "erb_dec.conv2p", "erb_dec.conv1p", "erb_dec.conv0p"}) {
        t.push_back({std::string(p) + ".0.weight", {64, 1, 1, 1}});
        batchNorm(t, std::string(p) + ".1", 64);
    }
    block(t, "erb_dec.convt3");
    block(t, "erb_dec.convt2");
    block(t, "erb_dec.convt1");
    t.push_back({"erb_dec.conv0_out.0.weight", {1, 64, 1, 3}});
    batchNorm(t, "erb_dec.conv0_out.1", 1);
    squeezedGRU(t, "df_dec.df_gru", {8, 64, 32}, 2, std::nullopt);
    t.push_back({"df_dec.df_skip.weight", {16, 32, 16}});
    t.push_back({"df_dec.df_out.0.weight", {16, 16, 60}});
    t.push_back({"df_dec.df_convp.1.weight", {10, 32, 5, 1}});
    t.push_back({"df_dec.df_convp.2.weight", {10, 10, 1, 1}});
    batchNorm(t, "df_dec.df_convp.3", 10);
    return t;
}

dfn::WeightMap identityPack() {
    dfn::WeightMap map;
    for (const PackTensor& tensor : fastPackTensors()) {
        // Mean and bias zero with weight and variance one make a batch norm pass its input
        // through, apart from any epsilon.
        const float value = (tensor.batchNormVariance || tensor.batchNormWeight) ? 1.0f : 0.0f;
        map.insert_or_assign(tensor.name, filled(tensor.shape, value));
    }
    // Each bin belongs to band bin % 32: a 0/1 inverse bank covering every bin once.
    std::vector<float> inverse(32 * 481, 0.0f);
    // Bin 33 goes to band 1, at index 1 * 481 + 33 = 514. With one band per bin, a mask of 1 in
    // each band becomes 1 at each bin.
    for (int bin = 0; bin < 481; ++bin) inverse[(bin % 32) * 481 + bin] = 1.0f;
    map.insert_or_assign("mask.erb_inv_fb", mx::array(inverse.data(), {32, 481}, mx::float32));
    // The convolution before this norm has zero weights, so the bias alone sets the value that
    // reaches the sigmoid.
    map.insert_or_assign("erb_dec.conv0_out.1.bias", filled({1}, 100.0f));  // sigmoid(100) == 1
    std::vector<float> pathway(10, 0.0f);
    // The ten values are five taps of a real and an imaginary part, so tap t has its real part at
    // 2 * t.
    pathway[2 * 2] = 1.0f;  // tap 2 (the current frame), real part
    map.insert_or_assign("df_dec.df_convp.3.bias", mx::array(pathway.data(), {10}, mx::float32));
    return map;
}

dfn::WeightMap randomPack(unsigned seed) {
    std::mt19937 generator(seed);
    dfn::WeightMap map;
    for (const PackTensor& tensor : fastPackTensors()) {
        std::size_t count = 1;
        for (int d : tensor.shape) count *= static_cast<std::size_t>(d);
        // Fan-in scaled weights keep the activations of the random network moderate.
        const int fanIn = tensor.shape.size() > 1 ? static_cast<int>(count / static_cast<std::size_t>(tensor.shape[0])) : 1;
        // A {64, 64, 1, 1} tensor has fan-in 4096 / 64 = 64 and so a deviation of 0.125;
        // one-dimensional tensors count as fan-in 1 and keep a deviation of 1.
        std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(static_cast<float>(std::max(fanIn, 1))));
        std::vector<float> values(count);
        for (float& v : values) {
            // Adding an absolute value keeps the variance at 1 or more, so its square root and the
            // division by it stay well defined.
            if (tensor.batchNormVariance) v = 1.0f + 0.1f * std::abs(normal(generator));
            else if (tensor.batchNormWeight) v = 1.0f + 0.1f * normal(generator);
            else v = normal(generator);
            // Filter banks must not be negative: band powers are weighted by one and then go
            // through a logarithm.
            if (tensor.name == "erb_fb" || tensor.name == "mask.erb_inv_fb") v = std::abs(v);
        }
        map.insert_or_assign(tensor.name, mx::array(values.data(), tensor.shape, mx::float32));
    }
    return map;
}

}  // namespace bc::testing
