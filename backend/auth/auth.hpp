// The user bridge: the router's own record of the signed-in user, attached to the request
// context under a key private to this module.
//
//   if (auto u = auth::UserFromContext(r.context); u && u->IsAdmin()) { ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace pellor::orvane::client {
class BrowserAuth;
struct User;
}  // namespace pellor::orvane::client

namespace pellor::auth {

struct User {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  std::string AvatarURL;
  std::string TenantID;
  std::string TenantSlug;
  std::string ApplicationID;
  std::string Application;
  std::string Role;
  std::optional<std::vector<std::string>> Permissions;

  // True when Permissions holds exactly `permission` (case-sensitive).
  bool Can(std::string_view permission) const;
  // Role exactly "admin" or "owner", or Can("console.read").
  bool IsAdmin() const;
};

User ConvertUser(const orvane::client::User& u);

// Attaches a copy of `user` under "pellor-user".
void WithUser(http::Context& ctx, User user);
std::optional<User> UserFromContext(const http::Context& ctx);

// The session check plus the bridge, wrapped around the router's whole handler.
http::Middleware BrowserAuthMiddleware(std::shared_ptr<const orvane::client::BrowserAuth> auth);

}  // namespace pellor::auth
