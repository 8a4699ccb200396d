// Small scratch trees for bundle tests: a temporary folder that removes itself, and one-line
// helpers to lay out files, links and Info.plists inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qvtest.h"

namespace qvtest {

// An XML Info.plist with the given string keys.
std::string infoPlistXml(const std::vector<std::pair<std::string, std::string>>& strings);
// The shared corpus on this machine stores symbolic links as small regular files holding the
// link text. In a scratch copy, turns them back into links: framework structure links
// (Versions/Current and top-level entries pointing into Versions/) and every item a CodeResources
// seals as a symlink whose file content equals the sealed target. Returns how many it restored.
int restoreCorpusSymlinks(const std::string& root);
// cp -a of a corpus item (full path) into dir, made writable, links restored; returns the copy.
std::string copyCorpusItem(const std::string& source, const std::string& dir);
// Runs argv (no shell; argv[0] searched in PATH) with this process's environment and returns the
// exit status; standard output then standard error into `output` when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Rewrites a CodeResources between the signer writing it and sealing it.
using CodeResourcesEdit = std::function<std::vector<uint8_t>(std::vector<uint8_t>)>;

// DIR/Demo.app signed ad hoc by the signer: a main executable (signed through extended
// attributes), a resource and a localised one, and, with a helper edit, a helper application in
// Contents/Library/LoginItems signed before it. Each CodeResources passes through its edit, when
// there is one. Returns the application's path.
std::string signedApp(const std::string& dir, const CodeResourcesEdit& edit = {},
                      const CodeResourcesEdit& helperEdit = {});

// An XML property list dictionary in the binary form, one object per node, with an array chain
// added to the root under `key`: `levels` arrays, each holding `refs` references to the next, the
// last ones to `true`. Many levels of one reference nest deeply at five bytes a level; a few levels
// of many references describe refs^levels nodes, as a reader builds one node per reference.
std::vector<uint8_t> binaryPlistWithChain(std::span<const uint8_t> xml, const std::string& key, size_t levels,
                                          size_t refs);

}  // namespace qvtest
