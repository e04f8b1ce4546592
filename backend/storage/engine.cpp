/*
 * Opens a data root, serialises changes per slug across threads and processes, and replaces files
 * atomically. New resolves the paths and creates the directories before the engine is handed out.
 * A change calls lockFor, which takes the slug's in-process mutex and then a byte of the shared
 * lock file; content goes through PreparedFile, which writes and flushes a temporary file beside
 * the target and renames it into place on Commit. Lock file descriptors are pooled between uses,
 * and temporary files left behind share a name prefix by which RemoveStaleTempFiles finds them.
 */
#include "storage/engine.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "storage/cache.hpp"
#include "storage/files.hpp"
#include "storage/history.hpp"
#include "storage/internal.hpp"

namespace pellor::storage {
namespace {

constexpr mode_t kDirPerm = 0755;
constexpr int kRootSearchDepth = 8;    // directories examined by ResolveRoot
constexpr int kTempNameAttempts = 10000;
constexpr std::string_view kTempPrefix = ".pellor-tmp-";
constexpr mode_t kLockFilePerm = 0644;
// GlusterFS answers EEXIST to an open with O_CREAT (and without O_EXCL) when another client
// creates the same file at that moment; the next try finds the file.
constexpr int kLockOpenAttempts = 100;
// How often Lock starts over when the file it locked is no longer the one at its path.
constexpr int kLockFileReplacedAttempts = 10;
// Caps the descriptors kept open between locks, not the locks held at once: with 64 already idle,
// a further one is closed when it is given back.
constexpr std::size_t kIdleLockFds = 64;

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 16 hex digits for a temporary file name; the clock and a counter stand in when the
// random source fails (the name only has to be unused, exclusive creation checks that).
std::string randomSuffix() {
  unsigned char b[8];
  // A short read counts as a failure too, since the bytes not filled in would be indeterminate.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    static std::atomic<unsigned> counter{0};
    const auto t = timefmt::Instant::Now();
    return fmt::format("{:x}{:x}{:x}", t.unix_sec, t.nsec, counter.fetch_add(1));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3],
                     b[4], b[5], b[6], b[7]);
}

}  // namespace

// realRoot_, realDocs_ and lockFile_ are built from members, not from the parameters, which have
// been moved from by then. This relies on the header declaring root_, docsDir_ and commentsDir_
// ahead of them.
Engine::Engine(std::string root, std::string docsDir, std::string commentsDir)
    : root_(std::move(root)),
      docsDir_(std::move(docsDir)),
      commentsDir_(std::move(commentsDir)),
      realRoot_(root_),
      realDocs_(docsDir_),
      lockFile_(std::make_unique<internal::LockFile>(
          files::Join(commentsDir_, std::string(internal::kLockFileName)))),
      caches_(std::make_unique<internal::Caches>()) {}

namespace {

// A link in a docs tree that writers commit to could otherwise publish any file this process
// may read.
void warnLeadsOut(const std::string& path, const std::string& real) {
  log::Default()->Warn("link leads outside the data root; treated as missing", {{"link", path}, {"target", real}});
}

}  // namespace

errors::Result<files::RegularFile> Engine::OpenFile(const std::string& path) const {
  if (FollowExternalLinks) return files::OpenRegular(path);
  return files::OpenRegular(path, [&](const std::string& real) -> errors::Result<void> {
    // docs/ is tested on its own because it may itself be a link to a place outside the root; its
    // files then lie within realDocs_ but not within realRoot_.
    if (files::Within(real, realRoot_) || files::Within(real, realDocs_)) return {};
    warnLeadsOut(path, real);
    return errors::Fail(errors::Error::Sys(ENOENT, "open " + path + ": link leads outside the data root"));
  });
}

bool Engine::LeadsOut(const std::string& path) const {
  if (FollowExternalLinks) return false;
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return false;
  const std::string real = r;
  std::free(r);
  if (files::Within(real, realRoot_) || files::Within(real, realDocs_)) return false;
  warnLeadsOut(path, real);
  return true;
}

