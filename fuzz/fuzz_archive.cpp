// Archive reader: the input, as a zip or tar (plain or compressed), is unpacked under small caps,
// its items listed and one of them looked up, then everything is removed again.
//
// Everything the target writes stays in one private folder made at start-up: the input file and
// the unpacked trees. The working folder is left alone, as libFuzzer reads
// its corpus and writes its findings relative to it. After each input only the input file may
// remain in the private folder, so an unpack that leaves something behind is a finding; the folder
// goes when the process ends.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/tree.h"
#include "unpack.h"

namespace {

std::string privateDir;
std::string inputPath;

void removePrivateDir() {
  if (!privateDir.empty()) (void)qv::base::removeTreeByPath(privateDir);
}

// Names left in the private folder besides the input file.
std::string leftovers() {
  std::string names;
  DIR* d = ::opendir(privateDir.c_str());
  if (!d) return "(cannot list " + privateDir + ")";
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && privateDir + "/" + n != inputPath) names += " " + n;
  }
  ::closedir(d);
  return names;
}

bool writeInput(const uint8_t* data, size_t size) {
  const int fd = ::open(inputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  return ::close(fd) == 0 && done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_archive-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("fuzz_archive: mkdtemp");
    std::abort();
  }
  privateDir = templ;
  inputPath = privateDir + "/input";
  std::atexit(removePrivateDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::tool;
  if (!writeInput(data, size)) {
    std::fprintf(stderr, "fuzz_archive: cannot write %s\n", inputPath.c_str());
    std::abort();
  }
  ArchiveLimits limits;
  limits.maxBytes = uint64_t(4) << 20;
  limits.maxMembers = 300;
  limits.maxAttributeBytesPerItem = 4096;
  limits.maxAttributeBytes = 16384;
  (void)fileFormat(inputPath);
  try {
    ExtractedArchive unpacked(inputPath, privateDir, limits);
    for (const ArchiveItem& item : unpacked.items()) {
      try {
        (void)unpacked.itemPath(item.path);
      } catch (const ArchiveError&) {
        // A listed link may lead out of the folder: it is refused as a name, never followed.
      }
    }
  } catch (const ArchiveError&) {
  }
  if (const std::string left = leftovers(); !left.empty()) {
    std::fprintf(stderr, "fuzz_archive: left behind in %s:%s\n", privateDir.c_str(), left.c_str());
    std::abort();
  }
  return 0;
}
