/*
 * Runs a binary as a child process with its output on pipes, speaks plain HTTP/1.1 to a loopback
 * port, and manages scratch directories. No thread reads in the background: child output moves
 * into out_ and err_ only when a Process call reaches Pump, and response bytes enter buf_ only
 * through Fill. WaitForLine, Wait and the client reads turn their timeout into one fixed deadline,
 * so retries and partial reads do not extend it. Setup failures in TempDir and Process throw,
 * while the client reports failure through false or nullopt.
 */
#include "platform/testutil/testutil.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellor::testutil {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left for poll. Rounding up matters: 0.4 ms left gives 1, where rounding down would
// give 0 and make callers spin until the deadline. A passed deadline gives 0, because poll takes a
// negative timeout as "wait forever".
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- TempDir ------------------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pellor-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so the buffer must be writable and holds the
  // final path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every filesystem call here takes ec, so a failed removal is ignored instead of throwing out of
  // a destructor.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so permissions added here take
    // effect before its contents are listed.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  fs::path p = fs::path(path_) / fs::path(rel);
  // Creating parents that already exist is not an error, so several files can go into the same
  // subdirectory.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write " + p.string());
}

std::string TempDir::ReadFile(std::string_view rel) const {
  fs::path p = fs::path(path_) / fs::path(rel);
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Process ------------------------------------------------------------------------------

Process Process::Start(const std::string& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::vector<std::string>& unset) {
  // The child's environment: the current one minus `unset` and the keys `env` overrides.
  std::vector<std::string> envs;
  // The part before the first '=': "A=1" gives "A". Without an '=' find returns npos and the whole
  // text is the key.
  auto key_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = key_of(kv);
    bool drop = false;
    for (const auto& u : unset) drop = drop || key == u;
    for (const auto& o : env) drop = drop || key == key_of(o);
    if (!drop) envs.emplace_back(kv);
  }
  // Overrides go in after their old values were dropped, so a key from the current environment
  // never appears beside its replacement.
  for (const auto& o : env) envs.push_back(o);

  // argv and envp hold bare pointers into binary, args and envs, so none of these may change until
  // execve. Both arrays are also built before the fork, which leaves the child no memory to
  // allocate. The const_casts only satisfy execve's signature; it does not write to the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of the new program and out of children started later.
  // The copies dup2 makes on descriptors 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Standard input reads as empty, so the child cannot wait on or consume the test runner's
    // input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Restore default signal handling the test runner may have changed.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The signal mask is inherited across exec, so a signal blocked in the runner would otherwise
    // stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. Standard error is already the pipe, so the text shows up in
    // Stderr() and Wait reports 127. _exit skips the exit handlers and buffered output copied from
    // the parent.
    const char msg[] = "exec failed\n";
    (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has to drop its write ends first: while it held them, the pipes would never report
  // end of file, and Wait would sit out its whole drain period.
  Process p;
  p.pid_ = pid;
  p.out_fd_ = out[0];
  p.err_fd_ = err[0];
  return p;
}

// The member initialisers in the class run first, so the assignment swaps -1 values into o, whose
// destructor then has nothing to kill or close.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this == &o) return *this;
  pid_ = std::exchange(o.pid_, -1);
  out_fd_ = std::exchange(o.out_fd_, -1);
  err_fd_ = std::exchange(o.err_fd_, -1);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  scanned_ = std::exchange(o.scanned_, 0);
  status_ = std::exchange(o.status_, std::nullopt);
  return *this;
}

Process::~Process() {
  // A set status_ means the child was already reaped and its pid may belong to another process.
  // Otherwise the kill is followed by a blocking waitpid, so no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads whatever the child has written, waiting at most `timeout` for the first bytes.
void Process::Pump(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2];
    int n = 0;
    // Closed pipes are left out of the poll set. A pipe at end of file would be ready every time
    // and turn the callers' loops into busy ones.
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return;
    int r = ::poll(fds, static_cast<nfds_t>(n), RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    for (int i = 0; i < n; ++i) {
      // POLLHUP can arrive without POLLIN once the writers are gone; the read is still needed, as
      // its 0 is what closes our end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = fds[i].fd == out_fd_;
      char buf[8192];
      // One read of at most 8192 bytes per ready pipe and call, which cannot block after poll.
      // Callers that need more call Pump again.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      }
    }
    return;
  }
}

