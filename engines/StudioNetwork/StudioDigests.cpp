/*
 * Lets the presence of the generated header alone, tested at compile time, choose what both
 * functions return, so no build flag is needed.
 */
#include "engines/StudioNetwork/StudioDigests.h"

#if __has_include("generated/StudioPackDigests.h")
#include "generated/StudioPackDigests.h"
#define BC_HAVE_STUDIO_PACK_DIGESTS 1
#endif

namespace bc {

std::string_view studioNetworkPackDigest() {
#ifdef BC_HAVE_STUDIO_PACK_DIGESTS
    return ::kStudioAPackDigest;
#else
    return {};
#endif
}

std::string_view studioExtenderPackDigest() {
#ifdef BC_HAVE_STUDIO_PACK_DIGESTS
    return ::kStudioBPackDigest;
#else
    return {};
#endif
}

}  // namespace bc
