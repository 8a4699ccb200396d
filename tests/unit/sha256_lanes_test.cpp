// SHA-256 several messages at a time must give, for every message, exactly what OpenSSL gives for
// it alone: whatever the lengths side by side, however the bytes are split into updates, and
// through Digest whichever way it takes. Then the files of a resource check hashed side by side,
// with the ones that are gone or cannot be read among them.
#include "codesign/sha256_lanes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <random>

#include "codesign/digest.h"
#include "codesign/resource_rules.h"
#include "codesign/status.h"
#include "support/qvtest.h"

using namespace qv::cs;

namespace {

Bytes openssl(uint8_t type, std::span<const uint8_t> data) {
  const EVP_MD* md = type == 1 ? EVP_sha1() : type == 4 ? EVP_sha384() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Bytes(out, out + (type == 3 ? 20 : n));
}

Bytes noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

// Lengths around the block edges and the padding's, small and large; sets larger than the lanes.
const std::vector<std::vector<size_t>> kLengthSets = {
    {4096, 4096, 4096, 4096},
    {0, 1, 55, 56},
    {63, 64, 65, 119, 120, 127, 128},
    {100000, 3, 4097, 70000, 64 * 1000 + 1},
    {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384},
    {5000},
};
// How each message is cut into updates: one piece, or pieces of this many bytes.
const size_t kPieces[] = {0, 1, 63, 64, 1000, 4096};

struct LanesOnOff : ::testing::TestWithParam<bool> {
  void SetUp() override { setSha256LanesEnabled(GetParam()); }
  void TearDown() override { setSha256LanesEnabled(true); }
};

}  // namespace

TEST(Sha256Lanes, EveryMessageMatchesOpenSslWhateverItsNeighboursAndPieces) {
  if (!sha256LanesAvailable()) GTEST_SKIP() << "this processor has no SHA-256 instructions";
  unsigned seed = 1;
  for (const auto& lengths : kLengthSets) {
    std::vector<Bytes> messages;
    for (size_t n : lengths) messages.push_back(noise(n, seed++));
    for (size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ", first length " + std::to_string(lengths[0]));
      std::vector<Sha256State> states(messages.size());
      std::vector<Sha256State*> pointers;
      for (auto& s : states) pointers.push_back(&s);
      // Every round feeds each message its next piece; messages that are done get empty ones.
      for (size_t at = 0;; at += piece) {
        std::vector<std::span<const uint8_t>> data;
        bool any = false;
        for (const Bytes& m : messages) {
          const size_t from = std::min(at, m.size());
          const size_t take = piece == 0 ? m.size() - from : std::min(piece, m.size() - from);
          data.emplace_back(m.data() + from, take);
          any = any || take > 0;
        }
        if (!any) break;
        sha256Update(pointers, data);
        if (piece == 0) break;
      }
      for (size_t i = 0; i < messages.size(); ++i) {
        uint8_t out[32];
        sha256Finish(states[i], out);
        EXPECT_EQ(Bytes(out, out + 32), openssl(2, messages[i])) << "message " << i << " of " << messages[i].size();
        // Finishing resets: the state hashes a new message from the start.
        sha256Finish(states[i], out);
        EXPECT_EQ(Bytes(out, out + 32), openssl(2, {})) << "message " << i;
      }
    }
  }
}

// Digests of every type fed together and alone, in turns, and used again after finishing.
TEST_P(LanesOnOff, DigestsFedTogetherOrAloneEqualOpenSsl) {
  const Bytes a = noise(70000, 7), b = noise(4096, 8), c = noise(12345, 9);
  for (uint8_t type : {1, 2, 3, 4}) {
    SCOPED_TRACE("type " + std::to_string(type));
    for (int round = 0; round < 2; ++round) {
      std::vector<Digest> d;
      for (int i = 0; i < 6; ++i) d.emplace_back(type);
      std::vector<Digest*> all;
      for (auto& x : d) all.push_back(&x);
      // d[0..4] get a, b, c, nothing and a alone-first; d[5] is fed alone throughout.
      const std::span<const uint8_t> firstHalf(a.data(), 30000), secondHalf(a.data() + 30000, a.size() - 30000);
      d[4].update(firstHalf);
      d[5].update(c);
      const std::vector<std::span<const uint8_t>> together = {firstHalf, b, c, {}, secondHalf};
      Digest::updateTogether({all.data(), 5}, together);
      d[0].update(secondHalf);
      EXPECT_EQ(d[0].finish(), openssl(type, a));
      EXPECT_EQ(d[1].finish(), openssl(type, b));
      EXPECT_EQ(d[2].finish(), openssl(type, c));
      EXPECT_EQ(d[3].finish(), openssl(type, {}));
      EXPECT_EQ(d[4].finish(), openssl(type, a));
      EXPECT_EQ(d[5].finish(), openssl(type, c));
      // Used again once finished, the other way round.
      Digest::updateTogether({all.data() + 4, 2}, std::vector<std::span<const uint8_t>>{b, a});
      EXPECT_EQ(d[4].finish(), openssl(type, b));
      EXPECT_EQ(d[5].finish(), openssl(type, a));
    }
  }
}

// Many files hashed by one call, up to four open at once: each gets its own digests, or its own
// "gone" or failure, wherever it stands among the others.
TEST_P(LanesOnOff, ResourceFilesHashedSideBySideEachGetTheirOwnResult) {
  qvtest::ScratchDir dir;
  const size_t sizes[] = {0, 1, 4096, 55341, 300000, (1 << 20) + 3, 65536, 64};
  std::vector<std::string> paths;
  std::vector<Bytes> contents;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Bytes data = noise(sizes[i], unsigned(100 + i));
    paths.push_back(dir / ("f" + std::to_string(i)));
    qvtest::writeFile(paths.back(), std::string(data.begin(), data.end()));
    contents.push_back(data);
  }
  // Gone, a FIFO and a folder among them, first, in the middle and last.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  qvtest::makeDirs(dir / "folder");
  paths.insert(paths.begin(), dir / "fifo");
  contents.insert(contents.begin(), Bytes{});
  paths.insert(paths.begin() + 4, dir / "gone");
  contents.insert(contents.begin() + 4, Bytes{});
  paths.push_back(dir / "folder");
  contents.push_back(Bytes{});

  const std::vector<uint8_t> types{1, 2};
  std::vector<const std::string*> pointers;
  for (const auto& p : paths) pointers.push_back(&p);
  std::vector<FileHash> hashed;
  hashResourceFiles(pointers, types, hashed);
  ASSERT_EQ(hashed.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string name = paths[i].substr(paths[i].rfind('/') + 1);
    if (name == "gone") {
      EXPECT_FALSE(hashed[i].found);
      EXPECT_FALSE(hashed[i].failed());
    } else if (name == "fifo") {
      EXPECT_EQ(hashed[i].status, err::resourceNotSupported);
    } else if (name == "folder") {
      EXPECT_EQ(hashed[i].status, err::errnoBase + EISDIR);
      EXPECT_NE(hashed[i].detail.find("cannot read"), std::string::npos) << hashed[i].detail;
    } else {
      ASSERT_FALSE(hashed[i].failed()) << hashed[i].detail;
      ASSERT_TRUE(hashed[i].found);
      EXPECT_EQ(hashed[i].digests, (std::vector<Bytes>{openssl(1, contents[i]), openssl(2, contents[i])}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sha256, LanesOnOff, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lanes" : "OpenSslOnly"; });
