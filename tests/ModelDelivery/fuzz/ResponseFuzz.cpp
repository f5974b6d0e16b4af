// Fuzz entry for response acceptance: the first 24 bytes choose the segment
// and the file size, the rest are header lines. Nothing crashes, and an
// accepted answer is a 200 for a whole file or a 206 naming the exact range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ModelDelivery/Downloader/ResponseCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t numbers[3] = {0, 1, 1};
    const std::size_t head = size < sizeof numbers ? size : sizeof numbers;
    std::memcpy(numbers, data, head);
    const auto fileBytes = static_cast<std::int64_t>(numbers[2] % (1ull << 40)) + 1;
    const auto first = static_cast<std::int64_t>(numbers[0] % static_cast<std::uint64_t>(fileBytes));
    const auto length = static_cast<std::int64_t>(numbers[1] % static_cast<std::uint64_t>(fileBytes - first)) + 1;
    const bc::Segment segment{0, 0, first, first + length - 1};

    bc::ResponseHead response;
    std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        response.take(line);
        rest.remove_prefix(line.size());
    }
    const bc::Verdict verdict = bc::judge(response, segment, fileBytes);
    if (verdict == bc::Verdict::accept) {
        if (response.status == 200 && !(first == 0 && length == fileBytes)) std::abort();
        if (response.status != 200 && response.status != 206) std::abort();
        if (response.status == 206 && (!response.contentRange ||
                                       *response.contentRange != "bytes " + std::to_string(first) + "-" +
                                                                     std::to_string(first + length - 1) + "/" +
                                                                     std::to_string(fileBytes)))
            std::abort();
    }
    return 0;
}
