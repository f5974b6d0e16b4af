#pragma once
// Float16 to float32 and back over whole buffers, with the processor's
// conversion instructions where it has them: GCC converts _Float16 one value
// at a time, by a library call unless F16C is enabled. Exact both ways
// (float32 to float16 rounds to nearest even, overflowing to infinity), the
// same bits as a _Float16 cast.

#include <cstddef>
#include <cstdint>

namespace bc::mlxrt {

void halvesToFloats(const std::uint16_t* from, float* to, std::size_t count);
void floatsToHalves(const float* from, std::uint16_t* to, std::size_t count);

}  // namespace bc::mlxrt
