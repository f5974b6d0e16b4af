#pragma once
// File URLs as the Open Recent list and file managers write them, byte for
// byte. Plain C++ (the decoder is fuzzed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc::preview {

// The file URL text of a local path (its bytes percent-encoded but for
// ASCII letters, digits, "/" and "-._~!$&'()*+,;=:@", as earlier versions
// wrote them), and the path of such a text: the bytes of the URL's path
// decoded one by one; none for anything that is not a local file URL
// ("file:" with no host or "localhost") or holds a NUL, encoded or not.
std::string fileURLText(const std::filesystem::path& path);
std::optional<std::filesystem::path> pathOfFileURL(std::string_view url);

}  // namespace bc::preview
