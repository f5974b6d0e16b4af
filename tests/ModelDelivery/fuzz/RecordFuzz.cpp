// Fuzz entry for "progress.json": any bytes decode or are refused, and
// whatever decodes survives a round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ModelDelivery/Downloader/ResumeRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = bc::ResumeRecord::decode(text);
    if (record) {
        const auto again = bc::ResumeRecord::decode(record->encoded());
        if (!again || !(*again == *record)) std::abort();
        const bc::DownloadFile file{"a", 12, ""};
        if (bc::recordedBytes({file}, *record, 5) < 0) std::abort();
    }
    return 0;
}
