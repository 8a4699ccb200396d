// Evaluation of a parsed requirement against one slice of code: its identifier, cdhash,
// certificate chain, Info.plist and entitlements.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "codesign/calendar.h"
#include "codesign/cms.h"
#include "codesign/cms_ossl.h"
#include "codesign/oid.h"
#include "codesign/proplist.h"
#include "codesign/requirement.h"
#include "codesign/requirement_tree.h"

namespace qv::cs {

using namespace reqtree;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Evaluation

// Leaf extension of certificates Apple issues for its own code.
constexpr const char* kAppleCodeSigningLeafOid = "1.2.840.113635.100.6.22";

constexpr int kMaxArrayDepth = 32;

// String comparison where runs of digits compare by numeric value ("10" > "9", "1.10" > "1.9").
int compareNumerically(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      std::string_view ra = a.substr(si, i - si), rb = b.substr(sj, j - sj);
      while (ra.size() > 1 && ra[0] == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb[0] == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb)) return c < 0 ? -1 : 1;
      continue;
    }
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  bool aLeft = i < a.size(), bLeft = j < b.size();
  return aLeft == bLeft ? 0 : aLeft ? 1 : -1;
}

// A present value that is a string.
bool matchString(const Match& m, std::string_view s) {
  std::string_view v = m.value;
  switch (m.op) {
    case MatchOp::exists:
      return true;
    case MatchOp::absent:
      return false;
    case MatchOp::equal:
      return s == v;
    case MatchOp::contains:
      return s.find(v) != std::string_view::npos;
    case MatchOp::beginsWith:
      return s.starts_with(v);
    case MatchOp::endsWith:
      return s.ends_with(v);
    case MatchOp::less:
      return compareNumerically(s, v) < 0;
    case MatchOp::greater:
      return compareNumerically(s, v) > 0;
    case MatchOp::lessEqual:
      return compareNumerically(s, v) <= 0;
    case MatchOp::greaterEqual:
      return compareNumerically(s, v) >= 0;
    default:
      return false;  // a string is not a date
  }
}

// A present value that is a date, in seconds since 1970.
bool matchDate(const Match& m, double t) {
  double v = static_cast<double>(m.time);
  switch (m.op) {
    case MatchOp::exists:
      return true;
    case MatchOp::on:
      return t == v;
    case MatchOp::before:
      return t < v;
    case MatchOp::after:
      return t > v;
    case MatchOp::onOrBefore:
      return t <= v;
    case MatchOp::onOrAfter:
      return t >= v;
    default:
      return false;
  }
}

// Property-list values. A missing value matches only "absent"; "exists" means present and not
// boolean false; an array matches when any element does; equality is type-strict (a string never
// equals a number or a boolean; 0x... data compares with data and, byte for byte, with strings).
bool matchPlist(const Match& m, plist_t node, int depth) {
  if (!node) return m.op == MatchOp::absent;
  plist_type type = plist_get_node_type(node);
  if (m.op == MatchOp::absent) return false;
  if (m.op == MatchOp::exists) {
    if (type == PLIST_BOOLEAN) {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    return true;
  }
  switch (type) {
    case PLIST_ARRAY: {
      if (depth >= kMaxArrayDepth) return false;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t k = 0; k < n; ++k)
        if (matchPlist(m, plist_array_get_item(node, k), depth + 1)) return true;
      return false;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return p && matchString(m, std::string_view(p, len));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      return m.op == MatchOp::equal && m.value == std::string_view(p ? p : "", p ? len : 0);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      constexpr double k2001 = 978307200.0;  // plist dates count from 2001-01-01
      return matchDate(m, k2001 + sec + usec / 1e6);
    }
    default:
      return false;
  }
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string hashText(const Bytes& h) { return "H\"" + toHex(h) + "\""; }

// What a property list value is, for a report.
std::string describePlist(plist_t node) {
  if (!node) return "absent";
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      return quoted(stringValue(node));
    case PLIST_BOOLEAN:
      return isTrue(node) ? "true" : "false";
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return std::to_string(v);
    }
    case PLIST_DATA:
      return "0x" + toHex(dataValue(node));
    case PLIST_ARRAY:
      return "an array of " + std::to_string(plist_array_get_size(node));
    case PLIST_DICT:
      return "a dictionary";
    default:
      return "a value of another type";
  }
}

class Evaluator {
 public:
  explicit Evaluator(const RequirementContext& ctx) : ctx_(ctx), certs_(ctx.chain.size()), parsed_(ctx.chain.size()) {}

