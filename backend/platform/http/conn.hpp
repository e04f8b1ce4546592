// The server's two halves of one exchange on a connection, shared by server.cpp,
// conn_read.cpp and conn_write.cpp; not part of the module's interface.
//
// ReadRequest reads one request and either hands it over or says what to answer before the
// connection closes. ConnResponseWriter is the ResponseWriter handlers see: it holds the
// answer until the handler returns; Finish then gives the status line and header block and
// WriteResponse sends the whole answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "platform/http/http.hpp"
#include "platform/http/server.hpp"

namespace pellor::http::conn {

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using ErrorLog = std::function<void(std::string_view)>;

inline constexpr auto kTok = net::as_tuple(net::use_awaitable);

inline void Log(const ErrorLog& log, std::string_view line) {
  if (log) log(line);
}

bool EqualFoldAscii(std::string_view a, std::string_view b);
// Removes spaces and tabs from both ends.
std::string_view TrimOws(std::string_view s);

// ---- Reading ----

struct ReadResult {
  // The request, ready for the handler (remote_addr still empty). Absent when the
  // connection is to close instead.
  std::optional<Request> request;
  // Without a request: the canned answer to send before closing ("" when the peer went
  // away, timed out or sent nothing that deserves an answer).
  std::string refusal;
  bool http11 = true;
  bool keep_alive = false;  // what the request asked for
  bool star = false;        // the request-target is "*"
};

// Reads the request whose first bytes are in `buf` (more follow on `stream`): its header
// within read_header_timeout of `start`, its body within read_timeout, a 100 Continue answer
// first when the client waits for one. Refused: 400 for a malformed request line, header or
// target, a missing, repeated or malformed Host; 431 and 413 past the size limits; 501 for
// a transfer coding other than chunked; 505 for a version other than 1.x. Bytes past the
// request stay in `buf`.
net::awaitable<ReadResult> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                       const ServerOptions& opts, Clock::time_point start);

// The answer the server writes itself when a request cannot be taken. The status line and
// the body read "400 Bad Request", both followed by ": detail" when there is one; `body`,
// when set, replaces the body only.
std::string PlainErrorResponse(int code, std::string_view detail = {}, std::string_view body = {});

// ---- Writing ----

// A piece of an open file inside the body, placed after `mem_offset` buffered bytes.
struct FilePiece {
  std::size_t mem_offset;
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset;
  std::uint64_t length;
};

// Holds the whole answer until the handler returns, then the connection serializes it with
// exact lengths. `log` must outlive the writer.
class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(bool head, bool http11, const ErrorLog* log)
      : head_(head), http11_(http11), log_(log) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  WriteResult WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                             std::uint64_t length) override;

  // After the handler: the status line and header block. `close` says the connection ends
  // after this answer (the request asked for it, or the server is stopping); it comes back
  // true as well when the handler asked for it or left the body short of its declared length.
  std::string Finish(bool& close, bool keep_alive_requested);

  bool head() const { return head_; }
  const std::string& body() const { return body_; }
  const std::vector<FilePiece>& pieces() const { return pieces_; }

 private:
  std::optional<errors::Error> BeforeWrite(std::uint64_t n);
  // The first bytes of the body in order, buffered bytes and file pieces interleaved.
  std::string SniffPrefix() const;

  bool head_;
  bool http11_;
  const ErrorLog* log_;
  http::Header header_;
  http::Header sent_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string body_;
  std::vector<FilePiece> pieces_;
  std::string informational_;
};

// Sends `head` and the body of `w` within `timeout`; false when the connection cannot go on
// (a write failed, or a file piece came up short, which is logged).
net::awaitable<bool> WriteResponse(beast::tcp_stream& stream, std::chrono::milliseconds timeout,
                                   const std::string& head, const ConnResponseWriter& w,
                                   const ErrorLog& log, std::string_view remote);

// Writes a canned answer, then closes in a way that lets the client read it: the sending
// side is shut first and anything the client still sends is read and dropped for a moment.
net::awaitable<void> WriteAndLinger(beast::tcp_stream& stream, std::chrono::milliseconds timeout,
                                    std::string text);

}  // namespace pellor::http::conn
