#include "codesign/macho.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "codesign/status.h"

namespace qv::cs {

using namespace macho;

namespace {

constexpr uint32_t kSubtypeMask = 0x00ffffff;  // high byte: capability bits
constexpr uint32_t kCpuArchAbi64 = 0x01000000;

bool acceptedFiletype(uint32_t t) {
  // MH_EXECUTE, MH_DYLIB, MH_DYLINKER, MH_BUNDLE, MH_KEXT_BUNDLE, MH_PRELOAD; never MH_OBJECT.
  return t == 2 || t == 6 || t == 7 || t == 8 || t == 0xb || t == 5;
}

// Where each field lies in the on-disk records, named after the format's own structures and fields;
// `bytes` is a record's size.
// All but the fat records are in the slice's byte order; the fat records are big-endian.
namespace mach_header {  // mach_header_64 is the same with a reserved word at the end
constexpr size_t magic = 0, cputype = 4, cpusubtype = 8, filetype = 12, ncmds = 16, sizeofcmds = 20, flags = 24;
constexpr uint32_t bytes = 28, bytes_64 = 32;
}  // namespace mach_header
namespace fat_header {
constexpr size_t magic = 0, nfat_arch = 4;
constexpr uint64_t bytes = 8;
}  // namespace fat_header
namespace fat_arch {
constexpr size_t cputype = 0, cpusubtype = 4, offset = 8, size = 12, align = 16;
constexpr uint64_t bytes = 20;
}  // namespace fat_arch
namespace load_command {
constexpr size_t cmd = 0, cmdsize = 4;
constexpr uint32_t bytes = 8;
}  // namespace load_command
namespace segment_command {
constexpr size_t segname = 8, fileoff = 32, filesize = 36, nsects = 48;
constexpr uint32_t bytes = 56;
}  // namespace segment_command
namespace segment_command_64 {
constexpr size_t segname = 8, fileoff = 40, filesize = 48, nsects = 64;
constexpr uint32_t bytes = 72;
}  // namespace segment_command_64
namespace section {
constexpr size_t sectname = 0, segname = 16, size = 36, offset = 40;
constexpr uint32_t bytes = 68;
}  // namespace section
namespace section_64 {
constexpr size_t sectname = 0, segname = 16, size = 40, offset = 48;
constexpr uint32_t bytes = 80;
}  // namespace section_64
namespace symtab_command {
constexpr size_t stroff = 16, strsize = 20;
constexpr uint32_t bytes = 24;
}  // namespace symtab_command
namespace linkedit_data_command {
constexpr size_t dataoff = 8, datasize = 12;
constexpr uint32_t bytes = 16;
}  // namespace linkedit_data_command

struct Header {
  bool ok = false, is64 = false, swapped = false;
  uint32_t cputype = 0, cpusubtype = 0, filetype = 0, ncmds = 0, sizeofcmds = 0, flags = 0;
};

Header readHeader(const ByteSource& src, uint64_t off) {
  Header h;
  uint8_t b[mach_header::bytes_64];
  if (!src.read(off, b, mach_header::bytes)) return h;
  uint32_t magic;
  std::memcpy(&magic, b + mach_header::magic, 4);
  if (magic == MH_MAGIC || magic == MH_MAGIC_64)
    h.swapped = false;
  else if (magic == MH_CIGAM || magic == MH_CIGAM_64)
    h.swapped = true;
  else
    return h;
  h.is64 = magic == MH_MAGIC_64 || magic == MH_CIGAM_64;
  if (h.is64 && !src.read(off, b, mach_header::bytes_64)) return h;
  h.cputype = rd32(b + mach_header::cputype, h.swapped);
  h.cpusubtype = rd32(b + mach_header::cpusubtype, h.swapped);
  h.filetype = rd32(b + mach_header::filetype, h.swapped);
  h.ncmds = rd32(b + mach_header::ncmds, h.swapped);
  h.sizeofcmds = rd32(b + mach_header::sizeofcmds, h.swapped);
  h.flags = rd32(b + mach_header::flags, h.swapped);
  h.ok = true;
  return h;
}

// A 16-byte name field (segname, sectname), NUL-padded.
std::string fixedName(const uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 16));
}

}  // namespace

