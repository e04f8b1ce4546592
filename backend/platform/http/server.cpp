#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "platform/http/conn.hpp"

namespace pellor::http {

const errors::Error ErrServerClosed = errors::Error::Sentinel("http: Server closed");
const errors::Error ErrBodyNotAllowed =
    errors::Error::Sentinel("http: request method or response status code does not allow body");
const errors::Error ErrContentLength =
    errors::Error::Sentinel("http: wrote more than the declared Content-Length");

namespace {

namespace net = conn::net;
namespace beast = conn::beast;
using conn::Clock;
using conn::ConnResponseWriter;
using conn::kTok;
using conn::Log;
using conn::ReadResult;
using tcp = net::ip::tcp;

// A connection that has sent nothing yet is left alone this long by Shutdown, so that a
// request already on its way is still served.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
// What is read and dropped of a body its handler left unread before the connection takes
// its next request, and how long that may take: a longer rest, or a client slower than
// that, closes the connection after the answer instead.
constexpr std::size_t kDrainBound = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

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

// The CPUs the quota of the cgroup at `dir` and its ancestors allows ("max" allows all),
// rounded up; 0 when there is no quota or it cannot be read.
std::size_t CgroupQuotaCPUs() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line)) {
    if (line.starts_with("0::")) path = line.substr(3);  // the unified (v2) hierarchy
  }
  if (path.empty()) return 0;
  std::size_t best = 0;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      long long q = 0;
      auto [p, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
      if (ec == std::errc() && q > 0) {
        auto cpus = static_cast<std::size_t>((q + period - 1) / period);
        if (best == 0 || cpus < best) best = cpus;
      }
    }
    if (path.empty() || path == "/") break;
    auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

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

// Turns for the heavy requests: at most `limit` hold one at a time; the others wait on a timer
// of their own, without a thread, until a turn is handed to them (or the server closes).
class Turns {
 public:
  explicit Turns(std::size_t limit) : free_(limit) {}

  // True with a turn (give it back with Release); false when the server closed meanwhile.
  net::awaitable<bool> Acquire() {
    auto w = std::make_shared<Waiter>(co_await net::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (free_ > 0) {
        --free_;
        co_return true;
      }
      w->timer.expires_at(net::steady_timer::time_point::max());
      waiting_.push_back(w);
    }
    co_await w->timer.async_wait(kTok);  // ended by Wake
    co_return w->granted;
  }

  void Release() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    Wake(std::move(waiting_.front()), true);
    waiting_.pop_front();
  }

  // Sends every waiter away without a turn; later Acquires fail at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : waiting_) Wake(std::move(w), false);
    waiting_.clear();
  }

 private:
  struct Waiter {
    explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    bool granted = false;
  };
  // A timer is used on its own executor only.
  static void Wake(std::shared_ptr<Waiter> w, bool granted) {
    w->granted = granted;
    net::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  std::mutex mu_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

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

std::size_t UsableCPUs() {
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int c = CPU_COUNT(&set); c > 0) n = static_cast<std::size_t>(c);
  }
  if (std::size_t quota = CgroupQuotaCPUs(); quota > 0 && quota < n) n = quota;
  return n;
}

