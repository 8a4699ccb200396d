#include "platform/flush.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "platform/internal.h"

namespace qv {

using base::ScopedFd;
using internal::reopenFolder;

Result<void> flushFileSystem(const HeldFolder& folder) {
  ScopedFd fd = reopenFolder(folder);
  if (!fd.valid()) return posixError(errno);
  if (::syncfs(fd.get()) != 0) return posixError(errno);
  return {};
}

Result<void> flushDirectory(const HeldFolder& folder) {
  ScopedFd fd = reopenFolder(folder);
  if (!fd.valid()) return posixError(errno);
  if (base::retryOnEintr([&] { return ::fsync(fd.get()); }) != 0) return posixError(errno);
  return {};
}

BackgroundFlush::BackgroundFlush(const HeldFolder& folder) {
  // The thread's own descriptor of the folder: the caller's may go before the flush ends.
  auto fd = std::make_shared<ScopedFd>(reopenFolder(folder));
  if (!fd->valid()) {
    result_ = errno;
    return;
  }
  try {
    thread_ = std::thread([this, fd] { result_ = ::syncfs(fd->get()) == 0 ? 0 : errno; });
  } catch (const std::system_error&) {
    // No thread to spare: the flush that follows simply has everything left to do.
  }
}

BackgroundFlush::~BackgroundFlush() { (void)finish(); }

Result<void> BackgroundFlush::finish() {
  if (thread_.joinable()) thread_.join();
  if (result_ != 0) return posixError(result_);
  return {};
}

}  // namespace qv
