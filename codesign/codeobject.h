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

#include "codesign/staticcode.h"
#include "codesign/status.h"

namespace qv::cs {

class Requirement;

struct ValidationOptions {
  uint32_t flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
  // Nested code: the requirement of the parent's seal, evaluated in the core stage of every slice
  // against that slice's best CodeDirectory and certificate chain. Not satisfied -> CSError(reqFailed).
  const Requirement* requirement = nullptr;
  std::optional<time_t> now;               // verification time override (tests)
  unsigned threads = 0;                    // resource hashing threads; 0 = all cores
  // Told each nested code object's full path and verdict as the resource walk validates it, at any
  // depth and possibly from several threads at once. For reports only: it never changes a verdict.
  std::function<void(const std::string& path, OSStatus status, const std::string& detail)> nestedVerdict;
};

// Validates the code at `path`; throws CSError with the code the framework would return.
// Errors met while creating the code object (nothing at the path: errSecCSStaticCodeNotFound; not a usable bundle:
// errSecCSBadBundleFormat; ...) are thrown too.
void validateCodeAt(const std::string& path, const ValidationOptions& options);

// A file at X/Contents/MacOS/NAME that X's Info.plist names as its executable stands for bundle X,
// as the bundle loader recognises it; returns X.
std::optional<std::string> bundleOfMainExecutable(const std::string& path);

// The same for a directory known to be a bundle.
void validateBundle(const std::string& dir, const ValidationOptions& options);

}  // namespace qv::cs
