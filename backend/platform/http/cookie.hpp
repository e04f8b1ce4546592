// Cookies: Set-Cookie lines to write, and the cookies of a request's Cookie lines to read.
// Writing refuses an invalid name and drops the bytes a value or path may not hold (saying
// so on the default log);
// reading takes the "name=value" pairs separated by ";" whose name is a token and whose
// value (in optional double quotes) holds only printable ASCII other than '"', ';' and '\'.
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
