// Comments: one JSON file per slug, comments/<slug>-comments.json, rewritten atomically on
// every change under the slug's lock and read without it. The members of a comment are spelled out once, in
// kCommentMembers; decoding, encoding and the JSON form all walk that table.
#include "storage/comments.hpp"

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
#include "storage/internal.hpp"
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
  for (const CommentMember& m : kCommentMembers) {
    auto r = m.text != nullptr ? json::ReadString(o, m.name, c.*m.text, kOwner)
                               : json::ReadInstant(o, m.name, c.Timestamp, kOwner);
    if (!r) return errors::Fail(r.error());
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
    const auto m = std::find_if(std::begin(kCommentMembers), std::end(kCommentMembers),
                                [key](const CommentMember& m) { return m.name == key; });
    if (m == std::end(kCommentMembers)) return false;
    if (m->text != nullptr) {
      (c.*m->text).assign(val);
      return true;
    }
    auto t = timefmt::ParseRFC3339(val);
    if (!t) return false;
    c.Timestamp = *t;
    return true;
  };
  if (!json::ScanStringObjects(data, begin, member)) return std::nullopt;
  return list;
}

// One comment in the file layout: two spaces per level, members in table order.
errors::Result<void> appendComment(std::string& out, const Comment& c) {
  auto ts = json::InstantValue(c.Timestamp);
  if (!ts) return errors::Fail(ts.error());
  const json::String& tsText = ts->get_string();
  const char* sep = "  {\n    \"";
  for (const CommentMember& m : kCommentMembers) {
    const std::string_view value =
        m.text != nullptr ? std::string_view(c.*m.text) : std::string_view(tsText.data(), tsText.size());
    if (m.omit_empty && value.empty()) continue;
    out += sep;
    out += m.name;
    out += "\": ";
    json::AppendString(out, value);
    sep = ",\n    \"";
  }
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

errors::Result<json::Value> ToJSON(const Comment& c) {
  auto ts = json::InstantValue(c.Timestamp);
  if (!ts) return errors::Fail(ts.error());
  json::Object o;
  for (const CommentMember& m : kCommentMembers) {
    if (m.text == nullptr) {
      o[m.name] = std::move(*ts);
    } else if (!m.omit_empty || !(c.*m.text).empty()) {
      o[m.name] = c.*m.text;
    }
  }
  return o;
}

namespace internal {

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

std::string commentPath(const Engine& eng, std::string_view slug) {
  return files::Join(eng.CommentsDir(), std::string(slug) + "-comments.json");
}

errors::Result<std::vector<Comment>> readComments(const Engine& eng, std::string_view slug) {
  // Only a regular file is read: a FIFO or a device in its place fails the read.
  const std::string path = commentPath(eng, slug);
  auto file = files::OpenRegular(path);
  errors::Result<std::string> data =
      file ? files::ReadRegular(*file, path, SIZE_MAX) : errors::Result<std::string>(errors::Fail(file.error()));
  if (!data) {
    if (data.error().Errno() == ENOENT) return std::vector<Comment>{};
    return errors::Fail(errors::Prefix("storage: read comments for " + text::Quote(slug), data.error()));
  }
  auto list = decodeComments(*data);
  if (!list) return errors::Fail(errors::Prefix("storage: decode comments for " + text::Quote(slug), list.error()));
  return list;
}

errors::Result<void> writeComments(const Engine& eng, std::string_view slug, const std::vector<Comment>& list) {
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
  return writeFileAtomic(commentPath(eng, slug), *data, kCommentsPerm);
}

}  // namespace internal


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
  std::string content = internal::normalizeBody(trimmed);
  if (content.size() > kMaxContent) {
    return errors::Fail(errors::Suffix(ErrInvalidComment, fmt::format("content exceeds {} bytes", kMaxContent)));
  }

  // The file must be able to hold the time stamp: years 0 to 9999 once in UTC.
  const timefmt::Instant stamp = in.Timestamp.IsZero() ? internal::now(*this).UTC() : in.Timestamp.UTC();
  if (!timefmt::FormatRFC3339Nano(stamp)) {
    return errors::Fail(errors::Suffix(ErrInvalidComment, "timestamp outside the years 0000 to 9999"));
  }

  Comment c;
  c.ID = internal::NewCommentID();
  c.Author = std::move(author);
  c.Role = *role;
  c.Badge = Badge(*role);
  c.Content = std::move(content);
  c.Timestamp = stamp;
  c.TenantID = in.TenantID;
  c.TenantSlug = in.TenantSlug;
  c.UserID = in.UserID;

  auto held = internal::lockFor(*this, *norm);
  if (!held) return errors::Fail(held.error());
  auto list = internal::readComments(*this, *norm);
  if (!list) return errors::Fail(list.error());
  list->push_back(c);
  if (auto r = internal::writeComments(*this, *norm, *list); !r) return errors::Fail(r.error());
  return c;
}

errors::Result<std::vector<Comment>> Engine::ListComments(std::string_view slug, const CommentScope& scope) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  // No lock: the file is only ever replaced whole, so this reads one complete version.
  auto list = internal::readComments(*this, *norm);
  if (list && scope.tenant) std::erase_if(*list, [&scope](const Comment& c) { return !scope.Covers(c); });
  return list;
}

errors::Result<bool> Engine::DeleteComment(std::string_view slug, std::string_view id, const CommentScope& scope) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  const std::string_view want = text::TrimSpace(id);
  if (want.empty()) return errors::Fail(errors::Suffix(ErrInvalidComment, "comment id is empty"));

  auto held = internal::lockFor(*this, *norm);
  if (!held) return errors::Fail(held.error());
  auto list = internal::readComments(*this, *norm);
  if (!list) return errors::Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Comment& c) {
    return c.ID == want && scope.Covers(c);
  });
  if (it == list->end()) return false;
  list->erase(it);
  if (auto r = internal::writeComments(*this, *norm, *list); !r) return errors::Fail(r.error());
  return true;
}

errors::Result<void> Engine::DeleteAllComments(std::string_view slug) {
  auto norm = NormalizeSlug(slug);
  if (!norm) return errors::Fail(norm.error());
  auto held = internal::lockFor(*this, *norm);
  if (!held) return errors::Fail(held.error());
  auto list = internal::readComments(*this, *norm);
  if (!list) return errors::Fail(list.error());
  if (list->empty()) return {};
  return internal::writeComments(*this, *norm, {});
}

}  // namespace pellor::storage
