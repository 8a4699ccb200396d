/*
 * Turns one code object into its signature components. MachOSliceRep takes them from the slice's
 * embedded SuperBlob and GenericFileRep from extended attributes. Both pass what they found
 * through CodeRep::withFallback, which looks in the _CodeSignature directory only when the file
 * itself lacks the slot. withFallback keeps state across calls: it remembers which source supplied
 * the first component, throws on the first mix, and records the directory names actually used.
 * Info.plist and CodeResources bytes come through readSignatureFile, which sorts the base reader's
 * errors into absent, empty or thrown.
 */
#include "codesign/rep.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "codesign/status.h"

namespace qv::cs {

std::optional<Bytes> readSignatureFile(const std::string& path, size_t maxSize) {
  auto out = base::readFileWithMaxSize<Bytes>(path, maxSize);
  if (out) return out.releaseValue();
  // The switch has three outcomes: absent for nothing usable, empty bytes for an oversized file,
  // and only SysErrorKind::system breaks out to the throw below.
  switch (out.error().kind) {
    case base::SysErrorKind::missing:
    case base::SysErrorKind::notRegularFile:
      return std::nullopt;
    case base::SysErrorKind::tooLarge:
      return Bytes{};
    case base::SysErrorKind::system:
      break;
  }
  // Only the system kind reaches this call, which reports the path in the message.
  failSys(out.error(), "cannot read " + path);
}

std::optional<Bytes> XattrStore::get(const std::string& name) {
  const std::string attr = attributeName(name);
  // Each attempt first sizes the attribute with a null buffer, then reads it. If the attribute
  // grew in between, the read fails with ERANGE and the loop starts over, at most four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::getxattr(path_.c_str(), attr.c_str(), nullptr, 0);
    if (n < 0) {
      // ENODATA is a missing attribute. ENOTSUP and EPERM mean the filesystem or path cannot hold
      // one, so all three read as absent.
      if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) return std::nullopt;
      failErrno(errno, "cannot read attribute " + attr);
    }
    Bytes out(static_cast<size_t>(n));
    ssize_t m = ::getxattr(path_.c_str(), attr.c_str(), out.data(), out.size());
    if (m >= 0) {
      // The attribute may have shrunk between the calls, so the buffer is cut to the length
      // actually read.
      out.resize(size_t(m));
      return out;
    }
    if (errno != ERANGE) {
      if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) return std::nullopt;
      failErrno(errno, "cannot read attribute " + attr);
    }
    // The attribute grew between the two calls; ask again.
  }
  failErrno(ERANGE, "attribute " + attr + " keeps changing");
}

std::optional<Bytes> DirectoryStore::get(const std::string& name) {
  return readSignatureFile(dir_ + "/" + name, kMaxComponentFileSize);
}

std::string codeResourcesPath(const std::string& resourceBase) {
  return resourceBase + "/_CodeSignature/CodeResources";
}

std::optional<Bytes> CodeRep::infoPlist() {
  if (options_.infoPlistPath) return readSignatureFile(*options_.infoPlistPath, kMaxInfoPlistSize);
  return std::nullopt;
}

std::optional<Bytes> CodeRep::resourceDirectory() {
  if (!options_.resourceBase) return std::nullopt;
  return readSignatureFile(codeResourcesPath(*options_.resourceBase), kMaxCodeResourcesSize);
}

std::optional<Bytes> CodeRep::withFallback(uint32_t slotType, std::optional<Bytes> own) {
  // The first component found fixes origin_ for the rep's lifetime. A later component from the
  // other source throws, even if earlier calls returned normally.
  auto note = [&](Origin o) {
    if (origin_ == Origin::none)
      origin_ = o;
    else if (origin_ != o)
      fail(err::signatureFailed, "signature components come from both the executable and _CodeSignature");
  };
  if (own) {
    note(Origin::executable);
    return own;
  }
  if (!options_.signatureDir) return std::nullopt;
  const std::string name = componentName(slotType);
  // A slot with no canonical component name cannot be stored as a file, so it reads as absent.
  if (name.empty()) return std::nullopt;
  // The store is built on the first directory lookup and reused afterwards.
  if (!dirStore_) dirStore_ = std::make_unique<DirectoryStore>(*options_.signatureDir);
  auto stored = dirStore_->get(name);
  if (stored) {
    note(Origin::directory);
    // Only names actually found are recorded, since directoryComponentsUsed reports them.
    directoryUsed_.insert(name);
  }
  return stored;
}

// ---------------------------------------------------------------------------------------------

MachOSliceRep::MachOSliceRep(std::shared_ptr<const ByteSource> src, const FatArch& arch, RepOptions options)
    : CodeRep(std::move(options)), src_(std::move(src)) {
  slice_ = readSlice(*src_, arch.offset, arch.size);
  // A slice without LC_CODE_SIGNATURE leaves signature_ empty, so every component then comes from
  // the signature directory, if there is one.
  if (slice_.codeSignature) {
    signature_ = SuperBlob::read(*src_, slice_.base + slice_.codeSignature->offset, slice_.codeSignature->size);
  }
}

std::optional<Bytes> MachOSliceRep::component(uint32_t slotType) {
  std::optional<Bytes> own;
  if (signature_) own = signature_->component(slotType);
  return withFallback(slotType, std::move(own));
}

std::optional<Bytes> MachOSliceRep::infoPlist() {
  // A named Info.plist outranks the one embedded in __TEXT,__info_plist.
  if (options_.infoPlistPath) return CodeRep::infoPlist();
  if (!slice_.infoPlist) return std::nullopt;
  Bytes out;
  // The offset is checked against the length before the subtraction, so the size test cannot wrap.
  // For example, length 100, offset 90 and size 20 is refused because 20 > 10.
  if (!src_->contains(slice_.base, slice_.length) || slice_.infoPlist->offset > slice_.length ||
      slice_.infoPlist->size > slice_.length - slice_.infoPlist->offset ||
      !src_->readBytes(slice_.base + slice_.infoPlist->offset, slice_.infoPlist->size, out))
    return std::nullopt;
  return out;
}

GenericFileRep::GenericFileRep(std::shared_ptr<const ByteSource> src, std::string path, RepOptions options)
    : CodeRep(std::move(options)), src_(std::move(src)), path_(std::move(path)) {
  // With useXattrs off, xattrs_ stays null and component consults only the signature directory.
  if (options_.useXattrs) xattrs_ = std::make_unique<XattrStore>(path_);
}

std::optional<Bytes> GenericFileRep::component(uint32_t slotType) {
  std::optional<Bytes> own;
  if (xattrs_) {
    const std::string name = componentName(slotType);
    // CodeResources is never read from the file itself: it belongs to a resource base.
    if (!name.empty() && slotType != slot::kResourceDir) own = xattrs_->get(name);
  }
  return withFallback(slotType, std::move(own));
}

}  // namespace qv::cs
