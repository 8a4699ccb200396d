#include "codesign/staticcode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "codesign/cms.h"
#include "codesign/pages.h"

namespace qv::cs {

namespace {

struct LoadedCDs {
  std::vector<CodeDirectory> all;  // primary (slot 0) first, then the alternates in slot order
  size_t best = 0;
};

LoadedCDs loadCodeDirectories(CodeRep& rep) {
  LoadedCDs out;
  auto primary = rep.component(slot::kCodeDirectory);
  if (!primary) fail(err::unsigned_, "code object is not signed at all");
  std::set<uint8_t> types;
  auto add = [&](Bytes data, uint32_t slotType) {
    CodeDirectory cd(std::move(data));
    cd.checkIntegrity();
    if (!types.insert(cd.hashType()).second)
      fail(err::signatureInvalid, "two CodeDirectories with hash type " + std::to_string(cd.hashType()) + " (slot " +
                                      std::to_string(slotType) + ")");
    out.all.push_back(std::move(cd));
  };
  add(std::move(*primary), 0);
  // A gap ends the list of alternates; anything after it is ignored.
  for (uint32_t s = slot::kAlternateCD; s <= slot::kAlternateCDMax; ++s) {
    auto alt = rep.component(s);
    if (!alt) break;
    add(std::move(*alt), s);
  }
  int bestRank = 0;
  for (size_t i = 0; i < out.all.size(); ++i) {
    int r = hashTypeRank(out.all[i].hashType());
    if (r > bestRank) {
      bestRank = r;
      out.best = i;
    }
  }
  if (bestRank == 0) fail(err::unsupportedDigestAlgorithm, "no CodeDirectory uses a supported digest");
  return out;
}

std::optional<Bytes> specialComponent(CodeRep& rep, uint32_t k) {
  if (k == slot::kInfoPlist) return rep.infoPlist();
  if (k == slot::kResourceDir) return rep.resourceDirectory();
  return rep.component(k);
}

// Only the best CodeDirectory's special slots are checked; the other CDs contribute page hashes
// and hash agility only [inferred: every component lookup of the platform goes through the best
// CD]. Slot 3 is left to the resource stage, which looks at the primary slice alone [inferred],
// so other slices' resource hashes are never compared.
// [inferred] A component is fetched for every examined slot, bound or not (the platform loads the
// Info.plist whenever slot 1 is examined), so a malformed one fails even when unbound.
void checkSpecialSlots(CodeRep& rep, const CodeDirectory& best) {
  const uint32_t top = std::min(best.nSpecialSlots(), slot::kMaxSpecial);
  // Downward, so a bad entitlements blob is reported before a bad Info.plist; slot 3 belongs to
  // the resource stage.
  for (uint32_t k = top; k >= 1; --k) {
    if (k == slot::kResourceDir) continue;
    const OSStatus code = k == slot::kInfoPlist ? err::infoPlistFailed : err::signatureFailed;
    auto comp = specialComponent(rep, k);
    if (!best.slotIsPresent(k)) continue;  // not bound: whatever exists is ignored
    if (!comp) fail(code, "component of special slot " + std::to_string(k) + " is missing");
    Bytes h = Digest::of(best.hashType(), *comp);
    auto stored = best.specialSlot(k);
    if (!stored || !std::equal(h.begin(), h.end(), stored->begin(), stored->end()))
      fail(code, "component of special slot " + std::to_string(k) + " does not match its hash");
  }
}

// The slot-4 list must name, in order: the CodeDirectory, every special slot that is bound and has
// a component, one entry per alternate CD, and the CMS slot. Only checked when slot 4 is bound.
void checkTopDirectory(CodeRep& rep, const LoadedCDs& cds) {
  const CodeDirectory& best = cds.all[cds.best];
  if (!best.slotIsPresent(slot::kTopDirectory)) return;
  auto list = rep.component(slot::kTopDirectory);
  if (!list) return;
  std::vector<uint32_t> expected{0};
  for (uint32_t k = 1; k <= slot::kMaxSpecial; ++k)
    if (best.slotIsPresent(k) && specialComponent(rep, k)) expected.push_back(k);
  for (size_t i = 1; i < cds.all.size(); ++i) expected.push_back(slot::kAlternateCD + uint32_t(i - 1));
  expected.push_back(slot::kSignature);
  bool ok = list->size() == expected.size() * 4;
  for (size_t i = 0; ok && i < expected.size(); ++i) ok = be32(list->data() + 4 * i) == expected[i];
  if (!ok) fail(err::signatureFailed, "top directory does not list the signature's components");
}

void checkPages(CodeRep& rep, const LoadedCDs& cds, unsigned threads) {
  const CodeDirectory& best = cds.all[cds.best];
  const uint64_t limit = best.codeLimit();
  const uint32_t slots = best.nCodeSlots();

  std::vector<const CodeDirectory*> checked;
  std::vector<uint8_t> types;
  for (const CodeDirectory& cd : cds.all) {
    if (!hashTypeSupported(cd.hashType())) continue;
    checked.push_back(&cd);
    types.push_back(cd.hashType());
  }
  // Runs on several threads at once: it only reads the CodeDirectories.
  const bool inside =
      hashPages(rep.source(), rep.codeBase(), limit, best.pageSize(), types, threads,
                [&](uint32_t index, std::span<Digest> digests) {
                  if (index >= slots) fail(err::signatureFailed, "more code pages than hashes");
                  for (size_t i = 0; i < checked.size(); ++i) {
                    Bytes h = digests[i].finish();
                    auto stored = checked[i]->codeSlot(index);
                    if (!stored || !std::equal(h.begin(), h.end(), stored->begin(), stored->end()))
                      fail(err::signatureFailed, "code page " + std::to_string(index) + " does not match its hash");
                  }
                });
  if (!inside) fail(err::signatureFailed, "code is shorter than its signed length");
  if (pageCount(limit, best.pageSize()) != slots) fail(err::signatureFailed, "fewer code pages than hashes");
}

}  // namespace

SliceInfo validateCore(CodeRep& rep, const CoreOptions& options) {
  LoadedCDs cds = loadCodeDirectories(rep);
  const CodeDirectory& best = cds.all[cds.best];
  SliceInfo info;
  if (const MachOSlice* s = rep.slice()) {
    info.cputype = s->cputype;
    info.cpusubtype = s->cpusubtype;
  }
  info.identifier = best.identifier();
  info.teamID = best.teamID();
  info.flags = best.flags();
  info.bestHashType = best.hashType();
  info.codeLimit = best.codeLimit();
  info.cdhash = best.cdhash20();
  std::vector<const CodeDirectory*> sorted;
  for (const CodeDirectory& cd : cds.all) sorted.push_back(&cd);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->hashType() < b->hashType(); });
  for (const CodeDirectory* cd : sorted) {
    info.hashTypes.push_back(cd->hashType());
    info.cdhashes.push_back(hashTypeSupported(cd->hashType()) ? cd->cdhash20() : Bytes{});
  }
  info.resourceSlotBound = best.slotIsPresent(slot::kResourceDir);
  if (info.resourceSlotBound) {
    auto h = best.specialSlot(slot::kResourceDir);
    info.resourceSlotHash.assign(h->begin(), h->end());
  }

  if (options.expectedTeamID && *options.expectedTeamID != info.teamID)
    fail(err::signatureInvalid, "architectures carry different team identifiers");

  if (!info.adhoc()) {
    auto cms = rep.component(slot::kSignature);
    if (!cms) fail(err::unsigned_, "CodeDirectory is not ad hoc but there is no CMS signature");
    CMSCheck check;
    check.cms = *cms;
    check.primaryCD = cds.all[0].data();
    // Every CodeDirectory counts in the hash-agility comparison, including those of a type we
    // cannot hash (their cdhash stays empty): the signature must account for each one, or an
    // unsigned CodeDirectory could ride along.
    for (const CodeDirectory* cd : sorted)
      check.cds.push_back(CDRef{cd->hashType(), hashTypeSupported(cd->hashType()) ? cd->cdhashFull() : Bytes{}});
    check.bestHashType = best.hashType();
    check.teamID = info.teamID;
    check.expiresFlag = (info.flags & cdflag::kForceExpiration) != 0;
    check.now = options.now;
    check.extraTimestampAnchors = options.extraTimestampAnchors;
    CMSResult result = verifyCMS(check);
    info.chain = std::move(result.chain);
    info.expired = result.expired;
    if (info.expired && check.expiresFlag)
      fail(err::tpCertExpired, "signing certificate expired and the signature demands it");
  }

  checkSpecialSlots(rep, best);
  checkTopDirectory(rep, cds);
  checkPages(rep, cds, options.threads);
  if (options.requirement) options.requirement(info, rep);
  return info;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<CodeFile> CodeFile::open(const std::string& path, RepOptions options) {
  auto src = std::make_shared<FileSource>(path);
  auto code = openMemory(std::move(src), std::move(options));
  code->path_ = path;
  return code;
}

