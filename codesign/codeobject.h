// Full static validation of code on disk, whatever it is: a bundle directory (its main executable,
// its sealed resources and every nested code object inside them, then the strict structure checks),
// or a single file (a Mach-O file or a generic file signed through extended attributes).
//
// Order, as the framework does it: core validation of every slice of the main executable, then
// resources and nested code once, then the strict stage (the _CodeSignature scan, the structure
// errors recorded while opening the bundle, smallest code first, then the main executable's own
// strict checks, CodeFile::validateStrict). The first thrown error is the result.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "codesign/diagnostics.h"
#include "codesign/digest.h"
#include "codesign/resource_directory.h"
#include "codesign/staticcode.h"
#include "codesign/status.h"

namespace qv::cs {

class Requirement;

struct ValidationOptions {
  uint32_t flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
  // Nested code: the requirement of the parent's seal, evaluated in the core stage of every slice
  // against that slice's best CodeDirectory and certificate chain. Not satisfied -> CSError(reqFailed).
  const Requirement* requirement = nullptr;
  std::optional<time_t> now;  // verification time override (tests)
  unsigned threads = 0;       // resource hashing threads; 0 = all cores
  // Told each nested code object's full path and verdict as the resource walk validates it, at any
  // depth and possibly from several threads at once. For reports only: it never changes a verdict.
  std::function<void(const std::string& path, OSStatus status, const std::string& detail)> nestedVerdict;
  // Reports: collects every added, modified and missing resource at any depth and the clause of a
  // requirement that failed (see diagnostics.h). With it the resource walk goes on past the problem
  // that decides the verdict; the verdict stays the same. Null: nothing is collected, at no cost.
  Diagnostics* diagnostics = nullptr;
  // Reports: how results name the code at the path; empty: the path as given. Set by the walk for
  // nested code, so that its paths keep the form the caller gave the top code (relative stays
  // relative), together with `nested`.
  std::string shownPath;
  bool nested = false;
};

// Validates the code at `path`; throws CSError with the code the framework would return.
// Errors met while creating the code object (nothing at the path: errSecCSStaticCodeNotFound; not a usable bundle:
// errSecCSBadBundleFormat; ...) are thrown too.
void validateCodeAt(const std::string& path, const ValidationOptions& options);

// A file that is the main executable of a bundle stands for that bundle, as the bundle loader
// recognises it: the bundle is the file's folder (X for X/Contents/MacOS/NAME), and it counts when
// that bundle's own executable lookup finds the same file. A folder without Contents must also hold
// an Info.plist with at least one entry, or any folder with a file named like it would pass.
// Returns the bundle's path.
std::optional<std::string> bundleOfMainExecutable(const std::string& path);

// The same for a directory known to be a bundle.
void validateBundle(const std::string& dir, const ValidationOptions& options);

// What a CodeResources file must hash to: the special slot for the resource directory of the best
// CodeDirectory, in its hash type.
struct ResourceDirectorySeal {
  uint8_t hashType;
  const Bytes& digest;
};

// Reads the CodeResources file at `path` in pieces, never whole, through the streaming reader and
// its budget. With a seal, the bytes are compared with it before anything is parsed. Throws CSError:
// err::resourceDirectoryFailed when the file is missing, over kMaxCodeResourcesSize or does not
// match the seal; err::badDictionaryFormat when it is no property list dictionary, or one the
// readers refuse (over their budget, nested too deeply); errno codes for failed reads.
ResourceDirectory readResourceDirectory(const std::string& path, const ResourceDirectorySeal* seal);

}  // namespace qv::cs
