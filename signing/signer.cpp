/*
 * Builds code signatures and stores them in Mach-O images or beside other files. buildSignature
 * hashes a CodeRegion's pages once for all requested hash types, builds one CodeDirectory per type
 * over the same special-slot hashes, and collects the other components plus an optional CMS
 * signature. Thin Mach-O images go through signThin, which signs and grows the LC_CODE_SIGNATURE
 * area until the embedded SuperBlob fits; universal images are split, signed slice by slice and
 * laid out again. Other files are signed as one object with page size 0, and their components are
 * written as extended attributes or as files in a directory, after stale ones are removed.
 */
#include "signing/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "base/fd.h"
#include "base/file.h"
#include "codesign/pages.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

// A Mach-O segment name: 16 bytes, NUL-padded, with no terminator when all 16 are used.
std::string_view segmentName(const uint8_t* field) {
  const char* name = reinterpret_cast<const char*>(field);
  return std::string_view(name, ::strnlen(name, 16));
}

// The signer holds the whole image in memory. A 32-bit universal header cannot place anything past
// 4 GiB, and no thin Mach-O image comes near that size.
constexpr size_t kMaxImageToSign = size_t(4) << 30;
constexpr size_t kMinCodeDirectory = 96;  // verifiers reject anything shorter

// Picks the header length from the first threshold the version reaches, so 0x20450 gets 0x58;
// buildCodeDirectory compares this length against field offsets to decide which optional fields it
// may write.
uint32_t headerSizeFor(uint32_t version) {
  if (version >= 0x20600) return 0x6c;
  if (version >= 0x20500) return 0x60;
  if (version >= 0x20400) return 0x58;
  if (version >= 0x20300) return 0x40;
  if (version >= 0x20200) return 0x34;
  if (version >= 0x20100) return 0x30;
  return 0x2c;
}

// The length field counts the 8-byte header too: a 100-byte payload gives a blob whose length
// field says 108.
Bytes blobWithHeader(uint32_t magic, const Bytes& payload) {
  Bytes b;
  appendBe32(b, magic);
  appendBe32(b, uint32_t(8 + payload.size()));
  appendBytes(b, payload);
  return b;
}

// Duplicates are dropped, so a type requested twice still yields one CodeDirectory; an empty list
// or any unsupported type fails before anything is hashed.
std::vector<uint8_t> orderedTypes(std::vector<uint8_t> types) {
  if (types.empty()) fail(err::signatureUnsupported, "no hash type requested");
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  for (uint8_t t : types)
    if (!hashTypeSupported(t)) fail(err::signatureUnsupported, "cannot sign with hash type " + std::to_string(t));
  // Slot 0 holds SHA-1 when there is one, else the lowest type; the rest follow ascending.
  return types;
}

// Code page hashes of the region for every type, in one pass over the bytes.
std::vector<Bytes> codeHashes(const CodeRegion& region, const std::vector<uint8_t>& types, uint8_t pageShift) {
  // The CodeDirectory stores the page count in a 32-bit field, so a larger count is refused here
  // rather than truncated later.
  const uint64_t pages = pageCount(region.limit, pageShift);
  if (pages > UINT32_MAX) fail(err::signatureFailed, "too many code pages to sign");
  std::vector<Bytes> out(types.size());
  for (size_t i = 0; i < types.size(); ++i) out[i].resize(size_t(pages) * hashTypeStoredSize(types[i]));
  // Pages finish on several threads at once, each into its own place.
  if (!hashPages(*region.source, region.base, region.limit, pageShift, types, 0,
                 [&](uint32_t index, std::span<Digest> digests) {
                   // The i-th digest belongs to the i-th type and lands at page index times digest
                   // length in that type's buffer, so pages finishing in any order still end up in
                   // page order.
                   for (size_t i = 0; i < digests.size(); ++i) {
                     Bytes h = digests[i].finish();
                     std::copy(h.begin(), h.end(), out[i].begin() + std::ptrdiff_t(size_t(index) * h.size()));
                   }
                 }))
    fail(err::signatureFailed, "signed range is outside the file");
  return out;
}

