/*
 * Compiles requirement text into a RequirementNode tree, prints that tree back as text, and
 * evaluates it against a RequirementContext. Requirement::parse lexes the whole string first, then
 * runs a recursive-descent Parser in which or binds looser than and, and both looser than !,
 * parentheses and single terms. Evaluator walks the tree with short-circuit and/or. It reads info
 * and entitlement values through libplist and certificate fields through OpenSSL, parsing each
 * chain certificate at most once per evaluation. Helpers convert object identifiers between dotted
 * text and DER, and timestamps between text and seconds since 1970.
 */
#include "codesign/requirement.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace qv::cs {

// ---------------------------------------------------------------------------------------------
// Expression tree

namespace reqtree {

// One value per kind of term. Only andAll, orAny and negate carry kids; negate always has exactly
// one.
enum class ReqOp {
  always,
  never,
  andAll,
  orAny,
  negate,
  identifier,
  cdhash,
  platform,
  notarized,
  legacy,
  anchorApple,
  anchorAppleGeneric,
  anchorAppleNamed,
  trustedCerts,  // "certificate trusted": every certificate of the chain
  trustedCert,   // "certificate SLOT trusted", "anchor trusted"
  certHash,      // "certificate SLOT = H...", "anchor = H..."
  certField,
  info,
  entitlement,
  named,
};

// The five date operators from on onward are chosen only when the operand is written as timestamp
// "..."; the others compare strings or data.
enum class MatchOp {
  exists,
  absent,
  equal,
  contains,
  beginsWith,
  endsWith,
  less,
  greater,
  lessEqual,
  greaterEqual,
  on,
  before,
  after,
  onOrBefore,
  onOrAfter,
};

struct Match {
  MatchOp op = MatchOp::exists;
  std::string value;     // string or data operand
  bool isHex = false;    // operand was written as 0x... data
  int64_t time = 0;      // timestamp operand, seconds since 1970 UTC
};

// Says how a certificate key is read. Subject, extension, policy and timestamp keys also carry an
// OID in RequirementNode::oid, and unknown keys never match.
enum class CertKey { subject, email, extension, policy, timestamp, unknown };

}  // namespace reqtree

using namespace reqtree;

// Each field is meaningful only for some ops: str for identifier, named, anchorAppleNamed, info,
// entitlement and certificate keys; hash for cdhash and certHash; number for platform; match for
// info, entitlement and certField.
struct RequirementNode {
  ReqOp op = ReqOp::always;
  std::vector<std::unique_ptr<RequirementNode>> kids;
  std::string str;   // identifier, key, name
  Bytes hash;        // cdhash / certificate SHA-1
  int32_t slot = 0;  // certificate index: >= 0 from the leaf, < 0 from the anchor (-1 = anchor)
  uint32_t number = 0;
  Match match;
  CertKey certKey = CertKey::unknown;
  Bytes oid;         // DER content of the OID for extension / policy / timestamp / subject keys
};

namespace {

using NodePtr = std::unique_ptr<RequirementNode>;

// Every lex and parse error ends here as err::reqInvalid, with the byte offset into the text.
[[noreturn]] void invalid(size_t pos, const std::string& what) {
  fail(err::reqInvalid, "requirement text, offset " + std::to_string(pos) + ": " + what);
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Dots, hyphens and underscores let an unquoted dotted identifier such as com.example.app lex as
// one word token.
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_'; }
// Returns -1 for a non-hex character, which is what ends a run of digits in readHexDigits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Words with a fixed meaning in the grammar. parseString refuses them as unquoted operands, and
// appendValue quotes them when printing.
constexpr std::array<std::string_view, 24> kKeywords = {
    "and",    "or",          "always", "true",    "never",     "false",    "identifier", "cdhash",
    "platform", "notarized", "legacy", "anchor",  "apple",     "generic",  "trusted",    "certificate",
    "cert",   "leaf",        "root",   "info",    "entitlement", "exists", "absent",     "timestamp"};

bool isKeyword(std::string_view w) {
  for (auto k : kKeywords)
    if (k == w) return true;
  return false;
}

// A word the lexer reads back as one unquoted token.
bool isPlainWord(std::string_view s) {
  if (s.empty() || !isLetter(s[0])) return false;
  for (char c : s)
    if (!isWordChar(c)) return false;
  // 'H' directly before a quote would start a hash, but we never print a quote right after a word.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok {
  end,
  word,
  string,
  integer,
  hash,
  hex,
  lparen,
  rparen,
  lbracket,
  rbracket,
  bang,
  eq,
  eqeq,
  tilde,
  lt,
  gt,
  le,
  ge,
  star,
  minus,
  semicolon,
};

struct Token {
  Tok kind = Tok::end;
  std::string text;  // word, unescaped string, digits, or hash / hex bytes
  size_t pos = 0;
};

// Reads hex digits from i and leaves i just after the last one. The count must be positive and
// even, so 0x0a1 is refused, reported at the token's start. Example: 0a1b gives the two bytes 0x0a
// and 0x1b.
std::string readHexDigits(std::string_view s, size_t& i, size_t start) {
  std::string bytes;
  size_t first = i;
  while (i < s.size() && hexValue(s[i]) >= 0) ++i;
  size_t n = i - first;
  if (n == 0 || n % 2 != 0) invalid(start, "hex data needs a non-empty, even number of digits");
  bytes.reserve(n / 2);
  for (size_t k = first; k < i; k += 2) bytes.push_back(static_cast<char>(hexValue(s[k]) * 16 + hexValue(s[k + 1])));
  return bytes;
}

// Tokenizes the whole text up front. The list always ends with exactly one Tok::end token whose
// position is the text's length, which Parser::peek and next rely on.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    // whitespace and comments
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i;
      } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
        while (i < s.size() && s[i] != '\n') ++i;
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        // An unterminated block comment is an error, not a silent end of text.
        size_t close = s.find("*/", i + 2);
        if (close == std::string_view::npos) invalid(i, "unterminated comment");
        i = close + 2;
      } else {
        break;
      }
    }
    Token t;
    t.pos = i;
    if (i >= s.size()) {
      out.push_back(std::move(t));
      return out;
    }
    char c = s[i];
    // Inside a string, an escaped quote does not close it, so "a\"b" yields a"b.
    if (c == '"') {
      // Only \" and \\ are escapes; any other backslash stands for itself.
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          t.text.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        t.text.push_back(d);
        ++i;
      }
      if (!closed) invalid(t.pos, "unterminated string");
      t.kind = Tok::string;
    } else if (c == 'H' && i + 1 < s.size() && s[i + 1] == '"') {
      i += 2;
      t.text = readHexDigits(s, i, t.pos);
      if (i >= s.size() || s[i] != '"') invalid(t.pos, "malformed hash constant");
      ++i;
      t.kind = Tok::hash;
    } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      i += 2;
      t.text = readHexDigits(s, i, t.pos);
      t.kind = Tok::hex;
    } else if (isDigit(c)) {
      while (i < s.size() && isDigit(s[i])) t.text.push_back(s[i++]);
      t.kind = Tok::integer;
    } else if (isLetter(c)) {
      while (i < s.size() && isWordChar(s[i])) t.text.push_back(s[i++]);
      t.kind = Tok::word;
    } else {
      ++i;
      switch (c) {
        case '(': t.kind = Tok::lparen; break;
        case ')': t.kind = Tok::rparen; break;
        case '[': t.kind = Tok::lbracket; break;
        case ']': t.kind = Tok::rbracket; break;
        case '!': t.kind = Tok::bang; break;
        case '~': t.kind = Tok::tilde; break;
        case '*': t.kind = Tok::star; break;
        case '-': t.kind = Tok::minus; break;
        case ';': t.kind = Tok::semicolon; break;
        case '=':
          t.kind = Tok::eq;
          // == is accepted as a spelling of =; parseMatch and identifier treat both alike.
          if (i < s.size() && s[i] == '=') { t.kind = Tok::eqeq; ++i; }
          break;
        case '<':
          t.kind = Tok::lt;
          if (i < s.size() && s[i] == '=') { t.kind = Tok::le; ++i; }
          break;
        case '>':
          t.kind = Tok::gt;
          if (i < s.size() && s[i] == '=') { t.kind = Tok::ge; ++i; }
          break;
        case '/':
          // The certificate file-path form would make the verifier read a local file named by
          // the (untrusted) bundle being checked; it is not accepted.
          invalid(t.pos, "certificate file paths are not supported");
        default:
          invalid(t.pos, "unexpected character");
      }
    }
    out.push_back(std::move(t));
  }
}

