// Rate limits of the endpoints that write: a token bucket per client (an IPv4 address, an
// IPv6 network), or per user id for a signed-in user, answered 429 when empty.
#include <chrono>
#include <cmath>
#include <string>

#include "auth/auth.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "storage/ready.hpp"

namespace pellor::router {

handler::handler(std::shared_ptr<storage::Engine> engine, Config cfg)
    : engine(std::move(engine)), cfg(std::move(cfg)) {
  commentLimiter = std::make_shared<ratelimit::Limiter>(ratelimit::Options{.rate = this->cfg.CommentRate});
  saveLimiter = std::make_shared<ratelimit::Limiter>(ratelimit::Options{.rate = this->cfg.SaveRate});
  readyProbe = std::make_shared<storage::ReadyProbe>(this->engine->CommentsDir());
}

bool handler::admit(ratelimit::Limiter& limiter, std::string_view what, http::ResponseWriter& w,
                    const http::Request& r) const {
  if (limiter.rate().Off()) return true;
  // Users and addresses have keys of their own kinds, so neither can spend the other's tokens.
  auto user = auth::UserFromContext(r.context);
  const std::string key =
      user ? "user " + user->ID
           : "addr " + http::ClientNetwork(ClientAddrFrom(r), cfg.ClientIPv6Prefix);
  auto wait = limiter.Take(key);
  if (!wait) return true;
  if (cfg.Metrics) cfg.Metrics->RateLimited(&limiter == saveLimiter.get() ? "saves" : "comments");
  const auto seconds = std::max<long long>(
      1, static_cast<long long>(std::ceil(std::chrono::duration<double>(*wait).count())));
  w.Header().Set("Retry-After", std::to_string(seconds));
  writeError(w, r, 429, "rate_limited",
             "too many " + std::string(what) + (user ? " from this account" : " from this address") +
                 "; try again in " + std::to_string(seconds) + " s");
  return false;
}

}  // namespace pellor::router
