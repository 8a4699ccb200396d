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
#include <nlohmann/json.hpp>
#include <set>

#include "support/bundlefix.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"

namespace bt = qvtest;
namespace fs = std::filesystem;

namespace {

using qvtest::toolIn;

const std::string kTool = QV_CODESIGN_TOOL;

struct Member {
  enum Kind { file, dir, symlink, hardlink };
  std::string name;
  Kind kind = file;
  std::string data{};  // contents, or the link's target
  unsigned mode = 0644;
};

// Writes the members in order; `format` is zip, tar, tgz, tbz, txz or tzst.
void writeArchive(const std::string& path, const std::string& format, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == "tgz") archive_write_add_filter_gzip(a);
    if (format == "tbz") archive_write_add_filter_bzip2(a);
    if (format == "txz") archive_write_add_filter_xz(a);
    if (format == "tzst") {
      ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK) << archive_error_string(a);
    }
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
    if (S_ISLNK(st.st_mode))
      out.push_back({name, Member::symlink, fs::read_symlink(p).string()});
    else if (S_ISDIR(st.st_mode))
      out.push_back({name, Member::dir});
    else
      out.push_back({name, Member::file, bt::readFile(p.string()), unsigned(st.st_mode & 0777)});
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

// A tar archive written by hand, for what libarchive's writer never writes: a hard link that carries
// data. Long names go into pax extended headers.
class TarBuilder {
 public:
  void add(const Member& m, const std::string& hardlinkData = "") {
    switch (m.kind) {
      case Member::file:
        entry(m.name, '0', m.data, m.mode, "");
        break;
      case Member::dir:
        entry(m.name, '5', "", 0755, "");
        break;
      case Member::symlink:
        entry(m.name, '2', "", 0755, m.data);
        break;
      case Member::hardlink:
        entry(m.name, '1', hardlinkData, 0644, m.data);
        break;
    }
  }
  std::string finish() { return out_ + std::string(1024, '\0'); }

 private:
  static std::string octal(uint64_t v, size_t width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", int(width - 1), static_cast<unsigned long long>(v));
    return std::string(buf) + '\0';
  }
  static std::string record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
  }
  void header(const std::string& name, char type, uint64_t size, unsigned mode, const std::string& link) {
    std::string h(512, '\0');
    auto put = [&](size_t off, const std::string& v) { v.copy(&h[off], v.size()); };
    put(0, name.substr(0, 99));
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size, 12));
    put(136, octal(1700000000, 12));
    h[156] = type;
    put(157, link.substr(0, 99));
    put(257, std::string("ustar\0"
                         "00",
                         8));
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7));
    out_ += h;
  }
  void pad() { out_.append((512 - out_.size() % 512) % 512, '\0'); }
  void entry(const std::string& name, char type, const std::string& data, unsigned mode, const std::string& link) {
    std::string pax;
    // A hard link carries data only in a pax archive; elsewhere readers take its size as zero.
    if (name.size() > 99 || (type == '1' && !data.empty())) pax += record("path", name);
    if (link.size() > 99) pax += record("linkpath", link);
    if (!pax.empty()) {
      header("PaxHeader", 'x', pax.size(), 0644, "");
      out_ += pax;
      pad();
    }
    header(name, type, data.size(), mode, link);
    out_ += data;
    pad();
  }
  std::string out_;
};

// libarchive's own extraction of an archive into dir, as its extraction tools do it.
void libarchiveExtract(const std::string& archivePath, const std::string& dir) {
  struct archive* in = archive_read_new();
  archive_read_support_format_all(in);
  archive_read_support_filter_all(in);
  ASSERT_EQ(archive_read_open_filename(in, archivePath.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(in);
  const int flags =
      ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    ASSERT_GE(r, ARCHIVE_WARN) << archive_error_string(in);
    archive_entry_set_pathname(e, (dir + "/" + archive_entry_pathname(e)).c_str());
    if (const char* h = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, (dir + "/" + h).c_str());
    ASSERT_GE(archive_read_extract(in, e, flags), ARCHIVE_WARN) << archive_error_string(in);
  }
  archive_read_free(in);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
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
  auto folder = toolIn(tmp_, {"verify", app_});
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
    const std::string name = std::string("Captin.") + (std::string(format) == "tgz"   ? "tar.gz"
                                                       : std::string(format) == "txz" ? "tar.xz"
                                                                                      : format);
    const std::string zip = archive(name, format, members);
    auto r = toolIn(tmp_, {"verify", "-v", zip});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, zip + "!Captin.app: valid\n");
    EXPECT_NE(
        r.err.find(zip + "!Captin.app: nested " + zip + "!Captin.app/Contents/Frameworks/Sparkle.framework: valid"),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(emptyDir(tmp_));
  }
  auto display = toolIn(tmp_, {"display", "--json", scratch_ / "Captin.zip"});
  EXPECT_EQ(display.status, 0) << display.err;
  EXPECT_NE(display.out.find("\"path\":\"" + scratch_ / "Captin.zip" + "!Captin.app\""), std::string::npos)
      << display.out;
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
  // Without its attributes the script is no code at all: listed, and the archive holds nothing to check.
  auto bare = archive("bare.zip", "zip", {{"run.sh", Member::file, body, 0755}});
  auto r = toolIn(tmp_, {"verify", "-v", bare});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, bare + "!run.sh: skipped (not code)\n");
  EXPECT_NE(r.err.find("holds no code"), std::string::npos) << r.err;

  for (const char* where : {"__MACOSX/._run.sh", "._run.sh"}) {
    SCOPED_TRACE(where);
    auto withMeta =
        archive("meta.zip", "zip", {{"run.sh", Member::file, body, 0755}, {where, Member::file, appleDouble(attrs)}});
    auto v = toolIn(tmp_, {"verify", withMeta});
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
  auto r = toolIn(tmp_, {"verify", "--json", zip});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"path\":\"" + zip + "!Captin.app\",\"valid\":false,\"status\":-67054"), std::string::npos)
      << r.out;
  EXPECT_TRUE(emptyDir(tmp_));
}

