// The server's ResponseWriter and the writing of an answer: status line, header block with
// the lines the server adds itself, then the body with its file pieces.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "platform/http/conn.hpp"
#include "platform/http/internal.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::http::conn {

namespace {

using internal::BodyAllowed;

// Cap on the body bytes handed to type detection. For HEAD it also caps what Write keeps in body_,
// since only the guess needs them.
constexpr std::size_t kSniffLen = 512;

// The Date line's value for now, formatted once per second per thread.
const std::string& DateNow() {
  // Being per thread, the cache needs no lock. The returned reference is to this thread's string,
  // which a call in a later second overwrites, so use or copy it at once, as Finish does.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = timefmt::FormatHTTPDate(timefmt::Instant::FromTimespec(now, 0));
    cached = now;
  }
  return text;
}

bool ValidFieldName(std::string_view k) { return internal::IsToken(k); }

// True when one of the comma-separated elements of `values` equals `token` (ASCII case
// folded), as in "Connection: keep-alive, close".
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      auto comma = v.find(',');
      // With no comma left, find gives npos and substr takes the whole rest. "keep-alive, close"
      // yields "keep-alive", then " close", which trims to "close".
      std::string_view part = TrimOws(v.substr(0, comma));
      if (EqualFoldAscii(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The code is padded to three digits. Where StatusText has no phrase, the number stands in for it:
// 799 would give "HTTP/1.1 799 status code 799".
void AppendStatusLine(std::string& out, bool http11, int code) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  fmt::format_to(std::back_inserter(out), "{:03} ", code);
  std::string_view text = StatusText(code);
  if (text.empty()) {
    fmt::format_to(std::back_inserter(out), "status code {}", code);
  } else {
    out += text;
  }
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  std::size_t start = out.size();
  out += TrimOws(value);
  // A value may not break the header block: line breaks become spaces, then the value is
  // trimmed again.
  bool changed = false;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') {
      out[i] = ' ';
      changed = true;
    }
  }
  if (changed) {
    // The copy is needed because the trimmed view points into the very bytes of `out` that the
    // resize drops.
    std::string cleaned(TrimOws(std::string_view(out).substr(start)));
    out.resize(start);
    out += cleaned;
  }
  out += "\r\n";
}

void AppendHeader(std::string& out, const Header& h) {
  for (const auto& [key, values] : h) {
    // A name that is no token loses its whole entry. An entry with no values (SetNil) passes this
    // test but writes no line, as the inner loop never runs.
    if (!ValidFieldName(key)) continue;
    for (const auto& v : values) AppendField(out, key, v);
  }
}

// Reads up to `n` bytes at `offset` (fewer only at end of file or on error).
std::size_t PreadFull(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own position alone, so several ranges of one open file can be
    // read without disturbing each other.
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

// The range check comes first, so a bad code throws even after the header was written. A final
// status freezes the headers; a 1xx other than 101 leaves the writer open for the final one.
void ConnResponseWriter::WriteHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  if (wrote_header_) {
    Log(*log_, "http: superfluous response.WriteHeader call");
    return;
  }
  if (status >= 100 && status <= 199 && status != 101) {
    // Informational answers go out ahead of the final one, with the headers set so far.
    if (http11_) {
      // Only buffered here: Finish puts this text before the final status line. header_ is not
      // moved, so the same fields appear again in the final answer. An HTTP/1.0 client gets no
      // such answer.
      AppendStatusLine(informational_, true, status);
      for (const auto& [key, values] : header_) {
        if (key == "Content-Length" || key == "Transfer-Encoding" || !ValidFieldName(key)) continue;
        for (const auto& v : values) AppendField(informational_, key, v);
      }
      informational_ += "\r\n";
    }
    return;
  }
  wrote_header_ = true;
  status_ = status;
  // Moving the map away is what makes later handler changes ineffective: Finish reads only sent_,
  // while header_ restarts empty.
  sent_ = std::move(header_);
  header_ = {};
  header_moved_ = true;
  if (sent_.Has("Content-Length")) {
    std::string cl = sent_.Get("Content-Length");
    std::string_view t = TrimOws(cl);
    std::uint64_t v = 0;
    // The number must use up the whole value: "12abc" stops before the end and is refused, as is
    // "-5". The upper bound keeps it within the signed declared_, where a negative value means no
    // length was declared.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size() &&
        v <= static_cast<std::uint64_t>(INT64_MAX)) {
      declared_ = static_cast<std::int64_t>(v);
    } else {
      Log(*log_, fmt::format("http: invalid Content-Length of \"{}\"", cl));
      sent_.Del("Content-Length");
    }
  }
}

