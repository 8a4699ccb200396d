// Error values: every errno the install sequence can meet has its own one-line Chinese sentence.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "platform/path.h"

namespace qv {
namespace {

// Each listed errno must yield a sentence plus a numbered POSIX suffix, and that sentence must
// differ from the general fallback and from every other code's.
TEST(PosixError, DescriptionsOfTheCodesTheToolMeets) {
  const std::string general = "系统操作失败。";
  const int codes[] = {EPERM,   ENOENT, EIO,          ENOMEM, EACCES,    EBUSY,   EEXIST,     EXDEV,
                       ENOTDIR, EISDIR, EINVAL,       ENFILE, EMFILE,    ETXTBSY, EFBIG,      ENOSPC,
                       EROFS,   EMLINK, ENAMETOOLONG, ENOSYS, ENOTEMPTY, ELOOP,   EOPNOTSUPP, EDQUOT,
                       E2BIG,   ERANGE, ENODATA,      EAGAIN, EINTR,     EBADF,   ESTALE,     EUCLEAN};
  // A repeated sentence is caught when insert reports it already present.
  std::set<std::string> sentences;
  for (int code : codes) {
    Error e = posixError(code);
    EXPECT_EQ(e.domain, ErrorDomain::posix);
    EXPECT_EQ(e.code, code);
    const std::string suffix = "（POSIX 错误 " + std::to_string(code) + "）";
    // Checked first so the substr calls below get a valid start; ASSERT ends this test on failure.
    ASSERT_GT(e.description.size(), suffix.size()) << code;
    EXPECT_EQ(e.description.substr(e.description.size() - suffix.size()), suffix) << code;
    std::string sentence = e.description.substr(0, e.description.size() - suffix.size());
    EXPECT_NE(sentence, general) << "errno " << code << " has no sentence of its own";
    // The full-width stop is three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(sentence.substr(sentence.size() - 3), "。") << code;
    EXPECT_EQ(e.description.find('\n'), std::string::npos) << code;
    EXPECT_TRUE(isValidUTF8(e.description)) << code;
    EXPECT_TRUE(sentences.insert(sentence).second) << "errno " << code << " shares its sentence";
  }
  // Pins the exact text for one code, number included.
  EXPECT_EQ(posixError(ENOSPC).description, "磁盘空间不足。（POSIX 错误 28）");
}

// Codes outside the table, negatives and zero too, get the general sentence but keep their own
// number.
TEST(PosixError, UnknownCodesGetTheGeneralSentenceWithTheirNumber) {
  EXPECT_EQ(posixError(4242).description, "系统操作失败。（POSIX 错误 4242）");
  EXPECT_EQ(posixError(-1).description, "系统操作失败。（POSIX 错误 -1）");
  EXPECT_EQ(posixError(0).description, "系统操作失败。（POSIX 错误 0）");
}

}  // namespace
}  // namespace qv
