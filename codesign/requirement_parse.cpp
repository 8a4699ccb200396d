// The requirement language's parser: tokens to the requirement tree, with the depth bound and the
// forms refused on the way.
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "codesign/calendar.h"
#include "codesign/oid.h"
#include "codesign/requirement.h"
#include "codesign/requirement_lex.h"
#include "codesign/requirement_tree.h"

namespace qv::cs {

using namespace reqtree;
using namespace reqtext;

namespace {

using NodePtr = std::unique_ptr<RequirementNode>;

// One entry of the subject key table: the key written inside "certificate slot[...]" and the
// dotted OID text that classifyCertKey converts to DER when the key matches the name exactly.
struct SubjectKey {
  std::string_view name;
  const char* oid;
};
// "C-" keys are the X.520 collective attributes ({id-at X 1}).
constexpr SubjectKey kSubjectKeys[] = {
    {"subject.C", "2.5.4.6"},
    {"subject.CN", "2.5.4.3"},
    {"subject.D", "2.5.4.13"},
    {"subject.L", "2.5.4.7"},
    {"subject.O", "2.5.4.10"},
    {"subject.C-O", "2.5.4.10.1"},
    {"subject.OU", "2.5.4.11"},
    {"subject.C-OU", "2.5.4.11.1"},
    {"subject.ST", "2.5.4.8"},
    {"subject.C-ST", "2.5.4.8.1"},
    {"subject.STREET", "2.5.4.9"},
    {"subject.C-STREET", "2.5.4.9.1"},
    {"subject.UID", "0.9.2342.19200300.100.1.1"},
};

// Recursive descent over the token vector from lex, with p_ as the cursor into it and depth_
// counting open negations and parenthesised groups. Each parse method consumes exactly the tokens
// of its own form. The first error stops the whole parse through invalid, so no partial tree is
// ever returned.
class Parser {
 public:
  // Lexing runs in full in the constructor, so lexer errors surface before any parsing starts, and
  // toks_ always ends with an end token that peek relies on.
  explicit Parser(std::string_view text) : toks_(lex(text)) {}

  NodePtr parseAll() {
    // Blank or comment-only text lexes to just the end token and is refused here, at offset 0.
    if (peek().kind == Tok::end) invalid(0, "empty requirement");
    NodePtr root = parseExpr();
    // One trailing semicolon is allowed. Any other leftover token fails; e.g. "always never" stops
    // at "never".
    if (peek().kind == Tok::semicolon) ++p_;
    if (peek().kind != Tok::end) invalid(peek().pos, "unexpected text after the requirement");
    return root;
  }

 private:
  // Reads past the end clamp to the final end token, so lookahead such as peek(2) in parsePrimary
  // never indexes out of range.
  const Token& peek(size_t ahead = 0) const {
    size_t k = p_ + ahead;
    return k < toks_.size() ? toks_[k] : toks_.back();
  }
  const Token& next() {
    const Token& t = peek();
    // The cursor never moves past the end token. The returned reference stays valid because toks_
    // is not modified after construction.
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

  // Only negation and parenthesised groups call enter, since and/or chains are flat and add no
  // recursion. A depth above kRequirementMaxDepth stops the parse.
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
    // A single operand is returned as it is, with no wrapper node; e.g. "a or b or c" yields one
    // orAny node with three kids.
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

  NodePtr parseExpr() {
    // Or-chains hold and-chains, so "a and b or c" parses as orAny(andAll(a, b), c), with "and"
    // binding tighter.
    return parseChain("or", ReqOp::orAny, [this] { return parseTerm(); });
  }
  NodePtr parseTerm() {
    return parseChain("and", ReqOp::andAll, [this] { return parsePrimary(); });
  }

  // A string operand: quoted, or an unquoted word that is not a keyword.
  std::string parseString(const char* what) {
    const Token& t = peek();
    // Keywords cannot serve as unquoted strings, so in "identifier and" the word "and" is refused
    // rather than taken as the identifier.
    if (t.kind == Tok::string || (t.kind == Tok::word && !isKeyword(t.text))) return next().text;
    invalid(t.pos, std::string("expected ") + what);
  }

  Bytes parseHash(const char* what) {
    const Token& t = peek();
    if (t.kind != Tok::hash) invalid(t.pos, std::string("expected H\"...\" ") + what);
    // 20 bytes means exactly 40 hex digits inside H"..."; the lexer has already refused odd digit
    // counts.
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
      // Because this check runs after every digit, v is at most max before the next multiply, and
      // max fits in 32 bits, so the 64-bit accumulator cannot wrap. With the uint32 maximum,
      // "4294967296" fails on its last digit.
      if (v > max) invalid(t.pos, std::string(what) + " out of range");
    }
    next();
    return static_cast<uint32_t>(v);
  }