// AppleDouble data of `size` bytes whose `count` extended attributes each name the whole file.
std::string overlappingAppleDouble(size_t size, size_t count) {
  std::vector<std::pair<std::string, std::string>> attrs;
  for (size_t i = 0; i < count; ++i) attrs.emplace_back("a" + std::to_string(i), "");
  std::string b = appleDouble(attrs);
  for (size_t i = 0, p = 120; i < count; ++i) {
    std::string field;
    put32(field, 0);
    put32(field, uint32_t(size));
    b.replace(p, 8, field);
    p += (11 + size_t(static_cast<unsigned char>(b[p + 10])) + 3) & ~size_t(3);
  }
  b.resize(size, '\0');
  return b;
}

// AppleDouble data whose entry table names the whole file as a resource fork `entries` times.
std::string repeatedAppleDouble(size_t size, size_t entries) {
  std::string b;
  put32(b, 0x00051607);
  put32(b, 0x00020000);
  b.append(16, '\0');
  put16(b, uint16_t(entries));
  for (size_t i = 0; i < entries; ++i) put32(b, 2), put32(b, 0), put32(b, uint32_t(size));
  b.resize(size, '\0');
  return b;
}

// Folders "a/b/..." whose names make a path of about `length` bytes.
std::string deepFolders(size_t length, char letter) {
  std::string path;
  while (path.size() < length) path += (path.empty() ? "" : "/") + std::string(200, letter);
  return path;
}

