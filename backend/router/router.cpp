#include "router/router.hpp"

#include <cerrno>
#include <set>
#include <stdexcept>
#include <utility>

#include "auth/auth.hpp"
#include "platform/http/mux.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/instant.hpp"
#include "router/metrics.hpp"
#include "search/index.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/history.hpp"
#include "storage/ready.hpp"

namespace pellor::router {

namespace {

constexpr std::int64_t kDefaultMaxDocBytes = 5 << 20;       // 5 MiB
constexpr std::int64_t kDefaultMaxCommentBytes = 256 << 10;  // 256 KiB

using Operation = void (handler::*)(http::ResponseWriter&, http::Request&) const;

// The methods the route patterns name, HEAD beside GET, and OPTIONS: what a page of an origin
// listed for CORS may send ("DELETE, GET, HEAD, OPTIONS, POST").
std::string methodsOf(const std::vector<std::string>& patterns) {
  std::set<std::string> methods{"OPTIONS"};
  for (const std::string& p : patterns) {
    const std::size_t blank = p.find(' ');
    if (blank == std::string::npos) continue;
    methods.insert(p.substr(0, blank));
    if (p.starts_with("GET ")) methods.insert("HEAD");
  }
  std::string out;
  for (const std::string& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

Config Config::withDefaults() const {
  Config c = *this;
  if (c.AllowedOrigins.empty()) c.AllowedOrigins = {"*"};
  if (c.MaxDocBytes <= 0) c.MaxDocBytes = kDefaultMaxDocBytes;
  if (c.MaxCommentByte <= 0) c.MaxCommentByte = kDefaultMaxCommentBytes;
  if (!c.Logger) c.Logger = log::Default();
  return c;
}

errors::Result<http::Handler> NewWithConfig(Config cfg, std::vector<std::string>* route_patterns) {
  cfg = cfg.withDefaults();
  std::shared_ptr<storage::Engine> engine = cfg.Engine;
  if (!engine) {
    auto def = storage::Default();
    if (!def) return errors::Fail(errors::Prefix("router: resolve storage engine", def.error()));
    engine = *def;
    cfg.Engine = engine;
  }
  if (!cfg.Search) {
    search::Options options;
    options.logger = cfg.Logger;
    cfg.Search = search::Index::Open(engine, std::move(options));
  }
  auto h = std::make_shared<const handler>(engine, cfg);

  auto mux = std::make_shared<http::ServeMux>();
  std::vector<std::string> patterns;
  try {
    auto route = [&](std::string_view pattern, Operation op) {
      mux->Handle(pattern, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
      patterns.emplace_back(pattern);
    };

    // ---- route table, in registration order ----
    route("GET /api/health", &handler::health);
    route("GET /api/ready", &handler::ready);
    route("GET /api/config", &handler::config);
    route("GET /api/docs", &handler::listDocs);
    route("GET /api/docs/{slug}", &handler::getDoc);
    route("HEAD /api/docs/{slug}", &handler::getDoc);
    if (cfg.DocEditing) {
      route("POST /api/docs/{slug}", &handler::saveDoc);
      route("DELETE /api/docs/{slug}", &handler::deleteDoc);
    }
    route("GET /api/docs/{slug}/comments", &handler::listComments);
    route("POST /api/docs/{slug}/comments", &handler::createComment);
    route("DELETE /api/docs/{slug}/comments/{id}", &handler::deleteComment);
    route("GET /api/docs/{slug}/stats", &handler::docStats);
    route("GET /api/stats", &handler::globalStats);
    route("GET /api/search", &handler::search);
    route("GET /api/feed.atom", &handler::feed);
    route("GET /api/ops/scripts", &handler::downloadScripts);
    route("GET /api/ops/docs", &handler::getOpsDoc);
    route("GET /auth/login", &handler::login);
    route("GET /auth/callback", &handler::callback);
    route("POST /auth/logout", &handler::logout);
    route("GET /api/auth/profile", &handler::profile);
    route("GET /api/openapi.json", &handler::openAPI);
    if (engine->DocHistory() != nullptr) {
      route("GET /api/docs/{slug}/history", &handler::docHistory);
      route("GET /api/docs/{slug}/history/{id}", &handler::docRevision);
      route("GET /api/docs/{slug}/history/{id}/diff", &handler::docRevisionDiff);
      if (cfg.DocEditing) route("POST /api/docs/{slug}/restore", &handler::restoreDoc);
      route("GET /api/history/deleted", &handler::deletedDocs);
    }
    // ---- end of route table; the catch-all comes last ----

    mux->Handle("/", catchAllMethods(*mux, h->frontend()));
    patterns.emplace_back("/");
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error(std::string("router: register routes: ") + e.what()));
  }

  http::Handler chain = [mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
  chain = corsMiddleware(cfg.AllowedOrigins, methodsOf(patterns), [mux](const http::Request& r) {
    return allowedMethods(*mux, r);
  })(std::move(chain));
  chain = loggingMiddleware(cfg.Logger)(std::move(chain));
  chain = recoverMiddleware(cfg.Logger)(std::move(chain));
  if (cfg.BrowserAuth) chain = auth::BrowserAuthMiddleware(cfg.BrowserAuth)(std::move(chain));
  // Cross-origin writes are refused before the session check: a hostile page gets no call to
  // the identity service out of its victims' cookies.
  http::Handler refuse = refuseCrossOrigin;
  refuse = corsMiddleware(cfg.AllowedOrigins)(std::move(refuse));
  refuse = loggingMiddleware(cfg.Logger)(std::move(refuse));
  refuse = recoverMiddleware(cfg.Logger)(std::move(refuse));
  chain = crossOriginMiddleware(cfg, std::move(refuse))(std::move(chain));
  chain = clientAddrMiddleware(cfg.TrustedProxies)(std::move(chain));
  if (route_patterns) *route_patterns = patterns;
  if (cfg.Metrics) {
    chain = metricsMiddleware(cfg.Metrics->NewRequests(patterns))(std::move(chain));
    if (!cfg.CommentRate.Off()) cfg.Metrics->WatchLimiter("comments", h->commentLimiter);
    if (!cfg.SaveRate.Off()) cfg.Metrics->WatchLimiter("saves", h->saveLimiter);
    cfg.Metrics->WatchReady(h->readyProbe);
  }
  return answerHeadersMiddleware()(std::move(chain));
}

namespace {

// "/api/docs/{slug}" followed by `suffix`, for one segment as slug.
bool isDocPath(std::string_view path, std::string_view suffix) {
  constexpr std::string_view kPrefix = "/api/docs/";
  if (!path.starts_with(kPrefix) || !path.ends_with(suffix) || path.size() < kPrefix.size() + suffix.size()) {
    return false;
  }
  std::string_view slug = path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size());
  return !slug.empty() && slug.find('/') == std::string_view::npos;
}

// The errors of a filesystem that cannot be reached for now, rather than of a request or a
// file: a GlusterFS client without its servers (ENOTCONN once they have not answered for its
// ping timeout, and when fewer than its quorum of bricks answer), ETIMEDOUT, the network's own.
// A read-only or full filesystem is none of these: it stays so until someone acts.
bool storageUnavailable(const errors::Error& err) {
  switch (err.Errno()) {
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED: return true;
    default: return false;
  }
}

bool isHealth(const http::Request& r) { return r.path == "/api/health" && (r.method == "GET" || r.method == "HEAD"); }

// True for the reads that parse comments files (the list, the statistics, the feed), which
// grow without bound: 8,000 comments take tens of milliseconds to read and answer; and for
// the listing that reads every document to count its sections. Comment counts (the listing
// with counts, a document's JSON form) are not among them: the store keeps each count with
// its file's stamp and parses a file only when it has changed, so they are answered inline.
bool readsComments(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  const std::string_view p = r.raw_path;
  if (p == "/api/stats" || p == "/api/feed.atom" || isDocPath(p, "/comments") || isDocPath(p, "/stats")) return true;
  if (p == "/api/docs") {
    const std::string audiences = r.QueryValue("audiences");
    return audiences == "1" || audiences == "true";
  }
  // One audience's view of a document in JSON.
  return isDocPath(p, "") && wantsJSON(r) && !r.QueryValue("audience").empty();
}

}  // namespace

namespace {

// The history's reads, which look at the repository and may wait for its lock.
bool readsHistory(const http::Request& r) {
  const std::string_view p = r.raw_path;
  return p == "/api/history/deleted" ||
         (p.starts_with("/api/docs/") &&
          (p.ends_with("/history") || p.find("/history/") != std::string_view::npos));
}

}  // namespace

bool RunsLong(const Config& cfg, const http::Request& r) {
  // The health check is answered without a session, so it never waits for anything.
  if (isHealth(r)) return false;
  // The readiness check may wait for the data root up to its deadline.
  if (r.path == "/api/ready") return true;
  // Everything else that may take long leaves the I/O threads, so that the connections that
  // share one are not held up behind it.
  return cfg.BrowserAuth != nullptr || r.method == "POST" || r.method == "DELETE" ||
         r.path == "/api/search" || readsComments(r) || readsHistory(r);
}

bool RunsHeavy(const Config&, const http::Request& r) { return readsComments(r); }

std::size_t BodyPrefetch(const Config& config, const http::Request& r) {
  if (r.method != "POST") return 0;
  const Config cfg = config.withDefaults();
  // Refused without a look at the body.
  if (CrossOriginWrite(cfg, r)) return 0;
  if (isDocPath(r.raw_path, "/comments")) return static_cast<std::size_t>(cfg.MaxCommentByte) + 1;
  // A document body is gathered only while anyone may save: with sign-in the handler reads
  // it on the pool once it knows the user may, so nobody else can make the server hold one.
  if (cfg.DocEditing && !cfg.BrowserAuth && isDocPath(r.raw_path, "")) {
    return static_cast<std::size_t>(cfg.MaxDocBytes) + 1;
  }
  return 0;
}

http::Handler PayloadTooLargeHandler(const Config& config) {
  const Config cfg = config.withDefaults();
  http::Handler answer = [](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/api/")) {
      writeError(w, r, 413, "payload_too_large", "request body too large");
    } else {
      http::Error(w, "413 Request Entity Too Large", 413);
    }
  };
  answer = corsMiddleware(cfg.AllowedOrigins)(std::move(answer));
  answer = loggingMiddleware(cfg.Logger)(std::move(answer));
  answer = recoverMiddleware(cfg.Logger)(std::move(answer));
  return answerHeadersMiddleware()(std::move(answer));
}

const http::ContextKey& RequestIDKey() {
  static const http::ContextKey key{"pellor-request-id"};
  return key;
}

std::string requestIDFrom(const http::Context* ctx) {
  if (ctx == nullptr) return {};
  if (const auto* id = ctx->Get<std::string>(RequestIDKey())) return *id;
  return {};
}

const http::ContextKey& ClientAddrKey() {
  static const http::ContextKey key{"pellor-client-addr"};
  return key;
}

std::string ClientAddrFrom(const http::Request& r) {
  if (const auto* addr = r.context.Get<std::string>(ClientAddrKey())) return *addr;
  return http::ClientAddr(r.remote_addr, {}, {});
}

void writeJSON(http::ResponseWriter& w, int status, const json::Value& payload) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  auto body = json::Encode(payload);
  if (!body) {
    log::Default()->Error("router: encode response", {{"error", body.error()}});
    return;
  }
  if (auto res = w.Write(*body); res.err) {
    log::Default()->Error("router: encode response", {{"error", *res.err}});
  }
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  if (auto res = w.Write(body); res.err) {
    log::Default()->Error("router: encode response", {{"error", *res.err}});
  }
}

void writeJSONParts(http::ResponseWriter& w, int status, std::string_view head,
                    std::shared_ptr<const std::string> middle, std::string_view tail) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  for (auto res : {w.Write(head), w.WriteShared(std::move(middle)), w.Write(tail)}) {
    if (res.err) {
      log::Default()->Error("router: encode response", {{"error", *res.err}});
      return;
    }
  }
}

void writeError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                std::string_view message) {
  json::Object err;
  err["code"] = code;
  err["message"] = message;
  if (std::string id = requestIDFrom(&r.context); !id.empty()) err["request_id"] = id;
  json::Object body;
  body["error"] = std::move(err);
  body["status"] = status;
  writeJSON(w, status, body);
}