std::unique_ptr<CodeFile> CodeFile::openMemory(std::shared_ptr<const ByteSource> src, RepOptions options) {
  auto code = std::unique_ptr<CodeFile>(new CodeFile());
  code->src_ = std::move(src);
  code->options_ = std::move(options);
  if (isMachOCode(*code->src_)) {
    code->macho_ = readContainer(*code->src_);
    code->order_ = sliceOrder(*code->macho_);
  } else {
    code->order_ = {0};
  }
  return code;
}

std::unique_ptr<CodeRep> CodeFile::rep(size_t n) const {
  if (macho_) return std::make_unique<MachOSliceRep>(src_, macho_->archs[order_.at(n)], options_);
  RepOptions o = options_;
  if (path_.empty()) o.useXattrs = false;
  return std::make_unique<GenericFileRep>(src_, path_, o);
}

std::vector<SliceInfo> CodeFile::validateSlices(bool allArchitectures, const CoreOptions& options) const {
  std::vector<SliceInfo> infos;
  {
    auto primary = rep(0);
    infos.push_back(validateCore(*primary, options));
  }
  if (!allArchitectures) return infos;
  for (size_t n = 1; n < order_.size(); ++n) {
    auto other = rep(n);
    CoreOptions o = options;
    o.expectedTeamID = &infos[0].teamID;
    infos.push_back(validateCore(*other, o));
  }
  return infos;
}