  // The clause of n (which evaluates false) that fails first: "and" is followed into its first
  // false operand, as evaluation short-circuits; anything else fails as a whole.
  const RequirementNode& failing(const RequirementNode& n) {
    const RequirementNode* at = &n;
    while (at->op == ReqOp::andAll) {
      const RequirementNode* next = nullptr;
      for (const auto& k : at->kids) {
        if (!eval(*k)) {
          next = k.get();
          break;
        }
      }
      if (!next) break;
      at = next;
    }
    return *at;
  }

  // What the code has where the clause looks.
  std::string found(const RequirementNode& n) {
    const bool certificates = !ctx_.chain.empty();
    switch (n.op) {
      case ReqOp::identifier:
        return quoted(ctx_.identifier);
      case ReqOp::cdhash:
        return ctx_.cdhash.empty() ? std::string()
                                   : hashText(Bytes(ctx_.cdhash.begin(),
                                                    ctx_.cdhash.begin() + std::min<size_t>(20, ctx_.cdhash.size())));
      case ReqOp::platform:
        return std::to_string(ctx_.platform);
      case ReqOp::anchorApple:
      case ReqOp::anchorAppleGeneric:
      case ReqOp::trustedCerts:
        if (!certificates) return "ad hoc (no certificates)";
        return "anchor " + subjectName(-1);
      case ReqOp::trustedCert:
      case ReqOp::certHash: {
        if (!certificates) return "ad hoc (no certificates)";
        const Bytes* der = certDer(n.slot);
        if (!der) return "no certificate there";
        return n.op == ReqOp::certHash ? hashText(Digest::of(static_cast<uint8_t>(HashType::sha1), *der))
                                       : subjectName(n.slot);
      }
      case ReqOp::certField:
        return certFieldFound(n);
      case ReqOp::info:
      case ReqOp::entitlement: {
        plist_t dict = n.op == ReqOp::info ? ctx_.info : ctx_.entitlements;
        plist_t value = nullptr;
        if (dict && plist_get_node_type(dict) == PLIST_DICT && n.str.find('\0') == std::string::npos)
          value = plist_dict_get_item(dict, n.str.c_str());
        return describePlist(value);
      }
      default:
        return {};
    }
  }

  bool eval(const RequirementNode& n) {
    switch (n.op) {
      case ReqOp::always:
        return true;
      case ReqOp::never:
        return false;
      case ReqOp::andAll:
        for (const auto& k : n.kids)
          if (!eval(*k)) return false;
        return true;
      case ReqOp::orAny:
        for (const auto& k : n.kids)
          if (eval(*k)) return true;
        return false;
      case ReqOp::negate:
        return !eval(*n.kids[0]);
      case ReqOp::identifier:
        return ctx_.identifier == n.str;
      case ReqOp::cdhash:
        return ctx_.cdhash.size() >= 20 && std::equal(n.hash.begin(), n.hash.end(), ctx_.cdhash.begin());
      case ReqOp::platform:
        return ctx_.platform == n.number;
      // Only a stapled ticket can say so offline; the caller has judged it.
      case ReqOp::notarized:
        return ctx_.notarized;
      // "legacy" marks Developer ID code signed before notarization was required, a Gatekeeper
      // policy exception; this system grants no such exception, so it never holds.
      case ReqOp::legacy:
        return false;
      case ReqOp::anchorAppleGeneric:
        return appleAnchored();
      case ReqOp::anchorApple:
        return appleOwnCode();
      case ReqOp::anchorAppleNamed:
        fail(err::unimplemented, "named Apple anchors ('anchor apple " + n.str + "') are not supported");
      case ReqOp::named:
        fail(err::unimplemented, "named requirements ('(" + n.str + ")') are not supported");
      // Trust settings live in the local keychain, which this system does not have.
      case ReqOp::trustedCerts:
      case ReqOp::trustedCert:
        return false;
      case ReqOp::certHash: {
        const Bytes* der = certDer(n.slot);
        return der && Digest::of(static_cast<uint8_t>(HashType::sha1), *der) == n.hash;
      }
      case ReqOp::certField:
        return certField(n);
      case ReqOp::info:
        return dictMatch(ctx_.info, n);
      case ReqOp::entitlement:
        return dictMatch(ctx_.entitlements, n);
    }
    return false;
  }

 private:
  static bool dictMatch(plist_t dict, const RequirementNode& n) {
    plist_t value = nullptr;
    if (dict && plist_get_node_type(dict) == PLIST_DICT && n.str.find('\0') == std::string::npos)
      value = plist_dict_get_item(dict, n.str.c_str());
    return matchPlist(n.match, value, 0);
  }

  std::optional<size_t> index(int32_t slot) const {
    int64_t size = static_cast<int64_t>(ctx_.chain.size());
    int64_t i = slot >= 0 ? slot : size + slot;
    if (i < 0 || i >= size) return std::nullopt;
    return static_cast<size_t>(i);
  }

