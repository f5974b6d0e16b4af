#pragma once
// Every sentence the downloader shows, in one place: "{}" marks where a
// sentence's variable part goes (fmt).

namespace bc::download_strings {

// {} = bytes needed, then bytes available (formatByteCount).
inline constexpr const char* kNotEnoughSpace =
    "Not enough free space. Enhance needs {} free during setup; {} is available.";
// {} = the server's HTTP status.
inline constexpr const char* kUnavailable =
    "The download server isn’t providing the model right now (error {}). Please try again later.";
inline constexpr const char* kCorrupted = "The download was damaged in transit. Please try again.";
// {} = what went wrong.
inline constexpr const char* kStorage = "The model couldn’t be saved on this computer ({}).";
inline constexpr const char* kNotSetUp = "Enhance can’t be downloaded in this build: no model service is set up.";
// {} = the file's name.
inline constexpr const char* kCannotCreate = "can’t create {}";

}  // namespace bc::download_strings