// [inferred] A universal file with the 64-bit fat magic (0xcafebabf) is not recognised by the
// platform's reader at all, so it is not Mach-O code here either: it falls through to the generic
// file representation, and signatures inside its slices are never looked at.
bool isMachOCode(const ByteSource& src) {
  uint8_t b[fat_header::bytes];
  if (!src.read(0, b, fat_header::bytes)) {
    // Too short for a fat header; a thin header needs 28 bytes anyway.
    return false;
  }
  if (be32(b + fat_header::magic) == FAT_MAGIC) {
    uint8_t rec[fat_arch::bytes];
    if (!src.read(fat_header::bytes, rec, fat_arch::bytes)) return false;
    Header h = readHeader(src, be32(rec + fat_arch::offset));
    return h.ok && acceptedFiletype(h.filetype);
  }
  Header h = readHeader(src, 0);
  return h.ok && acceptedFiletype(h.filetype);
}

MachOFile readContainer(const ByteSource& src) {
  MachOFile f;
  f.fileSize = src.size();
  uint8_t b[fat_header::bytes];
  if (src.read(0, b, fat_header::bytes) && be32(b + fat_header::magic) == FAT_MAGIC) {
    f.universal = true;
    uint32_t n = be32(b + fat_header::nfat_arch);
    if (n > kMaxFatArchs) fail(err::badObjectFormat, "universal header lists " + std::to_string(n) + " slices");
    // One record past nfat_arch is read too: a historical tool wrote an arm64 slice there without
    // counting it, so a hidden arm64 record is a real slice.
    uint64_t recordsLen = uint64_t(n + 1) * fat_arch::bytes;
    Bytes recs;
    if (!src.readBytes(fat_header::bytes, recordsLen, recs)) fail(err::badObjectFormat, "universal header truncated");
    uint32_t total = n;
    if (be32(recs.data() + uint64_t(n) * fat_arch::bytes + fat_arch::cputype) == CPU_TYPE_ARM64) total = n + 1;
    f.headerEnd = fat_header::bytes + uint64_t(total) * fat_arch::bytes;
    for (uint32_t i = 0; i < total; ++i) {
      const uint8_t* r = recs.data() + uint64_t(i) * fat_arch::bytes;
      FatArch a{be32(r + fat_arch::cputype), be32(r + fat_arch::cpusubtype), be32(r + fat_arch::offset),
                be32(r + fat_arch::size), be32(r + fat_arch::align)};
      f.archs.push_back(a);
    }
    // [inferred] Sniffing looks at the first record even when none is counted; with no slice at
    // all there is no architecture to validate, which the platform's reader rejects as malformed.
    if (f.archs.empty()) fail(err::badObjectFormat, "universal file lists no slices");
    for (size_t i = 0; i < f.archs.size(); ++i)
      for (size_t j = i + 1; j < f.archs.size(); ++j)
        if (f.archs[i].offset == f.archs[j].offset)
          fail(err::secInternalError, "two universal slices at offset " + std::to_string(f.archs[i].offset));
    return f;
  }
  Header h = readHeader(src, 0);
  if (!h.ok) fail(err::badObjectFormat, "not a Mach-O file");
  f.archs.push_back(FatArch{h.cputype, h.cpusubtype, 0, src.size(), 0});
  return f;
}

