// libarchive, loaded when the first archive is read rather than at every start of the tool: the
// library and what it pulls in (libxml2, ICU, the compression libraries) cost milliseconds of
// start-up that folders and files never need, and a machine without it still checks them.
//
// Each function is declared with the type libarchive's own header gives it, so a call that does
// not match the header does not compile; the run-time library is the one named by
// QV_LIBARCHIVE_SONAME, whose ABI those headers describe.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "the run-time library loaded is libarchive 3's; the headers must be of the same series");

namespace qv::tool {

// Every libarchive function the tool calls, one per line.
#define QV_ARCHIVE_FUNCTIONS(X)               \
  X(archive_error_string)                     \
  X(archive_errno)                            \
  X(archive_read_new)                         \
  X(archive_read_free)                        \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_support_format_tar)          \
  X(archive_read_support_format_gnutar)       \
  X(archive_read_support_format_cpio)         \
  X(archive_read_support_filter_gzip)         \
  X(archive_read_support_filter_bzip2)        \
  X(archive_read_support_filter_xz)           \
  X(archive_read_support_filter_zstd)         \
  X(archive_read_support_filter_none)         \
  X(archive_read_open_filename)               \
  X(archive_read_next_header)                 \
  X(archive_read_data)                        \
  X(archive_read_data_block)                  \
  X(archive_entry_pathname)                   \
  X(archive_entry_filetype)                   \
  X(archive_entry_hardlink)                   \
  X(archive_entry_symlink)                    \
  X(archive_entry_perm)                       \
  X(archive_entry_mtime)                      \
  X(archive_entry_mtime_nsec)                 \
  X(archive_entry_mtime_is_set)               \
  X(archive_entry_atime)                      \
  X(archive_entry_atime_nsec)                 \
  X(archive_entry_atime_is_set)               \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_entry_mac_metadata)               \
  X(archive_entry_xattr_reset)                \
  X(archive_entry_xattr_next)

struct ArchiveApi {
// The argument is a name that is declared and qualified: parentheses cannot go around it.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QV_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  QV_ARCHIVE_FUNCTIONS(QV_ARCHIVE_MEMBER)
#undef QV_ARCHIVE_MEMBER
};

// The library's functions, loaded on the first call. Null when the library cannot be loaded or
// lacks one of them; `why` then says what failed (the same on every call).
const ArchiveApi* archiveApi(std::string& why);

}  // namespace qv::tool
