#pragma once
// Every sentence the downloader shows, in one place.

namespace bc::download_strings {

inline constexpr const char* kNotEnoughSpaceStart = "Not enough free space. Enhance needs ";
inline constexpr const char* kNotEnoughSpaceMiddle = " free during setup; ";
inline constexpr const char* kNotEnoughSpaceEnd = " is available.";
inline constexpr const char* kUnavailableStart = "The download server isn’t providing the model right now (error ";
inline constexpr const char* kUnavailableEnd = "). Please try again later.";
inline constexpr const char* kCorrupted = "The download was damaged in transit. Please try again.";
inline constexpr const char* kStorageStart = "The model couldn’t be saved on this computer (";
inline constexpr const char* kStorageEnd = ").";
inline constexpr const char* kNotSetUp = "Enhance can’t be downloaded in this build: no model service is set up.";
inline constexpr const char* kCannotCreate = "can’t create ";

}  // namespace bc::download_strings