namespace {

// What the walk over one slice's load commands has found so far.
struct SliceWalk {
  MachOSlice& slice;
  const bool swapped;
  bool linkeditSeen = false;
};

// The first __TEXT,__info_plist section of the __TEXT segment command at `c`, when its section
// records fit inside the command.
void readInfoPlistSection(SliceWalk& w, const uint8_t* c, uint32_t cmdsize, bool is64) {
  const uint32_t header = is64 ? segment_command_64::bytes : segment_command::bytes;
  const uint32_t record = is64 ? section_64::bytes : section::bytes;
  const uint32_t nsects = rd32(c + (is64 ? segment_command_64::nsects : segment_command::nsects), w.swapped);
  if (uint64_t(nsects) * record > cmdsize - header) return;
  for (uint32_t k = 0; k < nsects && !w.slice.infoPlist; ++k) {
    const uint8_t* sc = c + header + uint64_t(k) * record;
    const size_t sectname = is64 ? section_64::sectname : section::sectname;
    const size_t segname = is64 ? section_64::segname : section::segname;
    if (fixedName(sc + sectname) != "__info_plist" || fixedName(sc + segname) != "__TEXT") continue;
    const uint64_t size = is64 ? rd64(sc + section_64::size, w.swapped) : rd32(sc + section::size, w.swapped);
    const uint32_t off = rd32(sc + (is64 ? section_64::offset : section::offset), w.swapped);
    w.slice.infoPlist = Range{off, size};
  }
}

void readSegment(SliceWalk& w, const uint8_t* c, uint32_t cmdsize, bool is64) {
  if (cmdsize < (is64 ? segment_command_64::bytes : segment_command::bytes))
    fail(err::badObjectFormat, "segment command too short");
  const std::string name = fixedName(c + (is64 ? segment_command_64::segname : segment_command::segname));
  const uint64_t fileoff =
      is64 ? rd64(c + segment_command_64::fileoff, w.swapped) : rd32(c + segment_command::fileoff, w.swapped);
  const uint64_t filesize =
      is64 ? rd64(c + segment_command_64::filesize, w.swapped) : rd32(c + segment_command::filesize, w.swapped);
  if (name == "__LINKEDIT" && !w.linkeditSeen) {
    w.linkeditSeen = true;
    w.slice.linkeditEnd = fileoff + filesize;
  }
  if (name == "__TEXT" && !w.slice.textSegment) {
    w.slice.textSegment = Range{fileoff, filesize};
    readInfoPlistSection(w, c, cmdsize, is64);
  }
}

void readSymtab(SliceWalk& w, const uint8_t* c, uint32_t cmdsize) {
  if (cmdsize < symtab_command::bytes) fail(err::badObjectFormat, "symtab command too short");
  if (w.linkeditSeen) return;
  w.linkeditSeen = true;
  w.slice.linkeditEnd =
      uint64_t(rd32(c + symtab_command::stroff, w.swapped)) + rd32(c + symtab_command::strsize, w.swapped);
}

void readCodeSignature(SliceWalk& w, const uint8_t* c, uint32_t cmdsize, uint64_t pos) {
  if (cmdsize < linkedit_data_command::bytes) fail(err::badObjectFormat, "code signature command too short");
  if (w.slice.codeSignature) return;
  w.slice.codeSignature =
      Range{rd32(c + linkedit_data_command::dataoff, w.swapped), rd32(c + linkedit_data_command::datasize, w.swapped)};
  w.slice.codeSignatureCmdOffset = w.slice.headerSize + pos;
}

}  // namespace

