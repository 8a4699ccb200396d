// quorvel-codesign: shows, verifies and makes code signatures with the quorvel code-signature
// library. Standard output carries results only (text lines or one JSON object per line), so it
// pipes into other tools; messages go to standard error. Exit statuses: see each command's help
// (0 success, 1 invalid, 2 an error, 3 a requirement or policy rule not met).
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "cleanup.h"
#include "codesign/status.h"
#include "commands.h"
#include "output.h"
#include "targets.h"

namespace {

using namespace qv::tool;

int run(int argc, char** argv) {
  auto parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Command& command = std::get<Command>(parsed);
  try {
    return std::visit(
        [](auto& args) -> int {
          using T = std::decay_t<decltype(args)>;
          if constexpr (std::is_same_v<T, VerifyArgs>)
            return runVerify(args);
          else if constexpr (std::is_same_v<T, DisplayArgs>)
            return runDisplay(args);
          else if constexpr (std::is_same_v<T, SignArgs>)
            return runSign(args);
          else
            return runUniversal(args);
        },
        command);
  } catch (const UsageError& e) {
    writeErr(escapeText(e.what()));
    writeErr("run 'quorvel-codesign --help' for usage");
    return kExitError;
  } catch (const OutputError&) {
    throw;
  } catch (const qv::cs::CSError& e) {
    writeErr(describeVerdict(e.code()) + ": " + escapeText(e.detail()));
    return kExitInvalid;
  } catch (const std::exception& e) {
    writeErr(escapeText(e.what()));
    return kExitInvalid;
  }
}

}  // namespace

// Every command runs inside run()'s handlers; what is left outside them is the signal set-up and
// the allocator's tuning, and a failed write to standard output, which ends the run by design.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Zip members carry local times, which the archive reader converts with mktime. Without TZ,
  // glibc looks at /etc/localtime again on every conversion, six system calls per member: a
  // third of the time of a zip of many small files. Naming the same zone keeps every time as it
  // was and lets the zone be read once.
  if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
  startSignalHandling();
  // Signatures and page chunks are read into buffers of a few MiB, path after path. Served from
  // fresh mappings, every one of their pages is a fault on first touch, which costs more than
  // reading the signature; kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  int status;
  try {
    status = run(argc, argv);
  } catch (const OutputError& e) {
    if (e.errorNumber == EPIPE && sigpipeWasDefault()) endBySigpipe();
    removeRunTemporaryFolder();
    writeErr(e.what());
    return kExitError;
  }
  removeRunTemporaryFolder();
  return status;
}
