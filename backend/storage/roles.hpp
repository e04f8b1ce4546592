// The three audiences and their badges, labels and colours.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace pellor::storage {

// A role text: "user", "operator" or "developer" for the known roles; comments read from a
// hand-edited file may carry any other text.
using Role = std::string;

inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleOperator = "operator";
inline constexpr std::string_view RoleDeveloper = "developer";

errors::Result<Role> ParseRole(std::string_view s);
std::string Badge(std::string_view role);  // "" for an unknown role
std::string Label(std::string_view role);
std::string Hex(std::string_view role);
bool Valid(std::string_view role);

}  // namespace pellor::storage
