// The requirement language's lexer: whitespace and comments skipped, one reader per token kind.
#include "codesign/requirement_lex.h"

#include <array>

#include "codesign/status.h"

namespace qv::cs::reqtext {

namespace {
bool isWordChar(char c);
}  // namespace

[[noreturn]] void invalid(size_t pos, const std::string& what) {
  fail(err::reqInvalid, "requirement text, offset " + std::to_string(pos) + ": " + what);
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 24> kKeywords = {
    "and",      "or",        "always", "true",   "never",       "false",   "identifier", "cdhash",
    "platform", "notarized", "legacy", "anchor", "apple",       "generic", "trusted",    "certificate",
    "cert",     "leaf",      "root",   "info",   "entitlement", "exists",  "absent",     "timestamp"};

bool isKeyword(std::string_view w) {
  for (auto k : kKeywords)
    if (k == w) return true;
  return false;
}

bool isPlainWord(std::string_view s) {
  if (s.empty() || !isLetter(s[0])) return false;
  for (char c : s)
    if (!isWordChar(c)) return false;
  // 'H' directly before a quote would start a hash, but we never print a quote right after a word.
  return true;
}

namespace {

bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Past whitespace and comments: "#" and "//" to the end of the line, "/* ... */".
size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) invalid(i, "unterminated comment");
      i = close + 2;
    } else {
      break;
    }
  }
  return i;
}

// Only \" and \\ are escapes; any other backslash stands for itself.
void readString(std::string_view s, size_t& i, Token& t) {
  ++i;
  bool closed = false;
  while (i < s.size()) {
    const char d = s[i];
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
}

// H"hex digits"
void readHash(std::string_view s, size_t& i, Token& t) {
  i += 2;
  t.text = readHexDigits(s, i, t.pos);
  if (i >= s.size() || s[i] != '"') invalid(t.pos, "malformed hash constant");
  ++i;
  t.kind = Tok::hash;
}

// 0x followed by hex digits
void readHexData(std::string_view s, size_t& i, Token& t) {
  i += 2;
  t.text = readHexDigits(s, i, t.pos);
  t.kind = Tok::hex;
}

// Digits, or a word: as long as the characters belong.
void readRun(std::string_view s, size_t& i, Token& t, bool (*belongs)(char), Tok kind) {
  while (i < s.size() && belongs(s[i])) t.text.push_back(s[i++]);
  t.kind = kind;
}

// One character of punctuation, or two for "==", "<=" and ">=".
void readPunctuation(std::string_view s, size_t& i, Token& t) {
  const char c = s[i++];
  auto orEqual = [&](Tok one, Tok two) {
    t.kind = one;
    if (i < s.size() && s[i] == '=') {
      t.kind = two;
      ++i;
    }
  };
  switch (c) {
    case '(':
      t.kind = Tok::lparen;
      break;
    case ')':
      t.kind = Tok::rparen;
      break;
    case '[':
      t.kind = Tok::lbracket;
      break;
    case ']':
      t.kind = Tok::rbracket;
      break;
    case '!':
      t.kind = Tok::bang;
      break;
    case '~':
      t.kind = Tok::tilde;
      break;
    case '*':
      t.kind = Tok::star;
      break;
    case '-':
      t.kind = Tok::minus;
      break;
    case ';':
      t.kind = Tok::semicolon;
      break;
    case '=':
      orEqual(Tok::eq, Tok::eqeq);
      break;
    case '<':
      orEqual(Tok::lt, Tok::le);
      break;
    case '>':
      orEqual(Tok::gt, Tok::ge);
      break;
    case '/':
      // The certificate file-path form would make the verifier read a local file named by
      // the (untrusted) bundle being checked; it is not accepted.
      invalid(t.pos, "certificate file paths are not supported");
    default:
      invalid(t.pos, "unexpected character");
  }
}

// The token that starts at s[i], which is not blank.
Token readToken(std::string_view s, size_t& i) {
  Token t;
  t.pos = i;
  const char c = s[i];
  if (c == '"')
    readString(s, i, t);
  else if (c == 'H' && i + 1 < s.size() && s[i + 1] == '"')
    readHash(s, i, t);
  else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X'))
    readHexData(s, i, t);
  else if (isDigit(c))
    readRun(s, i, t, isDigit, Tok::integer);
  else if (isLetter(c))
    readRun(s, i, t, isWordChar, Tok::word);
  else
    readPunctuation(s, i, t);
  return t;
}

}  // namespace

std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    i = skipBlank(s, i);
    if (i >= s.size()) {
      Token end;
      end.pos = i;
      out.push_back(std::move(end));
      return out;
    }
    out.push_back(readToken(s, i));
  }
}

}  // namespace qv::cs::reqtext
