// Starts the real executable for process-level tests, with none of its settings (nor systemd's
// NOTIFY_SOCKET) inherited from the environment the tests run in: each test passes exactly the
// ones it wants in `env`.
#pragma once

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/testutil/testutil.hpp"

namespace pellor::tests {

inline const std::vector<std::string> kPellorSettings = {
    "PELLOR_ADDR",          "PELLOR_CORS",
    "PELLOR_LOG_LEVEL",     "PELLOR_LOG_FORMAT",
    "PELLOR_DATA_DIR",      "ORVANE_BASE_URL",
    "ORVANE_CLIENT_ID",     "ORVANE_CLIENT_SECRET",
    "ORVANE_REDIRECT_URL",  "PELLOR_TRUSTED_PROXIES",
    "NOTIFY_SOCKET",        "PELLOR_DOC_EDITING",
    "PELLOR_COMMENT_RATE",  "PELLOR_SAVE_RATE",
    "PELLOR_METRICS_ADDR",  "PELLOR_CLIENT_IPV6_PREFIX",
    "PELLOR_SESSION_CACHE", "PELLOR_FRAME_ANCESTORS",
    "PELLOR_HISTORY",
};

inline testutil::Process StartPellor(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {}) {
  return testutil::Process::Start(PELLOR_BINARY, args, env, kPellorSettings);
}

// A loopback port of this network namespace that was free a moment ago (0 when none could be
// had), for runs that name the port themselves.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace pellor::tests
