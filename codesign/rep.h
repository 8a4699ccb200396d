// Representations of one code object on disk ("reps"): where its signature components live, which
// bytes the page hashes cover, and the structure strict validation looks at.
//
// A rep yields components by slot number, already extracted (whole blob or wrapper payload, see
// blobs.h), plus the Info.plist bytes for slot 1 and the CodeResources bytes for slot 3. Reps here:
//  - MachOSliceRep: one slice of a (thin or universal) Mach-O file, components from its SuperBlob;
//  - GenericFileRep: any other file, components from user.com.apple.cs.* extended attributes
//    and/or files in a _CodeSignature directory.
// A bundle rep wraps either of them with RepOptions: components from the main executable else
// from <base>/_CodeSignature/<name> (never mixed), slot 1 from the bundle's Info.plist, slot 3
// from <base>/_CodeSignature/CodeResources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "codesign/blobs.h"
#include "codesign/macho.h"
#include "codesign/proplist.h"
#include "codesign/source.h"

namespace qv::cs {

// Caps on the files a signature names outside the code file. Each is read whole into memory, so
// each has a cap; a file over it is refused by its size, unread. The Info.plist's is
// kMaxInfoPlistSize (proplist.h), the one every reader of an Info.plist keeps to.
// CodeResources grows by roughly 300 bytes of XML per sealed file (its path and one or two digests,
// in both the version-1 and version-2 lists). Large applications with tens of thousands of sealed
// files write a few tens of MB; 128 MiB admits about 400,000 sealed files.
inline constexpr size_t kMaxCodeResourcesSize = size_t(128) << 20;
// The largest component is a CodeDirectory: one hash per 4 KiB page, so a 4 GiB code file (the
// most a 32-bit universal header can place) needs 32 MiB of SHA-256 hashes. Twice that admits
// every code file a signature can describe.
inline constexpr size_t kMaxComponentFileSize = size_t(64) << 20;

// Reads a file a signature names: an Info.plist, CodeResources, a component in _CodeSignature.
// nullopt when nothing usable stands at the path: nothing there, a path through something that is
// not a folder, or something other than a regular file (a FIFO, socket or device is never read, so
// it cannot block: it counts as missing). A regular file larger than `maxSize` reads as no bytes
// at all: left unread, it matches no seal and parses as nothing, so it gets the verdict an
// unparsable file of its role gets. Other failures throw err::errnoBase + errno.
std::optional<Bytes> readSignatureFile(const std::string& path, size_t maxSize);

// <resourceBase>/_CodeSignature/CodeResources.
std::string codeResourcesPath(const std::string& resourceBase);

// Where a rep looks beyond its own file.
struct RepOptions {
  // Slot 1 comes from this file instead of __TEXT,__info_plist (bundles name their Info.plist).
  std::optional<std::string> infoPlistPath;
  // Components missing from the executable itself are read from files in this directory.
  std::optional<std::string> signatureDir;
  // Resource base of the code (bundles): slot 3 is <resourceBase>/_CodeSignature/CodeResources.
  // Without one, a bound slot 3 can never be satisfied.
  std::optional<std::string> resourceBase;
  // Generic files: read components from user.com.apple.cs.* extended attributes.
  bool useXattrs = true;
};

// A named component store outside the code file: extended attributes or a directory of files.
class ComponentStore {
 public:
  virtual ~ComponentStore() = default;
  // Raw stored bytes under a canonical component name; nullopt when absent.
  virtual std::optional<Bytes> get(const std::string& name) = 0;
};

// user.com.apple.cs.<Name>; ENOTSUP/EPERM count as absent, other errors throw err::errnoBase + errno.
class XattrStore : public ComponentStore {
 public:
  explicit XattrStore(std::string path) : path_(std::move(path)) {}
  std::optional<Bytes> get(const std::string& name) override;
  static std::string attributeName(const std::string& name) { return "user.com.apple.cs." + name; }

 private:
  std::string path_;
};

// <dir>/<Name>; a missing file is absent.
class DirectoryStore : public ComponentStore {
 public:
  explicit DirectoryStore(std::string dir) : dir_(std::move(dir)) {}
  std::optional<Bytes> get(const std::string& name) override;

 private:
  std::string dir_;
};

class CodeRep {
 public:
  virtual ~CodeRep() = default;
  // Component of a slot other than 1 and 3, extracted; nullopt when absent. Throws CSError.
  virtual std::optional<Bytes> component(uint32_t slotType) = 0;
  // Slot 1 bytes (Info.plist); nullopt when absent.
  virtual std::optional<Bytes> infoPlist();
  // Slot 3 bytes (CodeResources); nullopt when absent or when there is no resource base.
  virtual std::optional<Bytes> resourceDirectory();

  // The bytes page hashes cover: [codeBase, codeBase + codeLength) of source().
  virtual const ByteSource& source() const = 0;
  virtual uint64_t codeBase() const = 0;
  virtual uint64_t codeLength() const = 0;
  // The signing limit strict validation expects the CD's codeLimit to equal: the signature must
  // cover exactly up to where it starts.
  virtual uint64_t expectedCodeLimit() const = 0;
  // Set for Mach-O slices.
  virtual const MachOSlice* slice() const { return nullptr; }
  // A notarization ticket stapled inside the signature itself (disk images); bundles staple theirs
  // as a file beside it instead.
  virtual std::optional<Bytes> stapledTicket() { return std::nullopt; }

  const RepOptions& options() const { return options_; }
  // Names of the components found in options().signatureDir so far (the strict scan of a bundle's
  // _CodeSignature directory allows only components actually used).
  const std::set<std::string>& directoryComponentsUsed() const { return directoryUsed_; }

 protected:
  explicit CodeRep(RepOptions options) : options_(std::move(options)) {}
  // Components from the executable or the signature directory, never a mix (errSecCSSignatureFailed).
  std::optional<Bytes> withFallback(uint32_t slotType, std::optional<Bytes> own);
  RepOptions options_;

 private:
  enum class Origin { none, executable, directory } origin_ = Origin::none;
  std::unique_ptr<DirectoryStore> dirStore_;
  std::set<std::string> directoryUsed_;
};

class MachOSliceRep : public CodeRep {
 public:
  // Parses the slice and reads its SuperBlob (if it has LC_CODE_SIGNATURE). Throws CSError.
  MachOSliceRep(std::shared_ptr<const ByteSource> src, const FatArch& arch, RepOptions options = {});
  std::optional<Bytes> component(uint32_t slotType) override;
  std::optional<Bytes> infoPlist() override;
  const ByteSource& source() const override { return *src_; }
  uint64_t codeBase() const override { return slice_.base; }
  uint64_t codeLength() const override { return slice_.length; }
  uint64_t expectedCodeLimit() const override {
    return slice_.codeSignature ? slice_.codeSignature->offset : slice_.length;
  }
  const MachOSlice* slice() const override { return &slice_; }

 private:
  std::shared_ptr<const ByteSource> src_;
  MachOSlice slice_;
  std::optional<SuperBlob> signature_;
};

class GenericFileRep : public CodeRep {
 public:
  GenericFileRep(std::shared_ptr<const ByteSource> src, std::string path, RepOptions options = {});
  std::optional<Bytes> component(uint32_t slotType) override;
  const ByteSource& source() const override { return *src_; }
  uint64_t codeBase() const override { return 0; }
  uint64_t codeLength() const override { return src_->size(); }
  uint64_t expectedCodeLimit() const override { return src_->size(); }

 private:
  std::shared_ptr<const ByteSource> src_;
  std::string path_;
  std::unique_ptr<XattrStore> xattrs_;
};

}  // namespace qv::cs
