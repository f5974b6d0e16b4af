#pragma once
// A full disk while a store is written is the user's "not enough space on
// this computer", not a raw file error.

#include <exception>

#include "platform/errors/Failure.h"

namespace bc {

// ENOSPC or EDQUOT.
bool isDiskFull(const SystemFailure& failure) noexcept;

[[noreturn]] void throwStoreDiskSpace();

// Runs `work`; a disk-full SystemFailure from it becomes MediaFailure diskSpace
// on this computer, every other failure passes unchanged.
template <class F>
decltype(auto) mappingDiskFull(F&& work) {
    try {
        return work();
    } catch (const SystemFailure& failure) {
        if (isDiskFull(failure)) throwStoreDiskSpace();
        throw;
    }
}

}  // namespace bc
