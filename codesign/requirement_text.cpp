// The requirement language's printer: the canonical text of a requirement tree, and the designated
// requirement texts the signer writes. Lexing is requirement_lex.cpp's, parsing
// requirement_parse.cpp's, evaluation requirement_eval.cpp's.
#include <array>
#include <cstdio>
#include <cstring>

#include "codesign/calendar.h"
#include "codesign/oid.h"
#include "codesign/requirement.h"
#include "codesign/requirement_lex.h"
#include "codesign/requirement_tree.h"

namespace qv::cs {

using namespace reqtree;
using namespace reqtext;

namespace {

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
  // Each byte gives two lowercase digits, high nibble first; e.g. 0xAB writes "ab" and 0x05 writes
  // "05".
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
  // Keys may be keywords left unquoted, because parseKey accepts any word. A key that does not
  // start with a letter, such as "1a", is quoted because it would lex as an integer followed by a
  // word.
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
    case MatchOp::exists:
      // The lexer skips this comment and leaves a bare key, which parseMatch reads back as exists.
      out += " /* exists */";
      return;
    case MatchOp::absent:
      out += " absent";
      return;
    case MatchOp::equal:
      out += " = ";
      appendValue(out, m);
      return;
    case MatchOp::contains:
      out += " ~ ";
      appendValue(out, m);
      return;
    // beginsWith and endsWith reuse "=" with a star on the value's side, matching parseMatch's "=
    // v*" and "= *v". contains prints as "~" rather than "= *v*".
    case MatchOp::beginsWith:
      out += " = ";
      appendValue(out, m);
      out += "*";
      return;
    case MatchOp::endsWith:
      out += " = *";
      appendValue(out, m);
      return;
    case MatchOp::less:
      out += " < ";
      appendValue(out, m);
      return;
    case MatchOp::greater:
      out += " > ";
      appendValue(out, m);
      return;
    case MatchOp::lessEqual:
      out += " <= ";
      appendValue(out, m);
      return;
    case MatchOp::greaterEqual:
      out += " >= ";
      appendValue(out, m);
      return;
    case MatchOp::on:
      stamp(" = ");
      return;
    case MatchOp::before:
      stamp(" < ");
      return;
    case MatchOp::after:
      stamp(" > ");
      return;
    case MatchOp::onOrBefore:
      stamp(" <= ");
      return;
    case MatchOp::onOrAfter:
      stamp(" >= ");
      return;
  }
}

// 0 and -1 print as leaf and root. Other negative slots print as -n, which the lexer reads back as
// a minus followed by an integer.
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
    case ReqOp::always:
      out += "always";
      return;
    case ReqOp::never:
      out += "never";
      return;
    case ReqOp::andAll:
    case ReqOp::orAny: {
      // Children print in order with the chain word between them; e.g. andAll(a, orAny(b, c))
      // prints as a and (b or c).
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
      // "!" takes a primary, so an and/or child needs parentheses. Without them, "!(a or b)" would
      // read back as orAny(negate(a), b).
      bool parens = k.op == ReqOp::andAll || k.op == ReqOp::orAny;
      out += parens ? "!(" : "!";
      print(out, k);
      if (parens) out += ")";
      return;
    }
    case ReqOp::identifier:
      out += "identifier ";
      appendQuoted(out, n.str);
      return;
    case ReqOp::cdhash:
      out += "cdhash ";
      appendHash(out, n.hash);
      return;
    case ReqOp::platform:
      out += "platform = " + std::to_string(n.number);
      return;
    case ReqOp::notarized:
      out += "notarized";
      return;
    case ReqOp::legacy:
      out += "legacy";
      return;
    case ReqOp::anchorApple:
      out += "anchor apple";
      return;
    case ReqOp::anchorAppleGeneric:
      out += "anchor apple generic";
      return;
    case ReqOp::anchorAppleNamed:
      out += "anchor apple ";
      appendQuoted(out, n.str);
      return;
    case ReqOp::trustedCerts:
      out += "certificate trusted";
      return;
    case ReqOp::trustedCert:
      // Slot -1 prints as "anchor trusted", the form that parsePrimary maps back to slot -1.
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
      // Keys given with either the field. or the extension. prefix print as field. followed by the
      // dotted OID; all other keys print their stored string.
      appendKey(out, n.certKey == CertKey::extension ? "field." + oidToText(n.oid) : n.str);
      appendMatch(out, n.match);
      return;
    case ReqOp::info:
    case ReqOp::entitlement:
      out += n.op == ReqOp::info ? "info" : "entitlement";
      appendKey(out, n.str);
      appendMatch(out, n.match);
      return;
    case ReqOp::named:
      // The name prints bare in parentheses, which parsePrimary reads back as named only when it
      // is a single non-keyword word.
      out += "(" + n.str + ")";
      return;
  }
}

}  // namespace

// Prints any subtree with the same printer that Requirement::text uses for the whole tree.
std::string printRequirementNode(const RequirementNode& n) {
  std::string out;
  print(out, n);
  return out;
}

std::string Requirement::text() const {
  std::string out;
  print(out, *root_);
  return out;
}

// Each cdhash becomes one cdhash H"..." term, and the terms are joined by or, so two hashes give
// two terms. An empty list or a hash that is not 20 bytes fails, since parseHash would refuse such
// text when read back.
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

// Pins the identifier and the SHA-1 digest of the root certificate's DER, a 20-byte value, in the
// "certificate root = H..." form that parses to a certHash node with slot -1.
std::string certificateDesignatedRequirement(const std::string& identifier, std::span<const uint8_t> rootCertDer) {
  std::string out = "identifier ";
  appendQuoted(out, identifier);
  out += " and certificate root = ";
  appendHash(out, Digest::of(static_cast<uint8_t>(HashType::sha1), rootCertDer));
  return out;
}

}  // namespace qv::cs
