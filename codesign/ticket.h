// Notarization tickets stapled to a bundle (Contents/CodeResources beside _CodeSignature), read
// and judged offline: is the file a ticket in the one form Apple's notary service writes, did Apple
// sign it, and does it name the code it sits in.
//
// Offline, a ticket proves that Apple's ticket-signing key signed this list of cdhashes at the
// ticket's time. It cannot prove that the ticket still stands: Apple revokes tickets on its
// servers, and only an online lookup learns of that.
//
// The form, learned from real tickets (docs/notarization-tickets.md has how each field was
// established); all integers little-endian:
//
//   "s8ch"  u32 version (1)  u32 certificate block length  u32 content length
//   certificate block: DER SEQUENCE { leaf certificate, intermediate certificate }
//   content: "g8tk"  02 00 14 00  u32 count  u32 0  u64 time (seconds since 1970)
//            count x { u8 CodeDirectory hash type, 20-byte cdhash }
//   signature: DER ECDSA-Sig-Value (P-256, SHA-256) over every byte before it, zero-padded to 72
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codesign/digest.h"

namespace qv::cs {

// Real tickets are under 2 KiB; anything near this is not one.
inline constexpr size_t kMaxTicketSize = size_t(64) << 10;
// The signature field: the longest DER form of a P-256 ECDSA signature, zero-padded.
inline constexpr size_t kTicketSignatureField = 72;
inline constexpr size_t kTicketCdhashSize = 20;

struct TicketCdhash {
  uint8_t hashType = 0;  // the CodeDirectory hash type the cdhash was made with
  Bytes cdhash;          // kTicketCdhashSize bytes
  bool operator==(const TicketCdhash&) const = default;
};

// A well-formed ticket. The spans point into the bytes given to parseTicket.
struct Ticket {
  time_t time = 0;                              // when the notary service issued it
  std::vector<TicketCdhash> cdhashes;           // in the order stored
  std::span<const uint8_t> leaf, intermediate;  // DER certificates
  std::span<const uint8_t> signedBytes;         // header, certificate block and content
  std::span<const uint8_t> signature;           // DER ECDSA-Sig-Value, padding removed
};

// Reads a ticket exactly in the form above; nothing for any other bytes (malformed). Every
// length is checked against what is left, so no input reads past its end.
std::optional<Ticket> parseTicket(std::span<const uint8_t> bytes);

// Whether Apple signed it: the signature verifies with the leaf's P-256 key; the leaf is a ticket
// signing certificate issued by the intermediate; the intermediate is a CA issued by Apple Root CA
// - G3 (whose key is pinned, the root is not in the ticket); both certificates were valid at the
// ticket's own time (tickets outlive their leaf).
bool ticketSignatureValid(const Ticket& ticket);

// One architecture's CodeDirectories: (hash type, cdhash, full or truncated).
using CodeHashes = std::vector<std::pair<uint8_t, Bytes>>;

// The ticket covers the code when, for every architecture, a cdhash of one of its CodeDirectories
// is listed under the same hash type. No architecture covers nothing.
bool ticketCovers(const Ticket& ticket, const std::vector<CodeHashes>& architectures);

enum class TicketState { none, malformed, signatureNotValid, doesNotCover, covers };

struct TicketFacts {
  bool present = false;         // a regular file where the ticket is stapled
  bool wellFormed = false;      // parseTicket read it
  bool signatureValid = false;  // ticketSignatureValid
  bool coversCode = false;      // ticketCovers; says nothing of who signed the list
  std::optional<time_t> time;   // of a well-formed ticket
  std::vector<TicketCdhash> cdhashes;
  TicketState state() const;
  // Well formed, signed by Apple and covering the code.
  bool notarized() const { return state() == TicketState::covers; }
};

// "stapled, covers this code", "stapled, does not cover this code", "stapled, signature not
// valid", "malformed", "none".
std::string ticketStateText(TicketState state);

// Where a bundle staples its ticket, given the bundle's resource base (its Contents folder).
std::string stapledTicketPath(const std::string& resourceBase);

// Reads and judges the file at `path` (usually stapledTicketPath). Absent or not a regular file:
// not present. A file that cannot be read, or larger than kMaxTicketSize, is not well formed.
TicketFacts checkTicketFile(const std::string& path, const std::vector<CodeHashes>& architectures);

// The same for bytes already read.
TicketFacts checkTicketBytes(std::span<const uint8_t> bytes, const std::vector<CodeHashes>& architectures);

}  // namespace qv::cs
