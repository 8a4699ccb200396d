// quorvel-codesign on archives as apps are shipped: a zip made the way macOS makes one (symbolic
// links for the framework versions, AppleDouble members for extended attributes) verifies as the
// folder does, tampering shows through, and hostile archives are refused without leaving anything
// behind. The archives are written here with libarchive, member by member. Without libarchive on
// the machine, folders and files are still checked and archives fail with a clear error.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>

#include "support/bundlefix.h"
#include "support/codesign_fixtures.h"

namespace bt = qvtest;
namespace fs = std::filesystem;

namespace {

const std::string kTool = QV_CODESIGN_TOOL;

struct Member {
  enum Kind { file, dir, symlink, hardlink };
  std::string name;
  Kind kind = file;
  std::string data{};  // contents, or the link's target
  unsigned mode = 0644;
};

// Writes the members in order; `format` is zip, tar, tgz or txz.
void writeArchive(const std::string& path, const std::string& format, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == "tgz") archive_write_add_filter_gzip(a);
    if (format == "txz") archive_write_add_filter_xz(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.kind) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_size(e, la_int64_t(m.data.size()));
        break;
      case Member::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
    }
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << m.name << ": " << archive_error_string(a);
    if (m.kind == Member::file && !m.data.empty()) {
      ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()), la_ssize_t(m.data.size()));
    }
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Every item below dir as members named prefix/..., folders before their contents; links kept.
std::vector<Member> treeMembers(const std::string& dir, const std::string& prefix) {
  std::vector<Member> out{{prefix, Member::dir}};
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    const std::string name = prefix + "/" + p.lexically_relative(dir).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) out.push_back({name, Member::symlink, fs::read_symlink(p).string()});
    else if (S_ISDIR(st.st_mode)) out.push_back({name, Member::dir});
    else out.push_back({name, Member::file, bt::readFile(p.string()), unsigned(st.st_mode & 0777)});
  }
  return out;
}

void put32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xff));
}
void put16(std::string& b, uint16_t v) {
  b.push_back(char(v >> 8));
  b.push_back(char(v & 0xff));
}

// An AppleDouble file as the platform's copy routine writes it: Finder info followed by the
// extended attributes, then an empty resource fork.
std::string appleDouble(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string entries;
  size_t entriesSize = 0;
  for (auto& [name, value] : attrs) entriesSize += (11 + name.size() + 1 + 3) & ~size_t(3);
  const size_t dataStart = 120 + entriesSize;
  size_t dataLen = 0;
  for (auto& [name, value] : attrs) {
    put32(entries, uint32_t(dataStart + dataLen));
    put32(entries, uint32_t(value.size()));
    put16(entries, 0);
    entries.push_back(char(name.size() + 1));
    entries += name;
    entries.push_back('\0');
    while (entries.size() % 4) entries.push_back('\0');
    dataLen += value.size();
  }
  const size_t total = dataStart + dataLen;
  std::string b;
  put32(b, 0x00051607);
  put32(b, 0x00020000);
  b.append(16, '\0');
  put16(b, 2);
  put32(b, 9), put32(b, 50), put32(b, uint32_t(total - 50));
  put32(b, 2), put32(b, uint32_t(total)), put32(b, 0);
  b.append(32 + 2, '\0');  // Finder info, padding
  put32(b, 0x41545452);
  put32(b, 0);
  put32(b, uint32_t(total));
  put32(b, uint32_t(dataStart));
  put32(b, uint32_t(dataLen));
  b.append(12, '\0');
  put16(b, 0);
  put16(b, uint16_t(attrs.size()));
  b += entries;
  for (auto& [name, value] : attrs) b += value;
  return b;
}

struct Run {
  int status;
  std::string out, err;
};

// Runs the tool with TMPDIR pointing at tmp, so what it leaves behind can be seen.
Run tool(const std::string& tmp, const std::vector<std::string>& args) {
  qvtest::Command c;
  c.program = kTool;
  c.argv = {kTool};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = qvtest::baseEnvironment(tmp);
  c.env["TMPDIR"] = tmp;
  auto r = qvtest::runProcess(c);
  return {r.status, r.out, r.err};
}

bool emptyDir(const std::string& dir) { return fs::is_empty(dir); }

class CodesignArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = scratch_ / "tmp";
    qvtest::makeDirs(tmp_, 0700);
    app_ = bt::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), scratch_.path());
  }
  std::string archive(const std::string& name, const std::string& format, const std::vector<Member>& members) {
    const std::string p = scratch_ / name;
    writeArchive(p, format, members);
    return p;
  }
  bt::ScratchDir scratch_;
  std::string tmp_, app_;
};

TEST_F(CodesignArchive, MacZipVerifiesAsTheFolderDoes) {
  auto folder = tool(tmp_, {"verify", app_});
  ASSERT_EQ(folder.status, 0) << folder.out;
  ASSERT_TRUE(fs::is_symlink(app_ + "/Contents/Frameworks/Sparkle.framework/Versions/Current"));

  auto members = treeMembers(app_, "Captin.app");
  const std::string quarantine = appleDouble({{"com.apple.quarantine", "0081;00000000;Safari;"}});
  // ditto puts the metadata under __MACOSX/; other tools leave "._NAME" next to the file.
  members.push_back({"__MACOSX/", Member::dir});
  members.push_back({"__MACOSX/Captin.app/Contents/._Info.plist", Member::file, quarantine});
  members.push_back({"Captin.app/Contents/Resources/._UserDefaults.plist", Member::file, quarantine});
  for (const char* format : {"zip", "tar", "tgz", "txz"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("Captin.") + (std::string(format) == "tgz" ? "tar.gz" : std::string(format) == "txz" ? "tar.xz" : format);
    const std::string zip = archive(name, format, members);
    auto r = tool(tmp_, {"verify", "-v", zip});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, zip + "!Captin.app: valid\n");
    EXPECT_NE(r.err.find(zip + "!Captin.app: nested " + zip + "!Captin.app/Contents/Frameworks/Sparkle.framework: valid"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(emptyDir(tmp_));
  }
  auto display = tool(tmp_, {"display", "--json", scratch_ / "Captin.zip"});
  EXPECT_EQ(display.status, 0) << display.err;
  EXPECT_NE(display.out.find("\"path\":\"" + scratch_ / "Captin.zip" + "!Captin.app\""), std::string::npos) << display.out;
  EXPECT_TRUE(emptyDir(tmp_));
}

// A script signed through extended attributes reaches a Linux machine only through AppleDouble: the
// attributes must come back on the file for the signature to be found at all.
TEST_F(CodesignArchive, AppleDoubleCarriesExtendedAttributes) {
  const std::string script = scratch_ / "run.sh";
  bt::writeFile(script, "#!/bin/sh\necho hello\n", 0755);
  auto s = qvtest::runCommand({kTool, "sign", "--xattr", "--page-size", "0", script});
  ASSERT_EQ(s.status, 0) << s.err;
  std::vector<std::pair<std::string, std::string>> attrs;
  char names[4096];
  ssize_t n = ::listxattr(script.c_str(), names, sizeof names);
  ASSERT_GT(n, 0);
  for (const char* p = names; p < names + n; p += std::strlen(p) + 1) {
    std::string name = p;
    if (name.rfind("user.com.apple.cs.", 0) != 0) continue;
    char value[65536];
    ssize_t len = ::getxattr(script.c_str(), p, value, sizeof value);
    ASSERT_GE(len, 0);
    attrs.emplace_back(name.substr(5), std::string(value, size_t(len)));  // macOS names: no "user."
  }
  ASSERT_FALSE(attrs.empty());
  const std::string body = bt::readFile(script);
  auto bare = archive("bare.zip", "zip", {{"run.sh", Member::file, body, 0755}});
  auto r = tool(tmp_, {"verify", bare});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("-67062"), std::string::npos) << r.out;

  for (const char* where : {"__MACOSX/._run.sh", "._run.sh"}) {
    SCOPED_TRACE(where);
    auto withMeta = archive("meta.zip", "zip", {{"run.sh", Member::file, body, 0755}, {where, Member::file, appleDouble(attrs)}});
    auto v = tool(tmp_, {"verify", withMeta});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, withMeta + "!run.sh: valid\n") << "the AppleDouble member is no file of its own";
    EXPECT_TRUE(emptyDir(tmp_));
  }
}