Bytes buildCodeDirectory(const SignOptions& o, uint8_t type, const CodeRegion& region, uint8_t pageShift,
                         const std::map<uint32_t, const Bytes*>& specials, uint32_t nSpecial, const Bytes& pageHashes) {
  // Each later condition overrides the earlier ones, so the version is the one the newest needed
  // feature requires: a team ID plus a runtime version gives 0x20500. An explicit version replaces
  // this choice, and is then checked against the team ID and the size.
  uint32_t version = 0x20100;
  if (!o.teamID.empty()) version = 0x20200;
  if (region.limit > UINT32_MAX) version = 0x20300;
  if (region.execSegment) version = 0x20400;
  if (o.runtime) version = 0x20500;
  if (o.version) version = *o.version;
  if (!o.teamID.empty() && version < 0x20200)
    fail(err::signatureUnsupported, "CodeDirectory version too old for a team ID");
  if (region.limit > UINT32_MAX && version < 0x20300)
    fail(err::signatureUnsupported, "CodeDirectory version too old for this size");
  const uint32_t headerSize = headerSizeFor(version);
  const size_t hashSize = hashTypeStoredSize(type);
  // A page shift of 0 means one hash over the whole range. With shift 12 and a limit of 4097 this
  // gives ((4096 >> 12) + 1) = 2 pages; a limit of 0 gives no pages at all.
  const uint64_t nCode = region.limit == 0 ? 0 : (pageShift ? ((region.limit - 1) >> pageShift) + 1 : 1);

  Bytes cd(headerSize, 0);
  const uint32_t identOffset = uint32_t(cd.size());
  cd.insert(cd.end(), o.identifier.begin(), o.identifier.end());
  cd.push_back(0);
  uint32_t teamOffset = 0;
  if (!o.teamID.empty()) {
    teamOffset = uint32_t(cd.size());
    cd.insert(cd.end(), o.teamID.begin(), o.teamID.end());
    cd.push_back(0);
  }
  // Short CodeDirectories are padded before the hashes: verifiers insist on at least 96 bytes.
  const size_t hashesLen = hashSize * (nSpecial + nCode);
  // Padding goes before the special hashes so that the total reaches exactly 96: a 50-byte header
  // and identifier with 20 bytes of hashes is resized to 76, and the hashes bring it to 96.
  if (cd.size() + hashesLen < kMinCodeDirectory) cd.resize(kMinCodeDirectory - hashesLen, 0);
  // Special slots are written from the highest down to 1, so slot k's hash ends up k hashes before
  // hashOffset; a slot with no data gets a zero-filled hash so the positions still line up.
  for (uint32_t k = nSpecial; k >= 1; --k) {
    auto it = specials.find(k);
    if (it != specials.end()) {
      Bytes h = Digest::of(type, *it->second);
      cd.insert(cd.end(), h.begin(), h.end());
    } else {
      cd.resize(cd.size() + hashSize, 0);
    }
  }
  // Page hashes follow the special hashes directly, so hashOffset divides negative (special) slots
  // from code slots.
  const uint32_t hashOffset = uint32_t(cd.size());
  cd.insert(cd.end(), pageHashes.begin(), pageHashes.end());

  uint8_t* p = cd.data();
  putBe32(p + 0x00, blob::kCodeDirectory);
  // The length is written only after every part has been appended, so it is the final blob size.
  putBe32(p + 0x04, uint32_t(cd.size()));
  putBe32(p + 0x08, version);
  // The ad hoc flag is added on top of the caller's flags whenever no signing identity is given.
  putBe32(p + 0x0c, o.flags | (o.identity ? 0 : cdflag::kAdhoc));
  putBe32(p + 0x10, hashOffset);
  putBe32(p + 0x14, identOffset);
  putBe32(p + 0x18, nSpecial);
  putBe32(p + 0x1c, uint32_t(nCode));
  // Above 4 GiB the 32-bit code limit is written as 0 and the real limit goes into the 64-bit
  // field at 0x38, which needs a header of at least 0x40.
  putBe32(p + 0x20, region.limit > UINT32_MAX ? 0 : uint32_t(region.limit));
  p[0x24] = uint8_t(hashSize);
  p[0x25] = type;
  p[0x26] = o.platform;
  p[0x27] = pageShift;
  if (headerSize >= 0x34) putBe32(p + 0x30, teamOffset);
  if (headerSize >= 0x40) putBe64(p + 0x38, region.limit > UINT32_MAX ? region.limit : 0);
  // Executable segment fields are written only when the header has room for them and the region
  // names a segment; otherwise they stay zero from the initial fill.
  if (headerSize >= 0x58 && region.execSegment) {
    putBe64(p + 0x40, region.execSegment->offset);
    putBe64(p + 0x48, region.execSegment->size);
    putBe64(p + 0x50, region.execSegFlags);
  }
  if (headerSize >= 0x60) putBe32(p + 0x58, o.runtime);
  return cd;
}

