// Fixture builders for code-signature tests: scratch folders, child processes with a scratch
// HOME, and real Mach-O files compiled by clang-14 and linked (and ad hoc signed) by ld64.lld-14.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvtest.h"

namespace qvtest {

using ByteVec = std::vector<uint8_t>;

using CommandResult = ProcessResult;

// Runs argv[0] (searched in PATH) with HOME pointing at a scratch folder; never a shell.
CommandResult runCommand(const std::vector<std::string>& argv);

void saveBytes(const std::string& path, const ByteVec& data, unsigned mode = 0644);

// Compiles C source for "arm64" or "x86_64" (macOS 11) and links it with ld64.lld-14, which signs
// the output ad hoc (lld's own signature). Extra linker arguments go last. Fails the test on error.
void linkMachO(const std::string& dir, const std::string& arch, const std::string& cSource, const std::string& out,
               bool dylib = false, const std::vector<std::string>& extraLinkArgs = {});

// A small program with several code pages, a data array and a __TEXT,__info_plist section.
std::string sampleProgram(int dataWords = 3000);

// A minimal synthetic Mach-O executable: __TEXT (codeSize bytes of pattern), __LINKEDIT and an
// LC_CODE_SIGNATURE whose (empty) area ends the file, in the given width and byte order; for
// architectures no installed toolchain links (ppc, i386).
ByteVec syntheticMachO(bool is64, bool bigEndian, uint32_t cputype, uint32_t codeSize);

}  // namespace qvtest
