// Makes signed bundles whose CodeResources is large, for measuring how the verifier reads it
// (bench/coderesources.sh).
//
//   bench_coderesources make OUT_DIR (--mb N | --empty-mb N) [--comment] [--cdata] [--mismatch] [--helpers K]
//   bench_coderesources libplist FILE
//
// make: OUT_DIR/Big.app with a few real resources and about N MiB of optional seals of files that
// are not there (they verify: an optional seal may be missing). --comment puts one comment line
// after the declarations, the smallest change plist editors make; --cdata writes one path as a CDATA
// section, a form only libplist reads. --empty-mb N: instead of seals, about N MiB of empty elements
// (<true/>, <array/>, <dict/>) in an array under a root key validation never reads, the cheapest
// file that costs a tree reader the most. --mismatch: the file is changed by one element after
// signing, so its bytes no longer match the seal. --helpers K: K nested helper bundles, each
// carrying such a CodeResources of N MiB, and a top bundle with a small one.
// libplist: parses FILE the way the verifier once read every form it did not stream (libplist's
// tree, converted), and prints the peak memory and time of that alone.
#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_bundle.h"
#include "codesign/proplist.h"
#include "codesign/resource_directory.h"
#include "codesign/status.h"
#include "signing/bundlesigner.h"

namespace {

void mkdirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  mkdirs(path.substr(0, path.find_last_of('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

using qv::bench::infoPlist;
const std::string& kElf = qv::bench::kElfHeader;

// Optional seals laid out as the signer lays out files2 entries, about `mib` MiB of them.
std::string padding(size_t mib) {
  std::string out;
  const size_t want = mib << 20;
  char digest[64];
  for (size_t i = 0; out.size() < want; ++i) {
    std::snprintf(digest, sizeof digest, "%08zx", i);
    out += "\t\t<key>Resources/absent/group" + std::to_string(i % 97) + "/item" + std::to_string(i) +
           ".dat</key>\n\t\t<dict>\n\t\t\t<key>hash</key>\n\t\t\t<data>\n\t\t\t" + digest +
           "qUqP5cyxm6YcTAhz05Hph5g=\n\t\t\t</data>\n\t\t\t<key>hash2</key>\n\t\t\t<data>\n\t\t\t" + digest +
           "LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564=\n\t\t\t</data>\n\t\t\t<key>optional</key>\n\t\t\t<true/>\n"
           "\t\t</dict>\n";
  }
  return out;
}

// About `mib` MiB of empty elements, one array's worth, as a root entry of its own.
std::string emptyElements(size_t mib) {
  static const std::string kGroup = "<true/><array/><dict/>";
  std::string out = "\t<key>unread</key>\n\t<array>";
  out.reserve((mib << 20) + 64);
  while (out.size() < (mib << 20)) out += kGroup;
  return out + "</array>\n";
}

struct Shape {
  size_t mib = 0;
  bool empty = false;  // mib of empty elements rather than of seals
  bool comment = false;
  bool cdata = false;
  bool mismatch = false;
};

qv::cs::Bytes edited(qv::cs::Bytes bytes, const Shape& shape) {
  std::string t(bytes.begin(), bytes.end());
  if (shape.empty) {
    t.insert(t.rfind("</dict>"), emptyElements(shape.mib));
    return qv::cs::Bytes(t.begin(), t.end());
  }
  const size_t files2 = t.find("<key>files2</key>");
  const size_t open = t.find("<dict>", files2);
  if (files2 == std::string::npos || open == std::string::npos) std::abort();
  std::string pad = padding(shape.mib);
  if (shape.cdata) pad.replace(pad.find("<key>") + 5, 0, "<![CDATA[cdata-]]>");
  t.insert(open + 6, "\n" + pad);
  if (shape.comment) t.insert(t.find("<plist"), "<!-- edited by hand -->\n");
  return qv::cs::Bytes(t.begin(), t.end());
}

void makeBundle(const std::string& app, const std::string& name, const Shape& shape) {
  const std::string c = app + "/Contents";
  writeText(c + "/Info.plist", infoPlist(name, "com.quorvel.bench." + name));
  writeText(c + "/MacOS/" + name, kElf + std::string(4096, 'x'), 0755);
  writeText(c + "/Resources/a.txt", "alpha\n");
  writeText(c + "/Resources/en.lproj/Localizable.strings", "\"a\" = \"a\";\n");
  qv::cs::BundleSignOptions o;
  if (shape.mib) o.editCodeResources = [shape](qv::cs::Bytes b) { return edited(std::move(b), shape); };
  qv::cs::signBundle(app, o);
  if (shape.mismatch) {
    // One element for another of the same length: the file keeps its size and form, not its seal.
    const std::string path = c + "/_CodeSignature/CodeResources";
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg(), tailAt = std::max<std::streamoff>(0, size - 4096);
    std::string tail(size_t(size - tailAt), '\0');
    f.seekg(tailAt);
    f.read(tail.data(), std::streamsize(tail.size()));
    const size_t at = tail.rfind("<true/>");
    if (at == std::string::npos) std::abort();
    f.seekp(tailAt + std::streamoff(at));
    f << "<dict/>";
  }
}

int make(int argc, char** argv) {
  const std::string out = argv[2];
  Shape shape;
  size_t helpers = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string k = argv[i];
    if ((k == "--mb" || k == "--empty-mb") && i + 1 < argc) {
      shape.mib = std::strtoull(argv[++i], nullptr, 10);
      shape.empty = k == "--empty-mb";
    } else if (k == "--mismatch")
      shape.mismatch = true;
    else if (k == "--helpers" && i + 1 < argc)
      helpers = std::strtoull(argv[++i], nullptr, 10);
    else if (k == "--comment")
      shape.comment = true;
    else if (k == "--cdata")
      shape.cdata = true;
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  const std::string app = out + "/Big.app";
  try {
    for (size_t h = 0; h < helpers; ++h) {
      const std::string name = "Helper" + std::to_string(h);
      makeBundle(app + "/Contents/Library/LoginItems/" + name + ".app", name, shape);
    }
    makeBundle(app, "Big", helpers ? Shape{} : shape);
  } catch (const qv::cs::CSError& e) {
    std::cerr << "signing failed: " << e.code() << " " << e.detail() << "\n";
    return 1;
  }
  std::cout << app << "\n";
  return 0;
}

int libplist(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto start = std::chrono::steady_clock::now();
  qv::cs::PlistPtr root(qv::cs::parsePropertyList({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  const auto dir = qv::cs::ResourceDirectory::fromTree(root.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%.1f MiB %.2f s %s\n", double(u.ru_maxrss) / 1024, seconds, dir ? "read" : "refused");
  return dir ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  if (command == "make") return make(argc, argv);
  if (command == "libplist" && argc == 3) return libplist(argv[2]);
  std::cerr << "usage: bench_coderesources make OUT_DIR (--mb N | --empty-mb N) [--comment] [--cdata] [--mismatch] "
               "[--helpers K]\n"
               "       bench_coderesources libplist FILE\n";
  return 2;
}
