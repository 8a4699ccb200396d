// Stapled notarization tickets as a release pipeline sees them through quorvel-codesign: display's
// line and JSON object, the requirement "notarized", and verify --require-notarized. The real apps
// are the corpus app and the released archives in shared/ that carry a ticket; the ticket of each
// is read by the test itself to say which cdhashes it lists.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "support/bundlefix.h"
#include "support/cms_corpus.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"

namespace bt = qvtest;
using Json = nlohmann::json;
using qv::cs::Bytes;

namespace {

using qvtest::jsonLines;
using qvtest::tool;

std::string sharedPath(const std::string& relative) { return qvtest::corpusPath("../" + relative); }

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The cdhashes a ticket lists, as hex, read by hand: the content follows the 16-byte header and the
// certificate block; its entries (type byte, 20 bytes) follow its 24-byte header.
std::set<std::string> listedCdhashes(const Bytes& ticket) {
  const size_t content = 16 + le32(ticket, 8), count = le32(ticket, content + 8);
  std::set<std::string> out;
  for (size_t i = 0; i < count; ++i) out.insert(hex(&ticket[content + 24 + 21 * i + 1], 20));
  return out;
}

// The truncated cdhash of each slice's sha256 CodeDirectory, by the test's own reader.
std::vector<std::string> sha256Cdhashes(const std::string& executable) {
  std::vector<std::string> out;
  for (const auto& s : qvtest::readSliceSignatures(executable))
    for (const Bytes& cd : s.cds)
      if (cd.size() > 0x25 && cd[0x25] == 2) {
        uint8_t md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(cd.data(), cd.size(), md, &len, EVP_sha256(), nullptr);
        out.push_back(hex(md, 20));
      }
  return out;
}

std::string ticketLine(const std::string& displayText) {
  const std::string key = "\nNotarization Ticket=";
  const size_t at = displayText.find(key);
  if (at == std::string::npos) return "(no line)";
  const size_t from = at + key.size();
  return displayText.substr(from, displayText.find('\n', from) - from);
}

const std::string kCaptin = "captin-1.2.1/Captin.app";

TEST(CodesignTicket, RealTicketsCoverTheirOwnApps) {
  // The corpus app, whose main executable the test reads itself.
  {
    const std::string app = qvtest::corpusPath(kCaptin);
    const auto listed = listedCdhashes(qvtest::readFileBytes(app + "/Contents/CodeResources"));
    const auto own = sha256Cdhashes(app + "/Contents/MacOS/Captin");
    ASSERT_FALSE(own.empty());
    for (const std::string& h : own) EXPECT_TRUE(listed.count(h)) << h;
    auto text = tool({"display", app});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(ticketLine(text.out), "stapled, covers this code");
    auto json = tool({"display", "--json", app});
    const Json t = jsonLines(json.out).at(0)["notarizationTicket"];
    EXPECT_EQ(t, Json::parse(R"({"present": true, "state": "stapled, covers this code", "wellFormed": true,
                                 "signatureValid": true, "coversCode": true, "time": "2023-04-03T12:37:00Z",
                                 "cdhashes": )" +
                             t["cdhashes"].dump() + "}"));
    std::set<std::string> shown;
    for (const Json& c : t["cdhashes"]) {
      EXPECT_EQ(c["hashType"], "sha256");
      shown.insert(c["cdhash"].get<std::string>());
    }
    EXPECT_EQ(shown, listed);
  }
  // The released archives that carry a ticket, read as shipped.
  struct Release {
    std::string archive, app;
    size_t listed;
  };
  const std::vector<Release> releases = {
      {"assetcatalogtinkerer-2024.zip", "Asset Catalog Tinkerer.app", 16},
      {"calmenu-1.2.0.zip", "CalMenu.app", 11},
      {"captin-1.3.zip", "Captin.app", 6},
      {"captin-1.3.1.zip", "Captin.app", 14},
      {"captin-2.0.zip", "Captin.app", 15},
      {"captin-2.0.1.zip", "Captin.app", 16},
      {"nowplayingmenubar-0.1.0.zip", "NowPlayingMenuBar.app", 12},
      {"thor-1.5.16.zip", "Thor.app", 17},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.archive);
    const std::string archive = sharedPath("releases/" + r.archive);
    auto json = tool({"display", "--json", archive});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json* app = nullptr;
    const auto lines = jsonLines(json.out);
    for (const Json& j : lines)
      if (j["path"] == archive + "!" + r.app) app = &j;
    ASSERT_TRUE(app) << json.out;
    const Json& t = (*app)["notarizationTicket"];
    EXPECT_TRUE(t["present"] && t["wellFormed"] && t["signatureValid"] && t["coversCode"]) << t.dump();
    EXPECT_EQ(t["cdhashes"].size(), r.listed);
    std::set<std::string> listed;
    for (const Json& c : t["cdhashes"]) listed.insert(c["cdhash"].get<std::string>());
    for (const Json& a : (*app)["architectures"])
      EXPECT_TRUE(listed.count(a["cdhashTruncated"].get<std::string>())) << a["cpu"];
    auto text = tool({"display", archive});
    EXPECT_NE(text.out.find("\nNotarization Ticket=stapled, covers this code\n"), std::string::npos) << text.out;
  }
}

