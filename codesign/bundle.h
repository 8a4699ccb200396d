// Bundles as code objects: how a directory is read as a bundle (layout, Info.plist, main
// executable, resource base, where detached signature components live) and the structural
// rules strict validation applies to it.
//
// openBundle() mirrors what the framework does when it creates a static code object for a
// directory: it classifies the layout, finds the main executable, and records (without
// failing) the strict structure errors it sees on the way. Those recorded errors are only
// reported at the very end of a strict validation, smallest code first, so a bundle with both
// an unsealed root file and a modified resource reports the resource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codesign/digest.h"
#include "codesign/proplist.h"
#include "codesign/status.h"

namespace qv::cs {

enum class BundleLayout {
  deep,                // D/Contents/...: applications and most macOS bundles
  versionedFramework,  // D/Versions/Current/...: re-based at the real current version directory
  shallowResources,    // D/Resources/...: a framework version directory opened directly
  legacy,              // D/Support Files/...: obsolete
  flat,                // everything at the root
};

// What stands in for the "main executable" of the bundle.
enum class MainKind {
  executable,  // the file the Info.plist (or the bundle name) names
  infoPlist,   // no executable: the Info.plist itself is signed as a generic file
  html,        // a widget's MainHTML file
  dist,        // an installer package's single *.dist file
};

struct Bundle {
  std::string path;  // the directory as given, without a trailing '/'
  std::string root;  // the directory the bundle is read from (the real current version for frameworks)
  BundleLayout layout = BundleLayout::flat;
  std::string infoPlist;          // full path of the Info.plist, empty when there is none
  std::string resourceBase;       // full path of the resource base (Contents, the version directory, or root)
  std::string resourcesDirRel;    // "Resources/" or "" (flat), relative to the resource base
  std::string mainExecutable;     // full path of the main executable (or its stand-in, see mainKind)
  std::string mainExecutableRel;  // the same relative to the resource base; empty when it lies outside it
  MainKind mainKind = MainKind::executable;
  bool mainIsMachO = false;    // sniffed at setup: Mach-O (or universal) vs generic file
  std::string metaDir;         // resourceBase + "/_CodeSignature"
  std::string versionsDir;     // versioned frameworks: <path>/Versions; empty otherwise
  std::string currentVersion;  // versioned frameworks: the directory name Versions/Current resolves to
  PlistPtr info;               // the parsed Info.plist dictionary (plist_t), null when none or unreadable
  // Strict structure errors found so far; the smallest is thrown by throwRecordedErrors().
  std::set<OSStatus> recorded;
};

// Creates the bundle view of directory `dir`: its layout, Info.plist, main executable and resource
// base, as the bundle loader finds them. Throws CSError with errSecCSStaticCodeNotFound (nothing at `dir`, or the
// current framework version unusable), errSecCSBadBundleFormat (not a usable bundle), errSecCSAmbiguousBundleFormat
// (realpath failure while comparing framework files) or err::errnoBase + errno. Never checks signatures.
Bundle openBundle(const std::string& dir);

// Where the bundle at `dir` keeps its Info.plist, as the bundle loader lays bundles out
// (Contents/Info.plist, Resources/Info.plist for a shallow framework, Support Files/Info.plist,
// Info.plist at the root); empty when there is none. The one rule every layer asks.
std::string infoPlistPath(const std::string& dir);

// The bytes of the Info.plist as special slot 1 sees them. Records errSecCSRegularFile when the Info.plist is
// not a regular file; returns nullopt when the bundle has no Info.plist. A file that exists but
// cannot be read throws errSecCSInvalidSymlink (the framework's choice for this case).
std::optional<Bytes> loadInfoPlist(Bundle& bundle);

// Strict check of the _CodeSignature directory: every entry must be a regular file (throws
// errSecCSUnsealedAppRoot otherwise) named after a component this validation actually used (`used`, file names as
// componentName in blobs.h gives them); an empty CodeSignature file is always tolerated. Other names
// record errSecCSUnsealedAppRoot.
void checkMetaDirectory(Bundle& bundle, const std::set<std::string>& used);

// Throws the smallest recorded strict error, if any.
void throwRecordedErrors(const Bundle& bundle);

// True when the path names a directory (following symlinks), i.e. would be opened as a bundle.
bool isDirectoryPath(const std::string& path);

// A string value from the Info.plist dictionary, if the key holds a string.
std::optional<std::string> infoString(const Bundle& bundle, const char* key);

}  // namespace qv::cs
