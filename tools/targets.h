// The paths a command is given, and the code items they stand for: a path on disk is one item; an
// archive is unpacked and each item in it is checked on its own, named ARCHIVE!ITEM. Every item
// ends in one outcome, and the run's exit status and summary are counted from them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unpack.h"

namespace qv::tool {

// Exit statuses, most severe first when a run has several: an error (nothing could be said about
// an item), an invalid signature, an unmet requirement or policy rule, success.
inline constexpr int kExitOk = 0, kExitInvalid = 1, kExitError = 2, kExitPolicy = 3;

enum class Outcome {
  valid,    // the item is valid (or was displayed)
  invalid,  // its signature is not valid
  policy,   // valid, but a requirement or policy rule is not met
  error,    // it could not be read or checked at all
  skipped,  // inside an archive, but not code
};

struct Tally {
  size_t valid = 0, invalid = 0, policy = 0, errors = 0, skipped = 0;
  void add(Outcome o);
  size_t items() const { return valid + invalid + policy + errors + skipped; }
  int exitStatus() const;
  // "checked N: valid V, invalid I, skipped S, errors E"; policy failures count as invalid here.
  std::string summary() const;
};

struct Target {
  std::string real;   // where the code lies on this machine
  std::string shown;  // how results name it: the path, or ARCHIVE!ITEM
  // Inside an installer package whose stapled ticket covers it: the notary service checked the
  // code it holds when it issued that ticket, so the code needs no ticket of its own.
  bool notarizedByContainer = false;
  // A disk image's own signature: an image need not be signed (the code inside must be), so an
  // unsigned one is reported as such rather than as invalid code.
  bool container = false;
};

struct PackageFacts;

// How items that reach no verdict are reported.
struct Reporter {
  bool json = false;
  bool listSkipped = false;  // text: list what is not code (JSON lists it always)
  // The outcome of an installer package's own signature and ticket, reported by the command;
  // unset, a package's own signature says nothing and only the code inside counts.
  std::function<Outcome(const std::string& shown, const PackageFacts&)> package;
  // One line on standard error naming the item and the reason; with json, the object
  // {"path": ..., "error": ...} on standard output.
  void error(const std::string& shown, const std::string& reason) const;
  // An item inside an archive that is not code, listed with the results so that a report names
  // everything the archive holds: {"path", "skipped": true, "reason"}; in text "ITEM: skipped
  // (reason)", only when listSkipped.
  void skipped(const std::string& shown, const std::string& reason) const;
};

// What a command does with one item.
using ItemAction = std::function<Outcome(const Target&)>;

// Runs the action for each item of each path, reporting the items that cannot be checked, and
// counts the outcomes. An archive is unpacked and each item in it checked; an archive, disk image
// or installer package inside it is checked as the container it is, to a bounded depth; a folder
// that is not a bundle is walked the same way.
Tally forEachTarget(const std::vector<std::string>& paths, const ArchiveLimits& limits, const Reporter& report,
                    const ItemAction& act);

// The system's reason why the path given cannot be read, or nothing when it can.
std::optional<std::string> unreadableArgument(const std::string& path);

// A path under an item, named as the item is shown (ARCHIVE!ITEM/...).
std::string shownPath(const std::string& real, const Target& t);

}  // namespace qv::tool
