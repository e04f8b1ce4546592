#include "orvane/client/webauth.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <variant>

#include <openssl/evp.h>

#include "platform/http/client/client.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/realip.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace pellor::orvane::client {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStateBytes = 24;
constexpr int kStateMaxAge = 600;
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The user attached by the session check; its address is the key, private to this file.
const http::ContextKey kUserKey{"orvane-user"};

std::mutex g_random_mu;
RandomSource g_random_source;

errors::Result<void> SystemRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno(errno, "getrandom"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Base64 with the URL-safe alphabet ("-" and "_") and without "=" padding.
std::string Base64URL(std::span<const unsigned char> data) {
  std::string out = http::client::Base64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Equal lengths and equal bytes; with equal lengths every byte is looked at, whatever differs.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Bytes that a cookie value carries unchanged through Set-Cookie and back (space and comma
// are quoted on the way out and unquoted on the way in).
bool CookieSafe(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

http::Cookie CookieOf(std::string name, std::string value, std::string path, int max_age, bool http_only, bool secure,
                      http::SameSite same_site) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = std::move(path);
  c.max_age = max_age;
  c.http_only = http_only;
  c.secure = secure;
  c.same_site = same_site;
  return c;
}

struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
};

// One JSON value from the start of `body` (what follows it is not looked at), decoded the way
// a record is: `read` fills the record from an object's members, null leaves it empty, and
// another kind fails.
template <typename Read>
errors::Result<void> DecodeRecord(std::string_view body, std::string_view record, Read read) {
  auto v = json::DecodeOne(body);
  if (!v) return errors::Fail(v.error());
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return errors::Fail(
        errors::Error(fmt::format("json: cannot unmarshal {} into {}", json::KindName(*v), record)));
  }
  return read(v->get_object());
}

errors::Result<void> DecodeToken(std::string_view body, TokenResponse& out) {
  return DecodeRecord(body, "tokenResponse", [&](const json::Object& obj) -> errors::Result<void> {
    auto a = json::ReadString(obj, "access_token", out.access_token, "tokenResponse");
    auto b = json::ReadInt64(obj, "expires_in", out.expires_in, "tokenResponse");
    if (!a) return a;
    return b;
  });
}

errors::Result<void> DecodeUser(std::string_view body, User& out) {
  return DecodeRecord(body, "User", [&](const json::Object& obj) -> errors::Result<void> {
    std::optional<errors::Error> first;
    auto note = [&](errors::Result<void> r) {
      if (!r && !first) first = r.error();
    };
    note(json::ReadString(obj, "id", out.ID, "User"));
    note(json::ReadString(obj, "email", out.Email, "User"));
    note(json::ReadString(obj, "display_name", out.DisplayName, "User"));
    note(json::ReadString(obj, "avatar_url", out.AvatarURL, "User"));
    note(json::ReadString(obj, "tenant_id", out.TenantID, "User"));
    note(json::ReadString(obj, "tenant_slug", out.TenantSlug, "User"));
    note(json::ReadString(obj, "application_id", out.ApplicationID, "User"));
    note(json::ReadString(obj, "application", out.Application, "User"));
    note(json::ReadString(obj, "role", out.Role, "User"));
    if (const auto* p = json::Member(obj, "permissions"); p != nullptr && !p->is_null()) {
      std::vector<std::string> perms;
      note(json::ReadStringArray(obj, "permissions", perms, "User"));
      out.Permissions = std::move(perms);
    }
    if (first) return errors::Fail(*first);
    return {};
  });
}

// What a session check found out.
enum class CheckKind {
  kUser,          // the identity service named the user
  kRejected,      // it answered, but not with a user: the session is over
  kUnavailable,   // no answer (or too many checks waiting): try again later
  kRequestError,  // the call could not even be made
};
struct CheckOutcome {
  CheckKind kind = CheckKind::kUnavailable;
  User user;
};

// The key a token is known by in this process: its SHA-256, so that no token is kept.
std::string tokenKey(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

// Slots of one kind taken at once, at most `total` in all and `per_client` for one client.
// Safe for concurrent use.
class BrowserAuth::Slots {
 public:
  Slots(std::size_t total, std::size_t per_client) : total_(total), per_client_(per_client) {}

  bool Take(const std::string& client) {
    std::lock_guard lock(mu_);
    if (taken_ >= total_) return false;
    std::size_t& mine = by_client_[client];
    if (mine >= per_client_) return false;  // the entry, when new, is then at least 1 taken
    ++mine;
    ++taken_;
    return true;
  }
  void Give(const std::string& client) {
    std::lock_guard lock(mu_);
    auto it = by_client_.find(client);
    if (it == by_client_.end()) return;
    --taken_;
    if (--it->second == 0) by_client_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> by_client_;  // only clients holding a slot
  std::size_t taken_ = 0;
  const std::size_t total_;
  const std::size_t per_client_;
};

// The session checks under way: one identity-service call per session at a time, whose
// outcome every concurrent check of that session shares, and bounds on how many calls and
// how many checks waiting for one there may be, in all and for one client. Every waiting
// check holds a thread of the server's blocking pool, so past a bound a check fails at once
// instead.
class BrowserAuth::Checks {
 public:
  Checks(std::size_t calls, std::size_t calls_each, std::size_t waiting, std::size_t waiting_each)
      : calls_(calls, calls_each), waiting_(waiting, waiting_each) {}

  // The outcome for the session `key`: from the call under way for it, or from `call`, which
  // is given a stop token that fires once no check wants the answer any more (`stop` of each
  // of them). `client` is whose request it is.
  CheckOutcome Check(const std::string& key, const std::string& client, std::stop_token stop,
                     const std::function<CheckOutcome(std::stop_token)>& call) {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      if (!waiting_.Take(client)) return {};
      std::shared_ptr<Flight> f = it->second;
      ++f->interested;
      const bool done = f->cv.wait(lock, stop, [&] { return f->done; });
      waiting_.Give(client);
      if (!done) {
        LoseInterest(*f);
        return {};  // this client has gone; nobody reads the answer
      }
      return f->outcome;
    }
    if (!calls_.Take(client)) return {};
    auto f = std::make_shared<Flight>();
    flights_.emplace(key, f);
    lock.unlock();
    CheckOutcome out;
    {
      std::stop_callback gone(stop, [&] {
        std::lock_guard l(mu_);
        LoseInterest(*f);
      });
      out = call(f->stop.get_token());
    }
    lock.lock();
    f->outcome = out;
    f->done = true;
    flights_.erase(key);
    calls_.Give(client);
    f->cv.notify_all();
    return out;
  }

 private:
  struct Flight {
    std::condition_variable_any cv;
    bool done = false;
    CheckOutcome outcome;
    std::stop_source stop;      // abandons the call
    std::size_t interested = 1;  // checks whose clients still wait for the answer
  };

  // REQUIRES: mu_ held.
  void LoseInterest(Flight& f) {
    if (!f.done && --f.interested == 0) f.stop.request_stop();
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  Slots calls_;
  Slots waiting_;
};

// What the identity service answered lately for sessions, by their keys (tokenKey): the user
// of an accepted session or the refusal of a rejected one, each for `ttl` from the answer.
// At most kMaxKept of each kind are kept; when more come, the oldest answers go first. Safe
// for concurrent use.
class BrowserAuth::Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sessions(Clock::duration ttl) : ttl_(ttl) {}

  bool On() const { return ttl_ > Clock::duration::zero(); }
  // The kept answer for `key`, if it is still fresh.
  std::optional<CheckOutcome> Find(const std::string& key) {
    if (!On()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (auto u = users_.Find(key, now)) return CheckOutcome{CheckKind::kUser, std::move(*u)};
    if (refused_.Find(key, now)) return CheckOutcome{CheckKind::kRejected, {}};
    return std::nullopt;
  }
  // Changes with every Forget: an answer asked for before one of them is not kept, since it
  // may be about a session that was signed out meanwhile.
  std::uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Keeps `out` (an accepted or a rejected session) unless Forget ran since `epoch`.
  void Keep(const std::string& key, const CheckOutcome& out, std::uint64_t epoch) {
    if (!On() || (out.kind != CheckKind::kUser && out.kind != CheckKind::kRejected)) return;
    std::lock_guard lock(forget_mu_);
    if (epoch != Epoch()) return;
    const Clock::time_point now = Clock::now();
    if (out.kind == CheckKind::kUser) {
      users_.Put(key, out.user, now, now + ttl_);
    } else {
      refused_.Put(key, {}, now, now + ttl_);
    }
  }
  // Drops what is kept of `key`; `refused` keeps its refusal instead (a revoked session).
  void Forget(const std::string& key, bool refused) {
    std::lock_guard lock(forget_mu_);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    users_.Erase(key);
    if (refused && On()) {
      const Clock::time_point now = Clock::now();
      refused_.Put(key, {}, now, now + ttl_);
    }
  }

 private:
  static constexpr std::size_t kMaxKept = 100'000;

  // Entries that all live equally long, in the order they were put.
  template <typename V>
  class Table {
   public:
    std::optional<V> Find(const std::string& key, Clock::time_point now) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      if (it->second.until <= now) {
        entries_.erase(it);
        return std::nullopt;
      }
      return it->second.value;
    }
    void Put(const std::string& key, V value, Clock::time_point now, Clock::time_point until) {
      std::lock_guard lock(mu_);
      // Expired entries go, then the oldest ones while the table is full. A key put again
      // gets a later place in the order; its earlier place then stands for nothing and goes.
      while (!order_.empty() && (order_.front().first <= now || entries_.size() >= kMaxKept)) {
        auto it = entries_.find(order_.front().second);
        if (it != entries_.end() && it->second.until == order_.front().first) entries_.erase(it);
        order_.pop_front();
      }
      entries_[key] = Entry{std::move(value), until};
      order_.emplace_back(until, key);
    }
    void Erase(const std::string& key) {
      std::lock_guard lock(mu_);
      entries_.erase(key);
    }

   private:
    struct Entry {
      V value;
      Clock::time_point until;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<Clock::time_point, std::string>> order_;
  };

  const Clock::duration ttl_;
  std::mutex forget_mu_;  // orders Keep after the Forget whose epoch it saw
  std::atomic<std::uint64_t> epoch_{0};
  Table<User> users_;
  Table<std::monostate> refused_;
};

namespace {

std::size_t checkBound(std::size_t configured) {
  return configured > 0 ? configured : std::max<std::size_t>(2, http::DefaultBlockingThreads() / 4);
}

std::size_t shareOf(std::size_t configured, std::size_t total, std::size_t least) {
  return configured > 0 ? configured : std::max(least, total / 4);
}

}  // namespace

BrowserAuth::BrowserAuth(BrowserAuthConfig config) : config_(std::move(config)) {
  callback_path_ = callbackPath(config_.RedirectURL);
  const std::size_t calls = checkBound(config_.MaxIdentityCalls);
  const std::size_t waiting = checkBound(config_.MaxWaitingChecks);
  const std::size_t calls_each = shareOf(config_.MaxCallsPerClient, calls, 1);
  const std::size_t waiting_each = shareOf(config_.MaxWaitingPerClient, waiting, 6);
  checks_ = std::make_unique<Checks>(calls, calls_each, waiting, waiting_each);
  exchanges_ = std::make_unique<Slots>(calls, calls_each);
  sessions_ = std::make_unique<Sessions>(config_.SessionCache);
  if (!config_.HTTPClient) config_.HTTPClient = std::make_shared<http::client::Client>();
}

BrowserAuth::~BrowserAuth() = default;

std::string originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_scheme() || u->encoded_host().empty()) return {};
  const std::string scheme = text::ToLower(u->scheme());
  std::string out = scheme + "://" + text::ToLower(std::string(u->encoded_host()));
  const std::string port(u->port());
  if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443")) {
    out += ":" + port;
  }
  return out;
}