TEST_F(CodesignArchive, HostileArchivesAreRefused) {
  const std::string big(64 * 1024, 'x');
  const std::string outside = scratch_ / "outside";
  bt::makeDirs(outside, 0755);
  // A path as long as the unpacked folder can still name, and one longer than any path can be.
  const std::string deep = deepFolders(3000, 'd'), deeper = deepFolders(4200, 'e');
  std::vector<Member> manyAttributes;
  for (int i = 0; i < 70; ++i)
    manyAttributes.push_back({"._f" + std::to_string(i), Member::file, overlappingAppleDouble(1 << 20, 1)});
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string error;
    std::vector<std::string> extra{};
    bool tarOnly = false;  // zip has no hard links
  };
  const std::vector<Case> cases = {
      {"absolute", {{"ok.txt", Member::file, "ok"}, {"/tmp/quorvel-evil", Member::file, "x"}}, "has an absolute path"},
      {"dotdot", {{"a/../../quorvel-evil", Member::file, "x"}}, "has a \"..\" component"},
      {"through a link",
       {{"sub/", Member::dir}, {"l", Member::symlink, "sub"}, {"l/x", Member::file, "x"}},
       "leads through the link \"l\""},
      {"through an absolute link",
       {{"out", Member::symlink, "/tmp"}, {"out/quorvel-evil", Member::file, "x"}},
       "leads through the link \"out\""},
      {"through a link that climbs out",
       {{"a/", Member::dir}, {"a/out", Member::symlink, "../../.."}, {"a/out/quorvel-evil", Member::file, "x"}},
       "leads through the link \"a/out\""},
      {"through a link at the end of a long path",
       {{deep + "/", Member::dir},
        {deep + "/out", Member::symlink, outside},
        {deep + "/out/quorvel-evil", Member::file, "x"}},
       "leads through the link \"" + deep + "/out\""},
      {"through a link past the length of a path",
       {{deeper + "/", Member::dir},
        {deeper + "/out", Member::symlink, outside},
        {deeper + "/out/quorvel-evil", Member::file, "x"}},
       "has a path too long to unpack"},
      {"a long path through a link near the top",
       {{"out", Member::symlink, outside}, {"out/" + deeper + "/quorvel-evil", Member::file, "x"}},
       "has a path too long to unpack"},
      {"a link in place of a folder already filled",
       {{"a/quorvel-evil", Member::file, "x"}, {"a", Member::symlink, "/tmp"}},
       "member \"a\" cannot be unpacked"},
      {"hard link out", {{"h", Member::hardlink, "../../etc/passwd"}}, "has a \"..\" component", {}, true},
      {"hard link through a link",
       {{"d/", Member::dir}, {"d/f", Member::file, "x"}, {"l", Member::symlink, "d"}, {"h", Member::hardlink, "l/f"}},
       "does not name a file unpacked before it",
       {},
       true},
      {"too large", {{"big.bin", Member::file, big}}, "unpacks to more than 16384 bytes", {"--archive-limit", "16K"}},
      {"one AppleDouble file whose attributes name the whole file again and again",
       {{"f", Member::file, "x"}, {"._f", Member::file, overlappingAppleDouble(1 << 20, 20)}},
       "gives \"f\" more than 16777216 bytes of extended attributes"},
      {"AppleDouble members beyond the archive's share", manyAttributes,
       "extended attributes of more than 67108864 bytes in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"zip", "tgz"}) {
      SCOPED_TRACE(format);
      if (c.tarOnly && std::string(format) == "zip") continue;
      const std::string path =
          archive(std::string("hostile.") + (std::string(format) == "zip" ? "zip" : "tgz"), format, c.members);
      std::vector<std::string> args{"verify"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      args.push_back(path);
      auto r = toolIn(tmp_, args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_TRUE(emptyDir(tmp_)) << "no temporary folder is left";
      EXPECT_FALSE(qvtest::exists(scratch_ / "quorvel-evil"));
      EXPECT_FALSE(qvtest::exists("/tmp/quorvel-evil"));
      EXPECT_TRUE(emptyDir(outside));
    }
  }
  // An entry table naming the whole file thousands of times gives one resource fork, once.
  const std::string repeated =
      archive("repeated.zip", "zip",
              {{"goodcert", Member::file, bt::readFile(qvtest::corpusPath("santa-goodcert/goodcert")), 0755},
               {"._goodcert", Member::file, repeatedAppleDouble(4 << 20, 4000)}});
  auto once = toolIn(tmp_, {"verify", repeated});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out, repeated + "!goodcert: valid\n");

  // What cannot be read at all is an unreadable argument.
  bt::writeFile(scratch_ / "garbage.zip", "this is no archive");
  auto r = toolIn(tmp_, {"verify", scratch_ / "garbage.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quorvel-codesign: " + scratch_ / "garbage.zip" +
                       ": unsupported format (neither a zip nor a tar archive)\n");
  EXPECT_TRUE(emptyDir(tmp_));
  auto missing = toolIn(tmp_, {"display", scratch_ / "missing.tar.xz"});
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
    c.argv = {c.program, "--map-root-user",
              "--mount", "sh",
              "-c",      "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"",
              "sh",      empty,
              library,   program};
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
  // One line for the archive, and the run's summary.
  EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 2) << v.err;
  EXPECT_NE(v.err.find("\nquorvel-codesign: checked 2: valid 1, invalid 0, skipped 0, errors 1\n"), std::string::npos)
      << v.err;
  EXPECT_TRUE(emptyDir(tmp_));

  auto d = hidden(kTool, {"display", app_ + "/Contents/MacOS/Captin"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("Identifier="), std::string::npos) << d.out;
}

TEST_F(CodesignArchive, FormatsAreReadByTheirContent) {
  const auto members = treeMembers(app_, "Payload/Captin.app");
  struct Case {
    std::string format, name;
  };
  const std::vector<Case> cases = {
      {"zip", "Captin.ipa"},     {"zip", "Captin.tar.gz"},   {"tar", "Captin.bin"},
      {"tbz", "captin-release"}, {"tzst", "Captin.tar.zst"}, {"txz", "Captin.tar.xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " as " + c.name);
    const std::string path = archive(c.name, c.format, members);
    auto r = toolIn(tmp_, {"verify", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path + "!Payload/Captin.app: valid\n");
    EXPECT_TRUE(emptyDir(tmp_));
  }
}

// Whatever is not a zip or tar archive, a disk image or an installer package is an error: never a
// verdict on the file as code.
TEST_F(CodesignArchive, CompressedDataThatIsNoArchiveIsUnsupported) {
  const std::string gz = scratch_ / "goodcert.gz";
  {
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, gz.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    const std::string body = bt::readFile(qvtest::corpusPath("santa-goodcert/goodcert"));
    archive_entry_set_size(e, la_int64_t(body.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  auto r = toolIn(tmp_, {"verify", gz});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(r.err.rfind("quorvel-codesign: " + gz + ": unsupported format (", 0), 0u) << r.err;
  EXPECT_TRUE(emptyDir(tmp_));
}

// Code is checked wherever it lies, each item once: every outermost bundle and every Mach-O file
// outside one; other files and links are listed as skipped, and a link is never followed, so forty
// links to one app cost one verification.
// Release layouts read as what they hold: an archive inside an archive as the archive it is, disk
// images and installer packages reported as not checked, debug symbols skipped, a folder that is
// not a bundle walked like an archive, an empty archive holding no code, a cut one truncated.
TEST_F(CodesignArchive, ReleaseLayoutsAreReadAsWhatTheyHold) {
  const std::vector<Member> app = treeMembers(app_, "Captin.app");
  auto bytesOf = [&](const std::string& name, const std::string& format, const std::vector<Member>& members) {
    return bt::readFile(archive(name, format, members));
  };
  const std::string innerZip = bytesOf("inner.zip", "zip", app);
  const std::string innerTgz = bytesOf("inner.tgz", "tgz", app);
  const std::string pkg = bt::readFile(qvtest::corpusPath("../samples/pkg/sparkle_test.pkg"));
  std::vector<Member> withSymbols = app;
  withSymbols.push_back({"Captin.app.dSYM/Contents/Info.plist", Member::file, "<plist/>"});
  withSymbols.push_back({"Captin.app.dSYM/Contents/Resources/DWARF/Captin", Member::file, "\xcf\xfa\xed\xfe"});
  const std::string whole = bytesOf("whole.zip", "zip", app);

  struct Case {
    std::string name;
    std::vector<Member> members;  // of NAME.zip; a member "=BYTES" replaces the whole archive
    int status;
    std::vector<std::string> lines;  // on standard output with -v, after "NAME.zip"
    std::string error;               // on standard error
  };
  const std::vector<Case> cases = {
      {"zip-in-zip",
       {{"Client-1.4.zip", Member::file, innerZip}, {"README", Member::file, "read me\n"}},
       0,
       {"!Client-1.4.zip!Captin.app: valid", "!README: skipped (not code)"},
       ""},
      {"tar-in-zip", {{"Client-1.4.tar.gz", Member::file, innerTgz}}, 0, {"!Client-1.4.tar.gz!Captin.app: valid"}, ""},
      {"symbols", withSymbols, 0, {"!Captin.app: valid", "!Captin.app.dSYM: skipped (debug symbols)"}, ""},
      {"empty", {{"=", Member::file, std::string("PK\x05\x06", 4) + std::string(18, '\0')}}, 2, {},
       ": the archive holds no code"},
      {"truncated", {{"=", Member::file, whole.substr(0, whole.size() / 2)}}, 2, {}, ": truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = scratch_ / (c.name + ".zip");
    if (c.members.size() == 1 && c.members[0].name == "=")
      bt::writeFile(zip, c.members[0].data);
    else
      archive(c.name + ".zip", "zip", c.members);
    auto r = toolIn(tmp_, {"verify", "-v", zip});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string expected;
    for (const std::string& l : c.lines) expected += zip + l + "\n";
    EXPECT_EQ(r.out, expected);
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(zip + c.error), std::string::npos) << r.err;
    }
    EXPECT_TRUE(emptyDir(tmp_));
  }

  // A disk image in a release zip is checked as the image it is: its own signature (this one has
  // none, which is reported), then the app it holds; compressed logs inside it are data.
  {
    const std::string zip = scratch_ / "disk-image.zip";
    archive("disk-image.zip", "zip",
            {{"Client.dmg", Member::file, bt::readFile(qvtest::corpusPath("../samples/dmg/steam_not_signed.dmg"))}});
    auto r = toolIn(tmp_, {"verify", zip});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, zip + "!Client.dmg: not signed\n" + zip + "!Client.dmg!Steam.app: valid\n");
    EXPECT_TRUE(emptyDir(tmp_));
  }

  // A package in a release zip, in a disk image's place or beside it, reads as the package alone
  // does: its own signature, then the code its payloads hold, each named under the zip.
  {
    const std::string alone = scratch_ / "Client.pkg";
    bt::writeFile(alone, pkg);
    auto direct = toolIn(tmp_, {"verify", "-v", alone});
    ASSERT_NE(direct.out.find(alone + "!"), std::string::npos) << direct.out << direct.err;
    const std::string zip = scratch_ / "package.zip";
    archive("package.zip", "zip", {{"Client.pkg", Member::file, pkg}});
    auto nested = toolIn(tmp_, {"verify", "-v", zip});
    EXPECT_EQ(nested.status, direct.status) << nested.err;
    const std::string inZip = zip + "!Client.pkg";
    std::string expected = direct.out;
    for (size_t at = 0; (at = expected.find(alone, at)) != std::string::npos; at += inZip.size())
      expected.replace(at, alone.size(), inZip);
    EXPECT_EQ(nested.out, expected);
    EXPECT_TRUE(emptyDir(tmp_));
  }

  // A folder of release files is walked like the archive of it.
  const std::string dist = scratch_ / "dist";
  bt::makeDirs(dist + "/bin", 0755);
  bt::writeFile(dist + "/Client-1.4.zip", innerZip);
  bt::writeFile(dist + "/LICENSE", "MIT\n");
  bt::copyFileTo(qvtest::corpusPath("santa-goodcert/goodcert"), dist + "/bin/goodcert", 0755);
  auto walked = toolIn(tmp_, {"verify", dist + "/"});
  EXPECT_EQ(walked.status, 0) << walked.out << walked.err;
  EXPECT_EQ(walked.out, dist + "/Client-1.4.zip!Captin.app: valid\n" + dist + "/bin/goodcert: valid\n");
  bt::writeFile(dist + "/Client.pkg", pkg);
  auto withPackage = toolIn(tmp_, {"verify", "--json", dist});
  EXPECT_NE(withPackage.out.find("{\"path\":\"" + dist + "/Client.pkg\",\"package\":true,\"signed\":false,"),
            std::string::npos)
      << withPackage.out;
  EXPECT_NE(withPackage.out.find("{\"path\":\"" + dist + "/Client.pkg!"), std::string::npos) << withPackage.out;
  const std::string empty = scratch_ / "nothing";
  bt::makeDirs(empty, 0755);
  auto none = toolIn(tmp_, {"verify", empty});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find(empty + ": the folder holds no code"), std::string::npos) << none.err;
}

TEST_F(CodesignArchive, CodeIsCheckedWhereverItLiesAndOnce) {
  std::vector<Member> members{{"Client-1.0/", Member::dir}};
  for (Member m : treeMembers(app_, "Client-1.0/Captin.app")) members.push_back(m);
  members.push_back(
      {"Client-1.0/bin/goodcert", Member::file, bt::readFile(qvtest::corpusPath("santa-goodcert/goodcert")), 0755});
  members.push_back({"Client-1.0/LICENSE", Member::file, "MIT\n"});
  members.push_back({"Client-1.0/SHA256SUMS", Member::file, "0123  Captin.app\n"});
  members.push_back({"abs", Member::symlink, "/etc/passwd"});
  members.push_back({"dangling", Member::symlink, "nowhere/at/all"});
  for (int i = 0; i < 40; ++i)
    members.push_back({"link" + std::to_string(i), Member::symlink, "Client-1.0/Captin.app"});
  const std::string zip = archive("Client.zip", "zip", members);

  // What is not code is listed with -v only.
  auto quiet = toolIn(tmp_, {"verify", zip});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, zip + "!Client-1.0/Captin.app: valid\n" + zip + "!Client-1.0/bin/goodcert: valid\n");
  auto r = toolIn(tmp_, {"verify", "-v", zip});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = zip + "!Client-1.0/Captin.app: valid\n" + zip + "!Client-1.0/LICENSE: skipped (not code)\n" +
                         zip + "!Client-1.0/SHA256SUMS: skipped (not code)\n" + zip +
                         "!Client-1.0/bin/goodcert: valid\n" + zip + "!abs: skipped (symbolic link)\n" + zip +
                         "!dangling: skipped (symbolic link)\n";
  std::vector<std::string> links;
  for (int i = 0; i < 40; ++i) links.push_back("link" + std::to_string(i));
  std::sort(links.begin(), links.end());
  for (const std::string& l : links) expected += zip + "!" + l + ": skipped (symbolic link)\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(emptyDir(tmp_));

  auto json = toolIn(tmp_, {"verify", "--json", zip});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto objects = splitLines(json.out);
  ASSERT_EQ(objects.size(), 6u + 40u) << json.out;
  const auto skipped = nlohmann::json::parse(objects[1]);
  EXPECT_EQ(skipped,
            nlohmann::json({{"path", zip + "!Client-1.0/LICENSE"}, {"skipped", true}, {"reason", "not code"}}));
  EXPECT_EQ(nlohmann::json::parse(objects[3])["valid"], true);

  // One item named inside the archive.
  struct Case {
    std::string inner;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"Client-1.0/Captin.app/Contents/Frameworks/Sparkle.framework", 0, ": valid\n", ""},
      {"Client-1.0/bin/goodcert", 0, ": valid\n", ""},
      {"link7", 0, ": valid\n", ""},
      {"Client-1.0/missing.app", 2, "", ": the archive holds no such item\n"},
      {"abs", 2, "", ": leads out of the archive through a link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    const std::string arg = zip + "!" + c.inner;
    auto one = toolIn(tmp_, {"verify", arg});
    EXPECT_EQ(one.status, c.status) << one.err;
    EXPECT_EQ(one.out, c.out.empty() ? "" : arg + c.out);
    EXPECT_EQ(one.err, c.err.empty() ? "" : "quorvel-codesign: " + arg + c.err);
    EXPECT_TRUE(emptyDir(tmp_));
  }
}

// An AppleDouble member describes an item of the archive: one that names the folder itself, the
// one above it, or an item reached through a link sets nothing anywhere.
TEST_F(CodesignArchive, AppleDoubleNeverLeavesTheFolder) {
  const std::string victim = scratch_ / "victim";
  bt::writeFile(victim + "/file", "x");
  ASSERT_EQ(::setxattr(victim.c_str(), "user.probe", "1", 1, 0), 0)
      << "user attributes are needed here: " << std::strerror(errno);
  ::removexattr(victim.c_str(), "user.probe");
  const std::string meta = appleDouble({{"test", "planted"}});
  const std::string code = bt::readFile(qvtest::corpusPath("santa-goodcert/goodcert"));
  const std::vector<std::vector<Member>> cases = {
      {{"._..", Member::file, meta}},
      {{"._.", Member::file, meta}},
      {{"__MACOSX/._..", Member::file, meta}},
      {{"__MACOSX/sub/._..", Member::file, meta}},
      {{"sub/", Member::dir}, {"sub/._..", Member::file, meta}},
      {{"l", Member::symlink, victim}, {"__MACOSX/l/._file", Member::file, meta}},
      {{"l", Member::symlink, victim + "/file"}, {"._l", Member::file, meta}},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.back().name);
    std::vector<Member> members{{"goodcert", Member::file, code, 0755}};
    members.insert(members.end(), extra.begin(), extra.end());
    for (const char* format : {"zip", "tar"}) {
      const std::string path = archive(std::string("meta.") + format, format, members);
      auto r = toolIn(tmp_, {"verify", path});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(path + "!goodcert: valid\n"), std::string::npos) << r.out;
      for (const std::string& p : {tmp_, scratch_.path(), victim, victim + "/file"}) {
        char value[64];
        EXPECT_LT(::lgetxattr(p.c_str(), "user.test", value, sizeof value), 0) << p << " got the attribute";
      }
      EXPECT_TRUE(emptyDir(tmp_));
    }
  }
}

