// CodeResources bytes -> resource directory -> envelope, rules and a resource walk over a tiny fixed
// folder. Whatever the streaming reader takes must read exactly as libplist's tree of the same bytes
// (read as validation reads it: nesting and a binary list's expansion measured first).
#include <plist/plist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "codesign/proplist.h"
#include "codesign/resource_directory.h"
#include "codesign/resources.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The same layout as the seeds in fuzz/corpus/coderesources were sealed from.
std::string makeTree() {
  char tmpl[] = "/tmp/qv-fuzz-resources-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) abort();
  static std::string root = dir;
  fs::path c = root + "/Contents";
  put(c / "Info.plist", "<plist/>");
  put(c / "PkgInfo", "APPL????");
  put(c / "MacOS/App", "main");
  put(c / "MacOS/helper", "helper");
  put(c / "Frameworks/F.framework/Versions/A/F", "framework");
  put(c / "Resources/a.txt", "alpha");
  put(c / "Resources/b/c.txt", "gamma");
  put(c / "Resources/en.lproj/x.strings", "x");
  put(c / "Resources/Base.lproj/y.nib", "y");
  put(c / "Resources/._a.txt", "apple double");
  fs::create_symlink("a.txt", c / "Resources/link");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return (c).string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = makeTree();
  if (size > 1 << 20) return 0;
  const std::span<const uint8_t> bytes(data, size);
  // libplist's reading as validation makes it, its guards first: libplist alone could build what
  // the guards are there to keep from being built.
  const std::optional<qv::cs::ResourceDirectory> guarded = qv::cs::parseResourceDirectoryWithLibplist(bytes);
  for (size_t piece : {size_t(61), size}) {
    qv::cs::ResourceDirectoryReader reader;
    for (size_t at = 0; at < size; at += piece) reader.feed(bytes.subspan(at, std::min(piece, size - at)));
    const std::optional<qv::cs::ResourceDirectory> streamed = reader.finish();
    if (streamed && (!guarded || !(*streamed == *guarded))) abort();
  }
  if (!guarded) return 0;
  for (bool strict : {true, false}) {
    qv::cs::ResourceCheck check;
    check.base = base;
    check.codeResources = &*guarded;
    check.hashTypes = {1, 2};
    check.bestHashType = 2;
    check.mainExecutableRel = "MacOS/App";
    check.resourcesDirRel = "Resources/";
    check.strict = strict;
    check.threads = 1;
    check.validateNested = [](const std::string&, const std::string& requirement) {
      return requirement.size() % 2 == 0;
    };
    try {
      qv::cs::validateResources(check);
    } catch (const qv::cs::CSError&) {
    }
  }
  return 0;
}
