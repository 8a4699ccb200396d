/*
 * Reads a flat installer package through its table of contents, checks the data of every entry
 * against its checksums, and then reports the package and walks the code its payloads hold.
 * forEachPackageItem opens the file, reads the TOC, and has packageFacts check the signature and
 * the ticket stapled at the file's tail. Each Payload entry's bytes go into a ScratchFolder that
 * is made on first need and removed when forEachPackageItem returns, so every ExtractedArchive use
 * happens inside that call. A read error in the TOC or its data ends the package with one error
 * line. An error inside one payload is reported against that payload, and the walk goes on;
 * OutputError always propagates.
 */
#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/path.h"
#include "base/tree.h"
#include "cleanup.h"
#include "containers/payload.h"
#include "containers/xar.h"
#include "output.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

using containers::XarEntry;
using containers::XarError;
using containers::XarToc;

// A stapled ticket ends the file: the ticket's bytes, then a trailer naming their length.
//   "t8lr"  u16 version (1)  u16 type (1: ticket)  u32 length      (little-endian)
// Other kinds of trailer may stand between; each is stepped over by its length.
constexpr size_t kTrailerSize = 12;
// Bounds how many trailers are stepped over; a file with more ends the search with nothing
// stapled.
constexpr int kMaxTrailers = 8;

