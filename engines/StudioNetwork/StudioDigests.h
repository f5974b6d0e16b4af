#pragma once
// The digests of the studio packs this build ships, from the generated
// "StudioPackDigests.h" when the build has the packs; empty otherwise (no
// studio model in this build: no weights exist for it yet).

#include <string_view>

namespace bc {

std::string_view studioNetworkPackDigest();   // "studio-a.pack"
std::string_view studioExtenderPackDigest();  // "studio-b.pack"

}  // namespace bc
