// Tools for end-to-end tests of whole installs: digests that prove a tree unchanged byte for byte,
// leftover staging directories, a gate that holds a process at the moment it opens a given file
// (so another real process can act "during the copy"), a small tmpfs mount and a disk that fails
// its writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// A SHA-256 over every item of the tree, root included: relative path, type, mode, owner, size,
// modification time, link target, file contents and user.* extended attributes. Equal digests mean
// equal trees, byte for byte. "absent" when nothing is at the path. Without `owners`, user and
// group ids are left out (a copy made by another user).
std::string treeDigest(const std::string& root, bool owners = true);

// "device:inode" of the item (lstat), or "absent".
std::string itemIdentity(const std::string& path);

// Names in the folder that begin with ".quorvel-install.", sorted.
std::vector<std::string> stagingLeftovers(const std::string& folder);

// Writes `size` bytes of pseudo-random content (from `seed`) to a new file.
void writeRandomFile(const std::string& path, size_t size, unsigned seed, mode_t mode = 0644);

// Holds every process other than this one that opens the file (fanotify permission events) until
// the action has run; the action runs once, at the first such open, on the gate's own thread.
// Opens made after that, and any while the gate stands, are let through.
class OpenGate {
 public:
  OpenGate(const std::string& file, std::function<void()> action);
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  // Empty when the gate works; otherwise why it cannot (no fanotify permission events here).
  const std::string& unavailable() const { return unavailable_; }
  bool fired() const { return fired_; }

 private:
  void loop();
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
  std::string unavailable_;
  std::thread thread_;
};

// A tmpfs of the given size mounted on an existing folder, unmounted (lazily) when the object goes.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& folder, size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  // Empty when mounted; otherwise why not.
  const std::string& unavailable() const { return unavailable_; }
  // Whether files on it can carry user.* extended attributes (tmpfs since Linux 6.6).
  bool keepsUserAttributes() const;

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string unavailable_;
};

// An ext4 file system mounted on an existing folder, on a loop device whose backing file lives on
// a small tmpfs. Until fail() it works like any disk. After fail() its backing store is full, so
// writes still land in memory but writing them out to the disk fails with EIO, the way a failing
// disk reports itself. Unmounted and released when the object goes.
class FailingDisk {
 public:
  FailingDisk(const std::string& folder, const std::string& backingFolder);
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;
  // Empty when mounted; otherwise why not.
  const std::string& unavailable() const { return unavailable_; }
  // Everything written so far reaches the disk; from now on, nothing more can.
  void fail();

 private:
  std::string folder_, backing_, loop_;
  bool backingMounted_ = false, mounted_ = false;
  std::string unavailable_;
};

}  // namespace qvtest