// For HEAD the bytes past the sniffing prefix are dropped, but written_ still counts them, so
// Finish can state the length a GET would have.
WriteResult ConnResponseWriter::Write(std::string_view data) {
  if (auto err = BeforeWrite(data.size())) return {0, std::move(err)};
  if (!head_) {
    body_.append(data);
  } else if (body_.size() < kSniffLen) {
    body_.append(data.substr(0, kSniffLen - body_.size()));
  }
  written_ += data.size();
  return {data.size(), std::nullopt};
}

WriteResult ConnResponseWriter::WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                                               std::uint64_t length) {
  if (auto err = BeforeWrite(length)) return {0, std::move(err)};
  // The piece remembers where in body_ it belongs. Write of 100 bytes, a file range of 5000, then
  // Write of 20 leaves 120 bytes in body_ and a piece at 100, so the file goes out between bytes
  // 100 and 101. The shared pointer keeps the descriptor open until then.
  if (length > 0) pieces_.push_back({body_.size(), std::move(file), offset, length});
  written_ += length;
  return {static_cast<std::size_t>(length), std::nullopt};
}

WriteResult ConnResponseWriter::WriteShared(std::shared_ptr<const std::string> data) {
  // A HEAD answer keeps only what sniffing needs, as Write does.
  if (head_ || data->size() < 256) return Write(*data);
  if (auto err = BeforeWrite(data->size())) return {0, std::move(err)};
  // Taken before `data` is moved into the piece, because the count is still needed afterwards.
  const std::size_t n = data->size();
  pieces_.push_back({body_.size(), nullptr, 0, n, std::move(data)});
  written_ += n;
  return {n, std::nullopt};
}

// Looks at the map that currently holds the headers: sent_ once WriteHeader has moved them,
// header_ before.
bool ConnResponseWriter::ClosesConnection() const {
  return HasToken((wrote_header_ ? sent_ : header_).Values("Connection"), "close");
}

// Returns the complete head, buffered 1xx answers included, and leaves the body to WriteResponse.
// `close` works both ways: the caller may pass true, and Finish sets it when the handler asked for
// it or the body misses its declared length.
std::string ConnResponseWriter::Finish(bool& close, bool keep_alive_requested) {
  if (!wrote_header_) WriteHeader(200);
  http::Header& h = sent_;
  bool body_ok = BodyAllowed(status_);
  bool has_type = h.Has("Content-Type");
  if (!body_ok) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    if (status_ == 304) {
      h.Del("Content-Type");
      has_type = false;
    }
    // Without a body the declared length must not count, or the comparison with written_ below
    // would close the connection.
    declared_ = -1;
  } else {
    // Every answer is framed by Content-Length.
    h.Del("Transfer-Encoding");
  }

  bool handler_close = HasToken(h.Values("Connection"), "close");
  if (handler_close) close = true;
  bool add_close = false;
  bool add_keep_alive = false;
  if (close) {
    if (!handler_close) {
      h.Del("Connection");
      // Replaces whatever other Connection value the handler set. HTTP/1.0 closes by default and
      // needs no line; for the same reason keeping it open must be stated there.
      add_close = http11_;
    }
  } else if (!http11_ && keep_alive_requested && !h.Has("Connection")) {
    add_keep_alive = true;
  }
  // With 100 bytes declared and 60 written, the client would take the next answer's first 40 bytes
  // as the rest of this body, so the connection cannot be reused. HEAD sends no body and is
  // exempt.
  if (declared_ >= 0 && !head_ && static_cast<std::uint64_t>(declared_) != written_) close = true;

  std::string out;
  out.reserve(256 + informational_.size());
  out += informational_;
  AppendStatusLine(out, http11_, status_);
  AppendHeader(out, h);
  if (!h.Has("Date")) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  // A HEAD handler that wrote nothing may simply have skipped the body, so a length of 0 could
  // contradict GET.
  if (body_ok && declared_ < 0 && !(head_ && written_ == 0)) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", written_);
  }
  // Encoded bytes would reveal the compression format, not the type of the content. A nil
  // Content-Type counts as present and stops the guess too.
  if (body_ok && !has_type && written_ > 0 && h.Get("Content-Encoding").empty()) {
    out += "Content-Type: ";
    out += DetectContentType(SniffPrefix());
    out += "\r\n";
  }
  if (add_close) out += "Connection: close\r\n";
  if (add_keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

std::optional<errors::Error> ConnResponseWriter::BeforeWrite(std::uint64_t n) {
  // Must run first: it sets the status_ and declared_ that the next checks read.
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  // A write that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes fail and none is kept.
  if (declared_ >= 0 && written_ + n > static_cast<std::uint64_t>(declared_)) return ErrContentLength;
  return std::nullopt;
}

// Rebuilds the first bytes of the body in sending order. With 100 bytes in memory before a
// 5000-byte file piece, it takes those 100 and then 412 from the file.
std::string ConnResponseWriter::SniffPrefix() const {
  std::string out;
  std::size_t mem = 0;
  auto take_mem = [&](std::size_t upto) {
    upto = std::min(upto, body_.size());
    if (upto > mem && out.size() < kSniffLen) {
      out.append(body_, mem, std::min(upto - mem, kSniffLen - out.size()));
    }
    mem = std::max(mem, upto);
  };
  for (const auto& p : pieces_) {
    take_mem(p.mem_offset);
    if (out.size() >= kSniffLen) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.length, kSniffLen - out.size()));
    if (p.text) {
      out.append(*p.text, 0, want);
      continue;
    }
    std::size_t old = out.size();
    out.resize(old + want);
    // Cuts the string back to what was really read, so a file that ends early leaves no zero bytes
    // for the detection.
    out.resize(old + PreadFull(p.file->fd(), out.data() + old, want, p.offset));
  }
  take_mem(body_.size());
  return out;
}

