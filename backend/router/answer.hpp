// Small helpers the endpoint handlers share for answers built from store records.
#pragma once

#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "router/router.hpp"

namespace pellor::router {

// Sends `payload` through writeJSON. When the payload could not be built (an instant that
// has no RFC 3339 form), the answer goes out as writeJSON sends an answer whose encoding
// fails: the JSON headers and the status, no body, and the failure on the default log.
inline void writeBuilt(http::ResponseWriter& w, int status,
                       const errors::Result<json::Value>& payload) {
  if (payload) {
    writeJSON(w, status, *payload);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  log::Default()->Error("router: encode response", {{"error", payload.error()}});
}

// The JSON array of `items`, each converted with storage::ToJSON; the first failure wins.
template <typename T>
errors::Result<json::Value> toJSONArray(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = ToJSON(item);
    if (!v) return errors::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return json::Value(std::move(out));
}

}  // namespace pellor::router
