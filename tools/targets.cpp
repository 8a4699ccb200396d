/*
 * Turns the paths given on the command line into items to verify, and counts each item's outcome.
 * forEachTarget sorts each argument by format: folders are searched for code, archives, disk
 * images and installer packages are unpacked into the run's temporary folder and walked by Walk,
 * and any other path goes straight to the caller's action. Walk recurses into containers found
 * inside others, up to kMaxNesting. Every item, error and skip is reported through Reporter and
 * added to the shared Tally, whose exitStatus and summary close the run.
 */
#include "targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "cleanup.h"
#include "output.h"
#include "package.h"
#include "unpack_image.h"

namespace qv::tool {

// Each outcome increments exactly one counter.
void Tally::add(Outcome o) {
  switch (o) {
    case Outcome::valid:
      ++valid;
      break;
    case Outcome::invalid:
      ++invalid;
      break;
    case Outcome::policy:
      ++policy;
      break;
    case Outcome::error:
      ++errors;
      break;
    case Outcome::skipped:
      ++skipped;
      break;
  }
}

// The worst outcome decides: any error gives kExitError even when other items were invalid, then
// invalid, then a policy failure; skipped items never change the status.
int Tally::exitStatus() const {
  if (errors) return kExitError;
  if (invalid) return kExitInvalid;
  if (policy) return kExitPolicy;
  return kExitOk;
}

// Skipped items are not counted as checked, and policy failures count as invalid: 3 valid, 1
// policy and 2 skipped give "checked 4: valid 3, invalid 1, skipped 2, errors 0".
std::string Tally::summary() const {
  return "checked " + std::to_string(valid + invalid + policy + errors) + ": valid " + std::to_string(valid) +
         ", invalid " + std::to_string(invalid + policy) + ", skipped " + std::to_string(skipped) + ", errors " +
         std::to_string(errors);
}

// The message always goes to standard error; in JSON mode a matching record also goes to standard
// output, so that stream accounts for every path.
void Reporter::error(const std::string& shown, const std::string& reason) const {
  writeErr(escapeText(shown) + ": " + escapeText(reason));
  if (json) writeOut(jsonText(Json{{"path", shown}, {"error", reason}}) + "\n");
}

// In JSON mode every skip is recorded; in text mode a skip is written only when skipped items are
// to be listed.
void Reporter::skipped(const std::string& shown, const std::string& reason) const {
  if (json)
    writeOut(jsonText(Json{{"path", shown}, {"skipped", true}, {"reason", reason}}) + "\n");
  else if (listSkipped)
    writeOut(escapeText(shown) + ": skipped (" + escapeText(reason) + ")\n");
}

// Returns the strerror text when the path cannot be stat'ed or opened for reading, and nothing
// otherwise. Only regular files and folders are opened; anything else passes here and is left for
// the verifier to judge.
std::optional<std::string> unreadableArgument(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (S_ISDIR(st.st_mode))
    flags |= O_DIRECTORY;
  else if (!S_ISREG(st.st_mode))
    return std::nullopt;  // what it is, the verifier says
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

namespace {

// Archives inside archives are followed this deep; deeper ones are errors, so that an archive that
// holds itself ends.
constexpr int kMaxNesting = 4;

// Shared by one forEachTarget call; tally is a reference, so every nested walk adds to the
// caller's counts.
struct Walk {
  const ArchiveLimits& limits;
  const Reporter& report;
  const ItemAction& act;
  Tally& tally;

  // Each item under root, named shownBase + sep + item.
  void items(const std::string& root, const std::string& shownBase, const std::string& sep,
             const std::vector<ArchiveItem>& found, int depth, const char* what) {
    // Set by any code item or container but not by skipped items, so a container holding only
    // skipped entries is still reported as holding no code.
    bool code = false;
    for (const ArchiveItem& item : found) {
      const Target t{root + "/" + item.path, shownBase + sep + item.path};
      switch (item.kind) {
        case ArchiveItem::skipped:
          report.skipped(t.shown, item.why);
          tally.add(Outcome::skipped);
          continue;
        case ArchiveItem::container:
        case ArchiveItem::archive:
          code = true;
          // A container found here goes one level deeper, which tooDeep checks on entry.
          container(t, item, depth + 1);
          continue;
        case ArchiveItem::code:
          code = true;
          tally.add(act(t));
          continue;
      }
    }
    if (!code) {
      report.error(shownBase, std::string("the ") + what + " holds no code");
      tally.add(Outcome::error);
    }
  }

  // Past kMaxNesting: the item is an error, and nothing in it is read.
  bool tooDeep(const std::string& shown, int depth, const char* what) {
    // Depth 0 is the argument itself, so containers at depths 0 through 4 are read and one at
    // depth 5 is an error.
    if (depth <= kMaxNesting) return false;
    report.error(shown, std::string(what) + " nested deeper than " + std::to_string(kMaxNesting) + " are not read");
    tally.add(Outcome::error);
    return true;
  }

  // An archive, disk image or installer package met inside another container or a folder.
  void container(const Target& t, const ArchiveItem& item, int depth) {
    // Archives are recognized by kind, and other containers by the text in why; any other text is
    // reported as an unsupported format.
    if (item.kind == ArchiveItem::archive)
      archive(t.real, t.shown, depth);
    else if (item.why == "disk image")
      image(t.real, t.shown, depth);
    else if (item.why == "installer package")
      package(t.real, t.shown, depth);
    else {
      report.error(t.shown, "unsupported format (" + item.why + ")");
      tally.add(Outcome::error);
    }
  }

  // A package: its own signature and ticket, then the code its payloads hold.
  void package(const std::string& real, const std::string& shown, int depth, const std::string& inner = {}) {
    // The callback sends containers found in the package's payloads one level deeper; inner, when
    // given, names the single item wanted.
    if (tooDeep(shown, depth, "containers")) return;
    forEachPackageItem(
        real, shown, limits, report, act, [&](const Target& t, const ArchiveItem& item) { container(t, item, depth + 1); },
        tally, inner);
  }

  void archive(const std::string& real, const std::string& shown, int depth) {
    if (tooDeep(shown, depth, "archives")) return;
    try {
      ExtractedArchive x(real, runTemporaryFolder(), limits);
      items(x.root(), shown, "!", x.items(), depth, "archive");
    } catch (const ArchiveError& e) {
      // A nested member that only looks compressed is skipped rather than failed; as a top-level
      // argument the same error is reported.
      if (e.notAnArchive && depth > 0) {
        report.skipped(shown, "compressed data, not an archive");
        tally.add(Outcome::skipped);
        return;
      }
      report.error(shown, e.under({shown, real}));
      tally.add(Outcome::error);
    }
  }

  // A disk image: its own signature, then what its volume holds.
  void image(const std::string& real, const std::string& shown, int depth) {
    // The image's own signature is checked before the depth test, so an image that is too deep is
    // still judged itself and only its volume is left unread.
    tally.add(act({.real = real, .shown = shown, .container = true}));
    if (tooDeep(shown, depth, "containers")) return;
    try {
      ExtractedImage x(real, runTemporaryFolder(), limits);
      items(x.root(), shown, "!", x.items(), depth, "disk image");
    } catch (const ArchiveError& e) {
      report.error(shown, e.under({shown, real}));
      tally.add(Outcome::error);
    }
  }

  void folder(const std::string& path) {
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    try {
      items(base, base, "/", listCodeItems(base, base), 0, "folder");
    } catch (const ArchiveError& e) {
      report.error(path, e.under({base}));
      tally.add(Outcome::error);
    }
  }
};

}  // namespace

// Each path is handled on its own; an error in one is reported and tallied and the loop moves on
// to the next.
Tally forEachTarget(const std::vector<std::string>& paths, const ArchiveLimits& limits, const Reporter& report,
                    const ItemAction& act) {
  Tally tally;
  Walk walk{limits, report, act, tally};
  for (const std::string& p : paths) {
    std::string archive = p, inner, format;
    switch (fileFormat(p, &format)) {
      case FileFormat::unsupported:
        report.error(p, "unsupported format (" + format + ")");
        tally.add(Outcome::error);
        continue;
      case FileFormat::other:
        try {
          // When splitArchiveItem splits the path into a container and an inner item, a package
          // container goes through the package walk; any other container breaks out to the
          // extraction below with archive and inner set.
          if (auto item = splitArchiveItem(p)) {
            std::tie(archive, inner) = *item;
            if (fileFormat(archive) == FileFormat::package) {
              walk.package(archive, archive, 0, inner);
              continue;
            }
            break;
          }
        } catch (const ArchiveError& e) {
          report.error(p, e.what());
          tally.add(Outcome::error);
          continue;
        }
        // Only paths that did not split reach this check; a path naming an inner item is never
        // opened directly.
        if (auto why = unreadableArgument(p)) {
          report.error(p, *why);
          tally.add(Outcome::error);
          continue;
        }
        if (plainFolder(p)) {
          walk.folder(p);
          continue;
        }
        // Anything else, such as a bundle or a single file, is one item for the action.
        tally.add(act({p, p}));
        continue;
      case FileFormat::package:
        walk.package(p, p, 0);
        continue;
      case FileFormat::diskImage:
        // The image's own signature, then what it holds.
        walk.image(p, p, 0);
        continue;
      case FileFormat::archive:
        // A whole archive falls through to the extraction below with inner empty.
        break;
    }
    try {
      if (inner.empty()) {
        // The format is asked again because archive may be the container split off above rather
        // than the argument.
        if (fileFormat(archive) == FileFormat::diskImage)
          walk.image(archive, archive, 0);
        else
          walk.archive(archive, archive, 0);
        continue;
      }
      if (fileFormat(archive) == FileFormat::diskImage) {
        ExtractedImage x(archive, runTemporaryFolder(), limits);
        // A single inner item is unpacked with its container and checked under the argument's own
        // name.
        tally.add(act({x.itemPath(inner), p}));
      } else {
        ExtractedArchive x(archive, runTemporaryFolder(), limits);
        tally.add(act({x.itemPath(inner), p}));
      }
    } catch (const ArchiveError& e) {
      // The reason alone: the line names the argument already.
      report.error(p, e.under({p, archive}));
      tally.add(Outcome::error);
    } catch (const OutputError&) {
      throw;
    } catch (const std::runtime_error& e) {
      report.error(p, e.what());
      tally.add(Outcome::error);
    }
  }
  return tally;
}

// Swaps the target's real prefix for its shown name: real /tmp/x/bin/tool under real /tmp/x shown
// as a.zip gives a.zip/bin/tool; paths that do not start with the prefix are returned unchanged.
std::string shownPath(const std::string& real, const Target& t) {
  if (real.compare(0, t.real.size(), t.real) == 0) return t.shown + real.substr(t.real.size());
  return real;
}

}  // namespace qv::tool
