// Stapled notarization tickets: the strict reader on the real tickets and on every way of breaking
// them, Apple's signature over them, the pinned root key, and whether a ticket covers given code.
#include "codesign/ticket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "codesign/cms.h"
#include "codesign/cms_ossl.h"
#include "codesign/describe.h"
#include "support/qvtest.h"

namespace qv::cs {
namespace {

std::string sharedPath(const std::string& relative) { return qvtest::corpusPath("../" + relative); }

struct RealTicket {
  std::string path;  // under shared/
  time_t time;       // the content's time field
  size_t cdhashes;   // entries listed
};

// The tickets readable in place: the one stapled to a corpus app and the two taken out of disk
// images. Their times and counts were read off the bytes and agree with what was recorded of them.
const std::vector<RealTicket>& realTickets() {
  static const std::vector<RealTicket> t = {
      {"corpus/captin-1.2.1/Captin.app/Contents/CodeResources", 1680525420, 6},  // 2023-04-03T12:37:00Z
      {"samples/tickets/JSON_Viewer.app.CodeResources.ticket", 1592863664, 9},   // 2020-06-22T22:07:44Z
      {"samples/tickets/Steam.app.CodeResources.ticket", 1586301372, 11},        // 2020-04-07T23:16:12Z
  };
  return t;
}

Bytes readTicket(const RealTicket& t) { return qvtest::readFileBytes(sharedPath(t.path)); }

uint32_t le32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Where the parts of a real ticket lie.
struct Layout {
  size_t certs = 16, content = 0, signature = 0;
  size_t signatureEnd = 0;  // end of the signature's DER; zeros follow up to the file's end
  size_t leafName = 0;      // the leaf's common name, inside its signed part
  size_t intermediate = 0;  // first byte of the intermediate certificate
  size_t intermediateEnd = 0;
};
Layout layoutOf(const Bytes& b) {
  Layout l;
  l.content = l.certs + le32At(b, 8);
  l.signature = l.content + le32At(b, 12);
  l.signatureEnd = l.signature + 2 + b[l.signature + 1];
  const std::string cn = "Software Ticket Signing";
  l.leafName = size_t(std::search(b.begin(), b.end(), cn.begin(), cn.end()) - b.begin());
  // Block: 30 82 LL LL, leaf: 30 82 LL LL ...
  const size_t leaf = l.certs + 4;
  l.intermediate = leaf + 4 + (size_t(b[leaf + 2]) << 8 | b[leaf + 3]);
  l.intermediateEnd = l.content;
  return l;
}

TicketState stateOf(std::span<const uint8_t> bytes, const std::vector<CodeHashes>& code = {}) {
  return checkTicketBytes(bytes, code).state();
}

TEST(TicketFormat, RealTicketsReadAndCarryApplesSignature) {
  for (const RealTicket& rt : realTickets()) {
    SCOPED_TRACE(rt.path);
    const Bytes bytes = readTicket(rt);
    auto t = parseTicket(bytes);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->time, rt.time);
    ASSERT_EQ(t->cdhashes.size(), rt.cdhashes);
    for (const TicketCdhash& c : t->cdhashes) {
      EXPECT_EQ(c.hashType, 2);  // sha256, the only type seen
      EXPECT_EQ(c.cdhash.size(), kTicketCdhashSize);
    }
    EXPECT_EQ(t->signedBytes.size() + kTicketSignatureField, bytes.size());
    // Each leaf had long expired by now: the chain is judged at the ticket's own time.
    EXPECT_TRUE(ticketSignatureValid(*t));
  }
}

TEST(TicketFormat, PinnedRootKeyIsTheKeyOfThePublishedCertificate) {
  const Bytes cer = qvtest::readFileBytes(sharedPath("samples/certs/AppleRootCA-G3.cer"));
  EXPECT_TRUE(isAppleRootCertificate(cer));
  ossl::X509Ptr root = ossl::parseCert(cer);
  ASSERT_TRUE(root);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(root.get()), &der);
  ASSERT_GT(n, 0);
  const Bytes published(der, der + n);
  OPENSSL_free(der);
  const auto pinned = appleRootG3PublicKey();
  EXPECT_EQ(Bytes(pinned.begin(), pinned.end()), published);
  // The other published roots are not the one tickets chain to.
  for (const char* other : {"samples/certs/AppleRootCA-G2.cer", "samples/certs/AppleIncRootCertificate.cer"}) {
    ossl::X509Ptr c = ossl::parseCert(qvtest::readFileBytes(sharedPath(other)));
    ASSERT_TRUE(c) << other;
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(c.get()), X509_get0_pubkey(root.get())), 1) << other;
  }
}

