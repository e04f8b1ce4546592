#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/http/internal.hpp"

namespace pellor::http {

const errors::Error ErrServerClosed = errors::Error::Sentinel("http: Server closed");
const errors::Error ErrBodyNotAllowed =
    errors::Error::Sentinel("http: request method or response status code does not allow body");
const errors::Error ErrContentLength =
    errors::Error::Sentinel("http: wrote more than the declared Content-Length");

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorLog = std::function<void(std::string_view)>;

constexpr auto kTok = net::as_tuple(net::use_awaitable);
// A connection that has sent nothing yet is left alone this long by Shutdown, so that a
// request already on its way is still served.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kFileChunk = 64 * 1024;

void Log(const ErrorLog& log, std::string_view line) {
  if (log) log(line);
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second per thread.
std::string_view DateNow() {
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    auto r = fmt::format_to_n(buf, sizeof buf, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                              kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                              tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = r.size;
    cached = now;
  }
  return {buf, len};
}

using internal::BodyAllowed;

bool ValidFieldName(std::string_view k) { return internal::IsToken(k); }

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

// True when one of the comma-separated elements of `values` equals `token` (ASCII case
// folded), as in "Connection: keep-alive, close".
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = TrimOws(v.substr(0, comma));
      if (EqualFoldAscii(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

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
    std::string cleaned(TrimOws(std::string_view(out).substr(start)));
    out.resize(start);
    out += cleaned;
  }
  out += "\r\n";
}

void AppendHeader(std::string& out, const Header& h) {
  for (const auto& [key, values] : h) {
    if (!ValidFieldName(key)) continue;
    for (const auto& v : values) AppendField(out, key, v);
  }
}

// The answer the server writes itself when a request cannot be read. The status line and
// the body read "400 Bad Request", both followed by ": detail" when there is one; `body`,
// when set, replaces the body only.
std::string PlainErrorResponse(int code, std::string_view detail = {}, std::string_view body = {}) {
  std::string status = fmt::format("{} {}", code, StatusText(code));
  if (!detail.empty()) status = fmt::format("{}: {}", status, detail);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, body.empty() ? std::string_view(status) : body);
}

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

std::string FormatHostPort(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", v6.to_v4().to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return errors::ErrnoText(ec.value());
  }
  return ec.message();
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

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

// The bytes a Host header may hold: those of a host name, an IP literal with zone, and a port.
bool ValidHost(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A piece of an open file inside the body, placed after `mem_offset` buffered bytes.
struct FilePiece {
  std::size_t mem_offset;
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset;
  std::uint64_t length;
};

// Reads up to `n` bytes at `offset` (fewer only at end of file or on error).
std::size_t PreadFull(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The server's ResponseWriter: holds the whole answer until the handler returns, then the
// connection serializes it with exact lengths.
class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(bool head, bool http11, const ErrorLog* log)
      : head_(head), http11_(http11), log_(log) {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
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
    sent_ = header_;
    if (sent_.Has("Content-Length")) {
      std::string cl = sent_.Get("Content-Length");
      std::string_view t = TrimOws(cl);
      std::uint64_t v = 0;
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

  WriteResult Write(std::string_view data) override {
    if (auto err = BeforeWrite(data.size())) return {0, std::move(err)};
    if (!head_) {
      body_.append(data);
    } else if (body_.size() < kSniffLen) {
      body_.append(data.substr(0, kSniffLen - body_.size()));
    }
    written_ += data.size();
    return {data.size(), std::nullopt};
  }

  WriteResult WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                             std::uint64_t length) override {
    if (auto err = BeforeWrite(length)) return {0, std::move(err)};
    if (length > 0) pieces_.push_back({body_.size(), std::move(file), offset, length});
    written_ += length;
    return {static_cast<std::size_t>(length), std::nullopt};
  }

  // After the handler: the status line and header block. `close` says the connection ends
  // after this answer (the request asked for it, or the server is stopping); it comes back
  // true as well when the handler asked for it or left the body short of its declared length.
  std::string Finish(bool& close, bool keep_alive_requested) {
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
        add_close = http11_;
      }
    } else if (!http11_ && keep_alive_requested && !h.Has("Connection")) {
      add_keep_alive = true;
    }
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
    if (body_ok && declared_ < 0 && !(head_ && written_ == 0)) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", written_);
    }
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

  bool head() const { return head_; }
  const std::string& body() const { return body_; }
  const std::vector<FilePiece>& pieces() const { return pieces_; }
  std::uint64_t written() const { return written_; }

 private:
  std::optional<errors::Error> BeforeWrite(std::uint64_t n) {
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + n > static_cast<std::uint64_t>(declared_)) return ErrContentLength;
    return std::nullopt;
  }

