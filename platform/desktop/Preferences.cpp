/*
 * Keeps preferences in memory as typed values and mirrors them to a JSON file. reload sorts each
 * JSON member into a kind, the getters answer only for their own kind, and every setter goes
 * through store, which updates the map, saves the whole file and then emits changed. JSON that
 * fits no kind is carried along as text, so that a save doesn't lose it. Loading and saving
 * swallow file errors, leaving the values in memory as the working copy.
 */
#include "platform/desktop/Preferences.h"

#include <QByteArray>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/fs/SafeFiles.h"
#include "platform/fs/StandardFolders.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {

namespace {

constexpr const char* kDataMember = "data";

std::optional<std::string> decodeBase64(const std::string& text) {
    // Without this option Qt skips invalid characters and returns whatever is left; here such text
    // must count as not decodable.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded.toStdString();
}

}  // namespace

Preferences& Preferences::shared() { return forFile(standardFile()); }

Preferences& Preferences::forFile(const std::filesystem::path& file) {
    // Stores live for the whole process: observers and writers may hold them
    // from anywhere, and the main thread is the only one touching them.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<Preferences>> stores;
    std::lock_guard lock(mutex);
    // Makes "a/./b.json" and "a/b.json" share one store. It works on the text of the path alone,
    // so symbolic links to the same file still get separate stores.
    const auto key = file.lexically_normal();
    auto& slot = stores[key];
    // The constructor is private, which rules out make_unique. It also reads the file, so the
    // first request for a path does so with the lock held.
    if (!slot) slot.reset(new Preferences(key));
    return *slot;
}

std::filesystem::path Preferences::standardFile() { return fs::configFolder() / "preferences.json"; }

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) { reload(); }

void Preferences::reload() {
    values_.clear();
    std::string bytes;
    try {
        bytes = fs::readFile(file_, kMaximumFileBytes);
    } catch (const std::exception&) {
        // Sorts out why the read failed. On failure file_size returns the largest possible number,
        // which would pass for a file that is too large; the final test of error catches that
        // case. Only a file measured above 1,048,576 bytes goes on.
        std::error_code error;
        // Absent or unreadable: start empty. Too large: set it aside below.
        if (!std::filesystem::exists(file_, error) ||
            std::filesystem::file_size(file_, error) <= kMaximumFileBytes || error)
            return;
        // Leaves bytes empty, which sends the file that is too large down the same path as a
        // damaged one. A file of zero bytes ends up there too.
        bytes.clear();
    }
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (bytes.empty() || document.is_discarded() || !document.is_object()) {
        // Kept for the user, never overwritten: a new name beside it.
        const auto aside = file_.parent_path() / (file_.stem().string() + ".damaged-" + fs::uuidString() + ".json");
        // If the move fails, setAside_ isn't set by this load, and the store still starts empty.
        try {
            fs::moveNoReplace(file_, aside);
            setAside_ = aside;
        } catch (const std::exception&) {
        }
        return;
    }
    for (auto& [key, value] : document.items()) {
        if (value.is_boolean()) {
            values_[key] = Value{Value::Kind::boolean, value.get<bool>(), {}};
        } else if (value.is_string()) {
            values_[key] = Value{Value::Kind::text, false, value.get<std::string>()};
        } else if (value.is_object() && value.size() == 1 && value.contains(kDataMember) &&
                   value[kDataMember].is_string()) {
            // An object that looks like data but doesn't decode is kept as other: data() reports
            // it absent, yet the next save writes the same object back.
            if (auto decoded = decodeBase64(value[kDataMember].get<std::string>()))
                values_[key] = Value{Value::Kind::data, false, std::move(*decoded)};
            else
                values_[key] = Value{Value::Kind::other, false, value.dump()};
        } else {
            values_[key] = Value{Value::Kind::other, false, value.dump()};
        }
    }
}

std::optional<bool> Preferences::boolValue(std::string_view key) const {
    const auto found = values_.find(key);
    // A key held under another kind gives nullopt, although contains() returns true for it.
    if (found == values_.end() || found->second.kind != Value::Kind::boolean) return std::nullopt;
    return found->second.boolean;
}

std::optional<std::string> Preferences::text(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || found->second.kind != Value::Kind::text) return std::nullopt;
    return found->second.bytes;
}

std::optional<std::string> Preferences::data(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || found->second.kind != Value::Kind::data) return std::nullopt;
    return found->second.bytes;
}

bool Preferences::contains(std::string_view key) const { return values_.find(key) != values_.end(); }

void Preferences::setBool(std::string_view key, bool value) { store(key, Value{Value::Kind::boolean, value, {}}); }

void Preferences::setText(std::string_view key, std::string_view value) {
    store(key, Value{Value::Kind::text, false, std::string(value)});
}

void Preferences::setData(std::string_view key, std::string_view bytes) {
    store(key, Value{Value::Kind::data, false, std::string(bytes)});
}

void Preferences::remove(std::string_view key) {
    const auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    // Saved before the signal, so observers that read the store or the file in response find the
    // key gone, provided that the write succeeded.
    save();
    emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

// The new value replaces the old one together with its kind: setBool on a key that held text makes
// text() return nullopt from then on.
void Preferences::store(std::string_view key, Value value) {
    const auto found = values_.find(key);
    if (found == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        found->second = std::move(value);
    save();
    emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

void Preferences::save() {
    auto document = nlohmann::json::object();
    for (const auto& [key, value] : values_) {
        switch (value.kind) {
        case Value::Kind::boolean:
            document[key] = value.boolean;
            break;
        case Value::Kind::text:
            // Texts that are not UTF-8 would make the whole file unreadable.
            document[key] = value.bytes;
            break;
        case Value::Kind::data:
            // The double braces build an object with one member, the shape reload recognises as
            // data: the bytes "hi" become {"data":"aGk="}.
            document[key] = {{kDataMember, QByteArray::fromStdString(value.bytes).toBase64().toStdString()}};
            break;
        case Value::Kind::other:
            // The text came from dump() in reload, so it parses again: a number 3 was kept as "3"
            // and is written as the number 3.
            document[key] = nlohmann::json::parse(value.bytes, nullptr, false);
            break;
        }
    }
    try {
        std::filesystem::create_directories(file_.parent_path());
        // The replace handler swaps invalid UTF-8 for the replacement character; the default
        // handler would throw, and one bad text would then block every save. The value in memory
        // keeps its original bytes.
        fs::writeAtomically(file_, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        // Kept in memory; the next write tries again.
    }
}

}  // namespace bc
