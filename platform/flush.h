// Durability: what a run wrote reaches the disk before a rename names it.
#pragma once

#include <thread>

#include "platform/items.h"

namespace qv {

// Writes everything of the file system holding the folder out to the disk (syncfs(2)); the error's
// code is the errno value of a write-back error.
Result<void> flushFileSystem(const HeldFolder& folder);
// fsync(2) of a folder, so that the names it holds survive a power cut.
Result<void> flushDirectory(const HeldFolder& folder);

// flushFileSystem started on a thread of its own, so that the disk writes while the caller goes on
// with work that only reads. It does not replace a flushFileSystem at the moment durability is
// needed; it only leaves that one little to wait for. finish() waits and gives what the flush gave
// (its error's code the errno value); the destructor waits too. The thread holds a descriptor of its own.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(const HeldFolder& folder);
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  Result<void> finish();

 private:
  int result_ = 0;
  std::thread thread_;
};

}  // namespace qv
