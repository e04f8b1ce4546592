/*
 * Tests the user record with no server or identity service: hand-built values go through the
 * permission and role rules, the conversion and a bare request context. The rule tests set just
 * Role and Permissions, the two fields that Can and IsAdmin read. The context tests write with
 * WithUser and read back with UserFromContext, so they cover the pair together, including what
 * happens when entries are replaced or share a name.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"

namespace pellor::auth {
namespace {

using Perms = std::optional<std::vector<std::string>>;

TEST(UserTest, CanAndIsAdmin) {
  struct Case {
    const char* name;
    std::string role;
    Perms perms;
    bool can_console_read;
    bool admin;
  };
  // The near misses differ from a granting value by letter case or one space, so they fail if
  // either method starts trimming or folding its input.
  const Case kCases[] = {
      {"no role, no permissions", "", std::nullopt, false, false},
      {"admin", "admin", std::nullopt, false, true},
      {"owner", "owner", std::nullopt, false, true},
      {"Admin in capitals", "Admin", std::nullopt, false, false},
      {"OWNER in capitals", "OWNER", Perms{std::vector<std::string>{}}, false, false},
      {"admin with spaces", " admin", std::nullopt, false, false},
      {"member with console.read", "member", Perms{{"docs.write", "console.read"}}, true, true},
      {"any role with console.read", "", Perms{{"console.read"}}, true, true},
      {"permission in other case", "member", Perms{{"Console.Read"}}, false, false},
      {"permission with a suffix", "member", Perms{{"console.read "}}, false, false},
      {"empty permission list", "editor", Perms{std::vector<std::string>{}}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    User u;
    u.Role = c.role;
    u.Permissions = c.perms;
    // The two results are checked apart because a role does not imply the permission: for role
    // "admin" with no list, Can is false while IsAdmin is true.
    EXPECT_EQ(u.Can("console.read"), c.can_console_read);
    EXPECT_EQ(u.IsAdmin(), c.admin);
  }
}

TEST(UserTest, CanMatchesWholeEntries) {
  User u;
  u.Permissions = std::vector<std::string>{"docs.read", "docs.write"};
  EXPECT_TRUE(u.Can("docs.write"));
  EXPECT_FALSE(u.Can("docs"));
  EXPECT_FALSE(u.Can(""));
  // An empty string is matched like any other entry, so it is granted once the list holds one.
  u.Permissions = std::vector<std::string>{""};
  EXPECT_TRUE(u.Can(""));
}

TEST(ConvertUserTest, CopiesEveryField) {
  // Each text field has a different value, so two fields swapped in ConvertUser would show up
  // here.
  orvane::client::User src{
      .ID = "u1",
      .Email = "ada@example.com",
      .DisplayName = " Ada ",
      .AvatarURL = "https://example.com/a.png",
      .TenantID = "t1",
      .TenantSlug = "acme",
      .ApplicationID = "app1",
      .Application = "pellor",
      .Role = "Owner",
      .Permissions = std::vector<std::string>{"console.read", ""},
  };
  User got = ConvertUser(src);
  EXPECT_EQ(got.ID, src.ID);
  EXPECT_EQ(got.Email, src.Email);
  EXPECT_EQ(got.DisplayName, " Ada ");  // not trimmed
  EXPECT_EQ(got.AvatarURL, src.AvatarURL);
  EXPECT_EQ(got.TenantID, src.TenantID);
  EXPECT_EQ(got.TenantSlug, src.TenantSlug);
  EXPECT_EQ(got.ApplicationID, src.ApplicationID);
  EXPECT_EQ(got.Application, src.Application);
  EXPECT_EQ(got.Role, "Owner");  // not lower-cased
  EXPECT_EQ(got.Permissions, src.Permissions);

  // An absent list stays absent, an empty one stays empty.
  src.Permissions = std::nullopt;
  // Can answers false for an absent list and an empty one alike, so the difference has to be
  // checked on the field itself.
  EXPECT_FALSE(ConvertUser(src).Permissions.has_value());
  src.Permissions = std::vector<std::string>{};
  ASSERT_TRUE(ConvertUser(src).Permissions.has_value());
  EXPECT_TRUE(ConvertUser(src).Permissions->empty());
}

TEST(UserContextTest, RoundTripAndCopy) {
  http::Context ctx;
  EXPECT_FALSE(UserFromContext(ctx).has_value());

  User u;
  u.ID = "u1";
  u.TenantID = "t1";
  WithUser(ctx, u);
  // WithUser takes its argument by value, so this change must not reach the stored record.
  u.ID = "changed after attaching";

  auto got = UserFromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->TenantID, "t1");

  // Attaching again replaces the entry.
  User other;
  other.ID = "u2";
  WithUser(ctx, other);
  EXPECT_EQ(UserFromContext(ctx)->ID, "u2");
}

TEST(UserContextTest, KeyIsPrivate) {
  // Entries under another key of the same name, of the same or another type, are not the
  // signed-in user, and they do not disturb it.
  const http::ContextKey lookalike{"pellor-user"};
  http::Context ctx;
  User forged;
  forged.Role = "admin";
  ctx.Set(lookalike, forged);
  ctx.Set(lookalike, std::string("admin"));
  EXPECT_FALSE(UserFromContext(ctx).has_value());

  User real;
  real.ID = "real";
  WithUser(ctx, real);
  // The lookalike is now set last, so a lookup by name would find the forged record instead of the
  // real one.
  ctx.Set(lookalike, forged);
  auto got = UserFromContext(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "real");
  EXPECT_EQ(got->Role, "");
}

}  // namespace
}  // namespace pellor::auth
