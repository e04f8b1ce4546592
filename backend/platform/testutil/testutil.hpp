// Helpers for tests: temporary directories, the real executable as a child process, and a
// small blocking HTTP/1.1 client for loopback.
//
//   testutil::TempDir root;                                  // removed on destruction
//   auto proc = testutil::Process::Start(PELLOR_BINARY, {"-addr", "127.0.0.1:0", "-data", root.path()});
//   std::string line = proc.WaitForLine("pellor listening", 10s);
//   auto resp = testutil::Fetch(port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pellor::testutil {

class TempDir {
 public:
  TempDir();   // a fresh directory under $TMPDIR or /tmp
  ~TempDir();  // removes it recursively
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/rel, creating parent directories.
  void WriteFile(std::string_view rel, std::string_view content) const;
  std::string ReadFile(std::string_view rel) const;

 private:
  std::string path_;
};

// A child process with its standard output and standard error captured.
class Process {
 public:
  // Starts `binary` with `args`; `env` entries ("K=V") are added to (or override) the current
  // environment; `unset` names variables removed from it.
  static Process Start(const std::string& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {},
                       const std::vector<std::string>& unset = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills (SIGKILL) and reaps it if still running

  pid_t pid() const { return pid_; }
  // Waits until a line of standard output contains `needle`; returns that line, or nullopt on
  // timeout or end of output.
  std::optional<std::string> WaitForLine(std::string_view needle, std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  // Waits for the exit; returns the exit status (128+signal when killed), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything read so far (after Wait: everything).
  std::string Stdout();
  std::string Stderr();

 private:
  Process() = default;
  void Pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::size_t scanned_ = 0;
  std::optional<int> status_;
};

// The port of a "host:port" text or of an "addr=..." attribute in a log line.
int PortFromListenLine(std::string_view line);

struct Response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked
  std::string raw;                                           // the bytes as received
  std::string Header(std::string_view name) const;           // first value, case-insensitive
  std::vector<std::string> Headers(std::string_view name) const;
};

// One client connection to 127.0.0.1:port, for keep-alive, pipelining and slow peers.
//   testutil::Connection c(port);
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto r = c.Read();
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data);
  // Reads the next response (bytes left over from earlier reads come first).
  std::optional<Response> Read(bool head = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes; returns everything not yet consumed. `closed` tells whether
  // the peer closed (true) or the timeout passed (false).
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr);
  void CloseWrite();  // half-close: no more bytes from us
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool peer_closed_ = false;  // end of stream or error seen
  std::string buf_;  // received, not yet consumed
};

// Sends `raw_request` to 127.0.0.1:port on a new connection and reads one response (body by
// Content-Length, chunked, or until close). `head` says the request was HEAD (no body).
std::optional<Response> Fetch(int port, std::string_view raw_request, bool head = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A GET/POST/... with the usual headers: Host, Content-Length for a body, extra headers.
std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                std::string_view body = {},
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace pellor::testutil