// A pax hard link that carries data is written as libarchive's own extraction writes it (the link,
// then the data through it), and its data counts against the limit.
TEST_F(CodesignArchive, HardLinksCarryingDataAreWrittenAndCharged) {
  const std::string sealedName = "Captin.app/Contents/Resources/UserDefaults.plist";
  const std::string sealed = bt::readFile(app_ + "/Contents/Resources/UserDefaults.plist");
  std::string changed = sealed;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    std::string what, targetData, linkData;
  };
  const std::vector<Case> cases = {
      {"the link carries the sealed bytes over zeros", std::string(sealed.size(), '\0'), sealed},
      {"the link carries other bytes over the sealed ones", sealed, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TarBuilder tar;
    tar.add({"first.plist", Member::file, c.targetData});
    for (const Member& m : treeMembers(app_, "Captin.app"))
      if (m.name != sealedName) tar.add(m);
    tar.add({sealedName, Member::hardlink, "first.plist"}, c.linkData);
    const std::string path = scratch_ / "linked.tar";
    bt::writeFile(path, tar.finish());

    const std::string reference = scratch_ / "reference";
    qvtest::removeTree(reference);
    qvtest::makeDirs(reference, 0755);
    libarchiveExtract(path, reference);
    ASSERT_EQ(bt::readFile(reference + "/" + sealedName), c.linkData);
    auto folder = toolIn(tmp_, {"verify", reference + "/Captin.app"});
    auto r = toolIn(tmp_, {"verify", "-v", path});
    EXPECT_EQ(r.status, folder.status) << r.err;
    EXPECT_EQ(r.out, path + "!Captin.app" + folder.out.substr(folder.out.find(": ")) + path +
                         "!first.plist: skipped (not code)\n");
    EXPECT_TRUE(emptyDir(tmp_));
  }

  TarBuilder tar;
  tar.add({"a", Member::file, "x"});
  tar.add({"b", Member::hardlink, "a"}, std::string(64 * 1024, 'y'));
  const std::string path = scratch_ / "big-link.tar";
  bt::writeFile(path, tar.finish());
  auto r = toolIn(tmp_, {"verify", "--archive-limit", "16K", path});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unpacks to more than 16384 bytes; refused"), std::string::npos) << r.err;
  EXPECT_TRUE(emptyDir(tmp_));
}

