#pragma once
// Half precision as the network's numerics need it, on a CPU where float16
// arithmetic is slow: values stay float32 and are rounded to the nearest
// float16 (ties to even, overflow to infinity) at the points where the
// network would store a half-precision result.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <mlx/array.h>

#include "engines/HostRuntime/ExpPolynomial.h"

namespace bc::reuse {

// Bit arithmetic rather than a float16 conversion, which the compiler does
// not vectorise.
[[gnu::always_inline]] inline float roundToHalf(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t sign = bits & 0x80000000u;
    const std::uint32_t magnitude = bits ^ sign;
    std::uint32_t normal = (magnitude + 0x0fffu + ((magnitude >> 13) & 1u)) & 0xffffe000u;
    normal = normal >= 0x47800000u ? 0x7f800000u : normal;
    // Below 2^-14 the step is 2^-24: round the scaled value to a whole number.
    const float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;
    const float subnormal = ((scaled + 8388608.0f) - 8388608.0f) * 5.9604644775390625e-8f;
    std::uint32_t result = magnitude < 0x38800000u ? std::bit_cast<std::uint32_t>(subnormal) : normal;
    result = magnitude >= 0x7f800000u ? magnitude : result;
    return std::bit_cast<float>(result | sign);
}

// The array rounded to float16 and back to float32 (library operations).
mlx::core::array roundToHalf(const mlx::core::array& value);

inline bool isFiniteBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

// One exponential for every kernel and mode: a range-reduced polynomial
// (relative error below 2e-7) the compiler vectorises; +inf beyond 88.72,
// 0 below -103.9, NaN for NaN.
[[gnu::always_inline]] inline float kernelExp(float x) {
    float xc = x < -103.9f ? -103.9f : x;
    xc = xc > 88.7228f ? 88.7228f : xc;
    const float k = std::floor(xc * 1.44269504089f + 0.5f);
    const float p = kernelmath::expPolynomial(kernelmath::expReduced(xc, k));
    // 2^k as two powers of two, so that k from -150 to 128 stays representable.
    const std::int32_t ki = static_cast<std::int32_t>(k);
    const std::int32_t high = ki >> 1, low = ki - high;
    const float scaleHigh = std::bit_cast<float>(static_cast<std::uint32_t>(high + 127) << 23);
    const float scaleLow = std::bit_cast<float>(static_cast<std::uint32_t>(low + 127) << 23);
    float result = p * scaleHigh * scaleLow;
    result = x > 88.7228f ? INFINITY : result;
    result = x < -103.9f ? 0.0f : result;
    return x != x ? x : result;
}

// ln(x) for the kernels, vectorisable: relative error below 2e-7 for normal
// positive x; +inf for +inf, NaN for NaN or negative x, -inf for 0.
[[gnu::always_inline]] inline float kernelLog(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 126;
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);  // [0.5, 1)
    const bool small = m < 0.707106781186547524f;
    exponent = small ? exponent - 1 : exponent;
    m = small ? m + m - 1.0f : m - 1.0f;
    const float e = static_cast<float>(exponent);
    const float y = m * m;
    float p = 7.0376836292e-2f;
    p = p * m - 1.1514610310e-1f;
    p = p * m + 1.1676998740e-1f;
    p = p * m - 1.2420140846e-1f;
    p = p * m + 1.4249322787e-1f;
    p = p * m - 1.6668057665e-1f;
    p = p * m + 2.0000714765e-1f;
    p = p * m - 2.4999993993e-1f;
    p = p * m + 3.3333331174e-1f;
    float z = m * y * p;
    z += e * -2.12194440e-4f;
    z += -0.5f * y;
    float result = m + z + e * 0.693359375f;
    result = x == INFINITY ? INFINITY : result;
    result = x == 0.0f ? -INFINITY : result;
    return (x < 0.0f || x != x) ? NAN : result;
}

// softplus(v) = ln(1 + e^v) and v·sigmoid(v) with the kernels' functions.
[[gnu::always_inline]] inline float kernelSoftplus(float v) { return kernelLog(1.0f + kernelExp(v)); }
[[gnu::always_inline]] inline float kernelSilu(float v) { return v / (1.0f + kernelExp(-v)); }

}  // namespace bc::reuse