errors::Result<std::shared_ptr<const BrowserAuth>> NewBrowserAuth(BrowserAuthConfig config) {
  if (config.BaseURL.empty() || config.ClientID.empty() || config.ClientSecret.empty() || config.RedirectURL.empty()) {
    return errors::Fail(errors::Error("browser auth requires BaseURL, ClientID, ClientSecret, and RedirectURL"));
  }
  auto redirect = boost::urls::parse_uri_reference(config.RedirectURL);
  if (!redirect || !redirect->has_scheme()) return errors::Fail(errors::Error("RedirectURL must be absolute"));
  while (!config.BaseURL.empty() && config.BaseURL.back() == '/') config.BaseURL.pop_back();
  if (config.AfterLoginURL.empty()) config.AfterLoginURL = "/";
  if (config.AfterLogoutURL.empty()) config.AfterLogoutURL = "/";
  if (config.LoginPath.empty()) config.LoginPath = "/login";
  if (config.CookieName.empty()) config.CookieName = "orvane_user_session";
  if (!config.HTTPClient) config.HTTPClient = std::make_shared<http::client::Client>(http::client::Options{.timeout = 5s});
  return std::make_shared<const BrowserAuth>(std::move(config));
}

errors::Result<std::string> randomValue(std::size_t n) {
  std::vector<unsigned char> buf(n);
  RandomSource source;
  {
    std::lock_guard lock(g_random_mu);
    source = g_random_source;
  }
  auto st = source ? source(buf) : SystemRandom(buf);
  if (!st) return errors::Fail(errors::Prefix("generate random value", st.error()));
  return Base64URL(buf);
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(g_random_mu);
  g_random_source = std::move(source);
}