// Mach-O header fields in the file's own byte order.
uint32_t get32(const Bytes& b, size_t off, bool sw) { return rd32(b.data() + off, sw); }
// sw is true when the image's byte order differs from the host's, so values are swapped before
// storing and after reading.
void set32(Bytes& b, size_t off, uint32_t v, bool sw) {
  if (sw) v = __builtin_bswap32(v);
  std::memcpy(b.data() + off, &v, 4);
}
uint64_t get64(const Bytes& b, size_t off, bool sw) { return rd64(b.data() + off, sw); }
void set64(Bytes& b, size_t off, uint64_t v, bool sw) {
  if (sw) v = __builtin_bswap64(v);
  std::memcpy(b.data() + off, &v, 8);
}

// Grows the signature area of a thin image to newSize bytes.
void growSignatureArea(Bytes& image, const MachOSlice& s, uint32_t newSize) {
  const bool sw = s.swapped;
  const uint64_t dataoff = s.codeSignature->offset;
  // Offset 12 of the LC_CODE_SIGNATURE command is its data size, which becomes the new signature
  // area size.
  set32(image, s.codeSignatureCmdOffset + 12, newSize, sw);
  const uint64_t newEnd = dataoff + newSize;
  uint64_t pos = s.headerSize;
  for (uint32_t i = 0; i < s.ncmds; ++i) {
    const uint32_t cmd = get32(image, pos, sw), cmdsize = get32(image, pos + 4, sw);
    if ((cmd == macho::LC_SEGMENT_64 || cmd == macho::LC_SEGMENT) &&
        segmentName(image.data() + pos + 8) == "__LINKEDIT") {
      if (cmd == macho::LC_SEGMENT_64) {
        const uint64_t fileoff = get64(image, pos + 40, sw);
        // The __LINKEDIT file size is stretched so the segment ends exactly where the enlarged
        // signature area ends.
        const uint64_t filesize = newEnd - fileoff;
        set64(image, pos + 48, filesize, sw);
        // The VM size is rounded up to 16 KiB and only ever grows: a file size of 0x4001 gives
        // 0x8000, kept only if it is larger than the current VM size. The 32-bit branch rounds to
        // 4 KiB the same way.
        const uint64_t vm = (filesize + 0x3fff) & ~uint64_t(0x3fff);
        if (vm > get64(image, pos + 32, sw)) set64(image, pos + 32, vm, sw);
      } else {
        const uint32_t fileoff = get32(image, pos + 32, sw);
        const uint32_t filesize = uint32_t(newEnd - fileoff);
        set32(image, pos + 36, filesize, sw);
        const uint32_t vm = (filesize + 0xfff) & ~uint32_t(0xfff);
        if (vm > get32(image, pos + 28, sw)) set32(image, pos + 28, vm, sw);
      }
      break;
    }
    pos += cmdsize;
  }
  // The new bytes are zero, and the image now ends at the end of the signature area.
  image.resize(newEnd, 0);
}

