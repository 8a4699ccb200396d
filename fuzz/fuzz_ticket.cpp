// Stapled notarization tickets: the strict reader, then Apple's signature and the coverage check on
// whatever it accepts. What the reader hands back must lie inside the input and add up to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codesign/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::cs;
  std::span<const uint8_t> bytes(data, size);
  auto inside = [&](std::span<const uint8_t> s) {
    return s.empty() || (s.data() >= data && s.size() <= size && size_t(s.data() - data) <= size - s.size());
  };
  auto ticket = parseTicket(bytes);
  if (ticket) {
    if (!inside(ticket->leaf) || !inside(ticket->intermediate) || !inside(ticket->signature) ||
        !inside(ticket->signedBytes) || ticket->signedBytes.size() + kTicketSignatureField != size ||
        ticket->cdhashes.empty())
      std::abort();
    for (const TicketCdhash& c : ticket->cdhashes)
      if (c.cdhash.size() != kTicketCdhashSize) std::abort();
    CodeHashes first{{ticket->cdhashes[0].hashType, ticket->cdhashes[0].cdhash}};
    if (!ticketCovers(*ticket, {first})) std::abort();
  }
  const TicketFacts facts = checkTicketBytes(bytes, {});
  if (facts.wellFormed != ticket.has_value() || (facts.signatureValid && !facts.wellFormed) || facts.coversCode)
    std::abort();
  return 0;
}
