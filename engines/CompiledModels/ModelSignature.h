#pragma once
// The contract of a compiled model: the named input and output features with
// their exact shapes and element types, and the SHA-256 of the graph file.
// A compiled model is a folder "<name>.mlmodelc" holding "signature.json"
// and the graph "model.mlxfn" (an exported function of the array library).
//
// signature.json:
//   {"format": 1,
//    "inputs":  [{"name": "features", "shape": [1, 2, 1001, 481], "type": "float16"}],
//    "outputs": [{"name": "output", "shape": [1, 64, 251, 241], "type": "float32"}],
//    "graph": {"file": "model.mlxfn", "sha256": "<64 lower-case hex digits>"}}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/Failure.h"

namespace bc::modelrt {

enum class ElementType { float16, float32, int32 };

std::string_view elementTypeName(ElementType type);
std::optional<ElementType> elementTypeNamed(std::string_view name);

struct FeatureDescription {
    std::string name;
    std::vector<std::int64_t> shape;
    ElementType type = ElementType::float32;

    bool operator==(const FeatureDescription&) const = default;
};

struct ModelSignature {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::string graphFile = "model.mlxfn";
    std::string graphSha256;

    const FeatureDescription* input(std::string_view name) const;
    const FeatureDescription* output(std::string_view name) const;
    bool operator==(const ModelSignature&) const = default;
};

// A signature that is not well formed; the text names what is wrong.
class ModelSignatureError : public Failure {
public:
    using Failure::Failure;
};

inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// Strict: unknown keys, duplicate feature names, missing fields, other types,
// more than 8 axes, an axis outside 1...2^31-1, more than 2^32 elements per
// feature, a graph file that is not a plain name in the folder, a digest that
// is not 64 lower-case hex digits: ModelSignatureError.
ModelSignature parseModelSignature(std::string_view json);

std::string serialiseModelSignature(const ModelSignature& signature);

}  // namespace bc::modelrt