struct Server::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  ServerOptions opts;
  net::io_context accept_ctx{1};
  std::optional<tcp::acceptor> acceptor;
  std::string bound;

  std::vector<std::unique_ptr<net::io_context>> io_ctxs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  // One per I/O context, always the first of its timers to expire (see StartThreads).
  std::vector<std::unique_ptr<net::steady_timer>> pacers;
  std::vector<std::thread> io_threads;
  std::unique_ptr<net::thread_pool> pool;
  Turns heavy_turns{opts.heavy_limit ? opts.heavy_limit : std::max(1u, std::thread::hardware_concurrency() / 2)};

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards conns, serving, serve_err and the listener's closing
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool serving = false;
  bool listener_closed = false;
  std::optional<errors::Error> serve_err;

  // Serving on a thread of its own (ServeUntilSignal) and the watched signals; guarded by mu.
  std::thread serve_thread;
  std::optional<errors::Result<void>> served;  // Serve's result once it has returned
  std::unique_ptr<net::signal_set> signals;    // on the first I/O context
  int signal_no = 0;                           // the first watched signal that arrived
  std::condition_variable serve_cv;            // served or signal_no set

  bool Stopping() const { return shutting_down.load(std::memory_order_acquire); }

  // Starts the I/O threads and the blocking pool; fails only when the system refuses.
  errors::Result<void> StartThreads() try {
    if (!io_threads.empty()) return {};
    std::size_t n = opts.io_threads ? opts.io_threads : UsableCPUs();
    std::size_t nb = opts.blocking_threads ? opts.blocking_threads : DefaultBlockingThreads();
    pool = std::make_unique<net::thread_pool>(nb);
    for (std::size_t i = 0; i < n; ++i) {
      io_ctxs.push_back(std::make_unique<net::io_context>(1));
      guards.push_back(net::make_work_guard(*io_ctxs.back()));
      // A context sets up its descriptors (epoll, wake-up, timers) on first use, which would
      // otherwise be the accept of its first connection: when descriptors have run out just
      // then, the failure would end the accept loop instead of being waited out.
      tcp::socket warm_up(*io_ctxs.back());
      // The reactor reprograms its timer descriptor whenever a new timer becomes the first to
      // expire, which each connection's read and write timeouts would do on every request.
      // A timer that always expires sooner (and is re-armed each time) keeps them from it.
      pacers.push_back(std::make_unique<net::steady_timer>(*io_ctxs.back()));
      Pace(*pacers.back());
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

  static void Pace(net::steady_timer& t) {
    t.expires_after(std::chrono::milliseconds(250));
    t.async_wait([&t](boost::system::error_code ec) {
      if (!ec) Pace(t);
    });
  }

  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

  net::awaitable<void> AcceptLoop();
  net::awaitable<void> ServeConn(std::shared_ptr<Conn> c);
  net::awaitable<std::optional<Clock::time_point>> AwaitRequest(Conn& c, beast::flat_buffer& buf, bool first);
  net::awaitable<std::optional<std::string>> RunHandler(const std::shared_ptr<Conn>& c, Request& req,
                                                        ConnResponseWriter& w, bool star, bool http11,
                                                        bool must_block);
  net::awaitable<void> AnswerTooLarge(Conn& c, Request& req, bool http11);
  void WatchPeer(const std::shared_ptr<Conn>& c, std::shared_ptr<bool> active, std::stop_source ss);
  void AwaitSignal();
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
// Waits for the first byte of the next request (idle connections sit here); the instant
// the request's timeouts count from, or nothing when the connection is to end.
net::awaitable<std::optional<Clock::time_point>> Server::Impl::AwaitRequest(Conn& c, beast::flat_buffer& buf,
                                                                              bool first) {
  if (buf.size() != 0) co_return Clock::now();  // a pipelined request is already here
  // A large request leaves a large buffer behind; idle connections should not keep it.
  if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
  c.state = first ? ConnState::New : ConnState::Idle;
  if (first) {
    c.stream.expires_at(c.accepted + std::min(opts.read_header_timeout, opts.read_timeout));
  } else {
    c.stream.expires_after(opts.idle_timeout);
  }
  auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(4096), kTok);
  if (ec) co_return std::nullopt;
  buf.commit(n);
  co_return first ? c.accepted : Clock::now();
}

// Runs the handler for `req` inline or, when it may block for long, on the blocking pool
// while the peer is watched. The text of a failure that escaped the handler, if any.
net::awaitable<std::optional<std::string>> Server::Impl::RunHandler(const std::shared_ptr<Conn>& cp, Request& req,
                                                                     ConnResponseWriter& w, bool star, bool http11,
                                                                     bool must_block) {
  std::stop_source ss;
  {
    std::lock_guard lock(cp->stop_mu);
    cp->stop = ss;
  }
  if (closed.load()) ss.request_stop();
  req.context.set_stop_token(ss.get_token());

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
  bool heavy = false;
  if (opts.heavy && !star) {
    try {
      heavy = opts.heavy(req);
    } catch (...) {
      heavy = true;
    }
  }
  if (heavy && !co_await heavy_turns.Acquire()) {
    std::lock_guard lock(cp->stop_mu);
    cp->stop.reset();
    co_return std::nullopt;  // the server closed while the request waited; nothing answers
  }
  bool blocking = must_block || heavy;
  if (!blocking && opts.blocking && !star) {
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
    cp->stream.socket().cancel(ignored);
  } else {
    run();
  }
  if (heavy) heavy_turns.Release();
  {
    std::lock_guard lock(cp->stop_mu);
    cp->stop.reset();
  }
  co_return failure;
}

// Runs on the first I/O context. The first watched signal is noted for ServeUntilSignal; a
// later one gets its default action back and is raised again, which ends the process.
void Server::Impl::AwaitSignal() {
  signals->async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // the server is going away
    bool again = false;
    {
      std::lock_guard lock(mu);
      again = signal_no != 0;
      if (!again) signal_no = sig;
    }
    if (again) {
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      return;
    }
    serve_cv.notify_all();
    AwaitSignal();
  });
}