// Defined here, where the types behind the unique_ptr members are complete; the header merely
// declares them.
Engine::~Engine() { history_.reset(); }

errors::Result<void> Engine::OpenHistory() {
  // A repeated call succeeds without opening anything. After a failure history_ is still empty, so
  // the call can be made again.
  if (history_) return {};
  auto h = History::Open(*this);
  if (!h) return errors::Fail(h.error());
  history_ = std::move(*h);
  return {};
}

std::string ResolveRoot() {
  if (const char* env = std::getenv("PELLOR_DATA_DIR")) {
    std::string_view v = text::TrimSpace(env);
    // A value of nothing but white space counts as unset. Any other is returned without a look at
    // whether the directory exists, as New creates what it needs.
    if (!v.empty()) return std::string(v);
  }
  auto wd = files::Getwd();
  if (!wd) return "data";
  std::string dir = *wd;
  // From /a/b this tries /a/b/data/docs, /a/data/docs and /data/docs, then stops because the root
  // is its own parent. The docs/ inside is required so that an unrelated directory called data
  // does not match.
  for (int i = 0; i < kRootSearchDepth; ++i) {
    std::string candidate = files::Join(dir, "data");
    if (isDir(files::Join(candidate, "docs"))) return candidate;
    std::string parent = files::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "data";
}

errors::Result<std::shared_ptr<Engine>> New(std::string_view root) {
  if (text::TrimSpace(root).empty()) return errors::Fail(errors::Error("storage: empty data root"));
  auto abs = files::Abs(root);
  if (!abs) return errors::Fail(errors::Prefix("storage: resolve data root", abs.error()));
  auto eng = std::make_shared<Engine>(*abs, files::Join(*abs, "docs"), files::Join(*abs, "comments"));
  eng->Now = [] { return timefmt::Instant::Now(); };
  if (auto r = files::MkdirAll(eng->DocsDir(), kDirPerm); !r) {
    return errors::Fail(errors::Prefix("storage: create docs dir", r.error()));
  }
  if (auto r = files::MkdirAll(eng->CommentsDir(), kDirPerm); !r) {
    return errors::Fail(errors::Prefix("storage: create comments dir", r.error()));
  }
  // Has to follow the MkdirAll calls, because realpath fails on a path that does not exist. If it
  // fails all the same, the constructor's value stays: the absolute path with links unresolved.
  for (auto [path, real] : {std::pair{&eng->root_, &eng->realRoot_}, std::pair{&eng->docsDir_, &eng->realDocs_}}) {
    if (char* r = ::realpath(path->c_str(), nullptr)) {
      *real = r;
      std::free(r);
    }
  }
  return eng;
}

errors::Result<std::shared_ptr<Engine>> Default() {
  static std::once_flag defaultOnce;
  static std::optional<errors::Result<std::shared_ptr<Engine>>> defaultResult;
  // call_once makes concurrent first callers wait for the one result; later callers get a copy of
  // it, so they share a single engine.
  std::call_once(defaultOnce, [] { defaultResult.emplace(New(ResolveRoot())); });
  return *defaultResult;
}

std::size_t Engine::RemoveStaleTempFiles(std::chrono::seconds age) const {
  const auto cutoff = std::chrono::system_clock::now() - age;
  std::size_t removed = 0;
  for (const std::string& dir : {commentsDir_, docsDir_}) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(kTempPrefix)) continue;
      const std::string path = files::Join(dir, name);
      struct stat st;
      // lstat does not follow links, so a link bearing the prefix is skipped rather than judged by
      // its target.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      // With an age of 3600 seconds at 10:00:00, a file changed at 09:00:00 stays and one changed
      // at 08:59:59 goes.
      if (changed >= cutoff) continue;
      if (::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(d);
  }
  return removed;
}

