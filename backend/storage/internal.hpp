// The store's internal operations, shared by its files, its tests and its benchmarks; not
// part of its interface. Slugs given here are already normalised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/comments.hpp"
#include "storage/docs.hpp"
#include "storage/engine.hpp"

namespace pellor::storage::internal {

// One slug's entry in the engine's lock table: the mutex and the number of handles that hold
// it or wait for it (guarded by the engine's table mutex).
struct SlugLockEntry {
  std::mutex mu;
  std::size_t users = 0;
};

// The exclusive lock of one slug, held from lockFor until unlock() or destruction. Every
// change to a slug's comments file happens under it; reads do without. The table entry
// lives only as long as some handle refers to it, so the table holds only the slugs being
// changed right now.
class SlugLock {
 public:
  SlugLock(SlugLock&& other) noexcept
      : eng_(std::exchange(other.eng_, nullptr)), it_(other.it_), locked_(std::exchange(other.locked_, false)) {}
  SlugLock& operator=(SlugLock&&) = delete;
  SlugLock(const SlugLock&) = delete;
  ~SlugLock() { release(); }

  bool owns_lock() const { return locked_; }
  // Releases the lock (and the table entry when nobody else wants it); idempotent.
  void unlock() { release(); }

 private:
  friend struct EngineAccess;
  using Table = std::map<std::string, std::unique_ptr<SlugLockEntry>, std::less<>>;
  SlugLock(Engine& eng, Table::iterator it) : eng_(&eng), it_(it) {}
  void release();

  Engine* eng_;
  Table::iterator it_;
  bool locked_ = false;
};

struct EngineAccess {
  static SlugLock lockFor(Engine& eng, std::string_view slug);
  static void release(Engine& eng, SlugLock::Table::iterator it);
  static std::size_t lockTableSize(Engine& eng);
};

inline void SlugLock::release() {
  if (eng_ == nullptr) return;
  if (locked_) it_->second->mu.unlock();
  locked_ = false;
  EngineAccess::release(*eng_, it_);
  eng_ = nullptr;
}

// Takes the lock of a slug (waiting for whoever holds it); the same text always means the
// same lock. Never hold two slugs' locks at once.
inline SlugLock lockFor(Engine& eng, std::string_view slug) { return EngineAccess::lockFor(eng, slug); }
// The number of slugs in the lock table (held or waited for), for tests.
inline std::size_t lockTableSize(Engine& eng) { return EngineAccess::lockTableSize(eng); }
// eng.Now() when set, else the system clock; no time-zone conversion.
timefmt::Instant now(const Engine& eng);

// docsDir/<normalised slug>.md; the only error is NormalizeSlug's.
errors::Result<std::string> docPath(const Engine& eng, std::string_view slug);
// commentsDir/<slug>-comments.json.
std::string commentPath(const Engine& eng, std::string_view slug);
// The documents of docsDir, newest first; comment counts only when withComments.
errors::Result<std::vector<DocMeta>> listDocs(Engine& eng, bool withComments);
// The title of the document file at `path`: ExtractTitle of its first 64 KiB (one read), or
// TitleizeSlug(slug) when the file cannot be opened (Engine::OpenFile) or read or is empty.
// Never fails.
std::string readTitle(const Engine& eng, const std::string& path, std::string_view slug);
// The whole document file at `path`, opened with Engine::OpenFile, at most kMaxReadBytes.
errors::Result<std::string> readDocFile(const Engine& eng, const std::string& path);

// The comments file as it is at this moment (one complete version of it); no lock needed.
errors::Result<std::vector<Comment>> readComments(const Engine& eng, std::string_view slug);
// Writes the list sorted by time (then ID; the caller's list is not reordered) and replaces
// the file atomically (0644).
// REQUIRES: the caller holds lockFor(slug).
errors::Result<void> writeComments(const Engine& eng, std::string_view slug, const std::vector<Comment>& list);

// Replaces `path` with `data` so that readers see the old or the new content, never a mix:
// a ".pellor-tmp-*" file in the same directory, fsync, chmod to exactly `perm`, rename,
// fsync of the directory. None of its errors is of a store kind.
errors::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perm);
// fsync of a directory; the operating-system error is returned as it is.
errors::Result<void> syncDir(const std::string& dir);

// CR LF and lone CR become LF; line feeds at both ends are removed.
std::string normalizeBody(std::string_view s);
// "c" + hex milliseconds + "_" + 16 hex digits of cryptographic randomness.
std::string NewCommentID();

// The comments file format: decoding is lenient (empty or blank text and null give an empty
// list, names match without regard to case, unknown members are ignored, empty badges are
// filled from the role table); encoding writes the list in the order given, "[]\n" when empty.
errors::Result<std::vector<Comment>> decodeComments(std::string_view data);
errors::Result<std::string> encodeComments(const std::vector<Comment>& list);

}  // namespace pellor::storage::internal
