/*
 * Turns sd_notify's negative errno into an error and its zero or positive result into a bool.
 */
#include "platform/systemd/notify.hpp"

#include <string>

#include <systemd/sd-daemon.h>

namespace pellor::systemd {

errors::Result<bool> Notify(std::string_view state) {
  const int r = ::sd_notify(0, std::string(state).c_str());
  if (r < 0) return errors::Fail(errors::FromErrno(-r, "sd_notify"));
  return r > 0;
}

}  // namespace pellor::systemd