TEST_F(CodesignArchive, TamperedMemberMakesTheArchiveInvalid) {
  auto members = treeMembers(app_, "Captin.app");
  for (Member& m : members)
    if (m.name == "Captin.app/Contents/Resources/UserDefaults.plist") m.data += " ";
  const std::string zip = archive("Captin.zip", "zip", members);
  auto r = tool(tmp_, {"verify", "--json", zip});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"path\":\"" + zip + "!Captin.app\",\"valid\":false,\"status\":-67054"), std::string::npos) << r.out;
  EXPECT_TRUE(emptyDir(tmp_));
}

TEST_F(CodesignArchive, HostileArchivesAreRefused) {
  const std::string big(64 * 1024, 'x');
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string error;
    std::vector<std::string> extra{};
  };
  const std::vector<Case> cases = {
      {"absolute", {{"ok.txt", Member::file, "ok"}, {"/tmp/quorvel-evil", Member::file, "x"}}, "has an absolute path"},
      {"dotdot", {{"a/../../quorvel-evil", Member::file, "x"}}, "has a \"..\" component"},
      {"link out", {{"a/", Member::dir}, {"a/out", Member::symlink, "../../quorvel-evil"}}, "points outside"},
      {"absolute link", {{"etc", Member::symlink, "/etc"}}, "points outside"},
      {"link after a name", {{"d/", Member::dir}, {"up", Member::symlink, "d/../.."}}, "points outside"},
      {"through a link",
       {{"sub/", Member::dir}, {"l", Member::symlink, "sub"}, {"l/x", Member::file, "x"}},
       "cannot be unpacked"},
      {"hard link out", {{"h", Member::hardlink, "../../etc/passwd"}}, "has a \"..\" component"},
      {"too large", {{"big.bin", Member::file, big}}, "unpacks to more than 16384 bytes", {"--archive-limit", "16K"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"zip", "tgz"}) {
      SCOPED_TRACE(format);
      if (c.what == "hard link out" && std::string(format) == "zip") continue;  // zip has no hard links
      const std::string path = archive(std::string("hostile.") + (std::string(format) == "zip" ? "zip" : "tgz"), format, c.members);
      std::vector<std::string> args{"verify"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      args.push_back(path);
      auto r = tool(tmp_, args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_TRUE(emptyDir(tmp_)) << "no temporary folder is left";
      EXPECT_FALSE(qvtest::exists(scratch_ / "quorvel-evil"));
      EXPECT_FALSE(qvtest::exists("/tmp/quorvel-evil"));
    }
  }
  // What cannot be read at all is an unreadable argument.
  bt::writeFile(scratch_ / "garbage.zip", "this is no archive");
  auto r = tool(tmp_, {"verify", scratch_ / "garbage.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(emptyDir(tmp_));
  auto missing = tool(tmp_, {"display", scratch_ / "missing.tar.xz"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(emptyDir(tmp_));
}

// A machine without libarchive: a private mount namespace puts an empty file where the dynamic
// loader finds the library, for the tool's run only.
TEST_F(CodesignArchive, WithoutLibarchiveOnlyArchivesFail) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&archive_version_number), &info), 0);
  const std::string library = fs::canonical(info.dli_fname);
  const std::string empty = scratch_ / "empty.so";
  bt::writeFile(empty, "");
  auto hidden = [&](const std::string& program, const std::vector<std::string>& args) {
    qvtest::Command c;
    c.program = qvtest::findProgram("unshare");
    c.argv = {c.program, "--map-root-user", "--mount", "sh", "-c",
              "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"", "sh", empty, library, program};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = qvtest::baseEnvironment(tmp_);
    c.env["TMPDIR"] = tmp_;
    return qvtest::runProcess(c);
  };
  if (auto probe = hidden("true", {}); probe.status != 0)
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;

  const std::string zip = archive("Captin.zip", "zip", treeMembers(app_, "Captin.app"));
  auto v = hidden(kTool, {"verify", app_, zip});
  EXPECT_EQ(v.status, 2) << v.err;
  EXPECT_EQ(v.out, app_ + ": valid\n");
  EXPECT_EQ(v.err.rfind("quorvel-codesign: " + zip + ": reading archives needs libarchive (", 0), 0u) << v.err;
  EXPECT_NE(v.err.find("cannot be loaded"), std::string::npos) << v.err;
  EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 1) << v.err;
  EXPECT_TRUE(emptyDir(tmp_));

  auto d = hidden(kTool, {"display", app_ + "/Contents/MacOS/Captin"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("Identifier="), std::string::npos) << d.out;
}

}  // namespace
