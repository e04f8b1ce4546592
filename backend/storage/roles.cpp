/*
 * Maps role texts to their display data through one constant table that find scans from the top.
 * ParseRole trims and lower-cases its input before the lookup, while Badge, Label, Hex and Valid
 * compare their argument as it stands. So "User" parses to "user", yet Label("User") is empty.
 */
#include "storage/roles.hpp"

#include <array>

#include "platform/text/text.hpp"
#include "storage/errors.hpp"

namespace pellor::storage {
namespace {

struct RoleEntry {
  std::string_view role;
  std::string_view badge;
  std::string_view label;
  std::string_view hex;
};

// In the canonical order: user, operator, developer.
constexpr std::array<RoleEntry, 3> kRoleMeta{{
    {RoleUser, "\xF0\x9F\x9F\xA2", "User", "#22c55e"},           // U+1F7E2
    {RoleOperator, "\xF0\x9F\x94\xB5", "Operator", "#3b82f6"},   // U+1F535
    {RoleDeveloper, "\xF0\x9F\x94\xB4", "Developer", "#ef4444"}, // U+1F534
}};

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// must not free it.
const RoleEntry* find(std::string_view role) {
  for (const auto& e : kRoleMeta) {
    if (e.role == role) return &e;
  }
  return nullptr;
}

}  // namespace

errors::Result<Role> ParseRole(std::string_view s) {
  std::string folded = text::ToLower(text::TrimSpace(s));
  if (const RoleEntry* e = find(folded)) return Role(e->role);
  // Quotes the raw input, not the folded copy, so the message keeps its blanks and capitals.
  return errors::Fail(errors::Suffix(
      ErrInvalidRole, text::Quote(s) + " (want user, operator or developer)"));
}

std::string Badge(std::string_view role) {
  const RoleEntry* e = find(role);
  return e ? std::string(e->badge) : std::string();
}

std::string Label(std::string_view role) {
  const RoleEntry* e = find(role);
  return e ? std::string(e->label) : std::string();
}

std::string Hex(std::string_view role) {
  const RoleEntry* e = find(role);
  return e ? std::string(e->hex) : std::string();
}

bool Valid(std::string_view role) { return find(role) != nullptr; }

}  // namespace pellor::storage
