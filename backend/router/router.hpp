// The router: turns a Config into the one HTTP handler the server runs for every request.
//
//   router::Config cfg{.Engine = engine, .Logger = logger};
//   auto h = router::NewWithConfig(cfg);
//   if (!h) return errors::Prefix("build router", h.error());
//
// The chain, outermost first: the client's address (ClientAddrFrom), the refusal of cross-origin
// writes (CrossOriginWrite), session check and user bridge (only with BrowserAuth), recovery,
// request logging, CORS, then the route table.
// Everything here is built once and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/fileserver.hpp"
#include "platform/http/http.hpp"
#include "platform/http/realip.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/ratelimit/ratelimit.hpp"

namespace pellor::storage {
class Engine;
struct CommentScope;
class ReadyProbe;
}
namespace pellor::orvane::client {
class BrowserAuth;
}
namespace pellor::search {
class Index;
}
namespace pellor::http {
class ServeMux;
}

namespace pellor::router {

class Metrics;
class FeedTexts;  // router/feed.cpp
std::shared_ptr<FeedTexts> newFeedTexts();

struct Config {
  std::shared_ptr<storage::Engine> Engine;               // absent: storage::Default()
  std::shared_ptr<const http::StaticTree> Static;        // absent: no embedded web client
  std::vector<std::string> AllowedOrigins;               // empty: {"*"}
  std::int64_t MaxDocBytes = 0;                          // <= 0: 5 MiB
  std::int64_t MaxCommentByte = 0;                       // <= 0: 256 KiB
  std::shared_ptr<const log::Logger> Logger;             // absent: log::Default() at the call
  std::string DevFallback;                               // empty: the built-in fallback message
  std::shared_ptr<const orvane::client::BrowserAuth> BrowserAuth;  // absent: sign-in not configured
  std::string Version;  // the build's version, sent by health as X-Pellor-Version; empty: not sent
  // Peers whose X-Forwarded-For names the client (http::ClientAddr); empty: the peer is the client.
  std::vector<http::Network> TrustedProxies;
  bool DocEditing = true;  // POST and DELETE /api/docs/{slug}; false: both routes are absent
  // The sources of the web client's frame-ancestors (ParseFrameAncestors' form): who may show
  // its pages in a frame. Empty: 'none', nobody.
  std::string FrameAncestors;
  // Token buckets per client (http::ClientNetwork of its address), or per user id for a
  // signed-in user: comment creation and document saves. Off (the zero value): no limit.
  ratelimit::Rate CommentRate;
  ratelimit::Rate SaveRate;
  // The IPv6 prefix length that makes one client of the rate limits (IPv4: the address).
  int ClientIPv6Prefix = http::kClientIPv6Prefix;
  // Counts for the metrics listener (router/metrics.hpp); absent: nothing is counted.
  std::shared_ptr<router::Metrics> Metrics;
  // The index of GET /api/search; absent: NewWithConfig opens one in TMPDIR. Saves and
  // deletions through the router tell it what they changed (search::Index::Changed).
  std::shared_ptr<search::Index> Search;

  Config withDefaults() const;
};

// `route_patterns`, when given, gets the route table's patterns in registration order, the
// catch-all "/" last.
errors::Result<http::Handler> NewWithConfig(Config cfg, std::vector<std::string>* route_patterns = nullptr);

// True for requests that may block for long and should run on the server's blocking pool:
// every request while sign-in is configured (the session check calls the identity service)
// but the health check, the readiness check (which waits for its probe of the data root), the
// writes (POST, DELETE) with their fsyncs, searches (which wait for the index to catch up with
// docs/), and the reads that parse comments files (lists, statistics, comment counts), whose cost
// grows with the comments.
bool RunsLong(const Config& cfg, const http::Request& r);

// True for the requests that are heavy on the CPU, which the server runs only a few at a time:
// the reads that parse comments files. Left to run all at once, 32 readers of a slug with
// 8,000 comments take every core, and the quick requests on the I/O threads wait for one.
bool RunsHeavy(const Config& cfg, const http::Request& r);

// True for a request that may change something (any method but GET, HEAD and OPTIONS) and
// that a browser marks as sent by a page of another site or origin: Sec-Fetch-Site other
// than "same-origin" or "none", or an Origin (without either, a Referer) that is neither this
// service's own (OwnOrigin) nor in AllowedOrigins ("*" counts for nothing here). A page of a
// listed origin may write. Requests that carry none of the three (curl, scripts) pass.
bool CrossOriginWrite(const Config& cfg, const http::Request& r);
// Whether `from`, an Origin or Referer value, names this service's own origin: that of the
// sign-in redirect URL, or the scheme and Host of the request. Behind a trusted proxy
// (TrustedProxies), the last X-Forwarded-Host names the host as well and the last
// X-Forwarded-Proto the scheme; without a scheme from one, http and https both count.
bool OwnOrigin(const Config& cfg, const http::Request& r, std::string_view from);
// The answer to such a request: 403 "cross_origin", and the connection ends after it, so
// nothing of the body is read.
void refuseCrossOrigin(http::ResponseWriter& w, http::Request& r);

// How many body bytes the server should gather before the request's handler runs: the
// endpoint's limit and one more (which shows a body past it) for comments, and for document
// saves while they need no sign-in; nothing for routes that read no body, nor for the writes
// CrossOriginWrite refuses. The handler then never waits for the client on a thread.
std::size_t BodyPrefetch(const Config& cfg, const http::Request& r);

// The answer to a request whose body is past the server's own limit: 413, under "/api/" as
// the error envelope with code "payload_too_large", elsewhere as plain text; logged and
// with CORS headers like every other answer.
http::Handler PayloadTooLargeHandler(const Config& cfg);

// The request-id context key ("pellor-request-id"); nothing stores a value under it.
const http::ContextKey& RequestIDKey();
std::string requestIDFrom(const http::Context* ctx);

// The client's address, which the outermost layer of the chain stores in every request's
// context: the peer, or the client a trusted proxy names (Config::TrustedProxies), as an
// address without port ("192.0.2.1", "2001:db8::1"). Outside the chain: the peer's host.
const http::ContextKey& ClientAddrKey();
std::string ClientAddrFrom(const http::Request& r);

// JSON answers: Content-Type "application/json; charset=utf-8", Cache-Control "no-store",
// two-space indentation, final line feed.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& payload);
// The same for a body already encoded that way.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view body);
// The same for a body encoded in three parts, the middle one shared (kept, not copied).
void writeJSONParts(http::ResponseWriter& w, int status, std::string_view head,
                    std::shared_ptr<const std::string> middle, std::string_view tail);
void writeError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                std::string_view message);

