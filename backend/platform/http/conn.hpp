// The server's two halves of one exchange on a connection, shared by server.cpp,
// conn_read.cpp and conn_write.cpp; not part of the module's interface.
//
// ReadRequest reads the head of one request and either hands the request over, with a body
// that is read as it is asked for, or says what to answer before the connection closes. ConnResponseWriter is the ResponseWriter handlers see: it holds the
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
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/basic_parser.hpp>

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

// Reads a request into plain strings, and its body into whatever sink is set, as bytes are
// put in. Beast's own field container throws from inside the read for a value longer than
// 64 KiB, which would leave the connection stranded; here any header within the header
// limit is kept. Not eager: each put stops after one piece (the head, a chunk header, body
// bytes), so the body is decoded only as far as it is wanted.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_header_bytes);

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, as received

  // Where decoded body bytes go: appended to `sink`, or dropped when it is null; at most
  // `room` of them before the parser stops taking body bytes.
  std::string* sink = nullptr;
  std::size_t room = 0;
  // How much of the bytes waiting to be parsed has been checked for bare LFs, so that a
  // head or chunk-size line arriving a byte at a time is not scanned over and over, and the
  // last byte the parser took of the head.
  std::size_t checked = 0;
  char before = '\0';

 private:
  void on_request_impl(boost::beast::http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override;
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override { return Take(data); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    return Take(data);
  }
  void on_finish_impl(beast::error_code&) override {}
  std::size_t Take(beast::string_view data);
};

// What became of a request's head (the bytes up to and including the blank line).
enum class HeadState {
  kNeedMore,  // not complete yet: read more
  kDone,      // complete and well formed: the body (if any) follows
  kRefused,   // the answer to send before closing is in HeadResult::refusal
};

// Sans-I/O steps of reading a request, shared by the connection and the fuzz target.
//
// PutHead takes what `data` holds of the head; `consumed` is set to what the parser took
// (the caller drops those bytes, and passes the rest again with more). Besides what the
// parser refuses, the head is refused with 400 when a line ends in a bare LF or is folded
// (obs-fold), and with 414 (501 for a method that long) when the request line runs past 8 KiB.
HeadState PutHead(RequestParser& parser, std::string_view data, std::size_t& consumed,
                  std::string& refusal);

struct HeadResult {
  // The request, ready for the handler (remote_addr and body still to be set). Absent when
  // the connection is to close instead.
  std::optional<Request> request;
  // Without a request: the canned answer to send before closing.
  std::string refusal;
  bool http11 = true;
  bool keep_alive = false;       // what the request asked for
  bool star = false;             // the request-target is "*"
  bool expect_continue = false;  // "Expect: 100-continue" on an HTTP/1.1 request
  bool too_large = false;        // the declared length passes max_body_bytes (413)
};

// The request from a complete head: 505 for a version other than HTTP/1.0 and 1.1; 400 for
// a malformed target, a missing, repeated or malformed Host, a Transfer-Encoding on an
// HTTP/1.0 request; 501 for a transfer coding other than chunked. A declared length past
// `max_body_bytes` sets too_large (the request is still given, for the 413 answer).
HeadResult FinishHead(RequestParser& parser, std::uint64_t max_body_bytes);

// What DecodeBody achieved.
enum class BodyState {
  kNeedMore,   // `buf` ran dry: read more
  kFull,       // the parser's room is used up
  kDone,       // the body is complete
  kTooLarge,   // past the server's body limit
  kMalformed,  // chunked framing that is wrong, ends lines with a bare LF, or runs on
};
// Decodes body bytes from `buf` into the parser's sink until its room is used up, the body
// ends or `buf` holds nothing more to decode; consumes what it decoded.
BodyState DecodeBody(RequestParser& parser, beast::flat_buffer& buf);

// The body of the request being served. The bytes gathered before the handler runs come
// first; when the handler wants more, Read waits for them on the socket (blocking, until
// the request's read deadline), so a handler whose body is not all in hand runs on the
// blocking pool, never on an I/O thread. The connection coroutine and the handler never
// use it at the same time.
class ConnBody final : public BodyReader {
 public:
  ConnBody(int fd, beast::flat_buffer& buf, Clock::time_point deadline, std::size_t max_header_bytes)
      : parser(max_header_bytes), fd_(fd), buf_(buf), deadline_(deadline) {}

