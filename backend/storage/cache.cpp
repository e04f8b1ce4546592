/*
 * Keeps what was read from disk, or built from it, in memory and hands it out through shared
 * pointers, so an entry that is replaced or dropped lives on for whoever still holds it. Entries
 * of one slug sit in a shard picked by hash, under that shard's mutex; name lists and listings
 * share one mutex, while feeds, append queues and kept comment texts have their own. No method
 * here holds two of these mutexes at once. Lookups return what is stored without comparing stamps,
 * so the caller must check an entry against the file before using it.
 */
#include "storage/cache.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace pellor::storage::internal {
namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// How far apart two changes of a file may lie and still get the same timestamps: the tick of
// the clock file times are taken from, with room to spare. File systems that keep whole
// seconds (a stamp without fraction) get two seconds.
std::int64_t granularityNs(const FileStamp& st) {
  // Worked out once per process. A 4 ms clock tick doubles to 8 ms and is raised to the 20 ms
  // floor; a failed clock_getres falls back to the same 4 ms.
  static const std::int64_t tick = [] {
    timespec res{};
    std::int64_t ns = 4'000'000;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) ns = res.tv_sec * 1'000'000'000LL + res.tv_nsec;
    return std::max<std::int64_t>(2 * ns, 20'000'000);
  }();
  if (st.ctime.tv_nsec == 0 && st.mtime.tv_nsec == 0) return 2'000'000'000LL;
  return tick;
}

// A null entry counts as 0, so PutDoc can subtract the previous entry's size even when the slug
// had none.
std::size_t textBytes(const DocEntry* e) {
  if (e == nullptr) return 0;
  return (e->text ? e->text->size() : 0) + (e->text_json ? e->text_json->size() : 0);
}

}  // namespace

// The access time is left out, so merely reading a file does not make its stamp differ.
FileStamp FileStamp::Of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size && sameTime(mtime, o.mtime) &&
         sameTime(ctime, o.ctime);
}

timespec FileClockNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool Known(const FileStamp& st, timespec read_at) {
  const std::int64_t read_ns = read_at.tv_sec * 1'000'000'000LL + read_at.tv_nsec;
  const std::int64_t changed_ns = st.ctime.tv_sec * 1'000'000'000LL + st.ctime.tv_nsec;
  // With a 20 ms granularity, a read begun 15 ms after the change is not enough, one begun 21 ms
  // after it is. A change time ahead of the clock gives a negative difference and so also counts
  // as unknown.
  return read_ns - changed_ns > granularityNs(st);
}

Caches::DocShard& Caches::ShardOf(std::string_view slug) {
  return shards_[std::hash<std::string_view>{}(slug) % kShards];
}

std::shared_ptr<const DocEntry> Caches::Doc(std::string_view slug) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  auto it = sh.docs.find(slug);
  return it == sh.docs.end() ? nullptr : it->second;
}

void Caches::PutDoc(std::string_view slug, std::shared_ptr<const DocEntry> e) {
  // Measured before `e` is moved into the map below.
  const std::size_t add = textBytes(e.get());
  DocShard& sh = ShardOf(slug);
  std::shared_ptr<const DocEntry> old;
  {
    std::lock_guard lock(sh.mu);
    auto& slot = sh.docs[std::string(slug)];
    // The old entry is moved out so that, if this was its last owner, its texts are freed after
    // the shard's mutex is released.
    old = std::exchange(slot, std::move(e));
  }
  text_bytes_.fetch_add(add, std::memory_order_relaxed);
  text_bytes_.fetch_sub(textBytes(old.get()), std::memory_order_relaxed);
}

void Caches::DropDoc(std::string_view slug) {
  DocShard& sh = ShardOf(slug);
  std::shared_ptr<const DocEntry> old;
  {
    std::lock_guard lock(sh.mu);
    // Done before the early return below, because section counts can be kept for a slug that has
    // no document entry.
    if (auto a = sh.audiences.find(slug); a != sh.audiences.end()) sh.audiences.erase(a);
    auto it = sh.docs.find(slug);
    if (it == sh.docs.end()) return;
    old = std::move(it->second);
    sh.docs.erase(it);
  }
  text_bytes_.fetch_sub(textBytes(old.get()), std::memory_order_relaxed);
}

std::shared_ptr<const AudienceEntry> Caches::Audiences(std::string_view slug) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  auto it = sh.audiences.find(slug);
  return it == sh.audiences.end() ? nullptr : it->second;
}

void Caches::PutAudiences(std::string_view slug, std::shared_ptr<const AudienceEntry> e) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  sh.audiences[std::string(slug)] = std::move(e);
}

std::shared_ptr<const AudienceListingEntry> Caches::AudienceListing(bool with_comments) {
  std::lock_guard lock(list_mu_);
  return audience_listings_[with_comments ? 1 : 0];
}

void Caches::PutAudienceListing(bool with_comments, std::shared_ptr<const AudienceListingEntry> e) {
  std::lock_guard lock(list_mu_);
  audience_listings_[with_comments ? 1 : 0] = std::move(e);
}

std::shared_ptr<FeedSlot> Caches::FeedSlotOf(const std::string& key) {
  std::lock_guard lock(feeds_mu_);
  auto it = feeds_.find(key);
  if (it != feeds_.end()) return it->second;
  // Reached only for a key not in the table. Requests already holding a slot keep using it, but
  // the next request for that key gets a new, empty one.
  if (feeds_.size() >= kKeptFeeds) feeds_.clear();
  return feeds_.emplace(key, std::make_shared<FeedSlot>()).first->second;
}

