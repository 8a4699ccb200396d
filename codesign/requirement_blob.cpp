/*
 * Turns compiled requirement blobs and requirement sets into text of the requirement language.
 * Reader walks one expression in prefix order: it reads a 32-bit opcode, pulls its operands
 * through u32, data, slot and match, recurses for and, or and not, and builds the text bottom-up.
 * requirementBlobText checks the 12-byte blob header, requires Reader to consume every remaining
 * byte, then reparses the text to get the canonical form. requirementSetTexts checks the set's
 * index and passes each entry to requirementBlobText. Malformed input throws reqInvalid through
 * bad; an unknown kind, opcode or match throws reqUnsupported.
 */
#include "codesign/requirement_blob.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "codesign/blobs.h"
#include "codesign/oid.h"
#include "codesign/requirement.h"
#include "codesign/source.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

// Opcodes of the compiled form; the high byte holds flags.
enum Op : uint32_t {
  // Each enumerator's value is its wire code, counted from 0 in declaration order, so entries must
  // not be reordered or inserted.
  opFalse,
  opTrue,
  opIdent,
  opAppleAnchor,
  opAnchorHash,
  opInfoKeyValue,
  opAnd,
  opOr,
  opCDHash,
  opNot,
  opInfoKeyField,
  opCertField,
  opTrustedCert,
  opTrustedCerts,
  opCertGeneric,
  opAppleGenericAnchor,
  opEntitlementField,
  opCertPolicy,
  opNamedAnchor,
  opNamedCode,
  opPlatform,
  opNotarized,
  opCertFieldDate,
  opLegacyDevID,
};
constexpr uint32_t kOpFlagMask = 0xff000000;
// Unknown opcodes with either flag carry their operand length, so a reader can step over them.
constexpr uint32_t kOpGenericFalse = 0x80000000, kOpGenericSkip = 0x40000000;

// As with Op, declaration order fixes each match code's value on the wire, starting at 0.
enum Match : uint32_t {
  matchExists,
  matchEqual,
  matchContains,
  matchBeginsWith,
  matchEndsWith,
  matchLessThan,
  matchGreaterThan,
  matchLessEqual,
  matchGreaterEqual,
  matchOn,
  matchBefore,
  matchAfter,
  matchOnOrBefore,
  matchOnOrAfter,
  matchAbsent,
};

// Each and, or and not adds one level, so a blob nested deeper than this throws reqInvalid before
// recursion can exhaust the stack.
constexpr int kMaxDepth = 256;
// Seconds from 1970-01-01 to the reference date timestamps are stored against (2001-01-01).
constexpr int64_t kReferenceEpoch = 978307200;

[[noreturn]] void bad(const std::string& why) { fail(err::reqInvalid, "requirement blob: " + why); }