namespace internal {

timefmt::Instant now(const Engine& eng) {
  // An engine made directly through the constructor has no clock set, and calling an empty
  // std::function would throw.
  if (eng.Now) return eng.Now();
  return timefmt::Instant::Now();
}

errors::Result<SlugLock> EngineAccess::lockFor(Engine& eng, std::string_view slug) {
  SlugLock::Table::iterator it;
  {
    std::lock_guard<std::mutex> guard(eng.locksMu_);
    it = eng.locks_.find(slug);
    if (it == eng.locks_.end()) it = eng.locks_.emplace(std::string(slug), std::make_unique<SlugLockEntry>()).first;
    // Counted before locksMu_ is let go; otherwise a release in another thread could bring the
    // count to zero and erase the entry between the lookup and the wait. The iterator outlives the
    // guard because map iterators survive insertions and the removal of other entries.
    ++it->second->users;
  }
  // The handle counts as a user from here on, so the entry stays while it waits; the table
  // mutex is not held while waiting.
  SlugLock held(eng, it);
  it->second->mu.lock();
  // locked_ is set once the mutex is held and fd_ once the byte is locked, so a handle dropped by
  // the early return below shows how far it got.
  held.locked_ = true;
  // Then the other processes: the mutex first, so that this process sends at most one
  // waiter per slug to the lock file.
  held.byte_ = lockByte(slug);
  auto fd = eng.lockFile_->Lock(held.byte_);
  if (!fd) return errors::Fail(errors::Prefix("storage: lock " + text::Quote(slug), fd.error()));
  held.fd_ = *fd;
  return held;
}

LockFile& EngineAccess::lockFile(Engine& eng) { return *eng.lockFile_; }

// Maps a slug to one of 2^31 byte offsets; "a" hashes to 0xaf63dc4c8601ec8c and so gives
// 0x0601ec8c, or 100789388. Processes sharing a root must compute the same offset, or they would
// not exclude each other. Two slugs that share an offset merely wait for one another. The lock
// file need not be that long, since locks may lie past its end.
off_t lockByte(std::string_view slug) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (const unsigned char c : slug) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<off_t>(h & 0x7fffffffu);
}

LockFile::~LockFile() {
  for (const int fd : idle_) ::close(fd);
}

errors::Result<int> LockFile::open() {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFilePerm);
    if (fd >= 0) return fd;
    const int err = errno;
    if ((err == EEXIST || err == EINTR) && attempt + 1 < kLockOpenAttempts) continue;
    return errors::Fail(errors::FromErrno(err, "open", path_));
  }
}