// Builds the value from the highest byte down, so bytes 01 02 with n=2 give 0x0201 (513); n is at
// most 4 here.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Retries when interrupted and after short reads; end of file or any other error gives false.
// pread leaves the descriptor's file offset where it was.
bool readAt(int fd, uint64_t offset, uint8_t* to, size_t n) {
  while (n) {
    const ssize_t r = ::pread(fd, to, n, off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    to += r;
    offset += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

// Walks back from the end of the file one trailer at a time. The loop condition keeps end -
// kTrailerSize - heapEnd from going below zero, and a read failure or missing magic ends the
// search with nothing stapled.
cs::TicketFacts stapledTicket(int fd, const XarToc& toc, const PackageFacts& facts) {
  uint64_t end = toc.fileSize;
  for (int i = 0; i < kMaxTrailers && end >= toc.heapEnd + kTrailerSize; ++i) {
    uint8_t t[kTrailerSize];
    if (!readAt(fd, end - kTrailerSize, t, sizeof t) || std::memcmp(t, "t8lr", 4) != 0) break;
    const uint32_t type = le(t + 6, 2), length = le(t + 8, 4);
    // The body must fit between the heap's end and this trailer: with heapEnd 1000 and end 1100
    // there are 88 bytes of room, so a length of 100 is reported as a malformed ticket.
    if (length > end - kTrailerSize - toc.heapEnd) {
      cs::TicketFacts malformed;
      malformed.present = true;
      return malformed;
    }
    // Start of this trailer's body, which is also the end of the next trailer back.
    const uint64_t at = end - kTrailerSize - length;
    if (type == 1) {
      // A ticket that is too large or whose version is not 1 is present but unreadable.
      if (length > cs::kMaxTicketSize || le(t + 4, 2) != 1) {
        cs::TicketFacts malformed;
        malformed.present = true;
        return malformed;
      }
      cs::Bytes ticket(length);
      // A body that cannot be read is reported as no ticket at all.
      if (!readAt(fd, at, ticket.data(), ticket.size())) break;
      // The notary service lists a package by its TOC checksum, under the hash type of its kind.
      const uint8_t kind = facts.checksumAlgorithm == "sha1" ? 1 : facts.checksumAlgorithm == "sha256" ? 2 : 0;
      std::vector<cs::CodeHashes> listed;
      if (kind) listed.push_back({{kind, facts.tocChecksum}});
      return cs::checkTicketBytes(ticket, listed);
    }
    // A trailer of another type is stepped over by its length.
    end = at;
  }
  // Default facts: nothing stapled.
  return {};
}

// The RSA and CMS signature bytes are read from the heap only when the TOC names them.
PackageFacts packageFacts(int fd, const XarToc& toc) {
  PackageFacts f;
  f.checksumAlgorithm = toc.checksumAlgorithm;
  f.tocChecksum = toc.tocChecksum;
  cs::PackageSignatureCheck check;
  check.checksumAlgorithm = toc.checksumAlgorithm;
  check.tocChecksum = toc.tocChecksum;
  if (toc.rsa) {
    check.rsa = containers::readXarHeap(fd, toc, toc.rsa->offset, toc.rsa->size);
    check.rsaCertificates = toc.rsa->certificates;
  }
  if (toc.cms) {
    check.cms = containers::readXarHeap(fd, toc, toc.cms->offset, toc.cms->size);
    check.cmsCertificates = toc.cms->certificates;
  }
  f.signature = cs::checkPackageSignature(check);
  // Must come after the checksum fields are set above, because stapledTicket matches the ticket
  // against them.
  f.ticket = stapledTicket(fd, toc, f);
  return f;
}

// The run's private folder for this package's payloads; removed with everything in it.
struct ScratchFolder {
  std::string path;
  // A folder that cannot be made counts as an unreadable package rather than an invalid one.
  explicit ScratchFolder(const std::string& package) {
    auto made = makePrivateFolderIn(runTemporaryFolder());
    if (!made) throw ArchiveError(package, std::string("cannot make a temporary folder: ") + std::strerror(made.error().code), true);
    path = made.releaseValue();
  }
  // The removal result is ignored; copies are deleted so the tree is removed exactly once.
  ~ScratchFolder() { (void)base::removeTreeByPath(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

base::ScopedFd createPrivate(const std::string& path, const std::string& package) {
  // O_EXCL and O_NOFOLLOW make the open fail when the name already exists or is a symbolic link,
  // so only a new 0600 file is written.
  base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw ArchiveError(package, std::string("cannot write its payload: ") + std::strerror(errno), true);
  return fd;
}

struct Payload {
  std::string folder;  // the component package's folder in the package, "" at its root
  std::string file;    // where its bytes were written
};

// Why a file of the package that is not a payload is not checked.
std::string skippedWhy(const XarEntry& e) {
  // The symlink check comes before the names, so a link named Scripts still reads "symbolic link".
  const std::string name(base::lastComponent(e.path));
  if (e.type == XarEntry::symlink) return "symbolic link";
  if (name == "Bom") return "bill of materials";
  if (name == "Scripts") return "installer scripts";
  if (name == "PackageInfo" || name == "Distribution") return "installer description";
  return "not code";
}

void reportError(const Reporter& report, Tally& tally, const std::string& shown, const std::string& why,
                 bool unreadable) {
  // An unreadable cause counts as an error outcome; anything else counts as invalid.
  report.error(shown, why);
  tally.add(unreadable ? Outcome::error : Outcome::invalid);
}

// The payload as the archive reader takes it: the chunked form is turned back into cpio first.
std::string payloadArchive(const Payload& p, const std::string& package, uint64_t maxBytes) {
  // A stored file that cannot be opened or is not pbzx is handed on unchanged. Otherwise it is
  // decoded once into .cpio, capped at maxBytes, and closed before the reader opens it.
  const std::string stored = p.file + ".stored";
  base::ScopedFd in(::open(stored.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in || !containers::isPbzx(in.get())) return stored;
  WritePermit permit;
  base::ScopedFd cpio = createPrivate(p.file + ".cpio", package);
  containers::decodePbzx(in.get(), cpio.get(), maxBytes);
  return p.file + ".cpio";
}

// The one item PKG!inner names: inside the payload of the component package its path begins with.
void oneItem(const std::string& path, const std::string& inner, const std::vector<Payload>& payloads,
             const std::string& scratch, bool notarized, const ArchiveLimits& limits, const Reporter& report,
             const ItemAction& act, Tally& tally) {
  // Picks the payload with the longest folder that is a strict prefix of inner. For inner
  // "a.pkg/App.app", folder "a.pkg/" (6 characters) wins over the root "". The folder itself,
  // "a.pkg/", matches nothing.
  const std::string shown = path + "!" + inner;
  const Payload* in = nullptr;
  for (const Payload& p : payloads)
    if (inner.size() > p.folder.size() && inner.compare(0, p.folder.size(), p.folder) == 0 &&
        (!in || p.folder.size() > in->folder.size()))
      in = &p;
  if (!in) return reportError(report, tally, shown, "the package's payloads hold no such item", true);
  try {
    ExtractedArchive x(payloadArchive(*in, path, limits.maxBytes), scratch, limits);
    // The item is named inside the payload without its folder: "App.app".
    tally.add(act({x.itemPath(inner.substr(in->folder.size())), shown, notarized}));
  } catch (const XarError& e) {
    reportError(report, tally, shown, e.what(), e.unreadable);
  } catch (const ArchiveError& e) {
    reportError(report, tally, shown, e.under({scratch}), e.unreadable);
  }
}

}  // namespace

void forEachPackageItem(const std::string& path, const std::string& shown, const ArchiveLimits& limits,
                        const Reporter& report, const ItemAction& act, const NestedContainer& nested, Tally& tally,
                        const std::string& inner) {
  // O_NONBLOCK and O_NOCTTY keep the open from waiting on a FIFO or taking a terminal.
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return reportError(report, tally, shown, std::strerror(errno), true);
  containers::XarLimits xl;
  xl.maxBytes = limits.maxBytes;
  xl.maxEntries = limits.maxMembers;
  // Made only when the first payload turns up; a package without payloads makes no folder.
  std::optional<ScratchFolder> scratch;
  std::vector<Payload> payloads;
  std::vector<ArchiveItem> listed;
  XarToc toc;
  PackageFacts facts;
  try {
    toc = containers::readXarToc(fd.get(), xl);
    facts = packageFacts(fd.get(), toc);
    // Every file's data against its checksums first: nothing is said of a package one of whose
    // files differs from what its signed TOC says.
    for (const XarEntry& e : toc.entries) {
      if (e.type == XarEntry::directory) continue;
      // The folder is the path without "Payload", so "a.pkg/Payload" gives "a.pkg/". The file is
      // named by the payload's index, "0", "1" and so on, so two payloads never collide.
      if (e.type == XarEntry::file && base::lastComponent(e.path) == "Payload" && e.data) {
        if (!scratch) scratch.emplace(shown);
        Payload p{std::string(e.path, 0, e.path.size() - std::string("Payload").size()),
                  scratch->path + "/" + std::to_string(payloads.size())};
        {
          WritePermit permit;
          base::ScopedFd out = createPrivate(p.file + ".stored", shown);
          containers::readXarData(fd.get(), toc, e, [&](const uint8_t* d, size_t n) {
            // Loops over short writes and retries when interrupted; a failed write throws and ends
            // the package.
            while (n) {
              const ssize_t w = ::write(out.get(), d, n);
              if (w < 0 && errno == EINTR) continue;
              if (w < 0) throw ArchiveError(shown, std::string("cannot write its payload: ") + std::strerror(errno), true);
              d += w;
              n -= size_t(w);
            }
          });
        }
        payloads.push_back(std::move(p));
        continue;
      }
      // The data is read and discarded only so that its checksums are still checked.
      containers::readXarData(fd.get(), toc, e, [](const uint8_t*, size_t) {});
      listed.push_back({e.path, ArchiveItem::skipped, skippedWhy(e)});
    }
  } catch (const XarError& e) {
    return reportError(report, tally, shown, e.what(), e.unreadable);
  } catch (const ArchiveError& e) {
    return reportError(report, tally, shown, e.under({shown}), e.unreadable);
  } catch (const OutputError&) {
    throw;
  } catch (const std::runtime_error& e) {
    return reportError(report, tally, shown, e.what(), true);
  }

  // With inner set, neither the package's own line nor its skipped files are reported. When there
  // are no payloads the scratch path is empty, but oneItem then stops before using it.
  if (!inner.empty())
    return oneItem(shown, inner, payloads, scratch ? scratch->path : "", facts.ticket.notarized(), limits, report, act,
                   tally);
  // Without a package reporter the package itself counts as valid.
  tally.add(report.package ? report.package(shown, facts) : Outcome::valid);
  for (const ArchiveItem& item : listed) {
    report.skipped(shown + "!" + item.path, item.why);
    tally.add(Outcome::skipped);
  }
  // scratch is set whenever payloads is non-empty. A failure in one payload is reported as, e.g.,
  // "X.pkg!a.pkg/Payload", and the next payload is still walked.
  for (const Payload& p : payloads) {
    const std::string shownFolder = shown + "!" + p.folder;
    try {
      ExtractedArchive x(payloadArchive(p, shown, limits.maxBytes), scratch->path, limits);
      for (const ArchiveItem& item : x.items()) {
        // Every item inherits the package's stapled-ticket verdict; its shown name is like
        // "X.pkg!a.pkg/App.app".
        const Target t{x.root() + "/" + item.path, shownFolder + item.path, facts.ticket.notarized()};
        switch (item.kind) {
          case ArchiveItem::skipped:
            report.skipped(t.shown, item.why);
            tally.add(Outcome::skipped);
            continue;
          case ArchiveItem::archive:
          case ArchiveItem::container:
            nested(t, item);
            continue;
          case ArchiveItem::code:
            tally.add(act(t));
            continue;
        }
      }
    } catch (const XarError& e) {
      reportError(report, tally, shownFolder + "Payload", e.what(), e.unreadable);
    } catch (const ArchiveError& e) {
      reportError(report, tally, shownFolder + "Payload", e.under({scratch->path}), e.unreadable);
    } catch (const OutputError&) {
      throw;
    } catch (const std::runtime_error& e) {
      reportError(report, tally, shownFolder + "Payload", e.what(), true);
    }
  }
}

}  // namespace qv::tool