  // The first bytes of the body in order, buffered bytes and file pieces interleaved.
  std::string SniffPrefix() const {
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
      std::size_t old = out.size();
      out.resize(old + want);
      out.resize(old + PreadFull(p.file->fd(), out.data() + old, want, p.offset));
    }
    take_mem(body_.size());
    return out;
  }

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

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor afterwards.
template <typename F>
auto RunOnPool(net::thread_pool& pool, F f) {
  return net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&pool](auto handler, F fn) {
        net::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
          fn();
          auto ex = net::get_associated_executor(h);
          net::post(ex, std::move(h));
        });
      },
      net::use_awaitable, std::move(f));
}

enum class ConnState { New, Idle, Active };

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}

  // Closes the socket; pending operations finish with an error. Runs on the stream's executor.
  void Abort() {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  beast::tcp_stream stream;
  std::string remote;
  Clock::time_point accepted = Clock::now();
  ConnState state = ConnState::New;  // touched on the stream's executor only

  std::mutex stop_mu;
  std::optional<std::stop_source> stop;  // the running request's, if any
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  net::io_context accept_ctx{1};
  std::optional<tcp::acceptor> acceptor;
  std::string bound;

  std::vector<std::unique_ptr<net::io_context>> io_ctxs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::unique_ptr<net::thread_pool> pool;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards conns, serving, serve_err and the listener's closing
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool serving = false;
  bool listener_closed = false;
  std::optional<errors::Error> serve_err;

  bool Stopping() const { return shutting_down.load(std::memory_order_acquire); }

  // Starts the I/O threads and the blocking pool; fails only when the system refuses.
  errors::Result<void> StartThreads() try {
    if (!io_threads.empty()) return {};
    std::size_t n = opts.io_threads ? opts.io_threads : std::max(1u, std::thread::hardware_concurrency());
    std::size_t nb = opts.blocking_threads ? opts.blocking_threads
                                           : 4 * std::max(1u, std::thread::hardware_concurrency());
    pool = std::make_unique<net::thread_pool>(nb);
    for (std::size_t i = 0; i < n; ++i) {
      io_ctxs.push_back(std::make_unique<net::io_context>(1));
      guards.push_back(net::make_work_guard(*io_ctxs.back()));
      // A context sets up its descriptors (epoll, wake-up, timers) on first use, which would
      // otherwise be the accept of its first connection: when descriptors have run out just
      // then, the failure would end the accept loop instead of being waited out.
      tcp::socket warm_up(*io_ctxs.back());
    }
    for (std::size_t i = 0; i < n; ++i) {
      io_threads.emplace_back([ctx = io_ctxs[i].get(), this] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            Log(opts.error_log, fmt::format("http: I/O thread: {}", e.what()));
          }
        }
      });
    }
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error(fmt::format("http: start I/O threads: {}", e.what())));
  }

  // Closes the listener from any thread.
  void CloseListener() {
    std::lock_guard lock(mu);
    if (listener_closed || !acceptor) return;
    listener_closed = true;
    if (serving) {
      net::post(accept_ctx, [this] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
    } else {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }

  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

  net::awaitable<void> AcceptLoop();
  net::awaitable<void> ServeConn(std::shared_ptr<Conn> c);
  net::awaitable<void> WriteAndLinger(Conn& c, std::string text);
  net::awaitable<bool> WriteResponse(Conn& c, const std::string& head, const ConnResponseWriter& w);
  void WatchPeer(const std::shared_ptr<Conn>& c, std::shared_ptr<bool> active, std::stop_source ss);
};

net::awaitable<void> Server::Impl::AcceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  net::steady_timer backoff(accept_ctx);
  for (;;) {
    auto& ctx = *io_ctxs[next++ % io_ctxs.size()];
    auto [ec, sock] = co_await acceptor->async_accept(ctx, kTok);
    if (ec) {
      if (Stopping() || ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      int e = ec.value();
      if (e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        Log(opts.error_log, fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", bound,
                                        ErrorText(ec), DurationText(delay)));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTok);
        continue;
      }
      std::lock_guard lock(mu);
      serve_err = errors::Error(fmt::format("accept tcp {}: {}", bound, ErrorText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Keep-alive probes find peers that vanished without a word (also while a handler runs).
    sock.set_option(net::socket_base::keep_alive(true), ignored);
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    auto remote = sock.remote_endpoint(ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    c->remote = FormatHostPort(remote);
    {
      std::lock_guard lock(mu);
      if (closed.load()) {
        c->Abort();
        continue;
      }
      conns.insert(c);
    }
    net::co_spawn(ctx.get_executor(), ServeConn(c), [this, c](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          Log(opts.error_log, fmt::format("http: connection {}: {}", c->remote, e.what()));
        } catch (...) {
        }
        c->Abort();
      }
      Forget(c);
    });
  }
}

// Writes a canned answer, then closes in a way that lets the client read it: the sending
// side is shut first and anything the client still sends is read and dropped for a moment.
net::awaitable<void> Server::Impl::WriteAndLinger(Conn& c, std::string text) {
  c.stream.expires_after(opts.write_timeout);
  auto [ec, n] = co_await net::async_write(c.stream, net::buffer(text), kTok);
  (void)n;
  if (ec) co_return;
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(std::chrono::milliseconds(500));
  char scratch[4096];
  std::size_t total = 0;
  while (total < (256u << 10)) {
    auto [rec, got] = co_await c.stream.async_read_some(net::buffer(scratch), kTok);
    if (rec) break;
    total += got;
  }
}

net::awaitable<bool> Server::Impl::WriteResponse(Conn& c, const std::string& head,
                                                 const ConnResponseWriter& w) {
  c.stream.expires_after(opts.write_timeout);
  if (w.head() || (w.pieces().empty())) {
    std::array<net::const_buffer, 2> bufs{net::buffer(head),
                                          w.head() ? net::const_buffer() : net::buffer(w.body())};
    auto [ec, n] = co_await net::async_write(c.stream, bufs, kTok);
    (void)n;
    co_return !ec;
  }
  const std::string& body = w.body();
  std::size_t mem = 0;
  {
    auto [ec, n] = co_await net::async_write(c.stream, net::buffer(head), kTok);
    (void)n;
    if (ec) co_return false;
  }
  std::string chunk;
  for (const auto& p : w.pieces()) {
    if (p.mem_offset > mem) {
      auto [ec, n] = co_await net::async_write(c.stream, net::buffer(body.data() + mem, p.mem_offset - mem), kTok);
      (void)n;
      if (ec) co_return false;
      mem = p.mem_offset;
    }
    std::uint64_t done = 0;
    chunk.resize(kFileChunk);
    while (done < p.length) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, p.length - done));
      std::size_t got = PreadFull(p.file->fd(), chunk.data(), want, p.offset + done);
      if (got == 0) {
        // The file shrank: the promised length cannot be kept, so the connection must end.
        Log(opts.error_log, fmt::format("http: short file read while serving {}", c.remote));
        co_return false;
      }
      auto [ec, n] = co_await net::async_write(c.stream, net::buffer(chunk.data(), got), kTok);
      (void)n;
      if (ec) co_return false;
      done += got;
    }
  }
  if (body.size() > mem) {
    auto [ec, n] = co_await net::async_write(c.stream, net::buffer(body.data() + mem, body.size() - mem), kTok);
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// While a handler runs on the blocking pool, watch the socket: end of stream or an error
// means the client is gone, and the request's stop token fires.
void Server::Impl::WatchPeer(const std::shared_ptr<Conn>& c, std::shared_ptr<bool> active,
                             std::stop_source ss) {
  c->stream.socket().async_wait(
      tcp::socket::wait_read, [this, c, active, ss](boost::system::error_code ec) mutable {
        if (!*active) return;
        if (ec) {
          if (ec != net::error::operation_aborted) ss.request_stop();
          return;
        }
        char b;
        ssize_t n = ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
          ss.request_stop();
        } else if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            WatchPeer(c, std::move(active), std::move(ss));
          } else {
            ss.request_stop();
          }
        }
        // Data waiting (a pipelined request) ends the watch: it is read after this answer.
      });
}

