// The requirement language's tokens, shared by its lexer (requirement_lex.cpp), parser
// (requirement_parse.cpp) and printer (requirement_text.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::cs::reqtext {

[[noreturn]] void invalid(size_t pos, const std::string& what);

bool isLetter(char c);
bool isDigit(char c);
bool isKeyword(std::string_view w);
// A word the lexer reads back as one unquoted token.
bool isPlainWord(std::string_view s);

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

// The tokens of a requirement text, ending with one of kind `end`; throws errSecCSReqInvalid.
std::vector<Token> lex(std::string_view s);

}  // namespace qv::cs::reqtext
