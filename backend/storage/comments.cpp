// Comments: one JSON file per slug, comments/<slug>-comments.json, rewritten atomically on
// every change under the slug's lock.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>

#include <sys/random.h>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/files.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {
namespace {

constexpr std::size_t kMaxAuthor = 120;    // characters
constexpr std::size_t kMaxContent = 8192;  // bytes, after normalizeBody
constexpr mode_t kCommentsPerm = 0644;

// Reads one stored comment the general way: any case of member names, unknown members,
// null and type errors with their messages.
errors::Result<Comment> decodeComment(const json::Value& v) {
  Comment c;
  if (v.is_null()) return c;
  if (!v.is_object()) {
    return errors::Fail(errors::Error(fmt::format(
        "json: cannot unmarshal {} into value of type comment", json::KindName(v))));
  }
  const json::Object& o = v.get_object();
  constexpr std::string_view kOwner = "Comment";
  for (auto [field, out] : {std::pair{"id", &c.ID}, {"author", &c.Author}, {"role", &c.Role},
                            {"badge", &c.Badge}, {"content", &c.Content}}) {
    if (auto r = json::ReadString(o, field, *out, kOwner); !r) return errors::Fail(r.error());
  }
  if (auto r = json::ReadInstant(o, "timestamp", c.Timestamp, kOwner); !r) return errors::Fail(r.error());
  for (auto [field, out] : {std::pair{"tenant_id", &c.TenantID}, {"tenant_slug", &c.TenantSlug},
                            {"user_id", &c.UserID}}) {
    if (auto r = json::ReadString(o, field, *out, kOwner); !r) return errors::Fail(r.error());
  }
  return c;
}

errors::Result<std::vector<Comment>> decodeGeneral(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return errors::Fail(v.error());
  std::vector<Comment> list;
  if (v->is_null()) return list;
  if (!v->is_array()) {
    return errors::Fail(errors::Error(fmt::format(
        "json: cannot unmarshal {} into value of type list of comments", json::KindName(*v))));
  }
  const json::Array& arr = v->get_array();
  list.reserve(arr.size() + 1);
  for (const json::Value& elem : arr) {
    auto c = decodeComment(elem);
    if (!c) return errors::Fail(c.error());
    list.push_back(std::move(*c));
  }
  return list;
}

// The file as this store writes it: an array of objects whose members all carry their exact
// names and string values. Every file is read on every operation, so this common shape
// takes the quick path of json::ScanStringObjects; anything else (and every error) goes the
// general way, so both give the same result.
std::optional<std::vector<Comment>> decodeQuick(std::string_view data) {
  std::vector<Comment> list;
  auto begin = [&list](std::size_t n) {
    list.reserve(n + 1);  // room for an append
    list.resize(n);
  };
  auto member = [&list](std::size_t i, std::string_view key, std::string_view val) {
    Comment& c = list[i];
    std::string* out = nullptr;
    if (key == "id") out = &c.ID;
    else if (key == "author") out = &c.Author;
    else if (key == "role") out = &c.Role;
    else if (key == "badge") out = &c.Badge;
    else if (key == "content") out = &c.Content;
    else if (key == "tenant_id") out = &c.TenantID;
    else if (key == "tenant_slug") out = &c.TenantSlug;
    else if (key == "user_id") out = &c.UserID;
    if (out != nullptr) {
      out->assign(val);
      return true;
    }
    if (key != "timestamp") return false;
    auto t = timefmt::ParseRFC3339(val);
    if (!t) return false;
    c.Timestamp = *t;
    return true;
  };
  if (!json::ScanStringObjects(data, begin, member)) return std::nullopt;
  return list;
}

// One comment in the file layout: two spaces per level, members in field order.
errors::Result<void> appendComment(std::string& out, const Comment& c) {
  auto ts = json::InstantValue(c.Timestamp);
  if (!ts) return errors::Fail(ts.error());
  const json::String& tsText = ts->get_string();
  // Each member's lead-in (the separator, indentation and key) is one literal.
  auto member = [&out](std::string_view lead, std::string_view value) {
    out += lead;
    json::AppendString(out, value);
  };
  member("  {\n    \"id\": ", c.ID);
  member(",\n    \"author\": ", c.Author);
  member(",\n    \"role\": ", c.Role);
  member(",\n    \"badge\": ", c.Badge);
  member(",\n    \"content\": ", c.Content);
  member(",\n    \"timestamp\": ", std::string_view(tsText.data(), tsText.size()));
  if (!c.TenantID.empty()) member(",\n    \"tenant_id\": ", c.TenantID);
  if (!c.TenantSlug.empty()) member(",\n    \"tenant_slug\": ", c.TenantSlug);
  if (!c.UserID.empty()) member(",\n    \"user_id\": ", c.UserID);
  out += "\n  }";
  return {};
}

errors::Result<std::string> encodeList(std::span<const Comment* const> list) {
  if (list.empty()) return std::string("[]\n");
  std::string out = "[\n";
  out.reserve(list.size() * 256);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",\n";
    if (auto r = appendComment(out, *list[i]); !r) return errors::Fail(r.error());
  }
  out += "\n]\n";
  return out;
}

}  // namespace