net::awaitable<void> Server::Impl::ServeConn(std::shared_ptr<Conn> cp) {
  Conn& c = *cp;
  auto& s = c.stream;
  beast::flat_buffer buf;
  bool first = true;
  const std::chrono::milliseconds header_to = std::min(opts.read_header_timeout, opts.read_timeout);

  for (;;) {
    if (Stopping()) break;
    // Wait for the first byte of the next request. Idle connections sit here.
    Clock::time_point start;
    if (buf.size() == 0) {
      // A large request leaves a large buffer behind; idle connections should not keep it.
      if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
      c.state = first ? ConnState::New : ConnState::Idle;
      if (first) {
        s.expires_at(c.accepted + header_to);
      } else {
        s.expires_after(opts.idle_timeout);
      }
      auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTok);
      if (ec) break;
      buf.commit(n);
      start = first ? c.accepted : Clock::now();
    } else {
      start = Clock::now();
    }
    c.state = ConnState::Active;
    first = false;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opts.max_body_bytes);

    auto read_failed = [&](const boost::system::error_code& ec) -> std::optional<std::string> {
      if (ec == bhttp::error::header_limit) return PlainErrorResponse(431);
      if (ec == bhttp::error::body_limit) return PlainErrorResponse(413);
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
      if (ec == bhttp::error::bad_version && OtherMajorVersion(buf)) {
        return PlainErrorResponse(505, "unsupported protocol version");
      }
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        return PlainErrorResponse(400);
      }
      return std::nullopt;  // timeout, reset, closed by the server
    };

    s.expires_at(start + header_to);
    {
      auto [ec, n] = co_await bhttp::async_read_header(s, buf, parser, kTok);
      (void)n;
      if (ec) {
        if (auto text = read_failed(ec)) co_await WriteAndLinger(c, std::move(*text));
        break;
      }
    }
    const int version = parser.version;
    if (version / 10 != 1) {
      co_await WriteAndLinger(c, PlainErrorResponse(505, "unsupported protocol version"));
      break;
    }
    bool http11 = version >= 11;

    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.proto_major = 1;
    req.proto_minor = version % 10;
    req.remote_addr = c.remote;
    bool star = req.target == "*";
    if (!star) {
      if (!ParseTarget(req.target, req)) {
        co_await WriteAndLinger(c, PlainErrorResponse(400));
        break;
      }
    }

    std::size_t hosts = 0, codings = 0;
    std::string_view host, coding;
    for (const auto& [name, value] : parser.fields) {
      if (EqualFoldAscii(name, "Host") && hosts++ == 0) host = value;
      if (EqualFoldAscii(name, "Transfer-Encoding") && codings++ == 0) coding = value;
    }
    std::optional<std::string> refusal;
    if (hosts > 1) {
      refusal = PlainErrorResponse(400, "too many Host headers");
    } else if (http11 && hosts == 0) {
      refusal = PlainErrorResponse(400, "missing required Host header");
    } else if (!ValidHost(host)) {
      refusal = PlainErrorResponse(400, "malformed Host header");
    } else if (codings > 1 || (codings == 1 && !EqualFoldAscii(TrimOws(coding), "chunked"))) {
      // Only a body sent in chunks is understood: with any other coding its length is
      // unknown, and guessing would let the rest of the body pass for a next request.
      refusal = PlainErrorResponse(501, {}, "Unsupported transfer encoding");
    }
    if (refusal) {
      co_await WriteAndLinger(c, std::move(*refusal));
      break;
    }

    bool expect_continue = false;
    for (auto& [name, value] : parser.fields) {
      if (EqualFoldAscii(name, "Host")) {
        if (req.host.empty()) req.host = std::move(value);
        continue;
      }
      if (http11 && EqualFoldAscii(name, "Expect") && EqualFoldAscii(TrimOws(value), "100-continue")) {
        expect_continue = true;
      }
      req.header.Add(name, std::move(value));
    }

    if (!parser.is_done()) {
      if (expect_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        s.expires_after(opts.write_timeout);
        auto [ec, n] = co_await net::async_write(s, net::buffer(kContinue), kTok);
        (void)n;
        if (ec) break;
      }
      s.expires_at(start + opts.read_timeout);
      auto [ec, n] = co_await bhttp::async_read(s, buf, parser, kTok);
      (void)n;
      if (ec) {
        if (auto text = read_failed(ec)) co_await WriteAndLinger(c, std::move(*text));
        break;
      }
    }
    req.body = std::move(parser.body);
    bool keep_alive_requested = parser.keep_alive();

    std::stop_source ss;
    {
      std::lock_guard lock(c.stop_mu);
      c.stop = ss;
    }
    if (closed.load()) ss.request_stop();
    req.context.set_stop_token(ss.get_token());

    ConnResponseWriter w(req.method == "HEAD", http11, &opts.error_log);
    std::optional<std::string> failure;
    auto run = [&] {
      try {
        if (star) {
          if (req.method == "OPTIONS") {
            w.Header().Set("Content-Length", "0");
            w.WriteHeader(200);
          } else {
            if (http11) w.Header().Set("Connection", "close");
            w.WriteHeader(400);
          }
        } else if (opts.handler) {
          opts.handler(w, req);
        } else {
          NotFound(w, req);
        }
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
    };
    bool blocking = false;
    if (opts.blocking && !star) {
      try {
        blocking = opts.blocking(req);
      } catch (...) {
        blocking = true;
      }
    }
    if (blocking) {
      auto active = std::make_shared<bool>(true);
      WatchPeer(cp, active, ss);
      co_await RunOnPool(*pool, run);
      *active = false;
      boost::system::error_code ignored;
      s.socket().cancel(ignored);
    } else {
      run();
    }
    {
      std::lock_guard lock(c.stop_mu);
      c.stop.reset();
    }
    if (closed.load()) break;
    if (failure) {
      Log(opts.error_log, fmt::format("http: panic serving {}: {}", c.remote, *failure));
      break;
    }

    bool close = !keep_alive_requested || Stopping();
    std::string head;
    try {
      head = w.Finish(close, keep_alive_requested);
    } catch (const std::exception& e) {
      Log(opts.error_log, fmt::format("http: panic serving {}: {}", c.remote, e.what()));
      break;
    }
    if (!co_await WriteResponse(c, head, w)) break;
    if (close) break;
  }
  c.Abort();
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Server::~Server() {
  (void)Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->accept_ctx.stop();
  for (auto& g : impl_->guards) g.reset();
  for (auto& ctx : impl_->io_ctxs) ctx->stop();
  for (auto& t : impl_->io_threads) t.join();
  if (impl_->pool) impl_->pool->join();
}