void CodeFile::validateNoResourceBase(const SliceInfo& primary) {
  if (primary.resourceSlotBound) fail(err::resourceDirectoryFailed, "signature seals resources but the code has none");
}

void CodeFile::validateStrict(const SliceInfo& primary) const {
  // The signature must cover exactly up to where it starts.
  {
    auto r = rep(0);
    if (primary.codeLimit != r->expectedCodeLimit())
      fail(err::signatureInvalid,
           "signed length " + std::to_string(primary.codeLimit) + " does not end where the signature starts");
  }
  if (!macho_) return;
  // Every slice's __LINKEDIT (or symbol table) must end exactly at the end of the slice: nothing
  // may hide after the signature.
  for (const FatArch& a : macho_->archs) {
    MachOSlice s = readSlice(*src_, a.offset, a.size);
    if (!s.linkeditEnd || *s.linkeditEnd != s.length)
      fail(err::badMainExecutable, cpuName(a.cputype, a.cpusubtype) + " slice has data after its __LINKEDIT");
  }
  if (!macho_->universal) return;
  // Between slices zero padding only, no more than the alignment asks; no overlap; nothing after
  // the last slice.
  std::vector<FatArch> byOffset = macho_->archs;
  std::sort(byOffset.begin(), byOffset.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  auto zeros = [&](uint64_t from, uint64_t to) {
    Bytes buf;
    for (uint64_t p = from; p < to;) {
      uint64_t n = std::min<uint64_t>(to - p, 65536);
      if (!src_->readBytes(p, n, buf)) return false;
      if (std::any_of(buf.begin(), buf.end(), [](uint8_t b) { return b != 0; })) return false;
      p += n;
    }
    return true;
  };
  uint64_t prevEnd = macho_->headerEnd;
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const FatArch& a = byOffset[i];
    if (a.offset < prevEnd) fail(err::badMainExecutable, "universal slices overlap");
    const uint64_t gap = a.offset - prevEnd;
    if (i > 0 && (a.align > 30 || gap >= (uint64_t(1) << a.align)))
      fail(err::badMainExecutable, "universal slice padding exceeds its alignment");
    if (!zeros(prevEnd, a.offset)) fail(err::badMainExecutable, "universal file has non-zero bytes between slices");
    prevEnd = a.offset + a.size;
  }
  if (prevEnd != src_->size()) fail(err::badMainExecutable, "universal file does not end with its last slice");
}

OSStatus statusOf(const std::exception& e, std::string* detail) {
  if (auto* cs = dynamic_cast<const CSError*>(&e)) {
    if (detail) *detail = cs->detail();
    return cs->code();
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    if (detail) *detail = "out of memory";
    return err::allocate;
  }
  if (detail) *detail = e.what();
  return err::internalError;
}

void validateStandaloneFile(const std::string& path, uint32_t flags, const CoreOptions& options) {
  auto code = CodeFile::open(path);
  auto infos = code->validateSlices((flags & kSecCSCheckAllArchitectures) != 0, options);
  CodeFile::validateNoResourceBase(infos.front());
  if (flags & kSecCSStrictValidate) code->validateStrict(infos.front());
}

}  // namespace qv::cs
