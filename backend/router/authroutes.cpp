// Sign-in routes and the profile of the signed-in user. Without a sign-in client the three
// sign-in routes answer 501; the profile needs a user attached by the session check.
#include <string>

#include "auth/auth.hpp"
#include "orvane/client/webauth.hpp"
#include "platform/json/json.hpp"
#include "router/router.hpp"

namespace pellor::router {

namespace {

void notConfigured(http::ResponseWriter& w, const http::Request& r) {
  writeError(w, r, 501, "not_implemented", "orvane authentication not configured");
}

}  // namespace

void handler::login(http::ResponseWriter& w, http::Request& r) const {
  if (!cfg.BrowserAuth) return notConfigured(w, r);
  cfg.BrowserAuth->LoginHandler(w, r);
}

void handler::callback(http::ResponseWriter& w, http::Request& r) const {
  if (!cfg.BrowserAuth) return notConfigured(w, r);
  cfg.BrowserAuth->CallbackHandler(w, r);
}

void handler::logout(http::ResponseWriter& w, http::Request& r) const {
  if (!cfg.BrowserAuth) return notConfigured(w, r);
  cfg.BrowserAuth->LogoutHandler(w, r);
}

void handler::profile(http::ResponseWriter& w, http::Request& r) const {
  auto user = auth::UserFromContext(r.context);
  if (!user) {
    writeError(w, r, 401, "unauthorized", "not authenticated");
    return;
  }
  json::Value permissions = nullptr;
  if (user->Permissions) {
    json::Array list;
    for (const auto& p : *user->Permissions) list.emplace_back(p);
    permissions = std::move(list);
  }
  // Members in ascending order of their names.
  json::Object out;
  out["application"] = user->Application;
  out["application_id"] = user->ApplicationID;
  out["avatar_url"] = user->AvatarURL;
  out["display_name"] = user->DisplayName;
  out["email"] = user->Email;
  out["id"] = user->ID;
  out["memberships"] = json::Array();
  out["permissions"] = std::move(permissions);
  out["role"] = user->Role;
  out["tenant_id"] = user->TenantID;
  out["tenant_slug"] = user->TenantSlug;
  writeJSON(w, 200, out);
}

}  // namespace pellor::router