// The answer to a request whose body is past max_body_bytes; the connection closes after it.
net::awaitable<void> Server::Impl::AnswerTooLarge(Conn& c, Request& req, bool http11) {
  if (!opts.too_large) {
    co_await conn::WriteAndLinger(c.stream, opts.write_timeout, conn::PlainErrorResponse(413));
    co_return;
  }
  ConnResponseWriter w(req.method == "HEAD", http11, &opts.error_log);
  std::string head;
  try {
    opts.too_large(w, req);
    bool close = true;
    head = w.Finish(close, false);
  } catch (const std::exception& e) {
    Log(opts.error_log, fmt::format("http: panic serving {}: {}", c.remote, e.what()));
    co_return;
  }
  if (co_await conn::WriteResponse(c.stream, opts.write_timeout, head, w, opts.error_log, c.remote)) {
    co_await conn::Linger(c.stream);
  }
}

net::awaitable<void> Server::Impl::ServeConn(std::shared_ptr<Conn> cp) {
  Conn& c = *cp;
  beast::flat_buffer buf;
  for (bool first = true; !Stopping(); first = false) {
    auto start = co_await AwaitRequest(c, buf, first);
    if (!start) break;
    c.state = ConnState::Active;
    ReadResult in = co_await conn::ReadRequest(c.stream, buf, opts, *start);
    if (!in.request) {
      if (!in.refusal.empty()) co_await conn::WriteAndLinger(c.stream, opts.write_timeout, std::move(in.refusal));
      break;
    }
    Request& req = *in.request;
    req.remote_addr = c.remote;
    if (in.too_large) {
      co_await AnswerTooLarge(c, req, in.http11);
      break;
    }

    // Gather what the handler will read, so that it need not wait for the client on a thread.
    conn::ConnBody& body = *in.body;
    const Clock::time_point body_deadline = *start + opts.read_timeout;
    std::size_t want = 0;
    if (opts.body_prefetch && !in.star && !body.Complete()) {
      try {
        want = opts.body_prefetch(req);
      } catch (...) {
        want = 0;
      }
    }
    if (want > 0) {
      switch (co_await conn::GatherBody(c.stream, buf, body, want, body_deadline, opts.write_timeout)) {
        case conn::BodyState::kNeedMore:  // gone, or too slow: nobody to answer
          c.Abort();
          co_return;
        case conn::BodyState::kTooLarge:
          co_await AnswerTooLarge(c, req, in.http11);
          c.Abort();
          co_return;
        case conn::BodyState::kMalformed:
          co_await conn::WriteAndLinger(c.stream, opts.write_timeout, conn::PlainErrorResponse(400));
          c.Abort();
          co_return;
        case conn::BodyState::kFull:
        case conn::BodyState::kDone:
          break;
      }
    }

    ConnResponseWriter w(req.method == "HEAD", in.http11, &opts.error_log);
    auto failure = co_await RunHandler(cp, req, w, in.star, in.http11, /*must_block=*/!body.Complete());
    body.Close();
    if (closed.load()) break;
    if (failure) {
      Log(opts.error_log, fmt::format("http: panic serving {}: {}", c.remote, *failure));
      break;
    }
    bool close = !in.keep_alive || Stopping() || w.ClosesConnection();
    if (!close && !body.Complete()) {
      // The handler left some of the body: read it away so the next request can be read,
      // unless that would mean waiting long. A client still waiting for 100 Continue may or
      // may not send the body now, so its connection cannot go on either.
      const bool long_rest = !body.parser.chunked() && body.MayExceed(kDrainBound);
      if (body.Failed() || (body.expect_continue && !body.continue_sent) || long_rest ||
          !co_await conn::DrainBody(c.stream, buf, body, kDrainBound,
                                    std::min(body_deadline, Clock::now() + kDrainTime))) {
        close = true;
      }
    }
    std::string head;
    try {
      head = w.Finish(close, in.keep_alive);
    } catch (const std::exception& e) {
      Log(opts.error_log, fmt::format("http: panic serving {}: {}", c.remote, e.what()));
      break;
    }
    if (!co_await conn::WriteResponse(c.stream, opts.write_timeout, head, w, opts.error_log, c.remote)) break;
    if (close) {
      if (!body.Complete()) co_await conn::Linger(c.stream);
      break;
    }
  }
  c.Abort();
}

