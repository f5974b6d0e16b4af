/*
 * Checks the text form of a compiled model's signature: a signature survives being written and
 * parsed, and malformed texts are refused. One helper assembles the JSON from pieces, so a
 * rejection case can swap a single piece and leave the rest well formed. The base text is also
 * parsed by itself, which shows that the rejections come from the swapped piece.
 */
#include <gtest/gtest.h>

#include <string>

#include "engines/CompiledModels/ModelSignature.h"

namespace bc::modelrt {
namespace {

const std::string kDigest(64, 'a');

// The outputs are fixed, while the inputs and graph are inserted as raw JSON and need not be
// valid. The extra text goes in just before the closing brace, so it has to begin with a comma.
std::string signatureText(const std::string& inputs, const std::string& graph = "{\"file\": \"model.mlxfn\", \"sha256\": \"" +
                                                                                 std::string(64, 'a') + "\"}",
                          const std::string& extra = "") {
    return "{\"format\": 1, \"inputs\": " + inputs +
           ", \"outputs\": [{\"name\": \"out\", \"shape\": [1, 3], \"type\": \"float32\"}], \"graph\": " + graph + extra + "}";
}

TEST(ModelSignature, RoundTripsThroughItsText) {
    ModelSignature signature;
    signature.inputs = {{"features", {1, 2, 1001, 481}, ElementType::float16}, {"mask", {7}, ElementType::int32}};
    signature.outputs = {{"amp", {1, 1, 1001, 481}, ElementType::float32}};
    signature.graphSha256 = kDigest;
    // Two inputs of different types and a four-axis shape go through the text and must compare
    // equal afterwards. Looking up a name that is not there gives a null pointer, not an
    // exception.
    const ModelSignature parsed = parseModelSignature(serialiseModelSignature(signature));
    EXPECT_EQ(parsed, signature);
    ASSERT_NE(parsed.input("mask"), nullptr);
    EXPECT_EQ(parsed.input("mask")->type, ElementType::int32);
    EXPECT_EQ(parsed.output("phase_imag"), nullptr);
}

// The "format 2" row cuts the first 12 characters, which are {"format": 1, and puts its own start
// in their place. The two huge axes would turn into 0 in 32 bits and -1 in signed 64 bits if they
// were narrowed unchecked. In "too many elements" each axis is acceptable but the product is 2^33.
// The "oversized" row adds only trailing spaces, which JSON allows, so its length is the sole
// reason to refuse it.
TEST(ModelSignature, RejectsEveryMalformedSignature) {
    const std::string feature = R"({"name": "x", "shape": [1, 3], "type": "float32"})";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"format\": 1,"},
        {"not an object", "[1, 2]"},
        {"format 2", "{\"format\": 2" + signatureText("[" + feature + "]").substr(12)},
        {"unknown top-level key", signatureText("[" + feature + "]", "{\"file\": \"model.mlxfn\", \"sha256\": \"" + kDigest + "\"}", ", \"extra\": 1")},
        {"no inputs", signatureText("[]")},
        {"inputs not a list", signatureText(feature)},
        {"feature lacks type", signatureText(R"([{"name": "x", "shape": [1]}])")},
        {"feature with an unknown key", signatureText(R"([{"name": "x", "shape": [1], "type": "float32", "units": 1}])")},
        {"empty name", signatureText(R"([{"name": "", "shape": [1], "type": "float32"}])")},
        {"name twice", signatureText("[" + feature + ", " + feature + "]")},
        {"unknown type", signatureText(R"([{"name": "x", "shape": [1], "type": "float64"}])")},
        {"no axes", signatureText(R"([{"name": "x", "shape": [], "type": "float32"}])")},
        {"nine axes", signatureText(R"([{"name": "x", "shape": [1,1,1,1,1,1,1,1,1], "type": "float32"}])")},
        {"zero axis", signatureText(R"([{"name": "x", "shape": [1, 0], "type": "float32"}])")},
        {"negative axis", signatureText(R"([{"name": "x", "shape": [-1], "type": "float32"}])")},
        {"fractional axis", signatureText(R"([{"name": "x", "shape": [1.5], "type": "float32"}])")},
        {"axis beyond 32 bits", signatureText(R"([{"name": "x", "shape": [4294967296], "type": "float32"}])")},
        {"axis beyond 64 bits", signatureText(R"([{"name": "x", "shape": [18446744073709551615], "type": "float32"}])")},
        {"too many elements", signatureText(R"([{"name": "x", "shape": [65536, 65536, 2], "type": "float32"}])")},
        {"graph file with a folder", signatureText("[" + feature + "]", "{\"file\": \"../model.mlxfn\", \"sha256\": \"" + kDigest + "\"}")},
        {"graph file ..", signatureText("[" + feature + "]", "{\"file\": \"..\", \"sha256\": \"" + kDigest + "\"}")},
        {"upper-case digest", signatureText("[" + feature + "]", "{\"file\": \"model.mlxfn\", \"sha256\": \"" + std::string(64, 'A') + "\"}")},
        {"short digest", signatureText("[" + feature + "]", "{\"file\": \"model.mlxfn\", \"sha256\": \"abc\"}")},
        {"oversized", signatureText("[" + feature + "]") + std::string(kMaxSignatureBytes, ' ')},
    };
    // The well-formed base of the table parses.
    EXPECT_NO_THROW(parseModelSignature(signatureText("[" + feature + "]")));
    // The row's label is printed on failure, since the loop gives no other hint of which text was
    // accepted.
    for (const auto& c : cases) EXPECT_THROW(parseModelSignature(c.text), ModelSignatureError) << c.what;
}

}  // namespace
}  // namespace bc::modelrt