  int32_t parseSlot() {
    // leaf is slot 0 and root is slot -1. "-n" gives slot -n, so "-1" yields the same value as
    // root.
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
      // maxSlot is the int32 maximum, so its negation always fits.
      return -static_cast<int32_t>(parseUnsigned(maxSlot, "certificate index"));
    }
    return static_cast<int32_t>(parseUnsigned(maxSlot, "certificate slot (leaf, root, n or -n)"));
  }

  std::string parseKey() {
    expect(Tok::lbracket, "[");
    const Token& t = peek();
    // Unlike parseString, keywords are accepted here, so [exists] or [anchor] are valid keys.
    if (t.kind != Tok::string && t.kind != Tok::word) invalid(t.pos, "expected a key");
    std::string key = next().text;
    expect(Tok::rbracket, "]");
    return key;
  }

  // The operand of a comparison: string, unquoted word or 0x data.
  void parseValue(Match& m) {
    const Token& t = peek();
    if (t.kind == Tok::hex) {
      // Hex data is kept as raw bytes with isHex set, which lets the printer write it back as 0x
      // digits.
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
    // Only a quoted string may follow timestamp, and an empty result from parseTimestamp is
    // reported at that string's offset.
    if (t.kind != Tok::string) invalid(t.pos, "expected a quoted timestamp");
    auto time = parseTimestamp(t.text);
    if (!time) invalid(t.pos, "malformed timestamp");
    m.time = *time;
    next();
    return true;
  }

  // "= *v*" and "~ v" give contains, "= *v" gives endsWith and "= v*" gives beginsWith. A
  // timestamp operand turns =, <, >, <= and >= into on, before, after, onOrBefore and onOrAfter.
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
        m.op = k == Tok::lt   ? MatchOp::before
               : k == Tok::gt ? MatchOp::after
               : k == Tok::le ? MatchOp::onOrBefore
                              : MatchOp::onOrAfter;
      } else {
        parseValue(m);
        m.op = k == Tok::lt   ? MatchOp::less
               : k == Tok::gt ? MatchOp::greater
               : k == Tok::le ? MatchOp::lessEqual
                              : MatchOp::greaterEqual;
      }
    } else {
      // No token is consumed in this case, so a following and, or, or ")" is left to the caller.
      m.op = MatchOp::exists;  // a bare key tests for presence
    }
    return m;
  }

  // Extension keys accept either the field. or the extension. prefix, followed by a dotted OID.
  // Policy and timestamp keys also take a dotted OID. Subject keys must match a table name
  // exactly, and any other key becomes unknown and keeps only its string.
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
    // Only a single "=" is accepted before a certificate hash; "==" falls through to the final
    // error.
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
      // The key's offset is taken before parseKey moves the cursor, so OID errors point at the
      // bracket.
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
      // "!" applies to a single primary, so "!a and b" parses as andAll(negate(a), b).
      case Tok::bang: {
        ++p_;
        enter();
        NodePtr n = make(ReqOp::negate);
        n->kids.push_back(parsePrimary());
        leave();
        return n;
      }
      case Tok::lparen: {
        // A single non-keyword word in parentheses is a named reference, not a group; "(always)"
        // holds a keyword and parses as a group.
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
    // The word is consumed before the keyword branches, so each branch reads its own operands from
    // peek().
    ++p_;
    if (w == "always" || w == "true") return make(ReqOp::always);
    if (w == "never" || w == "false") return make(ReqOp::never);
    if (w == "identifier") {
      // identifier takes an optional "=" or "=="; cdhash and platform accept only an optional
      // single "=".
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
      // "anchor apple generic" and "anchor generic apple" both give anchorAppleGeneric. "anchor
      // apple" followed by a string or a non-keyword word names the anchor; before a keyword such
      // as "and" it stands alone.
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
      // Slot -1 marks the anchor, so "anchor trusted" and "anchor = H..." share the certificate
      // code path with root.
      if (atWord("trusted") || peek().kind == Tok::eq) return parseCertificateTail(-1);
      invalid(peek().pos, "expected apple, generic apple, trusted or = H\"...\" after anchor");
    }
    if (w == "certificate" || w == "cert") {
      // "certificate trusted" with no slot is its own node, trustedCerts; with a slot the form
      // goes through parseCertificateTail.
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

}  // namespace

Requirement Requirement::parse(std::string_view text) {
  Parser parser(text);
  NodePtr root = parser.parseAll();
  // The uniquely owned tree moves into shared ownership of a const root, so it is not changed
  // after parsing.
  return Requirement(std::shared_ptr<const RequirementNode>(std::move(root)));
}

}  // namespace qv::cs
