// Info.plist bytes as any bundle may carry them: the running-instance scan reads the Info.plist of
// other people's bundles, so hostile bytes must give "no dictionary" or values, never a crash.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bundle.h"

namespace {

std::string madeFolder;

void removeFolder() {
  ::unlink((madeFolder + "/Contents/Info.plist").c_str());
  ::rmdir((madeFolder + "/Contents").c_str());
  ::rmdir(madeFolder.c_str());
}

// A scratch bundle, in memory-backed /dev/shm when there is one (many times faster per input).
const std::string& bundleFolder() {
  if (madeFolder.empty()) {
    char shm[] = "/dev/shm/qv-fuzz-infoplist-XXXXXX";
    char tmp[] = "/tmp/qv-fuzz-infoplist-XXXXXX";
    const char* made = ::mkdtemp(shm);
    if (!made) made = ::mkdtemp(tmp);
    if (!made) ::abort();
    madeFolder = made;
    ::mkdir((madeFolder + "/Contents").c_str(), 0755);
    std::atexit(removeFolder);
  }
  return madeFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = bundleFolder();
  std::string plist = folder + "/Contents/Info.plist";
  int fd = ::open(plist.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  auto bundle = qv::Bundle::bundleWithURL(*qv::Path::fileURLWithPath(folder));
  if (!bundle) return 0;
  (void)bundle->bundleIdentifier();
  for (const char* key : {"CFBundleName", "CFBundleExecutable", "CFBundleIdentifier", ""}) {
    qv::InfoValue v = bundle->infoValue(key);
    if (v.kind == qv::InfoValue::Kind::string) (void)v.text.size();
  }
  return 0;
}