  errors::Result<std::size_t> Read(char* out, std::size_t n) override;

  // Every body byte has been decoded (whether or not handed out).
  bool Complete() const { return parser.is_done(); }
  // Later reads fail; the handler has returned.
  void Close() { closed_ = true; }
  // A read failed; the rest of the body cannot be taken.
  bool Failed() const { return failure_.has_value(); }
  // The body may have more than `n` bytes left (a chunked body always may).
  bool MayExceed(std::uint64_t n) const;

  RequestParser parser;
  std::string gathered;   // decoded, not yet handed out (from gathered_pos)
  std::size_t gathered_pos = 0;
  bool expect_continue = false;
  bool continue_sent = false;

 private:
  errors::Result<std::size_t> Fail(errors::Error err);
  int fd_;
  beast::flat_buffer& buf_;
  Clock::time_point deadline_;
  bool closed_ = false;
  std::optional<errors::Error> failure_;
};

// Reads the head of the request whose first bytes are in `buf` (more follow on `stream`)
// within read_header_timeout of `start`, and makes its body: a ConnBody reading on from
// `buf` with the read deadline `start` + read_timeout. The head's bytes are consumed from
// `buf`; body bytes stay.
struct ReadResult : HeadResult {
  std::shared_ptr<ConnBody> body;  // set when there is a request
};
net::awaitable<ReadResult> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                       const ServerOptions& opts, Clock::time_point start);

// Gathers body bytes into body.gathered, without holding a thread, until it holds `want`
// of them or the body ends; first sends 100 Continue when the client waits for it. kNeedMore
// means the client went away or stalled past the deadline.
net::awaitable<BodyState> GatherBody(beast::tcp_stream& stream, beast::flat_buffer& buf, ConnBody& body,
                                     std::size_t want, Clock::time_point deadline,
                                     std::chrono::milliseconds write_timeout);
// Reads and drops what is left of the body, at most `bound` more bytes, before the deadline:
// true when the body ended, so that the connection can take the next request.
net::awaitable<bool> DrainBody(beast::tcp_stream& stream, beast::flat_buffer& buf, ConnBody& body,
                               std::size_t bound, Clock::time_point deadline);

// The answer the server writes itself when a request cannot be taken. The status line and
// the body read "400 Bad Request", both followed by ": detail" when there is one; `body`,
// when set, replaces the body only.
std::string PlainErrorResponse(int code, std::string_view detail = {}, std::string_view body = {});

// ---- Writing ----

// A piece of the body kept by reference, placed after `mem_offset` buffered bytes: a range
// of an open file, or (without a file) shared bytes.
struct FilePiece {
  std::size_t mem_offset;
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset;
  std::uint64_t length;
  std::shared_ptr<const std::string> text{};
};

// Holds the whole answer until the handler returns, then the connection serializes it with
// exact lengths. `log` must outlive the writer.
class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(bool head, bool http11, const ErrorLog* log)
      : head_(head), http11_(http11), log_(log) {}

  // After WriteHeader, a copy of what was sent, whose changes have no effect.
  http::Header& Header() override {
    if (header_moved_) {
      header_ = sent_;
      header_moved_ = false;
    }
    return header_;
  }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  WriteResult WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                             std::uint64_t length) override;
  WriteResult WriteShared(std::shared_ptr<const std::string> data) override;

  // After the handler: the status line and header block. `close` says the connection ends
  // after this answer (the request asked for it, or the server is stopping); it comes back
  // true as well when the handler asked for it or left the body short of its declared length.
  std::string Finish(bool& close, bool keep_alive_requested);
  // Whether the handler asked for the connection to end after its answer ("Connection:
  // close"): what it left of the request body is then not read.
  bool ClosesConnection() const;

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
  bool header_moved_ = false;  // header_ was moved into sent_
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

// Writes a canned answer, then closes in a way that lets the client read it (Linger).
net::awaitable<void> WriteAndLinger(beast::tcp_stream& stream, std::chrono::milliseconds timeout,
                                    std::string text);
// Before closing a connection whose client may still be sending: the sending side is shut
// and what the client still sends is read and dropped for a moment, so that the client
// reads the answer instead of a reset.
net::awaitable<void> Linger(beast::tcp_stream& stream);

}  // namespace pellor::http::conn
