/*
 * Builds inputs for code-signature tests. It runs tools with a scratch HOME, writes files,
 * compiles and links real Mach-O files through runCommand, and assembles synthetic ones byte by
 * byte. linkMachO writes the C source, compiles it to an object and links it, stopping the test at
 * the first step that fails. syntheticMachO computes the layout sizes first, then writes the
 * header, load commands, filler and a zeroed signature area in that order.
 */
#include "codesign_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

CommandResult runCommand(const std::vector<std::string>& argv) {
  ScratchDir home;
  Command c;
  c.program = findProgram(argv.at(0));
  c.argv = argv;
  c.env = currentEnvironment();
  c.env["HOME"] = home.path();
  return runProcess(c);
}

void saveBytes(const std::string& path, const ByteVec& data, unsigned mode) {
  ::unlink(path.c_str());  // a new file, so a program still running from the old one is unaffected
  writeFile(path, std::string(data.begin(), data.end()), mode);
}

void linkMachO(const std::string& dir, const std::string& arch, const std::string& cSource, const std::string& out,
               bool dylib, const std::vector<std::string>& extraLinkArgs) {
  static int counter = 0;
  // The counter gives each call in the process its own source and object names, so several
  // programs can be built in one dir.
  const std::string stem = dir + "/src" + std::to_string(++counter);
  {
    std::ofstream c(stem + ".c");
    c << cSource;
  }
  auto cc = runCommand({"clang-14", "-target", arch + "-apple-macos11", "-O1", "-c", stem + ".c", "-o", stem + ".o"});
  // ASSERT_EQ returns from this void function on failure, so no link is attempted after a failed
  // compile.
  ASSERT_EQ(cc.status, 0) << cc.err;
  std::vector<std::string> ld{"ld64.lld-14", "-arch", arch,   "-platform_version",
                              "macos",       "11.0",  "11.0", "-adhoc_codesign"};
  if (dylib) {
    // A dylib's install name is @rpath/ plus the output's file name, so out ".../libx.dylib" gives
    // @rpath/libx.dylib; an executable gets _main as its entry point instead.
    ld.insert(ld.end(), {"-dylib", "-install_name", "@rpath/" + std::filesystem::path(out).filename().string()});
  } else {
    ld.insert(ld.end(), {"-e", "_main"});
  }
  ld.insert(ld.end(), {"-o", out, stem + ".o"});
  ld.insert(ld.end(), extraLinkArgs.begin(), extraLinkArgs.end());
  auto r = runCommand(ld);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string sampleProgram(int dataWords) {
  std::ostringstream s;
  // main reads both table and info; table has dataWords ints with only the first three set, so
  // 3000 words give 12000 bytes of data.
  s << "__attribute__((section(\"__TEXT,__info_plist\"))) const char info[] =\n"
       "  \"<?xml version=\\\"1.0\\\"?><plist version=\\\"1.0\\\"><dict><key>CFBundleIdentifier</key>"
       "<string>com.example.tool</string></dict></plist>\";\n"
    << "int table[" << dataWords << "] = {1, 2, 3};\n"
    << "int main(void) { return table[0] + info[0]; }\n";
  return s.str();
}

ByteVec syntheticMachO(bool is64, bool bigEndian, uint32_t cputype, uint32_t codeSize) {
  ByteVec b;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  auto put64 = [&](uint64_t v) {
    if (bigEndian) {
      put32(uint32_t(v >> 32));
      put32(uint32_t(v));
    } else {
      put32(uint32_t(v));
      put32(uint32_t(v >> 32));
    }
  };
  auto name16 = [&](const char* n) {
    char buf[16] = {};  // a Mach-O name field: NUL-padded, not NUL-terminated when 16 long
    std::memcpy(buf, n, std::min<size_t>(std::strlen(n), sizeof buf));
    b.insert(b.end(), buf, buf + 16);
  };
  const uint32_t segSize = is64 ? 72 : 56;
  // The load commands are two segment commands plus the 16-byte signature command: 160 bytes for
  // 64-bit, 128 for 32-bit.
  const uint32_t sizeofcmds = 2 * segSize + 16;
  const uint32_t headerSize = is64 ? 32 : 28;
  // The end of __TEXT is rounded up to a multiple of 16: is64 with codeSize 100 gives 32 + 160 +
  // 100 = 292, rounded to 304, and the file ends at 320 after the signature area.
  const uint32_t textEnd = (headerSize + sizeofcmds + codeSize + 15) & ~15u;
  const uint32_t sigSize = 16;
  auto segment = [&](const char* n, uint64_t off, uint64_t size, uint32_t prot) {
    put32(is64 ? 0x19 : 0x1);
    put32(segSize);
    name16(n);
    if (is64) {
      put64(off);
      put64(size);
      put64(off);
      put64(size);
    } else {
      put32(uint32_t(off));
      put32(uint32_t(size));
      put32(uint32_t(off));
      put32(uint32_t(size));
    }
    put32(prot);
    put32(prot);
    put32(0);
    put32(0);
  };
  put32(is64 ? 0xfeedfacf : 0xfeedface);
  put32(cputype);
  put32(0);
  put32(2);  // MH_EXECUTE
  put32(3);
  put32(sizeofcmds);
  put32(0);
  if (is64) put32(0);
  segment("__TEXT", 0, textEnd, 5);
  segment("__LINKEDIT", textEnd, sigSize, 1);
  put32(0x1d);
  put32(16);
  put32(textEnd);
  put32(sigSize);
  // Filler bytes i*7+1, wrapping in uint8_t, run from the end of the load commands to textEnd;
  // after that, resize fills the signature area with zeros.
  for (uint32_t i = 0; b.size() < textEnd; ++i) b.push_back(uint8_t(i * 7 + 1));
  b.resize(textEnd + sigSize, 0);
  return b;
}

}  // namespace qvtest
