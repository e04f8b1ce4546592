// Error values: a message plus an optional wrapped cause, compared by identity.
//
//   const Error ErrNotFound = Error::Sentinel("storage: not found");
//   Error err = Wrap(ErrNotFound, fmt::format("{}: doc {}", ErrNotFound.message(), text::Quote(slug)));
//   if (Is(err, ErrNotFound)) { ... }
//
// Operations that can fail return Result<T> (std::expected<T, Error>); nothing is thrown
// across modules. Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellor::errors {

class Error {
 public:
  // A plain error with `message` and no cause.
  explicit Error(std::string message);

  // A sentinel: an error value meant to be stored in a global and tested for with Is().
  // Identical to a plain error; the name documents intent.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An operating-system error: its message is `text` (usually "open /x: " + strerror),
  // and Errno() of it or anything wrapping it reports `errnum`.
  static Error Sys(int errnum, std::string text);

  // The full message, causes included (callers compose it when wrapping).
  const std::string& message() const { return node_->message; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // The errno carried by this error or the first cause that has one; 0 when none has.
  int Errno() const;

  // True when both values are the same error (same origin), not merely equal text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  friend Error Wrap(const Error& cause, std::string message);
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;  // Error is incomplete here; a pointer is fine
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with the full text `message` that wraps `cause`.
Error Wrap(const Error& cause, std::string message);

// Wrap with the common "prefix: <cause>" layout.
Error Prefix(std::string_view prefix, const Error& cause);

// Wrap with the common "<cause>: suffix" layout.
Error Suffix(const Error& cause, std::string_view suffix);

// True when `target` is `err` or any error in its chain of causes.
bool Is(const Error& err, const Error& target);

// An operating-system error built from errno: "<op> <path>: <strerror>" (or "<op>: <strerror>"
// when path is empty), mirroring how file operations usually report failures.
Error FromErrno(int errnum, std::string_view op, std::string_view path = {});

// The text strerror gives for `errnum`, lower-case first letter like most Unix tools print
// ("no such file or directory").
std::string ErrnoText(int errnum);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace pellor::errors