std::optional<std::string> Process::WaitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
  // Lines are consumed as they are examined, matching or not, so a later call sees only what
  // follows. With "a\nb\n" and needle "b", the first pass takes "a" and sets scanned_ to 2, the
  // second returns "b" and sets it to 4. out_ itself keeps everything for Stdout().
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Look at complete lines not yet scanned.
    for (;;) {
      auto nl = out_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (out_fd_ < 0) {
      // End of output: a last line without a line feed still counts.
      if (scanned_ < out_.size()) {
        std::string line = out_.substr(scanned_);
        scanned_ = out_.size();
        if (line.find(needle) != std::string::npos) return line;
      }
      return std::nullopt;
    }
    // Checked after the scan, so even a zero timeout finds a line that is already buffered.
    if (Clock::now() >= deadline) return std::nullopt;
    Pump(std::chrono::milliseconds(RemainingMs(deadline)));
  }
}

void Process::Signal(int sig) const {
  // After Wait has reaped the child its pid can be reused, so nothing is sent any more.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Collect the rest of the output: the pipes close once every holder has exited.
      auto drain_deadline = Clock::now() + std::chrono::seconds(5);
      // A grandchild may have inherited the pipes and keep them open after the child's exit; the 5
      // second limit stops that from hanging the test.
      while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline) {
        Pump(std::chrono::milliseconds(RemainingMs(drain_deadline)));
      }
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes drained so a chatty child never blocks on a full pipe.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      // The 20 ms cap brings the loop back to waitpid soon, even when the child is silent.
      Pump(std::chrono::milliseconds(std::min(20, RemainingMs(deadline))));
    } else {
      ::usleep(5000);
    }
  }
}

std::string Process::Stdout() {
  // A zero timeout picks up what is waiting in the pipe without blocking.
  Pump(std::chrono::milliseconds(0));
  return out_;
}

std::string Process::Stderr() {
  Pump(std::chrono::milliseconds(0));
  return err_;
}

// --- Ports --------------------------------------------------------------------------------

int PortFromListenLine(std::string_view line) {
  std::string_view s = line;
  if (auto pos = s.find("addr="); pos != std::string_view::npos) {
    s = s.substr(pos + 5);
    if (!s.empty() && s.front() == '"') s.remove_prefix(1);
    s = s.substr(0, s.find_first_of(" \"\n"));
  } else if (auto pos2 = s.find("\"addr\":\""); pos2 != std::string_view::npos) {
    s = s.substr(pos2 + 8);
    s = s.substr(0, s.find('"'));
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string_view digits = s.substr(colon + 1);
  std::size_t end = 0;
  while (end < digits.size() && digits[end] >= '0' && digits[end] <= '9') ++end;
  int port = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + end, port);
  if (ec != std::errc() || end == 0) return -1;
  (void)p;
  return port;
}

// --- HTTP client --------------------------------------------------------------------------

