// The sentences shown to the person installing for code-signature statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "codesign/status.h"
#include "platform/error.h"

namespace qv::cs {
namespace {

// Pins the exact text for each kind of status: a known code has its own sentence, an errno status
// wraps the system's wording of that errno with its number (errnoBase + 13 prints as OSStatus
// 100013), an errno with no wording (999) keeps only the number, and an unknown code falls back to
// the general sentence; every form ends with the OSStatus in full-width brackets.
TEST(StatusText, ExactForms) {
  EXPECT_EQ(describeStatus(-67061), "代码签名无效：代码或签名已被修改。（OSStatus -67061）");
  EXPECT_EQ(describeStatus(err::tpNotTrusted), "签名证书链不受信任。（OSStatus -2147409622）");
  EXPECT_EQ(describeStatus(err::errnoBase + 13),
            "检查代码签名时发生系统错误：没有访问权限（系统错误号 13）。（OSStatus 100013）");
  EXPECT_EQ(describeStatus(err::errnoBase + 999), "检查代码签名时发生系统错误（系统错误号 999）。（OSStatus 100999）");
  EXPECT_EQ(describeStatus(-12345), "代码签名检查失败，原因未知。（OSStatus -12345）");
  // osStatusError's description has the same form as describeStatus: sentence, then the OSStatus
  // suffix.
  EXPECT_EQ(osStatusError(-67062).description, "代码对象完全没有签名。（OSStatus -67062）");
}

// Every status the library can produce, or that the tables name, has a sentence of its own.
TEST(StatusText, EveryKnownCodeHasItsOwnSentence) {
  std::vector<OSStatus> codes = {0, -108, -25257, -26275, -67671, -67882, -67883, -67884};
  // Every code from -67072 through -66990 is checked, 83 codes in all.
  for (OSStatus c = -67072; c <= -66990; ++c) codes.push_back(c);
  // Cast to the signed OSStatus, these wrap to negatives, so 0x8001212A becomes -2147409622, the
  // decimal std::to_string prints in the suffix.
  for (uint32_t c : {0x8001212Au, 0x8001210Au, 0x8001210Bu, 0x8001210Cu, 0x80012115u, 0x80012407u, 0x80012406u,
                     0x80012402u, 0x80012403u, 0x80012401u, 0x80012404u, 0x80012437u, 0x80010955u, 0x80012436u})
    codes.push_back(static_cast<OSStatus>(c));
  const std::string general = "代码签名检查失败，原因未知。";
  std::set<std::string> sentences;
  for (OSStatus c : codes) {
    std::string d = describeStatus(c);
    std::string suffix = "（OSStatus " + std::to_string(c) + "）";
    // The suffix is checked and stripped so that the bare sentence can be compared across codes.
    ASSERT_TRUE(d.ends_with(suffix)) << d;
    std::string sentence = d.substr(0, d.size() - suffix.size());
    EXPECT_NE(sentence, general) << c;
    EXPECT_TRUE(sentence.ends_with("。")) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos);
    // set::insert returns false in .second on a duplicate, so two codes sharing one sentence fail
    // here.
    EXPECT_TRUE(sentences.insert(sentence).second) << "shared sentence: " << d;
  }
}

// A system error met while checking a signature reads as the installer words the same errno.
TEST(StatusText, ErrnoStatusesUseTheInstallersSentences) {
  for (int e : {EPERM, ENOENT, EIO, EACCES, EBUSY, ENOTDIR, ELOOP, ENAMETOOLONG, EMFILE, ENOSPC, EROFS}) {
    std::string installer = posixError(e).description;
    // The installer's description is cut at its first "。", because the status text puts the errno
    // number in brackets before its own full stop.
    std::string sentence = installer.substr(0, installer.find("。"));
    EXPECT_EQ(describeStatus(err::errnoBase + e), "检查代码签名时发生系统错误：" + sentence + "（系统错误号 " +
                                                      std::to_string(e) + "）。（OSStatus " +
                                                      std::to_string(err::errnoBase + e) + "）");
  }
}

}  // namespace
}  // namespace qv::cs