Bytes signThin(Bytes image, const SignOptions& options) {
  // Growing the area changes load commands inside the signed range, so the image is parsed and
  // signed again each round; after 8 rounds without a fit the sizes are taken not to settle.
  for (int round = 0; round < 8; ++round) {
    MemorySource src(image);
    MachOSlice s = readSlice(src, 0, image.size());
    if (!s.codeSignature)
      fail(err::badObjectFormat,
           "Mach-O slice has no LC_CODE_SIGNATURE to hold a signature (link it with a signature)");
    const uint64_t dataoff = s.codeSignature->offset;
    if (dataoff > image.size()) fail(err::badObjectFormat, "LC_CODE_SIGNATURE points past the end of the file");
    CodeRegion region;
    region.source = &src;
    region.limit = dataoff;
    region.execSegment = s.textSegment;
    // Flag value 1 is set only for MH_EXECUTE files and 0 for every other file type.
    region.execSegFlags = s.filetype == macho::MH_EXECUTE ? 1 : 0;
    SignOptions o = options;
    if (!o.pageSizeLog2) o.pageSizeLog2 = 12;
    // The embedded __info_plist is used only when the caller gave no Info.plist and the section
    // lies inside the image; comparing the size against the space left avoids overflow in offset
    // plus size.
    if (!o.infoPlist && s.infoPlist && s.infoPlist->offset <= image.size() &&
        s.infoPlist->size <= image.size() - s.infoPlist->offset)
      o.infoPlist = Bytes(image.begin() + s.infoPlist->offset, image.begin() + s.infoPlist->offset + s.infoPlist->size);
    Bytes sig = embeddedSignature(buildSignature(o, region));
    // When the signature fits, the area keeps its existing size, is zero-filled, and the signature
    // is copied to its start.
    if (sig.size() <= s.codeSignature->size) {
      image.resize(dataoff + s.codeSignature->size, 0);
      std::fill(image.begin() + dataoff, image.end(), 0);
      std::copy(sig.begin(), sig.end(), image.begin() + dataoff);
      return image;
    }
    // Leave room so that a slightly longer CMS on the next round still fits.
    uint64_t want = (sig.size() + (options.identity ? 1024 : 0) + 15) & ~uint64_t(15);
    if (dataoff + want > UINT32_MAX)
      fail(err::signatureUnsupported, "signature does not fit in a 32-bit Mach-O offset");
    growSignatureArea(image, s, uint32_t(want));
  }
  fail(err::internalError, "signature size did not settle");
}

// Returns a log2 alignment: 14 (16 KiB) for arm64 and 12 (4 KiB) for every other CPU type.
uint32_t alignFor(uint32_t cputype) { return cputype == macho::CPU_TYPE_ARM64 ? 14 : 12; }

Bytes layUniversal(const std::vector<std::pair<FatArch, Bytes>>& slices) {
  // An 8-byte fat header followed by one 20-byte fat_arch record per slice, all big-endian.
  Bytes out(8 + 20 * slices.size(), 0);
  putBe32(out.data(), macho::FAT_MAGIC);
  putBe32(out.data() + 4, uint32_t(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    const auto& [arch, bytes] = slices[i];
    // The shift is capped at 30 so that a corrupt alignment cannot overflow it. With two slices
    // the header is 48 bytes, and an alignment of 14 puts the first slice at 16384.
    const uint64_t a = uint64_t(1) << std::min<uint32_t>(arch.align, 30);
    const uint64_t off = (out.size() + a - 1) / a * a;
    if (off + bytes.size() > UINT32_MAX) fail(err::signatureUnsupported, "universal file too large for 32-bit offsets");
    out.resize(off, 0);
    appendBytes(out, bytes);
    uint8_t* r = out.data() + 8 + 20 * i;
    putBe32(r, arch.cputype);
    putBe32(r + 4, arch.cpusubtype);
    putBe32(r + 8, uint32_t(off));
    putBe32(r + 12, uint32_t(bytes.size()));
    putBe32(r + 16, arch.align);
  }
  return out;
}

}  // namespace