// One copy of the corpus app; each case staples something else beside _CodeSignature and reads the
// verdicts. The ticket is not sealed, so the signature stays valid whatever is stapled.
TEST(CodesignTicket, WhatIsStapledDecidesDisplayRequirementAndPolicy) {
  bt::ScratchDir d;
  const std::string app = bt::copyCorpusItem(qvtest::corpusPath(kCaptin), d.path());
  const std::string staple = app + "/Contents/CodeResources";
  const Bytes own = qvtest::readFileBytes(staple);
  const size_t content = 16 + le32(own, 8), signature = content + le32(own, 12);
  const std::string leafName = "Software Ticket Signing";
  const size_t leaf = size_t(std::search(own.begin(), own.end(), leafName.begin(), leafName.end()) - own.begin());
  auto flipped = [&](size_t at) {
    Bytes b = own;
    b[at] ^= 1;
    return b;
  };
  struct Case {
    std::string what;
    std::optional<Bytes> ticket;  // nothing: no file there
    std::string state;
    bool wellFormed, signatureValid, coversCode;
  };
  const std::vector<Case> cases = {
      {"its own ticket", own, "stapled, covers this code", true, true, true},
      {"another app's ticket", qvtest::readFileBytes(sharedPath("samples/tickets/Steam.app.CodeResources.ticket")),
       "stapled, does not cover this code", true, true, false},
      {"a listed cdhash changed", flipped(content + 25), "stapled, signature not valid", true, false, false},
      {"the time changed", flipped(content + 16), "stapled, signature not valid", true, false, true},
      {"the leaf certificate changed", flipped(leaf + 3), "stapled, signature not valid", true, false, true},
      {"the signature changed", flipped(signature + 10), "stapled, signature not valid", true, false, true},
      {"cut short", Bytes(own.begin(), own.begin() + own.size() / 2), "malformed", false, false, false},
      {"certificate length past the end",
       [&] {
         Bytes b = own;
         b[11] = 0x7f;
         return b;
       }(),
       "malformed", false, false, false},
      {"a property list", Bytes{'<', 'p', 'l', 'i', 's', 't', '/', '>'}, "malformed", false, false, false},
      {"nothing", std::nullopt, "none", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(staple.c_str());
    if (c.ticket) qvtest::saveBytes(staple, *c.ticket);

    auto text = tool({"display", app});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(ticketLine(text.out), c.state);
    const Json t = jsonLines(tool({"display", "--json", app}).out).at(0)["notarizationTicket"];
    // Nothing stapled is no ticket; what a ticket that does not parse cannot say is unknown.
    const Json verified = jsonLines(tool({"verify", "--json", app}).out).at(0)["ticket"];
    if (!c.ticket) {
      EXPECT_TRUE(t.is_null()) << t;
      EXPECT_TRUE(verified.is_null()) << verified;
    } else {
      EXPECT_EQ(t["present"], true);
      EXPECT_EQ(t["wellFormed"], c.wellFormed);
      EXPECT_EQ(t["signatureValid"], c.wellFormed ? Json(c.signatureValid) : Json(nullptr));
      EXPECT_EQ(t["coversCode"], c.wellFormed ? Json(c.coversCode) : Json(nullptr));
      EXPECT_EQ(t["time"].is_null(), !c.wellFormed);
      EXPECT_EQ(t["cdhashes"].empty(), !c.wellFormed);
      EXPECT_EQ(verified["state"], c.state);
    }

    const bool notarized = c.state == "stapled, covers this code";
    auto req = tool({"verify", "-R", "notarized", app});
    EXPECT_EQ(req.status, notarized ? 0 : 3) << req.out;
    EXPECT_EQ(req.out, app + (notarized ? ": valid\n" : ": code failed to satisfy specified code requirement(s) (OSStatus -67050)\n"));
    auto policy = tool({"verify", "--require-notarized", app});
    EXPECT_EQ(policy.status, notarized ? 0 : 3) << policy.out;
    EXPECT_EQ(policy.out, req.out);
    EXPECT_EQ(policy.err, notarized ? ""
                                    : "quorvel-codesign: " + app +
                                          ": rule require-notarized: Notarization Ticket=" + c.state + "\n");
  }
  // The policy's failure names the item and the rule; without the policy the verdict is the signature's.
  auto plain = tool({"verify", "--json", "--require-notarized", app});
  EXPECT_EQ(plain.status, 3);
  const Json v = jsonLines(plain.out).at(0);
  EXPECT_EQ(v["valid"], false);
  EXPECT_EQ(v["policy"], Json::parse(R"([{"item":")" + app +
                                     R"(","rule":"require-notarized","detail":"Notarization Ticket=none"}])"));
  EXPECT_EQ(tool({"verify", app}).status, 0);
}

