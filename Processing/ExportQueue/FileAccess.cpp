/*
 * Calls a start hook when an object is built and, if access was granted, a stop hook when it is
 * destroyed.
 */
#include "Processing/ExportQueue/FileAccess.h"

#include <utility>

namespace bc {

namespace {
FileAccess::Hooks& hooks() {
    static FileAccess::Hooks current;
    return current;
}
}  // namespace

void FileAccess::setHooks(Hooks newHooks) { hooks() = std::move(newHooks); }

FileAccess::FileAccess(std::filesystem::path url) : url_(std::move(url)) {
    const auto& current = hooks();
    active_ = current.start ? current.start(url_) : true;
    // Kept per object, so a later setHooks cannot change how this access ends.
    stop_ = current.stop;
}

FileAccess::~FileAccess() {
    if (active_ && stop_) stop_(url_);
}

}  // namespace bc