Bytes emptyRequirementSet() { return Bytes{0xfa, 0xde, 0x0c, 0x01, 0, 0, 0, 12, 0, 0, 0, 0}; }

Signature buildSignature(const SignOptions& options, const CodeRegion& region) {
  if (options.identifier.empty()) fail(err::signatureInvalid, "a signature needs an identifier");
  const std::vector<uint8_t> types = orderedTypes(options.hashTypes);
  // Without a page size the region is hashed in 4 KiB pages, and shifts of 32 and above are
  // refused.
  const uint8_t pageShift = options.pageSizeLog2.value_or(12);
  if (pageShift >= 32) fail(err::signatureUnsupported, "page size too large");

  const Bytes requirements = options.requirements.value_or(emptyRequirementSet());
  std::optional<Bytes> entXML, entDER;
  if (options.entitlementsXML) entXML = blobWithHeader(blob::kEntitlements, *options.entitlementsXML);
  if (options.entitlementsDER) entDER = blobWithHeader(blob::kEntitlementsDER, *options.entitlementsDER);

  std::map<uint32_t, const Bytes*> specials;
  // The map keeps slots sorted and points at bytes that stay alive until every CodeDirectory is
  // built; the requirements entry is always present, so the map is never empty.
  if (options.infoPlist) specials[slot::kInfoPlist] = &*options.infoPlist;
  specials[slot::kRequirements] = &requirements;
  if (options.codeResources) specials[slot::kResourceDir] = &*options.codeResources;
  if (entXML) specials[slot::kEntitlements] = &*entXML;
  if (entDER) specials[slot::kEntitlementsDER] = &*entDER;
  if (options.repSpecific) specials[slot::kRepSpecific] = &*options.repSpecific;
  // The top directory lists every component the signature holds, itself included.
  std::optional<Bytes> topDirectory;
  if (options.topDirectory) {
    std::vector<uint32_t> list = *options.topDirectory;
    // An empty list is filled with the primary CodeDirectory, each special slot in ascending order
    // including the top directory itself, an alternate slot for each extra hash type, and the
    // signature slot.
    if (list.empty()) {
      list.push_back(slot::kCodeDirectory);
      std::map<uint32_t, const Bytes*> withTop = specials;
      withTop[slot::kTopDirectory] = nullptr;
      for (const auto& entry : withTop) list.push_back(entry.first);
      for (size_t i = 1; i < types.size(); ++i) list.push_back(slot::kAlternateCD + uint32_t(i - 1));
      list.push_back(slot::kSignature);
    }
    topDirectory.emplace();
    for (uint32_t v : list) appendBe32(*topDirectory, v);
    specials[slot::kTopDirectory] = &*topDirectory;
  }
  // The highest special slot present fixes how many special hashes every CodeDirectory carries.
  const uint32_t nSpecial = specials.rbegin()->first;

  // SHA-1 (the lowest type when present) goes to slot 0, so ascending order is the slot order.
  std::vector<Bytes> cds;
  // Every CodeDirectory shares the same special hashes, hashed with its own type; only the page
  // hashes and the header type fields differ.
  const std::vector<Bytes> pages = codeHashes(region, types, pageShift);
  for (size_t i = 0; i < types.size(); ++i)
    cds.push_back(buildCodeDirectory(options, types[i], region, pageShift, specials, nSpecial, pages[i]));

  Signature sig;
  // Components go in ascending slot order. Info.plist, resource and rep-specific data are only
  // hashed into the CodeDirectories and never stored.
  sig.components.emplace_back(slot::kCodeDirectory, cds[0]);
  sig.components.emplace_back(slot::kRequirements, requirements);
  if (topDirectory) sig.components.emplace_back(slot::kTopDirectory, makeBlobWrapper(*topDirectory));
  if (entXML) sig.components.emplace_back(slot::kEntitlements, *entXML);
  if (entDER) sig.components.emplace_back(slot::kEntitlementsDER, *entDER);
  for (size_t i = 1; i < cds.size(); ++i) sig.components.emplace_back(slot::kAlternateCD + uint32_t(i - 1), cds[i]);
  if (options.identity) {
    std::vector<CDRef> refs;
    // The CMS signs the primary CodeDirectory and also carries a full-length digest of each
    // CodeDirectory tagged with its hash type.
    for (size_t i = 0; i < cds.size(); ++i) refs.push_back(CDRef{types[i], Digest::fullOf(types[i], cds[i])});
    sig.cms = makeCMS(*options.identity, cds[0], refs, options.cms);
  }
  return sig;
}