MachOSlice readSlice(const ByteSource& src, uint64_t base, uint64_t length) {
  if (!src.contains(base, length)) fail(err::badObjectFormat, "slice lies outside the file");
  Header h = readHeader(src, base);
  if (!h.ok) fail(err::badObjectFormat, "slice at " + std::to_string(base) + " has no Mach-O header");
  MachOSlice s;
  s.base = base;
  s.length = length;
  s.cputype = h.cputype;
  s.cpusubtype = h.cpusubtype;
  s.filetype = h.filetype;
  s.flags = h.flags;
  s.is64 = h.is64;
  s.swapped = h.swapped;
  s.headerSize = h.is64 ? mach_header::bytes_64 : mach_header::bytes;
  s.ncmds = h.ncmds;
  s.sizeofcmds = h.sizeofcmds;
  if (uint64_t(s.headerSize) + h.sizeofcmds > length)
    fail(err::badObjectFormat, "load commands run past the end of the slice");
  Bytes cmds;
  if (!src.readBytes(base + s.headerSize, h.sizeofcmds, cmds)) fail(err::badObjectFormat, "load commands unreadable");
  // One load command after another, each checked where it is read.
  SliceWalk walk{s, h.swapped};
  uint64_t pos = 0;
  for (uint32_t i = 0; i < h.ncmds; ++i) {
    if (pos + load_command::bytes > cmds.size())
      fail(err::badObjectFormat, "load command " + std::to_string(i) + " runs past sizeofcmds");
    const uint8_t* c = cmds.data() + pos;
    const uint32_t cmd = rd32(c + load_command::cmd, h.swapped), cmdsize = rd32(c + load_command::cmdsize, h.swapped);
    if (cmdsize < load_command::bytes || cmdsize > cmds.size() - pos)
      fail(err::badObjectFormat, "load command " + std::to_string(i) + " has a bad size");
    switch (cmd) {
      case LC_SEGMENT:
        readSegment(walk, c, cmdsize, false);
        break;
      case LC_SEGMENT_64:
        readSegment(walk, c, cmdsize, true);
        break;
      case LC_SYMTAB:
        readSymtab(walk, c, cmdsize);
        break;
      case LC_CODE_SIGNATURE:
        readCodeSignature(walk, c, cmdsize, pos);
        break;
      default:
        break;
    }
    pos += cmdsize;
  }
  return s;
}

uint32_t genericSubtype(uint32_t cputype) {
  // The "all" subtype of each family: 3 for the Intel families, 0 elsewhere (arm, arm64, ppc).
  return (cputype & ~kCpuArchAbi64) == CPU_TYPE_I386 ? 3 : 0;
}

std::optional<size_t> findSlice(const MachOFile& file, uint32_t cputype, uint32_t cpusubtype) {
  const auto& a = file.archs;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].cputype == cputype && a[i].cpusubtype == cpusubtype) return i;
  const uint32_t generic = genericSubtype(cputype);
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].cputype == cputype && (a[i].cpusubtype & kSubtypeMask) == generic) return i;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].cputype == cputype) return i;
  return std::nullopt;
}

std::vector<size_t> sliceOrder(const MachOFile& file) {
  std::vector<size_t> order;
  if (file.archs.empty()) return order;
  size_t primary = 0;
  if (auto a = findSlice(file, CPU_TYPE_ARM64, genericSubtype(CPU_TYPE_ARM64)))
    primary = *a;
  else if (auto x = findSlice(file, CPU_TYPE_X86_64, genericSubtype(CPU_TYPE_X86_64)))
    primary = *x;
  order.push_back(primary);
  // The whole subtype tells architectures apart: capability bits make a different architecture,
  // whose slice must be validated like any other. Only identical pairs are one architecture,
  // represented by its first fat entry.
  auto key = [&](size_t i) { return std::pair(file.archs[i].cputype, file.archs[i].cpusubtype); };
  std::set<std::pair<uint32_t, uint32_t>> seen{key(primary)};
  std::vector<size_t> rest;
  for (size_t i = 0; i < file.archs.size(); ++i)
    if (seen.insert(key(i)).second) rest.push_back(i);
  std::sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

std::string cpuName(uint32_t cputype, uint32_t cpusubtype) {
  switch (cputype) {
    case CPU_TYPE_X86_64:
      return "x86_64";
    case CPU_TYPE_ARM64:
      return (cpusubtype & kSubtypeMask) == 2 ? "arm64e" : "arm64";
    case CPU_TYPE_I386:
      return "i386";
    case 12:
      return "arm";
    case 18:
      return "ppc";
    case 0x01000012:
      return "ppc64";
    default:
      return "cpu" + std::to_string(cputype);
  }
}

}  // namespace qv::cs