std::string callbackPath(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "/";
  // "scheme:rest" without "//" is opaque: it has no path of its own.
  if (u->has_scheme() && !u->has_authority() && !u->encoded_path().starts_with("/")) return "/";
  std::string path = u->path();
  return path.empty() ? "/" : path;
}

void BrowserAuth::LoginHandler(http::ResponseWriter& w, http::Request& r) const {
  auto state = randomValue(kStateBytes);
  if (!state) return http::Error(w, "could not start login", 500);
  http::SetCookie(w, CookieOf(std::string(kLoginStateCookie), *state, callback_path_, kStateMaxAge, true,
                              config_.CookieSecure, http::SameSite::kLax));
  std::string query = http::EncodeForm({{"response_type", "code"},
                                        {"client_id", config_.ClientID},
                                        {"redirect_uri", config_.RedirectURL},
                                        {"state", *state}});
  http::Redirect(w, r, config_.BaseURL + "/connect/authorize?" + query, 302);
}

void BrowserAuth::CallbackHandler(http::ResponseWriter& w, http::Request& r) const {
  auto cookie = http::FindCookie(r.header, kLoginStateCookie);
  if (!cookie || cookie->value.empty()) return http::Error(w, "invalid login state", 400);
  if (!ConstantTimeEqual(r.QueryValue("state"), cookie->value)) return http::Error(w, "invalid login state", 400);
  std::string code = r.QueryValue("code");
  if (code.empty()) return http::Error(w, "authorization code missing", 400);

  auto req = http::client::NewRequest("POST", config_.BaseURL + "/connect/token");
  if (!req) return http::Error(w, "could not complete login", 500);
  req->SetForm({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", config_.RedirectURL}});
  req->SetBasicAuth(config_.ClientID, config_.ClientSecret);
  req->stop = r.context.stop_token();
  req->max_body_bytes = kMaxAnswerBytes;
  auto resp = boundedCall(CallMetrics::kToken, *req, r);
  if (!resp) return http::Error(w, "identity service unavailable", 502);

  // The body is decoded whatever the status; only a 200 with a token counts.
  TokenResponse token;
  auto decoded = DecodeToken(resp->body, token);
  if (!decoded || resp->status != 200 || token.access_token.empty() || !CookieSafe(token.access_token)) {
    return http::Error(w, "authorization code exchange failed", 401);
  }
  int max_age = 0;
  if (token.expires_in > 0) {
    max_age = token.expires_in > INT_MAX ? INT_MAX : static_cast<int>(token.expires_in);
  } else if (token.expires_in < 0) {
    max_age = -1;
  }
  http::SetCookie(w, CookieOf(config_.CookieName, token.access_token, "/", max_age, true, config_.CookieSecure,
                              http::SameSite::kLax));
  // Cleared with the attributes it was set with, so that no browser keeps it over a mismatch.
  http::SetCookie(w, CookieOf(std::string(kLoginStateCookie), "", callback_path_, -1, true, config_.CookieSecure,
                              http::SameSite::kLax));
  http::Redirect(w, r, config_.AfterLoginURL, 303);
}

void BrowserAuth::LogoutHandler(http::ResponseWriter& w, http::Request& r) const {
  std::optional<http::Cookie> session;
  if (!config_.CookieName.empty()) session = http::FindCookie(r.header, config_.CookieName);
  bool revocation_failed = false;
  if (session) {
    // Signed out here at once, whatever the identity service says: the session check asks
    // it again about this token from now on.
    const std::string key = tokenKey(session->value);
    sessions_->Forget(key, false);
    auto req = http::client::NewRequest("POST", config_.BaseURL + "/connect/logout");
    if (!req) {
      revocation_failed = true;
    } else {
      req->header.Set("Authorization", "Bearer " + session->value);
      req->stop = r.context.stop_token();
      req->max_body_bytes = 0;  // the answer's body is not read
      auto resp = boundedCall(CallMetrics::kLogout, *req, r);
      revocation_failed = !resp || resp->status != 204;
    }
    // Again after the revocation, for checks that asked while it was under way; a revoked
    // token is refused without asking.
    sessions_->Forget(key, !revocation_failed);
  }
  http::SetCookie(w, CookieOf(config_.CookieName, "", "/", -1, true, config_.CookieSecure, http::SameSite::kLax));
  if (revocation_failed) return http::Error(w, "local session cleared, but central session revocation failed", 502);
  http::Redirect(w, r, config_.AfterLogoutURL, 303);
}

http::Handler BrowserAuth::Middleware(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path == config_.LoginPath || r.path == callback_path_) return next(w, r);

    std::optional<http::Cookie> session;
    if (!config_.CookieName.empty()) session = http::FindCookie(r.header, config_.CookieName);
    if (!session || session->value.empty()) return http::Redirect(w, r, config_.LoginPath, 303);

    const std::string key = tokenKey(session->value);
    auto ask = [&](std::stop_token stop) {
      CheckOutcome out;
      const std::uint64_t epoch = sessions_->Epoch();
      auto req = http::client::NewRequest("GET", config_.BaseURL + "/connect/userinfo");
      if (!req) {
        out.kind = CheckKind::kRequestError;
        return out;
      }
      req->header.Set("Authorization", "Bearer " + session->value);
      req->stop = stop;
      req->max_body_bytes = kMaxAnswerBytes;
      auto resp = call(CallMetrics::kUserinfo, *req);
      if (!resp) return out;  // unavailable
      out.kind = resp->status == 200 && DecodeUser(resp->body, out.user) ? CheckKind::kUser : CheckKind::kRejected;
      sessions_->Keep(key, out, epoch);
      return out;
    };
    std::optional<CheckOutcome> kept = sessions_->Find(key);
    CheckOutcome outcome = kept ? std::move(*kept) : checks_->Check(key, clientOf(r), r.context.stop_token(), ask);
    switch (outcome.kind) {
      case CheckKind::kRequestError:
        return http::Error(w, "could not validate session", 500);
      case CheckKind::kUnavailable:
        return http::Error(w, "identity service unavailable", 503);
      case CheckKind::kRejected:
        // Cleared with the attributes it was set with.
        http::SetCookie(w, CookieOf(config_.CookieName, "", "/", -1, true, config_.CookieSecure, http::SameSite::kLax));
        return http::Redirect(w, r, config_.LoginPath, 303);
      case CheckKind::kUser:
        break;
    }
    r.context.Set(kUserKey, std::move(outcome.user));
    next(w, r);
  };
}