Bytes embeddedSignature(const Signature& sig) {
  std::vector<std::pair<uint32_t, Bytes>> items = sig.components;
  // The signature wrapper is appended even for ad hoc signing, where it wraps an empty CMS.
  items.emplace_back(slot::kSignature, makeBlobWrapper(sig.cms));
  return makeSuperBlob(blob::kEmbeddedSignature, items);
}

Bytes signMachOImage(const Bytes& image, const SignOptions& options) {
  MemorySource src(image);
  if (!isMachOCode(src)) fail(err::badObjectFormat, "not a Mach-O executable or library");
  MachOFile file = readContainer(src);
  // A thin image is signed as a whole; a universal image has each slice copied out and signed
  // separately, since signing can change each slice's size.
  if (!file.universal) return signThin(image, options);
  std::vector<std::pair<FatArch, Bytes>> slices;
  for (const FatArch& a : file.archs) {
    if (!src.contains(a.offset, a.size)) fail(err::badObjectFormat, "universal slice lies outside the file");
    Bytes thin(image.begin() + a.offset, image.begin() + a.offset + a.size);
    slices.emplace_back(a, signThin(std::move(thin), options));
  }
  return layUniversal(slices);
}

Bytes readWholeFile(const std::string& path) {
  // Reads at most kMaxImageToSign bytes. Non-regular files, oversized files and other read errors
  // each map to a different failure.
  auto out = base::readFileWithMaxSize<Bytes>(path, kMaxImageToSign);
  if (out) return out.releaseValue();
  const base::SysError& e = out.error();
  if (e.is(base::SysErrorKind::notRegularFile)) fail(err::badObjectFormat, path + " is not a regular file");
  if (e.is(base::SysErrorKind::tooLarge)) failSys(e, "cannot read " + path);
  failReachingCode(e.code, "cannot read " + path);
}

void writeWholeFile(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  // A fresh, exclusive temporary next to the target, so the rename replaces it atomically and
  // nothing already there (a stale file, a planted link) is ever written through.
  std::string tmp = path + ".qvsign.XXXXXX";
  // mkostemp replaces the XXXXXX suffix with a unique name and creates the file exclusively.
  base::ScopedFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) failErrno(errno, "cannot create a temporary file next to " + path);
  if (auto written = base::writeFully(fd.get(), data.data(), data.size()); !written) {
    ::unlink(tmp.c_str());
    failSys(written.error(), "cannot write " + tmp);
  }
  ::fchmod(fd.get(), mode);
  // close(2) reports the write-back errors some file systems only find then, so it is checked here
  // rather than left to the owner.
  if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because the following unlink may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    failErrno(e, "cannot replace " + path);
  }
}

