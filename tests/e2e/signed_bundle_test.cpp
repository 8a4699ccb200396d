// Bundles signed by our own signer (quorvel-codesign sign --deep) verify valid with
// quorvel-codesign verify, and each tampering of a copy gives the code the framework would give.
// The bundle carries what real applications carry: an ELF or Mach-O main executable, a versioned
// framework with Versions/ links, a Mach-O helper, an ELF helper signed through extended
// attributes, a plug-in bundle, localised resources and a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/bundlefix.h"
#include "support/codesign_fixtures.h"
#include "support/pki.h"

namespace {

std::string g_bin;  // prebuilt binaries shared by every case

std::string infoPlist(const std::string& exe, const std::string& id) {
  return qvtest::infoPlistXml({{"CFBundleExecutable", exe}, {"CFBundleIdentifier", id}});
}

void copyFile(const std::string& from, const std::string& to, unsigned mode = 0755) {
  qvtest::writeFile(to, qvtest::readFile(from), mode);
}

// Verifies with the real tool and returns the status it names (0 = valid).
long verifyCode(const std::string& path, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {QV_CODESIGN_TOOL, "verify", "-v", path});
  std::string out;
  int status = qvtest::run(argv, &out);
  if (out.find(path + ": valid") != std::string::npos) {
    EXPECT_EQ(status, 0) << out;
    return 0;
  }
  EXPECT_NE(status, 0) << out;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("OSStatus (-?[0-9]+)"))) return std::stol(m[1]);
  ADD_FAILURE() << "no status in: " << out;
  return 1;
}

void signDeep(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{QV_CODESIGN_TOOL, "sign", "--deep"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  std::string out;
  ASSERT_EQ(qvtest::run(argv, &out), 0) << out;
}

void makeFramework(const std::string& fw) {
  qvtest::writeFile(fw + "/Versions/A/Resources/Info.plist", infoPlist("Kit", "com.quorvel.kit"));
  qvtest::writeFile(fw + "/Versions/A/Resources/kit.txt", "framework resource\n");
  copyFile(g_bin + "/kit.dylib", fw + "/Versions/A/Kit");
  qvtest::makeSymlink("A", fw + "/Versions/Current");
  qvtest::makeSymlink("Versions/Current/Kit", fw + "/Kit");
  qvtest::makeSymlink("Versions/Current/Resources", fw + "/Resources");
}

// An unsigned application; `machoMain` picks the main executable's format.
void makeApp(const std::string& app, bool machoMain) {
  const std::string c = app + "/Contents";
  qvtest::writeFile(c + "/Info.plist", infoPlist("Demo", "com.quorvel.demo"));
  qvtest::writeFile(c + "/PkgInfo", "APPL????");
  copyFile(machoMain ? g_bin + "/main.macho" : std::string(QV_TEST_HOST), c + "/MacOS/Demo");
  copyFile(QV_TEST_HOST, c + "/MacOS/elfhelper");
  copyFile(g_bin + "/tool.macho", c + "/Helpers/tool");
  qvtest::writeFile(c + "/Resources/a.txt", "alpha\n");
  qvtest::writeFile(c + "/Resources/b.txt", "beta\n");
  qvtest::writeFile(c + "/Resources/data/deep/c.bin", std::string(70000, 'c'));
  qvtest::writeFile(c + "/Resources/en.lproj/Localizable.strings", "\"hi\" = \"hi\";\n");
  qvtest::writeFile(c + "/Resources/de.lproj/Localizable.strings", "\"hi\" = \"hallo\";\n");
  qvtest::writeFile(c + "/Resources/Base.lproj/Main.txt", "base\n");
  qvtest::makeSymlink("a.txt", c + "/Resources/link.txt");
  makeFramework(c + "/Frameworks/Kit.framework");
  qvtest::writeFile(c + "/PlugIns/Ext.plugin/Contents/Info.plist", infoPlist("Ext", "com.quorvel.ext"));
  copyFile(QV_TEST_HOST, c + "/PlugIns/Ext.plugin/Contents/MacOS/Ext");
  qvtest::writeFile(c + "/PlugIns/Ext.plugin/Contents/Resources/p.txt", "plug-in\n");
  qvtest::writeFile(c + "/Library/LoginItems/Agent.app/Contents/Info.plist", infoPlist("Agent", "com.quorvel.agent"));
  copyFile(g_bin + "/tool.macho", c + "/Library/LoginItems/Agent.app/Contents/MacOS/Agent");
  qvtest::writeFile(c + "/Library/LoginItems/Agent.app/Contents/Resources/en.lproj/Agent.strings", "\"a\" = \"b\";\n");
}

class SignedBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static qvtest::ScratchDir bins;
    g_bin = bins.path();
    qvtest::linkMachO(g_bin, "arm64", qvtest::sampleProgram(5000), g_bin + "/main.macho");
    qvtest::linkMachO(g_bin, "arm64", qvtest::sampleProgram(100), g_bin + "/tool.macho");
    qvtest::linkMachO(g_bin, "x86_64", "int kit(void) { return 7; }\n", g_bin + "/kit.dylib", true);
    // The same helper without any signature: lld signs x86_64 output only when asked.
    auto cc = qvtest::runCommand(
        {"clang-14", "-target", "x86_64-apple-macos11", "-c", "-x", "c", "/dev/null", "-o", g_bin + "/empty.o"});
    ASSERT_EQ(cc.status, 0) << cc.err;
    auto ld = qvtest::runCommand({"ld64.lld-14", "-arch", "x86_64", "-platform_version", "macos", "11.0", "11.0",
                                  "-dylib", "-no_adhoc_codesign", "-o", g_bin + "/unsigned.dylib", g_bin + "/empty.o"});
    ASSERT_EQ(ld.status, 0) << ld.err;
    for (bool macho : {false, true}) {
      std::string app = g_bin + (macho ? "/macho/Demo.app" : "/elf/Demo.app");
      makeApp(app, macho);
      signDeep(app);
    }
  }

  // A scratch copy (cp -a keeps links and extended attributes) of the signed application.
  std::string copyOf(bool macho = false) {
    std::string app = scratch_ / "Demo.app";
    std::string src = g_bin + (macho ? "/macho/Demo.app" : "/elf/Demo.app");
    EXPECT_EQ(qvtest::run({"cp", "-a", src, app}), 0);
    return app;
  }

  qvtest::ScratchDir scratch_;
};

