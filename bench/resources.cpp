// Sealing and checking the resources of a synthetic bundle: time, throughput and peak memory, next to
// `openssl dgst -sha256` over the same files in the same run.
//
//   bench_resources [small-files [small-size-KiB [large-files [large-size-MiB]]]]
//
// Defaults: 2000 files of 16 KiB and 4 files of 64 MiB. Peak memory should not grow with the large files.
#include "codesign/resources.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codesign/resource_directory.h"
#include "signing/resource_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time on the steady clock since the given point, so a change of the system clock during a
// run does not skew the figures.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// ru_maxrss is the process's high-water mark and never goes down, so each reading covers
// everything the process has done until then.
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes size bytes in chunks of at most 1 MiB from one shared block, starting at byte seed &
// 0xff, so files whose seeds differ modulo 256 get different contents; seed 300, for example,
// starts at byte 44.
void writeFile(const fs::path& p, size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // Built once, on the first call; byte i holds (i * 131) & 0xff.
  static const std::vector<char> block = [] {
    std::vector<char> b((1 << 20) + 256);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) & 0xff);
    return b;
  }();
  // The 256 extra bytes in the block let this offset plus a full 1 MiB chunk stay inside it.
  const char* start = block.data() + (seed & 0xff);  // different contents per file
  while (size) {
    size_t n = std::min<size_t>(size, 1 << 20);
    out.write(start, static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional; a value that does not parse as a number reads as 0.
  const size_t smallFiles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t smallKiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
  const size_t largeFiles = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  const size_t largeMiB = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;

  // mkdtemp replaces the XXXXXX in place, which is why the template is a writable array.
  char tmpl[] = "/tmp/qv-bench-resources-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path contents = root / "Bench.app/Contents";
  writeFile(contents / "Info.plist", 16, 0);
  writeFile(contents / "MacOS/Bench", 4096, 0);
  // Small files are spread over 50 folders by i % 50; file f123, for example, lands in d23.
  for (size_t i = 0; i < smallFiles; ++i)
    writeFile(contents / "Resources" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)), smallKiB * 1024,
              static_cast<unsigned>(i));
  for (size_t i = 0; i < largeFiles; ++i)
    writeFile(contents / "Resources/large" / ("L" + std::to_string(i)), largeMiB << 20, static_cast<unsigned>(i));
  // Covers only the generated resources; the defaults give 2000 * 16 / 1024 = 31.25 plus 4 * 64 =
  // 256, so 287.25 MiB.
  const double totalMiB = (smallFiles * smallKiB / 1024.0) + static_cast<double>(largeFiles * largeMiB);
  std::printf("tree: %zu x %zu KiB + %zu x %zu MiB = %.1f MiB\n", smallFiles, smallKiB, largeFiles, largeMiB, totalMiB);
  // Taken after the tree is written, so the writing itself is part of this baseline.
  const long rssBefore = peakRssKiB();

  qv::cs::ResourceBuild build;
  build.base = contents.string();
  build.resourcesDirRel = "Resources/";
  build.mainExecutableRel = "MacOS/Bench";
  // Two hash types, labelled SHA-1 and SHA-256 in the printout; the check below asks for the same
  // two.
  build.hashTypes = {1, 2};
  auto t = Clock::now();
  qv::cs::Bytes xml = qv::cs::buildCodeResources(build);
  double buildSecs = seconds(t);
  std::printf("build (SHA-1 + SHA-256, all cores): %.3f s, %.0f MiB/s\n", buildSecs, totalMiB / buildSecs);

  // The CodeResources is parsed back from the bytes just built, so validation checks against
  // exactly what the build produced.
  const std::optional<qv::cs::ResourceDirectory> resources = qv::cs::parseResourceDirectory(xml);
  if (!resources) {
    std::fprintf(stderr, "bench_resources: the CodeResources built does not read back\n");
    return 1;
  }
  // One pass with a single thread, then one with 0, which the printout labels all cores.
  for (unsigned threads : {1u, 0u}) {
    qv::cs::ResourceCheck check;
    check.base = contents.string();
    // Points into resources, which outlives both passes of the loop.
    check.codeResources = &*resources;
    check.hashTypes = {1, 2};
    check.bestHashType = 2;
    check.mainExecutableRel = "MacOS/Bench";
    check.resourcesDirRel = "Resources/";
    check.threads = threads;
    t = Clock::now();
    qv::cs::validateResources(check);
    double secs = seconds(t);
    std::printf("validate (SHA-1 + SHA-256, %s): %.3f s, %.0f MiB/s\n", threads ? "1 thread" : "all cores", secs,
                totalMiB / secs);
  }
  // Because the peak never goes down, the second figure spans the build and both validation
  // passes.
  std::printf("peak RSS: %ld KiB before sealing, %ld KiB after\n", rssBefore, peakRssKiB());

  // Hashes every file under root, including Info.plist and MacOS/Bench; a nonzero exit status is
  // reported as "(failed)", but its time is still printed.
  std::string cmd = "find '" + root.string() + "' -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null";
  t = Clock::now();
  int rc = std::system(cmd.c_str());
  double opensslSecs = seconds(t);
  std::printf("openssl dgst -sha256 (one process, SHA-256 only): %.3f s, %.0f MiB/s%s\n", opensslSecs,
              totalMiB / opensslSecs, rc == 0 ? "" : " (failed)");
  fs::remove_all(root);
  return 0;
}