std::string normalizeBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  const std::size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

std::string NewCommentID() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    return fmt::format("c{}", std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  return fmt::format("c{:x}_{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", ms, b[0], b[1], b[2],
                     b[3], b[4], b[5], b[6], b[7]);
}

errors::Result<json::Value> ToJSON(const Comment& c) {
  auto ts = json::InstantValue(c.Timestamp);
  if (!ts) return errors::Fail(ts.error());
  json::Object o;
  o["id"] = c.ID;
  o["author"] = c.Author;
  o["role"] = c.Role;
  o["badge"] = c.Badge;
  o["content"] = c.Content;
  o["timestamp"] = std::move(*ts);
  if (!c.TenantID.empty()) o["tenant_id"] = c.TenantID;
  if (!c.TenantSlug.empty()) o["tenant_slug"] = c.TenantSlug;
  if (!c.UserID.empty()) o["user_id"] = c.UserID;
  return o;
}

errors::Result<std::vector<Comment>> decodeComments(std::string_view data) {
  if (text::TrimSpace(data).empty()) return std::vector<Comment>{};
  std::optional<std::vector<Comment>> quick = decodeQuick(data);
  errors::Result<std::vector<Comment>> list = quick ? std::move(*quick) : decodeGeneral(data);
  if (!list) return list;
  for (Comment& c : *list) {
    if (c.Badge.empty()) c.Badge = Badge(c.Role);
  }
  return list;
}

errors::Result<std::string> encodeComments(const std::vector<Comment>& list) {
  std::vector<const Comment*> ptrs;
  ptrs.reserve(list.size());
  for (const Comment& c : list) ptrs.push_back(&c);
  return encodeList(ptrs);
}

std::string Engine::commentPath(std::string_view slug) const {
  return files::Join(commentsDir_, std::string(slug) + "-comments.json");
}

errors::Result<std::vector<Comment>> Engine::readComments(std::string_view slug) const {
  auto data = files::ReadFile(commentPath(slug));
  if (!data) {
    if (data.error().Errno() == ENOENT) return std::vector<Comment>{};
    return errors::Fail(errors::Prefix("storage: read comments for " + text::Quote(slug), data.error()));
  }
  auto list = decodeComments(*data);
  if (!list) return errors::Fail(errors::Prefix("storage: decode comments for " + text::Quote(slug), list.error()));
  return list;
}

errors::Result<void> Engine::writeComments(std::string_view slug, const std::vector<Comment>& list) const {
  // Sorting pointers leaves the caller's list as it is and copies no comment.
  std::vector<const Comment*> sorted;
  sorted.reserve(list.size());
  for (const Comment& c : list) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Comment* a, const Comment* b) {
    if (a->Timestamp == b->Timestamp) return a->ID < b->ID;
    return a->Timestamp < b->Timestamp;
  });
  auto data = encodeList(sorted);
  if (!data) return errors::Fail(errors::Prefix("storage: encode comments for " + text::Quote(slug), data.error()));
  return writeFileAtomic(commentPath(slug), *data, kCommentsPerm);
}