errors::Result<void> Server::Listen() {
  auto& im = *impl_;
  const std::string& addr = im.opts.addr;
  auto fail = [&](std::string reason) {
    return errors::Fail(errors::Error(fmt::format("listen tcp {}: {}", addr, reason)));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
      return fail("unknown port");
    }
  }

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto a = net::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(a, port);
  } else {
    tcp::resolver resolver(im.accept_ctx);
    auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
    if (ec) return fail(fmt::format("lookup {}: no such host", host));
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return fail(fmt::format("lookup {}: no such host", host));
  }

  std::string last_reason;
  for (const auto& ep : candidates) {
    tcp::acceptor acc(im.accept_ctx);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last_reason = fmt::format("socket: {}", ErrorText(ec));
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last_reason = fmt::format("bind: {}", ErrorText(ec));
      if (host.empty() && ec.value() != EADDRINUSE && ec.value() != EACCES) continue;
      return fail(last_reason);
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_reason = fmt::format("listen: {}", ErrorText(ec));
      continue;
    }
    im.bound = FormatHostPort(acc.local_endpoint());
    im.acceptor.emplace(std::move(acc));
    return {};
  }
  return fail(last_reason);
}

std::string Server::ListenAddr() const { return impl_->bound; }

errors::Result<void> Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.Stopping() || im.listener_closed) return errors::Fail(ErrServerClosed);
    if (!im.acceptor) return errors::Fail(errors::Error("http: Serve called before Listen"));
    if (im.serving) return errors::Fail(errors::Error("http: Serve called twice"));
    if (auto st = im.StartThreads(); !st) return st;
    im.serving = true;
  }
  net::co_spawn(im.accept_ctx, im.AcceptLoop(), [&im](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::lock_guard lock(im.mu);
      im.serve_err = errors::Error(fmt::format("http: accept loop: {}", e.what()));
    } catch (...) {
    }
  });
  im.accept_ctx.run();
  std::lock_guard lock(im.mu);
  if (im.serve_err && !im.Stopping()) return errors::Fail(*im.serve_err);
  return errors::Fail(ErrServerClosed);
}