namespace {

// Either of the last two ends the connection; kShort is separate so that WriteResponse can log it.
enum class Sent { kOk, kShort, kFailed };

// Sends `length` bytes of `fd` from `offset` straight from the file (sendfile), waiting for
// room in the socket as needed, until `deadline`. kShort when the file ends first.
net::awaitable<Sent> SendFileRange(beast::tcp_stream& s, int fd, std::uint64_t offset, std::uint64_t length,
                                   Clock::time_point deadline) {
  auto& sock = s.socket();
  boost::system::error_code ec;
  // On a blocking socket sendfile would hold up the thread. In this mode a full socket gives
  // EAGAIN, and the coroutine can wait instead.
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) co_return Sent::kFailed;
  std::optional<net::steady_timer> timer;
  while (length > 0) {
    off_t off = static_cast<off_t>(offset);
    // Each call asks for at most 1 GiB. The position is passed in `off`, so the descriptor's own
    // is unused, and progress is counted from the return value.
    const ssize_t n = ::sendfile(sock.native_handle(), fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return Sent::kShort;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file that cannot be sent that way: through memory.
      std::string chunk(64 * 1024, '\0');
      // Continues from the current offset and length, so bytes already sent are not repeated.
      while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length));
        const std::size_t got = PreadFull(fd, chunk.data(), want, offset);
        if (got == 0) co_return Sent::kShort;
        auto [wec, wn] = co_await net::async_write(s, net::buffer(chunk.data(), got), kTok);
        if (wec) co_return Sent::kFailed;
        offset += got;
        length -= got;
      }
      co_return Sent::kOk;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Sent::kFailed;
    if (!timer) {
      // The stream's own timeout covers only its own operations: this one ends the wait.
      timer.emplace(sock.get_executor());
      timer->expires_at(deadline);
      // The timer is made once and holds an absolute deadline for all waits together. Cancelling
      // the socket makes the pending wait fail, which ends in kFailed. When the function returns
      // first, destroying the timer passes an error here and nothing is cancelled.
      timer->async_wait([&sock](boost::system::error_code tec) {
        if (!tec) {
          boost::system::error_code ignored;
          sock.cancel(ignored);
        }
      });
    }
    auto [wec] = co_await sock.async_wait(net::socket_base::wait_write, kTok);
    if (wec) co_return Sent::kFailed;
  }
  co_return Sent::kOk;
}

}  // namespace

