// Reader for thin Mach-O files (32/64-bit, either byte order) and universal (fat) files, limited to
// what code-signature validation needs: slices, the load-command walk, LC_CODE_SIGNATURE, the
// __LINKEDIT/LC_SYMTAB end used by strict validation, __TEXT and the __TEXT,__info_plist section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codesign/source.h"

namespace qv::cs {

namespace macho {
inline constexpr uint32_t MH_MAGIC = 0xfeedface, MH_CIGAM = 0xcefaedfe;
inline constexpr uint32_t MH_MAGIC_64 = 0xfeedfacf, MH_CIGAM_64 = 0xcffaedfe;
inline constexpr uint32_t FAT_MAGIC = 0xcafebabe, FAT_MAGIC_64 = 0xcafebabf;
inline constexpr uint32_t LC_SEGMENT = 0x1, LC_SYMTAB = 0x2, LC_SEGMENT_64 = 0x19, LC_CODE_SIGNATURE = 0x1d;
inline constexpr uint32_t CPU_TYPE_X86_64 = 0x01000007, CPU_TYPE_ARM64 = 0x0100000c, CPU_TYPE_I386 = 7;
inline constexpr uint32_t MH_EXECUTE = 2, MH_DYLIB = 6, MH_BUNDLE = 8;
inline constexpr uint32_t kMaxFatArchs = 100;
}  // namespace macho

struct FatArch {
  uint32_t cputype = 0, cpusubtype = 0;
  uint64_t offset = 0, size = 0;
  uint32_t align = 0;
};

struct Range {
  uint64_t offset = 0, size = 0;  // relative to the slice
};

// One architecture: a thin file, or one slice of a universal file.
struct MachOSlice {
  uint64_t base = 0;    // file offset of the slice
  uint64_t length = 0;  // file size for thin files, fat_arch.size for slices
  uint32_t cputype = 0, cpusubtype = 0, filetype = 0, flags = 0;
  bool is64 = false, swapped = false;
  uint32_t headerSize = 0, ncmds = 0, sizeofcmds = 0;
  // First LC_CODE_SIGNATURE: dataoff/datasize (relative to the slice) and where the command sits.
  std::optional<Range> codeSignature;
  uint64_t codeSignatureCmdOffset = 0;
  // End of the first __LINKEDIT segment or LC_SYMTAB string table, whichever command comes first.
  std::optional<uint64_t> linkeditEnd;
  std::optional<Range> textSegment;  // __TEXT fileoff/filesize (executable segment)
  std::optional<Range> infoPlist;    // __TEXT,__info_plist section
};

struct MachOFile {
  bool universal = false;
  uint64_t fileSize = 0;
  uint64_t headerEnd = 0;      // end of the fat header and the records read (universal only)
  std::vector<FatArch> archs;  // fat-header order, including a counted hidden arm64 record
};

// True when the bytes look like Mach-O code: a thin header, or a fat header whose
// first slice is a thin header, of an accepted file type. Never throws for short or odd input.
bool isMachOCode(const ByteSource& src);

// Reads the container. Throws CSError: errSecCSBadObjectFormat for a malformed fat header (more than 100 slices,
// records past the end), err::secInternalError for two slices at the same offset.
MachOFile readContainer(const ByteSource& src);

// Parses one slice's header and load commands. Throws CSError(errSecCSBadObjectFormat) for malformed ones.
MachOSlice readSlice(const ByteSource& src, uint64_t base, uint64_t length);

// The "all" subtype of a CPU family (what a slice built for any model of it carries).
uint32_t genericSubtype(uint32_t cputype);

// The slice for an architecture: the exact (cputype, whole cpusubtype) first, then the family's
// generic subtype (whatever its capability bits), then any subtype of that cputype; the first fat
// entry of each kind wins.
std::optional<size_t> findSlice(const MachOFile& file, uint32_t cputype, uint32_t cpusubtype);

// Indices into archs: the primary slice first (arm64, then x86_64, each found with findSlice, then
// the first record), then every other architecture by ascending (cputype, whole cpusubtype). Two
// slices that differ in their subtype's capability bits alone are two architectures; only entries
// with identical pairs collapse into the first of them.
std::vector<size_t> sliceOrder(const MachOFile& file);

std::string cpuName(uint32_t cputype, uint32_t cpusubtype);

}  // namespace qv::cs
