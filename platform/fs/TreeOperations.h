#pragma once
// What installs need beyond the safe-file operations: swapping two trees in
// one step, placing a file by hard link (else by copy), making a file durable.

#include <filesystem>

namespace bc::fs {

// Swaps the names `a` and `b` atomically (renameat2 RENAME_EXCHANGE): both must
// exist on one file system. Throws SystemFailure (EINVAL where the file
// system cannot exchange).
void exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes `to` a new name of `from` (link), or, where the file system cannot
// link the two (another device, no hard links), a new file with its bytes.
// Never replaces `to` (EEXIST). `to` is fsynced either way; its folder is not.
void linkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// fsyncs a regular file so its data is on disk.
void syncFile(const std::filesystem::path& path);

}  // namespace bc::fs