namespace {

// F_OFD_SETLKW (F_OFD_SETLK for an unlock, or when not to wait) of one byte, retried when a
// signal interrupts the wait.
int setByteLock(int fd, short type, off_t byte, bool wait = true) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  int r;
  do {
    // These locks belong to the open file description, not to the process, so threads with
    // separate descriptions exclude each other, and closing some other descriptor of the file does
    // not drop the lock. An unlock has nothing to wait for and uses the non-waiting form.
    r = ::fcntl(fd, type == F_UNLCK || !wait ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

errors::Result<int> LockFile::Lock(off_t byte) { return lock(byte, true); }

errors::Result<int> LockFile::TryLock(off_t byte) { return lock(byte, false); }

// Returns a descriptor that holds the byte; the caller hands it back through Unlock with the same
// byte. A successful result of -1 means that wait was false and someone else holds the byte.
errors::Result<int> LockFile::lock(off_t byte, bool wait) {
  for (int round = 0; round < kLockFileReplacedAttempts; ++round) {
    int fd = -1;
    {
      // mu_ guards the pool alone and is released before the wait below, so a blocked lock does
      // not hold up an Unlock that returns a descriptor. An idle descriptor holds no lock and can
      // serve any byte.
      std::lock_guard<std::mutex> guard(mu_);
      if (!idle_.empty()) {
        fd = idle_.back();
        idle_.pop_back();
      }
    }
    if (fd < 0) {
      auto opened = open();
      if (!opened) return opened;
      fd = *opened;
    }
    if (setByteLock(fd, F_WRLCK, byte, wait) != 0) {
      // Saved at once, because the calls that follow may change errno.
      const int err = errno;
      if (!wait && (err == EAGAIN || err == EACCES)) {
        std::lock_guard<std::mutex> guard(mu_);
        if (idle_.size() < kIdleLockFds) {
          idle_.push_back(fd);
        } else {
          ::close(fd);
        }
        return -1;
      }
      ::close(fd);
      return errors::Fail(errors::FromErrno(err, "lock", path_));
    }
    // A lock on a file that is no longer at the path (removed, or comments/ replaced by a
    // restore) would exclude nobody who opens the path now: start over with a fresh
    // description, and drop the idle ones, which may be as stale.
    struct stat held, now;
    if (::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(err, "stat", path_));
    }
    // Device and inode together identify the file. ENOENT means that the lock file was removed
    // after it was opened; that also leads to another round, in which open() creates it again.
    if (::stat(path_.c_str(), &now) == 0) {
      if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return fd;
    } else if (errno != ENOENT) {
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(err, "stat", path_));
    }
    ::close(fd);
    std::vector<int> stale;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Swapped out under the mutex and closed after it is released, so other threads do not wait
      // for the closes.
      stale.swap(idle_);
    }
    for (const int s : stale) ::close(s);
  }
  return errors::Fail(errors::Error("lock " + path_ + ": the file keeps being replaced"));
}

void LockFile::Unlock(int fd, off_t byte) {
  // Closing the last descriptor of a description drops its locks too, so a description
  // that cannot be unlocked is closed rather than kept.
  if (setByteLock(fd, F_UNLCK, byte) != 0) {
    ::close(fd);
    return;
  }
  {
    // The byte is already unlocked here; a descriptor pooled with its lock still on would block
    // that byte for as long as it sat idle.
    std::lock_guard<std::mutex> guard(mu_);
    if (idle_.size() < kIdleLockFds) {
      idle_.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

// The entry's mutex must be unlocked before this call, since erasing the last user's entry
// destroys it. The count changes under the same mutex as in lockFor, so a newcomer either finds
// the entry and keeps it alive or makes a new one.
void EngineAccess::release(Engine& eng, SlugLock::Table::iterator it) {
  std::lock_guard<std::mutex> guard(eng.locksMu_);
  if (--it->second->users == 0) eng.locks_.erase(it);
}

std::size_t EngineAccess::lockTableSize(Engine& eng) {
  std::lock_guard<std::mutex> guard(eng.locksMu_);
  return eng.locks_.size();
}

// Flushes the directory itself: fsync of a file does not make its name durable, so a rename could
// be lost in a crash.
errors::Result<void> syncDir(const std::string& dir) {
  const int fd = files::OpenRead(dir);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno, "open", dir));
  errors::Result<void> result;
  if (::fsync(fd) != 0) result = errors::Fail(errors::FromErrno(errno, "sync", dir));
  ::close(fd);
  return result;
}

errors::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perm,
                                     FileStamp* written) {
  const std::string_view parts[] = {data};
  return writeFileAtomic(path, std::span<const std::string_view>(parts), perm, written);
}

errors::Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, mode_t perm,
                                     FileStamp* written) {
  auto prepared = PreparedFile::Write(path, parts, perm);
  if (!prepared) return errors::Fail(prepared.error());
  return prepared->Commit(written);
}

errors::Result<PreparedFile> PreparedFile::Write(const std::string& path, std::string_view data,
                                                 mode_t perm) {
  const std::string_view parts[] = {data};
  return Write(path, std::span<const std::string_view>(parts), perm);
}