void signMachOFile(const std::string& path, const SignOptions& options) {
  // The file is stat'ed first so that the replacement keeps the original permission bits (mode &
  // 07777).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) failErrno(errno, "cannot stat " + path);
  Bytes signedImage = signMachOImage(readWholeFile(path), options);
  writeWholeFile(path, signedImage, st.st_mode & 07777);
}

std::vector<std::pair<std::string, Bytes>> storedComponents(const Signature& sig) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Stored components are what a SuperBlob lookup yields: wrapped slots lose their wrapper.
  for (const auto& [type, bytes] : sig.components)
    out.emplace_back(componentName(type), slotHoldsWholeBlob(type) ? bytes : Bytes(bytes.begin() + 8, bytes.end()));
  // The CMS is stored as raw DER and is empty for ad hoc signatures.
  out.emplace_back(componentName(slot::kSignature), sig.cms);
  return out;
}

namespace {
std::vector<std::string> allComponentNames() {
  std::vector<std::string> names;
  // Info.plist and resource slots are skipped because they are never stored as components; every
  // other special slot, every alternate CodeDirectory slot and the signature slot are listed.
  for (uint32_t t = 0; t <= slot::kMaxSpecial; ++t)
    if (t != slot::kInfoPlist && t != slot::kResourceDir) names.push_back(componentName(t));
  for (uint32_t t = slot::kAlternateCD; t <= slot::kAlternateCDMax; ++t) names.push_back(componentName(t));
  names.push_back(componentName(slot::kSignature));
  return names;
}

Signature signWholeFile(const std::string& path, const SignOptions& options) {
  FileSource src(path);
  CodeRegion region;
  region.source = &src;
  region.limit = src.size();
  SignOptions o = options;
  // Page size 0 makes the whole file one hash (or none when the file is empty), starting at offset
  // 0.
  if (!o.pageSizeLog2) o.pageSizeLog2 = 0;
  return buildSignature(o, region);
}
}  // namespace

void signFileWithXattrs(const std::string& path, const SignOptions& options) {
  Signature sig = signWholeFile(path, options);
  // Every possible component is removed first, with ENODATA accepted as already absent, so
  // components left from an earlier signature with more hash types do not stay behind.
  for (const std::string& name : allComponentNames()) {
    const std::string attr = "user.com.apple.cs." + name;
    if (::removexattr(path.c_str(), attr.c_str()) != 0 && errno != ENODATA) failErrno(errno, "cannot remove " + attr);
  }
  for (const auto& [name, bytes] : storedComponents(sig)) {
    const std::string attr = "user.com.apple.cs." + name;
    if (::setxattr(path.c_str(), attr.c_str(), bytes.data(), bytes.size(), 0) != 0)
      failErrno(errno, "cannot set " + attr);
  }
}

void signFileToDirectory(const std::string& path, const std::string& signatureDir, const SignOptions& options) {
  Signature sig = signWholeFile(path, options);
  // An existing directory is reused; each possible component file is then unlinked, with ENOENT
  // accepted, before the new ones are written with the default mode.
  if (::mkdir(signatureDir.c_str(), 0755) != 0 && errno != EEXIST) failErrno(errno, "cannot create " + signatureDir);
  for (const std::string& name : allComponentNames()) {
    const std::string file = signatureDir + "/" + name;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) failErrno(errno, "cannot remove " + file);
  }
  for (const auto& [name, bytes] : storedComponents(sig)) writeWholeFile(signatureDir + "/" + name, bytes);
}

Bytes makeUniversal(const std::vector<Bytes>& thinImages) {
  std::vector<std::pair<FatArch, Bytes>> slices;
  for (const Bytes& img : thinImages) {
    MemorySource src(img);
    MachOSlice s = readSlice(src, 0, img.size());
    // The offset is left at 0 because layUniversal computes each slice's offset from its
    // alignment.
    FatArch a{s.cputype, s.cpusubtype, 0, img.size(), alignFor(s.cputype)};
    slices.emplace_back(a, img);
  }
  return layUniversal(slices);
}

}  // namespace qv::cs