std::size_t DefaultBlockingThreads() { return 4 * UsableCPUs(); }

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
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  for (auto& g : impl_->guards) g.reset();
  for (auto& ctx : impl_->io_ctxs) ctx->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->signals.reset();  // the signals' default actions come back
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

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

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

errors::Result<void> Server::WatchSignals(const std::vector<int>& signals) {
  auto& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.signals) return errors::Fail(errors::Error("http: signals watched twice"));
  if (auto st = im.StartThreads(); !st) return st;
  im.signals = std::make_unique<net::signal_set>(*im.io_ctxs.front());
  for (int sig : signals) {
    boost::system::error_code ec;
    im.signals->add(sig, ec);
    if (ec) return errors::Fail(errors::Error(fmt::format("http: watch signal {}: {}", sig, ErrorText(ec))));
    // System calls that the signal interrupts in the thread it lands on are restarted, as
    // they would be without the watch.
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0) {
      sa.sa_flags |= SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  net::post(*im.io_ctxs.front(), [&im] { im.AwaitSignal(); });
  return {};
}

errors::Result<int> Server::ServeUntilSignal() {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  if (im.serve_thread.joinable()) return errors::Fail(errors::Error("http: ServeUntilSignal called twice"));
  im.serve_thread = std::thread([this, &im] {
    auto res = Serve();
    {
      std::lock_guard served_lock(im.mu);
      im.served = std::move(res);
    }
    im.serve_cv.notify_all();
  });
  im.serve_cv.wait(lock, [&] { return im.signal_no != 0 || im.served.has_value(); });
  if (im.signal_no != 0) return im.signal_no;
  if (*im.served || errors::Is(im.served->error(), ErrServerClosed)) return 0;
  return errors::Fail(im.served->error());
}

std::optional<errors::Error> Server::WaitServed(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  std::unique_lock lock(im.mu);
  if (!im.serve_cv.wait_for(lock, timeout, [&] { return im.served.has_value(); })) return std::nullopt;
  if (*im.served || errors::Is(im.served->error(), ErrServerClosed)) return std::nullopt;
  return im.served->error();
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
  im.heavy_turns.Close();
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
