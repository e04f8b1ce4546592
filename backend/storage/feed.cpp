// The newest comments for the feed (Engine::Newest), kept between requests under the stat
// rules of the other caches: over every document, the feed is good while the listing with
// comment counts is (every document and comments file as it was); after changes, only the
// comments files that changed are read again and merged with what was kept of the others.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "storage/cache.hpp"
#include "storage/engine.hpp"
#include "storage/internal.hpp"
#include "storage/slug.hpp"

namespace pellor::storage {

bool FeedNewer(const FeedEntry& a, const FeedEntry& b) {
  if (a.comment.Timestamp != b.comment.Timestamp) return a.comment.Timestamp > b.comment.Timestamp;
  if (a.slug != b.slug) return a.slug < b.slug;
  return a.comment.ID > b.comment.ID;
}

namespace {

// Keeps the `n` newest of `items`, in order; true when there were more.
bool keepNewest(std::vector<FeedEntry>& items, std::size_t n) {
  const bool more = items.size() > n;
  if (more) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(),
                     FeedNewer);
    items.resize(n);
  }
  std::sort(items.begin(), items.end(), FeedNewer);
  return more;
}

// The entries of `comments` of `role` (all when empty), each with its document.
void appendWanted(std::vector<FeedEntry>& out, std::vector<Comment>& comments,
                  std::string_view role, const std::string& slug, const std::string& title) {
  for (Comment& c : comments) {
    if (role.empty() || c.Role == role) out.push_back({std::move(c), slug, title});
  }
}

// The key of a feed among the kept ones.
std::string feedKey(std::string_view slug, const CommentScope& scope, std::string_view role,
                    std::size_t n) {
  std::string key = scope.tenant ? "t" + *scope.tenant : "*";
  key += '\0';
  key += role;
  key += '\0';
  key += slug;
  key += '\0';
  key += std::to_string(n);
  return key;
}

// The title of the slug's document as a listing has it, read only when it changed.
std::string docTitle(Engine& eng, const std::string& slug) {
  auto l = eng.Listing(false);
  if (l) {
    for (const DocMeta& d : (*l)->Docs) {
      if (d.Slug == slug) return d.Title;
    }
  }
  return TitleizeSlug(slug);
}

}  // namespace

