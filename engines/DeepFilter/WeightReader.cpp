/*
 * Serves lookups from a map it only references, so the map must outlive the reader, and lists each
 * loaded or derived array for evaluation.
 */
#include "engines/DeepFilter/WeightReader.h"

#include <mlx/ops.h>

#include "engines/DeepFilter/DeepFilterFailure.h"

namespace bc::dfn {

mx::array WeightReader::array(const std::string& name, const mx::Shape& shape) {
    const auto found = raw_.find(name);
    if (found == raw_.end()) throw DeepFilterFailure::missingWeight(name);
    const mx::array& tensor = found->second;
    if (tensor.dtype() != mx::float32 || tensor.shape() != shape) throw DeepFilterFailure::unexpectedShape(name);
    prepared_.push_back(tensor);
    return tensor;
}

std::pair<mx::array, mx::array> WeightReader::batchNorm(const std::string& prefix, int channels) {
    const mx::array weight = array(prefix + ".weight", {channels});
    const mx::array bias = array(prefix + ".bias", {channels});
    const mx::array mean = array(prefix + ".running_mean", {channels});
    const mx::array variance = array(prefix + ".running_var", {channels});
    // Folds the normalisation into x * scale + shift; 1e-5 keeps a zero variance from dividing by
    // zero. Weight 2, variance 4, mean 3 and bias 1 give a scale of about 1 and a shift of about
    // -2.
    mx::array scale = keep(weight / mx::sqrt(variance + 1e-5f));
    mx::array shift = keep(bias - mean * scale);
    return {scale, shift};
}

mx::array WeightReader::keep(mx::array derived) {
    prepared_.push_back(derived);
    return derived;
}

}  // namespace bc::dfn