// One byte changed where the signature covers it: still well formed, no longer Apple's.
TEST(TicketFormat, OneChangedByteBreaksTheSignature) {
  struct Case {
    const char* where;
    std::function<size_t(const Layout&)> at;
  };
  const std::vector<Case> cases = {
      {"content: the time", [](const Layout& l) { return l.content + 16; }},
      {"content: the first cdhash", [](const Layout& l) { return l.content + 24 + 1; }},
      {"content: the last cdhash byte", [](const Layout& l) { return l.signature - 1; }},
      {"leaf certificate: its common name", [](const Layout& l) { return l.leafName + 3; }},
      {"intermediate certificate: its own signature", [](const Layout& l) { return l.intermediateEnd - 1; }},
      {"intermediate certificate: its serial number", [](const Layout& l) { return l.intermediate + 16; }},
      {"signature: inside r", [](const Layout& l) { return l.signature + 10; }},
      {"signature: the last byte of s", [](const Layout& l) { return l.signatureEnd - 1; }},
  };
  for (const RealTicket& rt : realTickets()) {
    const Bytes good = readTicket(rt);
    const Layout l = layoutOf(good);
    for (const Case& c : cases) {
      SCOPED_TRACE(rt.path + ": " + c.where);
      Bytes bad = good;
      const size_t at = c.at(l);
      ASSERT_LT(at, bad.size());
      bad[at] ^= 0x01;
      ASSERT_TRUE(parseTicket(bad));
      EXPECT_EQ(stateOf(bad), TicketState::signatureNotValid);
    }
  }
}