void flipByte(const std::string& path, long offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset < 0 ? 0 : offset, offset < 0 ? std::ios::end : std::ios::beg);
  if (offset < 0) f.seekg(offset, std::ios::end);
  char ch;
  auto pos = f.tellg();
  f.read(&ch, 1);
  f.seekp(pos);
  ch = static_cast<char>(ch ^ 0x5a);
  f.write(&ch, 1);
}

}  // namespace

TEST_F(SignedBundle, IntactCopiesAndNestedCodeVerify) {
  for (bool macho : {false, true}) {
    SCOPED_TRACE(macho ? "Mach-O main executable" : "ELF main executable");
    qvtest::ScratchDir s;
    std::string app = s / "Demo.app";
    ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + (macho ? "/macho/Demo.app" : "/elf/Demo.app"), app}), 0);
    EXPECT_EQ(verifyCode(app), 0);
    for (const char* nested : {"Contents/Frameworks/Kit.framework", "Contents/Helpers/tool", "Contents/MacOS/elfhelper",
                               "Contents/PlugIns/Ext.plugin", "Contents/Library/LoginItems/Agent.app"})
      EXPECT_EQ(verifyCode(app + "/" + nested), 0) << nested;
  }
  // Where the signature lives: detached files for the ELF main executable, embedded for Mach-O.
  struct stat st;
  EXPECT_EQ(::stat((g_bin + "/elf/Demo.app/Contents/_CodeSignature/CodeDirectory").c_str(), &st), 0);
  EXPECT_NE(::stat((g_bin + "/macho/Demo.app/Contents/_CodeSignature/CodeDirectory").c_str(), &st), 0);
}

