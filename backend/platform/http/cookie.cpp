/*
 * Writes Set-Cookie values from Cookie structs and parses Cookie request lines back into them. On
 * the way out, value and path pass through SanitizeOrWarn, the domain is checked as a host name or
 * IPv4 address, and the attributes follow in a fixed order; SetCookie adds the result to the
 * response. On the way in, ReadCookies splits and filters the lines and FindCookie searches its
 * result. Both directions share ValidValueByte, but writing drops the bad bytes while reading
 * drops the whole cookie.
 */
#include "platform/http/cookie.hpp"

#include <string>
#include <vector>

#include "platform/http/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace pellor::http {

namespace {

// 1601-01-01T00:00:00Z: earlier Expires values are left out, as browsers mishandle them.
constexpr std::int64_t kMinExpiresUnix = -11644473600;

// Space and comma pass here, so String() must quote a value that holds either.
bool ValidValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool ValidPathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

// A byte as Go's %q shows it: a quoted character literal.
std::string QuoteByte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      if (text::IsPrint(b)) {
        text::AppendRune(out, b);
      } else if (b < 0x80) {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
  }
  out.push_back('\'');
  return out;
}

// Drops the bytes `valid` rejects, logging the first one.
template <typename Valid>
std::string SanitizeOrWarn(std::string_view field, Valid valid, std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool warned = false;
  for (unsigned char b : v) {
    if (valid(b)) {
      out.push_back(static_cast<char>(b));
    } else if (!warned) {
      warned = true;
      log::Default()->Info("http: invalid byte " + QuoteByte(b) + " in " +
                           std::string(field) + "; dropping invalid bytes");
    }
  }
  return out;
}

bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  // Starting as if after a dot puts the first label under the rules of the later ones, so "-a.com"
  // fails at its first character.
  char last = '.';
  bool letter = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // A final dot is accepted: "example.com." ends with partlen 0 and last '.'.
  if (last == '-' || partlen > 63) return false;
  // All-numeric names such as "1.2.3" fail here; String() then tries IsIPv4.
  return letter;
}

// Dotted-decimal IPv4 without leading zeros.
bool IsIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    // Reading stops after four digits, so v stays below 10000 and cannot overflow, while n > 3
    // still exposes an overlong part. "0" passes; "010" does not.
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

}  // namespace

std::string Cookie::String() const {
  if (!internal::IsToken(name)) return "";
  std::string out = name;
  out.push_back('=');
  std::string v = SanitizeOrWarn("Cookie.Value", ValidValueByte, value);
  if (v.find_first_of(" ,") != std::string::npos) {
    out += "\"" + v + "\"";
  } else {
    out += v;
  }
  if (!path.empty()) out += "; Path=" + SanitizeOrWarn("Cookie.Path", ValidPathByte, path);
  if (!domain.empty()) {
    if (IsCookieDomainName(domain) || IsIPv4(domain)) {
      out += "; Domain=";
      out += domain[0] == '.' ? std::string_view(domain).substr(1) : std::string_view(domain);
    } else {
      log::Default()->Info("http: invalid Cookie.Domain " + text::Quote(domain) +
                           "; dropping domain attribute");
    }
  }
  // The bound itself still passes; one second earlier drops the attribute but keeps the cookie.
  if (expires && expires->unix_sec + expires->offset_sec >= kMinExpiresUnix) {
    out += "; Expires=" + timefmt::FormatHTTPDate(*expires);
  }
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  // A valid name gives at least "name=", so an empty string can only mean a refused name.
  if (std::string v = c.String(); !v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

std::vector<Cookie> ReadCookies(const Header& h) {
  std::vector<Cookie> out;
  for (const std::string& line_value : h.Values("Cookie")) {
    std::string_view line = internal::TrimASCII(line_value);
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = internal::TrimASCII(line.substr(0, semi));
      // Advancing before the checks lets each `continue` below move on to the next pair instead of
      // looping on the same one.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view name = internal::TrimASCII(part.substr(0, eq));
      // A pair without '=' becomes a cookie with an empty value: "flag" gives name "flag", value
      // "".
      std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!internal::IsToken(name)) continue;
      // The length test keeps a lone '"' from counting as both quotes; it then fails the byte
      // check below.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      bool ok = true;
      for (unsigned char b : val) ok = ok && ValidValueByte(b);
      if (!ok) continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::string(val);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> FindCookie(const Header& h, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (auto& c : ReadCookies(h)) {
    // Moving is fine since the vector is a temporary that ends with this loop.
    if (c.name == name) return std::move(c);
  }
  return std::nullopt;
}

}  // namespace pellor::http
