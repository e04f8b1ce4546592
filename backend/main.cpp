// pellor: segmented documentation and audience feedback for users, operators and developers.
//
// The process entry and `run`, which reads flags and environment, wires the store, the
// optional sign-in client and the router into the HTTP server, serves until SIGINT or
// SIGTERM and shuts down within a fixed grace period.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/client/webauth.hpp"
#include "platform/errors/error.hpp"
#include "platform/flags/flags.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "webui/embed.hpp"

namespace pellor {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 10s;           // deadline of the graceful shutdown
constexpr std::string_view kGraceText = "10s";
constexpr auto kServeWait = 5s;        // wait for the serve task after a clean shutdown

constexpr std::string_view kNoFrontendHint =
    "run \"make build\" to build pellor with the web client embedded, or start the client's "
    "development server with \"npm --prefix web ci && npm --prefix web run dev\"";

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
  return std::make_shared<const log::Logger>(min, form);
}

// Watches SIGINT and SIGTERM through a signalfd. The signals are blocked from construction
// on, so that every thread started afterwards (the server's pools) inherits the mask and the
// signals are only ever seen here. Release() restores the default actions: a signal that
// arrives after it ends the process at once.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  }
  ~SignalWatch() { Release(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  void Release() {
    if (released_) return;
    released_ = true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    // A signal that came in while blocked but was not read stays pending and is delivered
    // (with its default action) as soon as it is unblocked.
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
  bool released_ = false;
};

// The one-slot queue that reports the end of serving: the serve task puts exactly one value
// and never waits; the main thread can poll an eventfd for it beside the signalfd.
class ServeResult {
 public:
  ServeResult() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), future_(promise_.get_future().share()) {}
  ~ServeResult() {
    if (fd_ >= 0) close(fd_);
  }
  ServeResult(const ServeResult&) = delete;
  ServeResult& operator=(const ServeResult&) = delete;

  int fd() const { return fd_; }

  void Put(std::optional<errors::Error> err) {
    promise_.set_value(std::move(err));
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  bool WaitFor(std::chrono::milliseconds d) const {
    return future_.wait_for(d) == std::future_status::ready;
  }
  std::optional<errors::Error> Take() const { return future_.get(); }

 private:
  int fd_;
  std::promise<std::optional<errors::Error>> promise_;
  std::shared_future<std::optional<errors::Error>> future_;
};

// Waits for the signal watch or the serve result; true when a signal came first.
bool waitForSignalOrServe(const SignalWatch& sig, const ServeResult& served) {
  pollfd fds[2] = {{sig.fd(), POLLIN, 0}, {served.fd(), POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // cannot happen with valid descriptors; fall back to the result
    if (fds[1].revents & POLLIN) return false;
    if (fds[0].revents & POLLIN) {
      // Consume the signal, or it stays pending and takes its default action on release.
      signalfd_siginfo info;
      if (read(sig.fd(), &info, sizeof info) == sizeof info) return true;
    }
  }
}

errors::Result<void> run(const std::vector<std::string>& args, std::string_view program) {
  // 1. Flags, defaults from the environment.
  std::string addr, data, cors, log_level, log_format;
  std::string orvane_base_url, orvane_client_id, orvane_client_secret, orvane_redirect_url;
  flags::FlagSet fs{std::string(program)};
  fs.String("addr", &addr, envOr("PELLOR_ADDR", "0.0.0.0:8080"), "host:port the API listens on");
  fs.String("data", &data, "", "flat-file data directory (defaults to PELLOR_DATA_DIR or auto-discovery)");
  fs.String("cors", &cors, envOr("PELLOR_CORS", ""), "comma-separated allowed origins (default: *)");
  fs.String("log-level", &log_level, envOr("PELLOR_LOG_LEVEL", "info"), "debug, info, warn or error");
  fs.String("log-format", &log_format, envOr("PELLOR_LOG_FORMAT", "text"), "text or json");
  fs.String("orvane-base-url", &orvane_base_url, envOr("ORVANE_BASE_URL", ""),
            "orvane base URL for authentication (e.g. https://id.example.com)");
  fs.String("orvane-client-id", &orvane_client_id, envOr("ORVANE_CLIENT_ID", ""),
            "orvane client ID for OAuth");
  fs.String("orvane-client-secret", &orvane_client_secret, envOr("ORVANE_CLIENT_SECRET", ""),
            "orvane client secret for OAuth", /*hide_default=*/true);
  fs.String("orvane-redirect-url", &orvane_redirect_url, envOr("ORVANE_REDIRECT_URL", ""),
            "redirect URL after login (e.g. https://docs.example.com/auth/callback)");
  std::string diagnostics;
  switch (fs.Parse(args, &diagnostics)) {
    case flags::Outcome::kOk:
      break;
    case flags::Outcome::kHelp:
      std::fputs(diagnostics.c_str(), stderr);
      std::exit(0);
    case flags::Outcome::kError:
      std::fputs(diagnostics.c_str(), stderr);
      std::exit(2);
  }

  // Blocked before any thread exists; see SignalWatch. The watch proper starts with serving.
  SignalWatch signals;
  if (!signals.ok()) return errors::Fail(errors::FromErrno(errno, "watch signals"));

  // 2. Logger.
  auto logger = newLogger(log_level, log_format);
  log::SetDefault(logger);

  // 3, 4. Store.
  std::string root = data.empty() ? storage::ResolveRoot() : data;
  auto engine = storage::New(root);
  if (!engine) return errors::Fail(errors::Prefix("initialise storage", engine.error()));
  logger->Info("storage ready", {{"data_root", (*engine)->Root()},
                                 {"docs", (*engine)->DocsDir()},
                                 {"comments", (*engine)->CommentsDir()}});

  // 5. Embedded web client.
  auto static_tree = webui::FS();
  if (!static_tree) {
    logger->Warn("no embedded frontend bundle found; serving API only", {{"hint", kNoFrontendHint}});
  }

  // 6. Sign-in, only when fully configured.
  std::shared_ptr<const webauth::BrowserAuth> browser_auth;
  if (!orvane_base_url.empty() && !orvane_client_id.empty() && !orvane_client_secret.empty() &&
      !orvane_redirect_url.empty()) {
    auto ba = webauth::NewBrowserAuth({
        .BaseURL = orvane_base_url,
        .ClientID = orvane_client_id,
        .ClientSecret = orvane_client_secret,
        .RedirectURL = orvane_redirect_url,
        .AfterLoginURL = "/",
        .AfterLogoutURL = "/",
        .LoginPath = "/auth/login",
        .CookieName = "pellor_session",
        .CookieSecure = true,
        .HTTPClient = nullptr,
    });
    if (!ba) {
      logger->Warn("orvane browser auth not configured", {{"error", ba.error()}});
    } else {
      browser_auth = *ba;
      logger->Info("orvane browser auth enabled", {{"base_url", orvane_base_url}});
    }
  }

  // 7. Allowed origins.
  std::vector<std::string> origins = splitAndTrim(cors);
  if (origins.empty()) origins = {"*"};

  // 8. Router.
  router::Config cfg{
      .Engine = *engine,
      .Static = static_tree,
      .AllowedOrigins = origins,
      .MaxDocBytes = 0,
      .MaxCommentByte = 0,
      .Logger = logger,
      .DevFallback = "",
      .BrowserAuth = browser_auth,
  };
  auto h = router::NewWithConfig(cfg);
  if (!h) return errors::Fail(errors::Prefix("build router", h.error()));

  // 9. HTTP server.
  auto server = std::make_shared<http::Server>(http::ServerOptions{
      .addr = addr,
      .handler = std::move(*h),
      .read_header_timeout = 10s,
      .read_timeout = 30s,
      .write_timeout = 60s,
      .idle_timeout = 120s,
      .error_log = log::LineAdapter(logger, log::Level::Warn),
      .blocking = [cfg](const http::Request& r) { return router::RunsLong(cfg, r); },
  });

  // 11, 12. Listen.
  if (auto st = server->Listen(); !st) {
    return errors::Fail(errors::Prefix("listen on " + addr, st.error()));
  }
  logger->Info("pellor listening", {{"addr", server->ListenAddr()},
                                    {"frontend_embedded", static_tree != nullptr},
                                    {"cors_origins", join(origins, ", ")}});

  // 13. Serve task.
  auto served = std::make_shared<ServeResult>();
  std::thread serve_task([server, served] {
    auto res = server->Serve();
    if (!res && !errors::Is(res.error(), http::ErrServerClosed)) {
      served->Put(res.error());
    } else {
      served->Put(std::nullopt);
    }
  });
  // The serve task holds its own references; if it is still busy when run returns it is left
  // to finish on its own.
  struct Joiner {
    std::thread& t;
    ServeResult& served;
    ~Joiner() {
      if (served.WaitFor(0ms)) {
        t.join();
      } else {
        t.detach();
      }
    }
  } joiner{serve_task, *served};

  // 14. Wait for a signal or the end of serving.
  if (!waitForSignalOrServe(signals, *served)) {
    auto err = served->Take();
    if (err) return errors::Fail(errors::Prefix("http server", *err));
    return {};
  }

  // Shutdown sequence.
  signals.Release();
  logger->Info("shutdown signal received", {{"grace", kGraceText}});
  if (auto st = server->Shutdown(std::chrono::steady_clock::now() + kGrace); !st) {
    logger->Error("graceful shutdown failed; forcing close", {{"error", st.error()}});
    if (auto cl = server->Close(); !cl) return errors::Fail(errors::Prefix("force close", cl.error()));
    // Give the serve task a moment to return so the server is torn down in order.
    served->WaitFor(1s);
    return {};
  }
  if (served->WaitFor(kServeWait)) {
    if (auto err = served->Take()) return errors::Fail(errors::Prefix("http server", *err));
  }
  logger->Info("stopped cleanly");
  return {};
}

}  // namespace
}  // namespace pellor

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto res = pellor::run(args, argc > 0 ? argv[0] : "pellor");
  if (!res) {
    pellor::log::Default()->Error("fatal", {{"error", res.error()}});
    return 1;
  }
  return 0;
}
