// Small scratch trees for bundle tests: a temporary folder that removes itself, and one-line
// helpers to lay out files, links and Info.plists inside it.
#pragma once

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

}  // namespace qvtest
