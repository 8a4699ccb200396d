// Signing disk images (UDIF) as the platform's disk image code signs them: the signature goes
// between the image's data and its trailer, the CodeDirectory hashes the data as one code slot and
// binds the trailer (with its signature length still zero) through slot 6. Stapling puts a ticket
// into that signature at slot 0x10002 without signing again: only the trailer's signature length,
// which the trailer's hash leaves out, changes.
#pragma once

#include <optional>
#include <span>

#include "codesign/digest.h"
#include "signing/signer.h"

namespace qv::cs {

// Signs the image (replacing a signature it has); the page size is always one hash over the data.
// Throws CSError(errSecCSBadDiskImageFormat) when the bytes end in no version 4 trailer.
Bytes signDiskImage(const Bytes& image, const SignOptions& options);

// The signed image with `ticket` stapled at slot 0x10002 (replacing one stapled before). Throws
// CSError(errSecCSBadDiskImageFormat) for an image that is not signed.
Bytes stapleDiskImage(const Bytes& image, std::span<const uint8_t> ticket);

}  // namespace qv::cs
