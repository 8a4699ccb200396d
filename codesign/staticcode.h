// Static validation of code on disk, in the spirit of SecStaticCodeCreateWithPath +
// SecStaticCodeCheckValidity: creation (classifying the path), core validation of every slice,
// the resource stage for code without a resource base, and the strict checks.
//
// The building blocks are public so the bundle layer can run the same core for its main
// executable and for nested code.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codesign/blobs.h"
#include "codesign/macho.h"
#include "codesign/rep.h"
#include "codesign/status.h"

namespace qv::cs {

inline constexpr uint32_t kSecCSCheckAllArchitectures = 1;
inline constexpr uint32_t kSecCSCheckNestedCode = 8;
inline constexpr uint32_t kSecCSStrictValidate = 0x10;

// What core validation learned about one slice (or the one generic file).
struct SliceInfo {
  uint32_t cputype = 0, cpusubtype = 0;  // 0 for generic files
  std::string identifier;                // best CD
  std::string teamID;                    // best CD; empty when none
  uint32_t flags = 0;                    // best CD
  uint8_t bestHashType = 0;
  uint64_t codeLimit = 0;          // best CD
  Bytes cdhash;                    // best CD, truncated to 20 bytes
  std::vector<uint8_t> hashTypes;  // every CD, ascending
  std::vector<Bytes> cdhashes;     // truncated cdhash of every CD, same order as hashTypes
  bool resourceSlotBound = false;  // best CD binds special slot 3
  Bytes resourceSlotHash;          // its hash when bound
  std::vector<Bytes> chain;        // certificate chain (DER, leaf first); empty for ad hoc
  bool expired = false;
  bool adhoc() const { return (flags & cdflag::kAdhoc) != 0; }
};

// Runs in the core stage of every slice, after the CMS step; throws CSError to reject.
using RequirementHook = std::function<void(const SliceInfo&, CodeRep&)>;

struct CoreOptions {
  RequirementHook requirement;                  // nested code: the seal's requirement
  std::optional<time_t> now;                    // verification time override (tests)
  std::vector<Bytes> extraTimestampAnchors;     // roots trusted for timestamps besides Apple's (tests)
  const std::string* expectedTeamID = nullptr;  // other slices: must equal the primary's (errSecCSSignatureInvalid)
  unsigned threads = 0;                         // page hashing threads; 0 = all cores
};

// Core validation of one slice (CDs, CMS, special slots, top directory, page hashes).
SliceInfo validateCore(CodeRep& rep, const CoreOptions& options = {});

// The file part of a code object: one Mach-O file (thin or universal) or one generic file.
class CodeFile {
 public:
  // Creation: classifies the file. Throws CSError with the creation codes (errSecCSStaticCodeNotFound, err::errnoBase +
  // errno, errSecCSBadObjectFormat, err::secInternalError). Directories are not handled here.
  static std::unique_ptr<CodeFile> open(const std::string& path, RepOptions options = {});
  // Same over bytes already in memory (fuzzing); no extended attributes.
  static std::unique_ptr<CodeFile> openMemory(std::shared_ptr<const ByteSource> src, RepOptions options = {});

  bool isMachO() const { return macho_.has_value(); }
  const MachOFile* macho() const { return macho_ ? &*macho_ : nullptr; }
  const std::string& path() const { return path_; }
  const ByteSource& source() const { return *src_; }
  // Slices to validate, primary first (a single entry for generic files).
  size_t sliceCount() const { return order_.size(); }
  // Rep for the n-th slice in validation order. Throws CSError for a malformed slice.
  std::unique_ptr<CodeRep> rep(size_t n) const;

  // Core validation of the primary slice, and of the others when allArchitectures.
  std::vector<SliceInfo> validateSlices(bool allArchitectures, const CoreOptions& options = {}) const;
  // Resource stage for code without a resource base: a bound slot 3 can never be satisfied.
  static void validateNoResourceBase(const SliceInfo& primary);
  // Strict checks: the signature covers exactly up to where it starts; then, for Mach-O, every
  // slice's __LINKEDIT ends at the end of its slice and a universal file's slices are aligned,
  // padded with zeros only, do not overlap and end the file.
  void validateStrict(const SliceInfo& primary) const;

 private:
  std::string path_;
  std::shared_ptr<const ByteSource> src_;
  std::optional<MachOFile> macho_;
  std::vector<size_t> order_;
  RepOptions options_;
};

// Full validation of a single file (no bundle): creation, core of the primary slice (and of every
// slice with kSecCSCheckAllArchitectures), the no-resource-base rule, and the strict checks with
// kSecCSStrictValidate. Throws CSError. Nested standalone files of a bundle go through here too.
void validateStandaloneFile(const std::string& path, uint32_t flags, const CoreOptions& options = {});

// Validates the code at path (a file, a bundle, or a bundle's main executable) with flags (kSecCS*
// above); errSecSuccess (0) when valid. Defined in codeobject.cpp, the layer that knows bundles.
OSStatus checkStaticValidity(const std::string& path, uint32_t flags, std::string* detail = nullptr);

// Maps an exception escaping validation to a status (CSError code, errSecAllocate, or errSecCSInternalError).
OSStatus statusOf(const std::exception& e, std::string* detail = nullptr);

}  // namespace qv::cs
