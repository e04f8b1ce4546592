// Readiness and stopping notices to systemd for a Type=notify service, through libsystemd's
// sd_notify(3): each notice is one datagram of state lines sent to the socket that systemd
// names in NOTIFY_SOCKET.
//
//   auto sent = systemd::Notify("READY=1");
//   if (!sent) logger.Warn("systemd notification failed", {{"error", sent.error()}});
//
// Without NOTIFY_SOCKET (not started by systemd, or a unit of another type) nothing is sent.
#pragma once

#include <string_view>

#include "platform/errors/error.hpp"

namespace pellor::systemd {

// Sends `state` ("READY=1", "STOPPING=1", "STATUS=..."). True when it went out, false when
// NOTIFY_SOCKET is not set. Fails with "sd_notify: <reason>" when the socket cannot be reached.
errors::Result<bool> Notify(std::string_view state);

}  // namespace pellor::systemd
