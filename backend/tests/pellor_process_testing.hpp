// Starts the real executable for process-level tests, with none of its settings (nor systemd's
// NOTIFY_SOCKET) inherited from the environment the tests run in: each test passes exactly the
// ones it wants in `env`.
#pragma once

#include <string>
#include <vector>

#include "platform/testutil/testutil.hpp"

namespace pellor::tests {

inline const std::vector<std::string> kPellorSettings = {
    "PELLOR_ADDR",      "PELLOR_CORS",      "PELLOR_LOG_LEVEL",     "PELLOR_LOG_FORMAT",   "PELLOR_DATA_DIR",
    "ORVANE_BASE_URL",  "ORVANE_CLIENT_ID", "ORVANE_CLIENT_SECRET", "ORVANE_REDIRECT_URL",
    "PELLOR_TRUSTED_PROXIES", "NOTIFY_SOCKET", "PELLOR_DOC_EDITING", "PELLOR_COMMENT_RATE",
    "PELLOR_SAVE_RATE", "PELLOR_METRICS_ADDR",
};

inline testutil::Process StartPellor(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {}) {
  return testutil::Process::Start(PELLOR_BINARY, args, env, kPellorSettings);
}

}  // namespace pellor::tests
