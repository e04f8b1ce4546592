// Small filesystem and path helpers of the store. Errors are operating-system errors in the
// usual "<op> <path>: <reason>" form (errors::FromErrno), so Errno() tells ENOENT apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/errors/error.hpp"

namespace pellor::storage::files {

// Lexical clean-up of a slash-separated path: repeated separators, "." and ".." elements
// and a trailing separator go; "" becomes ".".
std::string Clean(std::string_view path);
// Clean(a + "/" + b); an empty a gives Clean(b).
std::string Join(std::string_view a, std::string_view b);
// Everything before the last separator, cleaned ("." when there is none).
std::string Dir(std::string_view path);
// The working directory ("getwd: <reason>" on failure).
errors::Result<std::string> Getwd();
// `path` made absolute against the working directory, then cleaned.
errors::Result<std::string> Abs(std::string_view path);
// Creates `path` and missing parents with `perm`; an existing directory is fine, an existing
// non-directory fails with ENOTDIR.
errors::Result<void> MkdirAll(const std::string& path, mode_t perm);
// open(2) for reading, retried on EINTR: the descriptor, or -1 with errno set. The open does
// not block, so a FIFO or device in place of a file cannot hang the caller (for regular
// files and directories the flag changes nothing).
int OpenRead(const std::string& path);
// The whole content of a file.
errors::Result<std::string> ReadFile(const std::string& path);

// A regular file open for reading: its descriptor (closed on destruction), its metadata and
// where it really is, every link resolved.
struct RegularFile {
  RegularFile() = default;
  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();
  // Hands the descriptor over; the file no longer closes it.
  int release();

  int fd = -1;
  struct stat st {};
  std::string real;
};

// Opens `path` (following links) for reading without blocking, when it is a regular file:
// anything else (a directory, a FIFO, a device) fails with EINVAL, "open <path>: not a
// regular file", and is never opened, so a device cannot be started or read by accident.
// A file replaced by rename meanwhile is either the old one or the new one, never a mix.
// `vet`, when set, sees where the path really leads first, whatever it is, and may refuse it.
errors::Result<RegularFile> OpenRegular(
    const std::string& path, const std::function<errors::Result<void>(const std::string& real)>& vet = {});
// Reads `f` whole from its start, but never more than `limit` bytes: a longer file fails with
// EFBIG, "read <path>: larger than <limit> bytes", before anything is read.
errors::Result<std::string> ReadRegular(const RegularFile& f, const std::string& path, std::size_t limit);
// True when `real` is `root` or lies below it (both without trailing separators).
bool Within(std::string_view real, std::string_view root);

}  // namespace pellor::storage::files
