// pellor: segmented documentation and audience feedback for users, operators and developers.
//
// The process entry and `run`: it reads the settings from flags and environment, builds the
// logger, the store, the optional sign-in client, the router and the HTTP server, serves
// until SIGINT or SIGTERM, drains within a fixed grace period, and returns the exit status.
#include <malloc.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "buildinfo/buildinfo.hpp"
#include "orvane/client/webauth.hpp"
#include "platform/errors/error.hpp"
#include "platform/flags/flags.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/realip.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/ratelimit/ratelimit.hpp"
#include "platform/systemd/notify.hpp"
#include "platform/text/text.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"
#include "search/index.hpp"
#include "storage/coverage.hpp"
#include "storage/engine.hpp"
#include "storage/files.hpp"
#include "storage/history.hpp"
#include "storage/mounts.hpp"
#include "storage/sweep.hpp"
#include "webui/embed.hpp"

namespace pellor {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 10s;      // deadline of the graceful shutdown
constexpr std::string_view kGraceText = "10s";
constexpr auto kServeWait = 5s;  // wait for serving to end after a clean shutdown
constexpr auto kStaleTempAge =
    std::chrono::hours(1);  // temporary files older than this are left over
constexpr auto kStaleTempSweep =
    std::chrono::hours(1);  // how often they are looked for while serving

// Exit statuses.
constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;  // start-up or serving failed; the "fatal" record says why
constexpr int kExitUsage = 2;    // a malformed command line

constexpr std::string_view kNoFrontendHint =
    "run \"make build\" to build pellor with the web client embedded, or start the client's "
    "development server with \"npm --prefix web ci && npm --prefix web run dev\"";

constexpr std::string_view kSkippedDocsHint =
    "a document's file name is its slug, lower-case letters and digits joined by single hyphens, "
    "followed by .md (release-notes.md)";

std::string envOr(const char* key, std::string fallback) {
  if (const char* v = std::getenv(key)) {
    std::string_view trimmed = text::TrimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fallback;
}

std::vector<std::string> splitAndTrim(std::string_view raw) {
  std::vector<std::string> out;
  if (text::TrimSpace(raw).empty()) return out;
  while (true) {
    std::size_t comma = raw.find(',');
    std::string_view piece = text::TrimSpace(raw.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::shared_ptr<const log::Logger> newLogger(std::string_view level, std::string_view format) {
  std::string lv = text::ToLower(text::TrimSpace(level));
  log::Level min = log::Level::Info;
  if (lv == "debug") {
    min = log::Level::Debug;
  } else if (lv == "warn" || lv == "warning") {
    min = log::Level::Warn;
  } else if (lv == "error") {
    min = log::Level::Error;
  }
  log::Format form =
      text::EqualFold(text::TrimSpace(format), "json") ? log::Format::Json : log::Format::Text;
  // The per-request records go out in batches (at least every 50 ms); all others at once.
  return std::make_shared<const log::Logger>(min, form, std::make_shared<log::BatchWriter>(STDOUT_FILENO));
}

constexpr std::string_view kOpenEditingWarning =
    "document editing is on without sign-in; anyone who can reach the service may change documents";
// A data root on GlusterFS whose client caches names and attributes.
constexpr char kGlusterCachingWarning[] =
    "data root is on a GlusterFS mount that caches names and attributes; with other pellor "
    "processes on the volume, changes can fail and reads can miss their writes";
constexpr char kGlusterUnknownOptions[] =
    "data root is on a GlusterFS mount whose client options cannot be read here";
constexpr std::string_view kGlusterHint =
    "mount the volume with -o entry-timeout=0,attribute-timeout=0,negative-timeout=0 on every "
    "machine (docs/ops/DEPLOYMENT.md, running several replicas)";

// -doc-editing auto without sign-in: nobody would be accountable for a change.
constexpr std::string_view kEditingOffNotice = "document editing is off: sign-in is not configured";
constexpr std::string_view kEditingOffHint =
    "configure sign-in (the four orvane settings) to let administrators and holders of docs:write "
    "edit, or set -doc-editing on (PELLOR_DOC_EDITING=on) to let anyone who can reach the service";

constexpr std::string_view kOpenEditingHint =
    "configure sign-in (the four orvane settings), or turn editing off with -doc-editing off "
    "(PELLOR_DOC_EDITING=off)";

struct Settings {
  std::string addr, data, cors, log_level, log_format;
  std::string orvane_base_url, orvane_client_id, orvane_client_secret, orvane_redirect_url;
  std::string trusted_proxies;
  std::string doc_editing;
  std::string history;
  std::string comment_rate, save_rate;
  std::string client_ipv6_prefix;
  std::string session_cache;
  std::string metrics_addr;
  std::string frame_ancestors;
  bool follow_external_links = false;
  std::string follow_external_links_env;  // PELLOR_FOLLOW_EXTERNAL_LINKS when it is not a truth value
  bool version = false;
};

// A truth value in an environment variable, as a bool flag reads one ("1", "true", "0",
// "false", ...); empty or blank is `fallback`, anything else is kept in `bad`.
bool envBool(const char* key, bool fallback, std::string& bad) {
  const std::string v = envOr(key, "");
  if (v.empty()) return fallback;
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  bad = v;
  return fallback;
}

// The doc-editing setting, trimmed and in any letter case: "on", "off", or "auto" (on when
// sign-in is configured).
enum class DocEditing { kOn, kOff, kAuto };

errors::Result<DocEditing> docEditingOf(std::string_view value) {
  const std::string v = text::ToLower(text::TrimSpace(value));
  if (v == "on") return DocEditing::kOn;
  if (v == "off") return DocEditing::kOff;
  if (v == "auto") return DocEditing::kAuto;
  return errors::Fail(errors::Error("invalid doc-editing setting " + text::Quote(value) +
                                    ": want auto, on or off"));
}

// The history setting, trimmed and in any letter case: "on" or "off".
errors::Result<bool> historyOn(std::string_view value) {
  const std::string v = text::ToLower(text::TrimSpace(value));
  if (v == "on") return true;
  if (v == "off") return false;
  return errors::Fail(
      errors::Error("invalid history setting " + text::Quote(value) + ": want on or off"));
}

// The client-ipv6-prefix setting: a whole number from 1 to 128, blanks around ignored.
errors::Result<int> ipv6PrefixOf(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 128) {
    return errors::Fail(errors::Error("invalid client-ipv6-prefix " + text::Quote(value) +
                                      ": want a prefix length from 1 to 128"));
  }
  return n;
}

// The session-cache setting: "0", or a whole number of seconds, optionally followed by "s",
// "m" or "h", up to a day; blanks around ignored.
errors::Result<std::chrono::seconds> sessionCacheOf(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  const std::string_view unit =
      ec == std::errc() ? v.substr(static_cast<std::size_t>(end - v.data())) : "?";
  const long long scale = unit.empty() || unit == "s" ? 1
                          : unit == "m"               ? 60
                          : unit == "h"               ? 3600
                                                      : 0;
  constexpr long long kDay = 24 * 3600;
  if (v.empty() || scale == 0 || n < 0 || n > kDay || n * scale > kDay) {
    return errors::Fail(errors::Error("invalid session-cache " + text::Quote(value) +
                                      ": want 0 or a duration up to 24h (N, Ns, Nm or Nh)"));
  }
  return std::chrono::seconds(n * scale);
}

// The settings, each defaulting from its environment variable (but -data, whose fallback the
// store resolves), and -version. `diagnostics` gets the usage listing or the parser's
// complaint.
flags::Outcome parseSettings(const std::vector<std::string>& args, std::string_view program, Settings& s,
                             std::string& diagnostics) {
  flags::FlagSet fs{std::string(program)};
  fs.String("addr", &s.addr, envOr("PELLOR_ADDR", "0.0.0.0:8080"), "host:port the API listens on");
  fs.String("data", &s.data, "", "flat-file data directory (defaults to PELLOR_DATA_DIR or auto-discovery)");
  fs.String("cors", &s.cors, envOr("PELLOR_CORS", ""), "comma-separated allowed origins (default: *)");
  fs.String("log-level", &s.log_level, envOr("PELLOR_LOG_LEVEL", "info"), "debug, info, warn or error");
  fs.String("log-format", &s.log_format, envOr("PELLOR_LOG_FORMAT", "text"), "text or json");
  fs.String("orvane-base-url", &s.orvane_base_url, envOr("ORVANE_BASE_URL", ""),
            "orvane base URL for authentication (e.g. https://id.example.com)");
  fs.String("orvane-client-id", &s.orvane_client_id, envOr("ORVANE_CLIENT_ID", ""),
            "orvane client ID for OAuth");
  fs.String("orvane-client-secret", &s.orvane_client_secret, envOr("ORVANE_CLIENT_SECRET", ""),
            "orvane client secret for OAuth", /*hide_default=*/true);
  fs.String("orvane-redirect-url", &s.orvane_redirect_url, envOr("ORVANE_REDIRECT_URL", ""),
            "redirect URL after login (e.g. https://docs.example.com/auth/callback)");
  fs.String(
      "session-cache", &s.session_cache, envOr("PELLOR_SESSION_CACHE", "30s"),
      "how long the identity service's answer for a session (its user, or its refusal) serves "
      "the session's requests without asking again: N, Ns, Nm or Nh up to 24h; 0 checks every "
      "request. A token revoked elsewhere is honoured for up to this long; /auth/logout drops "
      "it at once");
  fs.String("trusted-proxies", &s.trusted_proxies, envOr("PELLOR_TRUSTED_PROXIES", ""),
            "comma-separated addresses or CIDR networks of reverse proxies whose X-Forwarded-For "
            "names the client (e.g. 127.0.0.1,::1)");
  fs.Bool("version", &s.version, false, "print the version and exit");
  fs.String(
      "doc-editing", &s.doc_editing, envOr("PELLOR_DOC_EDITING", "auto"),
      "auto, on or off: create, edit and delete documents through the API and the web client; "
      "auto is on with sign-in configured (administrators and holders of docs:write) and off "
      "without it");
  fs.String("history", &s.history, envOr("PELLOR_HISTORY", "on"),
            "on or off: keep every change to a document as a commit of the git repository "
            "history.git in the data root, with the routes that read the history and restore "
            "revisions");
  fs.String("comment-rate", &s.comment_rate, envOr("PELLOR_COMMENT_RATE", "20/m"),
            "comments per client address (or signed-in user): N/s, N/m or N/h, optionally "
            "followed by ,burst=B (10 when left out); 0 turns the limit off");
  fs.String("save-rate", &s.save_rate, envOr("PELLOR_SAVE_RATE", "20/m"),
            "document saves per client address (or signed-in user), in the form of -comment-rate; "
            "0 turns the limit off");
  fs.String("client-ipv6-prefix", &s.client_ipv6_prefix, envOr("PELLOR_CLIENT_IPV6_PREFIX", "64"),
            "prefix length (1 to 128) of the IPv6 network that counts as one client in the rate "
            "limits and the bound on sign-in checks; IPv4 clients count by address");
  fs.String("metrics-addr", &s.metrics_addr, envOr("PELLOR_METRICS_ADDR", ""),
            "host:port of a second listener answering GET /metrics in the Prometheus text format "
            "(e.g. 127.0.0.1:9090); empty: no metrics");
  fs.String(
      "frame-ancestors", &s.frame_ancestors, envOr("PELLOR_FRAME_ANCESTORS", "'none'"),
      "who may show the web client's pages in a frame (frame-ancestors of their "
      "Content-Security-Policy): 'none', 'self', or origins such as https://portal.example.com, "
      "separated by blanks or commas");
  fs.Bool("follow-external-links", &s.follow_external_links,
          envBool("PELLOR_FOLLOW_EXTERNAL_LINKS", false, s.follow_external_links_env),
          "follow symbolic links that lead out of the data root to documents, the guide or the archive "
          "(by default they count as missing)");
  return fs.Parse(args, &diagnostics);
}

// The sign-in client when all four settings are given and usable; nullptr otherwise, with an
// INFO record when none is given and a WARN record when some are missing or they are unusable:
// an operator who forgot one setting must not end up with an open service unawares.
std::shared_ptr<const orvane::client::BrowserAuth> newBrowserAuth(
    const Settings& s, const log::Logger& logger,
    std::shared_ptr<orvane::client::CallMetrics> call_metrics, std::chrono::seconds session_cache,
    int ipv6_prefix) {
  const std::pair<const std::string*, std::string_view> settings[] = {
      {&s.orvane_base_url, "-orvane-base-url"},
      {&s.orvane_client_id, "-orvane-client-id"},
      {&s.orvane_client_secret, "-orvane-client-secret"},
      {&s.orvane_redirect_url, "-orvane-redirect-url"},
  };
  std::string missing;
  int given = 0;
  for (const auto& [value, flag] : settings) {
    if (!value->empty()) {
      ++given;
    } else {
      missing += std::string(missing.empty() ? "" : ", ") + std::string(flag);
    }
  }
  if (given == 0) {
    logger.Info("sign-in not configured");
    return nullptr;
  }
  if (!missing.empty()) {
    logger.Warn("orvane browser auth not configured",
                {{"error", "sign-in needs all four orvane settings; missing " + missing}});
    return nullptr;
  }
  auto ba = orvane::client::NewBrowserAuth({
      .BaseURL = s.orvane_base_url,
      .ClientID = s.orvane_client_id,
      .ClientSecret = s.orvane_client_secret,
      .RedirectURL = s.orvane_redirect_url,
      .AfterLoginURL = "/",
      .AfterLogoutURL = "/",
      .LoginPath = "/auth/login",
      .CookieName = "pellor_session",
      .CookieSecure = true,
      .HTTPClient = nullptr,
      .Metrics = std::move(call_metrics),
      // The client of the rate limits, behind trusted proxies too.
      .ClientOf =
          [ipv6_prefix](const http::Request& r) {
            return http::ClientNetwork(router::ClientAddrFrom(r), ipv6_prefix);
          },
      .SessionCache = session_cache,
  });
  if (!ba) {
    logger.Warn("orvane browser auth not configured", {{"error", ba.error()}});
    return nullptr;
  }
  logger.Info("orvane browser auth enabled", {{"base_url", s.orvane_base_url}});
  return *ba;
}

// Files in docs/ meant as documents whose names no slug reaches are never served; say so once.
void warnSkippedDocs(const storage::Engine& engine, const log::Logger& logger) {
  auto skipped = engine.SkippedDocNames();
  if (!skipped || skipped->empty()) return;
  logger.Warn(storage::kSkippedDocsMessage, {{"count", skipped->size()},
                                             {"names", storage::SkippedNamesText(*skipped)},
                                             {"hint", kSkippedDocsHint}});
}

// Over GlusterFS the cross-process locks keep changes apart only when every client asks the
// servers afresh for names and attributes; say so when the data root's mount does not.
void warnGlusterMount(const storage::Engine& engine, const log::Logger& logger) {
  auto mount = storage::FindGlusterMount(engine.Root());
  if (!mount) return;
  if (!mount->options) {
    logger.Info(kGlusterUnknownOptions, {{"mount", mount->mount_point},
                                         {"source", mount->source},
                                         {"want", storage::kGlusterMountOptions}});
    return;
  }
  const std::string problems = storage::GlusterCachingProblems(*mount->options);
  if (problems.empty()) return;
  logger.Warn(kGlusterCachingWarning, {{"mount", mount->mount_point},
                                       {"source", mount->source},
                                       {"options", problems},
                                       {"want", storage::kGlusterMountOptions},
                                       {"hint", kGlusterHint}});
}

constexpr char kOutsideRootWarning[] = "directory resolves outside the data root";
constexpr std::string_view kOutsideRootHint =
    "documents and comments are written there, not under the data root: back that place up with "
    "the data root, or make the directory a real one inside it";

// docs/ or comments/ that is a symbolic link (or sits behind one) leading out of the data root:
// the service reads and writes there, which an operator backing up the data root would miss.
void warnDirsOutsideRoot(const storage::Engine& engine, const log::Logger& logger) {
  std::error_code ec;
  const std::string root = std::filesystem::canonical(engine.Root(), ec).string();
  if (ec) return;
  for (const auto& [name, dir] :
       {std::pair{"docs", &engine.DocsDir()}, {"comments", &engine.CommentsDir()}}) {
    const std::string real = std::filesystem::canonical(*dir, ec).string();
    if (ec || storage::files::Within(real, root)) continue;
    logger.Warn(
        kOutsideRootWarning,
        {{"directory", name}, {"path", *dir}, {"resolved", real}, {"hint", kOutsideRootHint}});
  }
}

// Tells systemd (a Type=notify unit) how the service is doing; nothing without NOTIFY_SOCKET.
void notifySystemd(std::string_view state, const log::Logger& logger) {
  if (auto sent = systemd::Notify(state); !sent) {
    logger.Warn("systemd notification failed", {{"state", state}, {"error", sent.error()}});
  }
}

// The metrics listener: GET /metrics answers the registry's text; nothing else is there.
// Kept apart from the service's own listener so that it is never reachable by accident.
class MetricsListener {
 public:
  MetricsListener(std::string addr, std::shared_ptr<const metrics::Registry> registry,
                  std::shared_ptr<const log::Logger> logger) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->Handle("GET /metrics", [registry](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", std::string(metrics::kContentType));
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(200);
      w.Write(registry->Text());
    });
    server_ = std::make_unique<http::Server>(http::ServerOptions{
        .addr = std::move(addr),
        .handler =
            [mux](http::ResponseWriter& w, http::Request& r) {
              router::setAnswerHeaders(w.Header());
              mux->ServeHTTP(w, r);
            },
        .error_log = log::LineAdapter(std::move(logger), log::Level::Warn),
        .blocking = nullptr,
        .io_threads = 1,
        .blocking_threads = 1,
    });
  }
  ~MetricsListener() {
    if (serving_.joinable()) {
      (void)server_->Close();
      serving_.join();
    }
  }

  errors::Result<void> Listen() { return server_->Listen(); }
  std::string ListenAddr() const { return server_->ListenAddr(); }
  // Serves on a thread of its own until the listener is destroyed; a failure of serving is
  // logged.
  void Start(std::shared_ptr<const log::Logger> logger) {
    serving_ = std::thread([this, logger = std::move(logger)] {
      auto st = server_->Serve();
      if (!st && !errors::Is(st.error(), http::ErrServerClosed)) {
        logger->Error("metrics listener failed", {{"error", st.error()}});
      }
    });
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Serves until serving ends or the first SIGINT or SIGTERM; then drains: a graceful shutdown
// within kGrace, forced when it fails. A second signal meanwhile ends the process at once
// (the server's signal watch).
errors::Result<void> serveUntilStopped(http::Server& server, const log::Logger& logger) {
  auto ended = server.ServeUntilSignal();
  if (!ended) return errors::Fail(errors::Prefix("http server", ended.error()));
  if (*ended == 0) return {};
  logger.Info("shutdown signal received", {{"grace", kGraceText}});
  notifySystemd("STOPPING=1", logger);
  if (auto st = server.Shutdown(std::chrono::steady_clock::now() + kGrace); !st) {
    logger.Error("graceful shutdown failed; forcing close", {{"error", st.error()}});
    if (auto cl = server.Close(); !cl) return errors::Fail(errors::Prefix("force close", cl.error()));
    // Give serving a moment to return so the server is torn down in order.
    server.WaitServed(1s);
    return {};
  }
  if (auto err = server.WaitServed(kServeWait)) return errors::Fail(errors::Prefix("http server", *err));
  logger.Info("stopped cleanly");
  return {};
}

// Builds the parts from the settings and serves with them until the service stops.
errors::Result<void> startAndServe(const Settings& s, const std::shared_ptr<const log::Logger>& logger) {
  auto trusted_proxies = http::ParseNetworks(s.trusted_proxies);
  if (!trusted_proxies)
    return errors::Fail(errors::Prefix("trusted proxies", trusted_proxies.error()));
  auto editing = docEditingOf(s.doc_editing);
  if (!editing) return errors::Fail(editing.error());
  auto history = historyOn(s.history);
  if (!history) return errors::Fail(history.error());
  auto comment_rate = ratelimit::ParseRate(s.comment_rate);
  if (!comment_rate) return errors::Fail(errors::Prefix("comment rate", comment_rate.error()));
  auto save_rate = ratelimit::ParseRate(s.save_rate);
  if (!save_rate) return errors::Fail(errors::Prefix("save rate", save_rate.error()));
  auto ipv6_prefix = ipv6PrefixOf(s.client_ipv6_prefix);
  if (!ipv6_prefix) return errors::Fail(ipv6_prefix.error());
  auto session_cache = sessionCacheOf(s.session_cache);
  if (!session_cache) return errors::Fail(session_cache.error());
  auto frame_ancestors = router::ParseFrameAncestors(s.frame_ancestors);
  if (!frame_ancestors) return errors::Fail(frame_ancestors.error());
  if (!s.follow_external_links_env.empty()) {
    return errors::Fail(errors::Error("invalid PELLOR_FOLLOW_EXTERNAL_LINKS " + text::Quote(s.follow_external_links_env) +
                                      ": want 1 or 0 (true or false)"));
  }
  auto engine = storage::New(s.data.empty() ? storage::ResolveRoot() : s.data);
  if (!engine) return errors::Fail(errors::Prefix("initialise storage", engine.error()));
  (*engine)->FollowExternalLinks = s.follow_external_links;
  if (*history) {
    if (auto r = (*engine)->OpenHistory(); !r)
      return errors::Fail(errors::Prefix("initialise history", r.error()));
  }
  std::vector<log::Attr> ready{{"data_root", (*engine)->Root()},
                               {"docs", (*engine)->DocsDir()},
                               {"comments", (*engine)->CommentsDir()}};
  if (*history) ready.push_back({"history", (*engine)->DocHistory()->Dir()});
  logger->Info("storage ready", ready);
  if (s.follow_external_links) logger->Info("links leading out of the data root are followed");
  // Writes cut short by a crash leave their temporary files; an hour is long past any write.
  if (std::size_t stale = (*engine)->RemoveStaleTempFiles(kStaleTempAge); stale > 0) {
    logger->Info("removed stale temporary files", {{"count", stale}});
  }
  // And while serving, for those of processes killed since.
  storage::TempSweeper sweeper(*engine, kStaleTempAge, kStaleTempSweep,
                               [logger](std::size_t stale) {
                                 logger->Info("removed stale temporary files", {{"count", stale}});
                               });
  warnDirsOutsideRoot(**engine, *logger);
  warnSkippedDocs(**engine, *logger);
  warnGlusterMount(**engine, *logger);
  auto static_tree = webui::FS();
  if (!static_tree) {
    logger->Warn("no embedded frontend bundle found; serving API only", {{"hint", kNoFrontendHint}});
  }
  // With a metrics listener: what the router, the sign-in client, the server and the process
  // report.
  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<router::Metrics> router_metrics;
  std::shared_ptr<orvane::client::CallMetrics> call_metrics;
  if (!s.metrics_addr.empty()) {
    registry = std::make_shared<metrics::Registry>();
    router_metrics = std::make_shared<router::Metrics>();
    call_metrics = std::make_shared<orvane::client::CallMetrics>();
  }
  auto browser_auth = newBrowserAuth(s, *logger, call_metrics, *session_cache, *ipv6_prefix);
  const bool editing_on =
      *editing == DocEditing::kOn || (*editing == DocEditing::kAuto && browser_auth);
  if (editing_on && !browser_auth) logger->Warn(kOpenEditingWarning, {{"hint", kOpenEditingHint}});
  if (*editing == DocEditing::kAuto && !browser_auth)
    logger->Info(kEditingOffNotice, {{"hint", kEditingOffHint}});
  search::Options search_options;
  search_options.maxSearches = std::max<std::size_t>(2, http::UsableCPUs() / 2);
  search_options.logger = logger;
  search_options.startLater = true;
  std::shared_ptr<search::Index> search_index =
      search::Index::Open(*engine, std::move(search_options));
  std::vector<std::string> origins = splitAndTrim(s.cors);
  if (origins.empty()) origins = {"*"};
  router::Config cfg{
      .Engine = *engine,
      .Static = static_tree,
      .AllowedOrigins = origins,
      .MaxDocBytes = 0,
      .MaxCommentByte = 0,
      .Logger = logger,
      .DevFallback = "",
      .BrowserAuth = browser_auth,
      .Version = std::string(buildinfo::Version()),
      .TrustedProxies = std::move(*trusted_proxies),
      .DocEditing = editing_on,
      .FrameAncestors = *frame_ancestors,
      .CommentRate = *comment_rate,
      .SaveRate = *save_rate,
      .ClientIPv6Prefix = *ipv6_prefix,
      .Metrics = router_metrics,
      .Search = search_index,
  };
  auto h = router::NewWithConfig(cfg);
  if (!h) return errors::Fail(errors::Prefix("build router", h.error()));

  http::Server server({
      .addr = s.addr,
      .handler = std::move(*h),
      .read_header_timeout = 10s,
      .read_timeout = 30s,
      .write_timeout = 60s,
      .idle_timeout = 120s,
      .error_log = log::LineAdapter(logger, log::Level::Warn),
      .blocking = [cfg](const http::Request& r) { return router::RunsLong(cfg, r); },
      .heavy = [cfg](const http::Request& r) { return router::RunsHeavy(cfg, r); },
      .body_prefetch = [cfg](const http::Request& r) { return router::BodyPrefetch(cfg, r); },
      .too_large = router::PayloadTooLargeHandler(cfg),
  });
  if (auto st = server.WatchSignals({SIGINT, SIGTERM}); !st) {
    return errors::Fail(errors::Prefix("watch signals", st.error()));
  }
  if (auto st = server.Listen(); !st) return errors::Fail(errors::Prefix("listen on " + s.addr, st.error()));
  std::optional<MetricsListener> metrics_listener;
  if (registry) {
    const std::string version(buildinfo::Version());
    registry->Add([router_metrics, call_metrics, &server, version](metrics::Families& out) {
      out.push_back(metrics::GaugeFamily("pellor_http_open_connections",
                                         "Connections open to the service's listener, idle ones included.",
                                         static_cast<double>(server.OpenConnections())));
      router_metrics->Collect(out);
      if (call_metrics) call_metrics->Collect(out);
      metrics::CollectProcess(out);
      auto info = metrics::NewFamily("pellor_build_info", "The build's version; the value is always 1.",
                                     prometheus::MetricType::Gauge);
      info.metric.push_back(metrics::GaugeSample({{"version", version}}, 1));
      out.push_back(std::move(info));
    });
    metrics_listener.emplace(s.metrics_addr, registry, logger);
    if (auto st = metrics_listener->Listen(); !st) {
      return errors::Fail(errors::Prefix("metrics: listen on " + s.metrics_addr, st.error()));
    }
    metrics_listener->Start(logger);
    logger->Info("metrics listening", {{"addr", metrics_listener->ListenAddr()}});
  }
  logger->Info("pellor listening", {{"addr", server.ListenAddr()},
                                    {"frontend_embedded", static_tree != nullptr},
                                    {"cors_origins", join(origins, ", ")},
                                    {"version", buildinfo::Version()}});
  notifySystemd("READY=1", *logger);
  // Built beside serving: the searches that come first wait for it.
  search_index->Start();
  // Likewise what the history's reads need.
  if (storage::History* h = (*engine)->DocHistory()) h->Warm();
  return serveUntilStopped(server, *logger);
}

// What a parsed command line means for the process: nothing when it may go on, else the
// exit status after the usage text or the complaint has gone to standard error.
std::optional<int> exitStatusOf(flags::Outcome outcome, const std::string& diagnostics) {
  switch (outcome) {
    case flags::Outcome::kOk:
      return std::nullopt;
    case flags::Outcome::kHelp:
      std::fputs(diagnostics.c_str(), stderr);
      return kExitOK;
    case flags::Outcome::kError:
      break;
  }
  std::fputs(diagnostics.c_str(), stderr);
  return kExitUsage;
}

// `pellor check [-data DIR]`: the audience coverage table of the data root's documents on
// standard output. Exit status 0 when every document has sections for all three audiences,
// 1 when one lacks some (or cannot be read, or there is no docs/ directory), 2 for a
// malformed command line. Reads only; creates nothing.
int runCheck(const std::vector<std::string>& args, std::string_view program) {
  std::string data;
  std::string diagnostics;
  flags::FlagSet fs{std::string(program) + " check"};
  fs.String("data", &data, "", "data directory whose docs/ to check (defaults to PELLOR_DATA_DIR or auto-discovery)");
  if (auto status = exitStatusOf(fs.Parse(args, &diagnostics), diagnostics)) return *status;
  const std::filesystem::path root = std::filesystem::absolute(data.empty() ? storage::ResolveRoot() : data).lexically_normal();
  const std::filesystem::path docs = root / "docs";
  std::error_code ec;
  if (!std::filesystem::is_directory(docs, ec)) {
    std::fprintf(stderr, "pellor check: %s is not a directory\n", docs.c_str());
    return kExitFailure;
  }
  // The store without New(), which would create docs/ and comments/.
  storage::Engine engine(root.string(), docs.string(), (root / "comments").string());
  auto rows = storage::CoverageOf(engine);
  if (!rows) {
    std::fprintf(stderr, "pellor check: %s\n", rows.error().message().c_str());
    return kExitFailure;
  }
  std::fputs(storage::FormatCoverage(*rows).c_str(), stdout);
  const bool complete = std::all_of(rows->begin(), rows->end(), [](const storage::DocCoverage& r) { return r.Missing().empty(); });
  return complete ? kExitOK : kExitFailure;
}

// The whole life of the process; returns its exit status.
int run(const std::vector<std::string>& args, std::string_view program) {
  if (!args.empty() && args[0] == "check") return runCheck({args.begin() + 1, args.end()}, program);
  Settings settings;
  std::string diagnostics;
  if (auto status = exitStatusOf(parseSettings(args, program, settings, diagnostics), diagnostics)) {
    return *status;
  }
  if (settings.version) {
    std::printf("pellor %s\n", std::string(buildinfo::Version()).c_str());
    return kExitOK;
  }
  auto logger = newLogger(settings.log_level, settings.log_format);
  log::SetDefault(logger);
  if (auto res = startAndServe(settings, logger); !res) {
    logger->Error("fatal", {{"error", res.error()}});
    logger->Flush();
    return kExitFailure;
  }
  logger->Flush();
  return kExitOK;
}

}  // namespace
}  // namespace pellor

int main(int argc, char** argv) {
  // Blocks of a quarter megabyte and more (comments files being rewritten, large bodies) go
  // straight back to the system when freed. glibc otherwise raises that threshold to the
  // largest block freed so far, and every thread's arena keeps such blocks for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // An arena for each I/O thread (one per CPU the process may use) and the few others, rather
  // than eight per CPU: the blocking pool's threads share them (every arena keeps what its
  // threads freed). Fewer would make I/O threads share and wait for each other.
  mallopt(M_ARENA_MAX, static_cast<int>(pellor::http::UsableCPUs()) + 4);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return pellor::run(args, argc > 0 ? argv[0] : "pellor");
}
