#include "codesign/ticket.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "codesign/cms.h"
#include "codesign/cms_ossl.h"

namespace qv::cs {

namespace {

constexpr uint8_t kHeaderMagic[4] = {'s', '8', 'c', 'h'};
constexpr uint8_t kContentMagic[4] = {'g', '8', 't', 'k'};
// The four bytes after the content magic. Every ticket seen has exactly these; the 0x14 (20) is the
// length of each listed cdhash, the 02 reads as the content's version. No other value is known, so
// no other is accepted.
constexpr uint8_t kContentForm[4] = {0x02, 0x00, 0x14, 0x00};
constexpr uint32_t kHeaderVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kContentHeaderSize = 24;
constexpr size_t kEntrySize = 1 + kTicketCdhashSize;
constexpr size_t kCertificatesPerTicket = 2;

// Leaf extension that marks Apple's ticket signing certificates (present, with a NULL value, in
// the leaf of every ticket seen). A certificate the same CA issued for another purpose must not be
// able to sign tickets.
constexpr const char* kTicketSigningLeafOid = "1.2.840.113635.100.6.1.30";

// Little-endian fields, read from a span whose size the caller has checked.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t le64(std::span<const uint8_t> b, size_t at) { return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32; }

// One DER element with a definite length in its shortest form; nothing for anything else or for a
// length running past the end. *headerSize gets the tag and length bytes.
std::optional<std::span<const uint8_t>> derElement(std::span<const uint8_t> in, uint8_t tag, size_t* headerSize) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t len = in[1], pos = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;
    pos += n;
  }
  if (len > in.size() - pos) return std::nullopt;
  *headerSize = pos;
  return in.subspan(0, pos + len);
}

// A DER INTEGER holding a positive value of at most 32 bytes, as ECDSA-Sig-Value's r and s.
bool signatureInteger(std::span<const uint8_t> in, size_t* used) {
  size_t header = 0;
  auto e = derElement(in, 0x02, &header);
  if (!e) return false;
  auto value = e->subspan(header);
  if (value.empty() || value.size() > 33 || (value[0] & 0x80)) return false;
  if (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) return false;  // not minimal
  if (value.size() == 33 && value[0] != 0) return false;
  *used = e->size();
  return true;
}

// The signature field: SEQUENCE { INTEGER r, INTEGER s }, then zeros to the field's end.
std::optional<std::span<const uint8_t>> signatureOf(std::span<const uint8_t> field) {
  size_t header = 0;
  auto seq = derElement(field, 0x30, &header);
  if (!seq) return std::nullopt;
  auto body = seq->subspan(header);
  size_t r = 0, s = 0;
  if (!signatureInteger(body, &r) || !signatureInteger(body.subspan(r), &s) || r + s != body.size())
    return std::nullopt;
  auto padding = field.subspan(seq->size());
  if (!std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return seq;
}

bool validAt(X509* cert, time_t when) {
  time_t t = when;
  return X509_cmp_time(X509_get0_notBefore(cert), &t) < 0 && X509_cmp_time(X509_get0_notAfter(cert), &t) > 0;
}

bool hasExtension(X509* cert, const char* oid) {
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(oid, 1));
  return obj && X509_get_ext_by_OBJ(cert, obj.get(), -1) >= 0;
}

bool isP256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_EC) return false;
  char curve[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) == 1 &&
         std::strcmp(curve, SN_X9_62_prime256v1) == 0;
}

ossl::PkeyPtr pinnedRootKey() {
  std::span<const uint8_t> spki = appleRootG3PublicKey();
  const unsigned char* p = spki.data();
  ossl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (key && p != spki.data() + spki.size()) key.reset();
  return key;
}

}  // namespace

std::optional<Ticket> parseTicket(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxTicketSize || bytes.size() < kHeaderSize) return std::nullopt;
  if (!std::equal(std::begin(kHeaderMagic), std::end(kHeaderMagic), bytes.begin())) return std::nullopt;
  if (le32(bytes, 4) != kHeaderVersion) return std::nullopt;
  const size_t certLength = le32(bytes, 8), contentLength = le32(bytes, 12);
  // Each length against what is left, so no sum can overflow.
  std::span<const uint8_t> rest = bytes.subspan(kHeaderSize);
  if (certLength > rest.size()) return std::nullopt;
  std::span<const uint8_t> certBlock = rest.first(certLength);
  rest = rest.subspan(certLength);
  if (contentLength > rest.size()) return std::nullopt;
  std::span<const uint8_t> content = rest.first(contentLength);
  rest = rest.subspan(contentLength);
  if (rest.size() != kTicketSignatureField) return std::nullopt;

  Ticket t;
  // Certificates: one SEQUENCE filling the block, holding the leaf then the intermediate.
  size_t header = 0;
  auto seq = derElement(certBlock, 0x30, &header);
  if (!seq || seq->size() != certBlock.size()) return std::nullopt;
  std::span<const uint8_t> certs = seq->subspan(header);
  std::vector<std::span<const uint8_t>> found;
  while (!certs.empty()) {
    size_t h = 0;
    auto cert = derElement(certs, 0x30, &h);
    if (!cert || found.size() == kCertificatesPerTicket) return std::nullopt;
    if (!ossl::parseCert(*cert)) return std::nullopt;
    found.push_back(*cert);
    certs = certs.subspan(cert->size());
  }
  if (found.size() != kCertificatesPerTicket) return std::nullopt;
  t.leaf = found[0];
  t.intermediate = found[1];

  // Content.
  if (content.size() < kContentHeaderSize) return std::nullopt;
  if (!std::equal(std::begin(kContentMagic), std::end(kContentMagic), content.begin()) ||
      !std::equal(std::begin(kContentForm), std::end(kContentForm), content.begin() + 4))
    return std::nullopt;
  const uint32_t count = le32(content, 8);
  if (le32(content, 12) != 0) return std::nullopt;
  const uint64_t time = le64(content, 16);
  if (time > uint64_t(INT64_MAX)) return std::nullopt;
  t.time = static_cast<time_t>(time);
  std::span<const uint8_t> entries = content.subspan(kContentHeaderSize);
  if (count == 0 || entries.size() % kEntrySize != 0 || entries.size() / kEntrySize != count) return std::nullopt;
  t.cdhashes.reserve(count);
  for (size_t at = 0; at < entries.size(); at += kEntrySize) {
    const uint8_t type = entries[at];
    // The CodeDirectory hash types (sha1, sha256, sha256-truncated, sha384); only sha256 is seen.
    if (type < 1 || type > 4) return std::nullopt;
    t.cdhashes.push_back({type, Bytes(entries.begin() + at + 1, entries.begin() + at + kEntrySize)});
  }

  auto signature = signatureOf(rest);
  if (!signature) return std::nullopt;
  t.signature = *signature;
  t.signedBytes = bytes.first(bytes.size() - kTicketSignatureField);
  return t;
}

