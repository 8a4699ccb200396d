// The order updaters put versions in, as a table: each row is an older and a newer version.
#include <gtest/gtest.h>

#include "bundle_version.h"

namespace {

TEST(BundleVersion, ComparesAsUpdatersDo) {
  struct Row {
    const char* older;
    const char* newer;
  };
  const Row rows[] = {
      {"1.9", "1.10"},        {"1.0", "1.0.1"},       {"1.0b1", "1.0"},     {"1.0a2", "1.0b1"},
      {"1.0b2", "1.0b10"},    {"174", "179"},         {"2.0.9", "2.1"},     {"1", "1.0.1"},
      {"0.9", "1.0 (200)"},   {"99999999999999999998", "99999999999999999999"},
      {"1.0-beta", "1.0.1"},  {"2.0", "10.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.older) + " < " + r.newer);
    EXPECT_LT(qv::tool::compareVersions(r.older, r.newer), 0);
    EXPECT_GT(qv::tool::compareVersions(r.newer, r.older), 0);
    EXPECT_EQ(qv::tool::compareVersions(r.newer, r.newer), 0);
  }
}

}  // namespace
