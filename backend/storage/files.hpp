// Small filesystem and path helpers of the store. Errors are operating-system errors in the
// usual "<op> <path>: <reason>" form (errors::FromErrno), so Errno() tells ENOENT apart.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace pellor::storage::files
