// Object identifiers as requirement texts write them ("1.2.840.113635.100.6.2.6") and as
// certificates store them (the DER content bytes).
#pragma once

#include <openssl/asn1.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codesign/digest.h"

namespace qv::cs {

// The DER content of a dotted OID; none when the text is not one (fewer than two arcs, a first arc
// above 2, a second above 39 under arcs 0 and 1, an arc that overflows 64 bits).
std::optional<Bytes> oidFromText(std::string_view text);
// The dotted text of DER content bytes; none when they are empty, end inside an arc, or hold an arc
// beyond 64 bits.
std::optional<std::string> oidToTextIfWellFormed(std::span<const uint8_t> der);
// The same, with "" for malformed bytes.
std::string oidToText(const Bytes& der);
// Whether an OpenSSL object is the OID with these DER content bytes.
bool objectIs(const ASN1_OBJECT* object, const Bytes& der);

}  // namespace qv::cs
