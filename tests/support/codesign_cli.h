// Runs of the quorvel-codesign binary and what its output is made of, for the tests of its commands.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "codesign_fixtures.h"

#ifndef QV_CODESIGN_TOOL
#error "QV_CODESIGN_TOOL must be defined by the test build"
#endif

namespace qvtest {

// One run of the tool with these arguments, HOME in a scratch folder.
inline CommandResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), QV_CODESIGN_TOOL);
  return runCommand(args);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One JSON value per line; anything but JSON on a line throws, which fails the test.
inline std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  for (const std::string& line : lines(out)) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

}  // namespace qvtest
