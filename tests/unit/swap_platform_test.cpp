// The platform calls of the staging and swap phases: the rename flags, the flushes, the template
// buffer, and static code objects, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codesign/status.h"
#include "platform/flush.h"
#include "platform/items.h"
#include "platform/rename.h"
#include "platform/security.h"
#include "platform/tempfolder.h"
#include "support/platform_by_path.h"
#include "support/qvtest.h"

namespace qv {
namespace {

using qvtest::codeOf;
using qvtest::exists;
using qvtest::makeDirs;
using qvtest::readFile;
using qvtest::renamexNp;
using qvtest::ScratchDir;
using qvtest::writeFile;

// Test shorthand: the result of fileURLWithPath is dereferenced unchecked, so every path given
// here must convert.
Path P(const std::string& s) { return *Path::fileURLWithPath(s); }

// The macOS numbers differ from Linux's (RENAME_NOREPLACE 1, RENAME_EXCHANGE 2, RENAME_WHITEOUT 4);
// these check the meaning each flag has, whatever the numbers.
TEST(RenamexNp, SwapExchangesTwoExistingItemsAcrossFolders) {
  ScratchDir dir;
  makeDirs(dir / "staging/Sample.app");
  writeFile(dir / "staging/Sample.app/new", "");
  makeDirs(dir / "Sample.app");
  writeFile(dir / "Sample.app/old", "");
  // After the swap both names still exist with their contents exchanged: "new" is now under the
  // target and "old" under staging.
  ASSERT_EQ(renamexNp(P(dir / "staging/Sample.app"), P(dir / "Sample.app"), kRenameSwap), 0);
  EXPECT_TRUE(exists(dir / "Sample.app/new"));
  EXPECT_TRUE(exists(dir / "staging/Sample.app/old"));
}

TEST(RenamexNp, SwapWithNothingAtTheTargetFailsAndMovesNothing) {
  ScratchDir dir;
  makeDirs(dir / "staging/Sample.app");
  // A swap needs both sides present: with the target absent it returns ENOENT and moves nothing.
  EXPECT_EQ(renamexNp(P(dir / "staging/Sample.app"), P(dir / "Sample.app"), kRenameSwap), ENOENT);
  EXPECT_TRUE(exists(dir / "staging/Sample.app"));
  EXPECT_FALSE(exists(dir / "Sample.app"));
}

TEST(RenamexNp, ExclusiveMovesToAnAbsentNameAndRefusesAnExistingOne) {
  ScratchDir dir;
  makeDirs(dir / "staging/Sample.app");
  ASSERT_EQ(renamexNp(P(dir / "staging/Sample.app"), P(dir / "Sample.app"), kRenameExcl), 0);
  EXPECT_TRUE(exists(dir / "Sample.app"));
  EXPECT_FALSE(exists(dir / "staging/Sample.app"));

  makeDirs(dir / "staging/Other.app");
  // Refused alike for an existing folder, a regular file and a dangling symlink: the link points
  // nowhere yet its name still counts as taken.
  for (const char* target : {"Sample.app", "file", "link"}) {
    SCOPED_TRACE(target);
    if (std::string(target) == "file") writeFile(dir / "file", "x");
    if (std::string(target) == "link") qvtest::makeSymlink("nowhere", dir / "link");
    EXPECT_EQ(renamexNp(P(dir / "staging/Other.app"), P(dir / target), kRenameExcl), EEXIST);
    // The error is both returned and left in errno.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(exists(dir / "staging/Other.app"));
  }
  // The refused move left the file's content as it was.
  EXPECT_EQ(readFile(dir / "file"), "x");
}

TEST(RenamexNp, AnythingButExactlyOneKnownFlagIsRefused) {
  ScratchDir dir;
  makeDirs(dir / "a");
  makeDirs(dir / "b");
  // Each is refused with EINVAL and both folders stay: no flag, single values that are neither
  // known flag, both known flags together, and a known flag joined with another bit.
  for (uint32_t flags : {0u, 1u, kRenameSwap | kRenameExcl, 8u, kRenameSwap | 1u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(renamexNp(P(dir / "a"), P(dir / "b"), flags), EINVAL);
    EXPECT_TRUE(exists(dir / "a"));
    EXPECT_TRUE(exists(dir / "b"));
  }
}

TEST(FlushToDisk, HeldFoldersAreFlushedAndFoldersNotHeldReported) {
  ScratchDir dir;
  makeDirs(dir / "tree/sub");
  writeFile(dir / "tree/sub/f", "data");
  Result<HeldFolder> opened = openFolder(P(dir / "tree"));
  ASSERT_TRUE(opened.ok());
  // missing is default-constructed and holds no folder, so every flush on it below reports EBADF.
  HeldFolder tree = opened.releaseValue(), missing;
  Result<HeldFolder> notThere = openFolder(P(dir / "missing"));
  ASSERT_FALSE(notThere.ok());
  // An absent path fails with ENOENT as the error's code.
  EXPECT_EQ(notThere.error().code, ENOENT);
  EXPECT_EQ(codeOf(flushFileSystem(tree)), 0);
  EXPECT_EQ(codeOf(flushDirectory(tree)), 0);
  EXPECT_EQ(codeOf(flushFileSystem(missing)), EBADF);
  EXPECT_EQ(codeOf(flushDirectory(missing)), EBADF);

  // Started ahead of time, the flush gives its own result once, and again when asked twice.
  BackgroundFlush early(tree);
  EXPECT_EQ(codeOf(early.finish()), 0);
  EXPECT_EQ(codeOf(early.finish()), 0);
  BackgroundFlush none(missing);
  EXPECT_EQ(codeOf(none.finish()), EBADF);
  // Never asked: the destructor still waits for the thread.
  { BackgroundFlush unasked(tree); }
}

// Another user who may write the folder above renames a held folder aside and puts a link to a
// folder of theirs in its place: whatever goes through the hold still happens in the folder held.
TEST(HeldFolder, StepsThroughTheHoldStayInTheFolderHeldWhateverItsNameBecomes) {
  ScratchDir dir;
  makeDirs(dir / "dest/staging/Sample.app");
  makeDirs(dir / "elsewhere");
  Result<HeldFolder> destHeld = openFolder(P(dir / "dest"));
  Result<HeldFolder> stagingHeld = openFolder(P(dir / "dest/staging"));
  ASSERT_TRUE(destHeld.ok() && stagingHeld.ok());
  HeldFolder dest = destHeld.releaseValue(), staging = stagingHeld.releaseValue();
  // The staging folder is renamed aside and a symlink to elsewhere takes its old name, so any step
  // that looked the path up again would land in elsewhere.
  ASSERT_EQ(::rename((dir / "dest/staging").c_str(), (dir / "dest/aside").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "dest/staging").c_str()), 0);

  EXPECT_EQ(codeOf(lstatItemIn(staging, "Sample.app")), 0);
  // path() gives a name under which Sample.app is still found, so it follows the held folder to
  // where it now lies rather than the old name, which now leads to the empty elsewhere.
  EXPECT_TRUE(exists(staging.path().appending("Sample.app").path()));
  // The move takes the item out of the held folder (now aside) into dest; nothing goes through the
  // link.
  EXPECT_EQ(codeOf(renamexNp(staging, "Sample.app", dest, "Sample.app", kRenameExcl)), 0);
  EXPECT_TRUE(exists(dir / "dest/Sample.app"));
  EXPECT_FALSE(exists(dir / "elsewhere/Sample.app"));
  // Moved back under a new name, the item lands in aside, the folder actually held.
  EXPECT_EQ(codeOf(renamexNp(dest, "Sample.app", staging, "Back.app", kRenameExcl)), 0);
  EXPECT_TRUE(exists(dir / "dest/aside/Back.app"));
  EXPECT_EQ(qvtest::snapshot(dir / "elsewhere"), "") << "the folder behind the link was touched";
  // A default HeldFolder as the source gives EBADF.
  EXPECT_EQ(codeOf(renamexNp(HeldFolder(), "a", dest, "b", kRenameExcl)), EBADF);
}

TEST(StagingTemplate, MakesAPrivateUniqueFolderAndRemovesItWhenEmpty) {
  ScratchDir dir;
  // makeTemporaryDirectory replaces the X's in the buffer itself, which is why it works on
  // writable copies from duplicateString rather than on tmpl.
  std::string tmpl = dir / ".quorvel-install.XXXXXX";
  char* a = duplicateString(tmpl.c_str());
  char* b = duplicateString(tmpl.c_str());
  ASSERT_TRUE(a && b);
  // On success it returns the very buffer it was given, now holding the new folder's name; two
  // calls on the same template give two different names.
  ASSERT_EQ(makeTemporaryDirectory(a), a);
  ASSERT_EQ(makeTemporaryDirectory(b), b);
  EXPECT_STRNE(a, b);
  struct stat st;
  ASSERT_EQ(::lstat(a, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may use the folder: the permission and special bits together are exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(removeEmptyDirectory(a), 0);
  EXPECT_FALSE(exists(a));
  writeFile(std::string(b) + "/f", "");
  // A folder with a file in it is not removed; the call returns ENOTEMPTY.
  EXPECT_EQ(removeEmptyDirectory(b), ENOTEMPTY);
  releaseBuffer(a);
  releaseBuffer(b);
  // releaseBuffer accepts null.
  releaseBuffer(nullptr);

  char* c = duplicateString((dir / "missing/.quorvel-install.XXXXXX").c_str());
  // With the parent folder missing, creation fails with nullptr; the buffer still needs releasing.
  EXPECT_EQ(makeTemporaryDirectory(c), nullptr);
  releaseBuffer(c);
}

TEST(SecStaticCode, CreationAndCheckFailuresCarryTheirStatus) {
  ScratchDir dir;
  StaticCode* code = nullptr;
  // A missing bundle gives staticCodeNotFound and leaves the out-pointer null.
  EXPECT_EQ(secStaticCodeCreateWithPath(P(dir / "missing.app"), kSecCSDefaultFlags, &code),
            cs::err::staticCodeNotFound);
  EXPECT_EQ(code, nullptr);
  // With flags 0x4000 the scratch folder itself is refused with -67070.
  EXPECT_EQ(secStaticCodeCreateWithPath(P(dir.path()), 0x4000, &code), -67070);

  // An unsigned bundle: the check fails and hands over the error value.
  makeDirs(dir / "U.app/Contents/MacOS");
  writeFile(dir / "U.app/Contents/Info.plist",
            qvtest::xmlPlist({{"CFBundleIdentifier", qvtest::plistString("com.example.u")},
                              {"CFBundleExecutable", qvtest::plistString("U")}}));
  // The main executable is an unsigned shell script, so the bundle opens but its check fails.
  writeFile(dir / "U.app/Contents/MacOS/U", "#!/bin/sh\n", 0755);
  ASSERT_EQ(secStaticCodeCreateWithPath(P(dir / "U.app"), kSecCSDefaultFlags, &code), 0);
  std::optional<Error> error;
  // The status returned and the error filled in carry the same code, with the description
  // osStatusError gives for it.
  int32_t status = secStaticCodeCheckValidityWithErrors(code, 0x19, nullptr, &error);
  EXPECT_EQ(status, cs::err::unsigned_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, ErrorDomain::osStatus);
  EXPECT_EQ(error->code, cs::err::unsigned_);
  EXPECT_EQ(error->description, osStatusError(cs::err::unsigned_).description);
  // A requirement is not something this stand-in evaluates: it says so rather than ignore it.
  int dummy = 0;
  error.reset();
  // A non-null requirement gives unimplemented and still fills in the error.
  EXPECT_EQ(secStaticCodeCheckValidityWithErrors(code, 0x19, &dummy, &error), cs::err::unimplemented);
  EXPECT_TRUE(error);
  // A null error out-parameter is accepted; the status alone comes back.
  EXPECT_EQ(secStaticCodeCheckValidityWithErrors(code, 0x19, nullptr, nullptr), cs::err::unsigned_);
  cfRelease(code);
  // cfRelease accepts null.
  cfRelease(nullptr);
}

}  // namespace
}  // namespace qv