// Such words print without quotes: "com.example" stays bare, while "1abc" or "a b" is quoted.
bool plainWord(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Only control bytes and DEL fail, and bytes of 0x80 and above pass, so UTF-8 text stays text
// while anything else is printed as hex.
bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Only the quote and the backslash are escaped, so a value is checked with printable first.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Lowercase, two digits per byte: byte 0xA5 gives "a5".
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string oidText(const std::string& der) {
  auto text = oidToTextIfWellFormed({reinterpret_cast<const uint8_t*>(der.data()), der.size()});
  if (!text) bad("malformed object identifier");
  return *text;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> expr) : data_(expr) {}

  enum class Kind { atom, conj, disj };

  // kind tells the caller whether the returned text is an and, an or or a single term, so the
  // caller can add parentheses. The flag byte is masked off first, so a known opcode still decodes
  // when flag bits are set.
  std::string expression(int depth, Kind* kind = nullptr) {
    if (depth > kMaxDepth) bad("nested too deeply");
    if (kind) *kind = Kind::atom;
    const uint32_t raw = u32();
    const uint32_t op = raw & ~kOpFlagMask;
    switch (op) {
      case opFalse:
        return "never";
      case opTrue:
        return "always";
      case opIdent:
        return "identifier " + quoted(str());
      case opAppleAnchor:
        return "anchor apple";
      case opAppleGenericAnchor:
        return "anchor apple generic";
      case opAnchorHash: {
        std::string s = slot();
        return "certificate " + s + " = H\"" + hex(data()) + "\"";
      }
      case opInfoKeyValue: {
        std::string key = str();
        return "info" + keyText(key) + " = " + value(str());
      }
      case opAnd:
      case opOr: {
        // "and" binds tighter than "or" and both associate, so only an "or" inside an "and" needs
        // parentheses.
        Kind ka, kb;
        // The two declarators run in order, so a is read from the stream before b. Example:
        // and(or(x,y), z) prints "(x or y) and z", while or(and(x,y), z) needs no parentheses.
        std::string a = expression(depth + 1, &ka), b = expression(depth + 1, &kb);
        if (kind) *kind = op == opAnd ? Kind::conj : Kind::disj;
        if (op == opAnd) {
          if (ka == Kind::disj) a = "(" + a + ")";
          if (kb == Kind::disj) b = "(" + b + ")";
          return a + " and " + b;
        }
        return a + " or " + b;
      }
      case opNot: {
        Kind k;
        std::string a = expression(depth + 1, &k);
        // A single term becomes "!x"; an and or an or becomes "!(x and y)".
        return k == Kind::atom ? "!" + a : "!(" + a + ")";
      }
      case opCDHash:
        return "cdhash H\"" + hex(data()) + "\"";
      case opInfoKeyField: {
        std::string key = str();
        return "info" + keyText(key) + match();
      }
      case opEntitlementField: {
        std::string key = str();
        return "entitlement" + keyText(key) + match();
      }
      case opCertField: {
        std::string s = slot();
        std::string field = str();
        return "certificate " + s + keyText(field) + match();
      }
      case opCertGeneric:
      case opCertPolicy:
      case opCertFieldDate: {
        std::string s = slot();
        std::string oid = oidText(data());
        const char* kind = op == opCertGeneric ? "field." : op == opCertPolicy ? "policy." : "timestamp.";
        return "certificate " + s + "[" + kind + oid + "]" + match();
      }
      case opTrustedCert:
        return "certificate " + slot() + " trusted";
      case opTrustedCerts:
        return "certificate trusted";
      case opNamedAnchor:
        return "anchor apple " + value(str());
      case opNamedCode:
        return "(" + str() + ")";
      case opPlatform:
        return "platform = " + std::to_string(u32());
      case opNotarized:
        return "notarized";
      case opLegacyDevID:
        return "legacy";
      default:
        // When both flags are set, the false flag wins and the term prints as never.
        if (raw & (kOpGenericFalse | kOpGenericSkip)) {
          // Skippable opcode of a newer signer: its operands are one length-prefixed block.
          data();
          sawUnknown_ = true;
          return (raw & kOpGenericFalse) ? "never /* unknown opcode */" : "always /* unknown opcode */";
        }
        fail(err::reqUnsupported, "requirement blob: unknown opcode " + std::to_string(raw));
    }
  }

  bool atEnd() const { return pos_ == data_.size(); }
  bool sawUnknown() const { return sawUnknown_; }

 private:
  uint32_t u32() {
    // The subtraction form avoids overflow: pos_ never passes the span's size, so the difference
    // cannot go negative.
    if (data_.size() - pos_ < 4) bad("truncated");
    uint32_t v = be32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::string data() {
    const uint32_t len = u32();
    // The length is compared with the bytes left, not added to pos_, so a huge len cannot wrap
    // around.
    if (len > data_.size() - pos_) bad("operand runs past the end");
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), len);
    pos_ += len;
    // Operands are padded to a 4-byte boundary: a length of 5 skips 3 more bytes and a length of 8
    // skips none.
    const size_t pad = (4 - len % 4) % 4;
    if (pad > data_.size() - pos_) bad("operand padding runs past the end");
    pos_ += pad;
    return out;
  }
  std::string str() { return data(); }
  std::string slot() {
    // The slot is signed: 0 is the leaf and -1 the root; any other value prints as its number,
    // such as "-2" or "1".
    const int32_t s = static_cast<int32_t>(u32());
    if (s == 0) return "leaf";
    if (s == -1) return "root";
    return std::to_string(s);
  }
  static std::string keyText(const std::string& key) { return "[" + (plainWord(key) ? key : quoted(key)) + "]"; }
  static std::string value(const std::string& v) {
    if (!printable(v)) return "0x" + hex(v);
    return plainWord(v) ? v : quoted(v);
  }
  std::string timestamp() {
    const uint32_t hi = u32(), lo = u32();
    // A 64-bit count of seconds since 2001, stored as high word then low word. A value of 0
    // becomes 978307200 and prints as "2001-01-01 00:00:00 +0000".
    const int64_t t = static_cast<int64_t>((uint64_t(hi) << 32) | lo) + kReferenceEpoch;
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) bad("timestamp out of range");
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return std::string("timestamp \"") + buf + "\"";
  }
  std::string match() {
    const uint32_t m = u32();
    switch (m) {
      case matchExists:
        // Exists has no operand; only the marker comment follows the field.
        return " /* exists */";
      case matchAbsent:
        return " absent";
      case matchEqual:
        return " = " + value(str());
      case matchContains:
        return " ~ " + value(str());
      case matchBeginsWith:
        return " = " + value(str()) + "*";
      case matchEndsWith:
        return " = *" + value(str());
      case matchLessThan:
        return " < " + value(str());
      case matchGreaterThan:
        return " > " + value(str());
      case matchLessEqual:
        return " <= " + value(str());
      case matchGreaterEqual:
        return " >= " + value(str());
      case matchOn:
        return " = " + timestamp();
      case matchBefore:
        return " < " + timestamp();
      case matchAfter:
        return " > " + timestamp();
      case matchOnOrBefore:
        return " <= " + timestamp();
      case matchOnOrAfter:
        return " >= " + timestamp();
      default:
        fail(err::reqUnsupported, "requirement blob: unknown match operation " + std::to_string(m));
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool sawUnknown_ = false;
};

}  // namespace