// Cut short, lengths past the end, fields with values never seen: malformed, never a crash.
TEST(TicketFormat, MalformedTicketsAreRefused) {
  for (const RealTicket& rt : realTickets()) {
    const Bytes good = readTicket(rt);
    const Layout l = layoutOf(good);
    for (size_t n = 0; n < good.size(); ++n)
      ASSERT_FALSE(parseTicket(std::span(good).first(n))) << rt.path << " cut to " << n;

    struct Case {
      const char* what;
      std::function<void(Bytes&)> edit;
    };
    const uint32_t certLen = le32At(good, 8), contentLen = le32At(good, 12);
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { b[0] = 'S'; }},
        {"version 2", [](Bytes& b) { b[4] = 2; }},
        {"certificate length past the end", [](Bytes& b) { putLe32(b, 8, 0xffffffff); }},
        {"certificate length one more", [&](Bytes& b) { putLe32(b, 8, certLen + 1); }},
        {"certificate length one less", [&](Bytes& b) { putLe32(b, 8, certLen - 1); }},
        {"content length past the end", [](Bytes& b) { putLe32(b, 12, 0xffffffff); }},
        {"content length one more", [&](Bytes& b) { putLe32(b, 12, contentLen + 1); }},
        {"content length zero", [](Bytes& b) { putLe32(b, 12, 0); }},
        {"both lengths wrapping around",
         [](Bytes& b) {
           putLe32(b, 8, 0x80000000);
           putLe32(b, 12, 0x80000000);
         }},
        {"block DER length past its end", [&](Bytes& b) { b[l.certs + 2] = 0xff; }},
        {"leaf DER length past the block", [&](Bytes& b) { b[l.certs + 6] = 0xff; }},
        {"block not a SEQUENCE", [&](Bytes& b) { b[l.certs] = 0x31; }},
        {"content magic", [&](Bytes& b) { b[l.content] = 'G'; }},
        {"content form byte", [&](Bytes& b) { b[l.content + 6] = 0x20; }},
        {"count one more", [&](Bytes& b) { putLe32(b, l.content + 8, le32At(b, l.content + 8) + 1); }},
        {"count huge", [&](Bytes& b) { putLe32(b, l.content + 8, 0xffffffff); }},
        {"count zero", [&](Bytes& b) { putLe32(b, l.content + 8, 0); }},
        {"word after the count", [&](Bytes& b) { b[l.content + 12] = 1; }},
        {"time beyond 63 bits", [&](Bytes& b) { b[l.content + 23] = 0x80; }},
        {"hash type 0", [&](Bytes& b) { b[l.content + 24] = 0; }},
        {"hash type 9", [&](Bytes& b) { b[l.content + 24] = 9; }},
        {"signature not a SEQUENCE", [&](Bytes& b) { b[l.signature] = 0x31; }},
        {"signature DER length past the field", [&](Bytes& b) { b[l.signature + 1] = 0x7f; }},
        {"signature r length past s", [&](Bytes& b) { b[l.signature + 3] = 0x60; }},
        {"a byte appended", [](Bytes& b) { b.push_back(0); }},
        {"signature field one byte short", [](Bytes& b) { b.pop_back(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(rt.path + ": " + c.what);
      Bytes bad = good;
      c.edit(bad);
      EXPECT_FALSE(parseTicket(bad));
      EXPECT_EQ(stateOf(bad), TicketState::malformed);
    }
    // The padding after a short signature must be zeros (Steam's signature fills the field).
    if (l.signatureEnd < good.size()) {
      Bytes bad = good;
      bad.back() = 1;
      EXPECT_EQ(stateOf(bad), TicketState::malformed) << rt.path << ": padding";
    }
  }
  EXPECT_EQ(stateOf(Bytes(kMaxTicketSize + 1, 0)), TicketState::malformed);
}

TEST(TicketCoverage, EveryArchitectureMustBeListedUnderItsHashType) {
  const Bytes bytes = readTicket(realTickets()[0]);
  auto t = parseTicket(bytes);
  ASSERT_TRUE(t);
  const Bytes listed = t->cdhashes[0].cdhash, other = t->cdhashes[1].cdhash;
  Bytes full = listed;
  full.resize(32, 0xaa);  // a full sha256 cdhash is compared by its first 20 bytes
  Bytes unlisted(20, 0x5a);
  struct Case {
    const char* what;
    std::vector<CodeHashes> code;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"one architecture, listed", {{{2, listed}}}, true},
      {"listed, full-length hash", {{{2, full}}}, true},
      {"listed under another hash type", {{{1, listed}}}, false},
      {"one of two CodeDirectories listed", {{{1, unlisted}, {2, listed}}}, true},
      {"two architectures, both listed", {{{2, listed}}, {{2, other}}}, true},
      {"two architectures, one listed", {{{2, listed}}, {{2, unlisted}}}, false},
      {"not listed", {{{2, unlisted}}}, false},
      {"a short hash", {{{2, Bytes(listed.begin(), listed.begin() + 19)}}}, false},
      {"an unsigned architecture", {{{2, listed}}, {}}, false},
      {"no code", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ticketCovers(*t, c.code), c.covers) << c.what;
}

// The corpus app's own ticket covers it, read the way display reads it; another app's does not.
TEST(TicketCoverage, StapledTicketOfTheCorpusApp) {
  const SignatureFacts own = describeCode(qvtest::corpusPath("captin-1.2.1/Captin.app"));
  const TicketFacts& f = own.notarizationTicket;
  EXPECT_TRUE(f.present && f.wellFormed && f.signatureValid && f.coversCode);
  EXPECT_EQ(f.state(), TicketState::covers);
  EXPECT_TRUE(f.notarized());
  EXPECT_EQ(f.time, realTickets()[0].time);
  EXPECT_EQ(f.cdhashes.size(), 6u);

  std::vector<CodeHashes> captin;
  for (const ArchitectureFacts& a : own.architectures) {
    CodeHashes& arch = captin.emplace_back();
    for (const CodeDirectoryFacts& cd : a.codeDirectories) arch.emplace_back(cd.hashType, cd.cdhash);
  }
  for (const RealTicket& rt : std::vector<RealTicket>(realTickets().begin() + 1, realTickets().end())) {
    const TicketFacts foreign = checkTicketBytes(readTicket(rt), captin);
    EXPECT_EQ(foreign.state(), TicketState::doesNotCover) << rt.path;
    EXPECT_FALSE(foreign.notarized()) << rt.path;
  }
}

TEST(TicketFile, WhatStandsAtThePath) {
  qvtest::ScratchDir d;
  const std::string real = sharedPath(realTickets()[0].path);
  qvtest::writeFile(d / "garbage", "<?xml version=\"1.0\"?><plist/>");
  qvtest::makeDirs(d / "folder");
  qvtest::makeSymlink(real, d / "link");
  qvtest::writeFile(d / "big", std::string(kMaxTicketSize + 1, 's'));
  struct Case {
    std::string path;
    TicketState state;
  };
  const std::vector<Case> cases = {
      {real, TicketState::doesNotCover},  // no code given: covers nothing
      {d / "missing", TicketState::none},      {d / "folder", TicketState::none},
      {d / "link", TicketState::none},  // a link is not a stapled ticket
      {d / "garbage", TicketState::malformed}, {d / "big", TicketState::malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(checkTicketFile(c.path, {}).state(), c.state) << c.path;
  EXPECT_EQ(ticketStateText(TicketState::covers), "stapled, covers this code");
  EXPECT_EQ(ticketStateText(TicketState::doesNotCover), "stapled, does not cover this code");
  EXPECT_EQ(ticketStateText(TicketState::signatureNotValid), "stapled, signature not valid");
  EXPECT_EQ(ticketStateText(TicketState::malformed), "malformed");
  EXPECT_EQ(ticketStateText(TicketState::none), "none");
}

}  // namespace
}  // namespace qv::cs