errors::Result<std::shared_ptr<const Feed>> Engine::Newest(std::string_view slug,
                                                           const CommentScope& scope,
                                                           std::string_view role, std::size_t n) {
  if (!slug.empty()) {
    auto norm = NormalizeSlug(slug);
    if (!norm) return errors::Fail(norm.error());
    const std::string title = docTitle(*this, *norm);
    std::shared_ptr<internal::FeedSlot> slot = caches_->FeedSlotOf(feedKey(*norm, scope, role, n));
    // Still the comments file it was made from: the same stamp, or still none.
    auto current =
        [&](const std::shared_ptr<const internal::FeedState>& s) -> std::shared_ptr<const Feed> {
      if (!s) return nullptr;
      struct stat st;
      if (::stat(internal::commentPath(*this, *norm).c_str(), &st) == 0) {
        if (!(s->exists && s->known && s->stamp == internal::FileStamp::Of(st))) return nullptr;
      } else if (errno != ENOENT || s->exists) {
        return nullptr;
      }
      if (s->title == title) return s->feed;
      // The document's title changed: the same comments under the new one.
      auto next = std::make_shared<internal::FeedState>(*s);
      auto feed = std::make_shared<Feed>(*s->feed);
      feed->title = title;
      for (FeedEntry& e : feed->entries) e.title = title;
      next->feed = feed;
      next->title = title;
      slot->Store(next);
      return feed;
    };
    if (auto f = current(slot->Load())) return f;
    std::lock_guard building(slot->build);
    if (auto f = current(slot->Load())) return f;
    const timespec read_at = internal::FileClockNow();
    struct stat opened;
    auto comments = internal::readComments(*this, *norm, &opened);
    if (!comments) return errors::Fail(comments.error());
    if (scope.tenant)
      std::erase_if(*comments, [&scope](const Comment& c) { return !scope.Covers(c); });
    auto state = std::make_shared<internal::FeedState>();
    auto feed = std::make_shared<Feed>();
    feed->title = title;
    appendWanted(feed->entries, *comments, role, *norm, title);
    state->more = keepNewest(feed->entries, n);
    state->feed = feed;
    state->title = title;
    state->exists = opened.st_mode != 0;
    state->stamp = internal::FileStamp::Of(opened);
    state->known = state->exists && internal::Known(state->stamp, read_at);
    slot->Store(state);
    return std::shared_ptr<const Feed>(std::move(feed));
  }

  auto listing = Listing(true);
  if (!listing) return errors::Fail(listing.error());
  std::shared_ptr<internal::FeedSlot> slot = caches_->FeedSlotOf(feedKey("", scope, role, n));
  auto current = [&](const std::shared_ptr<const internal::FeedState>& s) {
    return s && s->source == *listing ? s->feed : nullptr;
  };
  if (auto f = current(slot->Load())) return f;
  std::lock_guard building(slot->build);
  std::shared_ptr<const internal::FeedState> prev = slot->Load();
  if (auto f = current(prev)) return f;

  const std::vector<DocMeta>& docs = (*listing)->Docs;
  auto next = std::make_shared<internal::FeedState>();
  next->source = *listing;
  // The count entries the listing was made of: a comments file whose entry is the same as
  // when the kept feed was made has not changed since. When the listing is not the kept one
  // (another thread made a newer one meanwhile, or it cannot be kept), every file counts as
  // changed.
  if (auto entry = caches_->Listing(true); entry && entry->listing == *listing && entry->names) {
    for (std::size_t i = 0; i < entry->parts.size(); ++i) {
      const internal::ListingPart& part = entry->parts[i];
      if (!part.doc || !part.count) continue;
      const std::string& name = entry->names->names[i];
      next->counts.emplace(name.substr(0, name.size() - 3), part.count);
    }
  }
  std::unordered_map<std::string_view, const std::string*> titles;
  for (const DocMeta& d : docs) titles.emplace(d.Slug, &d.Title);

  // The newest of one document's comments that the feed wants; nothing when they cannot be
  // read, as for the totals.
  bool more = false;
  auto newestOf = [&](const DocMeta& d, std::vector<FeedEntry>& out) {
    auto comments = ListComments(d.Slug, scope);
    if (!comments) return;
    std::vector<FeedEntry> mine;
    appendWanted(mine, *comments, role, d.Slug, d.Title);
    if (keepNewest(mine, n)) more = true;
    std::move(mine.begin(), mine.end(), std::back_inserter(out));
  };

  auto feed = std::make_shared<Feed>();
  bool merged = false;
  if (prev && prev->source) {
    // What was kept of the documents whose comments did not change, and the newest of those
    // that did (or that came or went).
    std::unordered_set<std::string_view> changed;
    for (const DocMeta& d : docs) {
      auto now = next->counts.find(d.Slug);
      auto then = prev->counts.find(d.Slug);
      if (now == next->counts.end() || then == prev->counts.end() || now->second != then->second) {
        changed.insert(d.Slug);
      }
    }
    std::vector<FeedEntry> items;
    for (const FeedEntry& e : prev->feed->entries) {
      auto t = titles.find(e.slug);
      if (t == titles.end() || changed.contains(e.slug)) continue;
      items.push_back(e);
      items.back().title = *t->second;
    }
    more = prev->more;
    for (const DocMeta& d : docs) {
      if (changed.contains(d.Slug)) newestOf(d, items);
    }
    if (keepNewest(items, n)) more = true;
    // Comments that were not kept are older than the oldest that was; they cannot belong
    // before what the merge found only when it found `n` comments no older than that one.
    const std::vector<FeedEntry>& was = prev->feed->entries;
    if (!prev->more ||
        (items.size() == n && !was.empty() && !FeedNewer(was.back(), items.back()))) {
      feed->entries = std::move(items);
      merged = true;
    }
  }
  if (!merged) {
    more = false;
    for (const DocMeta& d : docs) {
      newestOf(d, feed->entries);
      if (feed->entries.size() > 4 * n + 64 && keepNewest(feed->entries, n)) more = true;
    }
    if (keepNewest(feed->entries, n)) more = true;
  }
  next->more = more;
  next->feed = feed;
  slot->Store(next);
  return std::shared_ptr<const Feed>(std::move(feed));
}

}  // namespace pellor::storage
