// Flat installer packages as release items: the package's own signature and stapled ticket, then
// the code its component packages install, named PKG!component.pkg/App.app.
//
// Every file of the package is read and checked against the checksums of its table of contents
// before anything is said of the package, so a tampered package is refused by the name of the
// file that differs and no verdict is given on code that came out of it. The payloads are written
// into a private folder of the run's own (0600 files in a 0700 folder), unpacked from there by the
// archive reader, and removed with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "codesign/ticket.h"
#include "codesign/xarsig.h"
#include "options.h"
#include "targets.h"

namespace qv::tool {

struct PackageFacts {
  std::string checksumAlgorithm;  // of the TOC checksum
  cs::Bytes tocChecksum;
  cs::PackageSignature signature;
  cs::TicketFacts ticket;  // stapled at the end of the package; covers it when it lists the TOC checksum
};

// What to do with an archive, disk image or package found in a payload: the caller's walk.
using NestedContainer = std::function<void(const Target&, const ArchiveItem&)>;

// Reads the package at `path` (named `shown` in reports), hands its facts to report.package (when
// set) for its own outcome, then runs `act` for every code item of its payloads, hands containers
// in them to `nested` and lists everything else as skipped. With `inner` ("component.pkg/App.app"),
// the package is checked whole all the same, but only that one item of its payloads is named, as
// PKG!inner, and the package's own line is left out.
void forEachPackageItem(const std::string& path, const std::string& shown, const ArchiveLimits& limits,
                        const Reporter& report, const ItemAction& act, const NestedContainer& nested, Tally& tally,
                        const std::string& inner = {});

// What verify says of a package itself: its signature as the installer's tool words it, then the
// policy on containers (--require-signed-container, --require-notarized).
Outcome verifyPackage(const std::string& shown, const PackageFacts& facts, const VerifyArgs& args);

// What display says of it: the signature, the certificate chain with expiry dates and SHA-256
// fingerprints, the TOC checksum and the stapled ticket.
Outcome displayPackage(const std::string& shown, const PackageFacts& facts, const DisplayArgs& args);

}  // namespace qv::tool