// True only when the whole answer was handed to the socket. After false the client may hold part
// of it, so nothing further can be sent on this connection. `head` and `w` must outlive the call,
// as the buffers refer to them without copying.
net::awaitable<bool> WriteResponse(beast::tcp_stream& s, std::chrono::milliseconds timeout,
                                   const std::string& head, const ConnResponseWriter& w,
                                   const ErrorLog& log, std::string_view remote) {
  s.expires_after(timeout);
  if (w.head() || w.pieces().empty()) {
    std::array<net::const_buffer, 2> bufs{net::buffer(head),
                                          w.head() ? net::const_buffer() : net::buffer(w.body())};
    auto [ec, n] = co_await net::async_write(s, bufs, kTok);
    co_return !ec;
  }
  const auto deadline = Clock::now() + timeout;
  // Memory goes out in one gathered write each time a file piece comes (with "more to
  // follow", so that it can share a packet with the file's first bytes) and at the end.
  boost::container::small_vector<net::const_buffer, 8> bufs;
  bufs.push_back(net::buffer(head));
  // Sends and then empties `bufs`. The direct sendmsg is only an attempt: a full socket counts as
  // 0 bytes sent, and async_write delivers what is left.
  auto flush = [&](bool more) -> net::awaitable<bool> {
    if (bufs.empty()) co_return true;
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    std::size_t sent = 0;
    if (more && bufs.size() <= 64) {
      iovec iov[64];
      for (std::size_t i = 0; i < bufs.size(); ++i) {
        iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = bufs.size();
      const ssize_t n = ::sendmsg(s.socket().native_handle(), &msg, MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
      sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
    bool ok = true;
    if (sent < total) {
      beast::buffers_suffix<decltype(bufs)> rest(bufs);
      // With buffers of 200 and 1000 bytes and 700 sent, the rest starts 500 bytes into the
      // second.
      rest.consume(sent);
      auto [ec, n] = co_await net::async_write(s, rest, kTok);
      ok = !ec;
    }
    bufs.clear();
    co_return ok;
  };
  const std::string& body = w.body();
  std::size_t mem = 0;
  for (const auto& p : w.pieces()) {
    if (p.mem_offset > mem) {
      bufs.push_back(net::buffer(body.data() + mem, p.mem_offset - mem));
      mem = p.mem_offset;
    }
    if (p.text) {
      bufs.push_back(net::buffer(*p.text));
      continue;
    }
    // sendfile writes straight to the socket, so everything queued before the file must be out
    // first. Shared text only joins the queue and forces no write.
    if (!co_await flush(true)) co_return false;
    switch (co_await SendFileRange(s, p.file->fd(), p.offset, p.length, deadline)) {
      case Sent::kOk:
        break;
      case Sent::kShort:
        // The file shrank: the promised length cannot be kept, so the connection must end.
        Log(log, fmt::format("http: short file read while serving {}", remote));
        co_return false;
      case Sent::kFailed:
        co_return false;
    }
  }
  // The body bytes written after the last piece.
  if (body.size() > mem) bufs.push_back(net::buffer(body.data() + mem, body.size() - mem));
  co_return co_await flush(false);
}

// `text` is taken by value so that it lives in the coroutine's frame for as long as the write
// needs it.
net::awaitable<void> WriteAndLinger(beast::tcp_stream& s, std::chrono::milliseconds timeout, std::string text) {
  s.expires_after(timeout);
  if (auto [ec, n] = co_await net::async_write(s, net::buffer(text), kTok); ec) co_return;
  co_await Linger(s);
}

// Ends the sending side, then reads and discards what the client still sends. Closing a TCP socket
// with unread input can cause a reset, which may destroy the answer before the client has read it.
net::awaitable<void> Linger(beast::tcp_stream& s) {
  boost::system::error_code ignored;
  s.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  // Set once, outside the loop, so 500 ms bounds all the reads together. The loop also stops after
  // 256 KiB, or on the first error or end of stream.
  s.expires_after(std::chrono::milliseconds(500));
  char scratch[4096];
  std::size_t total = 0;
  while (total < (256u << 10)) {
    auto [rec, got] = co_await s.async_read_some(net::buffer(scratch), kTok);
    if (rec) break;
    total += got;
  }
}

}  // namespace pellor::http::conn
