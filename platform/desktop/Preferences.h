#pragma once
// The program's preferences: one JSON file, $XDG_CONFIG_HOME/brindlecove/
// preferences.json, replaced atomically on every write. Booleans, texts and
// data (bytes) are kept apart: a value stored as one type reads as absent
// through the others, so a text "no" under a Boolean key counts as unset.
//
// One store per file in the process: every writer of a file goes through the
// same object, and changed(key) reaches every observer whoever wrote.
// A file that is not JSON, not an object or larger than 1 MiB is set aside
// under a new name (never overwritten) and the store starts empty.

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

class Preferences : public QObject {
    Q_OBJECT

public:
    // The largest file read; a bigger one is set aside as damaged.
    static constexpr std::size_t kMaximumFileBytes = 1 << 20;

    // The store of the user's preferences file (standardFile()).
    static Preferences& shared();
    // The store of `file`, made on first use and kept for the process.
    static Preferences& forFile(const std::filesystem::path& file);
    // fs::configFolder() / "preferences.json".
    static std::filesystem::path standardFile();

    const std::filesystem::path& file() const { return file_; }

    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::string> data(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Each write stores the value, replaces the file and emits changed(key),
    // also when the value was already stored. A failed file write keeps the
    // value in memory; the next successful write stores it.
    void setBool(std::string_view key, bool value);
    void setText(std::string_view key, std::string_view value);
    void setData(std::string_view key, std::string_view bytes);
    // Emits changed(key) only when the key was present.
    void remove(std::string_view key);

    // Where a damaged file was set aside at loading, if it was.
    const std::optional<std::filesystem::path>& setAside() const { return setAside_; }

    // Reads the file again (tests; a store normally reads once).
    void reload();

signals:
    void changed(const QString& key);

private:
    explicit Preferences(std::filesystem::path file);

    struct Value {
        // other: a JSON value of a type this store does not read, kept as
        // its JSON text so that saving writes it back unchanged.
        enum class Kind { boolean, text, data, other } kind;
        bool boolean = false;
        std::string bytes;
        bool operator==(const Value&) const = default;
    };

    void store(std::string_view key, Value value);
    void save();

    std::filesystem::path file_;
    std::map<std::string, Value, std::less<>> values_;
    std::optional<std::filesystem::path> setAside_;
};

}  // namespace bc