// ---------------------------------------------------------------------------------------------
// Dates: "YYYY-MM-DD[( |T)HH:MM:SS[ ][Z|+HHMM|-HHMM|+HH:MM|-HH:MM]]", UTC unless an offset is given.

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts days since 1970-01-01 in the proleptic Gregorian calendar, with years starting in March
  // so the leap day falls last. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division by 400, so negative years fall into the era before year zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. It shifts to days since 0000-03-01, splits them into 400-year eras,
// and recovers the year, a March-based month and the day. Months 10 and 11 of that count become
// January and February of the following year.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned daysInMonth(int64_t y, unsigned m) {
  // February has 29 days in leap years: 2000 is one, 1900 is not.
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Earliest and latest instants a canonical four-digit-year timestamp can show.
const int64_t kMinTime = daysFromCivil(0, 1, 1) * 86400;
// parseTimestamp refuses instants outside these bounds, so an offset cannot carry a date past year
// 9999 or before year 0. formatTimestamp therefore prints four year digits for any parsed value.
const int64_t kMaxTime = daysFromCivil(9999, 12, 31) * 86400 + 86399;

// Reads exactly n decimal digits at i, advancing i only on success. Too few characters or a
// non-digit gives nullopt.
std::optional<int64_t> parseDigits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!isDigit(s[i + k])) return std::nullopt;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  return v;
}

