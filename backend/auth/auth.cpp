#include "auth/auth.hpp"

#include <algorithm>

#include "orvane/client/webauth.hpp"

namespace pellor::auth {

namespace {

// The key of the signed-in user. Its address is the key, so no other module can read or
// replace the entry, even with a key of the same name.
const http::ContextKey kUserKey{"pellor-user"};

}  // namespace

bool User::Can(std::string_view permission) const {
  if (!Permissions) return false;
  return std::find(Permissions->begin(), Permissions->end(), permission) != Permissions->end();
}

bool User::IsAdmin() const {
  return Role == "admin" || Role == "owner" || Can("console.read");
}

User ConvertUser(const orvane::client::User& u) {
  return User{
      .ID = u.ID,
      .Email = u.Email,
      .DisplayName = u.DisplayName,
      .AvatarURL = u.AvatarURL,
      .TenantID = u.TenantID,
      .TenantSlug = u.TenantSlug,
      .ApplicationID = u.ApplicationID,
      .Application = u.Application,
      .Role = u.Role,
      .Permissions = u.Permissions,
  };
}

void WithUser(http::Context& ctx, User user) { ctx.Set(kUserKey, std::move(user)); }

std::optional<User> UserFromContext(const http::Context& ctx) {
  if (const User* u = ctx.Get<User>(kUserKey)) return *u;
  return std::nullopt;
}

}  // namespace pellor::auth