  const Bytes* certDer(int32_t slot) const {
    auto i = index(slot);
    return i ? &ctx_.chain[*i] : nullptr;
  }

  // The parsed certificate, or null when the slot is empty or its DER does not parse.
  X509* cert(int32_t slot) {
    auto i = index(slot);
    if (!i) return nullptr;
    if (!parsed_[*i]) {
      parsed_[*i] = true;
      const Bytes& der = ctx_.chain[*i];
      certs_[*i] = ossl::parseCert(der);  // null with trailing bytes: not one certificate
    }
    return certs_[*i].get();
  }

  bool appleAnchored() const { return !ctx_.chain.empty() && isAppleRootCertificate(ctx_.chain.back()); }

  // Apple's own code: in the kernel trust cache (never the case for code we are handed), or an
  // Apple root, Apple's code-signing CA directly below it, and a leaf marked as Apple's code.
  bool appleOwnCode() {
    if (ctx_.chain.size() < 2 || !appleAnchored()) return false;
    X509* ca = cert(-2);
    X509* leaf = cert(0);
    if (!ca || !leaf) return false;
    auto cn = firstSubjectValue(ca, *oidFromText("2.5.4.3"));
    auto o = firstSubjectValue(ca, *oidFromText("2.5.4.10"));
    return cn && *cn == "Apple Code Signing Certification Authority" && o && *o == "Apple Inc." &&
           hasExtension(leaf, *oidFromText(kAppleCodeSigningLeafOid));
  }

  static std::optional<std::string> asn1Utf8(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    int len = ASN1_STRING_to_UTF8(&out, s);
    if (len < 0) return std::nullopt;
    std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return r;
  }

