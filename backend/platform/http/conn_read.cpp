// Reading one request from a connection: its head, with the checks that decide whether the
// server refuses it itself (line endings, Host, framing, size limits, protocol version), and
// its body, decoded only as far as it is asked for.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/http/conn.hpp"

namespace pellor::http::conn {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kReadChunk = 64 * 1024;
// The most a chunk-size line, its extensions and the trailer fields may take together.
constexpr std::size_t kMaxChunkLines = 64 * 1024;
// The longest request line taken (method, target and version, without the line end), what
// common proxies in front take too.
constexpr std::size_t kMaxRequestLine = 8 * 1024;

std::string_view Bytes(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// True when the request line in `data` is well formed but names a protocol version other
// than 1.0 and 1.1 ("GET / HTTP/2.0", "HTTP/1.9"), which the parser reports like any
// malformed version.
bool OtherVersion(std::string_view data) {
  auto eol = data.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) && v != "HTTP/1.0" &&
         v != "HTTP/1.1";
}

// A line feed not preceded by a carriage return, at `from` or later.
bool HasBareLF(std::string_view data, std::size_t from = 0) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

// The bytes a Host header may hold: those of a host name, an IP literal with zone, and a port.
bool ValidHost(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The refusal for the Host and Transfer-Encoding headers of a request, or "" when they pass.
std::string CheckFraming(const RequestParser& parser, bool http11) {
  std::size_t hosts = 0, codings = 0;
  std::string_view host, coding;
  for (const auto& [name, value] : parser.fields) {
    if (EqualFoldAscii(name, "Host") && hosts++ == 0) host = value;
    if (EqualFoldAscii(name, "Transfer-Encoding") && codings++ == 0) coding = value;
  }
  if (hosts > 1) return PlainErrorResponse(400, "too many Host headers");
  if (http11 && hosts == 0) return PlainErrorResponse(400, "missing required Host header");
  if (!ValidHost(host)) return PlainErrorResponse(400, "malformed Host header");
  if (codings > 0 && !http11) {
    // HTTP/1.0 has no transfer codings: framing that a peer in front may read differently.
    return PlainErrorResponse(400, "Transfer-Encoding in an HTTP/1.0 request");
  }
  if (codings > 1 || (codings == 1 && !EqualFoldAscii(TrimOws(coding), "chunked"))) {
    // Only a body sent in chunks is understood: with any other coding its length is
    // unknown, and guessing would let the rest of the body pass for a next request.
    return PlainErrorResponse(501, {}, "Unsupported transfer encoding");
  }
  return {};
}

HeadResult Refuse(std::string text) {
  HeadResult r;
  r.refusal = std::move(text);
  return r;
}

}  // namespace

RequestParser::RequestParser(std::size_t max_header_bytes) {
  eager(false);
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
  // The body limit is the connection's to apply, once the head has passed its checks.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                                    beast::error_code&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
  fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

std::size_t RequestParser::Take(beast::string_view data) {
  const std::size_t n = std::min(data.size(), room);
  if (sink != nullptr) sink->append(data.data(), n);
  room -= n;
  return n;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string PlainErrorResponse(int code, std::string_view detail, std::string_view body) {
  std::string status = fmt::format("{} {}", code, StatusText(code));
  if (!detail.empty()) status = fmt::format("{}: {}", status, detail);
  // The two headers every answer of the service carries: the text is no other type, and it
  // gives a page it links to no more than the origin as Referer.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "Referrer-Policy: strict-origin-when-cross-origin\r\nConnection: close\r\n\r\n{}",
      status, body.empty() ? std::string_view(status) : body);
}

HeadState PutHead(RequestParser& parser, std::string_view data, std::size_t& consumed, std::string& refusal) {
  // Until the parser has taken the request line (it takes the head only once it is all
  // there), `data` begins with it. A line too long is refused as soon as it shows: 501 when
  // the method alone runs past the bound (no method is that long), else 414.
  if (parser.method.empty()) {
    const std::string_view line = data.substr(0, std::min(data.find('\n'), kMaxRequestLine + 2));
    if (line.size() > kMaxRequestLine + (line.ends_with('\r') ? 1 : 0)) {
      consumed = 0;
      const bool long_method = line.find(' ') == std::string_view::npos;
      refusal =
          long_method ? PlainErrorResponse(501, {}, "Unsupported method") : PlainErrorResponse(414);
      return HeadState::kRefused;
    }
  }
  beast::error_code ec;
  const std::size_t n = parser.put(net::buffer(data.data(), data.size()), ec);
  consumed = n;
  if (ec && ec != bhttp::error::need_more) {
    if (ec == bhttp::error::header_limit) {
      refusal = PlainErrorResponse(431);
    } else if (ec == bhttp::error::bad_version && OtherVersion(data)) {
      refusal = PlainErrorResponse(505, "unsupported protocol version");
    } else {
      refusal = PlainErrorResponse(400);
    }
    return HeadState::kRefused;
  }
  // The parser takes the head a line or a few at a time; every byte of it is checked once,
  // whatever part of it the parser has taken, and nothing after its end.
  const std::size_t head_end = ec ? data.size() : n;
  for (std::size_t j = parser.checked; j < head_end; ++j) {
    const char c = data[j];
    const char before = j > 0 ? data[j - 1] : parser.before;
    // A bare LF ends no line for the parser, and a line that begins with a space or tab
    // after the request line is a folded value (obs-fold) or white space before the first
    // field: refused rather than read in some way a peer in front may not share.
    if ((c == '\n' && before != '\r') || ((c == ' ' || c == '\t') && before == '\n')) {
      refusal = PlainErrorResponse(400);
      return HeadState::kRefused;
    }
  }
  if (n > 0) parser.before = data[n - 1];
  parser.checked = head_end - n;
  if (ec) return HeadState::kNeedMore;
  parser.checked = 0;
  parser.before = '\0';
  return HeadState::kDone;
}

HeadResult FinishHead(RequestParser& parser, std::uint64_t max_body_bytes) {
  // Only 1.0 and 1.1 are spoken; a later 1.x may use framing this server does not know.
  if (parser.version != 10 && parser.version != 11) {
    return Refuse(PlainErrorResponse(505, "unsupported protocol version"));
  }
  HeadResult out;
  out.http11 = parser.version == 11;
  Request& req = out.request.emplace();
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.proto_major = 1;
  req.proto_minor = parser.version % 10;
  out.star = req.target == "*";
  if (!out.star && !ParseTarget(req.target, req)) return Refuse(PlainErrorResponse(400));
  if (std::string refusal = CheckFraming(parser, out.http11); !refusal.empty()) return Refuse(std::move(refusal));

  for (auto& [name, value] : parser.fields) {
    if (EqualFoldAscii(name, "Host")) {
      if (req.host.empty()) req.host = std::move(value);
      continue;
    }
    if (out.http11 && EqualFoldAscii(name, "Expect") && EqualFoldAscii(TrimOws(value), "100-continue")) {
      out.expect_continue = true;
    }
    req.header.Add(name, std::move(value));
  }
  parser.fields.clear();
  out.keep_alive = parser.keep_alive();
  if (auto length = parser.content_length(); length && *length > max_body_bytes) out.too_large = true;
  // A chunked body is held to the same limit as it is decoded.
  parser.body_limit(max_body_bytes);
  if (parser.is_done()) out.expect_continue = false;  // no body to wait for
  return out;
}

BodyState DecodeBody(RequestParser& parser, beast::flat_buffer& buf) {
  while (!parser.is_done()) {
    // With no room left a chunk-size line or the last chunk may still be taken, which
    // takes no room: a body that ends just at the room is then seen to end.
    if (buf.size() == 0) return parser.room == 0 ? BodyState::kFull : BodyState::kNeedMore;
    beast::error_code ec;
    const std::size_t n = parser.put(buf.data(), ec);
    buf.consume(n);
    if (n > 0) parser.checked = 0;
    if (ec == bhttp::error::need_more) {
      // Only chunk-size lines and trailers are waited for here, and the parser takes a
      // bare LF for part of the line: without this check such a body waits for the timeout.
      std::string_view rest = Bytes(buf);
      if (HasBareLF(rest, parser.checked) || rest.size() > kMaxChunkLines) return BodyState::kMalformed;
      parser.checked = rest.size();
      return BodyState::kNeedMore;
    }
    if (ec == bhttp::error::body_limit) return BodyState::kTooLarge;
    if (ec) return BodyState::kMalformed;
    if (n == 0) return parser.room == 0 ? BodyState::kFull : BodyState::kNeedMore;
  }
  return BodyState::kDone;
}

// g++ 12 takes the optional Beast returns here for uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool ConnBody::MayExceed(std::uint64_t n) const {
  const auto rest = parser.content_length_remaining();
  return !rest || *rest > n;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

errors::Result<std::size_t> ConnBody::Fail(errors::Error err) {
  failure_ = err;
  return errors::Fail(std::move(err));
}

errors::Result<std::size_t> ConnBody::Read(char* out, std::size_t n) {
  if (closed_) return errors::Fail(errors::Error("http: invalid Read on closed Body"));
  if (n == 0) return std::size_t{0};
  if (gathered_pos < gathered.size()) {
    n = std::min(n, gathered.size() - gathered_pos);
    std::memcpy(out, gathered.data() + gathered_pos, n);
    gathered_pos += n;
    if (gathered_pos == gathered.size()) {
      gathered.clear();
      gathered_pos = 0;
    }
    return n;
  }
  if (failure_) return errors::Fail(*failure_);
  if (parser.is_done()) return std::size_t{0};

  auto wait = [&](short events) -> std::optional<errors::Error> {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return errors::Error("i/o timeout");
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return std::nullopt;
      if (r < 0 && errno != EINTR) return errors::FromErrno(errno, "poll");
    }
  };
  if (expect_continue && !continue_sent) {
    // The client waits for this before it sends the body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::size_t sent = 0;
    while (sent < kContinue.size()) {
      if (auto err = wait(POLLOUT)) return Fail(*err);
      ssize_t w = ::send(fd_, kContinue.data() + sent, kContinue.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (w < 0) return Fail(errors::FromErrno(errno, "write"));
      sent += static_cast<std::size_t>(w);
    }
    continue_sent = true;
  }
  for (;;) {
    parser.sink = &gathered;
    parser.room = std::max<std::size_t>(n, 16 * 1024);
    const BodyState st = DecodeBody(parser, buf_);
    parser.sink = nullptr;
    if (!gathered.empty()) return Read(out, n);
    switch (st) {
      case BodyState::kDone:
        return std::size_t{0};
      case BodyState::kTooLarge:
        return Fail(ErrBodyTooLarge);
      case BodyState::kMalformed:
        return Fail(errors::Error("http: malformed chunked encoding"));
      case BodyState::kFull:
      case BodyState::kNeedMore:
        break;
    }
    if (auto err = wait(POLLIN)) return Fail(*err);
    auto space = buf_.prepare(kReadChunk);
    ssize_t got = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) return Fail(errors::FromErrno(errno, "read"));
    if (got == 0) return Fail(errors::Error("unexpected EOF"));
    buf_.commit(static_cast<std::size_t>(got));
  }
}

net::awaitable<ReadResult> ReadRequest(beast::tcp_stream& s, beast::flat_buffer& buf, const ServerOptions& opts,
                                       Clock::time_point start) {
  auto body = std::make_shared<ConnBody>(s.socket().native_handle(), buf, start + opts.read_timeout,
                                         opts.max_header_bytes);
  ReadResult out;
  s.expires_at(start + std::min(opts.read_header_timeout, opts.read_timeout));
  for (;;) {
    std::size_t consumed = 0;
    std::string refusal;
    const HeadState st = buf.size() == 0 ? HeadState::kNeedMore
                                         : PutHead(body->parser, Bytes(buf), consumed, refusal);
    buf.consume(consumed);
    if (st == HeadState::kRefused) {
      out.refusal = std::move(refusal);
      co_return out;
    }
    if (st == HeadState::kDone) break;
    // The parser wants the whole head in one piece; it never grows past the header limit.
    auto [ec, n] = co_await s.async_read_some(buf.prepare(kReadChunk), kTok);
    if (ec) co_return out;  // gone, timed out or closed: nobody to answer
    buf.commit(n);
  }
  static_cast<HeadResult&>(out) = FinishHead(body->parser, opts.max_body_bytes);
  if (!out.request) co_return out;
  body->expect_continue = out.expect_continue;
  out.body = body;
  out.request->body = std::move(body);
  co_return out;
}

net::awaitable<BodyState> GatherBody(beast::tcp_stream& s, beast::flat_buffer& buf, ConnBody& body,
                                     std::size_t want, Clock::time_point deadline,
                                     std::chrono::milliseconds write_timeout) {
  if (body.Complete()) co_return BodyState::kDone;
  if (body.gathered.size() >= want) co_return BodyState::kFull;
  if (body.expect_continue && !body.continue_sent) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    s.expires_after(write_timeout);
    if (auto [ec, n] = co_await net::async_write(s, net::buffer(kContinue), kTok); ec) co_return BodyState::kNeedMore;
    body.continue_sent = true;
  }
  body.parser.sink = &body.gathered;
  body.parser.room = want - body.gathered.size();
  BodyState st;
  for (;;) {
    st = DecodeBody(body.parser, buf);
    if (st != BodyState::kNeedMore) break;
    s.expires_at(deadline);
    auto [ec, n] = co_await s.async_read_some(buf.prepare(kReadChunk), kTok);
    if (ec) break;
    buf.commit(n);
  }
  body.parser.sink = nullptr;
  co_return st;
}

net::awaitable<bool> DrainBody(beast::tcp_stream& s, beast::flat_buffer& buf, ConnBody& body, std::size_t bound,
                               Clock::time_point deadline) {
  body.parser.sink = nullptr;
  body.parser.room = bound;
  // The stream's own timeout would close the socket, and the answer is still to be sent: a
  // timer cancels the read instead.
  net::steady_timer timer(s.get_executor());
  timer.expires_at(deadline);
  timer.async_wait([&sock = s.socket()](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) sock.cancel(ignored);
  });
  for (;;) {
    const BodyState st = DecodeBody(body.parser, buf);
    if (st == BodyState::kDone) break;
    if (st != BodyState::kNeedMore || Clock::now() >= deadline) co_return false;
    auto [ec, n] = co_await s.socket().async_read_some(buf.prepare(kReadChunk), kTok);
    if (ec) co_return false;
    buf.commit(n);
  }
  timer.cancel();
  co_return true;
}

}  // namespace pellor::http::conn