errors::Result<http::client::Response> BrowserAuth::boundedCall(CallMetrics::Endpoint e,
                                                                const http::client::Request& req,
                                                                const http::Request& r) const {
  // Each call holds a thread of the blocking pool for as long as the identity service takes;
  // anyone can send callbacks (with a state cookie of their own) and logouts.
  const std::string client = clientOf(r);
  if (!exchanges_->Take(client))
    return errors::Fail(errors::Error("identity service: too many calls under way"));
  struct Release {
    Slots& slots;
    const std::string& client;
    ~Release() { slots.Give(client); }
  } release{*exchanges_, client};
  return call(e, req);
}

std::string BrowserAuth::clientOf(const http::Request& r) const {
  if (config_.ClientOf) return config_.ClientOf(r);
  return http::ClientNetwork(http::ClientAddr(r.remote_addr, {}, {}));
}

errors::Result<http::client::Response> BrowserAuth::call(CallMetrics::Endpoint e,
                                                         const http::client::Request& req) const {
  if (!config_.Metrics) return config_.HTTPClient->Do(req);
  const auto start = std::chrono::steady_clock::now();
  auto resp = config_.HTTPClient->Do(req);
  CallMetrics::Outcome outcome = CallMetrics::kOk;
  if (!resp) {
    outcome = errors::Is(resp.error(), http::client::ErrTimeout)    ? CallMetrics::kTimeout
              : errors::Is(resp.error(), http::client::ErrCanceled) ? CallMetrics::kCanceled
                                                                    : CallMetrics::kError;
  } else if (resp->status < 200 || resp->status > 299) {
    outcome = CallMetrics::kRefused;
  }
  config_.Metrics->Observe(e, outcome, std::chrono::steady_clock::now() - start);
  return resp;
}