  // First entry of that attribute in the subject, or null.
  static const X509_NAME_ENTRY* firstSubjectEntry(X509* x, const Bytes& oid) {
    const X509_NAME* name = X509_get_subject_name(x);
    int count = X509_NAME_entry_count(name);
    for (int k = 0; k < count; ++k) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, k);
      if (objectIs(X509_NAME_ENTRY_get_object(e), oid)) return e;
    }
    return nullptr;
  }

  static std::optional<std::string> firstSubjectValue(X509* x, const Bytes& oid) {
    const X509_NAME_ENTRY* e = firstSubjectEntry(x, oid);
    return e ? asn1Utf8(X509_NAME_ENTRY_get_data(e)) : std::nullopt;
  }

  static const X509_EXTENSION* extension(X509* x, const Bytes& oid) {
    int count = X509_get_ext_count(x);
    for (int k = 0; k < count; ++k) {
      const X509_EXTENSION* e = X509_get_ext(x, k);
      if (objectIs(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(e)), oid)) return e;
    }
    return nullptr;
  }
  static bool hasExtension(X509* x, const Bytes& oid) { return extension(x, oid) != nullptr; }

  static bool hasPolicy(X509* x, const Bytes& oid) {
    auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr));
    if (!policies) return false;
    bool found = false;
    for (int k = 0; k < sk_POLICYINFO_num(policies) && !found; ++k)
      found = objectIs(sk_POLICYINFO_value(policies, k)->policyid, oid);
    CERTIFICATEPOLICIES_free(policies);
    return found;
  }

  static std::vector<std::string> emails(X509* x) {
    std::vector<std::string> out;
    const X509_NAME* name = X509_get_subject_name(x);
    int count = X509_NAME_entry_count(name);
    for (int k = 0; k < count; ++k) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, k);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_pkcs9_emailAddress) continue;
      if (auto v = asn1Utf8(X509_NAME_ENTRY_get_data(e))) out.push_back(std::move(*v));
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
      for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, k);
        if (g->type != GEN_EMAIL) continue;
        if (auto v = asn1Utf8(g->d.rfc822Name)) out.push_back(std::move(*v));
      }
      GENERAL_NAMES_free(names);
    }
    return out;
  }

  // The extension value as a GeneralizedTime, held either as a DER UTF8String / GeneralizedTime
  // or as the bare text.
  static std::optional<double> extensionTime(const X509_EXTENSION* e) {
    const ASN1_OCTET_STRING* os = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(e));
    const unsigned char* p = ASN1_STRING_get0_data(os);
    int len = ASN1_STRING_length(os);
    std::string_view raw(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    if (len >= 2 && (p[0] == V_ASN1_UTF8STRING || p[0] == V_ASN1_GENERALIZEDTIME) && p[1] < 0x80 &&
        static_cast<size_t>(p[1]) + 2 == static_cast<size_t>(len))
      return parseGeneralizedTime(raw.substr(2));
    return parseGeneralizedTime(raw);
  }

  // A certificate named by its subject's common name (else its whole subject), for a report.
  std::string subjectName(int32_t slot) {
    X509* x = cert(slot);
    if (!x) return "no certificate there";
    if (auto cn = firstSubjectValue(x, *oidFromText("2.5.4.3"))) return quoted(*cn);
    char line[512];
    X509_NAME_oneline(X509_get_subject_name(x), line, sizeof line);
    return quoted(line);
  }

  std::string certFieldFound(const RequirementNode& n) {
    if (ctx_.chain.empty()) return "ad hoc (no certificates)";
    X509* x = cert(n.slot);
    if (!x) return "no certificate there";
    switch (n.certKey) {
      case CertKey::subject: {
        const X509_NAME_ENTRY* e = firstSubjectEntry(x, n.oid);
        if (!e) return "absent";
        auto v = asn1Utf8(X509_NAME_ENTRY_get_data(e));
        return v ? quoted(*v) : "a value that does not decode";
      }
      case CertKey::email: {
        std::string out;
        for (const auto& v : emails(x)) out += (out.empty() ? "" : ", ") + quoted(v);
        return out.empty() ? "absent" : out;
      }
      case CertKey::extension:
        return hasExtension(x, n.oid) ? "present" : "absent";
      case CertKey::policy:
        return hasPolicy(x, n.oid) ? "present" : "absent";
      case CertKey::timestamp: {
        const X509_EXTENSION* e = extension(x, n.oid);
        if (!e) return "absent";
        auto t = extensionTime(e);
        return t ? quoted(formatTimestamp(int64_t(*t))) : "present";
      }
      case CertKey::unknown:
        return "a field this system does not know";
    }
    return {};
  }

  bool certField(const RequirementNode& n) {
    X509* x = cert(n.slot);
    if (!x) return false;
    const Match& m = n.match;
    switch (n.certKey) {
      case CertKey::subject: {
        const X509_NAME_ENTRY* e = firstSubjectEntry(x, n.oid);
        if (!e) return m.op == MatchOp::absent;
        // A value that does not decode is present but equal to nothing.
        auto v = asn1Utf8(X509_NAME_ENTRY_get_data(e));
        return v ? matchString(m, *v) : m.op == MatchOp::exists;
      }
      case CertKey::email: {
        auto all = emails(x);
        if (all.empty()) return m.op == MatchOp::absent;
        for (const auto& v : all)
          if (matchString(m, v)) return true;
        return false;
      }
      // Presence tests: the extension's value is not compared, so only exists / absent can hold.
      case CertKey::extension:
        return hasExtension(x, n.oid) ? m.op == MatchOp::exists : m.op == MatchOp::absent;
      case CertKey::policy:
        return hasPolicy(x, n.oid) ? m.op == MatchOp::exists : m.op == MatchOp::absent;
      case CertKey::timestamp: {
        const X509_EXTENSION* e = extension(x, n.oid);
        if (!e) return m.op == MatchOp::absent;
        if (m.op == MatchOp::exists) return true;
        auto t = extensionTime(e);
        return t && matchDate(m, *t);
      }
      case CertKey::unknown:
        // A key this system does not know names no field of any certificate: the term fails
        // without aborting the rest of the requirement.
        return false;
    }
    return false;
  }

  const RequirementContext& ctx_;
  std::vector<ossl::X509Ptr> certs_;
  std::vector<bool> parsed_;
};
}  // namespace

bool Requirement::evaluate(const RequirementContext& ctx) const {
  Evaluator e(ctx);
  return e.eval(*root_);
}

std::optional<RequirementFailure> Requirement::explain(const RequirementContext& ctx) const {
  Evaluator e(ctx);
  if (e.eval(*root_)) return std::nullopt;
  const RequirementNode& clause = e.failing(*root_);
  return RequirementFailure{printRequirementNode(clause), e.found(clause)};
}

namespace {

bool usesTerm(const RequirementNode& node, ReqOp op, size_t depth = 0) {
  if (node.op == op) return true;
  // Parsing bounds the depth already; this keeps the walk bounded whatever built the tree.
  if (depth > kRequirementMaxDepth * 2) return false;
  for (const auto& kid : node.kids)
    if (kid && usesTerm(*kid, op, depth + 1)) return true;
  return false;
}

}  // namespace

bool Requirement::asksForEntitlements() const { return root_ && usesTerm(*root_, ReqOp::entitlement); }

bool Requirement::asksForTicket() const { return root_ && usesTerm(*root_, ReqOp::notarized); }

}  // namespace qv::cs

