#include "targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cleanup.h"
#include "output.h"

namespace qv::tool {

void Tally::add(Outcome o) {
  switch (o) {
    case Outcome::valid: ++valid; break;
    case Outcome::invalid: ++invalid; break;
    case Outcome::policy: ++policy; break;
    case Outcome::error: ++errors; break;
    case Outcome::skipped: ++skipped; break;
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
  if (json) writeOut(jsonText(Json{{"path", shown}, {"skipped", reason}}) + "\n");
  else writeErr(escapeText(shown) + ": skipped: " + escapeText(reason));
}

std::optional<std::string> unreadableArgument(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (S_ISDIR(st.st_mode)) flags |= O_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) return std::nullopt;  // what it is, the verifier says
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

Tally forEachTarget(const std::vector<std::string>& paths, const ArchiveLimits& limits, const Reporter& report,
                    const ItemAction& act) {
  Tally tally;
  for (const std::string& p : paths) {
    if (!isArchivePath(p)) {
      if (auto why = unreadableArgument(p)) {
        report.error(p, *why);
        tally.add(Outcome::error);
        continue;
      }
      tally.add(act({p, p}));
      continue;
    }
    try {
      runTemporaryFolder();
      ExtractedArchive x(p, limits);
      auto names = x.topLevel();
      if (names.empty()) {
        report.error(p, "the archive holds no code");
        tally.add(Outcome::invalid);
      }
      for (const std::string& n : names) tally.add(act({x.root() + "/" + n, p + "!" + n}));
    } catch (const ArchiveError& e) {
      std::string why = e.what();
      if (why.compare(0, p.size() + 2, p + ": ") == 0) why.erase(0, p.size() + 2);
      report.error(p, why);
      tally.add(e.unreadable ? Outcome::error : Outcome::invalid);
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
