/*
 * Converts between signature.json text and ModelSignature, and refuses text that breaks a rule of
 * the format. Parsing goes from the outside in: size, JSON syntax, the exact key set of an object,
 * then its values, with each failure leaving through fail() as a ModelSignatureError that names
 * the place. The order matters, because members are read from constant JSON objects only after
 * requireKeys() has shown that they exist. Serialising goes the other way through featuresJson().
 */
#include "engines/CompiledModels/ModelSignature.h"

#include <set>

#include <nlohmann/json.hpp>

namespace bc::modelrt {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxAxes = 8;
// The largest 32-bit signed integer, the widest axis the array library's shapes can hold.
constexpr std::int64_t kMaxAxis = 2147483647;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 32;
constexpr std::size_t kMaxFeatures = 64;
constexpr std::size_t kMaxNameBytes = 256;

// Being noreturn, it lets the code after a failed check rely on the condition without an else.
[[noreturn]] void fail(const std::string& what) { throw ModelSignatureError("signature.json: " + what); }

// Checks both directions, so the object's keys are exactly `allowed`. It must run before
// operator[] is used: on a constant JSON object, that operator has undefined behaviour for a
// missing key.
void requireKeys(const Json& object, const std::set<std::string>& allowed, const std::string& where) {
    if (!object.is_object()) fail(where + " is not an object");
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (!allowed.contains(key)) fail(where + " has the unknown key \"" + key + "\"");
    }
    for (const std::string& key : allowed)
        if (!object.contains(key)) fail(where + " lacks \"" + key + "\"");
}

FeatureDescription parseFeature(const Json& json, const std::string& where) {
    requireKeys(json, {"name", "shape", "type"}, where);
    FeatureDescription feature;
    if (!json["name"].is_string()) fail(where + ".name is not a text");
    feature.name = json["name"].get<std::string>();
    if (feature.name.empty() || feature.name.size() > kMaxNameBytes) fail(where + ".name is empty or too long");
    const Json& shape = json["shape"];
    if (!shape.is_array() || shape.empty() || shape.size() > kMaxAxes) fail(where + ".shape must list 1 to 8 axes");
    std::int64_t elements = 1;
    for (const Json& axis : shape) {
        // A number written with a fraction or exponent is refused even if whole, so 2.0 fails
        // where 2 passes.
        if (!axis.is_number_integer()) fail(where + ".shape holds a value that is not a whole number");
        // An unsigned value above the limit becomes 2147483648 without being converted, since
        // 18446744073709551615 would turn into -1 as a signed number. The range check below then
        // rejects it.
        const std::int64_t value = axis.is_number_unsigned() && axis.get<std::uint64_t>() > std::uint64_t(kMaxAxis)
                                       ? kMaxAxis + 1
                                       : axis.get<std::int64_t>();
        if (value < 1 || value > kMaxAxis) fail(where + ".shape holds an axis outside 1...2147483647");
        // Dividing the limit avoids an overflowing product. For [65536, 65536] the second axis
        // compares 65536 with 4294967296 / 65536 = 65536 and passes, giving exactly 2^32 elements;
        // a further axis of 2 compares 2^32 with 2^31 and fails.
        if (elements > kMaxElements / value) fail(where + ".shape is too large");
        elements *= value;
        feature.shape.push_back(value);
    }
    if (!json["type"].is_string()) fail(where + ".type is not a text");
    const auto type = elementTypeNamed(json["type"].get<std::string>());
    if (!type) fail(where + ".type \"" + json["type"].get<std::string>() + "\" is not float16, float32 or int32");
    feature.type = *type;
    return feature;
}

std::vector<FeatureDescription> parseFeatures(const Json& json, const std::string& where) {
    if (!json.is_array() || json.empty() || json.size() > kMaxFeatures) fail(where + " must list 1 to 64 features");
    std::vector<FeatureDescription> features;
    // Made anew for each list, so an input and an output may share a name while two inputs may
    // not. Lookup by name relies on this.
    std::set<std::string> names;
    for (std::size_t i = 0; i < json.size(); ++i) {
        features.push_back(parseFeature(json[i], where + "[" + std::to_string(i) + "]"));
        if (!names.insert(features.back().name).second) fail(where + " names \"" + features.back().name + "\" twice");
    }
    return features;
}

// Keeps the graph directly inside the model folder: no separator and no step to the parent. A zero
// byte, which JSON can express, would cut the path short where it is opened as a C string.
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

// Upper-case digits are refused because the loader compares the digest as text.
bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Json featuresJson(const std::vector<FeatureDescription>& features) {
    Json list = Json::array();
    for (const FeatureDescription& feature : features)
        list.push_back({{"name", feature.name}, {"shape", feature.shape}, {"type", std::string(elementTypeName(feature.type))}});
    return list;
}

const FeatureDescription* findFeature(const std::vector<FeatureDescription>& features, std::string_view name) {
    for (const FeatureDescription& feature : features)
        if (feature.name == name) return &feature;
    return nullptr;
}

}  // namespace

// The inverse of elementTypeNamed(); a type added to one must be added to the other, or a written
// signature could not be read back.
std::string_view elementTypeName(ElementType type) {
    switch (type) {
        case ElementType::float16: return "float16";
        case ElementType::float32: return "float32";
        case ElementType::int32: return "int32";
    }
    return "float32";
}

std::optional<ElementType> elementTypeNamed(std::string_view name) {
    if (name == "float16") return ElementType::float16;
    if (name == "float32") return ElementType::float32;
    if (name == "int32") return ElementType::int32;
    return std::nullopt;
}

const FeatureDescription* ModelSignature::input(std::string_view name) const { return findFeature(inputs, name); }
const FeatureDescription* ModelSignature::output(std::string_view name) const { return findFeature(outputs, name); }

ModelSignature parseModelSignature(std::string_view text) {
    if (text.size() > kMaxSignatureBytes) fail("larger than 64 KiB");
    // With exceptions turned off, malformed text yields a discarded value, which fail() then
    // reports like other faults of the signature.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) fail("not valid JSON");
    requireKeys(json, {"format", "inputs", "outputs", "graph"}, "the signature");
    if (!json["format"].is_number_integer() || json["format"].get<std::int64_t>() != 1) fail("format is not 1");
    ModelSignature signature;
    signature.inputs = parseFeatures(json["inputs"], "inputs");
    signature.outputs = parseFeatures(json["outputs"], "outputs");
    const Json& graph = json["graph"];
    requireKeys(graph, {"file", "sha256"}, "graph");
    if (!graph["file"].is_string() || !isPlainFileName(graph["file"].get<std::string>()))
        fail("graph.file is not a file name inside the model folder");
    signature.graphFile = graph["file"].get<std::string>();
    if (!graph["sha256"].is_string() || !isLowerHexDigest(graph["sha256"].get<std::string>()))
        fail("graph.sha256 is not 64 lower-case hexadecimal digits");
    signature.graphSha256 = graph["sha256"].get<std::string>();
    return signature;
}

// The library's default object type sorts its keys, so the text lists format, graph, inputs,
// outputs whatever the order here. dump() throws if a name is not valid UTF-8.
std::string serialiseModelSignature(const ModelSignature& signature) {
    const Json json = {{"format", 1},
                       {"inputs", featuresJson(signature.inputs)},
                       {"outputs", featuresJson(signature.outputs)},
                       {"graph", {{"file", signature.graphFile}, {"sha256", signature.graphSha256}}}};
    return json.dump(2) + "\n";
}

}  // namespace bc::modelrt
