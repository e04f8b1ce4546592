// Comment statistics, computed from the stored comments on every call.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "storage/comments.hpp"
#include "storage/engine.hpp"
#include "storage/roles.hpp"

namespace pellor::storage {

// Turns the comments stored for one document into counts, a time span and a leading role, and
// renders those as JSON. The counting works on a plain list, so the engine method adds only the
// read and passes its error on. What a document without comments cannot have stays unset in the
// struct and is left out of the JSON.
errors::Result<CommentStats> Engine::Stats(std::string_view slug) {
  auto list = ListComments(slug);
  if (!list) return errors::Fail(list.error());
  return ComputeStats(*list);
}

CommentStats ComputeStats(const std::vector<Comment>& list) {
  CommentStats s;
  s.Total = static_cast<std::int64_t>(list.size());
  // Returns before front(), which needs an element; OldestAt, LatestAt and MostActive stay unset.
  if (list.empty()) return s;
  timefmt::Instant oldest = list.front().Timestamp;
  timefmt::Instant latest = oldest;
  for (const Comment& c : list) {
    ++s.ByRole[c.Role];
    if (c.Timestamp < oldest) oldest = c.Timestamp;
    if (c.Timestamp > latest) latest = c.Timestamp;
  }
  s.OldestAt = oldest;
  s.LatestAt = latest;
  std::int64_t best = -1;
  std::string bestRole;
  // Ties go to the role listed first, because only a strictly larger count replaces the best: one
  // user and one operator comment give user.
  for (std::string_view role : {RoleUser, RoleOperator, RoleDeveloper}) {
    auto it = s.ByRole.find(std::string(role));
    const std::int64_t n = it == s.ByRole.end() ? 0 : it->second;
    if (n > best) {
      best = n;
      bestRole = role;
    }
  }
  if (best > 0) s.MostActive = bestRole;
  return s;
}

errors::Result<json::Value> ToJSON(const CommentStats& s) {
  json::Object o;
  o["total"] = s.Total;
  json::Object byRole;
  for (const auto& [role, n] : s.ByRole) byRole[role] = n;  // std::map: ascending byte order
  o["by_role"] = std::move(byRole);
  if (s.LatestAt) {
    auto v = json::InstantValue(*s.LatestAt);
    if (!v) return errors::Fail(v.error());
    o["latest_at"] = std::move(*v);
  }
  if (s.OldestAt) {
    auto v = json::InstantValue(*s.OldestAt);
    if (!v) return errors::Fail(v.error());
    o["oldest_at"] = std::move(*v);
  }
  if (!s.MostActive.empty()) o["most_active"] = s.MostActive;
  return o;
}

}  // namespace pellor::storage
