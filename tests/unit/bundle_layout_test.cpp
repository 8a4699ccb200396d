// The one shape of an application's main executable, X/Contents/MacOS/NAME, as the verifier and the
// running-instance scan both read it.
#include "codesign/bundle_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace qv::cs {
namespace {

// A split exists only when the path ends exactly in Contents/MacOS/NAME with a non-empty bundle
// part and a non-empty single-component name; a deeper name, doubled slashes, a lowercase
// "contents" or another folder all give nullopt. Example: "./Contents/MacOS/x" splits into "." and
// "x", while "Contents/MacOS/Sample" has no bundle part.
TEST(BundleLayout, MainExecutablePathShapes) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* path;
    Split want;
  };
  const Case cases[] = {
      {"/Applications/Sample.app/Contents/MacOS/Sample", std::pair{"/Applications/Sample.app", "Sample"}},
      {"Sample.app/Contents/MacOS/Sample", std::pair{"Sample.app", "Sample"}},
      {"./Contents/MacOS/x", std::pair{".", "x"}},
      {"/a b/客户端.app/Contents/MacOS/名 字", std::pair{"/a b/客户端.app", "名 字"}},
      {"/X/Contents/MacOS/Sub/Sample", std::nullopt},
      {"/X/Contents/MacOS/", std::nullopt},
      {"/Contents/MacOS/Sample", std::nullopt},
      {"Contents/MacOS/Sample", std::nullopt},
      {"/X/Contents//MacOS/Sample", std::nullopt},
      {"/X/Contents/MacOS//Sample", std::nullopt},
      {"/X/contents/MacOS/Sample", std::nullopt},
      {"/X/Contents/Resources/Sample", std::nullopt},
      {"/X/MacOS/Sample", std::nullopt},
      {"Sample", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto split = splitMainExecutablePath(c.path);
    // Folding the result into one optional pair lets a wrong split and a wrongly present or
    // missing split fail the same comparison.
    EXPECT_EQ(split ? Split(std::pair{split->bundle, split->name}) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace qv::cs