// Example: "2020-02-29 12:00:00 +0100" is noon at that offset and is stored as 11:00 UTC. A date
// alone means midnight UTC. The offset is at most 14 hours, with the colon between its hours and
// minutes optional.
std::optional<int64_t> parseTimestamp(std::string_view s) {
  size_t i = 0;
  auto year = parseDigits(s, i, 4);
  if (!year || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto month = parseDigits(s, i, 2);
  if (!month || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto day = parseDigits(s, i, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, static_cast<unsigned>(*month)))
    return std::nullopt;
  int64_t hour = 0, minute = 0, second = 0, offset = 0;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    ++i;
    auto h = parseDigits(s, i, 2);
    if (!h || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto mi = parseDigits(s, i, 2);
    if (!mi || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto se = parseDigits(s, i, 2);
    if (!se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    hour = *h;
    minute = *mi;
    second = *se;
    if (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size()) {
      // Z is accepted only as the very last character.
      if (s[i] == 'Z' && i + 1 == s.size()) {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto oh = parseDigits(s, i, 2);
        if (i < s.size() && s[i] == ':') ++i;
        auto om = parseDigits(s, i, 2);
        if (!oh || !om || *oh > 14 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600 + *om * 60);
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  int64_t t = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
              hour * 3600 + minute * 60 + second - offset;
  if (t < kMinTime || t > kMaxTime) return std::nullopt;
  return t;
}

// Splits t into whole days and seconds of the day, flooring toward minus infinity. For example, t
// = -1 gives days -1 and rem 86399, printed as 1969-12-31 23:59:59 +0000. The explicit +0000 makes
// parseTimestamp read it back to the same t.
std::string formatTimestamp(int64_t t) {
  int64_t days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld +0000", static_cast<long long>(y), m, d,
           static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

// GeneralizedTime text "YYYYMMDDHHMMSS[.fff]Z" as stored in timestamp extensions.
std::optional<double> parseGeneralizedTime(std::string_view s) {
  // Seconds may reach 60 to allow a leap second. The fraction is summed digit by digit, so .5 adds
  // 0.5. No offset is read: a single trailing Z must end the text.
  size_t i = 0;
  auto y = parseDigits(s, i, 4), mo = parseDigits(s, i, 2), d = parseDigits(s, i, 2);
  auto h = parseDigits(s, i, 2), mi = parseDigits(s, i, 2), se = parseDigits(s, i, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysInMonth(*y, static_cast<unsigned>(*mo)) || *h > 23 || *mi > 59 ||
      *se > 60)
    return std::nullopt;
  double frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    double scale = 0.1;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i + 1 != s.size() || s[i] != 'Z') return std::nullopt;
  return static_cast<double>(daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                             *h * 3600 + *mi * 60 + *se) +
         frac;
}

// ---------------------------------------------------------------------------------------------
// Object identifiers: "1.2.840.113635.100.6.2.6" <-> DER content bytes.

std::optional<Bytes> oidFromText(std::string_view s) {
  // Parses dotted decimal arcs with an overflow check on each. It encodes the first two as 40*a+b
  // and every arc in base-128 groups, with the high bit set on all but the last. Example: 1.2.840
  // gives 0x2a, then 840 = 6*128 + 72, giving 0x86 0x48.
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && isDigit(s[i])) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++i;
    }
    if (i == start) return std::nullopt;
    arcs.push_back(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  // The first arc must be 0, 1 or 2, and under 0 or 1 the second may be at most 39, so 40*a+b
  // decodes back uniquely. A single arc is refused.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return std::nullopt;
  // Under arc 2 the second arc is unbounded, so this keeps arcs[0]*40 + arcs[1] from wrapping.
  if (arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return std::nullopt;
  Bytes der;
  auto put = [&der](uint64_t v) {
    // Ten 7-bit groups hold any 64-bit value.
    uint8_t tmp[10];
    size_t n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    while (n > 1) der.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    der.push_back(tmp[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return der;
}

// Decodes base-128 groups back to dotted text. A first value below 80 splits as 40*a+b, and
// anything larger belongs to arc 2, so 42 gives 1.2 and 100 gives 2.20. A final group that still
// has its high bit set is dropped.
std::string oidToText(const Bytes& der) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (uint8_t b : der) {
    v = (v << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      uint64_t a = v < 80 ? v / 40 : 2;
      out += std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// Compares by raw DER content rather than by NID, so object identifiers OpenSSL has no name for
// still match.
bool objectIs(const ASN1_OBJECT* obj, const Bytes& der) {
  if (!obj) return false;
  size_t len = OBJ_length(obj);
  const unsigned char* data = OBJ_get0_data(obj);
  return len == der.size() && data && (len == 0 || std::memcmp(data, der.data(), len) == 0);
}

// Maps a subject.<attribute> certificate key to its attribute OID. classifyCertKey looks names up
// here exactly, case included.
struct SubjectKey {
  std::string_view name;
  const char* oid;
};
// "C-" keys are the X.520 collective attributes ({id-at X 1}).
constexpr SubjectKey kSubjectKeys[] = {
    {"subject.C", "2.5.4.6"},          {"subject.CN", "2.5.4.3"},     {"subject.D", "2.5.4.13"},
    {"subject.L", "2.5.4.7"},          {"subject.O", "2.5.4.10"},     {"subject.C-O", "2.5.4.10.1"},
    {"subject.OU", "2.5.4.11"},        {"subject.C-OU", "2.5.4.11.1"}, {"subject.ST", "2.5.4.8"},
    {"subject.C-ST", "2.5.4.8.1"},     {"subject.STREET", "2.5.4.9"}, {"subject.C-STREET", "2.5.4.9.1"},
    {"subject.UID", "0.9.2342.19200300.100.1.1"},
};

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // Lexing the whole text here means a lexical error anywhere is raised before any parsing starts.
  explicit Parser(std::string_view text) : toks_(lex(text)) {}

  // Text with no tokens is an error. One trailing semicolon is allowed, and anything after the
  // requirement is refused.
  NodePtr parseAll() {
    if (peek().kind == Tok::end) invalid(0, "empty requirement");
    NodePtr root = parseExpr();
    if (peek().kind == Tok::semicolon) ++p_;
    if (peek().kind != Tok::end) invalid(peek().pos, "unexpected text after the requirement");
    return root;
  }

 private:
  // Reads beyond the end return the final end token, so lookahead never leaves the vector.
  const Token& peek(size_t ahead = 0) const {
    size_t k = p_ + ahead;
    return k < toks_.size() ? toks_[k] : toks_.back();
  }
  const Token& next() {
    const Token& t = peek();
    // p_ never moves past the end token, so repeated calls at the end keep returning it.
    if (p_ < toks_.size() - 1) ++p_;
    return t;
  }
  bool atWord(std::string_view w, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::word && t.text == w;
  }
  void expect(Tok kind, const char* what) {
    if (peek().kind != kind) invalid(peek().pos, std::string("expected ") + what);
    ++p_;
  }

  // Only ! and parenthesized groups count toward kRequirementMaxDepth. They are the parser's only
  // unbounded recursion, since and/or chains are read in loops, so the limit bounds the stack.
  void enter() {
    if (++depth_ > kRequirementMaxDepth) invalid(peek().pos, "requirement nested too deeply");
  }
  void leave() { --depth_; }

  static NodePtr make(ReqOp op) {
    auto n = std::make_unique<RequirementNode>();
    n->op = op;
    return n;
  }

  // Builds one flat orAny node for a chain, so a or b or c becomes one node with three kids. A
  // lone term is returned unchanged.
  NodePtr parseExpr() {
    NodePtr first = parseTerm();
    if (!atWord("or")) return first;
    NodePtr n = make(ReqOp::orAny);
    n->kids.push_back(std::move(first));
    while (atWord("or")) {
      ++p_;
      n->kids.push_back(parseTerm());
    }
    return n;
  }

  // Same as parseExpr one level tighter, so a or b and c groups as a or (b and c).
  NodePtr parseTerm() {
    NodePtr first = parsePrimary();
    if (!atWord("and")) return first;
    NodePtr n = make(ReqOp::andAll);
    n->kids.push_back(std::move(first));
    while (atWord("and")) {
      ++p_;
      n->kids.push_back(parsePrimary());
    }
    return n;
  }

  // A string operand: quoted, or an unquoted word that is not a keyword.
  std::string parseString(const char* what) {
    const Token& t = peek();
    // Keywords are refused unquoted, so in identifier and the and is not taken as the identifier;
    // quoting allows them as values.
    if (t.kind == Tok::string || (t.kind == Tok::word && !isKeyword(t.text))) return next().text;
    invalid(t.pos, std::string("expected ") + what);
  }

  Bytes parseHash(const char* what) {
    const Token& t = peek();
    if (t.kind != Tok::hash) invalid(t.pos, std::string("expected H\"...\" ") + what);
    // 20 bytes is the SHA-1 length, required for both cdhashes and certificate hashes.
    if (t.text.size() != 20) invalid(t.pos, std::string(what) + " must be exactly 20 bytes");
    next();
    return Bytes(t.text.begin(), t.text.end());
  }

  // The bound is checked after each digit, so v never exceeds max before the next multiply and
  // cannot overflow uint64_t, however long the digit string.
  uint32_t parseUnsigned(uint64_t max, const char* what) {
    const Token& t = peek();
    if (t.kind != Tok::integer) invalid(t.pos, std::string("expected ") + what);
    uint64_t v = 0;
    for (char c : t.text) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > max) invalid(t.pos, std::string(what) + " out of range");
    }
    next();
    return static_cast<uint32_t>(v);
  }

  // leaf is 0 and root is -1. A negative number counts back from the anchor, so -2 names the
  // certificate just below it.
  int32_t parseSlot() {
    if (atWord("leaf")) {
      ++p_;
      return 0;
    }
    if (atWord("root")) {
      ++p_;
      return -1;
    }
    constexpr uint64_t maxSlot = std::numeric_limits<int32_t>::max();
    if (peek().kind == Tok::minus) {
      ++p_;
      return -static_cast<int32_t>(parseUnsigned(maxSlot, "certificate index"));
    }
    return static_cast<int32_t>(parseUnsigned(maxSlot, "certificate slot (leaf, root, n or -n)"));
  }

  // A key may be any word, keywords included, or a quoted string.
  std::string parseKey() {
    expect(Tok::lbracket, "[");
    const Token& t = peek();
    if (t.kind != Tok::string && t.kind != Tok::word) invalid(t.pos, "expected a key");
    std::string key = next().text;
    expect(Tok::rbracket, "]");
    return key;
  }

  // The operand of a comparison: string, unquoted word or 0x data.
  void parseValue(Match& m) {
    const Token& t = peek();
    if (t.kind == Tok::hex) {
      m.value = next().text;
      m.isHex = true;
      return;
    }
    m.value = parseString("a value");
  }

  // Only a quoted string may follow timestamp, and it must pass parseTimestamp.
  bool parseTimestampOperand(Match& m) {
    if (!atWord("timestamp")) return false;
    ++p_;
    const Token& t = peek();
    if (t.kind != Tok::string) invalid(t.pos, "expected a quoted timestamp");
    auto time = parseTimestamp(t.text);
    if (!time) invalid(t.pos, "malformed timestamp");
    m.time = *time;
    next();
    return true;
  }

  // Reads the operator after a key. For example, = *foo* is contains, = foo* is beginsWith, = *foo
  // is endsWith and ~ foo is also contains, while = timestamp "..." compares dates. A key with no
  // operator consumes nothing and tests presence.
  Match parseMatch() {
    Match m;
    const Token& t = peek();
    if (atWord("exists")) {
      ++p_;
      m.op = MatchOp::exists;
    } else if (atWord("absent")) {
      ++p_;
      m.op = MatchOp::absent;
    } else if (t.kind == Tok::eq || t.kind == Tok::eqeq) {
      ++p_;
      if (parseTimestampOperand(m)) {
        m.op = MatchOp::on;
      } else if (peek().kind == Tok::star) {
        ++p_;
        parseValue(m);
        if (peek().kind == Tok::star) {
          ++p_;
          m.op = MatchOp::contains;
        } else {
          m.op = MatchOp::endsWith;
        }
      } else {
        parseValue(m);
        if (peek().kind == Tok::star) {
          ++p_;
          m.op = MatchOp::beginsWith;
        } else {
          m.op = MatchOp::equal;
        }
      }
    } else if (t.kind == Tok::tilde) {
      ++p_;
      parseValue(m);
      m.op = MatchOp::contains;
    } else if (t.kind == Tok::lt || t.kind == Tok::gt || t.kind == Tok::le || t.kind == Tok::ge) {
      Tok k = t.kind;
      ++p_;
      if (parseTimestampOperand(m)) {
        m.op = k == Tok::lt ? MatchOp::before : k == Tok::gt ? MatchOp::after
             : k == Tok::le ? MatchOp::onOrBefore : MatchOp::onOrAfter;
      } else {
        parseValue(m);
        m.op = k == Tok::lt ? MatchOp::less : k == Tok::gt ? MatchOp::greater
             : k == Tok::le ? MatchOp::lessEqual : MatchOp::greaterEqual;
      }
    } else {
      m.op = MatchOp::exists;  // a bare key tests for presence
    }
    return m;
  }

  // Sets certKey and, where the key names one, the DER object identifier. field. and extension.
  // select the same test. An unrecognised key is not a parse error and leaves certKey unknown.
  void classifyCertKey(RequirementNode& n, size_t pos) {
    const std::string& k = n.str;
    auto oidAfter = [&](std::string_view prefix) {
      auto der = oidFromText(std::string_view(k).substr(prefix.size()));
      if (!der) invalid(pos, "malformed object identifier in certificate key");
      n.oid = std::move(*der);
    };
    if (k.starts_with("field.")) {
      n.certKey = CertKey::extension;
      oidAfter("field.");
    } else if (k.starts_with("extension.")) {
      n.certKey = CertKey::extension;
      oidAfter("extension.");
    } else if (k.starts_with("policy.")) {
      n.certKey = CertKey::policy;
      oidAfter("policy.");
    } else if (k.starts_with("timestamp.")) {
      n.certKey = CertKey::timestamp;
      oidAfter("timestamp.");
    } else if (k == "email") {
      n.certKey = CertKey::email;
    } else {
      n.certKey = CertKey::unknown;
      for (const auto& sk : kSubjectKeys) {
        if (sk.name == k) {
          n.certKey = CertKey::subject;
          // Every table entry is a well-formed identifier, so the dereference always has a value.
          n.oid = *oidFromText(sk.oid);
        }
      }
    }
  }

  // Only a hash constant may follow =. The file form is refused here as well as in the lexer.
  NodePtr parseCertificateTail(int32_t slot) {
    if (atWord("trusted")) {
      ++p_;
      NodePtr n = make(ReqOp::trustedCert);
      n->slot = slot;
      return n;
    }
    if (peek().kind == Tok::eq) {
      ++p_;
      if (peek().kind != Tok::hash) invalid(peek().pos, "only H\"...\" certificate hashes are supported, not files");
      NodePtr n = make(ReqOp::certHash);
      n->slot = slot;
      n->hash = parseHash("certificate hash");
      return n;
    }
    if (peek().kind == Tok::lbracket) {
      NodePtr n = make(ReqOp::certField);
      n->slot = slot;
      size_t pos = peek().pos;
      n->str = parseKey();
      classifyCertKey(*n, pos);
      n->match = parseMatch();
      return n;
    }
    invalid(peek().pos, "expected trusted, = H\"...\" or [key] after the certificate slot");
  }

  NodePtr parsePrimary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::bang: {
        ++p_;
        enter();
        NodePtr n = make(ReqOp::negate);
        n->kids.push_back(parsePrimary());
        leave();
        return n;
      }
      case Tok::lparen: {
        // A parenthesized lone non-keyword word such as (foo) is a named requirement, not a group.
        // (always) is still a group because always is a keyword.
        if (peek(1).kind == Tok::word && !isKeyword(peek(1).text) && peek(2).kind == Tok::rparen) {
          NodePtr n = make(ReqOp::named);
          n->str = peek(1).text;
          p_ += 3;
          return n;
        }
        ++p_;
        enter();
        NodePtr n = parseExpr();
        expect(Tok::rparen, ")");
        leave();
        return n;
      }
      case Tok::word:
        break;
      default:
        invalid(t.pos, "expected a requirement term");
    }
    const std::string w = t.text;
    size_t pos = t.pos;
    ++p_;
    if (w == "always" || w == "true") return make(ReqOp::always);
    if (w == "never" || w == "false") return make(ReqOp::never);
    if (w == "identifier") {
      // identifier takes an optional = or ==, while cdhash and platform take only an optional =.
      if (peek().kind == Tok::eq || peek().kind == Tok::eqeq) ++p_;
      NodePtr n = make(ReqOp::identifier);
      n->str = parseString("an identifier string");
      return n;
    }
    if (w == "cdhash") {
      if (peek().kind == Tok::eq) ++p_;
      NodePtr n = make(ReqOp::cdhash);
      n->hash = parseHash("cdhash");
      return n;
    }
    if (w == "platform") {
      if (peek().kind == Tok::eq) ++p_;
      NodePtr n = make(ReqOp::platform);
      n->number = parseUnsigned(std::numeric_limits<uint32_t>::max(), "a platform number");
      return n;
    }
    if (w == "notarized") return make(ReqOp::notarized);
    if (w == "legacy") return make(ReqOp::legacy);
    if (w == "anchor") {
      if (atWord("apple")) {
        ++p_;
        if (atWord("generic")) {
          ++p_;
          return make(ReqOp::anchorAppleGeneric);
        }
        const Token& n2 = peek();
        // Only a string or a non-keyword word after anchor apple makes the named form, so anchor
        // apple and ... stays plain anchor apple.
        if (n2.kind == Tok::string || (n2.kind == Tok::word && !isKeyword(n2.text))) {
          NodePtr n = make(ReqOp::anchorAppleNamed);
          n->str = next().text;
          return n;
        }
        return make(ReqOp::anchorApple);
      }
      if (atWord("generic")) {
        ++p_;
        if (!atWord("apple")) invalid(peek().pos, "expected apple after anchor generic");
        ++p_;
        return make(ReqOp::anchorAppleGeneric);
      }
      // anchor trusted and anchor = H"..." are the certificate forms at slot -1, the anchor.
      if (atWord("trusted") || peek().kind == Tok::eq) return parseCertificateTail(-1);
      invalid(peek().pos, "expected apple, generic apple, trusted or = H\"...\" after anchor");
    }
    if (w == "certificate" || w == "cert") {
      // Without a slot, certificate trusted tests the whole chain.
      if (atWord("trusted")) {
        ++p_;
        return make(ReqOp::trustedCerts);
      }
      return parseCertificateTail(parseSlot());
    }
    if (w == "info" || w == "entitlement") {
      NodePtr n = make(w == "info" ? ReqOp::info : ReqOp::entitlement);
      n->str = parseKey();
      n->match = parseMatch();
      return n;
    }
    invalid(pos, "unknown requirement term '" + w + "'");
  }

  std::vector<Token> toks_;
  size_t p_ = 0;
  size_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Canonical text

void appendQuoted(std::string& out, std::string_view s) {
  // Escapes only quote and backslash, the two escapes the lexer reverses, so the printed text
  // lexes back to the same string.
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

void appendHash(std::string& out, const Bytes& h) {
  out += "H\"";
  appendHex(out, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  out += "\"";
}

// A value prints bare only when it lexes back as one word that parseString accepts, which rules
// out keywords.
void appendValue(std::string& out, const Match& m) {
  if (m.isHex) {
    out += "0x";
    appendHex(out, m.value);
  } else if (isPlainWord(m.value) && !isKeyword(m.value)) {
    out += m.value;
  } else {
    appendQuoted(out, m.value);
  }
}

// Keys print bare even when they are keywords, since parseKey accepts any word.
void appendKey(std::string& out, std::string_view key) {
  out.push_back('[');
  if (isPlainWord(key))
    out += key;
  else
    appendQuoted(out, key);
  out.push_back(']');
}

void appendMatch(std::string& out, const Match& m) {
  auto stamp = [&](const char* op) {
    out += op;
    out += "timestamp \"" + formatTimestamp(m.time) + "\"";
  };
  switch (m.op) {
    // exists prints as a block comment, which the lexer skips, so the key reparses with no
    // operator and means exists again.
    case MatchOp::exists: out += " /* exists */"; return;
    case MatchOp::absent: out += " absent"; return;
    case MatchOp::equal: out += " = "; appendValue(out, m); return;
    case MatchOp::contains: out += " ~ "; appendValue(out, m); return;
    case MatchOp::beginsWith: out += " = "; appendValue(out, m); out += "*"; return;
    case MatchOp::endsWith: out += " = *"; appendValue(out, m); return;
    case MatchOp::less: out += " < "; appendValue(out, m); return;
    case MatchOp::greater: out += " > "; appendValue(out, m); return;
    case MatchOp::lessEqual: out += " <= "; appendValue(out, m); return;
    case MatchOp::greaterEqual: out += " >= "; appendValue(out, m); return;
    case MatchOp::on: stamp(" = "); return;
    case MatchOp::before: stamp(" < "); return;
    case MatchOp::after: stamp(" > "); return;
    case MatchOp::onOrBefore: stamp(" <= "); return;
    case MatchOp::onOrAfter: stamp(" >= "); return;
  }
}

// Other slots print as their number. A negative one prints as -n, which parseSlot reads back.
void appendSlot(std::string& out, int32_t slot) {
  if (slot == 0)
    out += "leaf";
  else if (slot == -1)
    out += "root";
  else
    out += std::to_string(slot);
}

void print(std::string& out, const RequirementNode& n) {
  switch (n.op) {
    case ReqOp::always: out += "always"; return;
    case ReqOp::never: out += "never"; return;
    case ReqOp::andAll:
    case ReqOp::orAny: {
      bool isAnd = n.op == ReqOp::andAll;
      for (size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += isAnd ? " and " : " or ";
        const RequirementNode& k = *n.kids[i];
        // "and" binds tighter than "or"; any other nesting was written with parentheses.
        bool parens = k.op == ReqOp::orAny || (isAnd && k.op == ReqOp::andAll);
        if (parens) out += "(";
        print(out, k);
        if (parens) out += ")";
      }
      return;
    }
    case ReqOp::negate: {
      const RequirementNode& k = *n.kids[0];
      // ! applies to a single primary, so an and/or operand must be parenthesized.
      bool parens = k.op == ReqOp::andAll || k.op == ReqOp::orAny;
      out += parens ? "!(" : "!";
      print(out, k);
      if (parens) out += ")";
      return;
    }
    case ReqOp::identifier: out += "identifier "; appendQuoted(out, n.str); return;
    case ReqOp::cdhash: out += "cdhash "; appendHash(out, n.hash); return;
    case ReqOp::platform: out += "platform = " + std::to_string(n.number); return;
    case ReqOp::notarized: out += "notarized"; return;
    case ReqOp::legacy: out += "legacy"; return;
    case ReqOp::anchorApple: out += "anchor apple"; return;
    case ReqOp::anchorAppleGeneric: out += "anchor apple generic"; return;
    case ReqOp::anchorAppleNamed: out += "anchor apple "; appendQuoted(out, n.str); return;
    case ReqOp::trustedCerts: out += "certificate trusted"; return;
    case ReqOp::trustedCert:
      if (n.slot == -1) {
        out += "anchor trusted";
      } else {
        out += "certificate ";
        appendSlot(out, n.slot);
        out += " trusted";
      }
      return;
    case ReqOp::certHash:
      out += "certificate ";
      appendSlot(out, n.slot);
      out += " = ";
      appendHash(out, n.hash);
      return;
    case ReqOp::certField:
      out += "certificate ";
      appendSlot(out, n.slot);
      // Extension keys print as field.<oid>, whichever prefix was written.
      appendKey(out, n.certKey == CertKey::extension ? "field." + oidToText(n.oid) : n.str);
      appendMatch(out, n.match);
      return;
    case ReqOp::info:
    case ReqOp::entitlement:
      out += n.op == ReqOp::info ? "info" : "entitlement";
      appendKey(out, n.str);
      appendMatch(out, n.match);
      return;
    case ReqOp::named: out += "(" + n.str + ")"; return;
  }
}

// ---------------------------------------------------------------------------------------------
// Evaluation

// SHA-256 of the DER of Apple's root certificates: Apple Root CA, - G2, - G3, and the Apple
// Platform Backport RSA and ECC Root CA - G1.
constexpr std::string_view kAppleRootSha256[] = {
    "b0b1730ecbc7ff4505142c49f1295e6eda6bcaed7e2c68c5be91b5a11001f024",
    "c2b9b042dd57830e7d117dac55ac8ae19407d38e41d88f3215bc3a890444a050",
    "63343abfb89a6a03ebb57e9b3f5fa7be7c4f5c756f3017b3a8c488c3653e9179",
    "fb3f6cf69467b5fa9ffa2b3b392b6e5e775bbb09c77b6e759e9038e26bbf9049",
    "eda23b3f224f45e0952f20e4d2b33e000d49c8044c1168de47b443cd2b3536dc",
};

// Leaf extension of certificates Apple issues for its own code.
constexpr const char* kAppleCodeSigningLeafOid = "1.2.840.113635.100.6.22";

// Bounds matchPlist's recursion into nested arrays; elements nested deeper match nothing.
constexpr int kMaxArrayDepth = 32;

// String comparison where runs of digits compare by numeric value ("10" > "9", "1.10" > "1.9").
int compareNumerically(std::string_view a, std::string_view b) {
  // Leading zeros are stripped before comparing digit runs, so 007 equals 7. A longer run is
  // larger, and equal lengths compare digit by digit. Example: 1.10 against 1.9 matches 1 and the
  // dot, then 10 is longer than 9, so 1.10 is greater. If one string is a prefix of the other, the
  // longer is greater.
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
  // Date operators are never true for strings.
  std::string_view v = m.value;
  switch (m.op) {
    case MatchOp::exists: return true;
    case MatchOp::absent: return false;
    case MatchOp::equal: return s == v;
    case MatchOp::contains: return s.find(v) != std::string_view::npos;
    case MatchOp::beginsWith: return s.starts_with(v);
    case MatchOp::endsWith: return s.ends_with(v);
    case MatchOp::less: return compareNumerically(s, v) < 0;
    case MatchOp::greater: return compareNumerically(s, v) > 0;
    case MatchOp::lessEqual: return compareNumerically(s, v) <= 0;
    case MatchOp::greaterEqual: return compareNumerically(s, v) >= 0;
    default: return false;  // a string is not a date
  }
}

// A present value that is a date, in seconds since 1970.
bool matchDate(const Match& m, double t) {
  double v = static_cast<double>(m.time);
  switch (m.op) {
    case MatchOp::exists: return true;
    case MatchOp::on: return t == v;
    case MatchOp::before: return t < v;
    case MatchOp::after: return t > v;
    case MatchOp::onOrBefore: return t <= v;
    case MatchOp::onOrAfter: return t >= v;
    default: return false;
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
      // Each nested array adds one to depth. At kMaxArrayDepth the array fails instead of
      // recursing further.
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

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Holds the context by reference, so it must not outlive it. certs_ and parsed_ have one entry per
// chain certificate; parsed_ marks each attempt, so a certificate whose DER fails is not parsed
// again.
class Evaluator {
 public:
  explicit Evaluator(const RequirementContext& ctx) : ctx_(ctx), certs_(ctx.chain.size()), parsed_(ctx.chain.size()) {}

  // and stops at the first false kid and or at the first true one. Later kids, including ones that
  // throw such as named, are then never reached.
  bool eval(const RequirementNode& n) {
    switch (n.op) {
      case ReqOp::always: return true;
      case ReqOp::never: return false;
      case ReqOp::andAll:
        for (const auto& k : n.kids)
          if (!eval(*k)) return false;
        return true;
      case ReqOp::orAny:
        for (const auto& k : n.kids)
          if (eval(*k)) return true;
        return false;
      case ReqOp::negate: return !eval(*n.kids[0]);
      case ReqOp::identifier: return ctx_.identifier == n.str;
      case ReqOp::cdhash:
        // Compares the 20-byte requirement hash with the first 20 bytes of the context's cdhash,
        // so a longer cdhash matches on its prefix.
        return ctx_.cdhash.size() >= 20 && std::equal(n.hash.begin(), n.hash.end(), ctx_.cdhash.begin());
      case ReqOp::platform: return ctx_.platform == n.number;
      // Notarization is a verdict of Apple's online service or a stapled ticket signed with
      // Apple's ticket keys; neither can be confirmed offline here, so nothing counts as notarized.
      case ReqOp::notarized: return false;
      // "legacy" marks Developer ID code signed before notarization was required, a Gatekeeper
      // policy exception; this system grants no such exception, so it never holds.
      case ReqOp::legacy: return false;
      case ReqOp::anchorAppleGeneric: return appleAnchored();
      case ReqOp::anchorApple: return appleOwnCode();
      case ReqOp::anchorAppleNamed:
        // These throw err::unimplemented, ending the whole evaluation rather than failing one
        // term.
        fail(err::unimplemented, "named Apple anchors ('anchor apple " + n.str + "') are not supported");
      case ReqOp::named:
        fail(err::unimplemented, "named requirements ('(" + n.str + ")') are not supported");
      // Trust settings live in the local keychain, which this system does not have.
      case ReqOp::trustedCerts:
      case ReqOp::trustedCert: return false;
      case ReqOp::certHash: {
        const Bytes* der = certDer(n.slot);
        // The SHA-1 of the certificate's DER is the same digest certificateDesignatedRequirement
        // writes.
        return der && Digest::of(static_cast<uint8_t>(HashType::sha1), *der) == n.hash;
      }
      case ReqOp::certField: return certField(n);
      case ReqOp::info: return dictMatch(ctx_.info, n);
      case ReqOp::entitlement: return dictMatch(ctx_.entitlements, n);
    }
    return false;
  }

 private:
  // A key containing a NUL character cannot pass through c_str intact, so it is not looked up and
  // reads as missing. A context value that is not a dictionary reads as missing too.
  static bool dictMatch(plist_t dict, const RequirementNode& n) {
    plist_t value = nullptr;
    if (dict && plist_get_node_type(dict) == PLIST_DICT && n.str.find('\0') == std::string::npos)
      value = plist_dict_get_item(dict, n.str.c_str());
    return matchPlist(n.match, value, 0);
  }

  // Example with three certificates: slot 0 is index 0, -1 is index 2 and -2 is index 1, while 3
  // or -4 is out of range.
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
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x && p != der.data() + der.size()) {  // trailing bytes: not one certificate
        X509_free(x);
        x = nullptr;
      }
      certs_[*i].reset(x);
    }
    return certs_[*i].get();
  }

  bool appleAnchored() const {
    if (ctx_.chain.empty()) return false;
    // The anchor is the chain's last certificate.
    std::string digest = toHex(Digest::of(static_cast<uint8_t>(HashType::sha256), ctx_.chain.back()));
    for (auto root : kAppleRootSha256)
      if (digest == root) return true;
    return false;
  }

  // Apple's own code: in the kernel trust cache (never the case for code we are handed), or an
  // Apple root, Apple's code-signing CA directly below it, and a leaf marked as Apple's code.
  bool appleOwnCode() {
    // Needs an Apple root plus at least one certificate below it. With exactly two certificates,
    // the CA at -2 is the leaf itself.
    if (ctx_.chain.size() < 2 || !appleAnchored()) return false;
    X509* ca = cert(-2);
    X509* leaf = cert(0);
    if (!ca || !leaf) return false;
    auto cn = firstSubjectValue(ca, *oidFromText("2.5.4.3"));
    auto o = firstSubjectValue(ca, *oidFromText("2.5.4.10"));
    return cn && *cn == "Apple Code Signing Certification Authority" && o && *o == "Apple Inc." &&
           hasExtension(leaf, *oidFromText(kAppleCodeSigningLeafOid));
  }

  // ASN1_STRING_to_UTF8 allocates the converted text; it is copied into the result and then freed.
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
    // Decodes the certificate-policies extension, if present, and frees the decoded copy after the
    // search.
    auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr));
    if (!policies) return false;
    bool found = false;
    for (int k = 0; k < sk_POLICYINFO_num(policies) && !found; ++k)
      found = objectIs(sk_POLICYINFO_value(policies, k)->policyid, oid);
    CERTIFICATEPOLICIES_free(policies);
    return found;
  }

  // Gathers addresses from the subject's emailAddress attributes first, then from rfc822 names in
  // subjectAltName. Entries that do not decode are skipped.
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
    // Strips a two-byte DER header only when its tag is UTF8String or GeneralizedTime and its
    // short-form length covers exactly the rest. Example: 0x18 0x0f followed by the 15 characters
    // 20200101000000Z.
    if (len >= 2 && (p[0] == V_ASN1_UTF8STRING || p[0] == V_ASN1_GENERALIZEDTIME) && p[1] < 0x80 &&
        static_cast<size_t>(p[1]) + 2 == static_cast<size_t>(len))
      return parseGeneralizedTime(raw.substr(2));
    return parseGeneralizedTime(raw);
  }

  bool certField(const RequirementNode& n) {
    X509* x = cert(n.slot);
    if (!x) return false;
    const Match& m = n.match;
    switch (n.certKey) {
      case CertKey::subject: {
        const X509_NAME_ENTRY* e = firstSubjectEntry(x, n.oid);
        // No such attribute satisfies only absent.
        if (!e) return m.op == MatchOp::absent;
        // A value that does not decode is present but equal to nothing.
        auto v = asn1Utf8(X509_NAME_ENTRY_get_data(e));
        return v ? matchString(m, *v) : m.op == MatchOp::exists;
      }
      case CertKey::email: {
        auto all = emails(x);
        // No address at all counts as absent; otherwise a match on any one address is enough.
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
        // exists needs no parse, so a timestamp that does not decode still exists but fails every
        // date comparison.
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
  std::vector<std::unique_ptr<X509, X509Free>> certs_;
  std::vector<bool> parsed_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Requirement Requirement::parse(std::string_view text) {
  Parser parser(text);
  NodePtr root = parser.parseAll();
  // The tree is held through a shared pointer, so copies of a Requirement refer to one tree that
  // is never modified.
  return Requirement(std::shared_ptr<const RequirementNode>(std::move(root)));
}

bool Requirement::evaluate(const RequirementContext& ctx) const {
  // A fresh Evaluator per call ties the certificate cache to this one context.
  Evaluator e(ctx);
  return e.eval(*root_);
}

std::string Requirement::text() const {
  std::string out;
  print(out, *root_);
  return out;
}

// Joins one cdhash term per hash with or, so two hashes give cdhash H"..." or cdhash H"...". Empty
// input, or a hash of any other length, is an internal error.
std::string adhocDesignatedRequirement(const std::vector<Bytes>& cdhashes20) {
  if (cdhashes20.empty()) fail(err::internalError, "ad hoc designated requirement needs at least one cdhash");
  std::string out;
  for (const Bytes& h : cdhashes20) {
    if (h.size() != 20) fail(err::internalError, "designated requirement cdhash is not 20 bytes");
    if (!out.empty()) out += " or ";
    out += "cdhash ";
    appendHash(out, h);
  }
  return out;
}

// certificate root parses to slot -1, and the SHA-1 of the root's DER is what certHash compares
// there. A chain anchored by that exact certificate therefore satisfies this half.
std::string certificateDesignatedRequirement(const std::string& identifier, std::span<const uint8_t> rootCertDer) {
  std::string out = "identifier ";
  appendQuoted(out, identifier);
  out += " and certificate root = ";
  appendHash(out, Digest::of(static_cast<uint8_t>(HashType::sha1), rootCertDer));
  return out;
}

}  // namespace qv::cs
