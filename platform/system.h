// Thin wrappers for the few system calls the install phases make directly, so that install/ needs
// no operating-system header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/path.h"

namespace qv {

// What the install phases read from lstat, each number at the full width the system gives it.
struct ItemStatus {
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;   // st_ino
  uint32_t mode = 0;    // st_mode
};

inline constexpr uint32_t kFileTypeMask = 0xF000;   // S_IFMT
inline constexpr uint32_t kFileTypeDirectory = 0x4000;  // S_IFDIR

// lstat(2): 0 on success, else the errno value (also left in errno).
int lstatItem(const Path& path, ItemStatus* out);

// The current errno value.
int lastErrno();

// getppid(2), asked afresh on every call.
int parentProcessIdentifier();

// The target text of a symbolic link (readlink(2), any length); none when it cannot be read.
std::optional<std::string> readSymbolicLink(const std::string& path);

}  // namespace qv
