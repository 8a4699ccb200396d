#include "targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "cleanup.h"
#include "output.h"

namespace qv::tool {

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

int Tally::exitStatus() const {
  if (errors) return kExitError;
  if (invalid) return kExitInvalid;
  if (policy) return kExitPolicy;
  return kExitOk;
}

std::string Tally::summary() const {
  return "checked " + std::to_string(valid + invalid + policy + errors) + ": valid " + std::to_string(valid) +
         ", invalid " + std::to_string(invalid + policy) + ", skipped " + std::to_string(skipped) + ", errors " +
         std::to_string(errors);
}

void Reporter::error(const std::string& shown, const std::string& reason) const {
  writeErr(escapeText(shown) + ": " + escapeText(reason));
  if (json) writeOut(jsonText(Json{{"path", shown}, {"error", reason}}) + "\n");
}

void Reporter::skipped(const std::string& shown, const std::string& reason) const {
  if (json)
    writeOut(jsonText(Json{{"path", shown}, {"skipped", true}, {"reason", reason}}) + "\n");
  else
    writeOut(escapeText(shown) + ": skipped (" + escapeText(reason) + ")\n");
}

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

Tally forEachTarget(const std::vector<std::string>& paths, const ArchiveLimits& limits, const Reporter& report,
                    const ItemAction& act) {
  Tally tally;
  for (const std::string& p : paths) {
    std::string archive = p, inner, format;
    switch (fileFormat(p, &format)) {
      case FileFormat::unsupported:
        report.error(p, "unsupported format (" + format + ")");
        tally.add(Outcome::error);
        continue;
      case FileFormat::other:
        try {
          if (auto item = splitArchiveItem(p)) {
            std::tie(archive, inner) = *item;
            break;
          }
        } catch (const ArchiveError& e) {
          report.error(p, e.what());
          tally.add(Outcome::error);
          continue;
        }
        if (auto why = unreadableArgument(p)) {
          report.error(p, *why);
          tally.add(Outcome::error);
          continue;
        }
        tally.add(act({p, p}));
        continue;
      case FileFormat::archive:
        break;
    }
    try {
      ExtractedArchive x(archive, runTemporaryFolder(), limits);
      if (!inner.empty()) {
        tally.add(act({x.itemPath(inner), p}));
        continue;
      }
      bool code = false;
      for (const ArchiveItem& item : x.items()) {
        const Target t{x.root() + "/" + item.path, archive + "!" + item.path};
        if (item.kind == ArchiveItem::skipped) {
          report.skipped(t.shown, item.why);
          tally.add(Outcome::skipped);
          continue;
        }
        code = true;
        tally.add(act(t));
      }
      if (!code) {
        report.error(archive, "the archive holds no code");
        tally.add(Outcome::error);
      }
    } catch (const ArchiveError& e) {
      // The reason alone: the line names the argument already.
      std::string why = e.what();
      for (const std::string& named : {p, archive})
        if (why.compare(0, named.size() + 2, named + ": ") == 0) why.erase(0, named.size() + 2);
      report.error(p, why);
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

std::string shownPath(const std::string& real, const Target& t) {
  if (real.compare(0, t.real.size(), t.real) == 0) return t.shown + real.substr(t.real.size());
  return real;
}

}  // namespace qv::tool
