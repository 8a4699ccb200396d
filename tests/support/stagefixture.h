// The frame of end-to-end tests of whole installs: signed test bundles (the ELF test host as the
// main executable, the tool two levels below the root, signed ad hoc by quorvel-codesign) and the
// checks every run is held to. Header-only because it reads the QV_* definitions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "installfixture.h"
#include "installrun.h"

namespace qvtest {

// What a signed test bundle carries besides the host and the tool.
struct Payload {
  std::string marker = "1";  // Contents/Resources/marker.txt: tells two builds apart
  int files = 1;             // Contents/Resources/payload/NNN.bin
  size_t fileBytes = 4096;
};

class InstallRunTest : public InstallTest {
 protected:
  // Signs the bundle ad hoc, nested code first (the tool is nested code and is signed through
  // extended attributes).
  static void sign(const std::string& bundle) {
    Command c;
    c.program = QV_CODESIGN_TOOL;
    c.argv = {c.program, "sign", "--deep", bundle};
    c.env = baseEnvironment("/nonexistent");
    ProcessResult r = runProcess(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A signed Sample.app inside `parent` (made if missing).
  std::string makeSignedApp(const std::string& parent, const Payload& payload = {}, SampleApp app = sampleApp()) const {
    makeDirs(parent, 0755);
    std::string bundle = makeSampleApp(parent, app);
    std::string resources = bundle + "/Contents/Resources";
    makeDirs(resources + "/payload", 0755);
    writeFile(resources + "/marker.txt", payload.marker + "\n");
    for (int i = 0; i < payload.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/payload/%03d.bin", i);
      writeRandomFile(resources + name, payload.fileBytes, static_cast<unsigned>(i));
    }
    sign(bundle);
    return bundle;
  }
  // The file an OpenGate watches: the copy opens it part way through.
  static std::string gateFile(const std::string& bundle) { return bundle + "/Contents/Resources/payload/000.bin"; }

  std::string systemDestination() const { return systemFolder() + "/Sample.app"; }
  std::string userDestination() const { return userFolder() + "/Sample.app"; }

  // A successful run: status 0, the path and a newline, nothing else; the destination equals the
  // source; no staging directory left.
  void expectInstalled(const ProcessResult& r, const std::string& destination, const std::string& sourceDigest) const {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, destination + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(treeDigest(destination), sourceDigest) << "the destination is not a copy of the source";
    std::string folder = destination.substr(0, destination.rfind('/'));
    EXPECT_EQ(stagingLeftovers(folder), std::vector<std::string>{});
  }

  // The destination exactly as before (the same item, byte for byte), and no staging directory.
  struct Before {
    std::string digest, identity;
  };
  static Before record(const std::string& destination) { return {treeDigest(destination), itemIdentity(destination)}; }
  static void expectUntouched(const std::string& destination, const Before& before) {
    EXPECT_EQ(itemIdentity(destination), before.identity) << "the destination was replaced or removed";
    EXPECT_EQ(treeDigest(destination), before.digest) << "the destination changed";
    std::string folder = destination.substr(0, destination.rfind('/'));
    EXPECT_EQ(stagingLeftovers(folder), std::vector<std::string>{});
  }
};

}  // namespace qvtest
