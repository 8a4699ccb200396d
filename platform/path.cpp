/*
 * Builds and reworks absolute path texts. fileURLWithPath turns an absolute text into a Path by
 * dropping only "." and empty components, and a relative text by joining it to the current
 * directory and standardising it lexically. resolvingSymlinks first standardises the text. It then
 * walks an absolute path one component at a time with lstat, splicing each link's target back into
 * a queue of pending components. UTF-8 validation and the home-folder lookup stand apart from the
 * rest.
 */
#include "platform/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/link.h"
#include "base/path.h"

namespace qv {

namespace {

// The views are copied into owned strings so that the components outlive the text they were split
// from, which may be a temporary.
std::vector<std::string> splitComponents(std::string_view text) {
  const std::vector<std::string_view> parts = base::splitPath(text);
  return std::vector<std::string>(parts.begin(), parts.end());
}

std::string joinAbsolute(const std::vector<std::string>& parts) {
  // An empty list is the root; ["a", "b"] gives "/a/b".
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Lexical standardisation. In an absolute path ".." at the root stays at the root; in a relative
// one, leading ".." components are kept since there is nothing to cancel them against.
std::string standardize(std::string_view text) {
  // Empty text stays empty (not "."), and resolvingSymlinks returns that as it is.
  if (text.empty()) return {};
  bool absolute = text.front() == '/';
  std::vector<std::string> out;
  for (auto& c : splitComponents(text)) {
    if (c == ".") continue;
    // For "/a/../.." the first ".." cancels "a", and the second, with nothing left, is dropped at
    // the root, giving "/". For "../a/.." the leading ".." is kept and "a" cancels, giving "..".
    if (c == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    out.push_back(std::move(c));
  }
  if (absolute) return joinAbsolute(out);
  // A relative text that cancels out entirely, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  std::string rel;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) rel += '/';
    rel += out[i];
  }
  return rel;
}

std::optional<std::string> currentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // The buffer doubles from 4096 bytes; a 2 MiB buffer is the last one tried before giving up.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<Path> Path::fileURLWithPath(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.front() == '/') {
    // Only the harmless parts are cleaned up; ".." stays, since lexically removing it could name a
    // different item when a symbolic link precedes it.
    std::vector<std::string> parts;
    for (auto& c : splitComponents(text))
      if (c != ".") parts.push_back(std::move(c));
    return Path(joinAbsolute(parts));
  }
  auto cwd = currentDirectory();
  // Any current directory that is not absolute is refused, so every Path made here starts with
  // "/".
  if (!cwd || cwd->empty() || cwd->front() != '/') return std::nullopt;
  // The current directory is a physical path, so standardising the joined text names the same item.
  return Path(standardize(*cwd + "/" + std::string(text)));
}

std::optional<Path> Path::fromFileSystemRepresentation(std::string_view bytes) {
  if (!isValidUTF8(bytes)) return std::nullopt;
  return fileURLWithPath(bytes);
}

Path Path::appending(std::string_view component) const {
  std::string out = text_;
  if (out != "/") out += '/';
  out += component;
  return Path(std::move(out));
}

Path Path::deletingLastComponent() const {
  if (text_ == "/") return *this;
  size_t slash = text_.rfind('/');
  std::string_view last = std::string_view(text_).substr(slash + 1);
  // "/a/.." becomes "/a/../..", because dropping the ".." would name "/" rather than the parent of
  // "/a/..". "/a" becomes "/" through the slash-at-0 case.
  if (last == "..") return Path(text_ + "/..");
  if (slash == 0) return Path("/");
  return Path(text_.substr(0, slash));
}

std::string Path::lastComponent() const { return lastPathComponent(text_); }

std::string resolvingSymlinks(std::string_view text) {
  std::string clean = standardize(text);
  // Empty and relative texts never touch the file system.
  if (clean.empty() || clean.front() != '/') return clean;

  std::vector<std::string> resolved;
  std::deque<std::string> pending;
  for (auto& c : splitComponents(clean)) pending.push_back(std::move(c));
  int linksFollowed = 0;
  bool missing = false;  // once a component does not exist, the rest is kept as written
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    // Here ".." is physical: resolved holds only components already found not to be links, so
    // popping one reaches the real parent. This also applies after a missing component.
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    if (missing) {
      resolved.push_back(std::move(c));
      continue;
    }
    // Resolved ["usr"] with c "lib" is probed as "/usr/lib".
    std::string candidate = joinAbsolute(resolved);
    if (candidate != "/") candidate += '/';
    candidate += c;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      missing = true;
      resolved.push_back(std::move(c));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved.push_back(std::move(c));
      continue;
    }
    // Links that never end in an item cannot be resolved; the text stays as written.
    if (++linksFollowed > 40) return clean;
    auto link = base::readSymbolicLink(candidate);
    const std::string target = link ? link.releaseValue() : std::string();
    if (target.empty()) {
      // An unreadable link: keep the rest as written, like a missing tail.
      missing = true;
      resolved.push_back(std::move(c));
      continue;
    }
    // A relative target is resolved against the link's own folder, because the link's name was
    // never pushed. For "/a/l" pointing to "../b" with "c" still pending, the queue becomes "..",
    // "b", "c", and ".." drops "a".
    if (target.front() == '/') resolved.clear();
    auto parts = splitComponents(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return joinAbsolute(resolved);
}

std::string lastPathComponent(std::string_view text) { return std::string(base::lastComponent(text)); }

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and those from 0xF5
    // upward only values past U+10FFFF, so all of them are refused.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the bytes is invalid.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong; ED A0 80 decodes to
    // U+D800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> homeDirectory() {
  const char* env = std::getenv("HOME");
  // An empty or relative $HOME falls through to the password database.
  if (env && env[0] == '/') return std::string(env);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no limit, and then 16384 bytes are used.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw, *result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // The buffer doubles on ERANGE until it reaches 1 MiB; result stays null when the database has
    // no entry for the uid.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
    return std::string(pw.pw_dir);
  }
}

}  // namespace qv
