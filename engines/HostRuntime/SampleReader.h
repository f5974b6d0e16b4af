#pragma once
// How an engine reads the samples of the channel it cleans: a half-open range
// [from, to) of sample indices in, exactly to - from samples out, or a
// thrown error. Engines never see the audio sources behind it.

#include <cstdint>
#include <functional>
#include <vector>

namespace bc {

using SampleReader = std::function<std::vector<float>(std::int64_t from, std::int64_t to)>;

}  // namespace bc
