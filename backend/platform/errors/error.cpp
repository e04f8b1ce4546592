/*
 * Builds errors as constant, shared nodes with an optional cause, so context is added by wrapping
 * an error in a new node, not by editing it. Errno and Is walk that chain from the outermost error
 * inwards.
 */
#include "platform/errors/error.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace pellor::errors {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error Error::Sys(int errnum, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, errnum}));
}

// Wrap stores 0, so a wrapped system error still reports its cause's number; 0 means no link has
// one.
int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

Error Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), std::make_shared<const Error>(cause), 0}));
}

Error Prefix(std::string_view prefix, const Error& cause) {
  // The new message already contains the cause's text, so printing every link would repeat it.
  return Wrap(cause, fmt::format("{}: {}", prefix, cause.message()));
}

Error Suffix(const Error& cause, std::string_view suffix) {
  return Wrap(cause, fmt::format("{}: {}", cause.message(), suffix));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error FromErrno(int errnum, std::string_view op, std::string_view path) {
  // Without this case an empty path would leave a stray space, as in "open : ...".
  if (path.empty()) return Error::Sys(errnum, fmt::format("{}: {}", op, ErrnoText(errnum)));
  return Error::Sys(errnum, fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace pellor::errors
