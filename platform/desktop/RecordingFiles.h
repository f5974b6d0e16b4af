#pragma once
// Which files the desktop hands over (dropped on the window) the program
// opens as recordings, and the names its open panel offers: one list, so a
// drop takes what the panel would.

#include <filesystem>
#include <span>
#include <string_view>

namespace bc::desktop {

// The extensions, lower case and without the dot, of the audio and video
// files the program opens.
std::span<const std::string_view> recordingExtensions();

// A file to open as a recording: an existing file (not a folder) whose
// extension is one of `recordingExtensions`, in any letter case, or, for
// another name, whose content the desktop's type database calls audio or
// video. A text file, a folder or a missing file is not one.
bool isRecordingFile(const std::filesystem::path& file);

}  // namespace bc::desktop
