#pragma once
// Sentences of the export road shown to the user.

#include <string_view>

namespace bc::strings {

inline constexpr std::string_view kExportContainerRefused =
    "These tracks cannot be copied into this container. Choose Audio Only or keep the original video extension.";

}  // namespace bc::strings