std::string Response::Header(std::string_view name) const {
  // A missing header and one with an empty value both come back as "".
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Response::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Connection::Connection(int port) {
  // A failed socket or connect leaves fd_ at -1, which ok() reports and which makes Send and Fill
  // return false at once.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without TCP_NODELAY the kernel could hold back a small Send until earlier data is
  // acknowledged, which would blur tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ lets the destructor run after an explicit Close without closing a descriptor
  // number that has since been reused.
  fd_ = -1;
}

void Connection::CloseWrite() {
  // The peer sees end of file, while its answer can still be read here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Connection::Send(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends one batch of received bytes to buf_. False means timeout, close or error; peer_closed_
// is set only for the last two, which is how ReadUntilClose tells them apart.
bool Connection::Fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::string Connection::ReadUntilClose(std::chrono::milliseconds timeout, bool* closed) {
  auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  if (closed) *closed = peer_closed_;
  return std::exchange(buf_, std::string());
}

std::optional<Response> Connection::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Positions are kept as offsets because Fill may reallocate buf_. Nothing is erased until a
  // response is complete, so a Read that times out leaves the bytes for the next one.
  std::size_t start = 0;  // offset in buf_ of the response being read
  auto need = [&](std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill(deadline)) return false;
    }
    return true;
  };
  auto find = [&](std::string_view what, std::size_t from, std::size_t& at) {
    while ((at = buf_.find(what, from)) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  };
  for (;;) {
    Response resp;
    std::size_t end;
    if (!find("\r\n\r\n", start, end)) return std::nullopt;
    // This view points into buf_ and is valid only until the next Fill; the status line and
    // headers are copied out before that.
    std::string_view block(buf_.data() + start, end - start);
    std::size_t pos = end + 4;
    std::size_t line_end = block.find("\r\n");
    resp.status_line = std::string(block.substr(0, line_end));
    auto sp = resp.status_line.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    // For "HTTP/1.1 200 OK" the space is at 8, so parsing starts at 9 and stops after 200.
    std::from_chars(resp.status_line.data() + sp + 1, resp.status_line.data() + resp.status_line.size(),
                    resp.status);
    std::size_t hp = line_end == std::string_view::npos ? block.size() : line_end + 2;
    while (hp < block.size()) {
      std::size_t next = block.find("\r\n", hp);
      if (next == std::string_view::npos) next = block.size();
      std::string_view line = block.substr(hp, next - hp);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      hp = next + 2;
    }

    // Informational answers precede the final one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      // Only the offset moves on; the skipped bytes stay in buf_ and end up in raw ahead of the
      // final response.
      start = pos;
      continue;
    }

    // These answers end with their headers whatever Content-Length says. After a 101, bytes of the
    // new protocol stay in buf_ for the caller.
    bool no_body = head || resp.status == 204 || resp.status == 304 || resp.status < 200;
    std::string te = resp.Header("Transfer-Encoding");
    std::string cl = resp.Header("Content-Length");
    if (no_body) {
      // headers only
    } else if (EqualFold(te, "chunked")) {
      // Each round reads a hexadecimal size line, then that many bytes and their CRLF. For
      // "5\r\nhello\r\n0\r\n\r\n" from pos 0: size 5, data at 3, pos 10; then size 0, pos 13, and
      // the empty line ends the body at 15.
      for (;;) {
        std::size_t le;
        if (!find("\r\n", pos, le)) return std::nullopt;
        std::size_t size = 0;
        std::from_chars(buf_.data() + pos, buf_.data() + le, size, 16);
        pos = le + 2;
        if (size == 0) {
          // Optional trailers, then an empty line.
          for (;;) {
            if (!find("\r\n", pos, le)) return std::nullopt;
            bool empty = le == pos;
            pos = le + 2;
            if (empty) break;
          }
          break;
        }
        if (!need(pos + size + 2)) return std::nullopt;
        resp.body.append(buf_, pos, size);
        pos += size + 2;
      }
    } else if (!cl.empty()) {
      std::size_t n = 0;
      std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (!need(pos + n)) return std::nullopt;
      resp.body = buf_.substr(pos, n);
      pos += n;
    } else {
      // Without a chunked coding or a length, the body is whatever arrives until the close or the
      // deadline.
      while (Fill(deadline)) {
      }
      resp.body = buf_.substr(pos);
      pos = buf_.size();
    }
    resp.raw = buf_.substr(0, pos);
    // Bytes past pos belong to the next pipelined response and stay for the next Read.
    buf_.erase(0, pos);
    return resp;
  }
}

std::optional<Response> Fetch(int port, std::string_view raw_request, bool head,
                              std::chrono::milliseconds timeout) {
  Connection c(port);
  // nullopt covers a refused connection, a failed send and an unreadable answer alike.
  if (!c.ok() || !c.Send(raw_request)) return std::nullopt;
  return c.Read(head, timeout);
}

std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  // Headers given by the caller replace the defaults, so a test can send a wrong Content-Length or
  // keep the connection open.
  bool has_host = false, has_length = false, has_connection = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || EqualFold(k, "Host");
    has_length = has_length || EqualFold(k, "Content-Length");
    has_connection = has_connection || EqualFold(k, "Connection");
  }
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!has_host) req.append("Host: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() && !has_length) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (!has_connection) req.append("Connection: close\r\n");
  req.append("\r\n");
  req.append(body);
  // A HEAD answer may carry a Content-Length with no body, and Read would wait for those bytes if
  // not told.
  return Fetch(port, req, method == "HEAD");
}

}  // namespace pellor::testutil
