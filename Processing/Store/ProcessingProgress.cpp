/*
 * Translates stages to their stored names and back through one table, so both directions agree;
 * each lookup is a linear scan of its rows.
 */
#include "Processing/Store/ProcessingProgress.h"

#include <array>
#include <utility>

namespace bc {
namespace {

using Stage = ProcessingProgress::Stage;

constexpr std::array<std::pair<Stage, std::string_view>, 5> kNames{{
    {Stage::preparing, "preparing"},
    {Stage::decoding, "decoding"},
    {Stage::enhancing, "enhancing"},
    {Stage::polishing, "polishing"},
    {Stage::writing, "writing"},
}};

}  // namespace

std::string_view rawValue(Stage stage) {
    for (const auto& [value, name] : kNames)
        if (value == stage) return name;
    // Reached only by a value without a row in the table, so an added stage needs its row too.
    return {};
}

std::optional<Stage> stageFromRawValue(std::string_view text) {
    for (const auto& [value, name] : kNames)
        if (name == text) return value;
    return std::nullopt;
}

}  // namespace bc
