// The staging's and the swap's operations as a test file system of their own: every operation
// succeeds without touching the disk, and what they did is recorded. The two names the swap works
// on are kept as a file system would hold them: the destination (in the plan's folder, which is
// held) and the staged bundle (in the staging directory, which these fakes do not hold), each by
// its numbers; an exchange swaps them. A test replaces one operation to make it fail.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "install/stage.h"
#include "install/swap.h"
#include "platform/rename.h"

namespace qvtest {

struct InstallLog {
  int stagingRemovals = 0;
  std::vector<uint32_t> renames;
  int flushes = 0, removals = 0, unmarks = 0;
  std::string written;
  qv::ItemStatus destination{7, 42, 0}, staged{7, 50, 0};
};

inline qv::install::StagingOperations recordingStaging(InstallLog* log, std::string identifier) {
  using namespace qv;
  return install::StagingOperations{
      .createDirectory = [](const Path&) { return Result<void>(); },
      .openFolder = [](const Path&) { return Result<HeldFolder>(HeldFolder()); },
      .lockFolder = [](const HeldFolder&, int) { return FolderLock(); },
      .claimAbandonedFolders = [](const FolderLock&, std::string_view,
                                  size_t) { return std::vector<ClaimedFolder>(); },
      .removeClaimedFolder = [](const HeldFolder&, const ClaimedFolder&) { return Result<void>(); },
      .duplicateString = [](const char* text) { return ::strdup(text); },
      .makeTemporaryDirectory = [](char* buffer) { return buffer; },
      .removeEmptyDirectory = [](const char*) { return 0; },
      .releaseBuffer = [](char* buffer) { std::free(buffer); },
      .adoptNewFolder = [](const HeldFolder&, const std::string&) { return Result<FolderLock>(FolderLock()); },
      .copyItem = [](const Path&, const HeldFolder&, const std::string&) { return Result<void>(); },
      .bundleIdentifier = [identifier](const Path&) { return std::optional<std::string>(identifier); },
      .verifyBundle = [](const Path&) { return Result<void>(); },
      .startFlush = [](const HeldFolder&) -> std::function<Result<void>()> { return [] { return Result<void>(); }; },
      .flushFileSystem = [](const HeldFolder&) { return Result<void>(); },
      .removeHeldFolder = [log](const HeldFolder&, const std::string&, const HeldFolder&) {
        ++log->stagingRemovals;
        return Result<void>();
      },
  };
}

inline qv::install::SwapOperations recordingSwap(InstallLog* log) {
  using namespace qv;
  return install::SwapOperations{
      .otherInstanceIsRunning = [](const std::string&) { return false; },
      .lstatItemIn = [log](const HeldFolder& folder, const std::string&) {
        return Result<ItemStatus>(folder.held() ? log->destination : log->staged);
      },
      .lstatAndHoldItemIn = [log](const HeldFolder&, const std::string&) {
        ExaminedItem item;
        item.status = log->staged;
        return Result<ExaminedItem>(std::move(item));
      },
      .renamexNp = [log](const HeldFolder&, const std::string&, const HeldFolder&, const std::string&,
                         uint32_t flags) {
        log->renames.push_back(flags);
        if (flags == kRenameSwap) std::swap(log->destination, log->staged);
        return Result<void>();
      },
      .flushDirectory = [log](const HeldFolder&) {
        ++log->flushes;
        return Result<void>();
      },
      .removeHeldFolder = [log](const HeldFolder&, const std::string&, const HeldFolder&) {
        ++log->removals;
        return Result<void>();
      },
      .unmarkFolder = [log](const FolderLock&) {
        ++log->unmarks;
        return Result<void>();
      },
      .writeLine = [log](const char* bytes) { log->written += std::string(bytes) + "\n"; },
  };
}

}  // namespace qvtest
