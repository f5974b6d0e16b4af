#include "containers/Matroska/MatroskaMappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "platform/fs/SafeFiles.h"

namespace bc::Matroska {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const auto unreadable = [] { return MatroskaFailure::damaged(std::string(MatroskaStrings::unreadable)); };
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) throw unreadable();
    fs::UniqueFd fd(::open(absolute.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw unreadable();
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw unreadable();
    size_ = static_cast<std::size_t>(status.st_size);
    if (size_ == 0) return;
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) throw unreadable();
    data_ = mapped;
    // One forward pass over most of the file.
    ::madvise(data_, size_, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace bc::Matroska
