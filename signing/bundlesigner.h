// Signing bundles the way codesign lays them out: nested code first (inside-out), each sealed in
// its parent's CodeResources by its designated requirement, then CodeResources with the default
// rules bound in special slot 3 and the Info.plist in slot 1 of the main executable's signature.
//
// A Mach-O main executable carries the signature embedded; any other main executable (an ELF
// program on Linux, or the Info.plist of a bundle without an executable) gets it as component
// files in <resource base>/_CodeSignature. Nested code that is not Mach-O and not a bundle (for
// instance an ELF helper next to the main executable) is signed through user.com.apple.cs.*
// extended attributes, as a standalone non-Mach-O file is.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <optional>
#include <string>

#include "codesign/digest.h"
#include "signing/signer.h"

namespace qv::cs {

struct BundleSignOptions {
  // Hash types, identity, CMS options, flags... The identifier is taken per code object: the
  // bundle's CFBundleIdentifier (else its name without extension), a file's name.
  SignOptions sign;
  // Sign every nested code object first. Without it nested code must already be signed.
  bool deep = false;
  // Tests: other version-2 rules (borrowed), or a version-1-only envelope.
  std::optional<plist_t> customRules2;
  bool writeV2 = true;
  // Tests: rewrites the CodeResources text of the top bundle before it is written and sealed, for
  // forms other writers might use.
  std::function<Bytes(Bytes)> editCodeResources;
};

// How a parent seals one nested code object.
struct CodeSeal {
  Bytes cdhash;             // primary slice's best CodeDirectory, truncated to 20 bytes
  std::string requirement;  // designated requirement text
};

// Signs the bundle at dir (a versioned framework is signed in its current version). Throws CSError.
CodeSeal signBundle(const std::string& dir, const BundleSignOptions& options);

// Signs any code: a directory as a bundle, a Mach-O file embedded, another file via xattrs.
CodeSeal signCodeAt(const std::string& path, const BundleSignOptions& options);

// The seal of code that is already signed: its cdhash and designated requirement (ad hoc:
// "cdhash H\"...\" or ..." over every CodeDirectory of every slice; with a certificate:
// identifier "ID" and certificate root = H"<SHA-1 of the root>"). Throws CSError (errSecCSUnsigned when
// the code is not signed at all).
CodeSeal sealOf(const std::string& path);

}  // namespace qv::cs
