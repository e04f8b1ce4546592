// What the store keeps between requests: documents (text, title, digest), comment counts and
// the list of document names, each with the identity of the file it came from. Every use
// checks that identity against the file as it is now (one stat, or for a listing a stat that
// another thread began after the listing was asked for), so a file added, changed or removed
// on disk is seen by the very next request; not part of the store's interface.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/comments.hpp"
#include "storage/docs.hpp"
#include "storage/segments.hpp"

namespace pellor::storage::internal {

// The identity of one version of a file: device and inode, type, size, modification and
// change times. A change to the file changes at least one of them, except that a change
// within the file system's timestamp granularity may keep both times: see Known.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp Of(const struct stat& st);
  bool operator==(const FileStamp& o) const;
};

// The current time on the clock file times are taken from.
timespec FileClockNow();
// Whether what was read of a file whose stamp is `st`, starting at `read_at`, can be taken
// for that file as long as the stamp stays the same: the read must have begun later than the
// timestamp granularity after the file's last change, or a change that follows in the same
// tick could leave the stamp as it was. Otherwise the file counts as unknown and is read again.
bool Known(const FileStamp& st, timespec read_at);

// One document file as last read.
struct DocEntry {
  FileStamp stamp;
  bool known = false;
  std::string title;
  // Set when the whole file was read to serve it (a listing reads the title alone): its SHA-256
  // and, for files up to kKeptDocBytes, the text itself; its JSON string form once asked for.
  bool has_digest = false;
  std::array<unsigned char, 32> digest{};
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> text_json;
};

// Documents up to this size stay in memory; larger ones are sent from the file.
inline constexpr std::size_t kKeptDocBytes = 64 * 1024;
// The kept texts of all documents together stay below this.
inline constexpr std::size_t kKeptTextBudget = 8 * 1024 * 1024;

// One comments file as last read: the number of comments in it.
struct CountEntry {
  FileStamp stamp;
  bool known = false;
  std::int64_t count = 0;
};

// A document's section counts by audience, counted in the file version of `stamp`.
struct AudienceEntry {
  FileStamp stamp;
  bool known = false;
  AudienceCounts counts;
};

// A listing with section counts, made from `base` (the listing Engine::Listing gave then):
// good for as long as Engine::Listing gives that very listing again.
struct AudienceListingEntry {
  std::shared_ptr<const DocListing> base;
  std::shared_ptr<const DocListing> listing;
};

// What a feed (Engine::Newest of one slug, scope and role) was made from. Over every
// document: the listing with comment counts it was made from and each slug's count entry
// of then (only those to be trusted, the others count as changed). Of one document: its
// comments file's stamp (`exists` false: there was none) and the document's title.
struct FeedState {
  std::shared_ptr<const Feed> feed;
  bool more = false;  // comments that are not in `feed` match as well
  std::shared_ptr<const DocListing> source;
  std::unordered_map<std::string, std::shared_ptr<const CountEntry>> counts;
  FileStamp stamp;
  bool exists = false;
  bool known = false;
  std::string title;
};

// One feed's state, and the mutex held while it is made (so that one request makes it while
// the others that want it wait and take it).
struct FeedSlot {
  std::mutex build;
  std::mutex mu;  // guards state
  std::shared_ptr<const FeedState> state;

  std::shared_ptr<const FeedState> Load() {
    std::lock_guard lock(mu);
    return state;
  }
  void Store(std::shared_ptr<const FeedState> s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
};

// The feeds kept at most; past it, all go and are made again when asked for.
inline constexpr std::size_t kKeptFeeds = 256;

// The document names of docs/ as last listed, with the directory's stamp.
struct NamesEntry {
  FileStamp stamp;
  bool known = false;
  std::vector<std::string> names;  // "<slug>.md", byte order, only document names
};

// One name of a listing: the entries its line was made from (no count entry: no comments
// file, or one that cannot be read, which counts 0); no document entry: not listed (the name
// is gone or a directory).
struct ListingPart {
  std::shared_ptr<const DocEntry> doc;
  std::shared_ptr<const CountEntry> count;
  std::int64_t comments = 0;
};

// An open directory, closed when the last user lets go of it.
struct DirFd {
  explicit DirFd(int f) : fd(f) {}
  ~DirFd();
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The names of comments/ as last listed, with the directory's stamp: while that is current,
// a comments file not among them does not exist (adding, removing or renaming one changes
// the directory).
struct CommentNamesEntry {
  FileStamp stamp;
  bool known = false;
  std::unordered_set<std::string> names;
};

// The last listing built, reused while every entry it was made of is still current. Holding
// the entries keeps them alive, so an entry that compares equal by address is the same.
struct ListingEntry {
  std::shared_ptr<const NamesEntry> names;
  std::vector<ListingPart> parts;  // one per name
  std::shared_ptr<const DocListing> listing;
  // Per part, two steady-clock times (ns): the document's file, then its comments file, last
  // found as the part has it by a stat that began no earlier than that time. A listing asked
  // for before that time needs no stat of its own for that file: any change that was done
  // by then was there for that stat to see. Zero: never.
  std::unique_ptr<std::atomic<std::int64_t>[]> seen;
  // Where the next check of the parts begins, so that threads checking at once spread out.
  mutable std::atomic<std::size_t> next_start{0};
};

// Text that grows at its end in place: one block of memory, enlarged with realloc (large
// blocks are remapped, not copied), so a long text is never held twice.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;
  ~GrowingText();
  void Append(std::string_view s);
  void Truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A slug's comments file as this process last wrote it, for the next append: the text (the
// list sorted and encoded) and the last comment in that order. Good for as long as the file
// is still that text. Used and changed only under the slug's lock.
struct KeptComments {
  FileStamp stamp;
  bool known = false;
  // Without comments the text is "[]\n"; with them, `text` and then "\n]\n".
  GrowingText text;
  std::size_t count = 0;
  timefmt::Instant last_time;
  std::string last_id;
  std::string_view tail() const { return count == 0 ? "[]\n" : "\n]\n"; }
  std::size_t bytes() const { return text.size() + tail().size(); }
};

// The texts kept for appends stay below this, all slugs together.
inline constexpr std::size_t kKeptCommentsBudget = 16 * 1024 * 1024;

// Appends to one slug that wait together: while one batch is being written, the comments that
// arrive gather in the next, which the first of them writes in one go once the slug is free.
struct CommitBatch {
  std::vector<Comment*> items;
  std::vector<bool> stamp_now;  // per item: take the time when the batch is written
  bool done = false;
  std::vector<std::optional<errors::Error>> errors;  // per item, once done
};

struct CommitQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<CommitBatch> open;  // gathering; null when none
  bool writing = false;               // a batch is being written
  std::size_t users = 0;              // guarded by the table's mutex
};

class Caches {
 public:
  // The append queue of a slug, held (and kept in the table) until ReleaseQueue.
  CommitQueue& AcquireQueue(std::string_view slug);
  void ReleaseQueue(std::string_view slug);

