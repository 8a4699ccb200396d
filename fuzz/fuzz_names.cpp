// Names from the files a tool run checks (paths, identifiers, certificate names), as the developer
// tool writes them: the text form holds no control character at all, and the JSON form gives back
// every byte (those that are not UTF-8 through their \udcNN escapes) and stays strict JSON when the
// name is UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output.h"

using qv::tool::Json;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The bytes a JSON string literal written by jsonText stands for.
std::string bytesOf(const std::string& literal) {
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] != '\\') {
      out += literal[i];
      continue;
    }
    switch (literal[++i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        const unsigned v = unsigned(std::stoul(literal.substr(i + 1, 4), nullptr, 16));
        i += 4;
        check(v < 0x80 || (v >= 0xdc80 && v <= 0xdcff), "an escape that stands for no byte");
        out += char(v < 0x80 ? v : v - 0xdc00);
        break;
      }
      default:
        check(false, "an unknown escape");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  for (char c : qv::tool::escapeText(name))
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character in text output");
  const std::string literal = qv::tool::jsonText(Json(name));
  check(bytesOf(literal) == name, "JSON lost a byte");
  if (literal.find("\\udc") == std::string::npos)
    check(Json::parse(literal).get<std::string>() == name, "UTF-8 written as JSON that does not parse back");
  return 0;
}
