// Writes that a browser marks as sent by a page of another site or origin, and the layer that
// refuses them before anything reads their bodies or asks the identity service about them.
#include <string>
#include <string_view>
#include <utility>

#include "orvane/client/webauth.hpp"
#include "platform/http/realip.hpp"
#include "platform/text/text.hpp"
#include "router/router.hpp"

namespace pellor::router {

namespace {

// What changes nothing; every other method (POST, DELETE, PUT, PATCH, whatever a route takes
// later) may change something.
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The last of the comma-separated values of `key`: what the proxy next to this service set or
// appended. "" without the header.
std::string lastValue(const http::Request& r, std::string_view key) {
  const auto& values = r.header.Values(key);
  if (values.empty()) return {};
  std::string_view v = values.back();
  if (const std::size_t comma = v.rfind(','); comma != std::string_view::npos)
    v.remove_prefix(comma + 1);
  return std::string(text::TrimSpace(v));
}

// Whether the origin of `from` (an Origin or Referer value) is one of the -cors list; "*"
// and entries that are no origin count for nothing here.
bool listedOrigin(const Config& cfg, std::string_view from) {
  const std::string origin = orvane::client::originOf(text::TrimSpace(from));
  if (origin.empty()) return false;
  for (const std::string& allowed : cfg.AllowedOrigins) {
    if (orvane::client::originOf(text::TrimSpace(allowed)) == origin) return true;
  }
  return false;
}

}  // namespace

bool OwnOrigin(const Config& cfg, const http::Request& r, std::string_view from) {
  const std::string origin = orvane::client::originOf(text::TrimSpace(from));
  if (origin.empty()) return false;  // "null", a file: page, something that is no URL
  if (cfg.BrowserAuth && origin == orvane::client::originOf(cfg.BrowserAuth->config().RedirectURL))
    return true;
  std::string hosts[] = {r.host, {}};
  std::string proto;
  if (http::TrustedPeer(r.remote_addr, cfg.TrustedProxies)) {
    hosts[1] = lastValue(r, "X-Forwarded-Host");
    proto = text::ToLower(lastValue(r, "X-Forwarded-Proto"));
  }
  for (const std::string& host : hosts) {
    if (host.empty()) continue;
    for (std::string_view scheme : {"http", "https"}) {
      if (!proto.empty() && proto != scheme) continue;
      if (orvane::client::originOf(std::string(scheme) + "://" + host) == origin) return true;
    }
  }
  return false;
}

bool CrossOriginWrite(const Config& cfg, const http::Request& r) {
  if (safeMethod(r.method)) return false;
  const std::string origin = r.header.Get("Origin");
  // A page of an origin the operator listed may write; it is of another origin by nature.
  if (!origin.empty() && listedOrigin(cfg, origin)) return false;
  const std::string site = text::ToLower(text::TrimSpace(r.header.Get("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  if (!origin.empty()) return !OwnOrigin(cfg, r, origin);
  if (!site.empty()) return false;
  // Browsers too old for either name the page in Referer, when they name it at all. Clients
  // that send none of the three (curl, scripts, other services) are no browser pages.
  const std::string referer = r.header.Get("Referer");
  return !referer.empty() && !listedOrigin(cfg, referer) && !OwnOrigin(cfg, r, referer);
}

http::Middleware crossOriginMiddleware(const Config& cfg, http::Handler refuse) {
  return [cfg, refuse = std::move(refuse)](http::Handler next) -> http::Handler {
    return [cfg, refuse, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (CrossOriginWrite(cfg, r)) {
        refuse(w, r);
      } else {
        next(w, r);
      }
    };
  };
}

void refuseCrossOrigin(http::ResponseWriter& w, http::Request& r) {
  // Nothing of the body is read: the connection ends after the answer instead.
  w.Header().Set("Connection", "close");
  writeError(w, r, 403, "cross_origin",
             "cross-origin request refused: a page of another site or origin may not change "
             "anything here");
}

}  // namespace pellor::router
