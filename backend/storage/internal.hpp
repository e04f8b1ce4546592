// The store's internal operations, shared by its files, its tests and its benchmarks; not
// part of its interface. Slugs given here are already normalised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/cache.hpp"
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

// The name of the lock file in comments/: no document, comments file or temporary file.
inline constexpr std::string_view kLockFileName = ".pellor-lock";

// The cross-process side of the slugs' locks: one byte of the lock file per slug (lockByte),
// locked for writing with an open-file-description lock (F_OFD_SETLKW). The filesystem carries
// such locks between processes, and a shared one (GlusterFS, NFSv4, CephFS) between machines;
// the kernel drops them when the holder dies, however it dies. Every holder locks through a
// description of its own, so two slugs whose bytes collide also exclude each other within one
// process. The file is created by the first lock and never written. Safe for concurrent use.
class LockFile {
 public:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  ~LockFile();  // closes the idle descriptions
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& path() const { return path_; }
  // Locks `byte`, waiting for whoever holds it; the descriptor that holds the lock. Fails
  // when the file cannot be opened or created or the lock cannot be taken.
  errors::Result<int> Lock(off_t byte);
  // Locks `byte` when nobody holds it: the descriptor that holds the lock, or -1 when another
  // holder has it.
  errors::Result<int> TryLock(off_t byte);
  // Unlocks `byte` of `fd` (from Lock) and keeps the description for a later Lock.
  void Unlock(int fd, off_t byte);

 private:
  errors::Result<int> open();
  errors::Result<int> lock(off_t byte, bool wait);
  std::string path_;
  std::mutex mu_;
  std::vector<int> idle_;  // descriptions of the file that hold no lock
};

// The byte of the lock file that stands for `slug`: a hash of it (FNV-1a, the same in every
// process and on every machine) below 2^31. Two slugs share a byte only by a collision, which
// serialises their changes and nothing else.
off_t lockByte(std::string_view slug);

// The exclusive lock of one slug, held from lockFor until unlock() or destruction: the
// slug's mutex in this process, then its byte of the lock file. Every change to a slug's
// comments file or document happens under it; reads do without. The table entry lives only
// as long as some handle refers to it, so the table holds only the slugs being changed
// right now.
class SlugLock {
 public:
  SlugLock(SlugLock&& other) noexcept
      : eng_(std::exchange(other.eng_, nullptr)),
        it_(other.it_),
        locked_(std::exchange(other.locked_, false)),
        fd_(std::exchange(other.fd_, -1)),
        byte_(other.byte_) {}
  SlugLock& operator=(SlugLock&&) = delete;
  SlugLock(const SlugLock&) = delete;
  ~SlugLock() { release(); }

  bool owns_lock() const { return locked_ && fd_ >= 0; }
  // Releases the lock (the lock file's byte first, then the mutex, then the table entry
  // when nobody else wants it); idempotent.
  void unlock() { release(); }

 private:
  friend struct EngineAccess;
  using Table = std::map<std::string, std::unique_ptr<SlugLockEntry>, std::less<>>;
  SlugLock(Engine& eng, Table::iterator it) : eng_(&eng), it_(it) {}
  void release();

  Engine* eng_;
  Table::iterator it_;
  bool locked_ = false;  // the mutex
  int fd_ = -1;          // the lock file's description holding byte_
  off_t byte_ = 0;
};

struct EngineAccess {
  static errors::Result<SlugLock> lockFor(Engine& eng, std::string_view slug);
  static void release(Engine& eng, SlugLock::Table::iterator it);
  static std::size_t lockTableSize(Engine& eng);
  static LockFile& lockFile(Engine& eng);
  static Caches& caches(Engine& eng) { return *eng.caches_; }
};

inline void SlugLock::release() {
  if (eng_ == nullptr) return;
  if (fd_ >= 0) EngineAccess::lockFile(*eng_).Unlock(std::exchange(fd_, -1), byte_);
  if (locked_) it_->second->mu.unlock();
  locked_ = false;
  EngineAccess::release(*eng_, it_);
  eng_ = nullptr;
}

// Takes the lock of a slug (waiting for whoever holds it, here or in another process); the
// same text always means the same lock. A lock file that cannot be opened or locked fails
// with "storage: lock %q: %w" (no kind), holding nothing. Never hold two slugs' locks at once.
inline errors::Result<SlugLock> lockFor(Engine& eng, std::string_view slug) {
  return EngineAccess::lockFor(eng, slug);
}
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
// The whole document file at `path`, opened with Engine::OpenFile, at most kMaxReadBytes;
// `st`, when given, gets the metadata of the file read.
errors::Result<std::string> readDocFile(const Engine& eng, const std::string& path,
                                        struct stat* st = nullptr);

// The comments file as it is at this moment (one complete version of it); no lock needed.
// `opened`, when given, gets the metadata of the file that was read (all zero when none was
// opened).
errors::Result<std::vector<Comment>> readComments(const Engine& eng, std::string_view slug,
                                                  struct stat* opened = nullptr);
// Writes the list sorted by time (then ID; the caller's list is not reordered) and replaces
// the file atomically (0644).
// REQUIRES: the caller holds lockFor(slug).
errors::Result<void> writeComments(const Engine& eng, std::string_view slug, const std::vector<Comment>& list);

// Replaces `path` with `data` so that readers see the old or the new content, never a mix:
// a ".pellor-tmp-*" file in the same directory, fsync, chmod to exactly `perm`, rename,
// fsync of the directory. None of its errors is of a store kind.
// `written`, when given, gets the stamp of the new file at `path` (left as it is when the
// file there is another one already).
errors::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perm,
                                     FileStamp* written = nullptr);
// The same with the data in pieces, written in order.
errors::Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, mode_t perm,
                                     FileStamp* written = nullptr);
// A new version of the file at `path` written under a ".pellor-tmp-*" name beside it, flushed
// and given exactly `perm`, not yet in place: Commit renames it over the file and flushes the
// directory; a version never committed is removed with this value. The errors are
// writeFileAtomic's.
class PreparedFile {
 public:
  static errors::Result<PreparedFile> Write(const std::string& path,
                                            std::span<const std::string_view> parts, mode_t perm);
  static errors::Result<PreparedFile> Write(const std::string& path, std::string_view data,
                                            mode_t perm);
  PreparedFile(PreparedFile&& o) noexcept
      : path_(std::move(o.path_)),
        tmp_(std::exchange(o.tmp_, {})),
        dev_(o.dev_),
        ino_(o.ino_),
        renamed_(o.renamed_) {}
  PreparedFile& operator=(PreparedFile&&) = delete;
  ~PreparedFile();
  // `written`, when given, gets the stamp of the new file at the path (left as it is when
  // the file there is another one already).
  errors::Result<void> Commit(FileStamp* written = nullptr);
  // Whether Commit put the new version in place (its flush of the directory may still have
  // failed).
  bool Renamed() const { return renamed_; }

 private:
  PreparedFile(std::string path, std::string tmp) : path_(std::move(path)), tmp_(std::move(tmp)) {}
  std::string path_;
  std::string tmp_;  // empty once committed
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool renamed_ = false;
};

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
