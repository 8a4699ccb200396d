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

struct Header {
  bool ok = false, is64 = false, swapped = false;
  uint32_t cputype = 0, cpusubtype = 0, filetype = 0, ncmds = 0, sizeofcmds = 0, flags = 0;
};

Header readHeader(const ByteSource& src, uint64_t off) {
  Header h;
  uint8_t b[32];
  if (!src.read(off, b, 28)) return h;
  uint32_t magic;
  std::memcpy(&magic, b, 4);
  if (magic == MH_MAGIC || magic == MH_MAGIC_64) h.swapped = false;
  else if (magic == MH_CIGAM || magic == MH_CIGAM_64) h.swapped = true;
  else return h;
  h.is64 = magic == MH_MAGIC_64 || magic == MH_CIGAM_64;
  if (h.is64 && !src.read(off, b, 32)) return h;
  h.cputype = rd32(b + 4, h.swapped);
  h.cpusubtype = rd32(b + 8, h.swapped);
  h.filetype = rd32(b + 12, h.swapped);
  h.ncmds = rd32(b + 16, h.swapped);
  h.sizeofcmds = rd32(b + 20, h.swapped);
  h.flags = rd32(b + 24, h.swapped);
  h.ok = true;
  return h;
}

std::string fixedName(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 16)); }

}  // namespace

// [inferred] A universal file with the 64-bit fat magic (0xcafebabf) is not recognised by the
// platform's reader at all, so it is not Mach-O code here either: it falls through to the generic
// file representation, and signatures inside its slices are never looked at.
bool isMachOCode(const ByteSource& src) {
  uint8_t b[8];
  if (!src.read(0, b, 8)) {
    // Too short for a fat header; a thin header needs 28 bytes anyway.
    return false;
  }
  if (be32(b) == FAT_MAGIC) {
    uint8_t rec[20];
    if (!src.read(8, rec, 20)) return false;
    Header h = readHeader(src, be32(rec + 8));
    return h.ok && acceptedFiletype(h.filetype);
  }
  Header h = readHeader(src, 0);
  return h.ok && acceptedFiletype(h.filetype);
}

MachOFile readContainer(const ByteSource& src) {
  MachOFile f;
  f.fileSize = src.size();
  uint8_t b[8];
  if (src.read(0, b, 8) && be32(b) == FAT_MAGIC) {
    f.universal = true;
    uint32_t n = be32(b + 4);
    if (n > kMaxFatArchs) fail(err::badObjectFormat, "universal header lists " + std::to_string(n) + " slices");
    // One record past nfat_arch is read too: a historical tool wrote an arm64 slice there without
    // counting it, so a hidden arm64 record is a real slice.
    uint64_t recordsLen = uint64_t(n + 1) * 20;
    Bytes recs;
    if (!src.readBytes(8, recordsLen, recs)) fail(err::badObjectFormat, "universal header truncated");
    uint32_t total = n;
    if (be32(recs.data() + uint64_t(n) * 20) == CPU_TYPE_ARM64) total = n + 1;
    f.headerEnd = 8 + uint64_t(total) * 20;
    for (uint32_t i = 0; i < total; ++i) {
      const uint8_t* r = recs.data() + uint64_t(i) * 20;
      FatArch a{be32(r), be32(r + 4), be32(r + 8), be32(r + 12), be32(r + 16)};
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

// One load command after another, each checked where it is read: past the complexity ceiling until
// it is split along the commands.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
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
  s.headerSize = h.is64 ? 32 : 28;
  s.ncmds = h.ncmds;
  s.sizeofcmds = h.sizeofcmds;
  if (uint64_t(s.headerSize) + h.sizeofcmds > length)
    fail(err::badObjectFormat, "load commands run past the end of the slice");
  Bytes cmds;
  if (!src.readBytes(base + s.headerSize, h.sizeofcmds, cmds)) fail(err::badObjectFormat, "load commands unreadable");
  const bool sw = h.swapped;
  bool linkeditSeen = false;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < h.ncmds; ++i) {
    if (pos + 8 > cmds.size()) fail(err::badObjectFormat, "load command " + std::to_string(i) + " runs past sizeofcmds");
    const uint8_t* c = cmds.data() + pos;
    uint32_t cmd = rd32(c, sw), cmdsize = rd32(c + 4, sw);
    if (cmdsize < 8 || cmdsize > cmds.size() - pos)
      fail(err::badObjectFormat, "load command " + std::to_string(i) + " has a bad size");
    switch (cmd) {
      case LC_SEGMENT:
      case LC_SEGMENT_64: {
        const bool is64 = cmd == LC_SEGMENT_64;
        const uint32_t need = is64 ? 72 : 56;
        if (cmdsize < need) fail(err::badObjectFormat, "segment command too short");
        std::string name = fixedName(c + 8);
        uint64_t fileoff = is64 ? rd64(c + 40, sw) : rd32(c + 32, sw);
        uint64_t filesize = is64 ? rd64(c + 48, sw) : rd32(c + 36, sw);
        uint32_t nsects = rd32(c + (is64 ? 64 : 48), sw);
        if (name == "__LINKEDIT" && !linkeditSeen) {
          linkeditSeen = true;
          s.linkeditEnd = fileoff + filesize;
        }
        if (name == "__TEXT" && !s.textSegment) {
          s.textSegment = Range{fileoff, filesize};
          const uint32_t sectSize = is64 ? 80 : 68;
          if (uint64_t(nsects) * sectSize <= cmdsize - need) {
            for (uint32_t k = 0; k < nsects; ++k) {
              const uint8_t* sc = c + need + uint64_t(k) * sectSize;
              if (fixedName(sc) == "__info_plist" && fixedName(sc + 16) == "__TEXT" && !s.infoPlist) {
                uint64_t size = is64 ? rd64(sc + 40, sw) : rd32(sc + 36, sw);
                uint32_t off = rd32(sc + (is64 ? 48 : 40), sw);
                s.infoPlist = Range{off, size};
              }
            }
          }
        }
        break;
      }
      case LC_SYMTAB: {
        if (cmdsize < 24) fail(err::badObjectFormat, "symtab command too short");
        if (!linkeditSeen) {
          linkeditSeen = true;
          s.linkeditEnd = uint64_t(rd32(c + 16, sw)) + rd32(c + 20, sw);
        }
        break;
      }
      case LC_CODE_SIGNATURE: {
        if (cmdsize < 16) fail(err::badObjectFormat, "code signature command too short");
        if (!s.codeSignature) {
          s.codeSignature = Range{rd32(c + 8, sw), rd32(c + 12, sw)};
          s.codeSignatureCmdOffset = s.headerSize + pos;
        }
        break;
      }
      default: break;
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
  if (auto a = findSlice(file, CPU_TYPE_ARM64, genericSubtype(CPU_TYPE_ARM64))) primary = *a;
  else if (auto x = findSlice(file, CPU_TYPE_X86_64, genericSubtype(CPU_TYPE_X86_64))) primary = *x;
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
    case CPU_TYPE_X86_64: return "x86_64";
    case CPU_TYPE_ARM64: return (cpusubtype & kSubtypeMask) == 2 ? "arm64e" : "arm64";
    case CPU_TYPE_I386: return "i386";
    case 12: return "arm";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    default: return "cpu" + std::to_string(cputype);
  }
}

}  // namespace qv::cs