TEST_F(SignedBundle, Tamperings) {
  struct Case {
    const char* what;
    void (*apply)(const std::string& app);
    long expected;
  };
  const std::vector<Case> cases = {
      {"resource changed", [](const std::string& a) { qvtest::writeFile(a + "/Contents/Resources/a.txt", "ALPHA\n"); },
       -67054},
      {"deep resource changed",
       [](const std::string& a) { flipByte(a + "/Contents/Resources/data/deep/c.bin", 65536); }, -67054},
      {"resource added", [](const std::string& a) { qvtest::writeFile(a + "/Contents/Resources/new.txt", "x"); },
       -67054},
      {"resource added at Contents top level",
       [](const std::string& a) { qvtest::writeFile(a + "/Contents/new.txt", "x"); }, -67054},
      {"AppleDouble file added",
       [](const std::string& a) { qvtest::writeFile(a + "/Contents/Resources/._a.txt", "x"); }, -67054},
      {"resource removed", [](const std::string& a) { ::unlink((a + "/Contents/Resources/b.txt").c_str()); }, -67054},
      {"resource turned into a symlink",
       [](const std::string& a) {
         ::unlink((a + "/Contents/Resources/b.txt").c_str());
         qvtest::makeSymlink("a.txt", a + "/Contents/Resources/b.txt");
       },
       -67054},
      {"resource turned into a folder",
       [](const std::string& a) {
         ::unlink((a + "/Contents/Resources/b.txt").c_str());
         qvtest::writeFile(a + "/Contents/Resources/b.txt/inner", "beta\n");
       },
       -67054},
      {"sealed symlink retargeted",
       [](const std::string& a) {
         ::unlink((a + "/Contents/Resources/link.txt").c_str());
         qvtest::makeSymlink("b.txt", a + "/Contents/Resources/link.txt");
       },
       -67054},
      {"optional localised resource removed",
       [](const std::string& a) { ::unlink((a + "/Contents/Resources/de.lproj/Localizable.strings").c_str()); }, 0},
      {"Base.lproj resource removed (not optional)",
       [](const std::string& a) { ::unlink((a + "/Contents/Resources/Base.lproj/Main.txt").c_str()); }, -67054},
      {"Info.plist changed",
       [](const std::string& a) {
         qvtest::writeFile(a + "/Contents/Info.plist", infoPlist("Demo", "com.quorvel.other"));
       },
       -67030},
      {"CodeResources changed",
       [](const std::string& a) {
         std::string p = a + "/Contents/_CodeSignature/CodeResources";
         qvtest::writeFile(p, qvtest::readFile(p) + "\n");
       },
       -67023},
      {"CodeResources removed",
       [](const std::string& a) { ::unlink((a + "/Contents/_CodeSignature/CodeResources").c_str()); }, -67023},
      {"main executable changed", [](const std::string& a) { flipByte(a + "/Contents/MacOS/Demo", 100); }, -67061},
      {"nested framework binary changed",
       [](const std::string& a) { flipByte(a + "/Contents/Frameworks/Kit.framework/Versions/A/Kit", 64); }, -67061},
      {"nested framework resource changed",
       [](const std::string& a) {
         qvtest::writeFile(a + "/Contents/Frameworks/Kit.framework/Versions/A/Resources/kit.txt", "changed\n");
       },
       -67054},
      {"nested framework signature changed",
       [](const std::string& a) {
         std::string p = a + "/Contents/Frameworks/Kit.framework/Versions/A/_CodeSignature/CodeResources";
         qvtest::writeFile(p, qvtest::readFile(p) + " ");
       },
       -67023},
      {"nested framework re-signed: its seal's requirement fails",
       [](const std::string& a) {
         qvtest::writeFile(a + "/Contents/Frameworks/Kit.framework/Versions/A/Resources/kit.txt", "changed\n");
         signDeep(a + "/Contents/Frameworks/Kit.framework");
       },
       -67021},
      {"nested Mach-O helper unsigned",
       [](const std::string& a) { copyFile(g_bin + "/unsigned.dylib", a + "/Contents/Helpers/tool"); }, -67062},
      {"nested ELF helper lost its attributes",
       [](const std::string& a) {
         // A fresh file, as an extractor that drops extended attributes writes it.
         ::unlink((a + "/Contents/MacOS/elfhelper").c_str());
         copyFile(QV_TEST_HOST, a + "/Contents/MacOS/elfhelper");
       },
       -67062},
      {"framework Versions/Current replaced by a real folder",
       [](const std::string& a) {
         std::string v = a + "/Contents/Frameworks/Kit.framework/Versions";
         ::unlink((v + "/Current").c_str());
         ASSERT_EQ(qvtest::run({"cp", "-a", v + "/A", v + "/Current"}), 0);
       },
       -67008},
      {"framework: another version that does not hold up",
       [](const std::string& a) {
         std::string v = a + "/Contents/Frameworks/Kit.framework/Versions";
         ASSERT_EQ(qvtest::run({"cp", "-a", v + "/A", v + "/B"}), 0);
         qvtest::writeFile(v + "/B/Resources/kit.txt", "old version\n");
       },
       -67009},
      {"nested app's resource changed",
       [](const std::string& a) {
         qvtest::writeFile(a + "/Contents/Library/LoginItems/Agent.app/Contents/Resources/en.lproj/Agent.strings", "x");
       },
       -67054},
      {"signature components from both the executable and _CodeSignature",
       [](const std::string& a) {
         const uint8_t emptySet[] = {0xfa, 0xde, 0x0c, 0x01, 0, 0, 0, 12, 0, 0, 0, 0};
         ASSERT_EQ(::setxattr((a + "/Contents/MacOS/Demo").c_str(), "user.com.apple.cs.CodeRequirements", emptySet,
                              sizeof emptySet, 0),
                   0);
       },
       -67061},
      {"extra file next to Contents", [](const std::string& a) { qvtest::writeFile(a + "/README.txt", "x"); }, -67014},
      {"extra file in _CodeSignature",
       [](const std::string& a) { qvtest::writeFile(a + "/Contents/_CodeSignature/notes", "x"); }, -67014},
      {"unused component file in _CodeSignature",
       [](const std::string& a) {
         qvtest::writeFile(a + "/Contents/_CodeSignature/CodeEntitlements", "\xfa\xde\x71\x71");
       },
       -67014},
      {"FIFO inside the resources",
       [](const std::string& a) { ASSERT_EQ(::mkfifo((a + "/Contents/Resources/pipe").c_str(), 0644), 0); }, -67016},
      {"symlinked .DS_Store",
       [](const std::string& a) { qvtest::makeSymlink("a.txt", a + "/Contents/Resources/.DS_Store"); }, -67012},
      {"Finder .DS_Store file added (omitted by the rules)",
       [](const std::string& a) { qvtest::writeFile(a + "/Contents/Resources/.DS_Store", "finder"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScratchDir s;
    std::string app = s / "Demo.app";
    ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + "/elf/Demo.app", app}), 0);
    c.apply(app);
    EXPECT_EQ(verifyCode(app), c.expected);
  }
}