errors::Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& im = *impl_;
  im.shutting_down.store(true, std::memory_order_release);
  im.CloseListener();
  std::unique_lock lock(im.mu);
  for (;;) {
    auto now = Clock::now();
    for (const auto& c : im.conns) {
      net::post(c->stream.get_executor(), [c, now] {
        if (c->state == ConnState::Idle || (c->state == ConnState::New && now - c->accepted >= kNewConnGrace)) {
          c->Abort();
        }
      });
    }
    auto wake = std::min(deadline, now + std::chrono::milliseconds(100));
    im.cv.wait_until(lock, wake, [&] { return im.conns.empty(); });
    if (im.conns.empty()) return {};
    if (Clock::now() >= deadline) return errors::Fail(errors::Error("context deadline exceeded"));
  }
}

errors::Result<void> Server::Close() {
  auto& im = *impl_;
  im.closed.store(true);
  im.shutting_down.store(true, std::memory_order_release);
  im.CloseListener();
  std::lock_guard lock(im.mu);
  for (const auto& c : im.conns) {
    // The socket goes first, so that a handler woken by its stop token finds it closed.
    net::post(c->stream.get_executor(), [c] { c->Abort(); });
    std::lock_guard stop_lock(c->stop_mu);
    if (c->stop) c->stop->request_stop();
  }
  return {};
}

}  // namespace pellor::http
