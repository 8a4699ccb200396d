// What a code signature says, read without validating it: identifiers, CodeDirectories, cdhashes,
// the signer's certificates, times, entitlements, requirements and the sealed resources. Nothing
// here hashes code pages or resources, so describing is fast whatever the size of the code; the
// only digests computed are those of the CodeDirectories themselves (the cdhashes).
//
// The facts are what the signature claims. Whether they hold is validation's business
// (staticcode.h, codeobject.h): a tampered file is described as readily as an intact one.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "codesign/cms.h"
#include "codesign/digest.h"
#include "codesign/requirement_blob.h"
#include "codesign/ticket.h"

namespace qv::cs {

struct CodeDirectoryFacts {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint8_t hashType = 0, hashSize = 0;
  uint32_t pageSize = 0;  // bytes; 0 means one hash over the whole signed range
  uint32_t codeSlots = 0, specialSlots = 0;
  uint64_t codeLimit = 0;
  size_t size = 0;  // bytes of the CodeDirectory blob
  Bytes cdhash;     // untruncated hash of the blob with its own algorithm
};

enum class SignatureKind { none, adhoc, cms };

struct ArchitectureFacts {
  uint32_t cputype = 0, cpusubtype = 0;             // 0 for code that is not Mach-O
  std::string cpu;                                  // "arm64", "x86_64", ...; empty for code that is not Mach-O
  std::string identifier, teamID;                   // of the best CodeDirectory; empty when absent
  std::vector<CodeDirectoryFacts> codeDirectories;  // slot order: primary, then the alternates
  size_t best = 0;                                  // index of the CodeDirectory that drives validation
  SignatureKind signature = SignatureKind::none;
  size_t signatureSize = 0;              // bytes of the CMS signature
  std::vector<std::string> authorities;  // subject common names, leaf first
  std::vector<CertificateFacts> certificates;  // the same chain: names, expiry and fingerprints
  std::optional<time_t> signingTime, timestamp;
  std::optional<std::string> entitlementsXml;
  std::optional<size_t> requirementSetSize;  // bytes of the requirement set, when there is one
  std::vector<InternalRequirement> requirements;
  std::optional<std::string> designatedRequirement;
  bool designatedImplicit = false;  // not stored; the one the platform would derive
  bool signed_() const { return !codeDirectories.empty(); }
  // Truncated cdhash of the best CodeDirectory; empty when unsigned.
  Bytes cdhash20() const;
};

struct SealedResourceFacts {
  int version = 0;  // 2 when the CodeResources has rules2/files2, else 1
  size_t rules = 0, files = 0;
};

struct SignatureFacts {
  std::string path;
  std::string mainExecutable;  // the file that carries the signature
  std::string format;          // "app bundle with Mach-O universal (x86_64 arm64)", "generic", ...
  bool bundle = false;
  // Primary first (the slice validation looks at first), then the others as validation visits them.
  std::vector<ArchitectureFacts> architectures;
  std::optional<size_t> infoPlistEntries;  // entries of the Info.plist the signature binds
  std::optional<SealedResourceFacts> sealedResources;
  TicketFacts notarizationTicket;   // the ticket stapled to a bundle, judged against every architecture
  std::vector<std::string> nested;  // nested code the resource seal names, relative to path
  const ArchitectureFacts& primary() const { return architectures.front(); }
  bool isSigned() const { return primary().signed_(); }
};

// Reads the facts of the code at path (a bundle directory, a bundle's main executable, a Mach-O or
// generic file). Throws CSError for what stops the code from being read at all: the creation
// errors of validation (errSecCSStaticCodeNotFound, errSecCSBadBundleFormat, errSecCSBadObjectFormat, err::errnoBase +
// errno) and malformed signature structures (errSecCSSignatureInvalid, errSecCSSignatureFailed). Unsigned code is
// described with SignatureKind::none.
SignatureFacts describeCode(const std::string& path);

// "runtime", "adhoc,linker-signed", ... for CodeDirectory flags; "none" for 0.
std::string codeDirectoryFlagNames(uint32_t flags);
// The flag names as a list.
std::vector<std::string> codeDirectoryFlagList(uint32_t flags);
// "sha1", "sha256", "sha256-truncated", "sha384", or "type N".
std::string hashTypeName(uint8_t type);

}  // namespace qv::cs