errors::Result<Comment> Engine::AppendComment(std::string_view slug, const CommentInput& in) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto role = ParseRole(in.Role);
  if (!role) return errors::Fail(role.error());
  std::string author(text::TrimSpace(in.Author));
  if (author.empty()) author = Label(*role);
  if (text::RuneCount(author) > kMaxAuthor) {
    return errors::Fail(errors::Suffix(ErrInvalidComment, fmt::format("author exceeds {} characters", kMaxAuthor)));
  }
  std::string_view trimmed = text::TrimSpace(in.Content);
  if (trimmed.empty()) return errors::Fail(errors::Suffix(ErrInvalidComment, "content is empty"));
  std::string content = normalizeBody(trimmed);
  if (content.size() > kMaxContent) {
    return errors::Fail(errors::Suffix(ErrInvalidComment, fmt::format("content exceeds {} bytes", kMaxContent)));
  }

  Comment c;
  c.ID = NewCommentID();
  c.Author = std::move(author);
  c.Role = *role;
  c.Badge = Badge(*role);
  c.Content = std::move(content);
  c.Timestamp = in.Timestamp.IsZero() ? now().UTC() : in.Timestamp.UTC();
  c.TenantID = in.TenantID;
  c.TenantSlug = in.TenantSlug;
  c.UserID = in.UserID;

  auto mu = lockFor(*norm);
  std::lock_guard<std::mutex> guard(*mu);
  auto list = readComments(*norm);
  if (!list) return errors::Fail(list.error());
  list->push_back(c);
  if (auto r = writeComments(*norm, *list); !r) return errors::Fail(r.error());
  return c;
}

errors::Result<std::vector<Comment>> Engine::ListComments(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto mu = lockFor(*norm);
  std::lock_guard<std::mutex> guard(*mu);
  return readComments(*norm);
}

errors::Result<bool> Engine::DeleteComment(std::string_view slug, std::string_view id) {
  return DeleteComment(slug, id, std::nullopt);
}

errors::Result<bool> Engine::DeleteComment(std::string_view slug, std::string_view id,
                                           const std::optional<std::string>& tenant) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string_view want = text::TrimSpace(id);
  if (want.empty()) return errors::Fail(errors::Suffix(ErrInvalidComment, "comment id is empty"));

  auto mu = lockFor(*norm);
  std::lock_guard<std::mutex> guard(*mu);
  auto list = readComments(*norm);
  if (!list) return errors::Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Comment& c) {
    return c.ID == want && (!tenant || c.TenantID == *tenant);
  });
  if (it == list->end()) return false;
  list->erase(it);
  if (auto r = writeComments(*norm, *list); !r) return errors::Fail(r.error());
  return true;
}

errors::Result<void> Engine::DeleteAllComments(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto mu = lockFor(*norm);
  std::lock_guard<std::mutex> guard(*mu);
  auto list = readComments(*norm);
  if (!list) return errors::Fail(list.error());
  if (list->empty()) return {};
  return writeComments(*norm, {});
}

errors::Result<CommentStats> Engine::Stats(std::string_view slug) {
  auto list = ListComments(slug);
  if (!list) return errors::Fail(list.error());
  CommentStats s;
  s.Total = static_cast<std::int64_t>(list->size());
  if (list->empty()) return s;
  timefmt::Instant oldest = list->front().Timestamp;
  timefmt::Instant latest = oldest;
  for (const Comment& c : *list) {
    ++s.ByRole[c.Role];
    if (c.Timestamp < oldest) oldest = c.Timestamp;
    if (c.Timestamp > latest) latest = c.Timestamp;
  }
  s.OldestAt = oldest;
  s.LatestAt = latest;
  std::int64_t best = -1;
  std::string bestRole;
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
