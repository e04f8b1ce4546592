// Holds many idle keep-alive connections open against an HTTP server, as a crowd of browsers
// that loaded a page and went quiet would.
//
//   idle_conns -addr HOST:PORT [-n 10000] [-path /api/health]
//
// Opens the connections one after another, sends one GET on each and reads its whole answer (so
// every connection has been used and sits in the server's keep-alive wait), prints "open N" on
// a line of its own and then holds them until standard input reaches its end or SIGTERM or SIGINT
// arrives. Before it exits it prints "still_open N": the connections the server has not closed
// meanwhile. Raises its own descriptor limit to the hard limit first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "idle_conns: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Reads one answer: the header block, then Content-Length bytes of body.
bool readAnswer(int fd) {
  std::string buf;
  char chunk[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        std::string head = buf.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) len = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        need = end + 4 + len;
      }
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  long n = 10000;
  std::string path = "/api/health";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "-addr") {
      addr = argv[i + 1];
    } else if (a == "-n") {
      n = std::atol(argv[i + 1]);
    } else if (a == "-path") {
      path = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: idle_conns -addr HOST:PORT [-n N] [-path PATH]\n");
      return 2;
    }
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || n < 1) {
    std::fprintf(stderr, "usage: idle_conns -addr HOST:PORT [-n N] [-path PATH]\n");
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "idle_conns: not an IPv4 address: %s\n", addr.c_str());
    return 2;
  }

  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sigaction act{};
  act.sa_handler = onSignal;
  ::sigaction(SIGTERM, &act, nullptr);
  ::sigaction(SIGINT, &act, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nUser-Agent: idle_conns\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n && !g_stop; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket (after " + std::to_string(i) + " connections)");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      die("connect (after " + std::to_string(i) + " connections)");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      die("send (connection " + std::to_string(i) + ")");
    }
    if (!readAnswer(fd)) die("no answer (connection " + std::to_string(i) + ")");
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);

  // Wait for the end of standard input or a signal.
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char c[256];
      if (::read(0, c, sizeof c) <= 0) break;
    }
  }

  std::size_t open = 0;
  for (const int fd : fds) {
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  std::printf("still_open %zu\n", open);
  std::fflush(stdout);
  for (const int fd : fds) ::close(fd);
  return 0;
}
