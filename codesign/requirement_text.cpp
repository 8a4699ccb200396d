// The requirement language: lexing, parsing and printing of requirement texts, and the designated
// requirement texts the signer writes. Evaluation is requirement_eval.cpp's.
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "codesign/calendar.h"
#include "codesign/oid.h"
#include "codesign/requirement.h"
#include "codesign/requirement_tree.h"

namespace qv::cs {

using namespace reqtree;

namespace {

using NodePtr = std::unique_ptr<RequirementNode>;

[[noreturn]] void invalid(size_t pos, const std::string& what) {
  fail(err::reqInvalid, "requirement text, offset " + std::to_string(pos) + ": " + what);
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Every token kind in one loop: past the complexity ceiling until each kind has its own reader.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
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
  explicit Parser(std::string_view text) : toks_(lex(text)) {}

  NodePtr parseAll() {
    if (peek().kind == Tok::end) invalid(0, "empty requirement");
    NodePtr root = parseExpr();
    if (peek().kind == Tok::semicolon) ++p_;
    if (peek().kind != Tok::end) invalid(peek().pos, "unexpected text after the requirement");
    return root;
  }

 private:
  const Token& peek(size_t ahead = 0) const {
    size_t k = p_ + ahead;
    return k < toks_.size() ? toks_[k] : toks_.back();
  }
  const Token& next() {
    const Token& t = peek();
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

  void enter() {
    if (++depth_ > kRequirementMaxDepth) invalid(peek().pos, "requirement nested too deeply");
  }
  void leave() { --depth_; }

  static NodePtr make(ReqOp op) {
    auto n = std::make_unique<RequirementNode>();
    n->op = op;
    return n;
  }

  // "x WORD y WORD z": one node holding the whole chain, read without recursion.
  template <class Operand>
  NodePtr parseChain(const char* word, ReqOp op, Operand operand) {
    NodePtr first = operand();
    if (!atWord(word)) return first;
    NodePtr n = make(op);
    n->kids.push_back(std::move(first));
    while (atWord(word)) {
      ++p_;
      n->kids.push_back(operand());
    }
    return n;
  }

  NodePtr parseExpr() { return parseChain("or", ReqOp::orAny, [this] { return parseTerm(); }); }
  NodePtr parseTerm() { return parseChain("and", ReqOp::andAll, [this] { return parsePrimary(); }); }

  // A string operand: quoted, or an unquoted word that is not a keyword.
  std::string parseString(const char* what) {
    const Token& t = peek();
    if (t.kind == Tok::string || (t.kind == Tok::word && !isKeyword(t.text))) return next().text;
    invalid(t.pos, std::string("expected ") + what);
  }

  Bytes parseHash(const char* what) {
    const Token& t = peek();
    if (t.kind != Tok::hash) invalid(t.pos, std::string("expected H\"...\" ") + what);
    if (t.text.size() != 20) invalid(t.pos, std::string(what) + " must be exactly 20 bytes");
    next();
    return Bytes(t.text.begin(), t.text.end());
  }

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
          n.oid = *oidFromText(sk.oid);
        }
      }
    }
  }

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
      if (atWord("trusted") || peek().kind == Tok::eq) return parseCertificateTail(-1);
      invalid(peek().pos, "expected apple, generic apple, trusted or = H\"...\" after anchor");
    }
    if (w == "certificate" || w == "cert") {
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

}  // namespace

std::string printRequirementNode(const RequirementNode& n) {
  std::string out;
  print(out, n);
  return out;
}

Requirement Requirement::parse(std::string_view text) {
  Parser parser(text);
  NodePtr root = parser.parseAll();
  return Requirement(std::shared_ptr<const RequirementNode>(std::move(root)));
}

std::string Requirement::text() const {
  std::string out;
  print(out, *root_);
  return out;
}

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

std::string certificateDesignatedRequirement(const std::string& identifier, std::span<const uint8_t> rootCertDer) {
  std::string out = "identifier ";
  appendQuoted(out, identifier);
  out += " and certificate root = ";
  appendHash(out, Digest::of(static_cast<uint8_t>(HashType::sha1), rootCertDer));
  return out;
}

}  // namespace qv::cs