// A ticket moved into an app it was not issued for, and code that staples nothing.
TEST(CodesignTicket, TicketOfOneAppInAnotherAndCodeWithout) {
  bt::ScratchDir d;
  const std::string app = bt::copyCorpusItem(qvtest::corpusPath("sparkle-DevSignedApp/DevSignedApp.app"), d.path());
  EXPECT_EQ(ticketLine(tool({"display", app}).out), "none");
  qvtest::saveBytes(app + "/Contents/CodeResources",
                    qvtest::readFileBytes(qvtest::corpusPath(kCaptin + "/Contents/CodeResources")));
  EXPECT_EQ(ticketLine(tool({"display", app}).out), "stapled, does not cover this code");
  auto policy = tool({"verify", "--json", "--require-notarized", app});
  EXPECT_EQ(policy.status, 3) << policy.out << policy.err;
  const Json v = jsonLines(policy.out).at(0);
  EXPECT_EQ(v["path"], app);
  EXPECT_EQ(v["valid"], false);
  ASSERT_EQ(v["policy"].size(), 1u);
  EXPECT_EQ(v["policy"][0]["rule"], "require-notarized");
  EXPECT_EQ(v["policy"][0]["detail"], "Notarization Ticket=stapled, does not cover this code");

  // A single file has nowhere to staple a ticket.
  const std::string file = qvtest::corpusPath("santa-goodcert/goodcert");
  EXPECT_EQ(ticketLine(tool({"display", file}).out), "none");
  const Json t = jsonLines(tool({"display", "--json", file}).out).at(0)["notarizationTicket"];
  EXPECT_TRUE(t.is_null()) << t;
  EXPECT_EQ(tool({"verify", "--require-notarized", file}).status, 3);
}

}  // namespace
