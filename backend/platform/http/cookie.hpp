// Cookies as net/http reads and writes them.
//
//   http::SetCookie(w, {.name = "sid", .value = token, .path = "/", .max_age = 3600,
//                       .http_only = true, .secure = true, .same_site = http::SameSite::kLax});
//   if (auto c = http::FindCookie(r.header, "sid")) use(c->value);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  // Default initializers let callers name only the fields they set (designated initializers).
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<timefmt::Instant> expires{};
  int max_age = 0;  // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: no attribute
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;

  // "name=value; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Lax", or "" for an invalid name.
  std::string String() const;
};

// Adds a Set-Cookie header line (nothing for an invalid cookie name).
void SetCookie(ResponseWriter& w, const Cookie& c);

// Every cookie of the request's Cookie header lines, in order, invalid ones skipped.
std::vector<Cookie> ReadCookies(const Header& h);
// The first cookie named exactly `name`.
std::optional<Cookie> FindCookie(const Header& h, std::string_view name);

}  // namespace pellor::http