class handler {
 public:
  handler(std::shared_ptr<storage::Engine> engine, Config cfg);

  std::shared_ptr<storage::Engine> engine;
  Config cfg;
  // The buckets of CommentRate and SaveRate, and below the feed's texts: the only state that
  // changes while serving.
  std::shared_ptr<ratelimit::Limiter> commentLimiter;
  std::shared_ptr<ratelimit::Limiter> saveLimiter;
  // The feed's texts as last written.
  std::shared_ptr<FeedTexts> feedTexts = newFeedTexts();
  // The probe of the data root behind GET /api/ready (and the metrics' readiness).
  std::shared_ptr<storage::ReadyProbe> readyProbe;

  // Takes a token for the request's client (its user id when signed in, else its address's
  // ClientNetwork) from `limiter`. False when there was none, after answering 429 "rate_limited"
  // with Retry-After and "too many <what> from this address; try again in N s".
  bool admit(ratelimit::Limiter& limiter, std::string_view what, http::ResponseWriter& w,
             const http::Request& r) const;

  // `op` names the store operation that failed (one of Metrics::StoreOperations) for the
  // count of store failures.
  void writeStoreError(http::ResponseWriter& w, const http::Request& r, const errors::Error& err,
                       std::string_view op = "other") const;

  void health(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/ready: 200 when the data root can be read and written (storage::ReadyProbe),
  // else 503 "not_ready" with the reason.
  void ready(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/config: sign-in, document editing (and whether the requester may edit), limits.
  void config(http::ResponseWriter& w, http::Request& r) const;
  // Documents.
  void listDocs(http::ResponseWriter& w, http::Request& r) const;
  void getDoc(http::ResponseWriter& w, http::Request& r) const;
  void saveDoc(http::ResponseWriter& w, http::Request& r) const;
  void deleteDoc(http::ResponseWriter& w, http::Request& r) const;
  // The documents' history (router/history.cpp), while it is on.
  void docHistory(http::ResponseWriter& w, http::Request& r) const;
  void docRevision(http::ResponseWriter& w, http::Request& r) const;
  void docRevisionDiff(http::ResponseWriter& w, http::Request& r) const;
  void restoreDoc(http::ResponseWriter& w, http::Request& r) const;
  void deletedDocs(http::ResponseWriter& w, http::Request& r) const;
  // Comments and statistics.
  void listComments(http::ResponseWriter& w, http::Request& r) const;
  void createComment(http::ResponseWriter& w, http::Request& r) const;
  void deleteComment(http::ResponseWriter& w, http::Request& r) const;
  void docStats(http::ResponseWriter& w, http::Request& r) const;
  void globalStats(http::ResponseWriter& w, http::Request& r) const;
  // Search and the feed of comments.
  void search(http::ResponseWriter& w, http::Request& r) const;
  void feed(http::ResponseWriter& w, http::Request& r) const;
  // Operations material.
  void downloadScripts(http::ResponseWriter& w, http::Request& r) const;
  void getOpsDoc(http::ResponseWriter& w, http::Request& r) const;
  // Sign-in routes and profile.
  void login(http::ResponseWriter& w, http::Request& r) const;
  void callback(http::ResponseWriter& w, http::Request& r) const;
  void logout(http::ResponseWriter& w, http::Request& r) const;
  void profile(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/openapi.json: the API's description (OpenAPIDocument).
  void openAPI(http::ResponseWriter& w, http::Request& r) const;
  // The catch-all: the embedded web client, or the fallback page.
  http::Handler frontend() const;
};

// The OpenAPI 3.1 document of the API, router/openapi.json as carried in the executable.
std::string_view OpenAPIDocument();

bool wantsJSON(const http::Request& r);
// The comments the request's user sees and may delete: a signed-in user who is not an
// administrator only those of the own tenant; everybody else all of them.
storage::CommentScope commentScopeOf(const http::Request& r);
// The audience named by the query parameter "audience" (any letter case, blanks around
// ignored): "" when it is absent or blank, else a role, or an error whose message the
// handlers answer with 400 "invalid_audience".
errors::Result<std::string> audienceParam(const http::Request& r);
// The strong entity tag of a document's bytes: the SHA-256 of them in hex, quoted.
std::string docETag(std::string_view content);
// The same tag from the SHA-256 itself.
std::string digestETag(std::span<const unsigned char> digest);
// Whether the request may change documents: with sign-in configured only a signed-in user
// who passes IsAdmin or holds "docs:write"; without it anyone. A user attached to the
// request is held to the same rule either way.
bool mayWriteDocs(const Config& cfg, const http::Request& r);

// The catch-all handlers behind "/": the embedded web client's files with the entry page for
// every other path, or the small HTML page shown when no client is embedded. Paths under
// "/api/" get the JSON "not_found" envelope from both.
http::Handler spaHandler(std::shared_ptr<const http::StaticTree> tree);
// Around the catch-all `serve`: a method HTTP does not define answers 501 (the "not_implemented"
// envelope under "/api/", plain text elsewhere); outside "/api/" the methods but GET and HEAD
// answer 405 with Allow (allowedMethods). Everything else, every known method under "/api/"
// included, goes to `serve`. `mux` is the route table, which must outlive the handler.
http::Handler catchAllMethods(const http::ServeMux& mux, http::Handler serve);
// The Allow value of a request's path: the route table's methods there (`mux`), OPTIONS, and
// outside "/api/" GET and HEAD, which the catch-all serves; in byte order.
std::string allowedMethods(const http::ServeMux& mux, const http::Request& r);
http::Handler fallbackHandler(std::string message);
// The fallback page around `message` (inserted as it is, not escaped).
std::string fallbackPage(std::string_view message);
// The message of the fallback page when Config::DevFallback is empty.
extern const std::string_view kBuiltinFallbackMessage;

// The setting of frame-ancestors in the form the policy takes: sources separated by blanks or
// commas, 'none' (alone) or 'self' (the quotes may be left out), or origins and hosts
// (https://portal.example.com, *.example.com); blank: 'none'. Fails with "invalid
// frame-ancestors setting %q: ..." on anything else, so that no value can end the directive.
errors::Result<std::string> ParseFrameAncestors(std::string_view setting);
// The headers of the web client's answers: a Content-Security-Policy that lets its pages load
// only the service's own scripts, styles and connections, images from anywhere (documents link
// them), no plugins and no <base>, and frames only by Config::FrameAncestors; the fallback
// page's form also allows its inline style. X-Frame-Options says the same to older browsers
// where it can: DENY for 'none', SAMEORIGIN for 'self', else nothing.
struct PagePolicy {
  std::string csp, fallback_csp, frame_options;
};
PagePolicy PagePolicyOf(const Config& cfg);
http::Handler withPagePolicy(std::string csp, std::string frame_options, http::Handler next);
// X-Content-Type-Options "nosniff" and Referrer-Policy "strict-origin-when-cross-origin", which
// every answer carries; the middleware sets them before the rest of the chain runs.
void setAnswerHeaders(http::Header& h);
http::Middleware answerHeadersMiddleware();

// Middleware of the chain.
http::Middleware clientAddrMiddleware(std::vector<http::Network> trusted_proxies);
// CORS for `allowed_origins` ("*": every origin may read). Pages of an origin listed by name
// may send `write_methods` after a preflight (the route table's methods; empty: kReadMethods),
// every other origin kReadMethods only. `allow`, when set, gives the Allow header of the 204
// answers to OPTIONS.
inline constexpr std::string_view kReadMethods = "GET, HEAD, OPTIONS";
http::Middleware corsMiddleware(const std::vector<std::string>& allowed_origins,
                                std::string write_methods = {},
                                std::function<std::string(const http::Request&)> allow = nullptr);
// Refuses, through `refuse`, the requests CrossOriginWrite marks; passes the others on.
http::Middleware crossOriginMiddleware(const Config& cfg, http::Handler refuse);
http::Middleware loggingMiddleware(std::shared_ptr<const log::Logger> logger);
http::Middleware recoverMiddleware(std::shared_ptr<const log::Logger> logger);

}  // namespace pellor::router
