// Generates a large synthetic application bundle and signs it with our signer, for measuring
// bundle verification against plain hashing of the same files (bench/bundle_verify.sh).
//
//   bench_gen_bundle OUT_DIR [--total-mb N] [--main-mb N] [--frameworks N] [--resources N]
//                            [--main-executable FILE] [--resource-kb N]
//
// Defaults make a small bundle (40 MB, 8 MB main executable, 6 frameworks, 400 resources) for
// trying it out; the full-size run is --total-mb 500 --main-mb 120 --frameworks 40 --resources 3000.
// The main executable is FILE when given (e.g. a big Mach-O linked by ld64.lld-14), otherwise a
// generated ELF-like file whose signature is stored in _CodeSignature. Frameworks are versioned
// (Versions/A, Current and top-level links) with a generated executable and a few resources each.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_bundle.h"
#include "codesign/status.h"
#include "signing/bundlesigner.h"

namespace {

uint64_t g_state = 0x9e3779b97f4a7c15ull;

uint64_t next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

void mkdirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

// Pseudo-random content, so that nothing about the bytes makes hashing cheaper.
void writeRandom(const std::string& path, uint64_t size, const std::string& header = {}, unsigned mode = 0644) {
  mkdirs(path.substr(0, path.find_last_of('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << header;
  std::vector<uint64_t> block(8192);
  uint64_t left = size > header.size() ? size - header.size() : 0;
  while (left > 0) {
    for (auto& w : block) w = next();
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  ::chmod(path.c_str(), mode);
}

void writeText(const std::string& path, const std::string& text) {
  mkdirs(path.substr(0, path.find_last_of('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using qv::bench::infoPlist;
const std::string& kElf = qv::bench::kElfHeader;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_gen_bundle OUT_DIR [--total-mb N] [--main-mb N] [--frameworks N] [--resources N] "
                 "[--main-executable FILE] [--resource-kb N]\n";
    return 2;
  }
  std::string out = argv[1];
  uint64_t totalMb = 40, mainMb = 8, frameworks = 6, resources = 400, resourceKb = 0;
  std::string mainFile;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--total-mb")
      totalMb = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--main-mb")
      mainMb = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--frameworks")
      frameworks = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--resources")
      resources = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--main-executable")
      mainFile = v;
    else if (k == "--resource-kb")
      resourceKb = std::strtoull(v.c_str(), nullptr, 10);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  const uint64_t MB = 1024 * 1024;
  const std::string app = out + "/Bench.app", c = app + "/Contents";
  writeText(c + "/Info.plist", infoPlist("Bench", "com.quorvel.bench"));
  writeText(c + "/PkgInfo", "APPL????");
  if (!mainFile.empty()) {
    mkdirs(c + "/MacOS");
    std::ifstream in(mainFile, std::ios::binary);
    std::ofstream(c + "/MacOS/Bench", std::ios::binary) << in.rdbuf();
    ::chmod((c + "/MacOS/Bench").c_str(), 0755);
    struct stat st;
    if (::stat(mainFile.c_str(), &st) == 0) mainMb = static_cast<uint64_t>(st.st_size) / MB;
  } else {
    writeRandom(c + "/MacOS/Bench", mainMb * MB, kElf, 0755);
  }
  // What is left after the main executable: a quarter in frameworks, the rest in resources.
  uint64_t rest = totalMb > mainMb ? (totalMb - mainMb) * MB : 0;
  uint64_t fwBytes = frameworks ? rest / 4 : 0;
  uint64_t resBytes = rest - fwBytes;
  for (uint64_t f = 0; f < frameworks; ++f) {
    std::string name = "Fw" + std::to_string(f);
    std::string fw = c + "/Frameworks/" + name + ".framework";
    std::string v = fw + "/Versions/A";
    writeText(v + "/Resources/Info.plist", infoPlist(name, "com.quorvel.bench." + name));
    uint64_t each = fwBytes / frameworks;
    writeRandom(v + "/" + name, each * 3 / 4, kElf, 0755);
    for (int r = 0; r < 4; ++r) writeRandom(v + "/Resources/r" + std::to_string(r) + ".dat", each / 16);
    ::symlink("A", (fw + "/Versions/Current").c_str());
    ::symlink(("Versions/Current/" + name).c_str(), (fw + "/" + name).c_str());
    ::symlink("Versions/Current/Resources", (fw + "/Resources").c_str());
  }
  for (uint64_t r = 0; r < resources; ++r) {
    // Sizes vary from small to a few times the mean, like real resources.
    uint64_t mean = resources ? resBytes / resources : 0;
    uint64_t size = resourceKb ? resourceKb * 1024 : (r % 10 == 0) ? mean * 5 : mean * 5 / 9;
    std::string dir = c + "/Resources/group" + std::to_string(r % 50);
    writeRandom(dir + "/res" + std::to_string(r) + ".dat", size);
  }
  writeText(c + "/Resources/en.lproj/Localizable.strings", "\"a\" = \"a\";\n");
  try {
    qv::cs::BundleSignOptions o;
    o.deep = true;
    qv::cs::signBundle(app, o);
  } catch (const qv::cs::CSError& e) {
    std::cerr << "signing failed: " << e.code() << " " << e.detail() << "\n";
    return 1;
  }
  std::cout << app << "\n";
  return 0;
}