// Something other than a regular file where the verifier expects one of a signed bundle's files,
// or a sparse 2 GiB file there. Nothing may block and nothing may be read whole: a FIFO or socket
// gets the verdict a missing file of that role gets (inside the sealed resources, the walk's rule
// for special files), the sparse file the verdict an unparsable one gets. Each run is bounded by a
// generous timeout, so a run that blocks fails the case instead of hanging the suite.
TEST_F(SignedBundle, SpecialFilesWhereRegularFilesBelong) {
  enum class Stand { missing, garbage, fifo, socket, sparse };
  auto place = [](const std::string& path, Stand stand) {
    ::unlink(path.c_str());
    switch (stand) {
      case Stand::missing:
        return;
      case Stand::garbage:
        qvtest::writeFile(path, "not what this file should hold\n");
        return;
      case Stand::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        return;
      case Stand::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path) << path;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);  // the socket file stays, with nobody listening
        return;
      }
      case Stand::sparse: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
        ::close(fd);
        return;
      }
    }
  };
  struct Role {
    const char* what;
    const char* path;  // in the signed application (ELF main executable: detached signature files)
    long missing;      // the verdict when the file is missing; FIFOs and sockets get it too
    long unparsable;   // the verdict for garbage in its place; the sparse file gets it too (0: not tried)
  };
  const std::vector<Role> roles = {
      {"Info.plist", "Contents/Info.plist", -67030, -67030},
      {"CodeResources", "Contents/_CodeSignature/CodeResources", -67023, -67023},
      {"detached CodeDirectory", "Contents/_CodeSignature/CodeDirectory", -67062, -67061},
      {"detached requirements", "Contents/_CodeSignature/CodeRequirements", -67061, -67061},
      // With no executable the Info.plist stands in for it, and the detached signature does not fit it.
      {"main executable", "Contents/MacOS/Demo", -67061, 0},
      {"nested plug-in's Info.plist", "Contents/PlugIns/Ext.plugin/Contents/Info.plist", -67030, -67030},
  };
  const std::vector<std::string> bounded{"timeout", "-s", "KILL", "60"};
  for (const Role& role : roles) {
    for (Stand stand : {Stand::missing, Stand::garbage, Stand::fifo, Stand::socket, Stand::sparse}) {
      const bool parse = stand == Stand::garbage || stand == Stand::sparse;
      if (parse && role.unparsable == 0) continue;
      SCOPED_TRACE(std::string(role.what) + ", stand " + std::to_string(static_cast<int>(stand)));
      qvtest::ScratchDir s;
      std::string app = s / "Demo.app";
      ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + "/elf/Demo.app", app}), 0);
      place(app + "/" + role.path, stand);
      EXPECT_EQ(verifyCode(app, bounded), parse ? role.unparsable : role.missing);
    }
  }
  // Inside the sealed resources a special file is refused as such, whatever it replaced.
  for (const char* path : {"Contents/Helpers/tool", "Contents/Resources/a.txt"}) {
    for (Stand stand : {Stand::fifo, Stand::socket}) {
      SCOPED_TRACE(std::string(path) + ", stand " + std::to_string(static_cast<int>(stand)));
      qvtest::ScratchDir s;
      std::string app = s / "Demo.app";
      ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + "/elf/Demo.app", app}), 0);
      place(app + "/" + path, stand);
      EXPECT_EQ(verifyCode(app, bounded), -67016);
    }
  }
}

