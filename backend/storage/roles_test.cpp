/*
 * Checks role parsing and the display table with literal cases. The parsing tests cover both
 * outcomes of ParseRole: the stored spelling on success, the exact message and error kind on
 * failure. The table test then runs Badge, Label, Hex and Valid on the same role, so the four must
 * agree on which roles are known.
 */
#include "storage/roles.hpp"

#include <gtest/gtest.h>

#include "storage/errors.hpp"

namespace pellor::storage {
namespace {

// The last case has a no-break space (U+00A0) in front and a tab behind, so trimming has to go
// beyond ASCII blanks.
TEST(ParseRole, AcceptsTheThreeRolesInAnyCaseAndSpacing) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"user", "user"},
      {" Operator\n", "operator"},
      {"DEVELOPER", "developer"},
      {"\xc2\xa0uSeR\t", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRole(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Near misses such as "users" and "dev" fail because the whole folded text must equal a role. The
// expected texts are raw literals: the byte 0x01 must appear in the message as the four characters
// \x01.
TEST(ParseRole, RejectsEverythingElseQuotingTheRawInput) {
  struct Case {
    std::string_view in, msg;
  } cases[] = {
      {"", R"(storage: invalid role: "" (want user, operator or developer))"},
      {"   ", R"(storage: invalid role: "   " (want user, operator or developer))"},
      {" Admin", R"(storage: invalid role: " Admin" (want user, operator or developer))"},
      {"users", R"(storage: invalid role: "users" (want user, operator or developer))"},
      {"dev", R"(storage: invalid role: "dev" (want user, operator or developer))"},
      {"user\x01", R"(storage: invalid role: "user\x01" (want user, operator or developer))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRole(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.msg);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidRole));
  }
}

// "User" is unknown here although ParseRole accepts it, since these lookups do not fold case.
TEST(RoleTable, BadgesLabelsColours) {
  struct Case {
    std::string_view role, badge, label, hex;
    bool valid;
  } cases[] = {
      {"user", "\xF0\x9F\x9F\xA2", "User", "#22c55e", true},
      {"operator", "\xF0\x9F\x94\xB5", "Operator", "#3b82f6", true},
      {"developer", "\xF0\x9F\x94\xB4", "Developer", "#ef4444", true},
      {"guest", "", "", "", false},
      {"User", "", "", "", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(Badge(c.role), c.badge);
    EXPECT_EQ(Label(c.role), c.label);
    EXPECT_EQ(Hex(c.role), c.hex);
    EXPECT_EQ(Valid(c.role), c.valid);
  }
}

}  // namespace
}  // namespace pellor::storage
