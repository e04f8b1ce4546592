// Comments: one JSON file per slug, comments/<slug>-comments.json, rewritten atomically on
// every change under the slug's lock and read without it. The members of a comment are spelled out once, in
// kCommentMembers; decoding, encoding and the JSON form all walk that table.
#include "storage/comments.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the file at `path` holds exactly the kept text (its size is already known to match).
bool holdsText(const std::string& path, const internal::KeptComments& kept) {
  const int fd = files::OpenRead(path);
  if (fd < 0) return false;
  std::array<char, 16 * 1024> buf;  // on the stack: a buffer per thread would stay forever
  const std::string_view parts[] = {kept.text.view(), kept.tail()};
  constexpr std::size_t kParts = 2;
  std::size_t part = 0, at = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) {
      // Every piece used up?
      while (part < kParts && at == parts[part].size()) {
        ++part;
        at = 0;
      }
      same = same && part == kParts;
      break;
    }
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    while (same && !got.empty()) {
      if (part == kParts) {
        same = false;
        break;
      }
      const std::size_t k = std::min(got.size(), parts[part].size() - at);
      if (std::memcmp(got.data(), parts[part].data() + at, k) != 0) same = false;
      got.remove_prefix(k);
      at += k;
      if (at == parts[part].size()) {
        ++part;
        at = 0;
      }
    }
    if (!same) break;
  }
  ::close(fd);
  return same;
}

// The order of the comments file: by instant, then by identifier.
bool sortsBefore(const Comment& a, const Comment& b) {
  if (a.Timestamp == b.Timestamp) return a.ID < b.ID;
  return a.Timestamp < b.Timestamp;
}

// Writes the comments `items` (that encode, `encoded` in the same order) to the slug's file in
// one rewrite under the slug's lock; `errs` gets each one's outcome. The text last written
// is kept, so that when the file still holds it and the new comments sort after all stored
// ones, the new text is the old one with them added, without reading and encoding it all.
void commitBatch(Engine& eng, std::string_view slug, const std::vector<Comment*>& items,
                 const std::vector<bool>& stamp_now, std::vector<std::optional<errors::Error>>& errs) {
  using internal::FileStamp;
  internal::Caches& caches = internal::EngineAccess::caches(eng);
  errs.assign(items.size(), std::nullopt);
  // Comments without a time of their own get it now, as the batch goes out, so that they
  // sort after those of the batches before (a time taken as each arrived could fall before
  // one of a batch already written, and the text kept could not simply be extended).
  const timefmt::Instant stamp = internal::now(eng).UTC();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (stamp_now[i]) items[i]->Timestamp = stamp;
  }
  std::vector<std::size_t> good;
  std::vector<std::string> encoded(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto r = appendComment(encoded[i], *items[i]); !r) {
      errs[i] = errors::Prefix("storage: encode comments for " + text::Quote(slug), r.error());
    } else {
      good.push_back(i);
    }
  }
  if (good.empty()) return;
  std::stable_sort(good.begin(), good.end(),
                   [&](std::size_t a, std::size_t b) { return sortsBefore(*items[a], *items[b]); });
  auto fail = [&](const errors::Error& err) {
    for (std::size_t i : good) errs[i] = err;
  };

  auto held = internal::lockFor(eng, slug);
  if (!held) return fail(held.error());
  const std::string path = internal::commentPath(eng, slug);
  auto kept = caches.Kept(slug);
  bool use_kept = false;
  struct stat st;
  if (kept && ::stat(path.c_str(), &st) == 0 && kept->stamp == FileStamp::Of(st)) {
    if (kept->known) {
      use_kept = true;
    } else {
      // Changed too recently for the stamp to tell: the file itself must still be the text.
      const timespec read_at = internal::FileClockNow();
      use_kept = holdsText(path, *kept);
      if (use_kept && internal::Known(kept->stamp, read_at)) kept->known = true;
    }
  }
  if (use_kept && kept->count > 0) {
    Comment last;
    last.Timestamp = kept->last_time;
    last.ID = kept->last_id;
    use_kept = !sortsBefore(*items[good.front()], last);
  }

  // The text to write: the kept one with the new comments added in place, or the whole list
  // read, sorted and encoded again.
  std::shared_ptr<internal::KeptComments> next;
  if (use_kept) {
    next = kept;
    next->text.Append(next->count == 0 ? "[\n" : ",\n");
    for (std::size_t k = 0; k < good.size(); ++k) {
      if (k > 0) next->text.Append(",\n");
      next->text.Append(encoded[good[k]]);
    }
    next->count += good.size();
    next->last_time = items[good.back()]->Timestamp;
    next->last_id = items[good.back()]->ID;
  } else {
    auto list = internal::readComments(eng, slug);
    if (!list) return fail(list.error());
    for (std::size_t i : good) list->push_back(*items[i]);
    std::vector<const Comment*> sorted;
    sorted.reserve(list->size());
    for (const Comment& c : *list) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Comment* a, const Comment* b) { return sortsBefore(*a, *b); });
    auto data = encodeList(sorted);
    if (!data) return fail(errors::Prefix("storage: encode comments for " + text::Quote(slug), data.error()));
    next = std::make_shared<internal::KeptComments>();
    next->text.Append(std::string_view(*data).substr(0, data->size() - 3));  // without "\n]\n"
    next->count = sorted.size();
    next->last_time = sorted.back()->Timestamp;
    next->last_id = sorted.back()->ID;
  }
  const std::string_view parts[] = {next->text.view(), next->tail()};
  FileStamp written;
  if (auto r = internal::writeFileAtomic(path, parts, kCommentsPerm, &written); !r) {
    caches.DropKept(slug);  // the kept text may hold the new comments now
    return fail(r.error());
  }
  if (written.ino == 0) {
    caches.DropKept(slug);
    return;
  }
  next->stamp = written;
  next->known = false;  // written just now: within the stamps' granularity
  caches.PutKept(slug, std::move(next));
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