TEST_F(SignedBundle, MachOMainExecutableTamperings) {
  std::string app = copyOf(true);
  flipByte(app + "/Contents/MacOS/Demo", 5000);
  EXPECT_EQ(verifyCode(app), -67061);
  std::string again = scratch_ / "Again.app";
  ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + "/macho/Demo.app", again}), 0);
  // Bytes appended after the signature fall outside __LINKEDIT: strict structure check.
  std::ofstream(again + "/Contents/MacOS/Demo", std::ios::app | std::ios::binary) << "trailing";
  EXPECT_EQ(verifyCode(again), -67010);
}

TEST_F(SignedBundle, OnlyLinkerSignedMainExecutable) {
  // ld64.lld's own ad hoc signature has no resource seal: fine alone, not for a bundle.
  std::string app = scratch_ / "Linked.app";
  qvtest::writeFile(app + "/Contents/Info.plist", infoPlist("Linked", "com.quorvel.linked"));
  copyFile(g_bin + "/main.macho", app + "/Contents/MacOS/Linked");
  copyFile(g_bin + "/main.macho", scratch_ / "Linked");
  EXPECT_EQ(verifyCode(scratch_ / "Linked"), 0);
  EXPECT_EQ(verifyCode(app), -67056);
  // Named by its main executable's path, the bundle is still what is checked.
  EXPECT_EQ(verifyCode(app + "/Contents/MacOS/Linked"), -67056);
}

