// The headers that tell browsers what the service's answers may do: no type guessing and a
// short Referer on every answer; for the web client's pages, the Content-Security-Policy and
// whether other pages may frame them.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"
#include "router/router.hpp"

namespace pellor::router {

namespace {

constexpr std::string_view kNone = "'none'";
constexpr std::string_view kSelf = "'self'";

// The bytes a source of frame-ancestors may hold besides letters and digits: those of a
// scheme, host (with "*." and IPv6 brackets), port and path. Blanks, ";", ",", quotes and
// control bytes, which would end the source or the directive, are not among them.
bool sourceByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/*[]%+").find(c) != std::string_view::npos;
}

// The policy with `frame_ancestors` and, for the page that has them, inline style attributes.
std::string policy(std::string_view frame_ancestors, bool inline_styles) {
  std::string csp = "default-src 'self'; script-src 'self'; ";
  if (inline_styles) csp += "style-src 'self' 'unsafe-inline'; ";
  // Documents link images from anywhere.
  csp += "img-src * data:; object-src 'none'; base-uri 'none'; frame-ancestors ";
  csp += frame_ancestors;
  return csp;
}

}  // namespace

errors::Result<std::string> ParseFrameAncestors(std::string_view setting) {
  auto invalid = [&](std::string_view why) {
    return errors::Fail(errors::Error("invalid frame-ancestors setting " + text::Quote(setting) + ": " +
                                      std::string(why)));
  };
  std::vector<std::string> sources;
  std::string_view rest = setting;
  while (true) {
    const std::size_t at = rest.find_first_not_of(" \t,");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    const std::size_t end = std::min(rest.find_first_of(" \t,"), rest.size());
    std::string source(rest.substr(0, end));
    rest.remove_prefix(end);
    const std::string lower = text::ToLower(source);
    if (lower == "'none'" || lower == "none") {
      source = kNone;
    } else if (lower == "'self'" || lower == "self") {
      source = kSelf;
    } else if (!std::all_of(source.begin(), source.end(), sourceByte) || source.front() == ':' ||
               source.front() == '/') {
      return invalid("want 'none', 'self', or origins and hosts such as https://portal.example.com");
    }
    sources.push_back(std::move(source));
  }
  if (sources.empty()) return std::string(kNone);
  if (sources.size() > 1 && std::find(sources.begin(), sources.end(), kNone) != sources.end()) {
    return invalid("'none' goes alone");
  }
  std::string out;
  for (const std::string& s : sources) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

PagePolicy PagePolicyOf(const Config& cfg) {
  const std::string ancestors = cfg.FrameAncestors.empty() ? std::string(kNone) : cfg.FrameAncestors;
  PagePolicy p;
  p.csp = policy(ancestors, false);
  p.fallback_csp = policy(ancestors, true);
  if (ancestors == kNone) {
    p.frame_options = "DENY";
  } else if (ancestors == kSelf) {
    p.frame_options = "SAMEORIGIN";
  }
  return p;
}

http::Handler withPagePolicy(std::string csp, std::string frame_options, http::Handler next) {
  return [csp = std::move(csp), frame_options = std::move(frame_options), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Security-Policy", csp);
    if (!frame_options.empty()) w.Header().Set("X-Frame-Options", frame_options);
    next(w, r);
  };
}

void setAnswerHeaders(http::Header& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
}

http::Middleware answerHeadersMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      setAnswerHeaders(w.Header());
      next(w, r);
    };
  };
}

}  // namespace pellor::router