// Any type outside 1 to 5 prints as its number, e.g. "type 7".
std::string requirementTypeName(uint32_t type) {
  switch (type) {
    case reqtype::kHost:
      return "host";
    case reqtype::kGuest:
      return "guest";
    case reqtype::kDesignated:
      return "designated";
    case reqtype::kLibrary:
      return "library";
    case reqtype::kPlugin:
      return "plugin";
    default:
      return "type " + std::to_string(type);
  }
}

std::string requirementBlobText(std::span<const uint8_t> blob) {
  // Header: magic, a total length equal to the span's size, and kind 1 (one expression); the
  // expression starts at offset 12.
  if (blob.size() < 12 || be32(blob.data()) != blob::kRequirement) bad("not a requirement blob");
  if (be32(blob.data() + 4) != blob.size()) bad("length field does not match its size");
  const uint32_t kind = be32(blob.data() + 8);
  if (kind != 1) fail(err::reqUnsupported, "requirement blob of kind " + std::to_string(kind));
  Reader r(blob.subspan(12));
  std::string text = r.expression(0);
  if (!r.atEnd()) bad("data after the expression");
  // Text with an opcode we could only step over keeps its marker comment; parsing would drop it.
  if (r.sawUnknown()) return text;
  // Canonical form, as every other requirement text this system prints.
  try {
    return Requirement::parse(text).text();
  } catch (const CSError&) {
    // Text that does not parse back is shown as the reader built it, not rejected.
    return text;
  }
}

std::vector<InternalRequirement> requirementSetTexts(std::span<const uint8_t> set) {
  if (set.size() < 12 || be32(set.data()) != blob::kRequirementSet) bad("not a requirement set");
  const uint32_t length = be32(set.data() + 4), count = be32(set.data() + 8);
  // The size check guarantees length is at least 12, so length - 12 cannot underflow. Each index
  // entry is 8 bytes, so a set of length 44 allows at most 4 entries.
  if (length != set.size() || count > (length - 12) / 8) bad("malformed requirement set header");
  std::vector<InternalRequirement> out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = set.data() + 12 + size_t(8) * i;
    const uint32_t type = be32(e), off = be32(e + 4);
    // The offset must lie past the index and leave room for a blob's magic and length. The blob's
    // own length is then read at off + 4, and requirementBlobText checks that blob's header again.
    if (off < 12 + 8 * count || off > length - 8) bad("requirement set entry outside the set");
    const uint32_t len = be32(set.data() + off + 4);
    if (len > length - off) bad("requirement runs past the set");
    out.push_back({type, requirementBlobText(set.subspan(off, len))});
  }
  return out;
}

}  // namespace qv::cs
