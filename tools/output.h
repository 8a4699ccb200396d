// What quorvel-codesign writes. Standard output carries results only, one record per write, and a
// write that fails there (a full disk, a closed pipe) ends the run as an error: a report that lost
// lines must never pass for a complete one. Standard error carries messages, best effort.
//
// Text output escapes whatever could forge a line: names, identifiers and certificate names come
// from the files checked, and a newline in one of them must not start a line of its own. JSON is
// written losslessly: bytes that are not UTF-8 (file names are bytes) become the escapes
// \udc80-\udcff, one per byte, the convention of Python's "surrogateescape", so the exact name can
// be recovered from the JSON text.
#pragma once

#include <nlohmann/json.hpp>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codesign/cms.h"
#include "codesign/ticket.h"

namespace qv::tool {

using Json = nlohmann::ordered_json;

// Standard output could not take a record; errorNumber is the errno of the failed write.
struct OutputError : std::runtime_error {
  explicit OutputError(int errorNumber);
  int errorNumber;
};

// Writes the whole text to standard output or throws OutputError.
void writeOut(std::string_view text);
// One line on standard error, "quorvel-codesign: " first; never fails the run.
void writeErr(std::string_view line);

// Backslashes and control characters (C0, DEL and C1) written as \\, \n, \r, \t or \xNN; every
// other byte as it is.
std::string escapeText(std::string_view text);

// One JSON value on one line, without a trailing newline; strings written as described above.
std::string jsonText(const Json& value);

// A status as its verdict line says it, in the language of the user's locale: the first of
// LC_ALL, LC_MESSAGES and LANG that is set; Chinese when it names zh, English otherwise.
std::string describeVerdict(int status);

// A time as ISO 8601 in UTC ("2024-01-17T09:30:00Z"), and the same in JSON or null when there is none.
std::string isoTime(time_t t);
Json timeOrNull(const std::optional<time_t>& t);

// A stapled ticket as a fact of its own: null when nothing is stapled; what cannot be read as a
// ticket says nothing of its signature or of what it covers (null). The cdhashes it lists only
// when asked, for display.
Json ticketJson(const cs::TicketFacts& ticket, bool withCdhashes = false);

// A certificate chain, leaf first: each certificate's common name, expiry and SHA-256 fingerprint.
Json certificatesJson(const std::vector<cs::CertificateFacts>& chain);
// The same as display's text lines: "Certificate N=NAME", then its expiry and fingerprint.
std::string certificatesText(const std::vector<cs::CertificateFacts>& chain);

}  // namespace qv::tool
