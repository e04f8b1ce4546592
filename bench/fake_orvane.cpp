// A stand-in identity service for load benchmarks: answers at once on 127.0.0.1 and prints
//   base_url=http://127.0.0.1:PORT
//   token=<an access token the userinfo endpoint accepts>
// then serves until SIGINT or SIGTERM.
//
//   fake_orvane [-client-id ID] [-client-secret SECRET]
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "orvane/client/fake_orvane_testing.hpp"

int main(int argc, char** argv) {
  std::string id = "pellor-bench", secret = "bench-secret";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-client-id") id = argv[i + 1];
    if (flag == "-client-secret") secret = argv[i + 1];
  }
  // Blocked before the service's threads start, so only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  pellor::orvane::client::testing::Service idp(id, secret);
  idp.server().KeepRequests(false);
  idp.AddUser("bench", R"({"id":"u-bench","email":"bench@example.test","display_name":"Bench",)"
                       R"("tenant_id":"t-bench","tenant_slug":"bench","role":"member","permissions":["docs.read"]})");
  std::printf("base_url=%s\ntoken=%s\n", idp.BaseURL().c_str(), idp.IssueToken("bench").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