errors::Result<PreparedFile> PreparedFile::Write(const std::string& path,
                                                 std::span<const std::string_view> parts,
                                                 mode_t perm) {
  const std::string dir = files::Dir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    // Created in the target's own directory, because rename is atomic only within one filesystem.
    tmp = files::Join(dir, std::string(kTempPrefix) + randomSuffix());
    // O_EXCL makes a name already taken fail with EEXIST, which draws a new suffix. Mode 0600
    // keeps other users out until the content is complete and perm is applied.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int err = errno;
    if ((err == EEXIST || err == EINTR) && attempt + 1 < kTempNameAttempts) continue;
    return errors::Fail(errors::Prefix("storage: create temp file", errors::FromErrno(err, "open", tmp)));
  }
  // `close` is false once ::close has been tried: the number may already belong to a file another
  // thread opened. The cause is built before this runs, so the cleanup cannot disturb the errno it
  // reports.
  auto fail = [&](std::string_view what, errors::Error cause, bool close) {
    if (close) ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(errors::Prefix(what, cause));
  };
  // Gathered writes of up to IOV_MAX pieces each, continued after a short write.
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  for (std::size_t next = 0; next < parts.size() || !iov.empty();) {
    while (iov.size() < IOV_MAX && next < parts.size()) {
      // Empty parts are dropped, so a batch holds nothing but bytes still to be written; if no
      // part has content, the loop ends and the file stays empty. The const_cast is there for
      // iovec's type, as writev just reads the data.
      if (!parts[next].empty()) iov.push_back({const_cast<char*>(parts[next].data()), parts[next].size()});
      ++next;
    }
    if (iov.empty()) break;
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("storage: write temp file", errors::FromErrno(errno, "write", tmp), true);
    }
    auto done = static_cast<std::size_t>(n);
    // Drops the pieces written in full and trims the one cut short. With pieces of 5, 3 and 4
    // bytes and 6 written, the first goes, done falls to 1, and the second continues at its second
    // byte with 2 left.
    std::size_t k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) done -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(k));
    if (!iov.empty()) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
  // Must come before the rename in Commit; otherwise a crash could leave the final name pointing
  // at content that never reached the disk.
  if (::fsync(fd) != 0) {
    return fail("storage: sync temp file", errors::FromErrno(errno, "sync", tmp), true);
  }
  struct stat tst {};
  ::fstat(fd, &tst);
  if (::close(fd) != 0) {
    return fail("storage: close temp file", errors::FromErrno(errno, "close", tmp), false);
  }
  // Set explicitly because the mode given to open is reduced by the umask, while chmod applies
  // perm exactly.
  if (::chmod(tmp.c_str(), perm) != 0) {
    return fail("storage: chmod temp file", errors::FromErrno(errno, "chmod", tmp), false);
  }
  // From here the object owns the temporary file, and its destructor removes it if Commit is never
  // called; up to this point fail() did that.
  PreparedFile out(path, std::move(tmp));
  out.dev_ = tst.st_dev;
  out.ino_ = tst.st_ino;
  return out;
}

PreparedFile::~PreparedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

errors::Result<void> PreparedFile::Commit(FileStamp* written) {
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    // Emptying tmp_ keeps the destructor from unlinking the name a second time, while the message
    // can still show it.
    const std::string from = std::exchange(tmp_, {});
    return errors::Fail(errors::Prefix("storage: rename into place",
                                       errors::FromErrno(err, "rename", from + " " + path_)));
  }
  tmp_.clear();
  // Set before the directory sync, so an error from that sync comes with renamed_ true: the new
  // content is already at path_ and is not rolled back.
  renamed_ = true;
  if (written != nullptr) {
    struct stat st;
    // Another writer may have replaced path_ since the rename. The stamp is filled in only if the
    // file there is still the one written here; otherwise *written stays as it was.
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_)
      *written = FileStamp::Of(st);
  }
  if (auto r = syncDir(files::Dir(path_)); !r)
    return errors::Fail(errors::Prefix("storage: sync dir", r.error()));
  return {};
}

}  // namespace internal

}  // namespace pellor::storage
