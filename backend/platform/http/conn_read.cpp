// Reading one request from a connection, with the checks that decide whether the server
// refuses it itself (Host, Transfer-Encoding, size limits, protocol version).
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/http/conn.hpp"

namespace pellor::http::conn {

namespace {

namespace bhttp = boost::beast::http;

// Reads a request into plain strings. Beast's own field container throws from inside the
// read for a value longer than 64 KiB, which would leave the connection stranded; here any
// header within the header limit is kept.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, as received
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The parser has already held the length against the body limit.
    if (length) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// True when the request line in `buf` is well formed but names a protocol version other
// than 1.x ("GET / HTTP/2.0"), which the parser reports like any malformed version.
bool OtherMajorVersion(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  auto eol = data.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

// The bytes a Host header may hold: those of a host name, an IP literal with zone, and a port.
bool ValidHost(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The canned answer for a failed read, or "" when there is nobody to answer (timeout,
// reset, end of stream, closed by the server).
std::string ReadFailure(const boost::system::error_code& ec, const beast::flat_buffer& buf) {
  if (ec == bhttp::error::header_limit) return PlainErrorResponse(431);
  if (ec == bhttp::error::body_limit) return PlainErrorResponse(413);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (ec == bhttp::error::bad_version && OtherMajorVersion(buf)) {
    return PlainErrorResponse(505, "unsupported protocol version");
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return PlainErrorResponse(400);
  }
  return {};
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
  if (codings > 1 || (codings == 1 && !EqualFoldAscii(TrimOws(coding), "chunked"))) {
    // Only a body sent in chunks is understood: with any other coding its length is
    // unknown, and guessing would let the rest of the body pass for a next request.
    return PlainErrorResponse(501, {}, "Unsupported transfer encoding");
  }
  return {};
}

ReadResult Refuse(std::string text) {
  ReadResult r;
  r.refusal = std::move(text);
  return r;
}

}  // namespace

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
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, body.empty() ? std::string_view(status) : body);
}

net::awaitable<ReadResult> ReadRequest(beast::tcp_stream& s, beast::flat_buffer& buf,
                                       const ServerOptions& opts, Clock::time_point start) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser.body_limit(opts.max_body_bytes);

  s.expires_at(start + std::min(opts.read_header_timeout, opts.read_timeout));
  if (auto [ec, n] = co_await bhttp::async_read_header(s, buf, parser, kTok); ec) {
    co_return Refuse(ReadFailure(ec, buf));
  }
  const int version = parser.version;
  if (version / 10 != 1) co_return Refuse(PlainErrorResponse(505, "unsupported protocol version"));

  ReadResult out;
  out.http11 = version >= 11;
  Request& req = out.request.emplace();
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.proto_major = 1;
  req.proto_minor = version % 10;
  out.star = req.target == "*";
  if (!out.star && !ParseTarget(req.target, req)) co_return Refuse(PlainErrorResponse(400));
  if (std::string refusal = CheckFraming(parser, out.http11); !refusal.empty()) {
    co_return Refuse(std::move(refusal));
  }

  bool expect_continue = false;
  for (auto& [name, value] : parser.fields) {
    if (EqualFoldAscii(name, "Host")) {
      if (req.host.empty()) req.host = std::move(value);
      continue;
    }
    if (out.http11 && EqualFoldAscii(name, "Expect") && EqualFoldAscii(TrimOws(value), "100-continue")) {
      expect_continue = true;
    }
    req.header.Add(name, std::move(value));
  }

  if (!parser.is_done()) {
    if (expect_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      s.expires_after(opts.write_timeout);
      if (auto [ec, n] = co_await net::async_write(s, net::buffer(kContinue), kTok); ec) co_return Refuse({});
    }
    s.expires_at(start + opts.read_timeout);
    if (auto [ec, n] = co_await bhttp::async_read(s, buf, parser, kTok); ec) {
      co_return Refuse(ReadFailure(ec, buf));
    }
  }
  req.body = std::move(parser.body);
  out.keep_alive = parser.keep_alive();
  co_return out;
}

}  // namespace pellor::http::conn
