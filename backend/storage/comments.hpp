// Comments: the only data the store writes, one JSON file per document,
// comments/<slug>-comments.json, replaced atomically on every change (Engine::AppendComment,
// ListComments, DeleteComment, Stats).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/roles.hpp"

namespace pellor::storage {

// What a client sends; AppendComment checks and completes it.
struct CommentInput {
  std::string Author;   // empty: the role's label
  std::string Role;     // any letter case, blanks around ignored
  std::string Content;
  timefmt::Instant Timestamp;  // zero: now
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

struct Comment {
  std::string ID;
  std::string Author;
  storage::Role Role;
  std::string Badge;
  std::string Content;
  timefmt::Instant Timestamp;
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

// The members of a comment's JSON form, in the order they are written; the comments file
// and the API share this form. All members but "timestamp" are strings; the last three are
// left out when empty.
struct CommentMember {
  std::string_view name;
  std::string Comment::*text;  // nullptr for "timestamp"
  bool omit_empty;
};
inline constexpr CommentMember kCommentMembers[] = {
    {"id", &Comment::ID, false},
    {"author", &Comment::Author, false},
    {"role", &Comment::Role, false},
    {"badge", &Comment::Badge, false},
    {"content", &Comment::Content, false},
    {"timestamp", nullptr, false},
    {"tenant_id", &Comment::TenantID, true},
    {"tenant_slug", &Comment::TenantSlug, true},
    {"user_id", &Comment::UserID, true},
};

// Which comments a reader sees and may delete: with no tenant every comment, otherwise only
// those whose TenantID equals it byte for byte (so an empty tenant covers only comments
// without one).
struct CommentScope {
  std::optional<std::string> tenant;

  bool Covers(const Comment& c) const { return !tenant || c.TenantID == *tenant; }
};

// One comment of a feed, with the document it is on.
struct FeedEntry {
  Comment comment;
  std::string slug;
  std::string title;  // the document's, or the slug made readable when there is none
};

// The newest comments of a feed (Engine::Newest), in FeedNewer's order.
struct Feed {
  std::vector<FeedEntry> entries;
  std::string title;  // of a feed of one document: that document's title
};

// The order of a feed: `a` before `b` when it is newer; equal times by slug (ascending), then
// by identifier (descending), so that the order is fixed.
bool FeedNewer(const FeedEntry& a, const FeedEntry& b);

struct CommentStats {
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> ByRole;  // role text as stored -> count
  std::optional<timefmt::Instant> LatestAt;
  std::optional<timefmt::Instant> OldestAt;
  std::string MostActive;  // the known role with most comments (ties: user, operator, developer)
};

// The figures over `list` (Engine::Stats over a slug's comments file): counts per role as
// stored, the earliest and latest instants, and the known role with the most comments.
CommentStats ComputeStats(const std::vector<Comment>& list);

// JSON forms. Fail only for instants whose year lies outside 0..9999.
errors::Result<json::Value> ToJSON(const Comment& c);
// {"total", "by_role", "latest_at", "oldest_at", "most_active"}, the last three left out when
// absent or empty.
errors::Result<json::Value> ToJSON(const CommentStats& s);

}  // namespace pellor::storage