errors::Result<std::vector<Comment>> readComments(const Engine& eng, std::string_view slug,
                                                  struct stat* opened) {
  // Only a regular file is read: a FIFO or a device in its place fails the read.
  const std::string path = commentPath(eng, slug);
  auto file = files::OpenRegular(path);
  if (opened != nullptr) {
    *opened = {};
    if (file) *opened = file->st;
  }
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

  // The file must be able to hold the time stamp: years 0 to 9999 once in UTC. A comment
  // without one gets the time its batch is written (see commitBatch).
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

  // Join the slug's next batch; its first member writes it once the batch before is done.
  internal::Caches& caches = internal::EngineAccess::caches(*this);
  internal::CommitQueue& q = caches.AcquireQueue(*norm);
  std::optional<errors::Error> err;
  {
    std::unique_lock lock(q.mu);
    if (!q.open) q.open = std::make_shared<internal::CommitBatch>();
    std::shared_ptr<internal::CommitBatch> batch = q.open;
    const std::size_t mine = batch->items.size();
    batch->items.push_back(&c);
    batch->stamp_now.push_back(in.Timestamp.IsZero());
    for (;;) {
      if (batch->done) break;
      if (!q.writing && q.open == batch) {
        q.writing = true;
        q.open = nullptr;
        lock.unlock();
        std::vector<std::optional<errors::Error>> errs;
        try {
          commitBatch(*this, *norm, batch->items, batch->stamp_now, errs);
        } catch (const std::exception& e) {
          errs.assign(batch->items.size(), errors::Error(std::string("storage: append comments: ") + e.what()));
        }
        lock.lock();
        batch->errors = std::move(errs);
        batch->done = true;
        q.writing = false;
        q.cv.notify_all();
        break;
      }
      q.cv.wait(lock);
    }
    err = batch->errors[mine];
  }
  caches.ReleaseQueue(*norm);
  if (err) return errors::Fail(*err);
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
