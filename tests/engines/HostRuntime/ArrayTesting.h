#pragma once
// Small helpers for tests that move data in and out of MLX arrays.

#include <cstdint>
#include <random>
#include <vector>

#include <mlx/array.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"

namespace bc::testing {

inline std::vector<float> randomFloats(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (auto& value : values) {
        value = distribution(generator);
    }
    return values;
}

inline mlx::core::array toArray(const std::vector<float>& values, mlx::core::Shape shape) {
    return mlx::core::array(values.begin(), std::move(shape), mlx::core::float32);
}

// Evaluates under the MLX lock and copies the result out in row-major order.
template <class T = float>
std::vector<T> readBack(mlx::core::array value) {
    mlxrt::initialise();
    std::lock_guard lock(mlxrt::mlxLock());
    value = mlx::core::contiguous(value);
    mlx::core::eval(value);
    const T* data = value.data<T>();
    return std::vector<T>(data, data + value.size());
}

}  // namespace bc::testing