  std::shared_ptr<KeptComments> Kept(std::string_view slug);
  // Keeps `e` for the slug (again, after it changed in place).
  void PutKept(std::string_view slug, std::shared_ptr<KeptComments> e);
  void DropKept(std::string_view slug);

  std::shared_ptr<const DocEntry> Doc(std::string_view slug);
  // Whether `n` more bytes of kept text fit the budget (a hint: the budget may be passed by a
  // little when several threads ask at once).
  bool TextRoom(std::size_t n) const { return text_bytes_.load(std::memory_order_relaxed) + n <= kKeptTextBudget; }
  void PutDoc(std::string_view slug, std::shared_ptr<const DocEntry> e);
  // Drops the slug's document entry and its section counts.
  void DropDoc(std::string_view slug);

  std::shared_ptr<const AudienceEntry> Audiences(std::string_view slug);
  void PutAudiences(std::string_view slug, std::shared_ptr<const AudienceEntry> e);
  std::shared_ptr<const AudienceListingEntry> AudienceListing(bool with_comments);
  void PutAudienceListing(bool with_comments, std::shared_ptr<const AudienceListingEntry> e);
  // Held while a listing with section counts is made.
  std::mutex& AudienceBuild() { return audience_build_mu_; }

  // The slot of the feed `key`, made when there is none.
  std::shared_ptr<FeedSlot> FeedSlotOf(const std::string& key);

  std::shared_ptr<const CountEntry> Count(std::string_view slug);
  void PutCount(std::string_view slug, std::shared_ptr<const CountEntry> e);
  void DropCount(std::string_view slug);

  std::shared_ptr<const NamesEntry> Names();
  void PutNames(std::shared_ptr<const NamesEntry> e);
  std::shared_ptr<const CommentNamesEntry> CommentNames();
  void PutCommentNames(std::shared_ptr<const CommentNamesEntry> e);

  // The directory at `path` opened for this thread (a descriptor shared by threads makes
  // them contend for it in the kernel), as long as `st` (its stat just now) is of the one
  // held; null when it cannot be opened.
  static std::shared_ptr<const DirFd> Dir(const std::string& path, const struct stat& st);

  std::shared_ptr<const ListingEntry> Listing(bool with_comments);
  // Held while a listing is built.
  std::mutex& ListingBuild() { return build_mu_; }
  void PutListing(bool with_comments, std::shared_ptr<const ListingEntry> e);

 private:
  static constexpr std::size_t kShards = 16;
  // Looked up by string_view, without making a string.
  struct SlugHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using SlugMap = std::unordered_map<std::string, V, SlugHash, std::equal_to<>>;
  struct DocShard {
    std::mutex mu;
    SlugMap<std::shared_ptr<const DocEntry>> docs;
    SlugMap<std::shared_ptr<const CountEntry>> counts;
    SlugMap<std::shared_ptr<const AudienceEntry>> audiences;
  };
  DocShard& ShardOf(std::string_view slug);

  DocShard shards_[kShards];
  std::atomic<std::size_t> text_bytes_{0};  // kept texts (and their JSON forms) of all shards
  std::mutex list_mu_;
  std::mutex build_mu_;
  std::shared_ptr<const NamesEntry> names_;
  std::shared_ptr<const CommentNamesEntry> comment_names_;
  std::shared_ptr<const ListingEntry> listings_[2];
  std::mutex audience_build_mu_;
  std::shared_ptr<const AudienceListingEntry> audience_listings_[2];
  std::mutex feeds_mu_;
  std::unordered_map<std::string, std::shared_ptr<FeedSlot>> feeds_;
  std::mutex queues_mu_;
  std::unordered_map<std::string, std::unique_ptr<CommitQueue>> queues_;
  std::mutex kept_mu_;
  struct KeptSlot {
    std::shared_ptr<KeptComments> kept;
    std::size_t bytes = 0;  // counted against the budget
  };
  std::unordered_map<std::string, KeptSlot> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace pellor::storage::internal