std::shared_ptr<const CountEntry> Caches::Count(std::string_view slug) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  auto it = sh.counts.find(slug);
  return it == sh.counts.end() ? nullptr : it->second;
}

void Caches::PutCount(std::string_view slug, std::shared_ptr<const CountEntry> e) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  sh.counts[std::string(slug)] = std::move(e);
}

void Caches::DropCount(std::string_view slug) {
  DocShard& sh = ShardOf(slug);
  std::lock_guard lock(sh.mu);
  sh.counts.erase(std::string(slug));
}

std::shared_ptr<const NamesEntry> Caches::Names() {
  std::lock_guard lock(list_mu_);
  return names_;
}

void Caches::PutNames(std::shared_ptr<const NamesEntry> e) {
  std::lock_guard lock(list_mu_);
  names_ = std::move(e);
}

// The reference stays valid after the mutex is released: the queue is its own heap object, which a
// rehash does not move, and `users` keeps it in the table. Each call needs exactly one
// ReleaseQueue.
CommitQueue& Caches::AcquireQueue(std::string_view slug) {
  std::lock_guard lock(queues_mu_);
  auto& q = queues_[std::string(slug)];
  if (!q) q = std::make_unique<CommitQueue>();
  ++q->users;
  return *q;
}

void Caches::ReleaseQueue(std::string_view slug) {
  std::lock_guard lock(queues_mu_);
  auto it = queues_.find(std::string(slug));
  // The last user's release destroys the queue, so a caller must not touch its reference or hold
  // its mutex from here on.
  if (it != queues_.end() && --it->second->users == 0) queues_.erase(it);
}

GrowingText::~GrowingText() { std::free(data_); }

void GrowingText::Append(std::string_view s) {
  if (size_ + s.size() > cap_) {
    // Grows by half to keep repeated appends cheap: with 4000 of 4096 bytes used, adding 200 gives
    // max(4200, 6144, 4096) = 6144. `s` must not point into this text, since realloc may move the
    // block.
    std::size_t cap = std::max<std::size_t>({size_ + s.size(), cap_ + cap_ / 2, 4096});
    void* p = std::realloc(data_, cap);
    // A failed realloc leaves the old block alone, and no member has changed yet, so the text is
    // still whole when this throws.
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

std::shared_ptr<KeptComments> Caches::Kept(std::string_view slug) {
  std::lock_guard lock(kept_mu_);
  auto it = kept_.find(std::string(slug));
  return it == kept_.end() ? nullptr : it->second.kept;
}

void Caches::PutKept(std::string_view slug, std::shared_ptr<KeptComments> e) {
  std::lock_guard lock(kept_mu_);
  const std::size_t bytes = e->bytes();
  KeptSlot& slot = kept_[std::string(slug)];
  // Takes off what the slug was charged last time, not its present size, since the text may have
  // grown in place since then. A new slot holds 0.
  kept_bytes_ -= slot.bytes;
  // If 15 MiB are kept, 2 of them for this slug, and its text is now 4 MiB, then 13 + 4 passes 16
  // and only this text stays. A single text larger than the budget is kept as well.
  if (kept_bytes_ + bytes > kKeptCommentsBudget) {
    // Over the budget: the others go (they are read again when next appended to).
    kept_.clear();
    // Looked up again because clear() destroyed the element `slot` refers to.
    kept_[std::string(slug)] = {std::move(e), bytes};
    kept_bytes_ = bytes;
    return;
  }
  slot = {std::move(e), bytes};
  kept_bytes_ += bytes;
}

void Caches::DropKept(std::string_view slug) {
  std::lock_guard lock(kept_mu_);
  auto it = kept_.find(std::string(slug));
  if (it == kept_.end()) return;
  kept_bytes_ -= it->second.bytes;
  kept_.erase(it);
}

DirFd::~DirFd() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const DirFd> Caches::Dir(const std::string& path, const struct stat& st) {
  // One table per thread, so no mutex is needed.
  thread_local std::unordered_map<std::string, std::shared_ptr<const DirFd>> dirs;
  if (auto it = dirs.find(path); it != dirs.end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino) {
    return it->second;
  }
  auto d = std::make_shared<DirFd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dst;
  // On each null return from here on, DirFd's destructor closes whatever was opened.
  if (d->fd < 0 || ::fstat(d->fd, &dst) != 0) return nullptr;
  d->dev = dst.st_dev;
  d->ino = dst.st_ino;
  // The path may have come to name another directory between the caller's stat and the open, so
  // the descriptor itself is compared with `st`.
  if (d->dev != st.st_dev || d->ino != st.st_ino) return nullptr;  // replaced meanwhile
  if (dirs.size() > 16) dirs.clear();  // engines come and go in tests
  // Also replaces a held entry whose device or inode no longer matched; its descriptor closes once
  // the last user lets go.
  dirs[path] = d;
  return d;
}

std::shared_ptr<const CommentNamesEntry> Caches::CommentNames() {
  std::lock_guard lock(list_mu_);
  return comment_names_;
}

void Caches::PutCommentNames(std::shared_ptr<const CommentNamesEntry> e) {
  std::lock_guard lock(list_mu_);
  comment_names_ = std::move(e);
}

std::shared_ptr<const ListingEntry> Caches::Listing(bool with_comments) {
  std::lock_guard lock(list_mu_);
  return listings_[with_comments ? 1 : 0];
}

void Caches::PutListing(bool with_comments, std::shared_ptr<const ListingEntry> e) {
  std::lock_guard lock(list_mu_);
  listings_[with_comments ? 1 : 0] = std::move(e);
}

}  // namespace pellor::storage::internal
