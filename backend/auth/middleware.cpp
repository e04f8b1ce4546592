#include "auth/auth.hpp"

#include "orvane/client/webauth.hpp"

namespace pellor::auth {

http::Middleware BrowserAuthMiddleware(std::shared_ptr<const orvane::client::BrowserAuth> auth) {
  return [auth = std::move(auth)](http::Handler next) -> http::Handler {
    // The bridge: the identity service's user, when the session check attached one, becomes
    // the router's user for everything inside. It also keeps `auth` alive for the check,
    // which refers to it.
    http::Handler bridge = [auth, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (auto u = orvane::client::UserFromContext(r.context)) WithUser(r.context, ConvertUser(*u));
      next(w, r);
    };
    http::Handler checked = auth->Middleware(bridge);
    // The health and readiness checks are answered without a session, so that a load
    // balancer's probe sees the service's state rather than the way to sign in.
    return [bridge = std::move(bridge), checked = std::move(checked)](http::ResponseWriter& w,
                                                                      http::Request& r) {
      if ((r.path == "/api/health" || r.path == "/api/ready") &&
          (r.method == "GET" || r.method == "HEAD"))
        return bridge(w, r);
      checked(w, r);
    };
  };
}

}  // namespace pellor::auth