TEST_F(SignedBundle, UnreadableFolderForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  std::string app = copyOf();
  qvtest::writeFile(app + "/Contents/Resources/private/secret.txt", "x");
  signDeep(app);
  ASSERT_EQ(qvtest::run({"chmod", "-R", "a+rX", scratch_.path()}), 0);
  const std::vector<std::string> nobody{"setpriv",        "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "env",           "HOME=" + scratch_.path()};
  EXPECT_EQ(verifyCode(app, nobody), 0);
  ASSERT_EQ(::chmod((app + "/Contents/Resources/private").c_str(), 0700), 0);
  EXPECT_EQ(verifyCode(app, nobody), -67060);
}

TEST_F(SignedBundle, CertificateSignatureFromTheCommandLine) {
  const auto& pki = qvtest::testPki();
  std::string app = copyOf(true);
  signDeep(app, {"--identity", pki.leaf.keyPem, pki.leaf.chainPem, "--hash", "sha1,sha256"});
  EXPECT_EQ(verifyCode(app), 0);
  EXPECT_EQ(verifyCode(app + "/Contents/Frameworks/Kit.framework"), 0);
  std::string seals = qvtest::readFile(app + "/Contents/_CodeSignature/CodeResources");
  EXPECT_NE(seals.find("identifier \"com.quorvel.kit\" and certificate root = H\""), std::string::npos);
  EXPECT_NE(seals.find("<key>hash</key>"), std::string::npos) << "SHA-1 digests next to SHA-256 ones";
  // A framework signed ad hoc in its place no longer meets the certificate requirement.
  signDeep(app + "/Contents/Frameworks/Kit.framework");
  EXPECT_EQ(verifyCode(app), -67021);
}

// -v and --json name every difference, each under the nested code it belongs to, in the form the
// path was given (relative here), while the verdict stays the first problem in walk order: the
// framework (Contents/Frameworks) comes before Contents/PlugIns and Contents/Resources.
TEST_F(SignedBundle, EveryDifferenceNamed) {
  const std::string app = copyOf();
  const std::string c = app + "/Contents";
  qvtest::writeFile(c + "/Resources/a.txt", "ALPHA\n");
  qvtest::writeFile(c + "/Resources/new.txt", "new\n");
  ASSERT_EQ(::unlink((c + "/Resources/b.txt").c_str()), 0);
  ::unlink((c + "/Resources/link.txt").c_str());
  qvtest::makeSymlink("b.txt", c + "/Resources/link.txt");
  qvtest::writeFile(c + "/Frameworks/Kit.framework/Versions/A/Resources/kit.txt", "changed\n");
  qvtest::writeFile(c + "/PlugIns/Ext.plugin/Contents/Resources/q.txt", "added\n");

  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "-C", scratch_.path(), QV_CODESIGN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::runCommand(argv);
  };
  const auto plain = run({"verify", "--json", "Demo.app"});
  const nlohmann::json j = nlohmann::json::parse(plain.out);
  EXPECT_EQ(j["status"], -67054) << plain.out;

  struct Want {
    const char* kind;
    const char* path;
    const char* subcomponent;  // null: the app itself
  };
  const Want want[] = {
      {"modified", "Demo.app/Contents/Resources/a.txt", nullptr},
      {"missing", "Demo.app/Contents/Resources/b.txt", nullptr},
      {"modified", "Demo.app/Contents/Resources/link.txt", nullptr},
      {"added", "Demo.app/Contents/Resources/new.txt", nullptr},
      {"modified", "Demo.app/Contents/Frameworks/Kit.framework/Versions/A/Resources/kit.txt",
       "Demo.app/Contents/Frameworks/Kit.framework"},
      {"added", "Demo.app/Contents/PlugIns/Ext.plugin/Contents/Resources/q.txt",
       "Demo.app/Contents/PlugIns/Ext.plugin"},
  };
  ASSERT_TRUE(j["differences"].is_array()) << plain.out;
  ASSERT_EQ(j["differences"].size(), std::size(want)) << j["differences"].dump(1);
  for (size_t i = 0; i < std::size(want); ++i) {
    const nlohmann::json& d = j["differences"][i];
    EXPECT_EQ(d["kind"], want[i].kind) << i;
    EXPECT_EQ(d["path"], want[i].path) << i;
    if (want[i].subcomponent) {
      EXPECT_EQ(d["subcomponent"], want[i].subcomponent) << i;
    } else {
      EXPECT_TRUE(d["subcomponent"].is_null()) << i;
    }
  }
  EXPECT_TRUE(j["requirementFailure"].is_null());

  // The text form lists the same, with codesign's "In subcomponent" lines; the verdict is the same
  // with or without -v, and the same as the framework's own.
  const auto verbose = run({"verify", "-v", "Demo.app"});
  const auto quiet = run({"verify", "Demo.app"});
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_NE(quiet.out.find("OSStatus -67054"), std::string::npos) << quiet.out;
#define QV_ERR "quorvel-codesign: "
  for (const char* line :
       {QV_ERR "Demo.app: file modified: Demo.app/Contents/Resources/a.txt\n",
        QV_ERR "Demo.app: file missing: Demo.app/Contents/Resources/b.txt\n",
        QV_ERR "Demo.app: file added: Demo.app/Contents/Resources/new.txt\n",
        QV_ERR "Demo.app: In subcomponent: Demo.app/Contents/Frameworks/Kit.framework\n" QV_ERR
               "Demo.app: file modified: Demo.app/Contents/Frameworks/Kit.framework/Versions/A/Resources/kit.txt\n",
        QV_ERR "Demo.app: nested Demo.app/Contents/Frameworks/Kit.framework: "})
#undef QV_ERR
    EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
  EXPECT_EQ(verbose.err.find(scratch_.path()), std::string::npos) << "paths stay relative:\n" << verbose.err;

  // An intact copy: no differences, in either form.
  qvtest::ScratchDir other;
  ASSERT_EQ(qvtest::run({"cp", "-a", g_bin + "/elf/Demo.app", other / "Demo.app"}), 0);
  const auto intact = qvtest::runCommand({QV_CODESIGN_TOOL, "verify", "--json", other / "Demo.app"});
  const nlohmann::json k = nlohmann::json::parse(intact.out);
  EXPECT_EQ(k["valid"], true);
  EXPECT_EQ(k["differences"], nlohmann::json::array());
  EXPECT_TRUE(k["requirementFailure"].is_null());
}
