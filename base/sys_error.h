// The one shape of a failed system call below the layers that know sentences: the errno value, the
// call that gave it, and what a caller decides on. Every file-system routine in base/ returns
// Result<T, SysError>; a layer that speaks in exceptions or statuses turns it into its own failure
// in one place of its own.
#pragma once

#include <cerrno>
#include <string>

#include "base/result.h"

namespace qv::base {

// What callers branch on. The errno value stays for the message; the kind is what decides.
enum class SysErrorKind {
  missing,         // nothing there: ENOENT, or a component on the way that is not a folder (ENOTDIR)
  notRegularFile,  // something is there, but not a regular file to read (a socket cannot even be opened: ENXIO)
  tooLarge,        // a regular file over the caller's cap, refused by its size
  system,          // anything else: the call itself failed
};

SysErrorKind classifyErrno(int code);

struct SysError {
  int code = 0;           // the errno value; for notRegularFile and tooLarge the one they amount to
  const char* call = "";  // the system call, static text ("openat", "read", ...)
  SysErrorKind kind = SysErrorKind::system;

  // errno as the call left it, classified.
  static SysError fromErrno(const char* call, int code = errno) { return {code, call, classifyErrno(code)}; }
  static SysError notRegularFile(const char* call) { return {EINVAL, call, SysErrorKind::notRegularFile}; }
  static SysError tooLarge(const char* call) { return {EFBIG, call, SysErrorKind::tooLarge}; }

  bool is(SysErrorKind k) const { return kind == k; }
  // "openat: No such file or directory", for logs and tests; users read the layers' own sentences.
  std::string text() const;
};

template <typename T>
using SysResult = Result<T, SysError>;

}  // namespace qv::base
