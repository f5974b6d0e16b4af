#pragma once
// The Enhance release identity: written into the install marker and into
// every enhanced store cleaned with Enhance. An install or a store carrying
// another identity is stale, so a new release needs a new identity.

#include <string_view>

namespace bc {

inline constexpr std::string_view kEnhanceModelIdentity = "studio-v3-coreml-eabb192";

}  // namespace bc
