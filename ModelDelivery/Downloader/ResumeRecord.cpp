/*
 * Writes and reads the JSON record of finished segments and verified files, and works out from it
 * how many bytes are on disk. decode is strict: one wrong type rejects the whole text, and read
 * turns exceptions into the same empty result. savedBytes ties these together: it reads the
 * record, compares its release with the table's and lets recordedBytes add up the files.
 */
#include "ModelDelivery/Downloader/ResumeRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "ModelDelivery/Downloader/ReleaseTable.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

std::string ResumeRecord::encoded() const {
    nlohmann::ordered_json json;
    json["release"] = release;
    json["done"] = nlohmann::ordered_json::object();
    for (const auto& [path, indices] : done) json["done"][path] = indices;
    json["verified"] = verified;
    // Without the replace handler dump would throw on a string that is not valid UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ResumeRecord> ResumeRecord::decode(std::string_view text) {
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto release = json.find("release");
    const auto done = json.find("done");
    const auto verified = json.find("verified");
    if (release == json.end() || done == json.end() || verified == json.end()) return std::nullopt;
    if (!release->is_string() || !done->is_object() || !verified->is_array()) return std::nullopt;

    ResumeRecord record;
    record.release = release->get<std::string>();
    for (const auto& [path, indices] : done->items()) {
        if (!indices.is_array()) return std::nullopt;
        std::vector<std::int64_t>& list = record.done[path];
        std::set<std::int64_t> seen;
        for (const auto& index : indices) {
            // The parser stores whole numbers without a minus as unsigned and negative ones as
            // signed, so both kinds are handled. Negative indices are kept here, but segmentLength
            // gives them 0 bytes.
            if (index.is_number_integer() && !index.is_number_unsigned()) {
                const auto value = index.get<std::int64_t>();
                if (seen.insert(value).second) list.push_back(value);
            } else if (index.is_number_unsigned()) {
                const auto value = index.get<std::uint64_t>();
                // Larger values would turn negative in the cast below.
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
                if (seen.insert(static_cast<std::int64_t>(value)).second) list.push_back(static_cast<std::int64_t>(value));
            } else {
                return std::nullopt;
            }
        }
    }
    for (const auto& path : *verified) {
        if (!path.is_string()) return std::nullopt;
        std::string value = path.get<std::string>();
        if (!record.isVerified(value)) record.verified.push_back(std::move(value));
    }
    return record;
}

std::optional<ResumeRecord> ResumeRecord::read(const std::filesystem::path& file) {
    try {
        return decode(fs::readFile(file, kMaxBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ResumeRecord::isVerified(std::string_view path) const {
    return std::find(verified.begin(), verified.end(), path) != verified.end();
}

std::int64_t segmentCount(std::int64_t bytes, std::int64_t segmentBytes) {
    if (bytes <= 0 || segmentBytes <= 0) return 0;
    // 10 bytes in segments of 4 give 2 + 1 = 3. Adding segmentBytes - 1 before dividing could
    // overflow for very large sizes.
    return bytes / segmentBytes + (bytes % segmentBytes != 0 ? 1 : 0);
}

std::int64_t segmentLength(std::int64_t bytes, std::int64_t segmentBytes, std::int64_t index) {
    if (index < 0 || index >= segmentCount(bytes, segmentBytes)) return 0;
    // The range check above keeps the product below bytes, so it cannot overflow. For 10 bytes in
    // segments of 4, index 2 starts at 8 and has min(4, 2) = 2 bytes.
    const std::int64_t first = index * segmentBytes;
    return std::min(segmentBytes, bytes - first);
}

std::int64_t recordedBytes(const std::vector<DownloadFile>& files, const ResumeRecord& record,
                           std::int64_t segmentBytes) {
    std::int64_t total = 0;
    const auto add = [&total](std::int64_t bytes) {
        total = total > std::numeric_limits<std::int64_t>::max() - bytes ? std::numeric_limits<std::int64_t>::max()
                                                                          : total + bytes;
    };
    for (const DownloadFile& file : files) {
        // A verified file counts whole and skips its segment list, so nothing is counted twice.
        if (record.isVerified(file.path)) {
            add(std::max<std::int64_t>(0, file.bytes));
            continue;
        }
        const auto found = record.done.find(file.path);
        if (found == record.done.end()) continue;
        for (const std::int64_t index : found->second) add(segmentLength(file.bytes, segmentBytes, index));
    }
    return total;
}

std::int64_t savedBytes(const std::vector<DownloadFile>& files, const std::filesystem::path& staging,
                        std::int64_t segmentBytes) {
    const auto record = ResumeRecord::read(staging / kResumeRecordName);
    // Segment indices only mean something for the table they were recorded with.
    if (!record || record->release != releaseId(files)) return 0;
    return recordedBytes(files, *record, segmentBytes);
}

}  // namespace bc
