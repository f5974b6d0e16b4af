#pragma once
// Small valid Ogg Opus and WebM files (and near misses) that start the
// fuzzers and the replay test off inside the formats.

#include <string>
#include <utility>
#include <vector>

#include "containers/OpusContainer/Bytes.h"

namespace bc::fuzz {

// Named seeds: names start with "ogg-" or "webm-".
std::vector<std::pair<std::string, Bytes>> seedFiles();

}  // namespace bc::fuzz