// A zip's files are written side by side after its folders and links, yet a later member of the
// same path still wins, as in libarchive's own extraction of it.
TEST_F(CodesignArchive, ALaterMemberOfTheSamePathWins) {
  const std::string sealedName = "Captin.app/Contents/Resources/UserDefaults.plist";
  const std::string sealed = bt::readFile(app_ + "/" + sealedName.substr(11));
  const std::string other = sealed + "\n";
  struct Case {
    std::string what;
    std::vector<Member> last;
  };
  const std::vector<Case> cases = {
      {"the sealed bytes last", {{sealedName, Member::file, other}, {sealedName, Member::file, sealed}}},
      {"other bytes last", {{sealedName, Member::file, sealed}, {sealedName, Member::file, other}}},
      {"a link last", {{sealedName, Member::file, sealed}, {sealedName, Member::symlink, "../Info.plist"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Member> members;
    for (const Member& m : treeMembers(app_, "Captin.app"))
      if (m.name != sealedName) members.push_back(m);
    members.insert(members.end(), c.last.begin(), c.last.end());
    const std::string zip = archive("twice.zip", "zip", members);
    const std::string reference = scratch_ / "reference";
    qvtest::removeTree(reference);
    qvtest::makeDirs(reference, 0755);
    libarchiveExtract(zip, reference);
    auto folder = toolIn(tmp_, {"verify", reference + "/Captin.app"});
    auto r = toolIn(tmp_, {"verify", zip});
    EXPECT_EQ(r.status, folder.status) << r.err;
    EXPECT_EQ(r.out, zip + "!Captin.app" + folder.out.substr(folder.out.find(": ")));
    EXPECT_TRUE(emptyDir(tmp_));
  }
}

// A sparse member is charged by the size it declares, not by the few bytes it stores.
TEST_F(CodesignArchive, SparseMembersAreChargedTheirSize) {
  const std::string dir = scratch_ / "sparse";
  qvtest::makeDirs(dir, 0755);
  bt::writeFile(dir + "/big", "");
  ASSERT_EQ(::truncate((dir + "/big").c_str(), off_t(1) << 30), 0);
  const std::string path = scratch_ / "sparse.tar.gz";
  auto made = qvtest::runCommand({"tar", "-C", dir, "--sparse", "-czf", path, "big"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_LT(fs::file_size(path), 64u * 1024) << "the archive stores the hole as a hole";
  auto r = toolIn(tmp_, {"verify", "--archive-limit", "512M", path});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unpacks to more than 536870912 bytes; refused"), std::string::npos) << r.err;
  EXPECT_TRUE(emptyDir(tmp_));
}

// Two trees of plain files deeper than a path can name, written by the zip's side-by-side writers:
// refused, nothing lands in the caller's current folder, and a relative path given after the
// archive is still the caller's.
TEST_F(CodesignArchive, DeepTreesLeaveTheCurrentFolderAlone) {
  std::vector<Member> members;
  for (char letter : {'a', 'b'}) {
    const std::string tree = deepFolders(4300, letter);
    for (int i = 0; i < 8; ++i)
      members.push_back({tree + "/f" + std::to_string(i), Member::file, std::string(4096, 'z')});
  }
  const std::string zip = archive("deep-trees.zip", "zip", members);
  const std::string cwd = scratch_ / "cwd";
  bt::makeDirs(cwd, 0755);
  bt::copyFileTo(qvtest::corpusPath("santa-goodcert/goodcert"), cwd + "/goodcert", 0755);
  qvtest::Command c;
  c.program = kTool;
  c.argv = {kTool, "verify", zip, "goodcert"};
  c.env = qvtest::baseEnvironment(tmp_);
  c.env["TMPDIR"] = tmp_;
  c.cwd = cwd;
  auto r = qvtest::runProcess(c);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("has a path too long to unpack"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "goodcert: valid\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cwd)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"goodcert"});
  EXPECT_TRUE(emptyDir(tmp_));
}

// "ARCHIVE!ITEM" where the texts before two of its "!" are archives could mean either: refused.
TEST_F(CodesignArchive, AnArgumentNamingTwoArchivesIsAmbiguous) {
  const std::string code = bt::readFile(qvtest::corpusPath("santa-goodcert/goodcert"));
  std::string tampered = code;
  tampered[tampered.size() / 2] ^= 1;
  const std::string a = archive("a", "zip", {{"b.zip!goodcert", Member::file, code, 0755}});
  archive("a!b.zip", "zip", {{"goodcert", Member::file, tampered, 0755}});
  auto both = toolIn(tmp_, {"verify", a + "!b.zip!goodcert"});
  EXPECT_EQ(both.status, 2) << both.err;
  EXPECT_NE(both.err.find("ambiguous"), std::string::npos) << both.err;
  EXPECT_EQ(both.out, "");
  // With one of them gone, the name is plain again.
  fs::remove(scratch_ / "a!b.zip");
  auto one = toolIn(tmp_, {"verify", a + "!b.zip!goodcert"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, a + "!b.zip!goodcert: valid\n");
  EXPECT_TRUE(emptyDir(tmp_));
}

// A chain of folders deeper than the descriptor limit allows open at once: the temporary folder
// still goes entirely, whatever the archive's verdict.
TEST_F(CodesignArchive, ADeepTreeIsRemovedUnderALowDescriptorLimit) {
  std::vector<Member> members;
  std::string name;
  for (int depth = 0; depth < 1100; ++depth) {
    name += name.empty() ? "d" : "/d";
    members.push_back({name, Member::dir});
  }
  members.push_back({name + "/LICENSE", Member::file, "text\n"});
  const std::string deep = archive("deep.tar", "tar", members);
  for (const char* command : {"verify", "display"}) {
    SCOPED_TRACE(command);
    qvtest::Command c;
    c.program = "/bin/sh";
    c.argv = {"sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", kTool, command, deep};
    c.env = qvtest::baseEnvironment(tmp_);
    c.env["TMPDIR"] = tmp_;
    auto r = qvtest::runProcess(c);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the archive holds no code"), std::string::npos) << r.err;
    EXPECT_TRUE(emptyDir(tmp_)) << "the unpacked chain stayed behind";
  }
}

// A temporary folder on a full file system: an error naming the archive, the member and the
// system's reason, exit status 2, no verdict, nothing left behind. The small file system is a tmpfs
// in a private mount namespace.
TEST_F(CodesignArchive, AFullFileSystemIsAnErrorNotAVerdict) {
  const std::string zip = archive("Captin.zip", "zip", treeMembers(app_, "Captin.app"));
  const std::string mountPoint = scratch_ / "small";
  qvtest::makeDirs(mountPoint, 0700);
  const std::string listing = scratch_ / "left";
  auto onSmall = [&](const std::string& options, const std::vector<std::string>& args) {
    qvtest::Command c;
    c.program = qvtest::findProgram("unshare");
    c.argv = {c.program,
              "--map-root-user",
              "--mount",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount -t tmpfs -o \"$1\" tmpfs \"$2\" || exit 99; dir=$2; out=$3; shift 3; \"$@\"; rc=$?; "
              "ls -A \"$dir\" > \"$out\"; exit $rc",
              "sh",
              options,
              mountPoint,
              listing};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = qvtest::baseEnvironment(tmp_);
    c.env["TMPDIR"] = mountPoint;
    return qvtest::runProcess(c);
  };
  if (auto probe = onSmall("size=1m", {"true"}); probe.status != 0)
    GTEST_SKIP() << "no tmpfs in a private mount namespace here (status " << probe.status << "): " << probe.err;

  struct Case {
    std::string what, options;
  };
  const std::vector<Case> cases = {
      {"too little space for the declared sizes", "size=512k"},
      {"no inode left", "size=64m,nr_inodes=40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* command : {"verify", "display"}) {
      auto r = onSmall(c.options, {kTool, command, zip});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(r.err.rfind("quorvel-codesign: " + zip + ": cannot unpack \"Captin.app/", 0), 0u) << r.err;
      // The run's own private folder on that file system, then the system's reason.
      EXPECT_NE(r.err.find(" in " + mountPoint + "/quorvel-codesign-run-"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(bt::readFile(listing), "") << "the temporary folder is removed";
    }
  }
  // The same file system with room enough gives the verdict.
  auto ok = onSmall("size=64m", {kTool, "verify", zip});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, zip + "!Captin.app: valid\n");
}

// Real release archives, as their makers published them: each verdict through the archive is the
// verdict on the folder a reference unpacker makes, with the AppleDouble members macOS would have
// folded into attributes taken out.
TEST_F(CodesignArchive, ReleaseArchivesGiveTheFolderVerdict) {
  const std::string releases = qvtest::corpusPath("../releases");
  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(releases)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && (name.ends_with(".zip") || name.ends_with(".tar.gz"))) archives.push_back(e.path().string());
  }
  std::sort(archives.begin(), archives.end());
  // Every release archive there is, however many the collection grows to.
  ASSERT_GE(archives.size(), 19u);
  for (const std::string& path : archives) {
    SCOPED_TRACE(path);
    const std::string ref = scratch_ / "ref";
    qvtest::removeTree(ref);
    qvtest::makeDirs(ref, 0755);
    auto unpacked = path.ends_with(".zip") ? qvtest::runCommand({"unzip", "-q", path, "-d", ref})
                                           : qvtest::runCommand({"tar", "-C", ref, "-xzf", path});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    std::vector<std::string> apps, metadata;
    for (auto it = fs::recursive_directory_iterator(ref); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == "__MACOSX" || (name.rfind("._", 0) == 0 && !it->is_symlink())) {
        metadata.push_back(it->path().string());
        it.disable_recursion_pending();
      }
    }
    for (const std::string& m : metadata) qvtest::removeTree(m);
    const std::set<std::string> bundles = {".app", ".bundle", ".framework", ".plugin", ".prefPane", ".saver"};
    for (const auto& e : fs::directory_iterator(ref))
      if (bundles.count(e.path().extension().string())) apps.push_back(e.path().filename().string());
    ASSERT_FALSE(apps.empty());
    std::sort(apps.begin(), apps.end());

    auto r = toolIn(tmp_, {"verify", path});
    int folderStatus = 0;
    std::vector<std::string> checked;
    for (const std::string& line : splitLines(r.out)) {
      ASSERT_EQ(line.rfind(path + "!", 0), 0u) << line;
      const size_t colon = line.find(": ", path.size());
      const std::string item = line.substr(path.size() + 1, colon - path.size() - 1), verdict = line.substr(colon + 2);
      if (verdict.rfind("skipped", 0) == 0) continue;
      checked.push_back(item);
      auto folder = toolIn(tmp_, {"verify", ref + "/" + item});
      folderStatus = std::max(folderStatus, folder.status);
      EXPECT_EQ(folder.out, ref + "/" + item + ": " + verdict + "\n") << item;
    }
    EXPECT_EQ(checked, apps) << r.out;
    EXPECT_EQ(r.status, folderStatus) << r.err;
    EXPECT_TRUE(emptyDir(tmp_));
  }
}

}  // namespace
