// A small scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of outgoing calls:
// every request goes to a script that decides the answer, which may also be late, cut
// short, or no answer at all. Blocking sockets, one thread per connection, keep-alive.
//
//   using namespace http::client::testing;
//   Server srv([](const Seen& req) { return Reply{.status = 200, .body = "{}"}; });
//   std::string url = srv.URL() + "/connect/userinfo";
//
// Destruction stops the server promptly, also while a script's delay is running.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellor::http::client::testing {

// Percent-decoding with '+' as a space (form and query values).
inline std::string FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=x+y" as ordered pairs, decoded.
inline std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(FormUnescape(pair), "");
    } else {
      out.emplace_back(FormUnescape(pair.substr(0, eq)), FormUnescape(pair.substr(eq + 1)));
    }
  }
  return out;
}

// One request as the server received it.
struct Seen {
  std::string method;
  std::string target;
  std::string path;   // target up to "?"
  std::string query;  // after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }
  // The first value of a query or form-body parameter, "" when absent.
  static std::string Param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return "";
  }
  std::string QueryParam(std::string_view key) const { return Param(ParseForm(query), key); }
  std::string FormParam(std::string_view key) const { return Param(ParseForm(body), key); }
};

// What the script answers. With `drop` the connection is closed without an answer; with
// `raw` those bytes are sent as they are and the connection is then held open for `hold`
// (or until the server stops) before it is closed.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool drop = false;
  std::string raw{};
  std::chrono::milliseconds hold{0};
};

class Server {
 public:
  using Script = std::function<Reply(const Seen&)>;

  explicit Server(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("loopback: socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 512) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("loopback: bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("loopback: pipe");
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Whether received requests are kept for Requests() (off for long benchmark runs).
  void KeepRequests(bool keep) { keep_ = keep; }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.insert(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits `d`, or less when the server stops; false when it stopped.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 302: return "Found";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  void Serve(int fd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      // Head.
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      Seen req;
      std::string_view head(buf.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return Close(fd);
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      std::size_t content_length = 0;
      bool close_after = false;
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(h.substr(0, colon));
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        req.headers.emplace_back(key, std::string(value));
      }
      if (std::string cl = req.Header("Content-Length"); !cl.empty()) content_length = std::stoul(cl);
      if (std::string c = req.Header("Connection"); c == "close") close_after = true;
      buf.erase(0, end + 4);
      while (buf.size() < content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      Script script;
      {
        std::lock_guard lock(mu_);
        if (keep_) seen_.push_back(req);
        script = script_;
      }
      Reply reply = script ? script(req) : Reply{.status = 404};
      if (reply.delay.count() > 0 && !Wait(reply.delay)) return Close(fd);
      if (reply.drop) return Close(fd);
      if (!reply.raw.empty()) {
        WriteAll(fd, reply.raw);
        if (reply.hold.count() > 0) Wait(reply.hold);
        return Close(fd);
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        if (k == "Content-Length") has_length = true;
      }
      if (!has_length && reply.status != 204 && reply.status != 304) {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      if (close_after) out += "Connection: close\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += reply.body;
      if (!WriteAll(fd, out) || close_after) return Close(fd);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    conns_.erase(fd);
    ::close(fd);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<Seen> seen_;
  std::atomic<bool> keep_{true};
  bool stopping_ = false;
  std::set<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace pellor::http::client::testing
