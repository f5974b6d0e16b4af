#include "BrindlecoveDirect/Preview/FileURL.h"

#include <utility>

namespace bc::preview {

namespace {

constexpr std::string_view kFileScheme = "file:";

// Kept as they stand in a URL's path, as QUrl's fully encoded form kept them.
bool plainInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

std::string fileURLText(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    const std::string& bytes = path.native();
    url.reserve(url.size() + bytes.size() * 3);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (plainInPath(c)) {
            url.push_back(byte);
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0xf]);
        }
    }
    return url;
}

std::optional<std::filesystem::path> pathOfFileURL(std::string_view url) {
    if (!startsWithNoCase(url, kFileScheme)) return std::nullopt;
    std::string_view rest = url.substr(kFileScheme.size());
    // A query or fragment is no part of a file's name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        constexpr std::string_view kLocalhost = "localhost";
        if (!host.empty() && !(host.size() == kLocalhost.size() && startsWithNoCase(host, kLocalhost)))
            return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string bytes;
    bytes.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            if (rest[i] == '\0') return std::nullopt;  // would cut the name short
            bytes.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') return std::nullopt;
        bytes.push_back(byte);
        i += 2;
    }
    return std::filesystem::path(std::move(bytes));
}

}  // namespace bc::preview
