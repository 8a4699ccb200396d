/*
 * Writes the tool's output and formats what it prints. writeOut and writeErr loop over write(2) so
 * that partial writes and EINTR lose no text; a failure on standard output throws OutputError,
 * while one on standard error is dropped. Terminal text passes through escapeText. JSON is
 * serialised by its own recursive walk, so strings holding invalid UTF-8 still produce well-formed
 * JSON. The remaining helpers turn signature facts (times, tickets, certificate chains, status
 * codes) into JSON values or text lines.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codesign/describe.h"
#include "codesign/status.h"

namespace qv::tool {

OutputError::OutputError(int e)
    : std::runtime_error(std::string("standard output: ") + std::strerror(e)), errorNumber(e) {}

namespace {

// write may take fewer bytes than asked, so the loop drops what was written and retries the rest;
// a return of 0 counts as an EIO failure so the loop cannot spin forever.
void writeAll(int fd, std::string_view text, bool throwOnError) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (throwOnError) throw OutputError(n < 0 ? errno : EIO);
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

// Length of the well-formed UTF-8 sequence at the start of s (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
size_t utf8Length(std::string_view s) {
  // A one-byte lookup on each index; callers pass a non-empty s, since b(0) is read before any
  // size check.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  // Lead bytes C0, C1 and F5–FF return 0 because they can start only overlong or out-of-range
  // forms. lo and hi narrow the second byte: after ED it must be at most 9F, which excludes
  // surrogates, so ED A0 80 gives 0; "é" is C3 A9 and gives 2.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2;
  else if (c == 0xe0)
    n = 3, lo = 0xa0;
  else if (c == 0xed)
    n = 3, hi = 0x9f;
  else if (c >= 0xe1 && c <= 0xef)
    n = 3;
  else if (c == 0xf0)
    n = 4, lo = 0x90;
  else if (c >= 0xf1 && c <= 0xf3)
    n = 4;
  else if (c == 0xf4)
    n = 4, hi = 0x8f;
  else
    return 0;
  // The size check refuses a sequence cut off at the end of the string before any of its bytes are
  // read.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return n;
}

void appendJsonString(std::string& out, std::string_view s) {
  char buf[8];
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const size_t n = utf8Length(s);
    if (n == 0) {  // a byte that is not UTF-8
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // DEL (0x7f) is escaped together with the C0 controls.
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += char(c);
          }
      }
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

// Objects and arrays are walked here so that every string, keys included, passes through
// appendJsonString; numbers, booleans and null use the library's own dump.
void appendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, it.key());
        out += ':';
        appendJson(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        appendJson(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      break;
    default:
      out += v.dump();
      break;
  }
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text, true); }

// The prefix keeps text non-empty, so back() is always valid; a newline is added only when the
// line lacks one, and write failures are ignored.
void writeErr(std::string_view line) {
  std::string text = "quorvel-codesign: ";
  text += line;
  if (text.back() != '\n') text += '\n';
  writeAll(STDERR_FILENO, text, false);
}

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 controls arrive UTF-8 encoded as C2 80 .. C2 9F; terminals act on them too.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string jsonText(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

namespace {

cs::Language localeLanguage() {
  // The first of these variables that is set and non-empty decides alone: a value starting with
  // "zh", such as "zh_CN.UTF-8", selects Chinese, and any other value, "C" included, selects
  // English without looking further.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return std::strncmp(value, "zh", 2) == 0 ? cs::Language::chinese : cs::Language::english;
  }
  return cs::Language::english;
}

}  // namespace

std::string describeVerdict(int status) {
  // A function-local static, so the environment is read only on the first call; later changes to
  // it are not seen.
  static const cs::Language language = localeLanguage();
  return cs::describeStatus(status, language);
}

// The time is rendered in UTC through gmtime_r, in ISO 8601 form with a trailing Z.
std::string isoTime(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json timeOrNull(const std::optional<time_t>& t) { return t ? Json(isoTime(*t)) : Json(nullptr); }

// Returns JSON null when no ticket is present; signatureValid and coversCode become null rather
// than false when the ticket is not well formed.
Json ticketJson(const cs::TicketFacts& ticket, bool withCdhashes) {
  if (!ticket.present) return nullptr;
  Json j = {{"present", true},
            {"state", cs::ticketStateText(ticket.state())},
            {"wellFormed", ticket.wellFormed},
            {"signatureValid", ticket.wellFormed ? Json(ticket.signatureValid) : Json(nullptr)},
            {"coversCode", ticket.wellFormed ? Json(ticket.coversCode) : Json(nullptr)},
            {"time", timeOrNull(ticket.time)}};
  if (withCdhashes) {
    Json cdhashes = Json::array();
    for (const cs::TicketCdhash& c : ticket.cdhashes)
      cdhashes.push_back({{"hashType", cs::hashTypeName(c.hashType)}, {"cdhash", cs::toHex(c.cdhash)}});
    j["cdhashes"] = std::move(cdhashes);
  }
  return j;
}

Json certificatesJson(const std::vector<cs::CertificateFacts>& chain) {
  Json out = Json::array();
  for (const cs::CertificateFacts& c : chain)
    out.push_back({{"commonName", c.commonName}, {"expires", timeOrNull(c.notAfter)}, {"sha256", c.sha256}});
  return out;
}

// Certificates are numbered from 1 in chain order; the common name is escaped because it comes
// from the signature, and the fingerprint is written as given.
std::string certificatesText(const std::vector<cs::CertificateFacts>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    const cs::CertificateFacts& c = chain[i];
    out += "Certificate " + std::to_string(i + 1) + "=" + escapeText(c.commonName) + "\n";
    out += "  Expires=" + (c.notAfter ? isoTime(*c.notAfter) : std::string("unknown")) + "\n";
    out += "  SHA256 Fingerprint=" + c.sha256 + "\n";
  }
  return out;
}

}  // namespace qv::tool
