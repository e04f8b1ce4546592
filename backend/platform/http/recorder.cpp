/*
 * Records a handler's answer in memory and builds requests to feed it. Explicit and implicit
 * statuses both pass through SendHeader, which freezes the headers once; Write and Flush trigger
 * it with 200 if nothing was sent.
 */
#include "platform/http/recorder.hpp"

#include <stdexcept>
#include <string>

#include "platform/http/internal.hpp"
#include "platform/http/server.hpp"

namespace pellor::http {

void ResponseRecorder::WriteHeader(int status) {
  ++write_header_calls_;
  SendHeader(status);
}

void ResponseRecorder::SendHeader(int status) {
  // Checked before the already-sent test, so an invalid status throws even when it would otherwise
  // be ignored.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  snapshot_ = header_;
}

WriteResult ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) SendHeader(200);
  if (!internal::BodyAllowed(status_)) return {0, ErrBodyNotAllowed};
  // The server sniffs the type from the first body bytes when the handler set none.
  if (body_.empty() && !data.empty() && !snapshot_.Has("Content-Type") &&
      snapshot_.Get("Content-Encoding").empty() && !snapshot_.Has("Transfer-Encoding")) {
    // Only the snapshot changes; the handler's live header map does not.
    snapshot_.Set("Content-Type", DetectContentType(data));
  }
  body_.append(data);
  return {data.size(), std::nullopt};
}

void ResponseRecorder::Flush() {
  if (!wrote_header_) SendHeader(200);
  flushed_ = true;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = method.empty() ? "GET" : std::string(method);
  r.target = std::string(target);
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // Runs after the default host is set, so an absolute-form target can replace it.
  if (auto st = ParseTarget(target, r); !st) {
    throw std::invalid_argument("NewRequest " + r.target + ": " + st.error().message());
  }
  if (!body.empty()) r.body = StringBody(std::move(body));
  return r;
}

}  // namespace pellor::http
