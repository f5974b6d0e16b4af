#pragma once
// Seed inputs of the Matroska fuzz targets, named "<kind>-<case>" with kind
// "layout", "tracks" or "blocks".

#include <string>
#include <utility>
#include <vector>

#include "containers/OpusContainer/Bytes.h"

namespace bc::fuzz {

std::vector<std::pair<std::string, Bytes>> matroskaSeeds();

}  // namespace bc::fuzz