void CallMetrics::Observe(Endpoint e, Outcome o, std::chrono::nanoseconds took) {
  calls_[e][o].Inc();
  latency_[e].Observe(took);
}

void CallMetrics::Collect(metrics::Families& out) const {
  static constexpr const char* kEndpointNames[kEndpoints] = {"token", "userinfo", "logout"};
  static constexpr const char* kOutcomeNames[kOutcomes] = {"ok", "refused", "timeout", "canceled", "error"};
  auto calls = metrics::NewFamily("pellor_identity_requests_total",
                                  "Calls to the identity service, by endpoint and outcome.",
                                  prometheus::MetricType::Counter);
  auto latency = metrics::NewFamily("pellor_identity_request_duration_seconds",
                                    "Time the calls to the identity service took.",
                                    prometheus::MetricType::Histogram);
  for (int e = 0; e < kEndpoints; ++e) {
    for (int o = 0; o < kOutcomes; ++o) {
      calls.metric.push_back(metrics::CounterSample({{"endpoint", kEndpointNames[e]}, {"outcome", kOutcomeNames[o]}},
                                                    static_cast<double>(calls_[e][o].Value())));
    }
    latency.metric.push_back(metrics::HistogramSample({{"endpoint", kEndpointNames[e]}}, latency_[e]));
  }
  out.push_back(std::move(calls));
  out.push_back(std::move(latency));
}

std::optional<User> UserFromContext(const http::Context& ctx) {
  if (const User* u = ctx.Get<User>(kUserKey)) return *u;
  return std::nullopt;
}

}  // namespace pellor::orvane::client
