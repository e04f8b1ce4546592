// The HTTP/1.1 server: timeouts, keep-alive, graceful shutdown and the process's stop
// signals. Boost.Asio runs the sockets and Boost.Beast parses the requests.
//
//   http::Server srv({.addr = "127.0.0.1:0", .handler = h, .error_log = line_logger});
//   if (auto st = srv.WatchSignals({SIGINT, SIGTERM}); !st) return st.error();
//   if (auto st = srv.Listen(); !st) return st.error();
//   auto ended = srv.ServeUntilSignal();                 // serves until a signal comes
//   if (ended && *ended != 0) srv.Shutdown(std::chrono::steady_clock::now() + 10s);
//
// Connections are served by coroutines on a pool of I/O threads; handlers run inline on the
// I/O thread unless `blocking` says the request may block for long, in which case it runs
// on a separate pool that the connection awaits; `heavy` requests also take turns there.
// Idle keep-alive connections hold no thread.
//
// A request body is read as the handler asks for it (Request::body). Before the handler
// runs, the server gathers up to `body_prefetch` bytes of it without holding a thread; a
// handler whose body is then not all in hand runs on the blocking pool, where its reads wait
// for the client. After the handler, what it left of the body is read and dropped (up to
// 256 KiB, arriving within a second) so the connection can go on, or the connection closes
// after the answer; a handler that answers with "Connection: close" has nothing of it read.
//
// An answer is held in memory until its handler returns (file pieces are only referenced and
// streamed afterwards) and always goes out with its exact Content-Length. Header lines: the
// handler's, sorted by key, then Date, Content-Length, a sniffed Content-Type, Connection.
// A HEAD answer has GET's headers and no body.
//
// Requests that cannot be taken are answered by the server itself, and the connection is
// closed: 400 for a malformed request (request line, headers, a line ending in a bare LF, a
// folded header line, an invalid escape in the target, a missing, repeated or malformed Host,
// a Transfer-Encoding on HTTP/1.0, malformed chunked framing while the body is gathered), 431
// for headers past max_header_bytes, 414 for a request line past 8 KiB (501 when the method
// alone is that long), 413 for a body past max_body_bytes (through
// `too_large` when set), 501 for a transfer coding other than chunked, 505 for an HTTP
// version other than 1.0 and 1.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"

namespace pellor::http {

// Serve's result after Shutdown or Close: "http: Server closed".
extern const errors::Error ErrServerClosed;
// Write results of the server's ResponseWriter: a body for a status (or method) that allows
// none, and more bytes than the Content-Length the handler declared.
extern const errors::Error ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const errors::Error ErrContentLength;   // "http: wrote more than the declared Content-Length"

struct ServerOptions {
  std::string addr;  // "host:port"; port 0 picks a free port
  Handler handler;
  // Timeouts end the connection without an answer. The request ones count from its first byte
  // (from the accept for a connection's first request); the write timeout from the end of the
  // handler, covering the whole answer including file pieces; the idle one is the wait for the
  // next request on a kept-alive connection.
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};   // the whole request
  std::chrono::milliseconds write_timeout{60'000};
  std::chrono::milliseconds idle_timeout{120'000};
  std::size_t max_header_bytes = 1 << 20;
  // A declared length past this gets 413; a chunked body that runs past it fails the
  // handler's read with ErrBodyTooLarge (or gets 413 while it is gathered).
  std::size_t max_body_bytes = 16 << 20;
  // Lines about the server's own failures (failed accepts, failures escaping a handler,
  // superfluous WriteHeader calls); nullptr discards them. Called from several threads.
  std::function<void(std::string_view)> error_log;
  // True when the request may block for long (outgoing calls, fsync): it then runs on the
  // blocking pool, and its stop token also fires when the client hangs up meanwhile. nullptr
  // runs everything inline on the I/O threads. Called on an I/O thread before the handler.
  std::function<bool(const Request&)> blocking;
  // True when the request is heavy on the CPU (it parses large files, say): it runs on the
  // blocking pool, and at most `heavy_limit` such requests run at once; the others wait for
  // their turn without holding a thread. The I/O threads so keep cores to themselves however
  // many heavy requests come. nullptr: no request is heavy. Called on an I/O thread.
  std::function<bool(const Request&)> heavy{};
  std::size_t heavy_limit = 0;  // 0: half the cores, at least 1
  // How many body bytes to gather before the handler runs (0 when the handler reads no
  // body); nullptr gathers none. Called on an I/O thread, after the head is read.
  std::function<std::size_t(const Request&)> body_prefetch{};
  // Writes the 413 answer for a body past max_body_bytes; nullptr sends a plain-text one.
  // Runs on an I/O thread; the connection closes afterwards.
  Handler too_large{};
  std::size_t io_threads = 0;        // 0: one per usable CPU (UsableCPUs)
  std::size_t blocking_threads = 0;  // 0: DefaultBlockingThreads()
};

// The CPUs this process may run on: those of its affinity mask, fewer when its cgroup's
// cpu.max quota allows less (rounded up); at least 1.
std::size_t UsableCPUs();
// The size of the blocking pool when ServerOptions leaves it open: 4 per usable CPU.
std::size_t DefaultBlockingThreads();

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors read "listen tcp <addr>: <reason>".
  errors::Result<void> Listen();
  // The address actually bound, "host:port" (valid after Listen).
  std::string ListenAddr() const;
  // The connections open now, idle keep-alive ones included.
  std::size_t OpenConnections() const;
  // Accepts and serves until Shutdown or Close; then returns ErrServerClosed. Other
  // failures are returned as themselves.
  errors::Result<void> Serve();
  // Stops accepting, closes idle connections, waits for active requests to finish. Fails with
  // "context deadline exceeded" when `deadline` passes first (connections stay open).
  errors::Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once; running requests see their stop token fire.
  errors::Result<void> Close();

  // Watches `signals` (SIGINT and SIGTERM, say) on the server's own I/O context from now on.
  // The first to arrive ends ServeUntilSignal (at once, if it comes before the call); any
  // later one ends the process at once with that signal's default action. Unwatched signals,
  // and all of them again after the server is destroyed, keep their default action. Call at
  // most once; fails only when the system refuses.
  errors::Result<void> WatchSignals(const std::vector<int>& signals);
  // Serves as Serve does, on a thread of its own, until serving ends or a watched signal
  // arrives, whichever comes first: the signal's number, or 0 when serving ended with
  // ErrServerClosed; another failure of serving as itself. Serving goes on after a signal
  // until Shutdown or Close. Call at most once.
  errors::Result<int> ServeUntilSignal();
  // After a signal ended ServeUntilSignal: waits up to `timeout` for serving to end. Its
  // failure, or nullopt when it ended with ErrServerClosed or is still running.
  std::optional<errors::Error> WaitServed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor::http
