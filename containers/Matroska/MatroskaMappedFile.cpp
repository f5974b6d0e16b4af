#include "containers/Matroska/MatroskaMappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "platform/fs/SafeFiles.h"

namespace bc::Matroska {

namespace {

// A file cut short while it is mapped (another program truncating the
// recording mid-read) turns every read past its new end into SIGBUS. Within
// a registered mapping the fault maps a page of zeros in place and the read
// goes on: the reader then meets damage, and the callers' source checks
// find the change. Faults anywhere else keep their previous handling.
struct Region {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
};
constexpr std::size_t kRegions = 64;
std::array<Region, kRegions> regions;
struct sigaction previousBus {};
std::uintptr_t pageSize = 4096;

void onBus(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Region& region : regions) {
        const std::uintptr_t end = region.end.load(std::memory_order_acquire);
        const std::uintptr_t begin = region.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
        if (::mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
    }
    if ((previousBus.sa_flags & SA_SIGINFO) && previousBus.sa_sigaction) {
        previousBus.sa_sigaction(signal, info, context);
    } else if (!(previousBus.sa_flags & SA_SIGINFO) && previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
        previousBus.sa_handler(signal);
    } else {
        // Back to the default: the faulting read runs again and ends the
        // process as it would have.
        ::signal(SIGBUS, SIG_DFL);
    }
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        if (size > 0) pageSize = static_cast<std::uintptr_t>(size);
        struct sigaction action {};
        action.sa_sigaction = onBus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousBus);
    });
}

// The slot now guarding [begin, end), or kRegions when all are taken (the
// mapping is then read unguarded).
std::size_t guard(const void* data, std::size_t size) {
    installHandler();
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    for (std::size_t i = 0; i < kRegions; ++i) {
        std::uintptr_t free = 0;
        if (regions[i].begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) {
            regions[i].end.store(begin + size, std::memory_order_release);
            return i;
        }
    }
    return kRegions;
}

void unguard(std::size_t slot) {
    if (slot >= kRegions) return;
    regions[slot].end.store(0, std::memory_order_release);
    regions[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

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
    slot_ = guard(data_, size_);
    // One forward pass over most of the file.
    ::madvise(data_, size_, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() {
    if (!data_) return;
    unguard(slot_);
    ::munmap(data_, size_);
}

}  // namespace bc::Matroska
