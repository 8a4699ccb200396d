// The check of the layers, run over small trees of its own: it must see an include the compiler
// resolves however it is spelled or ordered, and only those.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/qvtest.h"

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/scripts/check-layers";

// A tree with one header per layer; each test case adds one file that includes something.
const std::map<std::string, std::string> kHeaders = {
    {"base/fd.h", "#pragma once\nint fd();\n"},
    {"codesign/status.h", "#pragma once\n#include \"base/fd.h\"\nint status();\n"},
    {"signing/signer.h", "#pragma once\n#include \"codesign/status.h\"\nint sign();\n"},
    {"platform/system.h", "#pragma once\n#include \"base/fd.h\"\nint system();\n"},
    {"containers/udif.h", "#pragma once\n#include \"base/fd.h\"\nint udif();\n"},
    {"install/stage.h", "#pragma once\n#include \"platform/system.h\"\nint stage();\n"},
};

struct Case {
  const char* name;
  const char* file;     // the unit added to the tree
  const char* content;  // its text
  bool passes;
  const char* complaint;  // a piece of the report when it fails
};

std::string unitPath(const qvtest::ScratchDir& tree, const std::string& file) { return tree / ("src/" + file); }

// Writes the compile command of every unit (each with the tree as its one include root, so that
// every header can be found and only the check stands in the way) and runs the check.
qvtest::ProcessResult check(const qvtest::ScratchDir& tree, const std::vector<std::string>& units) {
  std::string commands = "[";
  for (const std::string& unit : units) {
    if (commands.size() > 1) commands += ",";
    commands += "{\"directory\": \"" + tree / "build" + "\", \"file\": \"" + unitPath(tree, unit) +
                "\", \"command\": \"" + QV_CXX_COMPILER + " -std=c++20 -I" + tree / "src" + " -o unit.o -c " +
                unitPath(tree, unit) + "\"}";
  }
  qvtest::writeFile(tree / "build/compile_commands.json", commands + "]");
  qvtest::Command cmd;
  cmd.program = kScript;
  cmd.argv = {kScript, tree / "src", tree / "build", tree / "build/layers.checked"};
  cmd.env = qvtest::currentEnvironment();
  return qvtest::runProcess(cmd);
}

TEST(LayerCheck, RefusesEveryIncludeOfALayerThatMayNotBeUsed) {
  const Case cases[] = {
      {"the phases over the platform", "install/stage.cpp", "#include \"install/stage.h\"\n", true, ""},
      {"the platform over the verifier", "platform/security.cpp",
       "#include \"platform/system.h\"\n#include \"codesign/status.h\"\n", true, ""},
      {"the signer over the verifier", "signing/signer.cpp", "#include \"signing/signer.h\"\n", true, ""},
      {"the tool over the disk image readers", "tools/verify.cpp",
       "#include \"containers/udif.h\"\n#include \"codesign/status.h\"\n", true, ""},
      {"beside: the disk image readers include the verifier", "containers/udif.cpp",
       "#include \"codesign/status.h\"\n", false, "containers/udif.cpp includes codesign/status.h"},
      {"upward: the verifier includes the disk image readers", "codesign/status.cpp",
       "#include \"containers/udif.h\"\n", false, "codesign/status.cpp includes containers/udif.h"},
      {"an include the preprocessor drops", "base/fd.cpp", "#if 0\n#include \"codesign/status.h\"\n#endif\n", true, ""},
      {"upward: the verifier includes the signer", "codesign/status.cpp", "#include \"signing/signer.h\"\n", false,
       "codesign/status.cpp includes signing/signer.h"},
      {"upward: base includes the platform", "base/fd.cpp", "#include \"platform/system.h\"\n", false,
       "base/fd.cpp includes platform/system.h"},
      {"skipping: the phases include base", "install/stage.cpp", "#include \"base/fd.h\"\n", false,
       "install/stage.cpp includes base/fd.h"},
      // The platform's header has brought base/fd.h in already, so the compiler skips the second
      // include; it is an include of the phases all the same.
      {"skipping, after a header that brought it", "install/stage.cpp",
       "#include \"install/stage.h\"\n#include \"base/fd.h\"\n", false, "install/stage.cpp includes base/fd.h"},
      {"skipping, spelled with spaces and angle brackets", "install/stage.cpp", "#  include <codesign/status.h>\n",
       false, "install/stage.cpp includes codesign/status.h"},
      {"skipping, from a header of the phases", "install/stage.cpp",
       "#include \"install/stage.h\"\n#include \"install/extra.h\"\n", false, "install/extra.h includes base/fd.h"},
      {"the phases call the system directly", "install/stage.cpp", "#include <unistd.h>\n", false,
       "install/stage.cpp includes <unistd.h>"},
      {"the phases use a test's header", "install/stage.cpp", "#include \"tests/helper.h\"\n", false,
       "install/stage.cpp includes tests/helper.h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::ScratchDir tree;
    for (const auto& [path, text] : kHeaders) qvtest::writeFile(tree / ("src/" + path), text);
    qvtest::writeFile(tree / "src/install/extra.h", "#pragma once\n#include \"base/fd.h\"\n");
    qvtest::writeFile(tree / "src/tests/helper.h", "#pragma once\n");
    qvtest::writeFile(unitPath(tree, c.file), std::string(c.content) + "int main() { return 0; }\n");
    const qvtest::ProcessResult r = check(tree, {c.file});
    EXPECT_EQ(r.status, c.passes ? 0 : 1) << r.err;
    EXPECT_EQ(qvtest::exists(tree / "build/layers.checked"), c.passes);
    if (!c.passes) {
      EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    }
  }
}

// A unit that does not compile is not a pass: the check cannot say what it includes.
TEST(LayerCheck, AUnitItCannotPreprocessFailsTheCheck) {
  qvtest::ScratchDir tree;
  qvtest::writeFile(tree / "src/install/stage.cpp", "#include \"install/missing.h\"\n");
  const qvtest::ProcessResult r = check(tree, {"install/stage.cpp"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cannot preprocess"), std::string::npos) << r.err;
  EXPECT_FALSE(qvtest::exists(tree / "build/layers.checked"));
}

}  // namespace