void handler::writeStoreError(http::ResponseWriter& w, const http::Request& r,
                              const errors::Error& err, std::string_view op) const {
  struct Row {
    const errors::Error* kind;
    int status;
    std::string_view code;
  };
  // The input kinds answer 400 (404 for a missing document) with the error's own text; the
  // role kind comes from comment creation when a client sends an unknown audience.
  static const Row kRows[] = {
      {&storage::ErrNotFound, 404, "not_found"},
      {&storage::ErrInvalidSlug, 400, "invalid_slug"},
      {&storage::ErrInvalidComment, 400, "invalid_comment"},
      {&storage::ErrInvalidRole, 400, "invalid_role"},
      {&storage::ErrInvalidRevision, 400, "invalid_revision"},
  };
  for (const Row& row : kRows) {
    if (errors::Is(err, *row.kind)) {
      writeError(w, r, row.status, row.code, err.message());
      return;
    }
  }
  if (cfg.Metrics) cfg.Metrics->StoreFailure(op);
  cfg.Logger->Error("storage failure", {{"error", err}, {"path", r.path}});
  if (storageUnavailable(err)) {
    // Nothing is wrong with the request: the data root cannot be reached for now (a network
    // filesystem cut off from its servers, or left without the quorum of them that it needs).
    w.Header().Set("Retry-After", "5");
    writeError(w, r, 503, "storage_unavailable", "the data root is unavailable; try again later");
    return;
  }
  writeError(w, r, 500, "internal_error", "storage operation failed");
}

void handler::health(http::ResponseWriter& w, http::Request&) const {
  if (!cfg.Version.empty()) w.Header().Set("X-Pellor-Version", cfg.Version);
  json::Object body;
  body["data_root"] = engine->Root();
  body["service"] = "pellor";
  body["status"] = "ok";
  // The current instant always lies within the years 0..9999.
  body["time"] = timefmt::FormatRFC3339Nano(timefmt::Instant::Now().UTC()).value_or("");
  writeJSON(w, 200, body);
}

void handler::ready(http::ResponseWriter& w, http::Request& r) const {
  if (!cfg.Version.empty()) w.Header().Set("X-Pellor-Version", cfg.Version);
  const storage::Readiness got = readyProbe->Check();
  if (!got.ready) {
    writeError(w, r, 503, "not_ready", "data root not ready: " + got.reason);
    return;
  }
  json::Object body;
  body["data_root"] = engine->Root();
  body["service"] = "pellor";
  body["status"] = "ready";
  body["time"] = timefmt::FormatRFC3339Nano(timefmt::Instant::Now().UTC()).value_or("");
  writeJSON(w, 200, body);
}

}  // namespace pellor::router
