// Runs of the quorvel-codesign binary and what its output is made of, for the tests of its commands.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "codesign_fixtures.h"

#ifndef QV_CODESIGN_TOOL
#error "QV_CODESIGN_TOOL must be defined by the test build"
#endif

namespace qvtest {

// One run of the tool with these arguments, HOME in a scratch folder. Its messages follow the
// locale: the machine's is left out, so they are English unless `locale` names one (LANG, LC_ALL,
// LC_MESSAGES as given).
inline CommandResult tool(std::vector<std::string> args, const std::map<std::string, std::string>& locale = {}) {
  ScratchDir home;
  Command c;
  c.program = QV_CODESIGN_TOOL;
  c.argv = std::move(args);
  c.argv.insert(c.argv.begin(), QV_CODESIGN_TOOL);
  c.env = currentEnvironment();
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) c.env.erase(name);
  for (const auto& [name, value] : locale) c.env[name] = value;
  c.env["HOME"] = home.path();
  return runProcess(c);
}

// One run in the tests' base environment with HOME and TMPDIR in `tmp`, so that what the run
// leaves behind in its temporary folder can be seen there.
inline CommandResult toolIn(const std::string& tmp, const std::vector<std::string>& args) {
  Command c;
  c.program = QV_CODESIGN_TOOL;
  c.argv = {QV_CODESIGN_TOOL};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = baseEnvironment(tmp);
  c.env["TMPDIR"] = tmp;
  return runProcess(c);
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