bool ticketSignatureValid(const Ticket& ticket) {
  ossl::ClearErrorsOnExit clearErrors;
  ossl::X509Ptr leaf = ossl::parseCert(ticket.leaf), intermediate = ossl::parseCert(ticket.intermediate);
  ossl::PkeyPtr root = pinnedRootKey();
  if (!leaf || !intermediate || !root) return false;

  // The intermediate: a CA, signed by the pinned root, valid when the ticket was issued.
  if (X509_check_ca(intermediate.get()) < 1 || X509_verify(intermediate.get(), root.get()) != 1 ||
      !validAt(intermediate.get(), ticket.time))
    return false;
  // The leaf: named and signed by the intermediate, for ticket signing, valid then too.
  if (X509_check_issued(intermediate.get(), leaf.get()) != X509_V_OK ||
      X509_verify(leaf.get(), X509_get0_pubkey(intermediate.get())) != 1 || !validAt(leaf.get(), ticket.time) ||
      X509_check_ca(leaf.get()) != 0 || !hasExtension(leaf.get(), kTicketSigningLeafOid))
    return false;
  if ((X509_get_extension_flags(leaf.get()) & EXFLAG_KUSAGE) &&
      !(X509_get_key_usage(leaf.get()) & KU_DIGITAL_SIGNATURE))
    return false;

  // The signature, with the leaf's P-256 key, over header, certificates and content.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!isP256(key)) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), ticket.signature.data(), ticket.signature.size(), ticket.signedBytes.data(),
                          ticket.signedBytes.size()) == 1;
}

bool ticketCovers(const Ticket& ticket, const std::vector<CodeHashes>& architectures) {
  if (architectures.empty()) return false;
  for (const CodeHashes& arch : architectures) {
    const bool listed = std::any_of(arch.begin(), arch.end(), [&](const std::pair<uint8_t, Bytes>& cd) {
      if (cd.second.size() < kTicketCdhashSize) return false;
      return std::any_of(ticket.cdhashes.begin(), ticket.cdhashes.end(), [&](const TicketCdhash& e) {
        return e.hashType == cd.first && std::equal(e.cdhash.begin(), e.cdhash.end(), cd.second.begin());
      });
    });
    if (!listed) return false;
  }
  return true;
}

TicketState TicketFacts::state() const {
  if (!present) return TicketState::none;
  if (!wellFormed) return TicketState::malformed;
  if (!signatureValid) return TicketState::signatureNotValid;
  return coversCode ? TicketState::covers : TicketState::doesNotCover;
}

std::string ticketStateText(TicketState state) {
  switch (state) {
    case TicketState::none:
      return "none";
    case TicketState::malformed:
      return "malformed";
    case TicketState::signatureNotValid:
      return "stapled, signature not valid";
    case TicketState::doesNotCover:
      return "stapled, does not cover this code";
    case TicketState::covers:
      return "stapled, covers this code";
  }
  return "none";
}

std::string stapledTicketPath(const std::string& resourceBase) { return resourceBase + "/CodeResources"; }

TicketFacts checkTicketBytes(std::span<const uint8_t> bytes, const std::vector<CodeHashes>& architectures) {
  TicketFacts facts;
  facts.present = true;
  auto ticket = parseTicket(bytes);
  if (!ticket) return facts;
  facts.wellFormed = true;
  facts.time = ticket->time;
  facts.cdhashes = ticket->cdhashes;
  facts.signatureValid = ticketSignatureValid(*ticket);
  facts.coversCode = ticketCovers(*ticket, architectures);
  return facts;
}

TicketFacts checkTicketFile(const std::string& path, const std::vector<CodeHashes>& architectures) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto bytes = base::readFileWithMaxSize<std::vector<uint8_t>>(path, kMaxTicketSize, {.followLinks = false});
  if (!bytes) {
    TicketFacts unreadable;
    unreadable.present = true;
    return unreadable;
  }
  return checkTicketBytes(*bytes, architectures);
}

}  // namespace qv::cs
